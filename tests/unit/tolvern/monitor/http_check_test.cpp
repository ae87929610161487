// Tests of the http check's rules apart from the network: the validation of
// its settings (each refusal naming its field), the keyword and JSON rules
// and the response-time limit as tables, and the hop-by-hop probe against a
// scripted client that answers by URL, so that where credentials, cookies
// and the guard's allowPrivate go on each hop is seen request by request.
#include "tolvern/monitor/http_check.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http_client.h"
#include "platform/text.h"
#include "tolvern/monitor/monitor.h"

namespace tolvern {
namespace {

using platform::json::Value;

Monitor httpMonitor() {
  Monitor m;
  m.ID = "m1";
  m.Name = "Shop";
  m.Kind = "http";
  m.Target = "https://shop.example/health";
  return m;
}

// ---- validation ----

TEST(HTTPSettings, EachBadValueIsRefusedNamingItsField) {
  struct Case {
    const char* name;
    std::function<void(Monitor&)> set;
    std::string error;  // "" when saved
  };
  Value fiftyOne = Value::object();
  for (int i = 0; i < 51; ++i) fiftyOne["X-H" + std::to_string(i)] = "v";
  const Case cases[] = {
      {"defaults", [](Monitor&) {}, ""},
      {"a method", [](Monitor& m) { m.Method = "put"; }, ""},
      {"no such method", [](Monitor& m) { m.Method = "FETCH"; },
       "method must be GET, HEAD, POST, PUT, PATCH, DELETE or OPTIONS"},
      {"headers as an object",
       [](Monitor& m) {
         m.Headers = Value{{"X-A", "1"}, {"Accept", "application/json"}};
       },
       ""},
      {"headers as a list", [](Monitor& m) { m.Headers = Value::parse(R"([{"name":"X-A","value":""}])"); }, ""},
      {"headers as text", [](Monitor& m) { m.Headers = "X-A: 1"; },
       "headers must be a list of {\"name\": ..., \"value\": ...} or an object of names and values"},
      {"a header value that is no text",
       [](Monitor& m) {
         m.Headers = Value{{"X-A", 1}};
       },
       "headers must be a list of {\"name\": ..., \"value\": ...} or an object of names and values"},
      {"a list item that is no object", [](Monitor& m) { m.Headers = Value::parse(R"(["X-A"])"); },
       "headers must be a list of {\"name\": ..., \"value\": ...} or an object of names and values"},
      {"a name with a blank",
       [](Monitor& m) {
         m.Headers = Value{{"X A", "1"}};
       },
       "headers: \"X A\" is not a valid header name"},
      {"an empty name", [](Monitor& m) { m.Headers = Value::parse(R"([{"name":"","value":"1"}])"); },
       "headers: \"\" is not a valid header name"},
      {"Host",
       [](Monitor& m) {
         m.Headers = Value{{"host", "evil.example"}};
       },
       "headers: Host is set by the client itself"},
      {"Content-Length",
       [](Monitor& m) {
         m.Headers = Value{{"Content-length", "3"}};
       },
       "headers: Content-Length is set by the client itself"},
      {"Transfer-Encoding",
       [](Monitor& m) {
         m.Headers = Value{{"transfer-encoding", "chunked"}};
       },
       "headers: Transfer-Encoding is set by the client itself"},
      {"Authorization",
       [](Monitor& m) {
         m.Headers = Value{{"AUTHORIZATION", "Basic eA=="}};
       },
       "headers cannot set Authorization: use auth and authSecret"},
      {"a line break in a value",
       [](Monitor& m) {
         m.Headers = Value{{"X-A", "1\r\nX-B: 2"}};
       },
       "headers: \"X-A\" holds a line break or a zero byte in its value"},
      {"a value over 2 KiB",
       [](Monitor& m) {
         m.Headers = Value{{"X-A", std::string(2049, 'v')}};
       },
       "headers: \"X-A\" has a value longer than 2048 bytes"},
      {"51 headers", [&](Monitor& m) { m.Headers = fiftyOne; }, "headers may hold at most 50 fields"},
      {"a body", [](Monitor& m) { m.Body = "{}"; }, ""},
      {"a body with HEAD", [](Monitor& m) { m.Method = "HEAD", m.Body = "x"; }, "body cannot be sent with HEAD"},
      {"a body over 64 KiB", [](Monitor& m) { m.Body = std::string(65537, 'b'); }, "body is longer than 65536 bytes"},
      {"basic", [](Monitor& m) { m.Auth = "Basic", m.AuthUser = "u", m.AuthSecret = "p"; }, ""},
      {"basic without a password", [](Monitor& m) { m.Auth = "basic", m.AuthUser = "u"; }, ""},
      {"basic without a user", [](Monitor& m) { m.Auth = "basic", m.AuthSecret = "p"; },
       "authUser must name the user for basic authentication"},
      {"a user with a colon", [](Monitor& m) { m.Auth = "basic", m.AuthUser = "a:b"; }, "authUser cannot hold a colon"},
      {"bearer without a token", [](Monitor& m) { m.Auth = "bearer"; },
       "authSecret must hold the token for bearer authentication"},
      {"a token with a line break", [](Monitor& m) { m.Auth = "bearer", m.AuthSecret = "t\nX-B: 1"; },
       "authSecret cannot hold a line break or a zero byte"},
      {"digest", [](Monitor& m) { m.Auth = "digest", m.AuthUser = "u"; }, "auth must be basic, bearer or empty"},
      {"auth beside a password in the target",
       [](Monitor& m) { m.Auth = "bearer", m.AuthSecret = "t", m.Target = "https://u:p@shop.example/"; },
       "auth cannot be set when the target holds a user name or password"},
      {"a keyword with HEAD", [](Monitor& m) { m.Method = "HEAD", m.Keyword = "ok"; },
       "keyword cannot be checked with HEAD, whose answer has no content"},
      {"a JSON pointer with HEAD", [](Monitor& m) { m.Method = "HEAD", m.JSONPointer = "/ok"; },
       "jsonPointer cannot be checked with HEAD, whose answer has no content"},
      {"a pointer without its slash", [](Monitor& m) { m.JSONPointer = "status"; },
       "jsonPointer must be empty or a JSON pointer such as /status or /items/0/state"},
      {"a lone tilde", [](Monitor& m) { m.JSONPointer = "/a~2b"; },
       "jsonPointer must be empty or a JSON pointer such as /status or /items/0/state"},
      {"escaped tokens", [](Monitor& m) { m.JSONPointer = "/a~0b/c~1d/0"; }, ""},
      {"no such match", [](Monitor& m) { m.JSONPointer = "/a", m.JSONMatch = "contains"; },
       "jsonMatch must be equals or exists"},
      {"a value over 1 KiB", [](Monitor& m) { m.JSONPointer = "/a", m.JSONValue = std::string(1025, 'v'); },
       "jsonValue is longer than 1024 bytes"},
      {"a negative limit", [](Monitor& m) { m.MaxResponseMs = -1; }, "maxResponseMs must be 0 (no limit) or more"},
      {"a limit at the default time limit", [](Monitor& m) { m.MaxResponseMs = 10000; },
       "maxResponseMs must be below the check's time limit of 10000 ms (timeoutS)"},
      {"a limit at timeoutS", [](Monitor& m) { m.TimeoutS = 2, m.MaxResponseMs = 2000; },
       "maxResponseMs must be below the check's time limit of 2000 ms (timeoutS)"},
      {"a limit below it", [](Monitor& m) { m.TimeoutS = 2, m.MaxResponseMs = 1999; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Monitor m = httpMonitor();
    c.set(m);
    auto got = validateMonitor(m);
    EXPECT_EQ(got ? "" : got.error().message, c.error);
  }
}

TEST(HTTPSettings, WhatASavedMonitorStores) {
  Monitor m = httpMonitor();
  m.Method = " patch ";
  m.Headers = Value::parse(R"({"X-A":"1","x-a":"2","Accept":"text/plain"})");
  m.Auth = " BEARER ";
  m.AuthUser = "left over";
  m.AuthSecret = "tok";
  m.JSONPointer = "/status";
  ASSERT_TRUE(validateMonitor(m));
  EXPECT_EQ(m.Method, "PATCH");
  EXPECT_EQ(platform::json::encode(m.Headers),
            R"([{"name":"X-A","value":"1"},{"name":"x-a","value":"2"},{"name":"Accept","value":"text/plain"}])");
  EXPECT_EQ(m.headerList().size(), 3u);
  EXPECT_EQ(m.Auth, "bearer");
  EXPECT_EQ(m.AuthUser, "");
  EXPECT_EQ(m.JSONMatch, "equals");

  // exists needs no value; no pointer, no match; no auth, no secret.
  m.JSONMatch = "EXISTS";
  m.JSONValue = "x";
  m.Auth = "";
  ASSERT_TRUE(validateMonitor(m));
  EXPECT_EQ(m.JSONMatch, "exists");
  EXPECT_EQ(m.JSONValue, "");
  EXPECT_EQ(m.AuthSecret, "");
  m.JSONPointer = "";
  ASSERT_TRUE(validateMonitor(m));
  EXPECT_EQ(m.JSONMatch, "");
  m.Headers = Value::array();
  ASSERT_TRUE(validateMonitor(m));
  EXPECT_TRUE(m.Headers.is_null()) << "no headers are stored as none, and left out of the JSON";

  // Another kind keeps none of them.
  Monitor tcp = httpMonitor();
  tcp.Kind = "tcp";
  tcp.Target = "db.example:5432";
  tcp.Method = "nonsense";
  tcp.Auth = "bearer";
  tcp.AuthSecret = "tok";
  tcp.MaxResponseMs = -5;
  tcp.FollowRedirects = true;
  ASSERT_TRUE(validateMonitor(tcp));
  Monitor plain = httpMonitor();
  plain.Kind = "tcp";
  plain.Target = "db.example:5432";
  plain.Severity = "critical";
  EXPECT_EQ(platform::json::encode(platform::json::Ordered(tcp)),
            platform::json::encode(platform::json::Ordered(plain)));
}

// ---- the response rules ----

TEST(HTTPRules, Keyword) {
  struct Case {
    std::string body, keyword;
    bool ignoreCase, absent;
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {"all is Well", "Well", false, false, std::nullopt},
      {"all is Well", "well", false, false, "the page doesn't contain \"well\""},
      {"all is Well", "well", true, false, std::nullopt},
      {"all is WELL", "wElL", true, false, std::nullopt},
      {"all is Well", "ill", true, false, "the page doesn't contain \"ill\""},
      {"status: error", "error", false, true, "the page contains \"error\""},
      {"status: ERROR", "error", false, true, std::nullopt},
      {"status: ERROR", "error", true, true, "the page contains \"error\""},
      {"status: fine", "error", true, true, std::nullopt},
      // Letter case beyond ASCII is compared as it is.
      {"\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9", true, false, "the page doesn't contain \"\xc3\xa9t\xc3\xa9\""},
      {"", "", false, true, std::nullopt},
      {"", "x", false, true, std::nullopt},
      {"say \"hi\"\n", "\"hi\"\n", false, true, R"(the page contains "\"hi\"\n")"},
  };
  for (const Case& c : cases) {
    Monitor m = httpMonitor();
    m.Keyword = c.keyword;
    m.KeywordIgnoreCase = c.ignoreCase;
    m.KeywordAbsent = c.absent;
    EXPECT_EQ(keywordFailure(c.body, m), c.failure) << c.body << " / " << c.keyword;
  }
}

TEST(HTTPRules, JSONAssertion) {
  struct Case {
    std::string body, pointer, match, value;
    std::optional<std::string> failure;
    bool cut = false;
  };
  const std::string doc =
      R"({"status":"ok","n":3,"f":1.5,"on":true,"none":null,"items":[{"state":"up"},{"state":"down"}],)"
      R"("obj":{"a":1,"b":[2]},"a/b":"slash","m~n":"tilde","":"empty key"})";
  const Case cases[] = {
      {doc, "/status", "equals", "ok", std::nullopt},
      {doc, "/status", "equals", "\"ok\"", "the value at /status is \"ok\", expected \"\\\"ok\\\"\""},
      {doc, "/status", "equals", "OK", "the value at /status is \"ok\", expected \"OK\""},
      {doc, "/n", "equals", "3", std::nullopt},
      {doc, "/n", "equals", "3.0", std::nullopt},
      {doc, "/n", "equals", " 3 ", std::nullopt},
      {doc, "/n", "equals", "4", "the value at /n is 3, expected \"4\""},
      {doc, "/n", "equals", "three", "the value at /n is 3, expected \"three\""},
      {doc, "/f", "equals", "1.5", std::nullopt},
      {doc, "/on", "equals", "true", std::nullopt},
      {doc, "/on", "equals", "false", "the value at /on is true, expected \"false\""},
      {doc, "/none", "equals", "null", std::nullopt},
      {doc, "/none", "exists", "", std::nullopt},
      {doc, "/items/1/state", "equals", "down", std::nullopt},
      {doc, "/items/2/state", "exists", "", "the JSON has no value at /items/2/state"},
      {doc, "/items/x", "exists", "", "the JSON has no value at /items/x"},
      {doc, "/status/deeper", "exists", "", "the JSON has no value at /status/deeper"},
      {doc, "/obj", "equals", R"({"b":[2],"a":1})", std::nullopt},
      {doc, "/obj", "equals", R"({"a":1})", R"(the value at /obj is {"a":1,"b":[2]}, expected "{\"a\":1}")"},
      {doc, "/a~1b", "equals", "slash", std::nullopt},
      {doc, "/m~0n", "equals", "tilde", std::nullopt},
      {doc, "/", "equals", "empty key", std::nullopt},
      {doc, "/missing", "exists", "", "the JSON has no value at /missing"},
      {"not json", "/a", "exists", "", "the body is not JSON"},
      {"", "/a", "exists", "", "the body is not JSON"},
      {R"({"a":)", "/a", "exists", "", "the body is not JSON (only its first MiB is read)", true},
      {"[1,2]", "/0", "equals", "1", std::nullopt},
      {R"({"a":1} trailing)", "/a", "equals", "1", std::nullopt},
      {doc, "", "exists", "", std::nullopt},  // no assertion
  };
  for (const Case& c : cases) {
    Monitor m = httpMonitor();
    m.JSONPointer = c.pointer;
    m.JSONMatch = c.match;
    m.JSONValue = c.value;
    EXPECT_EQ(jsonFailure(c.body, c.cut, m), c.failure) << c.pointer << " " << c.match << " " << c.value;
  }
  // A long value is shown clipped.
  Monitor m = httpMonitor();
  m.JSONPointer = "/long";
  m.JSONMatch = "equals";
  m.JSONValue = "short";
  auto failure = jsonFailure(R"({"long":")" + std::string(5000, 'x') + R"("})", false, m);
  ASSERT_TRUE(failure);
  EXPECT_LT(failure->size(), 300u);
  EXPECT_NE(failure->find(platform::kClipMarker), std::string::npos);
}

TEST(HTTPRules, ResponseTimeAndRedirects) {
  EXPECT_EQ(responseTimeFailure(1234, 1000), "response time 1234 ms over the limit of 1000 ms");
  EXPECT_EQ(responseTimeFailure(1001, 1000), "response time 1001 ms over the limit of 1000 ms");
  EXPECT_EQ(responseTimeFailure(1000, 1000), std::nullopt);
  EXPECT_EQ(responseTimeFailure(99999, 0), std::nullopt);

  struct Case {
    int status;
    std::string method, after;
  };
  const Case cases[] = {
      {301, "GET", "GET"},   {301, "POST", "GET"},  {301, "PUT", "PUT"}, {302, "POST", "GET"},
      {302, "HEAD", "HEAD"}, {303, "POST", "GET"},  {303, "PUT", "GET"}, {303, "DELETE", "GET"},
      {303, "HEAD", "HEAD"}, {307, "POST", "POST"}, {308, "PUT", "PUT"}, {308, "PATCH", "PATCH"},
  };
  for (const Case& c : cases) EXPECT_EQ(methodAfterRedirect(c.status, c.method), c.after) << c.status << c.method;
  for (int s : {300, 304, 305, 306, 200, 404}) EXPECT_FALSE(isRedirect(s)) << s;
  for (int s : {301, 302, 303, 307, 308}) EXPECT_TRUE(isRedirect(s)) << s;
}

// ---- the probe, hop by hop ----

// Answers every request at once with the reply set for its URL (404 for
// others), and records each request with the allowPrivate of its hop.
class ScriptedClient : public platform::http::Client {
 public:
  struct Seen {
    platform::http::ClientRequest req;
    bool allowPrivate;
  };
  std::map<std::string, platform::http::ClientResponse> replies;
  std::map<std::string, std::string> refused;  // URL -> the guard's text
  std::vector<Seen> seen;
  bool allowPrivate = false;

  void send(platform::http::ClientRequest req, platform::http::ClientDone done) override {
    seen.push_back({req, allowPrivate});
    if (auto r = refused.find(req.url); r != refused.end()) return done(platform::invalid(r->second));
    auto it = replies.find(req.url);
    if (it == replies.end()) return done(platform::http::ClientResponse{404, "404 Not Found", {}, ""});
    done(it->second);
  }

  void redirect(const std::string& from, int status, const std::string& to) {
    platform::http::ClientResponse r{status, std::to_string(status), {}, ""};
    r.headers.add("Location", to);
    replies[from] = r;
  }
  void answer(const std::string& at, int status, std::string body = "") {
    replies[at] = {status, std::to_string(status), {}, std::move(body)};
  }

  [[nodiscard]] std::string header(size_t i, std::string_view name) const {
    for (const auto& [k, v] : seen.at(i).req.headers) {
      if (platform::asciiLower(k) == platform::asciiLower(name)) return v;
    }
    return "";
  }
};

struct CheckRun {
  std::shared_ptr<ScriptedClient> client = std::make_shared<ScriptedClient>();
  std::optional<std::string> failure;
  bool ended = false;

  void check(const Monitor& m) {
    runHTTPCheck(
        m,
        [c = client](bool allowPrivate) {
          c->allowPrivate = allowPrivate;
          return c;
        },
        [this](std::optional<std::string> f) {
          ended = true;
          failure = std::move(f);
        });
    ASSERT_TRUE(ended) << "the scripted client answers at once";
  }
};

TEST(HTTPProbe, RedirectsCarryCredentialsAndCookiesToTheOriginAlone) {
  Monitor m = httpMonitor();
  m.Target = "https://shop.example/a";
  m.FollowRedirects = true;
  m.AllowPrivate = true;
  m.Auth = "basic";
  m.AuthUser = "user";
  m.AuthSecret = "pass";
  m.Headers = Value::parse(R"([{"name":"Cookie","value":"s=1"},{"name":"X-Probe","value":"yes"}])");
  CheckRun run;
  auto& c = *run.client;
  c.redirect("https://shop.example/a", 302, "/b");
  c.redirect("https://shop.example/b", 301, "https://cdn.example/c");
  c.redirect("https://cdn.example/c", 307, "https://SHOP.example:443/d?x=1");
  c.answer("https://SHOP.example:443/d?x=1", 200);  // as libcurl resolves it: the case as written
  run.check(m);
  EXPECT_EQ(run.failure, std::nullopt);
  ASSERT_EQ(c.seen.size(), 4u);
  const std::string basic = "Basic " + platform::base64Encode("user:pass");
  const std::vector<std::string> wantAuth = {basic, basic, "", basic};
  const std::vector<std::string> wantCookie = {"s=1", "s=1", "", "s=1"};
  const std::vector<bool> wantPrivate = {true, true, false, true};
  for (size_t i = 0; i < c.seen.size(); ++i) {
    SCOPED_TRACE(c.seen[i].req.url);
    EXPECT_EQ(c.header(i, "Authorization"), wantAuth[i]);
    EXPECT_EQ(c.header(i, "Cookie"), wantCookie[i]);
    EXPECT_EQ(c.header(i, "X-Probe"), "yes");
    EXPECT_EQ(c.header(i, "User-Agent"), "Tolvern-Monitor/1");
    EXPECT_EQ(c.seen[i].allowPrivate, wantPrivate[i]) << "allowPrivate covers the target's own host only";
  }
}

TEST(HTTPProbe, CredentialsOfTheTargetGoAsAHeaderNeverInTheURL) {
  Monitor m = httpMonitor();
  m.Target = "http://us%65r:p%40ss@shop.example:8080/x";
  m.FollowRedirects = true;
  CheckRun run;
  auto& c = *run.client;
  c.redirect("http://shop.example:8080/x", 302, "http://elsewhere.example/y");
  c.refused["http://elsewhere.example/y"] = "not allowed: that address is on an internal network";
  run.check(m);
  ASSERT_EQ(c.seen.size(), 2u);
  EXPECT_EQ(c.seen[0].req.url, "http://shop.example:8080/x");
  EXPECT_EQ(c.header(0, "Authorization"), "Basic " + platform::base64Encode("user:p@ss"));
  EXPECT_EQ(c.header(1, "Authorization"), "");
  EXPECT_EQ(run.failure,
            "redirected to http://elsewhere.example/y: not allowed: that address is on an internal network");
}

TEST(HTTPProbe, HopsAndTheirFailures) {
  struct Case {
    const char* name;
    std::function<void(ScriptedClient&)> script;
    std::function<void(Monitor&)> set;
    std::optional<std::string> failure;
    size_t requests;
  };
  const std::string t = "https://shop.example/health";
  const Case cases[] = {
      {"not followed by default", [&](ScriptedClient& c) { c.redirect(t, 302, "/elsewhere"); }, [](Monitor&) {},
       "status 302, expected 200-299", 1},
      {"judged where it ends",
       [&](ScriptedClient& c) {
         c.redirect(t, 302, "/b");
         c.answer("https://shop.example/b", 503);
       },
       [](Monitor& m) { m.FollowRedirects = true; },
       "redirected to https://shop.example/b: status 503, expected 200-299", 2},
      {"a redirect without a Location is the answer", [&](ScriptedClient& c) { c.answer(t, 302); },
       [](Monitor& m) { m.FollowRedirects = true; }, "status 302, expected 200-299", 1},
      {"ten hops pass",
       [&](ScriptedClient& c) {
         c.redirect(t, 302, "/1");
         for (int i = 1; i < 10; ++i)
           c.redirect("https://shop.example/" + std::to_string(i), 302, "/" + std::to_string(i + 1));
         c.answer("https://shop.example/10", 200);
       },
       [](Monitor& m) { m.FollowRedirects = true; }, std::nullopt, 11},
      {"the eleventh fails", [&](ScriptedClient& c) { c.redirect(t, 302, t); },
       [](Monitor& m) { m.FollowRedirects = true; },
       "redirected to https://shop.example/health: more than 10 redirects", 11},
      {"a Location that is no http URL",
       [&](ScriptedClient& c) { c.redirect(t, 301, "ftp://u:secret@files.example/"); },
       [](Monitor& m) { m.FollowRedirects = true; },
       "a redirect to \"ftp://u:***@files.example/\", which is not an http:// or https:// URL", 1},
      {"a Location with credentials is shown without them",
       [&](ScriptedClient& c) { c.redirect(t, 302, "https://u:secret@other.example/"); },
       [](Monitor& m) { m.FollowRedirects = true; },
       "redirected to https://other.example/: status 404, expected 200-299", 2},
      {"the keyword of the last hop",
       [&](ScriptedClient& c) {
         c.redirect(t, 302, "/b");
         c.answer("https://shop.example/b", 200, "{\"state\":\"degraded\"}");
       },
       [](Monitor& m) {
         m.FollowRedirects = true;
         m.JSONPointer = "/state";
         m.JSONMatch = "equals";
         m.JSONValue = "ok";
       },
       "redirected to https://shop.example/b: the value at /state is \"degraded\", expected \"ok\"", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Monitor m = httpMonitor();
    c.set(m);
    CheckRun run;
    c.script(*run.client);
    run.check(m);
    EXPECT_EQ(run.failure, c.failure);
    EXPECT_EQ(run.client->seen.size(), c.requests);
  }
}

TEST(HTTPProbe, TheRequestAsSetAndAsRedirected) {
  Monitor m = httpMonitor();
  m.Method = "POST";
  m.Body = R"({"probe":true})";
  m.Headers =
      Value::parse(R"([{"name":"Content-Type","value":"application/json"},{"name":"user-agent","value":"x/2"}])");
  m.Auth = "bearer";
  m.AuthSecret = "tok";
  m.FollowRedirects = true;
  m.Keyword = "ok";
  CheckRun run;
  auto& c = *run.client;
  c.redirect(m.Target, 307, "/again");
  c.redirect("https://shop.example/again", 303, "/done");
  c.answer("https://shop.example/done", 200, "ok");
  run.check(m);
  EXPECT_EQ(run.failure, std::nullopt);
  ASSERT_EQ(c.seen.size(), 3u);
  const std::vector<std::string> methods = {"POST", "POST", "GET"}, bodies = {m.Body, m.Body, ""};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(c.seen[i].req.method, methods[i]);
    EXPECT_EQ(c.seen[i].req.body, bodies[i]);
    EXPECT_EQ(c.header(i, "Authorization"), "Bearer tok");
    EXPECT_EQ(c.header(i, "User-Agent"), "x/2") << "a User-Agent of the monitor's replaces the probe's";
    EXPECT_EQ(c.seen[i].req.keepBody, kBodyWindow);
    EXPECT_GT(c.seen[i].req.timeout.count(), 0);
    EXPECT_LE(c.seen[i].req.timeout, m.timeout());
  }
  // Without a keyword or a pointer, no body is read.
  Monitor plain = httpMonitor();
  CheckRun quiet;
  quiet.client->answer(plain.Target, 200, "anything");
  quiet.check(plain);
  ASSERT_EQ(quiet.client->seen.size(), 1u);
  EXPECT_EQ(quiet.client->seen[0].req.method, "GET");
  EXPECT_EQ(quiet.client->seen[0].req.keepBody, 0u);
}

}  // namespace
}  // namespace tolvern
