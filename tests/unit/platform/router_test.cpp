// The router's matching rules: wildcards, the exact root, HEAD through GET,
// specificity, 404, 405 with Allow, trailing slashes, refused patterns.
#include "platform/router.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

// Feeds method and path pairs to the router and checks the status, the winning route, the captured
// values and the Allow list that come back. Patterns go in through handle, which refuses a bad or
// conflicting one; the tests then call only match and never run a handler, so empty handlers are
// enough. This function builds the route set for the match table, and the other router tests
// register their own. The last two tests check the fixed replies and the reading of query strings.
Router tableRouter() {
  Router r;
  for (const char* p :
       {"GET /{$}", "GET /status", "GET /healthz", "POST /api/send", "OPTIONS /api/send", "GET /api/v1/hb/{token}",
        "POST /api/v1/hb/{token}", "POST /{topic}", "PUT /{topic}", "GET /{topic}/sse", "GET /{topic}/json",
        "GET /api/v1/users", "DELETE /api/v1/users/{id}", "POST /api/v1/users/{id}/password"}) {
    EXPECT_TRUE(r.handle(p, [](const Request&, Response&) {}).has_value()) << p;
  }
  return r;
}

TEST(Router, MatchTable) {
  Router r = tableRouter();
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* pattern;  // winner, for 200
    const char* allow;    // for 405
  };
  // The Allow list gathers the methods of the patterns that fit the path, in alphabetical order,
  // with HEAD added for GET: DELETE /healthz finds GET /healthz and the POST and PUT topic
  // patterns, hence GET, HEAD, POST, PUT. /status/ is 404 because its trailing slash adds an empty
  // segment that no pattern takes.
  const Case cases[] = {
      {"GET", "/", 200, "GET /{$}", ""},
      {"HEAD", "/", 200, "GET /{$}", ""},
      {"GET", "/index.html", 405, "", "POST, PUT"},  // the path of a topic
      {"GET", "/a/b/c/d", 404, "", ""},
      {"GET", "/status", 200, "GET /status", ""},
      {"GET", "/status/", 404, "", ""},
      {"HEAD", "/healthz", 200, "GET /healthz", ""},
      {"POST", "/healthz", 200, "POST /{topic}", ""},  // a topic named like a page is still a topic path
      {"DELETE", "/healthz", 405, "", "GET, HEAD, POST, PUT"},
      {"POST", "/api/send", 200, "POST /api/send", ""},
      {"GET", "/api/send", 405, "", "OPTIONS, POST"},
      {"POST", "/backups", 200, "POST /{topic}", ""},
      {"GET", "/backups", 405, "", "POST, PUT"},
      {"GET", "/backups/sse", 200, "GET /{topic}/sse", ""},
      {"GET", "/backups/sse/", 404, "", ""},
      {"GET", "//sse", 404, "", ""},  // a wildcard never matches an empty segment
      {"GET", "/api/v1/hb/abc", 200, "GET /api/v1/hb/{token}", ""},
      {"GET", "/api/v1/hb/", 404, "", ""},
      {"DELETE", "/api/v1/users/x1", 200, "DELETE /api/v1/users/{id}", ""},
      {"GET", "/api/v1/users/x1", 405, "", "DELETE"},
      {"POST", "/api/v1/users", 405, "", "GET, HEAD"},
  };
  for (const auto& c : cases) {
    auto m = r.match(c.method, c.path);
    EXPECT_EQ(m.status, c.status) << c.method << " " << c.path;
    if (c.status == 200) {
      ASSERT_NE(m.route, nullptr) << c.path;
      EXPECT_EQ(m.route->pattern, c.pattern) << c.method << " " << c.path;
    }
    if (c.status == 405) {
      EXPECT_EQ(m.allow, c.allow) << c.method << " " << c.path;
    }
  }
}

