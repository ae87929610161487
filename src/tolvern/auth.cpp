// Sessions and the access check: who is making a request (session cookie
// first, then an API key as a bearer token or as the password of HTTP Basic
// credentials), the guard around every user and administrator route, sign-in
// with its per-address throttle, sign-out, first-run setup and the state the
// console starts from.
#include "tolvern/auth.h"

#include <algorithm>
#include <ctime>

#include "platform/log.h"
#include "platform/text.h"
#include "tolvern/api/reply.h"
#include "tolvern/server.h"
#include "tolvern/store/ids.h"

namespace tolvern {

using platform::ErrorKind;
using platform::http::Request;
using platform::http::Response;
using platform::json::Ordered;

// Finds out who sends a request and lets the guarded handlers run only with that user. Session
// tokens and API keys are both looked up by their hash; users found by key stay for a few seconds
// in a cache under keyMu_, which forgetKeys empties. For sign-in, login enters the attempt in
// loginTry_ under loginMu_ before it checks the password, and a LoginAttempt settles that entry on
// every return. Only then is a session stored and the cookie set. setup and apiLogin both sign in
// through login. A User goes out as JSON without its password hash.
void to_json(Ordered& j, const User& u) {
  j = Ordered{{"id", u.ID},       {"name", u.Name},       {"email", u.Email}, {"role", u.Role},
              {"phone", u.Phone}, {"created", u.Created}, {"topic", u.Topic}};
}

namespace {

constexpr std::string_view kTooManyAttempts = "too many attempts, try again in a few minutes";

// Takes printable ASCII from 0x20 to 0x7e except the quote, semicolon and backslash. The parameter
// is unsigned so that bytes from 0x80 up compare as large values and not as negative ones.
bool validCookieValueByte(unsigned char b) { return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\'; }

// One cookie value: a pair of surrounding double quotes is dropped; a value
// with a byte outside the cookie alphabet is no value.
std::optional<std::string> cookieText(std::string_view v) {
  // The size test keeps a lone quote from counting as both the opening and the closing one; it
  // stays in the text and is refused below.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  for (unsigned char b : v) {
    if (!validCookieValueByte(b)) return std::nullopt;
  }
  return std::string(v);
}

// Gives the six-bit value of one character, or -1 outside the alphabet. '=' gives -1 too, so
// base64Decode handles padding before it calls this.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64 with padding, line breaks ignored; nullopt when malformed.
std::optional<std::string> base64Decode(std::string_view in) {
  // Line breaks go first, so that the length test and the grouping by four see only real
  // characters. Empty input passes and decodes to an empty string, not nullopt.
  std::string text;
  for (char c : in) {
    if (c != '\r' && c != '\n') text.push_back(c);
  }
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    unsigned group = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      int v = 0;
      if (c == '=') {
        // Padding only at the end of the last group, at most two.
        if (!last || j < 2) return std::nullopt;
        ++pad;
      } else {
        // Once a '=' was seen only '=' may follow: "TWE=" is read, "TW=E" is refused.
        if (pad > 0) return std::nullopt;
        v = base64Value(c);
        if (v < 0) return std::nullopt;
      }
      // Four six-bit values make 24 bits, with padding counted as zero. "TWE=" gives 19, 22, 4, 0,
      // whose first two bytes are 77 and 97, "Ma"; the one '=' drops the third byte.
      group = (group << 6) | static_cast<unsigned>(v);
    }
    out.push_back(static_cast<char>((group >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((group >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(group & 0xff));
  }
  return out;
}

// The moment in the form cookies carry it: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate(int64_t unixSeconds) {
  // The names come from fixed tables because strftime would follow the process locale, while a
  // cookie date must be in English. tm_wday counts from Sunday and tm_mon from January, both from
  // 0, so the order of the tables matters. Second 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Removes one entry equal to `t` from a throttle list, if there is one.
void removeOne(std::vector<int64_t>& times, int64_t t) {
  // Attempts begun in the same second have equal times, so erasing every match would also forget
  // the others.
  auto at = std::find(times.begin(), times.end(), t);
  if (at != times.end()) times.erase(at);
}

struct LoginBody {
  std::string email;
  std::string password;
};
[[maybe_unused]] void readJSON(platform::json::Reader& r, LoginBody& b) {
  r.field("email", b.email).field("password", b.password);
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
  // Goes through every Cookie header and every pair in it, and returns the first usable value
  // under this name. Names are compared exactly, header field names in any case.
  for (const auto& [field, line] : req.headers.all()) {
    if (!platform::equalFold(field, "Cookie")) continue;
    std::string_view rest = line;
    while (!rest.empty()) {
      const size_t semi = rest.find(';');
      std::string_view part = platform::trimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      // Without a '=' the whole part is taken as the name and the value is empty. With the header
      // "a=1; b", asking for "b" gives an empty string, not nullopt.
      const size_t eq = part.find('=');
      if (part.substr(0, eq) != name) continue;
      // A value that cookieText refuses does not end the search; a later pair of the same name may
      // still serve.
      if (auto v = cookieText(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1))) return v;
    }
  }
  return std::nullopt;
}

// Returns an empty string when there is no usable key, which authenticate takes as no credentials.
std::string presentedKey(const Request& req) {
  const std::string header = req.header("Authorization");
  std::string_view h = header;
  if (h.starts_with("Bearer ")) return std::string(platform::trimSpace(h.substr(7)));
  constexpr std::string_view kBasic = "Basic ";
  if (h.size() < kBasic.size() || !platform::equalFold(h.substr(0, kBasic.size()), kBasic)) return {};
  auto decoded = base64Decode(h.substr(kBasic.size()));
  if (!decoded) return {};
  // The user name before the first colon is ignored. The key is all that follows, further colons
  // included: "x:ab:c" gives "ab:c".
  const size_t colon = decoded->find(':');
  if (colon == std::string::npos) return {};
  return decoded->substr(colon + 1);
}

// Wraps a handler so that it runs only after three checks in this order: a known user (401), the
// role (403), and the content type of a write that carries the cookie (400). The returned function
// keeps a bare pointer to this Server, which must outlive it.
platform::http::Handler Server::auth(Access access, UserHandler inner) {
  return [this, access, inner](const Request& req, Response& res) {
    auto user = authenticate(req);
    if (!user) {
      // The Basic challenge invites scripts and subscriber apps to send a key.
      // A script inside a browser page (the console's fetch and event stream,
      // marked by a Sec-Fetch-Mode other than "navigate") does not get it:
      // the browser would answer it with its own password prompt over the
      // page instead of letting the page show its sign-in form.
      auto mode = req.header("Sec-Fetch-Mode");
      // Clients that send no Sec-Fetch-Mode at all, as command-line tools do, count as scripts and
      // get the challenge.
      if (mode.empty() || mode == "navigate") res.set("WWW-Authenticate", "Basic realm=\"tolvern\"");
      return fail(res, {ErrorKind::unauthorized, "sign in or send an API key"});
    }
    if (access == Access::admin && user->Role != "admin") {
      return fail(res, {ErrorKind::forbidden, "administrators only"});
    }
    // A page of another site cannot send application/json without a
    // preflight, so a write that carries the cookie must say JSON.
    if (cookieValue(req, kSessionCookie) && req.method != "GET" && req.path.starts_with("/api/") &&
        !req.header("Content-Type").starts_with("application/json")) {
      // The prefix test lets "application/json; charset=utf-8" through. Requests without the
      // session cookie, such as scripts that send only a key, are not held to this.
      return bad(res, "send application/json");
    }
    (this->*inner)(req, res, *user);
  };
}

std::optional<User> Server::authenticate(const Request& req) {
  // A cookie that leads to no user, because its session is unknown or over or the account is gone,
  // is not an error. The request goes on to the API key, so a stale cookie does not block a valid
  // key.
  if (auto cookie = cookieValue(req, kSessionCookie)) {
    std::optional<std::pair<std::string, int64_t>> session;
    auto read = st_->db().query(
        "SELECT user_id,expires FROM sessions WHERE hash=?",
        [&](const platform::sqlite::Row& row) { session.emplace(row.text(0), row.int64(1)); }, hashToken(*cookie));
    // The session ends at the second stored in expires: with 1000 stored, 999 is still accepted
    // and 1000 is not.
    if (read && session && unixNow() < session->second) {
      if (auto user = userByID(session->first)) return std::move(*user);
    }
  }
  const std::string key = presentedKey(req);
  if (key.empty()) return std::nullopt;
  return userOfKey(hashToken(key));
}

// Answers from the cache while an entry is fresh, else from the database. A hit does not extend
// the entry, so each key is read again at least every five seconds of use.
std::optional<User> Server::userOfKey(const std::string& keyHash) {
  constexpr auto kKeepFor = std::chrono::seconds(5);
  constexpr size_t kMaxKnown = 1024;
  const auto now = std::chrono::steady_clock::now();
  std::uint64_t gen = 0;
  {
    std::lock_guard lock(keyMu_);
    if (auto it = knownKeys_.find(keyHash); it != knownKeys_.end()) {
      if (now < it->second.until) return it->second.user;
      knownKeys_.erase(it);
    }
    // The generation is noted before the database is read. If forgetKeys runs during the read, the
    // numbers differ below and the possibly outdated user is not put back into the cache.
    gen = keyGen_;
  }
  // The lock is not held here, so a slow read does not hold up requests with other keys.
  auto user = userByAPIKey(keyHash);
  // Unknown keys are not remembered, so a key works as soon as it is stored, even if it was tried
  // before.
  if (!user) return std::nullopt;
  std::lock_guard lock(keyMu_);
  if (gen == keyGen_) {
    // A full cache is emptied as a whole. This bounds its memory, and the dropped keys cost one
    // database read each.
    if (knownKeys_.size() >= kMaxKnown) knownKeys_.clear();
    knownKeys_.insert_or_assign(keyHash, KnownKey{*user, now + kKeepFor});
  }
  return std::move(*user);
}

// Must run after a change to keys or users is stored. Run before it, a request in between could
// read the old row and cache it under the new generation.
void Server::forgetKeys() {
  std::lock_guard lock(keyMu_);
  ++keyGen_;
  knownKeys_.clear();
}

// True means refused. Otherwise the attempt is entered at once, before its outcome is known, so
// attempts running side by side count against the limit too.
bool Server::throttled(const std::string& addr, int64_t startedAt) {
  std::lock_guard lock(loginMu_);
  const int64_t cutoff = unixNow() - kThrottleWindowSeconds;
  // Drops addresses whose times have all left the window. The next sweep waits until the map has
  // doubled: with 5000 addresses left it comes at 10000, or at kLoginSweepMin if that is larger.
  // This spreads the cost of the full pass over many calls.
  if (loginTry_.size() >= loginSweepAt_) {
    std::erase_if(loginTry_, [cutoff](const auto& entry) {
      return std::all_of(entry.second.begin(), entry.second.end(), [cutoff](int64_t t) { return t <= cutoff; });
    });
    loginSweepAt_ = std::max(kLoginSweepMin, 2 * loginTry_.size());
  }
  auto& times = loginTry_[addr];
  std::erase_if(times, [cutoff](int64_t t) { return t <= cutoff; });
  // A refused attempt is not entered, so trying on while blocked does not lengthen the block.
  if (times.size() >= kThrottleLimit) return true;
  times.push_back(startedAt);
  return false;
}

// Replaces the start time of the attempt with the time of its failure, so the window runs from the
// moment the answer was known and the attempt still counts once.
void Server::noteFailure(const std::string& addr, int64_t startedAt) {
  std::lock_guard lock(loginMu_);
  auto& times = loginTry_[addr];
  removeOne(times, startedAt);
  const int64_t now = unixNow();
  times.insert(std::upper_bound(times.begin(), times.end(), now), now);
}

void Server::endAttempt(const std::string& addr, int64_t startedAt) {
  std::lock_guard lock(loginMu_);
  auto entry = loginTry_.find(addr);
  if (entry == loginTry_.end()) return;
  removeOne(entry->second, startedAt);
  // Erasing the empty list keeps addresses that only sign in successfully from piling up in the
  // map.
  if (entry->second.empty()) loginTry_.erase(entry);
}

namespace {

// An attempt that passed the throttle counts against its address until it
// ends: as a failure when failed() was called, else it is taken away again.
class LoginAttempt {
 public:
  LoginAttempt(Server& server, std::string addr, int64_t startedAt)
      : server_(server), addr_(std::move(addr)), startedAt_(startedAt) {}
  ~LoginAttempt() {
    if (failed_) {
      server_.noteFailure(addr_, startedAt_);
    } else {
      server_.endAttempt(addr_, startedAt_);
    }
  }
  // A copy would settle the same attempt twice and could take away another one begun in the same
  // second.
  LoginAttempt(const LoginAttempt&) = delete;
  LoginAttempt& operator=(const LoginAttempt&) = delete;
  void failed() { failed_ = true; }

 private:
  Server& server_;
  std::string addr_;
  int64_t startedAt_;
  bool failed_ = false;
};

}  // namespace

platform::Result<User> Server::login(Response& res, const Request& req, std::string_view email,
                                     std::string_view password) {
  std::string addr = realIP(req, opts_.TrustProxy);
  // This value identifies the attempt in the list: throttled and LoginAttempt must get the same
  // one, or the entry would not be found again.
  const int64_t startedAt = unixNow();
  // The throttle comes before the account lookup and the costly password hash, so a blocked
  // address causes neither.
  if (throttled(addr, startedAt)) return platform::fail(ErrorKind::throttled, std::string(kTooManyAttempts));
  LoginAttempt attempt(*this, std::move(addr), startedAt);

  auto user = userByEmail(email);
  // For an unknown email the password is checked against kDecoyHash, so the answer takes about as
  // long as for a known one. The message below is the same for both, too.
  const bool match = checkPassword(user ? std::string_view(user->hash) : kDecoyHash, password);
  if (!user || !match) {
    attempt.failed();
    return platform::fail(ErrorKind::unauthorized, "wrong email or password");
  }

  // The token itself goes only into the cookie; the database gets its hash, so stored sessions
  // cannot be used as cookies.
  const std::string token = newToken();
  const int64_t expires = unixNow() + kSessionSeconds;
  if (auto stored = st_->db().exec("INSERT INTO sessions(hash,user_id,expires) VALUES(?,?,?)", hashToken(token),
                                   user->ID, expires);
      !stored) {
    // Not marked as failed: the password was right, so a storage error does not count against the
    // address.
    return tl::unexpected(stored.error());
  }
  std::string cookie = fmt::format("{}={}; Path=/; Expires={}; HttpOnly", kSessionCookie, token, httpDate(expires));
  // Browsers do not accept a Secure cookie over plain http, so the attribute depends on the
  // configured URL.
  if (opts_.URL.starts_with("https://")) cookie += "; Secure";
  cookie += "; SameSite=Strict";
  res.headers.add("Set-Cookie", cookie);
  return user;
}

void Server::logout(Response& res, const Request& req) {
  if (auto cookie = cookieValue(req, kSessionCookie)) {
    (void)st_->db().exec("DELETE FROM sessions WHERE hash=?", hashToken(*cookie));
  }
  // Sent even without a session. Name and path must match the cookie set by login, or the browser
  // would keep the old one.
  res.headers.add("Set-Cookie", fmt::format("{}=; Path=/; Max-Age=0; HttpOnly", kSessionCookie));
}

int64_t Server::countUsers() {
  int64_t n = 0;
  auto read =
      st_->db().query("SELECT COUNT(*) FROM users", [&](const platform::sqlite::Row& row) { n = row.int64(0); });
  return read ? n : 0;
}

void Server::BootstrapAdmin(const std::string& email, const std::string& password) {
  // Does nothing once an account exists, so the configured credentials do not change or restore an
  // administrator later.
  if (email.empty() || password.empty() || countUsers() > 0) return;
  if (auto made = createUser("Admin", email, password, "admin", ""); !made) {
    platform::logf("TOLVERN_ADMIN_EMAIL: {}", made.error().message);
  }
}

void Server::getState(const Request& req, Response& res) {
  // Open to visitors who are not signed in: "user" then stays null and the status is still 200.
  Ordered state{{"needsSetup", countUsers() == 0}, {"url", opts_.URL}, {"user", nullptr}};
  if (auto user = authenticate(req)) state["user"] = *user;
  writeJSON(res, 200, state);
}

void Server::setup(const Request& req, Response& res) {
  SetupBody body;
  if (!decode(req, body)) return bad(res, "invalid request");
  if (countUsers() > 0) return fail(res, {ErrorKind::forbidden, "already set up"});
  auto made = createUser(body.name, body.email, body.password, "admin", "");
  if (!made) return bad(res, made.error().message);
  // Signs in with the password just stored, which puts the session cookie on the response, so the
  // new administrator need not sign in again.
  auto user = login(res, req, body.email, body.password);
  if (!user) return bad(res, user.error().message);
  writeJSON(res, 200, *user);
}

void Server::apiLogin(const Request& req, Response& res) {
  LoginBody body;
  if (!decode(req, body)) return bad(res, "invalid request");
  auto user = login(res, req, body.email, body.password);
  if (!user) {
    // Only the throttle gives 429; every other refusal by login gives 401.
    const int status = user.error().kind == ErrorKind::throttled ? 429 : 401;
    return writeJSON(res, status, Ordered{{"error", user.error().message}});
  }
  writeJSON(res, 200, *user);
}

void Server::logoutHTTP(const Request& req, Response& res) {
  logout(res, req);
  writeJSON(res, 200, okReply());
}

}  // namespace tolvern
