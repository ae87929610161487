// Accounts and access as a client sees them: first-run setup, the state the
// console starts from, the session cookie and sign-out, the names and pages
// setup and sign-in answer, the first administrator from the environment,
// the login throttle (one request at a time and fifty at once), API keys as
// bearer token and Basic password, the JSON rule for cookie-bearing writes,
// the origin rule for cookie-authenticated writes, what members may do, the
// user and password rules, and the life of sessions and keys.
#include <time.h>

#include <latch>
#include <regex>
#include <thread>

#include "api_client.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using platform::json::Ordered;

// Runs a fresh server for each scenario, speaks HTTP to it and compares status, body and headers
// with exact expected values. Most tests fill a table of cases and send each one through the same
// few lines, so a new rule usually means a new row. Credentials flow from sign-in to a session,
// from the session to an API key, and both go out as plain header lines. Within a test the order
// of requests matters, because accounts, failure counts and published messages stay in that server
// until it ends. ASSERT guards what later lines depend on; EXPECT lets the remaining cases run.
std::string body(const Ordered& v) { return platform::json::encode(v); }

// The Unix time of a cookie's "Expires=Mon, 04 Jan 2027 09:43:03 GMT".
int64_t expiresOf(const std::string& setCookie) {
  // Both failure paths give 0, which lies far below any expected expiry, so a missing or
  // misformatted attribute fails the caller's lower bound instead of passing unnoticed.
  std::smatch m;
  if (!std::regex_search(setCookie, m, std::regex("Expires=([^;]+)"))) return 0;
  std::tm tm{};
  if (::strptime(m[1].str().c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm) == nullptr) return 0;
  // timegm reads the fields as UTC, matching the literal GMT in the format; mktime would shift the
  // result by the local time zone of the machine running the test.
  return static_cast<int64_t>(::timegm(&tm));
}

// Walks one server through its whole first-run life, once without and once with a public URL. The
// steps build on each other: setup must succeed before the session can be tried, and sign-out
// comes last because it ends that session.
TEST(Setup, FirstRunStateCookieAndSignOut) {
  struct Case {
    const char* url;  // TOLVERN_URL
    const char* shownURL;
    bool secure;
  };
  // The https row shows two effects of the public URL: the state reports it without its trailing
  // slash, and the session cookie gains the Secure attribute.
  const Case cases[] = {{"", "", false}, {"https://ops.example.com/", "https://ops.example.com", true}};
  for (const auto& c : cases) {
    Server s({.env = {{"TOLVERN_URL", c.url}}});
    ASSERT_TRUE(s.ready());
    auto state = get(s.url("/api/v1/state"));
    EXPECT_EQ(state.status, 200);
    EXPECT_EQ(state.body, std::string("{\"needsSetup\":true,\"url\":\"") + c.shownURL + "\",\"user\":null}\n");

    // The JSON breaks off after the name's colon. The 400 must leave setup open, or the
    // well-formed request that follows would get 403.
    EXPECT_EQ(post(s.url("/api/v1/setup"), "{\"name\":").status, 400);
    // Taken before the request so that the expiry can be bracketed: the server sets it somewhere
    // between this moment and the later unixNow() call, whatever the request took.
    const int64_t before = unixNow();
    // Member names in odd case are accepted and blanks around values are trimmed, as the checks
    // below show. The requested role "member" has no effect: the first account becomes an
    // administrator.
    auto setup = post(s.url("/api/v1/setup"),
                      R"({"Name":" Ann ","EMAIL":" ann@example.com ","password":"0123456789","role":"member"})");
    ASSERT_EQ(setup.status, 200) << setup.body;
    auto user = json(setup);
    EXPECT_EQ(user["name"], "Ann");
    EXPECT_EQ(user["email"], "ann@example.com");
    EXPECT_EQ(user["role"], "admin");
    EXPECT_EQ(user["topic"], "u-" + user["id"].get<std::string>());
    EXPECT_FALSE(user.contains("hash"));
    auto cookies = setup.headers.all("Set-Cookie");
    ASSERT_EQ(cookies.size(), 1u);
    const std::string attrs = c.secure ? "; HttpOnly; Secure; SameSite=Strict" : "; HttpOnly; SameSite=Strict";
    // regex_match must cover the whole cookie, so an extra, missing or reordered attribute fails
    // here. The value of Expires is left open and judged by number below.
    EXPECT_TRUE(std::regex_match(cookies[0],
                                 std::regex("tolvern_session=[A-Za-z0-9_-]{43}; Path=/; Expires=[^;]+ GMT" + attrs)))
        << cookies[0];
    const int64_t expires = expiresOf(cookies[0]);
    // 1209600 seconds are 14 days (14 * 86400). The lower bound counts from before the request and
    // the upper one from after it, so a slow run widens the window instead of failing.
    EXPECT_GE(expires, before + 1209600);
    EXPECT_LE(expires, unixNow() + 1209600);
    const std::string session = sessionFrom(setup);

    auto signedIn = get(s.url("/api/v1/state"), cookie(session));
    EXPECT_EQ(json(signedIn)["needsSetup"], false);
    EXPECT_EQ(json(signedIn)["user"]["id"], user["id"]);

    // A well-formed second setup gets 403 while a malformed one still gets 400, so the body is
    // decoded before the server looks at whether an account exists.
    auto again = post(s.url("/api/v1/setup"), R"({"name":"Eve","email":"eve@example.com","password":"0123456789"})");
    EXPECT_EQ(again.status, 403);
    EXPECT_EQ(again.body, "{\"error\":\"already set up\"}\n");
    auto malformed = post(s.url("/api/v1/setup"), R"({"name":1})");
    EXPECT_EQ(malformed.status, 400);
    EXPECT_EQ(errorOf(malformed), "Invalid request");

    // Sign-out answers alike with a session and with no credentials at all. The clearing cookie
    // has an empty value and Max-Age=0, which makes a browser drop it at once.
    for (const auto& credentials : {cookie(session), std::vector<std::string>{}}) {
      auto out = post(s.url("/api/v1/logout"), "", credentials);
      EXPECT_EQ(out.status, 200);
      EXPECT_EQ(out.body, "{\"ok\":true}\n");
      EXPECT_EQ(out.headers.all("Set-Cookie"),
                std::vector<std::string>{"tolvern_session=; Path=/; Max-Age=0; HttpOnly"});
    }
    // Sends the old cookie again although a browser would have dropped it: the 401 proves that
    // sign-out ended the session on the server as well.
    auto gone = get(s.url("/api/v1/users"), cookie(session));
    EXPECT_EQ(gone.status, 401);
    EXPECT_EQ(gone.headers.get("WWW-Authenticate"), "Basic realm=\"tolvern\"");
    EXPECT_EQ(gone.body, "{\"error\":\"sign in or send an API key\"}\n");
    // A script in a browser page gets no Basic challenge (the browser would
    // put up its own password prompt); an address typed into the browser does.
    for (const auto& [mode, challenged] :
         std::vector<std::pair<std::string, bool>>{{"cors", false}, {"same-origin", false}, {"navigate", true}}) {
      auto r = get(s.url("/tolvern/sse"), {"Sec-Fetch-Mode: " + mode});
      EXPECT_EQ(r.status, 401) << mode;
      EXPECT_EQ(r.headers.get("WWW-Authenticate").empty(), !challenged) << mode;
    }
  }
}