TEST(Router, LiteralBeatsWildcard) {
  Router r;
  // In each pair the wildcard pattern is registered before the literal one, so a router that took
  // the first match would fail here.
  ASSERT_TRUE(r.handle("GET /{topic}/json", [](const Request&, Response&) {}));
  ASSERT_TRUE(r.handle("GET /api/json", [](const Request&, Response&) {}));
  ASSERT_TRUE(r.handle("POST /{topic}", [](const Request&, Response&) {}));
  ASSERT_TRUE(r.handle("POST /metrics", [](const Request&, Response&) {}));
  EXPECT_EQ(r.match("GET", "/api/json").route->pattern, "GET /api/json");
  EXPECT_EQ(r.match("GET", "/apx/json").route->pattern, "GET /{topic}/json");
  EXPECT_EQ(r.match("POST", "/metrics").route->pattern, "POST /metrics");
  EXPECT_EQ(r.match("POST", "/metric").route->pattern, "POST /{topic}");
}

TEST(Router, WildcardCheckDecidesBetween404And405) {
  Router r;
  auto topicLike = [](std::string_view, std::string_view v) { return v.find('.') == std::string_view::npos; };
  ASSERT_TRUE(r.handle(
      "POST /{topic}", [](const Request&, Response&) {}, RunOn::worker, topicLike));
  // The dot makes the check rule the topic pattern out, so nothing fits the path and the answer is
  // 404; backups has no dot and gives 405 instead.
  EXPECT_EQ(r.match("GET", "/index.html").status, 404);
  EXPECT_EQ(r.match("GET", "/backups").status, 405);
  EXPECT_EQ(r.match("POST", "/index.html").status, 200) << "the check never keeps a request from its handler";
}

// The router reads the path the server decoded once: every slash in it
// separates segments, however it was sent.
TEST(Router, MatchesTheDecodedPath) {
  Router r;
  ASSERT_TRUE(r.handle("GET /api/v1/alerts/{id}", [](const Request&, Response&) {}));
  auto m = r.match("GET", "/api/v1/alerts/a b");
  ASSERT_EQ(m.status, 200);
  ASSERT_EQ(m.params.size(), 1u);
  EXPECT_EQ(m.params[0].first, "id");
  EXPECT_EQ(m.params[0].second, "a b");
  // The extra slash gives five segments where the pattern has four.
  EXPECT_EQ(r.match("GET", "/api/v1/alerts/a/b").status, 404);
  EXPECT_EQ(r.match("GET", "/api/v1/%61lerts/x").status, 404) << "escapes are the server's to decode, once";
}

TEST(Router, RefusesBadPatterns) {
  Router r;
  ASSERT_TRUE(r.handle("GET /a/{id}", [](const Request&, Response&) {}));
  // In order: the first pattern again under another wildcard name, no method, a path without its
  // leading slash, an empty segment, a wildcard without a name, a name used twice, and a wildcard
  // that fills only part of its segment.
  for (const char* p :
       {"GET /a/{x}", "/nomethod", "GET nopath", "GET /a//b", "GET /a/{}", "GET /{a}/{a}", "GET /x{y}"}) {
    EXPECT_FALSE(r.handle(p, [](const Request&, Response&) {}).has_value()) << p;
  }
  // Patterns that both match /a/x with neither more specific.
  EXPECT_FALSE(r.handle("GET /{a}/x", [](const Request&, Response&) {}).has_value());
  // Other methods never conflict.
  EXPECT_TRUE(r.handle("POST /a/{x}", [](const Request&, Response&) {}).has_value());
}

TEST(Router, ReplyBodies) {
  Response res;
  notFoundReply(res);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.headers.get("content-type"), "text/plain; charset=utf-8");
  Response res2;
  methodNotAllowedReply(res2, "GET, HEAD");
  EXPECT_EQ(res2.status, 405);
  EXPECT_EQ(res2.headers.get("Allow"), "GET, HEAD");
}

TEST(Request, QueryValues) {
  Request req;
  // Of a repeated key query() returns the first value, so poll gives 1; a+b%21 decodes to "a b!".
  req.rawQuery = "since=30m&poll=1&poll=2&x=a+b%21&empty=&flag";
  EXPECT_EQ(req.query("since"), "30m");
  EXPECT_EQ(req.query("poll"), "1");
  EXPECT_EQ(req.query("x"), "a b!");
  EXPECT_EQ(req.query("missing"), "");
  // A missing key also reads as an empty text, so hasQuery is needed to tell it from empty= and
  // from flag, which has no equals sign.
  EXPECT_TRUE(req.hasQuery("empty"));
  EXPECT_TRUE(req.hasQuery("flag"));
  EXPECT_FALSE(req.hasQuery("missing"));
}

}  // namespace
}  // namespace platform::http
