// Sessions and the access check (access.h): the request's credentials, the
// guard around every user and administrator route (with the origin rule for
// writes a session cookie authenticates), sign-in with its per-address
// throttle and its second step (a one-time code, two_factor.cpp), sign-out,
// first-run setup and the state the console starts from.
#include "tolvern/access/access.h"

#include <algorithm>

#include "platform/log.h"
#include "platform/text.h"
#include "tolvern/api/errors.h"
#include "tolvern/api/reply.h"
#include "tolvern/store/ids.h"

namespace tolvern {

using platform::ErrorKind;
using platform::http::Request;
using platform::http::Response;
using platform::json::Ordered;

namespace {

bool validCookieValueByte(unsigned char b) { return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\'; }

// One cookie value: a pair of surrounding double quotes is dropped; a value
// with a byte outside the cookie alphabet is no value.
std::optional<std::string> cookieText(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  for (unsigned char b : v) {
    if (!validCookieValueByte(b)) return std::nullopt;
  }
  return std::string(v);
}

struct LoginBody {
  std::string email;
  std::string password;
  std::string code;  // a one-time code or a recovery code, for two-factor sign-in
};
[[maybe_unused]] void readJSON(platform::json::Reader& r, LoginBody& b) {
  r.field("email", b.email).field("password", b.password).field("code", b.code);
}

struct SetupBody {
  std::string name;
  std::string email;
  std::string password;
};
[[maybe_unused]] void readJSON(platform::json::Reader& r, SetupBody& b) {
  r.field("name", b.name).field("email", b.email).field("password", b.password);
}

}  // namespace

std::optional<std::string> cookieValue(const Request& req, std::string_view name) {
  for (const auto& [field, line] : req.headers.all()) {
    if (!platform::equalFold(field, "Cookie")) continue;
    std::string_view rest = line;
    while (!rest.empty()) {
      const size_t semi = rest.find(';');
      std::string_view part = platform::trimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      const size_t eq = part.find('=');
      if (part.substr(0, eq) != name) continue;
      if (auto v = cookieText(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1))) return v;
    }
  }
  return std::nullopt;
}

std::string presentedKey(const Request& req) {
  const std::string header = req.header("Authorization");
  std::string_view h = header;
  if (h.starts_with("Bearer ")) return std::string(platform::trimSpace(h.substr(7)));
  constexpr std::string_view kBasic = "Basic ";
  if (h.size() < kBasic.size() || !platform::equalFold(h.substr(0, kBasic.size()), kBasic)) return {};
  auto decoded = platform::base64Decode(h.substr(kBasic.size()));
  if (!decoded) return {};
  const size_t colon = decoded->find(':');
  if (colon == std::string::npos) return {};
  return decoded->substr(colon + 1);
}

platform::http::Handler Access::auth(Level level, UserFn inner) {
  return [this, level, inner = std::move(inner)](const Request& req, Response& res) {
    std::optional<User> user;
    bool byCookie = false;
    if (auto cookie = cookieValue(req, kSessionCookie)) {
      user = userOfSession(*cookie);
      byCookie = user.has_value();
    }
    if (!user) user = userOfKey(req);
    if (!user) {
      // The Basic challenge invites scripts and subscriber apps to send a key.
      // A script inside a browser page (the console's fetch and event stream,
      // marked by a Sec-Fetch-Mode other than "navigate") does not get it:
      // the browser would answer it with its own password prompt over the
      // page instead of letting the page show its sign-in form.
      auto mode = req.header("Sec-Fetch-Mode");
      if (mode.empty() || mode == "navigate") res.set("WWW-Authenticate", "Basic realm=\"tolvern\"");
      return answer(res, errors::kSignIn.error());
    }
    // The session cookie goes with every request the browser sends to this
    // host, whatever page makes it (SameSite does not tell ports or sibling
    // subdomains apart): a write it authenticates must come from the
    // server's own pages.
    if (byCookie && req.method != "GET" && req.method != "HEAD" && !fromOwnOrigin(req, deps_.url)) {
      return answer(res, errors::kCrossOrigin.error());
    }
    if (level == Level::admin && user->Role != "admin") return answer(res, errors::kAdminsOnly.error());
    if (level != Level::enrol && mustEnrol(req, *user)) return answer(res, errors::kEnrolFirst.error());
    // A page of another site cannot send application/json without a
    // preflight, so a write that carries the cookie must say JSON.
    if (cookieValue(req, kSessionCookie) && req.method != "GET" && req.path.starts_with("/api/") &&
        !req.header("Content-Type").starts_with("application/json")) {
      return answer(res, errors::kSendJSON.error());
    }
    answer(res, inner(req, res, *user));
  };
}

std::optional<User> Access::userOfSession(const std::string& token) {
  struct Found {
    std::string userID;
    int64_t expires;
    int64_t lastUsed;
  };
  std::optional<Found> session;
  const std::string hash = hashToken(token);
  auto read = deps_.store.db().query(
      "SELECT user_id,expires,last_used FROM sessions WHERE hash=?",
      [&](const platform::sqlite::Row& row) { session = Found{row.text(0), row.int64(1), row.int64(2)}; }, hash);
  const int64_t now = deps_.clock.unixNow();
  if (!read || !session || now >= session->expires) return std::nullopt;
  auto user = userByID(session->userID);
  if (!user) return std::nullopt;
  // "Last used" moves at most once a minute (conditionally, for requests of
  // one session at once), so that a busy console does not write on every
  // request. A failure leaves the older time.
  if (now - session->lastUsed >= kSessionTouchSeconds) {
    (void)deps_.store.db().exec("UPDATE sessions SET last_used=?1 WHERE hash=?2 AND last_used<=?3", now, hash,
                                now - kSessionTouchSeconds);
  }
  return std::move(*user);
}

platform::Result<int64_t> Access::createSession(const std::string& userID, const std::string& token,
                                                const Request& req) {
  const int64_t now = deps_.clock.unixNow();
  const int64_t expires = now + kSessionSeconds;
  if (auto stored = deps_.store.db().exec(
          "INSERT INTO sessions(hash,user_id,expires,created,last_used,address,browser) VALUES(?,?,?,?,?,?,?)",
          hashToken(token), userID, expires, now, now, realIP(req, deps_.trustProxy),
          browserLabel(req.header("User-Agent")));
      !stored) {
    return tl::unexpected(stored.error());
  }
  return expires;
}

std::optional<User> Access::userOfKey(const Request& req) {
  const std::string key = presentedKey(req);
  if (key.empty()) return std::nullopt;
  const std::string keyHash = hashToken(key);
  return keys_.get(keyHash, [&] { return userByAPIKey(keyHash); });
}

std::optional<User> Access::authenticate(const Request& req) {
  if (auto cookie = cookieValue(req, kSessionCookie)) {
    if (auto user = userOfSession(*cookie)) return user;
  }
  return userOfKey(req);
}

platform::Result<User> Access::login(Response& res, const Request& req, std::string_view email,
                                     std::string_view password, std::string_view code) {
  std::string addr = realIP(req, deps_.trustProxy);
  const int64_t startedAt = deps_.clock.unixNow();
  if (throttle_.throttled(addr, startedAt, startedAt)) return errors::kTooManyAttempts.unexpected();
  LoginAttempt attempt(throttle_, deps_.clock, std::move(addr), startedAt);

  auto user = userByEmail(email);
  const bool match = checkPassword(user ? std::string_view(user->hash) : kDecoyHash, password);
  if (!user || !match) {
    attempt.failed();
    return errors::kWrongLogin.unexpected();
  }
  // The second step comes only after a right password: telling that a code
  // is missing says the password was right, as any two-step sign-in does,
  // and only to someone who knows it.
  auto factor = checkSecondFactor(user->ID, code);
  if (!factor) return tl::unexpected(factor.error());
  if (*factor == SecondFactor::missing) return errors::kNeedsCode.unexpected();
  if (*factor == SecondFactor::wrong) {
    attempt.failed();
    return errors::kWrongCode.unexpected();
  }

  const std::string token = newToken();
  auto expires = createSession(user->ID, token, req);
  if (!expires) return tl::unexpected(expires.error());
  std::string cookie = fmt::format("{}={}; Path=/; Expires={}; HttpOnly", kSessionCookie, token, platform::httpDate(*expires));
  if (deps_.url.starts_with("https://")) cookie += "; Secure";
  cookie += "; SameSite=Strict";
  res.headers.add("Set-Cookie", cookie);
  return user;
}

void Access::logout(Response& res, const Request& req) {
  if (auto cookie = cookieValue(req, kSessionCookie)) {
    (void)deps_.store.db().exec("DELETE FROM sessions WHERE hash=?", hashToken(*cookie));
  }
  res.headers.add("Set-Cookie", fmt::format("{}=; Path=/; Max-Age=0; HttpOnly", kSessionCookie));
}

int64_t Access::countUsers() {
  int64_t n = 0;
  auto read =
      deps_.store.db().query("SELECT COUNT(*) FROM users", [&](const platform::sqlite::Row& row) { n = row.int64(0); });
  return read ? n : 0;
}

void Access::BootstrapAdmin(const std::string& email, const std::string& password) {
  if (email.empty() || password.empty() || countUsers() > 0) return;
  if (auto made = createUser("Admin", email, password, "admin", ""); !made) {
    platform::logf("TOLVERN_ADMIN_EMAIL: {}", made.error().message);
  }
}

Reply Access::getState(const Request& req, Response&) {
  Ordered state{{"needsSetup", countUsers() == 0}, {"url", deps_.url}, {"user", nullptr}};
  if (auto user = authenticate(req)) {
    state["user"] = *user;
    // The console then shows the enrolment before anything else.
    state["needsTOTP"] = mustEnrol(req, *user);
  }
  return state;
}

namespace {
// Every refusal of setup answers 400 with its message.
platform::Error refusal(const platform::Error& e) { return {ErrorKind::invalid, e.message}; }
}  // namespace

Reply Access::setup(const Request& req, Response& res) {
  if (auto refused = signInRefusal(req)) return *refused;
  SetupBody body;
  if (!decode(req, body)) return errors::kInvalidRequest.error();
  if (countUsers() > 0) return errors::kAlreadySetUp.error();
  auto made = createUser(body.name, body.email, body.password, "admin", "");
  if (!made) return refusal(made.error());
  auto user = login(res, req, body.email, body.password);
  if (!user) return refusal(user.error());
  return Ordered(*user);
}

Reply Access::apiLogin(const Request& req, Response& res) {
  if (auto refused = signInRefusal(req)) return *refused;
  LoginBody body;
  if (!decode(req, body)) return errors::kInvalidRequest.error();
  auto user = login(res, req, body.email, body.password, body.code);
  // The console knows by "needsCode" to ask for the code and send the
  // sign-in again with it.
  if (!user && user.error().kind == errors::kNeedsCode.kind && user.error().message == errors::kNeedsCode.message) {
    writeJSON(res, 401, Ordered{{"error", user.error().message}, {"needsCode", true}});
    return Reply::written();
  }
  // Every failure but the throttle answers 401 with its message.
  if (!user && user.error().kind != ErrorKind::throttled) {
    return platform::Error{ErrorKind::unauthorized, user.error().message};
  }
  return user;
}

Reply Access::logoutHTTP(const Request& req, Response& res) {
  logout(res, req);
  return okReply();
}

void Access::prune(platform::Time now) {
  (void)deps_.store.db().exec("DELETE FROM sessions WHERE expires < ?1", platform::unixSeconds(now));
}

}  // namespace tolvern