// With a public URL, first-run setup and sign-in answer only on its host and
// on loopback, so that a page of a name that resolves to the server (DNS
// rebinding) cannot claim the first account or sign in; and never from
// another origin's page, public URL or not.
TEST(Setup, OnlyTheServersOwnNamesAndPagesSetUpOrSignIn) {
  const std::string setupBody = R"({"name":"Ann","email":"ann@example.com","password":"0123456789"})";
  const std::string loginBody = R"({"email":"ann@example.com","password":"0123456789"})";
  const std::string wrongHost = "sign-in and setup answer only at the public URL (TOLVERN_URL) or on loopback";
  const std::string crossOrigin = "cross-origin requests are refused: use this server's own pages or an API key";
  {
    // This server lives only in the enclosing block. It starts without an administrator in its
    // environment, so the first account is still free when the refused setups are tried.
    Server s({.env = {{"TOLVERN_URL", "https://ops.example.com/"}}});
    ASSERT_TRUE(s.ready());
    const std::string rebound = "Host: rebind.evil.example:" + std::to_string(s.port());
    // The first three rows fail on the Host header, the last two on the origin. In the second row
    // Origin and Host agree with each other, so an origin comparison alone would let it through;
    // only the rule on the server's own names refuses it.
    const struct {
      std::vector<std::string> headers;
      std::string error;
    } refused[] = {
        {{rebound}, wrongHost},
        {{rebound, "Origin: http://rebind.evil.example:" + std::to_string(s.port())}, wrongHost},
        {{"Host: 10.0.0.5"}, wrongHost},
        {{"Sec-Fetch-Site: cross-site"}, crossOrigin},
        {{"Origin: http://127.0.0.1:1"}, crossOrigin},
    };
    for (const auto& c : refused) {
      auto r = post(s.url("/api/v1/setup"), setupBody, c.headers);
      EXPECT_EQ(r.status, 403) << r.body;
      EXPECT_EQ(errorOf(r), c.error);
      EXPECT_TRUE(r.headers.all("Set-Cookie").empty());
    }
    // Checked between the refusals and the accepted setup, since a 403 alone would not show that
    // no account was written.
    EXPECT_EQ(json(get(s.url("/api/v1/state")))["needsSetup"], true) << "nobody claimed the first account";
    // Host names compare without regard to case, and the public host is accepted here without a
    // port.
    auto made = post(s.url("/api/v1/setup"), setupBody, {"Host: OPS.example.com"});
    ASSERT_EQ(made.status, 200) << made.body;

    // The same headers again, now that the account exists and the password is right: the 403 can
    // only come from the Host or the origin, not from the credentials.
    for (const auto& c : refused) {
      auto r = post(s.url("/api/v1/login"), loginBody, c.headers);
      EXPECT_EQ(r.status, 403) << r.body;
      EXPECT_EQ(errorOf(r), c.error);
    }
    // Besides the client's default Host, loopback by name and the public host, the last row has a
    // Host that is neither, accepted together with an Origin equal to the public URL. A proxy that
    // rewrites Host but passes Origin on produces such a request.
    for (const std::vector<std::string>& own : std::vector<std::vector<std::string>>{
             {}, {"Host: localhost:" + std::to_string(s.port())}, {"Host: ops.example.com"},
             {"Host: tolvern:8090", "Origin: https://ops.example.com"}}) {
      auto r = post(s.url("/api/v1/login"), loginBody, own);
      EXPECT_EQ(r.status, 200) << (own.empty() ? "" : own[0]) << ": " << r.body;
      EXPECT_FALSE(sessionFrom(r).empty());
    }
  }
  // Without a public URL any name may sign in, but another origin's page
  // may not.
  Server s({.env = adminEnv()});
  ASSERT_TRUE(s.ready());
  const std::string admin = platform::json::encode(Ordered{{"email", kAdminEmail}, {"password", kAdminPassword}});
  EXPECT_EQ(post(s.url("/api/v1/login"), admin, {"Host: rebind.evil.example"}).status, 200);
  // same-site is refused like cross-site: another port or a sibling subdomain counts as the same
  // site but is a different origin.
  auto cross = post(s.url("/api/v1/login"), admin, {"Sec-Fetch-Site: same-site"});
  EXPECT_EQ(cross.status, 403);
  EXPECT_EQ(errorOf(cross), crossOrigin);
}

