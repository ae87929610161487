// The reply helpers: one shape for success and failure, list replies within
// their room, the 1 MiB decode limit (or a route's own), and the
// client-address rule with and without a trusted proxy.
#include "tolvern/api/reply.h"

#include <gtest/gtest.h>

#include "tolvern/api/errors.h"

namespace tolvern {
namespace {

using platform::http::Request;
using platform::http::Response;

struct Probe {
  std::string name;
};
[[maybe_unused]] void readJSON(platform::json::Reader& r, Probe& p) { r.field("name", p.name); }

TEST(Reply, AnswerValuesAndErrors) {
  Response res;
  writeJSON(res, 201, platform::json::Ordered{{"b", "<a&b>"}, {"a", 1}});
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(res.body, "{\"b\":\"\\u003ca\\u0026b\\u003e\",\"a\":1}\n");

  struct Case {
    platform::Error err;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {{platform::ErrorKind::invalid, "invalid request"}, 400, "{\"error\":\"Invalid request\"}\n"},
      {{platform::ErrorKind::internal, "élan lost"}, 400, "{\"error\":\"Élan lost\"}\n"},
      {{platform::ErrorKind::invalid, ""}, 400, "{\"error\":\"\"}\n"},
      {platform::Error{platform::ErrorKind::notFound, "not found"}.wrap("monitor x"), 404, "{\"error\":\"not found\"}\n"},
      {errors::kNoSuchWebsite.error(), 404, "{\"error\":\"No such website.\"}\n"},
      {{platform::ErrorKind::unauthorized, "wrong email or password"}, 401, "{\"error\":\"wrong email or password\"}\n"},
      {{platform::ErrorKind::throttled, "too many attempts"}, 429, "{\"error\":\"too many attempts\"}\n"},
      {errors::kAlertBatchTooLarge.error(), 413, "{\"error\":\"request body too large (limit 32 MiB)\"}\n"},
  };
  for (const auto& c : cases) {
    Response r;
    answer(r, c.err);
    EXPECT_EQ(r.status, c.status) << c.err.message;
    EXPECT_EQ(r.body, c.body) << c.err.message;
  }
  Response ok;
  answer(ok, platform::Status{});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");

  // A handler that wrote its own response keeps it as it is.
  Response page;
  servePage(page, "<p>");
  answer(page, Reply::written());
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.bodyBytes(), "<p>");
}

// A list reply is what writeJSON writes for the whole list while it fits;
// past its room it ends before the item that would not fit, says so, and
// still holds its first item whatever that one's size.
TEST(Reply, ListsEndWhereTheirRoomDoes) {
  using platform::json::Ordered;
  const std::vector<Ordered> items = {Ordered{{"n", 1}, {"t", "<a>"}}, Ordered{{"n", 2}}, Ordered{{"n", 3}}};
  Response whole;
  writeJSON(whole, 200, Ordered(items));
  const size_t itemsBytes = whole.body.size() - 3;  // less "[", "]" and the line feed

  struct Case {
    const char* name;
    size_t room;
    std::string body;
    bool cut;
  };
  const Case cases[] = {
      {"ample room", 1 << 20, whole.body, false},
      {"exactly the items", itemsBytes, whole.body, false},
      {"one byte short of the last", itemsBytes - 1, R"([{"n":1,"t":"\u003ca\u003e"},{"n":2}])" "\n", true},
      {"no room at all", 0, R"([{"n":1,"t":"\u003ca\u003e"}])" "\n", true},
  };
  for (const auto& c : cases) {
    ListReply list(c.room);
    Response res;
    list.addAll(items).write(res);
    EXPECT_EQ(res.status, 200) << c.name;
    EXPECT_EQ(res.headers.get("Content-Type"), "application/json") << c.name;
    EXPECT_EQ(res.body, c.body) << c.name;
    EXPECT_EQ(res.headers.get("X-Truncated"), c.cut ? "true" : "") << c.name;
  }

  // Once full, nothing more goes in, even an item that would still fit.
  ListReply list(30);
  EXPECT_TRUE(list.add(Ordered{{"text", std::string(20, 'x')}}));
  EXPECT_FALSE(list.add(Ordered{{"text", std::string(20, 'y')}}));
  EXPECT_FALSE(list.add(1));
  EXPECT_TRUE(list.cut());
  Response empty;
  ListReply().write(empty);
  EXPECT_EQ(empty.body, "[]\n");
  EXPECT_FALSE(empty.headers.has("X-Truncated"));
}

TEST(Reply, DecodeLimits) {
  auto body = [](size_t size) {
    std::string s = "{\"name\":\"";
    s += std::string(size - s.size() - 2, 'x');
    return s + "\"}";
  };
  struct Case {
    std::string body;
    bool tooLarge;
    size_t limit;
    bool ok;
  };
  const Case cases[] = {
      {body(kMaxJSONBody), false, kMaxJSONBody, true},
      {body(kMaxJSONBody + 1), false, kMaxJSONBody, false},
      {body(kMaxJSONBody + 1), false, kMaxJSONBody + 1, true},  // a route that reads more
      {body(kMaxJSONBody + 2), false, kMaxJSONBody + 1, false},
      {"{\"name\":\"a\"}", true, kMaxJSONBody, false},  // the server did not read it whole
      {"", false, kMaxJSONBody, false},
      {"{\"NAME\":\"a\"} trailing", false, kMaxJSONBody, true},
  };
  for (const auto& c : cases) {
    Request req;
    req.body = c.body;
    req.bodyTooLarge = c.tooLarge;
    Probe p;
    EXPECT_EQ(decode(req, p, c.limit), c.ok) << c.body.size() << " " << c.limit;
  }
  Request plain;
  plain.body = body(kMaxJSONBody + 1);
  Probe p;
  EXPECT_FALSE(decode(plain, p)) << "1 MiB unless told otherwise";
}

TEST(Reply, RealIP) {
  struct Case {
    std::string remote, xff, xri;
    bool trust;
    std::string want;
  };
  const Case cases[] = {
      {"10.0.0.9:5555", "", "", false, "10.0.0.9"},
      {"[::1]:5555", "", "", false, "::1"},
      {"10.0.0.9:5555", "1.2.3.4", "", false, "10.0.0.9"},  // headers ignored without trust
      {"10.0.0.9:5555", "9.9.9.9, 1.2.3.4 ", "", true, "1.2.3.4"},
      {"10.0.0.9:5555", "1.2.3.4, junk", "5.6.7.8", true, "5.6.7.8"},
      {"10.0.0.9:5555", "junk", "bad", true, "10.0.0.9"},
      {"10.0.0.9:5555", "", " 2001:db8::1 ", true, "2001:db8::1"},
      {"not-an-address", "", "", false, "not-an-address"},
  };
  for (const auto& c : cases) {
    Request req;
    req.remoteAddr = c.remote;
    if (!c.xff.empty()) req.headers.add("X-Forwarded-For", c.xff);
    if (!c.xri.empty()) req.headers.add("X-Real-IP", c.xri);
    EXPECT_EQ(realIP(req, c.trust), c.want) << c.remote << " " << c.xff << " " << c.xri;
  }
}

}  // namespace
}  // namespace tolvern
