// Accounts and access: the User record, sessions, API keys and the access
// check that guards every user and administrator route. The operations are
// members of Server (server/server.h); this header holds the record and the fixed
// values and helpers the auth unit shares with its tests.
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

// The session cookie and how long a session lasts from its login; nothing
// extends it.
inline constexpr std::string_view kSessionCookie = "tolvern_session";
inline constexpr int64_t kSessionSeconds = 14 * 24 * 3600;

// The login throttle: an address with this many failed (or still running)
// attempts inside the window is refused.
inline constexpr int64_t kThrottleWindowSeconds = 10 * 60;
inline constexpr size_t kThrottleLimit = 10;
// Addresses that never come back would keep their entries for ever; once the
// throttle holds this many addresses, those with nothing left in the window
// are dropped (which changes no answer), and the next sweep waits until the
// map has doubled.
inline constexpr size_t kLoginSweepMin = 4096;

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