TEST(Setup, AdministratorFromTheEnvironment) {
  // Declared outside the blocks so that the data folder outlives each server. The servers run one
  // after another on the same data, each gone before the next one starts.
  TempDir data;
  {
    // Nine characters, one short of the minimum. The server reports it on standard error, still
    // starts, and creates no account, so first-run setup stays open.
    Server s({.env = {{"TOLVERN_ADMIN_EMAIL", kAdminEmail}, {"TOLVERN_ADMIN_PASSWORD", "123456789"}},
              .dataDir = data.path()});
    ASSERT_TRUE(s.ready());
    EXPECT_NE(s.process().stderrText().find("TOLVERN_ADMIN_EMAIL: use a password of at least 10 characters\n"),
              std::string::npos)
        << s.process().stderrText();
    EXPECT_EQ(json(get(s.url("/api/v1/state")))["needsSetup"], true);
  }
  // The first round creates the administrator; the second starts on the same data with another
  // address. Signing in still works with kAdminEmail and there is still one user, so the
  // environment adds nobody once an account exists.
  for (const char* email : {kAdminEmail, "other@example.com"}) {
    Server s(
        {.env = {{"TOLVERN_ADMIN_EMAIL", email}, {"TOLVERN_ADMIN_PASSWORD", kAdminPassword}}, .dataDir = data.path()});
    ASSERT_TRUE(s.ready());
    Api admin(s, cookie(signIn(s, kAdminEmail, kAdminPassword)));
    auto users = json(admin.get("/api/v1/users"));
    ASSERT_EQ(users.size(), 1u) << users.dump();
    EXPECT_EQ(users[0]["name"], "Admin");
    EXPECT_EQ(users[0]["role"], "admin");
  }
}

// With TOLVERN_TRUST_PROXY set, the client address comes from X-Forwarded-For, which lets one test
// machine appear as several clients.
TEST(Login, TenFailuresRefuseThatAddressOnly) {
  Server s({.env = adminEnv({{"TOLVERN_TRUST_PROXY", "1"}})});
  ASSERT_TRUE(s.ready());
  const std::vector<std::string> from{"X-Forwarded-For: 203.0.113.5"};
  // A body that cannot be decoded does not count as a failed sign-in. If it did, the loop below
  // would reach the limit one step early and its last round would get 429 instead of 401.
  EXPECT_EQ(errorOf(post(s.url("/api/v1/login"), "[", from)), "Invalid request");
  // The two addresses share the ten failures, five each, yet the next attempt is refused: failures
  // are counted per client address, not per account.
  for (int i = 0; i < 10; ++i) {
    // An unknown address and a wrong password answer alike.
    const char* email = i % 2 == 0 ? kAdminEmail : "nobody@example.com";
    auto r = post(s.url("/api/v1/login"), body({{"email", email}, {"password", "wrong-password"}}), from);
    EXPECT_EQ(r.status, 401) << i;
    EXPECT_EQ(r.body, "{\"error\":\"wrong email or password\"}\n") << i;
  }
  // Even the right password gets 429 now, and no cookie is set, so a throttled client learns
  // nothing about whether its password was correct.
  auto refused = post(s.url("/api/v1/login"), body({{"email", kAdminEmail}, {"password", kAdminPassword}}), from);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "{\"error\":\"too many attempts, try again in a few minutes\"}\n");
  EXPECT_TRUE(refused.headers.all("Set-Cookie").empty());
  // The same account signs in from a neighbouring address, so the limit does not lock the account
  // itself.
  EXPECT_FALSE(signIn(s, kAdminEmail, kAdminPassword, {"X-Forwarded-For: 203.0.113.6"}).empty());
}

