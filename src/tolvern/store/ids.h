// Random identifiers, tokens and token hashes used by every area: document,
// user, alert and message identifiers; session tokens, API keys and
// heartbeat tokens; and the hashes under which tokens are stored.
#pragma once

#include <string>
#include <string_view>

namespace tolvern {

// 9 random bytes as 18 lower-case hexadecimal characters.
std::string newID();

// 32 random bytes in URL-safe Base64 without padding: 43 characters of
// A-Z, a-z, 0-9, "-" and "_".
std::string newToken();

// SHA-256 of the bytes of `token` exactly as given, in lower-case hexadecimal.
std::string hashToken(std::string_view token);

}  // namespace tolvern
