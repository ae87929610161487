// Accounts and access: the User and APIKey records, sessions, and the fixed
// values and helpers of the access area. Its operations are members of Server
// (server/server.h), in access/auth.cpp (sessions, sign-in, the access check)
// and access/users.cpp (users and API keys); its state lives in LoginThrottle
// (access/throttle.h) and KeyCache (access/key_cache.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.h"
#include "platform/json.h"
#include "platform/result.h"

namespace tolvern {

struct User {
  std::string ID;
  std::string Name;
  std::string Email;
  std::string Role;  // "admin" or "member"
  std::string Phone;
  int64_t Created = 0;
  std::string Topic;  // "u-" + ID, set on every read, never stored
  std::string hash;   // bcrypt hash of the password; never serialised
};

void to_json(platform::json::Ordered& j, const User& u);

// An API key as its owner's list shows it; the key itself is never stored.
struct APIKey {
  std::string ID;
  std::string Name;
  int64_t Created = 0;
};

void to_json(platform::json::Ordered& j, const APIKey& k);

// The session cookie and how long a session lasts from its login; nothing
// extends it.
inline constexpr std::string_view kSessionCookie = "tolvern_session";
inline constexpr int64_t kSessionSeconds = 14 * 24 * 3600;

// API keys are "tv_" followed by a token.
inline constexpr std::string_view kAPIKeyPrefix = "tv_";

// Password length limits in bytes, as received.
inline constexpr size_t kMinPassword = 10;
inline constexpr size_t kMaxPassword = 72;

// ---- bcrypt (password.cpp) ----

// A "$2b$" bcrypt hash of cost 10. Blocks for one hashing time (tens of
// milliseconds): call it on a worker thread only.
platform::Result<std::string> hashPassword(std::string_view password);
// Whether `password` matches `hash`, compared in constant time. A malformed
// hash matches nothing. Blocks as hashPassword does.
bool checkPassword(std::string_view hash, std::string_view password);
// A fixed hash that only spends the time of one comparison: unknown
// addresses are compared against it so that they cost what a known one does.
extern const std::string_view kDecoyHash;

// ---- request credentials (auth.cpp) ----

// The value of the first cookie named `name` in the request's Cookie
// headers; nullopt when there is none.
std::optional<std::string> cookieValue(const platform::http::Request& req, std::string_view name);
// The API key of the Authorization header: the rest after "Bearer " (exact
// letter case, trimmed), else the password of HTTP Basic credentials, else
// empty.
std::string presentedKey(const platform::http::Request& req);

}  // namespace tolvern