// The statuses of `n` sign-ins with `login` sent at once from one address.
std::vector<long> parallelSignIns(const Server& s, int n, const std::string& login,
                                  const std::vector<std::string>& from) {
  // Sized before the threads start, so the vector is never reallocated while they run. Each thread
  // writes only its own element, which is why no lock is needed.
  std::vector<long> statuses(static_cast<size_t>(n));
  // Holds every thread until all n have arrived, so the requests go out together instead of
  // trickling out as the threads are created. The count must equal the number of threads, or they
  // would wait forever.
  std::latch start(n);
  std::vector<std::jthread> clients;
  for (int i = 0; i < n; ++i) {
    // The index is captured by value because the loop changes it while threads are already
    // running; the rest is captured by reference and outlives them.
    clients.emplace_back([&, i] {
      start.arrive_and_wait();
      statuses[static_cast<size_t>(i)] = post(s.url("/api/v1/login"), login, from).status;
    });
  }
  // Destroying a jthread joins it, so clear() waits for every request. Without it the return could
  // read statuses that are still being written.
  clients.clear();
  return statuses;
}

TEST(Login, FiftyParallelWrongPasswordsAreTriedAtMostTenTimes) {
  Server s({.env = adminEnv({{"TOLVERN_TRUST_PROXY", "1"}})});
  ASSERT_TRUE(s.ready());
  const std::vector<std::string> from{"X-Forwarded-For: 198.51.100.7"};
  const std::string wrong = body({{"email", kAdminEmail}, {"password", "wrong-password"}});
  constexpr int kParallel = 50;
  auto statuses = parallelSignIns(s, kParallel, wrong, from);
  // Exactly ten, not roughly ten: the server has to reserve a place before it tries the password.
  // If it counted a failure only afterwards, many of the fifty would pass the check while the
  // count was still low.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 10);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), kParallel - 10);
  auto right = post(s.url("/api/v1/login"), body({{"email", kAdminEmail}, {"password", kAdminPassword}}), from);
  EXPECT_EQ(right.status, 429);
}

// A team behind one proxy: their sign-ins at once all succeed, since none
// of them failed.
TEST(Login, TwentyCorrectSignInsAtOnceFromOneAddressAllSucceed) {
  // Twenty is twice the failure limit. Attempts still in progress must therefore not get others
  // refused, although the test above forbids letting them run uncounted.
  Server s({.env = adminEnv({{"TOLVERN_TRUST_PROXY", "1"}})});
  ASSERT_TRUE(s.ready());
  auto statuses = parallelSignIns(s, 20, body({{"email", kAdminEmail}, {"password", kAdminPassword}}),
                                  {"X-Forwarded-For: 198.51.100.8"});
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 20);
}

TEST(Credentials, APIKeyAsBearerOrBasicPassword) {
  Server s({.env = adminEnv()});
  ASSERT_TRUE(s.ready());
  const std::string key = newKey(Api(s, cookie(signIn(s, kAdminEmail, kAdminPassword))));
  // 46 characters: the prefix "tv_" and 43 more. The shortened key in the table below relies on
  // this length.
  ASSERT_EQ(key.size(), 46u);
  ASSERT_EQ(key.rfind("tv_", 0), 0u);
  // Base64 by hand: three bytes make 24 bits, cut into four 6-bit indexes, with "=" for each
  // missing byte. For "a:" v is 0x613A00, the indexes are 24, 19 and 40, and the output is "YTo=".
  auto basic = [](const std::string& userAndPassword) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < userAndPassword.size(); i += 3) {
      // The cast to unsigned char keeps a byte above 127 from being sign-extended and spilling
      // into the other bits of v.
      unsigned v = static_cast<unsigned char>(userAndPassword[i]) << 16;
      if (i + 1 < userAndPassword.size()) v |= static_cast<unsigned char>(userAndPassword[i + 1]) << 8;
      if (i + 2 < userAndPassword.size()) v |= static_cast<unsigned char>(userAndPassword[i + 2]);
      out += kAlphabet[(v >> 18) & 63];
      out += kAlphabet[(v >> 12) & 63];
      out += i + 1 < userAndPassword.size() ? kAlphabet[(v >> 6) & 63] : '=';
      out += i + 2 < userAndPassword.size() ? kAlphabet[v & 63] : '=';
    }
    return "Authorization: Basic " + out;
  };
  struct Case {
    std::string header;
    long status;
  };
  // The scheme "Bearer" is case-sensitive, but extra blanks around the key are ignored. substr(0,
  // 45) drops the key's last character. With Basic only the password part counts: any or no user
  // name passes, while the key in the user's place does not. A key is no session either, hence the
  // 401 as a cookie.
  const Case cases[] = {
      {"Authorization: Bearer " + key, 200}, {"Authorization: Bearer  " + key + " ", 200},
      {"Authorization: bearer " + key, 401}, {"Authorization: Bearer " + key.substr(0, 45), 401},
      {basic("anyone:" + key), 200},         {basic(":" + key), 200},
      {basic(key + ":nope"), 401},           {"Cookie: tolvern_session=" + key, 401},
  };
  for (const auto& c : cases) {
    auto r = get(s.url("/api/v1/users"), {c.header});
    EXPECT_EQ(r.status, c.status) << c.header;
    if (c.status == 401) {
      EXPECT_EQ(r.headers.get("WWW-Authenticate"), "Basic realm=\"tolvern\"") << c.header;
    }
  }
}

