// The access area: accounts, sessions and the access check. Who is making a
// request (session cookie first, then an API key as a bearer token or as the
// password of HTTP Basic credentials), the guard around every user and
// administrator route, sign-in with its per-address throttle, sign-out,
// first-run setup, users with their passwords and roles, API keys,
// two-factor sign-in with one-time codes and recovery codes, and each user's
// list of their sessions. The records are user.h's; the throttle and the key
// cache are classes of their own (throttle.h, key_cache.h), the codes
// themselves totp.h's.
#pragma once

#include <atomic>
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
// A session's "last used" is written again only once it is this old.
inline constexpr int64_t kSessionTouchSeconds = 60;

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

// ---- request credentials (access.cpp, sessions.cpp) ----

// The value of the first cookie named `name` in the request's Cookie
// headers; nullopt when there is none.
std::optional<std::string> cookieValue(const platform::http::Request& req, std::string_view name);
// The API key of the Authorization header: the rest after "Bearer " (exact
// letter case, trimmed), else the password of HTTP Basic credentials, else
// empty.
std::string presentedKey(const platform::http::Request& req);
// A short label of the browser a User-Agent names, for a person's list of
// their sessions: "Firefox on Linux", else the agent's first product name
// (at most kMaxBrowserLabel bytes of printable ASCII), else empty.
inline constexpr size_t kMaxBrowserLabel = 32;
std::string browserLabel(std::string_view userAgent);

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
  // Who may use a route: anyone; any signed-in user or API key, a session
  // that must still turn two-factor sign-in on included (the routes of the
  // enrolment); any signed-in user or API key; or administrators only.
  enum class Level { open, enrol, user, admin };
  struct Deps {
    Store& store;
    const platform::Clock& clock;
    std::string url = {};  // the public URL: an https one makes session cookies Secure
    bool trustProxy = false;  // client addresses (the throttle's) from forwarding headers
  };
  using UserFn = std::function<Reply(const platform::http::Request&, platform::http::Response&, const User&)>;

  explicit Access(Deps deps) : deps_(std::move(deps)) { loadSettings(); }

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
  // or password), kNeedsCode (the password was right and the user has
  // two-factor sign-in on, but no code came), kWrongCode (a wrong code,
  // which counts as a failed attempt) or the database's error. `code` is a
  // one-time code or a recovery code; it is ignored for a user without
  // two-factor sign-in.
  platform::Result<User> login(platform::http::Response& res, const platform::http::Request& req,
                               std::string_view email, std::string_view password, std::string_view code = {});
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

  // ---- two-factor sign-in (two_factor.cpp) ----

  struct TOTPStatus {
    bool enabled = false;
    bool required = false;      // administrators require it of everyone
    int64_t recoveryCodes = 0;  // unused ones left
  };
  platform::Result<TOTPStatus> totpStatus(std::string_view userID);
  struct TOTPEnrolment {
    std::string secret;  // Base32, for typing in by hand
    std::string uri;     // the otpauth:// address
    std::string qr;      // the address's QR code as an SVG document
  };
  // A new secret for the user, stored sealed and off until confirmTOTP; any
  // earlier unconfirmed one is replaced. Refused while codes are on.
  platform::Result<TOTPEnrolment> startTOTP(const User& user);
  // Turns codes on with a code of the new secret; gives the kRecoveryCodes
  // recovery codes, which replace any earlier ones and are shown only now.
  platform::Result<std::vector<std::string>> confirmTOTP(std::string_view userID, std::string_view code);
  // Turns codes off, proven by a current code or a recovery code. A wrong
  // code counts as a failed attempt of `addr` in the login throttle, and a
  // throttled address is refused. Refused while administrators require it.
  platform::Status disableTOTP(std::string_view userID, std::string_view code, const std::string& addr);
  // An administrator's reset of a user who lost their codes: secret and
  // recovery codes go; the user signs in with the password alone (and must
  // turn codes on again when they are required).
  platform::Status resetTOTP(std::string_view userID);
  [[nodiscard]] bool requireTOTP() const { return requireTOTP_.load(std::memory_order_acquire); }
  // The setting "setting"/"access": whether everyone must use codes. An
  // administrator turns it on only with codes on for themselves.
  platform::Status setRequireTOTP(bool on, const User& admin);
  // Whether the request, signed in as `user` by a session (not an API key),
  // may reach only the enrolment routes: codes are required and the user
  // has none on. A failed read counts as yes.
  [[nodiscard]] bool mustEnrol(const platform::http::Request& req, const User& user);

  // ---- the sessions of a user (sessions.cpp) ----

  // The user's sessions still valid, the most recently used first; the one
  // of `currentHash` is marked. A failed query gives an empty list.
  std::vector<Session> listSessions(std::string_view userID, std::string_view currentHash);
  // Ends the user's session of that id (its hash); the not-found error when
  // the user has none of that id.
  platform::Status endSession(std::string_view userID, std::string_view id);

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
  Reply totpStatusHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply startTOTPHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply confirmTOTPHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply disableTOTPHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply resetTOTPHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply accessSettings(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply setAccessSettings(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply listSessionsHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply endSessionHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);

 private:
  // The user of a session token while it is valid; none otherwise.
  std::optional<User> userOfSession(const std::string& token);
  // The user of the request's API key; none otherwise.
  std::optional<User> userOfKey(const platform::http::Request& req);
  // Why first-run setup or a sign-in is refused where it was sent from:
  // another origin's page, or a name of the server that is not its own
  // (`onOwnHost`); nothing when it may go on.
  std::optional<platform::Error> signInRefusal(const platform::http::Request& req) const;
  // Stores a session of the user for a fresh token, with the request's
  // client address and browser; its expiry second.
  platform::Result<int64_t> createSession(const std::string& userID, const std::string& token,
                                          const platform::http::Request& req);

  // What a sign-in's code proves of a user: nothing is needed (codes off),
  // the code is right (and is now used), none came, or it is wrong. A failed
  // read is an error, never "off".
  enum class SecondFactor { off, passed, missing, wrong };
  platform::Result<SecondFactor> checkSecondFactor(std::string_view userID, std::string_view code);
  // Whether the user has codes on; an error when that cannot be read.
  platform::Result<bool> totpOn(std::string_view userID);
  // Reads the "setting"/"access" document into requireTOTP_.
  void loadSettings();

  Deps deps_;
  LoginThrottle throttle_;
  KeyCache keys_;
  // The setting, written only through setRequireTOTP: read on every
  // session-authenticated request, so it is kept here rather than read.
  std::atomic<bool> requireTOTP_{false};
};

}  // namespace tolvern
