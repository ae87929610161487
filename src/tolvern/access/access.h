// The access area: accounts, sessions and the access check. Who is making a
// request (session cookie first, then an API key as a bearer token or as the
// password of HTTP Basic credentials), the guard around every user and
// administrator route, sign-in with its per-address throttle, sign-out,
// first-run setup, users with their passwords and roles, and API keys. The
// records are user.h's; the throttle and the key cache are classes of their
// own (throttle.h, key_cache.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/http.h"
#include "platform/result.h"
#include "tolvern/access/key_cache.h"
#include "tolvern/access/throttle.h"
#include "tolvern/access/user.h"
#include "tolvern/api/reply.h"
#include "tolvern/store/store.h"

namespace tolvern {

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

// ---- where a request comes from (origin.cpp) ----

// Whether a browser sent the request from a page of this server's own
// origin, as far as the request tells. Sec-Fetch-Site, when sent, decides:
// "same-origin", or "none" (an address the user typed or opened). Else the
// Origin decides: none at all is no cross-origin request of a browser
// (browsers send Origin with every cross-origin request and every write);
// "null" is another origin; otherwise it must name the scheme, host and port
// the request was sent to (the Host, on the origin's scheme) or those of
// `publicURL`.
bool fromOwnOrigin(const platform::http::Request& req, std::string_view publicURL);
// Whether the request was sent to this server by one of its own names: with
// no `publicURL`, any; else the Host names the public URL's host or a
// loopback address (localhost, 127.0.0.0/8, ::1), or the Origin names the
// public URL's host (a proxy that sends its own Host). A page of a name that
// merely resolves to this server (DNS rebinding) names neither.
bool onOwnHost(const platform::http::Request& req, std::string_view publicURL);

class Access {
 public:
  // Who may use a route: anyone, any signed-in user or API key, or
  // administrators only.
  enum class Level { open, user, admin };
  struct Deps {
    Store& store;
    const platform::Clock& clock;
    std::string url = {};  // the public URL: an https one makes session cookies Secure
    bool trustProxy = false;  // client addresses (the throttle's) from forwarding headers
  };
  using UserFn = std::function<Reply(const platform::http::Request&, platform::http::Response&, const User&)>;

  explicit Access(Deps deps) : deps_(std::move(deps)) {}

  // The access check around a user or administrator route: answers 401 or
  // 403 itself, else calls `inner` with the authenticated user. A write
  // (any method but GET and HEAD) that its session cookie authenticates is
  // refused with 403 unless it comes from the server's own origin
  // (`fromOwnOrigin`); one authenticated by an API key is not, since a page
  // of another origin cannot send a key without a preflight that fails.
  [[nodiscard]] platform::http::Handler auth(Level level, UserFn inner);
  // The user of the request: a valid session cookie first, then an API key
  // (bearer token or HTTP Basic password). A database failure counts as none.
  [[nodiscard]] std::optional<User> authenticate(const platform::http::Request& req);
  // Signs in: on success a session row exists and its cookie is on `res`.
  // Fails with the throttled kind (429), the unauthorized kind (wrong e-mail
  // or password) or the database's error.
  platform::Result<User> login(platform::http::Response& res, const platform::http::Request& req,
                               std::string_view email, std::string_view password);
  // Deletes the request's session, if any, and sets the clearing cookie.
  void logout(platform::http::Response& res, const platform::http::Request& req);
  // The number of users; 0 when the query fails.
  [[nodiscard]] int64_t countUsers();
  // Creates the administrator "Admin" when both are given and there is no
  // user yet; a refusal is logged and start-up goes on.
  void BootstrapAdmin(const std::string& email, const std::string& password);

  // Lookups give the not-found error when there is no such user.
  platform::Result<User> userByID(std::string_view id);
  platform::Result<User> userByAPIKey(std::string_view keyHash);
  platform::Result<User> userByEmail(std::string_view email);
  // The display name of a user id; empty when it names no user.
  [[nodiscard]] std::string userName(std::string_view id);
  // Every user by name (byte order); a failed query gives an empty list.
  std::vector<User> listUsers();
  platform::Result<User> createUser(std::string_view name, std::string_view email, std::string_view password,
                                    std::string_view role, std::string_view phone);
  // Ends every session of the user when the new hash is stored.
  platform::Status setPassword(std::string_view id, std::string_view password);
  // Deletes the user (their sessions and keys go with the row); the
  // not-found error when there was none.
  platform::Status removeUser(std::string_view id);
  struct NewAPIKey {
    std::string id;
    std::string token;  // the whole key; only its hash is stored
  };
  platform::Result<NewAPIKey> createAPIKey(std::string_view owner, std::string_view name);
  // The owner's keys, oldest first; unreadable rows are skipped, a failed
  // query gives an empty list.
  std::vector<APIKey> listAPIKeys(std::string_view owner);
  // Deletes the owner's key of that id, if there is one; nothing tells
  // whether there was. Fails with the database's error.
  platform::Status deleteAPIKey(std::string_view owner, std::string_view id);
  // Retention: sessions that expired before `now`.
  void prune(platform::Time now);

  Reply getState(const platform::http::Request& req, platform::http::Response& res);
  Reply setup(const platform::http::Request& req, platform::http::Response& res);
  Reply apiLogin(const platform::http::Request& req, platform::http::Response& res);
  Reply logoutHTTP(const platform::http::Request& req, platform::http::Response& res);
  Reply listUsersHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply createUserHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply deleteUser(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply passwordHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply listKeys(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply createKeyHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply deleteKey(const platform::http::Request& req, platform::http::Response& res, const User& user);

 private:
  // The user of a session token while it is valid; none otherwise.
  std::optional<User> userOfSession(const std::string& token);
  // The user of the request's API key; none otherwise.
  std::optional<User> userOfKey(const platform::http::Request& req);
  // Why first-run setup or a sign-in is refused where it was sent from:
  // another origin's page, or a name of the server that is not its own
  // (`onOwnHost`); nothing when it may go on.
  std::optional<platform::Error> signInRefusal(const platform::http::Request& req) const;
  // Stores a session of the user for a fresh token; its expiry second.
  platform::Result<int64_t> createSession(const std::string& userID, const std::string& token);

  Deps deps_;
  LoginThrottle throttle_;
  KeyCache keys_;
};

}  // namespace tolvern