TEST(Credentials, CookieBearingWritesUnderAPIMustSendJSON) {
  Server s({.env = adminEnv()});
  ASSERT_TRUE(s.ready());
  const std::string session = signIn(s, kAdminEmail, kAdminPassword);
  const std::string key = newKey(Api(s, cookie(session)));
  const std::string sessionCookie = "Cookie: tolvern_session=" + session;
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> headers;
    long status;
  };
  // The media type compares case-sensitively, but parameters after ";" are allowed. The stale
  // cookie shows that carrying a session cookie is enough to bring in the JSON rule, even when a
  // valid key comes along. Paths outside /api/ are exempt.
  const Case cases[] = {
      {"session, no type", "/api/v1/apikeys", {sessionCookie}, 400},
      {"session, text/plain", "/api/v1/apikeys", {sessionCookie, "Content-Type: text/plain"}, 400},
      {"session, type in capitals", "/api/v1/apikeys", {sessionCookie, "Content-Type: Application/JSON"}, 400},
      {"session, JSON with charset",
       "/api/v1/apikeys",
       {sessionCookie, "Content-Type: application/json; charset=utf-8"},
       200},
      {"key, no cookie, text/plain",
       "/api/v1/apikeys",
       {"Authorization: Bearer " + key, "Content-Type: text/plain"},
       200},
      {"unknown cookie and a key",
       "/api/v1/apikeys",
       {"Cookie: tolvern_session=stale", "Authorization: Bearer " + key, "Content-Type: text/plain"},
       400},
      {"topic publishing is not under /api/", "/e2e-topic", {sessionCookie, "Content-Type: text/plain"}, 200},
  };
  for (const auto& c : cases) {
    // The body is valid JSON in every case, so a 400 can only come from the declared type.
    auto r = request("POST", s.url(c.path), R"({"name":"x"})", c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 400) {
      EXPECT_EQ(errorOf(r), "Send application/json") << c.name;
    }
  }
}

// The session cookie goes with a request whatever page makes it: a write it
// authenticates must come from the server's own origin, by Sec-Fetch-Site or
// else Origin. Reads, and writes with an API key, are not judged by origin.
TEST(Credentials, CookieWritesFromAnotherOriginAreRefused) {
  Server s({.env = adminEnv()});
  ASSERT_TRUE(s.ready());
  const std::string session = signIn(s, kAdminEmail, kAdminPassword);
  const std::string key = newKey(Api(s, cookie(session)));
  const std::string own = "http://127.0.0.1:" + std::to_string(s.port());
  const std::string sessionCookie = "Cookie: tolvern_session=" + session;
  struct Case {
    const char* name;
    std::string method, path;
    std::vector<std::string> headers;
    long status;
  };
  const std::string jsonType = "Content-Type: application/json";
  // The API write carries a proper JSON type, so its 403 cannot be confused with the type rule's
  // 400. "Origin: null" is what a sandboxed page sends and matches no server. Unlike the JSON
  // rule, this one ignores a stale cookie: the key authenticates that write, so it passes.
  const Case cases[] = {
      {"publish, no browser headers", "POST", "/e2e-topic", {sessionCookie}, 200},
      {"publish from the console", "POST", "/e2e-topic", {sessionCookie, "Sec-Fetch-Site: same-origin"}, 200},
      {"publish, own Origin", "PUT", "/e2e-topic", {sessionCookie, "Origin: " + own}, 200},
      {"publish from another port",
       "POST",
       "/e2e-topic",
       {sessionCookie, "Sec-Fetch-Site: same-site", "Origin: http://127.0.0.1:1"},
       403},
      {"publish, Origin of another port", "PUT", "/e2e-topic", {sessionCookie, "Origin: http://127.0.0.1:1"}, 403},
      {"publish from a sibling subdomain",
       "POST",
       "/e2e-topic",
       {sessionCookie, "Host: ops.example.com", "Origin: https://blog.example.com"},
       403},
      {"publish from another site", "POST", "/e2e-topic", {sessionCookie, "Sec-Fetch-Site: cross-site"}, 403},
      {"publish from a sandboxed page", "POST", "/e2e-topic", {sessionCookie, "Origin: null"}, 403},
      {"an API write from another port",
       "POST",
       "/api/v1/apikeys",
       {sessionCookie, jsonType, "Sec-Fetch-Site: same-site"},
       403},
      {"a key from another port", "POST", "/e2e-topic", {"Authorization: Bearer " + key, "Sec-Fetch-Site: same-site"},
       200},
      {"a stale cookie and a key from another origin",
       "POST",
       "/e2e-topic",
       {"Cookie: tolvern_session=stale", "Authorization: Bearer " + key, "Origin: http://127.0.0.1:1"},
       200},
      {"a read from another site", "GET", "/api/v1/topics/e2e-topic/messages",
       {sessionCookie, "Sec-Fetch-Site: cross-site"}, 200},
  };
  for (const auto& c : cases) {
    auto r = request(c.method, s.url(c.path), c.method == "GET" ? "" : R"({"name":"x"})", c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 403) {
      EXPECT_EQ(errorOf(r), "cross-origin requests are refused: use this server's own pages or an API key") << c.name;
    }
  }
  // Only the publishes that were let through are in the history.
  auto history = json(get(s.url("/api/v1/topics/e2e-topic/messages"), bearer(key)));
  // Five publishes passed: three with the session (no browser headers, same-origin, own Origin)
  // and two with the key. A refused publish that was stored anyway would raise the count. A new
  // accepted row for /e2e-topic changes this number.
  EXPECT_EQ(history.size(), 5u) << history;
}

// A client library rewrites "%61" to "a" before sending: these go out raw,
// so that routing and the access rule are seen judging the same decoded path.
TEST(Credentials, EncodedPathsMeetTheSameRules) {
  Server s({.env = adminEnv()});
  ASSERT_TRUE(s.ready());
  const std::string session = signIn(s, kAdminEmail, kAdminPassword);
  const std::string key = newKey(Api(s, cookie(session)));
  struct Case {
    const char* name;
    std::string request;
    std::string status;  // the reply's status line
    std::string body;    // a part of the reply after its header
  };
  const std::string body = R"({"name":"Eve","email":"eve@example.com","password":"eve-password","role":"admin"})";
  // Builds the request byte for byte. Content-Length must match the body, or the server would wait
  // for more or cut it short; "Connection: close" asks the server to end the connection after its
  // reply. `type` is a whole header line with its line break, or empty.
  auto write = [&](const std::string& target, const std::string& type) {
    return "POST " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nCookie: tolvern_session=" + session +
           "\r\n" + type + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // %61 is "a" and %75 is "u", so both targets decode to /api/v1/users. The session belongs to an
  // administrator and the body is a valid new user: if the JSON rule looked at the undecoded path,
  // the first request would pass it and create Eve.
  const Case cases[] = {
      {"encoded first segment, text/plain", write("/%61pi/v1/users", "Content-Type: text/plain\r\n"),
       "HTTP/1.1 400 Bad Request", "Send application/json"},
      {"encoded last segment, no type", write("/api/v1/%75sers", ""), "HTTP/1.1 400 Bad Request",
       "Send application/json"},
  };
  for (const auto& c : cases) {
    std::string reply = rawExchange(s.port(), c.request);
    // The part before the first line break is the status line. A reply without one is compared
    // whole, and so fails.
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.status) << c.name << ": " << reply;
    EXPECT_NE(reply.find(c.body), std::string::npos) << c.name << ": " << reply;
  }
  auto users = json(Api(s, bearer(key)).get("/api/v1/users"));
  EXPECT_EQ(users.size(), 1u) << "no user was made through an encoded path: " << users.dump();
}

TEST(Users, MembersReadButDoNotWrite) {
  Server s({.env = adminEnv()});
  ASSERT_TRUE(s.ready());
  Api admin(s, cookie(signIn(s, kAdminEmail, kAdminPassword)));
  // Sent without a role, which makes the new user a member.
  auto made = admin.post("/api/v1/users", R"({"name":"Mia","email":"mia@example.com","password":"mia-password"})");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(json(made)["role"], "member");
  const std::string adminID = json(admin.get("/api/v1/state"))["user"]["id"];
  // The member acts through an API key, so the rules for cookie-bearing writes play no part and
  // each 403 below comes from the role.
  Api member(s, bearer(newKey(Api(s, cookie(signIn(s, "mia@example.com", "mia-password"))))));
  const std::string channel = R"({"kind":"email","target":"ops@example.com"})";
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    long status;
    const char* error;
  };
  // "abc" names no monitor or policy, yet the answer is 403 rather than 404: the role is judged
  // before the item is looked up. Changing a password has its own message because members may
  // change their own.
  const Case cases[] = {
      {"GET", "/api/v1/users", "", 200, ""},
      {"GET", "/api/v1/channels", "", 200, ""},
      {"GET", "/api/v1/websites", "", 200, ""},
      {"POST", "/api/v1/users", R"({"name":"X","email":"x@example.com","password":"0123456789"})", 403,
       "administrators only"},
      {"DELETE", "/api/v1/users/" + adminID, "", 403, "administrators only"},
      {"POST", "/api/v1/users/" + adminID + "/password", R"({"password":"0123456789"})", 403,
       "you can only change your own password"},
      {"POST", "/api/v1/channels", channel, 403, "administrators only"},
      {"PUT", "/api/v1/monitors/abc", "{}", 403, "administrators only"},
      {"DELETE", "/api/v1/policies/abc", "", 403, "administrators only"},
  };
  for (const auto& c : cases) {
    auto r = member.call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    // The rows with status 200 expect an empty string, so this line also checks that a successful
    // reply carries no error.
    EXPECT_EQ(errorOf(r), c.error) << c.method << " " << c.path;
  }
  auto users = json(member.get("/api/v1/users"));
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0]["name"], "Admin");  // by name, capitals first
  EXPECT_EQ(users[1]["email"], "mia@example.com");
}

TEST(Users, NameEmailRoleAndPasswordRules) {
  Server s({.env = adminEnv()});
  ASSERT_TRUE(s.ready());
  Api admin(s, cookie(signIn(s, kAdminEmail, kAdminPassword)));
  // Five of these are 5 characters but 10 bytes, forty are 40 characters but 80 bytes. The first
  // password is accepted and the second refused, so both limits, 10 and 72, count bytes although
  // the messages speak of characters.
  const std::string twoByte = "\xc3\xa9";  // é
  std::string five, forty;
  for (int i = 0; i < 5; ++i) five += twoByte;
  for (int i = 0; i < 40; ++i) forty += twoByte;
  struct Case {
    const char* name;
    const char* email;
    std::string password;
    const char* role;   // nullptr: no "role" member
    const char* error;  // "" when created
  };
  // Order matters: "Again" expects a clash with the address created by "Ten", which also shows
  // that addresses compare without regard to case. The lengths 9 and 10, 72 and 73 sit on either
  // side of the two limits. The role, unlike the address, must match in lower case.
  const Case cases[] = {
      {"Nine", "nine@example.com", std::string(9, 'p'), nullptr, "Use a password of at least 10 characters"},
      {"Ten", "ten@example.com", std::string(10, 'p'), nullptr, ""},
      {"Seventy-two", "s72@example.com", std::string(72, 'p'), nullptr, ""},
      {"Seventy-three", "s73@example.com", std::string(73, 'p'), nullptr, "Passwords are limited to 72 characters"},
      {"Five two-byte", "five@example.com", five, "member", ""},
      {"Forty two-byte", "forty@example.com", forty, "member", "Passwords are limited to 72 characters"},
      {"Again", "TEN@Example.COM", std::string(10, 'p'), nullptr, "That email address is already registered"},
      {"Caps role", "caps@example.com", std::string(10, 'p'), "Admin", "Role must be admin or member"},
      {"   ", "blank@example.com", std::string(10, 'p'), nullptr, "A user needs a name and an email address"},
      {"No at", "example.com", std::string(10, 'p'), nullptr, "A user needs a name and an email address"},
      {"Angle", "<a@example.com>", std::string(10, 'p'), nullptr, "A user needs a name and an email address"},
      {"Inner blank", "a b@example.com", std::string(10, 'p'), nullptr, "A user needs a name and an email address"},
      // The name check comes before the role and the password.
      {"", "", "", "boss", "A user needs a name and an email address"},
  };
  for (const auto& c : cases) {
    Ordered b{{"name", c.name}, {"email", c.email}, {"password", c.password}, {"phone", " +1 555 "}};
    // Leaves the member out altogether when there is no role, which is a different request from
    // one with an empty role.
    if (c.role) b["role"] = c.role;
    auto r = admin.post("/api/v1/users", body(b));
    if (*c.error == 0) {
      EXPECT_EQ(r.status, 200) << c.name << ": " << r.body;
      EXPECT_EQ(json(r)["phone"], "+1 555") << c.name;
      // Signing in proves that the password was stored whole, which matters most for the one of
      // exactly 72 bytes.
      EXPECT_FALSE(signIn(s, c.email, c.password).empty()) << c.name;
    } else {
      EXPECT_EQ(r.status, 400) << c.name;
      EXPECT_EQ(errorOf(r), c.error) << c.name;
    }
  }
  EXPECT_EQ(errorOf(admin.post("/api/v1/users", R"({"name":5})")), "Invalid request");
}

// The key is made before the change, while the session can still ask for one; afterwards it is the
// credential that shows what survives.
TEST(Users, OwnPasswordChangeEndsEverySession) {
  Server s({.env = adminEnv()});
  ASSERT_TRUE(s.ready());
  // Two sign-ins of the same user give two separate sessions, so the test can tell ending the
  // current session from ending all of them.
  const std::string first = signIn(s, kAdminEmail, kAdminPassword);
  const std::string second = signIn(s, kAdminEmail, kAdminPassword);
  Api admin(s, cookie(first));
  const std::string id = json(admin.get("/api/v1/state"))["user"]["id"];
  const std::string key = newKey(admin);

  // The refused change comes first: the sessions must survive it, or the 401s after the real
  // change would prove nothing.
  EXPECT_EQ(errorOf(admin.post("/api/v1/users/" + id + "/password", R"({"password":"short"})")),
            "Use a password of at least 10 characters");
  EXPECT_EQ(get(s.url("/api/v1/users"), cookie(first)).status, 200) << "a refused change ends nothing";
  auto changed = admin.post("/api/v1/users/" + id + "/password", R"({"password":"new-password"})");
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, "{\"ok\":true}\n");
  EXPECT_EQ(get(s.url("/api/v1/users"), cookie(first)).status, 401) << "the session that made the change";
  EXPECT_EQ(get(s.url("/api/v1/users"), cookie(second)).status, 401);
  EXPECT_EQ(get(s.url("/api/v1/users"), bearer(key)).status, 200) << "API keys stay";
  EXPECT_FALSE(signIn(s, kAdminEmail, "new-password").empty());
  // An administrator may set any id, also one that names nobody.
  EXPECT_EQ(Api(s, bearer(key)).post("/api/v1/users/nobody/password", R"({"password":"0123456789"})").status, 200);
}

TEST(Users, DeletingUsersAndKeys) {
  Server s({.env = adminEnv()});
  ASSERT_TRUE(s.ready());
  Api admin(s, cookie(signIn(s, kAdminEmail, kAdminPassword)));
  const std::string adminID = json(admin.get("/api/v1/state"))["user"]["id"];
  const std::string adminKey = newKey(admin);
  const std::string memberID =
      json(admin.post("/api/v1/users", R"({"name":"Mia","email":"mia@example.com","password":"mia-password"})"))["id"];
  // Keeps the member's session for the whole test, so that the same cookie can be tried again
  // after the account is gone.
  Api member(s, cookie(signIn(s, "mia@example.com", "mia-password")));
  const std::string memberKey = newKey(member);

  auto keys = json(member.get("/api/v1/apikeys"));
  ASSERT_EQ(keys.size(), 1u) << keys.dump();
  EXPECT_EQ(platform::json::encode(keys[0]).find("tv_"), std::string::npos) << "the key itself is never shown again";
  EXPECT_EQ(keys[0]["name"], "e2e");

  // The administrator deletes the member's key by its id: nothing happens.
  auto other = admin.call("DELETE", "/api/v1/apikeys/" + keys[0]["id"].get<std::string>());
  // Deleting someone else's key answers 200 although nothing is removed, so the status says
  // nothing about the effect. The member's key is therefore used right afterwards.
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(get(s.url("/api/v1/users"), bearer(memberKey)).status, 200);
  // The same request from the key's owner does remove it, and the key stops working with the next
  // request.
  EXPECT_EQ(member.call("DELETE", "/api/v1/apikeys/" + keys[0]["id"].get<std::string>()).status, 200);
  EXPECT_EQ(get(s.url("/api/v1/users"), bearer(memberKey)).status, 401);

  // A second key is needed because the first is gone. Using it once before the account is deleted
  // makes sure that a key the server has already accepted is refused too.
  const std::string secondKey = newKey(member);
  EXPECT_EQ(get(s.url("/api/v1/users"), bearer(secondKey)).status, 200);
  // Refused even for an administrator, which here also keeps the only administrator in place for
  // the steps that follow.
  auto self = admin.call("DELETE", "/api/v1/users/" + adminID);
  EXPECT_EQ(self.status, 400);
  EXPECT_EQ(errorOf(self), "You can't delete yourself");
  EXPECT_EQ(admin.call("DELETE", "/api/v1/users/" + memberID).body, "{\"ok\":true}\n");
  EXPECT_EQ(member.get("/api/v1/users").status, 401) << "the member's session went with the member";
  EXPECT_EQ(get(s.url("/api/v1/users"), bearer(secondKey)).status, 401) << "and the member's key, used just before";
  // A second deletion of the same user gives 404, unlike the deletion of another user's key, which
  // answers 200.
  auto missing = admin.call("DELETE", "/api/v1/users/" + memberID);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"error\":\"not found\"}\n");
  // The administrator's own key still works, so the deletion took only the member's credentials.
  EXPECT_EQ(get(s.url("/api/v1/users"), bearer(adminKey)).status, 200);
}

}  // namespace
}  // namespace e2e
