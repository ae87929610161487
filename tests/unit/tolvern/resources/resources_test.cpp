// The sizes of every configuration record's stored texts, through the
// create and replace operations as the routes call them: one table of
// (kind, field, limit), each field given a value of exactly its limit
// (stored) and one byte more (refused with 400 naming the field and the
// limit, and nothing stored or replaced).
#include <gtest/gtest.h>

#include <string>

#include "platform/curl_loop.h"
#include "support/temp_store.h"
#include "tolvern/alerts/alerts.h"
#include "tolvern/analytics/analytics.h"
#include "tolvern/monitor/monitors.h"
#include "tolvern/resources/resources.h"

namespace tolvern {
namespace {

using platform::json::Ordered;
using platform::json::Value;

class ResourceLimits : public ::testing::Test {
 protected:
  struct Answer {
    int status = 0;
    Value body;
  };
  Answer call(Reply reply) {
    platform::http::Response res;
    answer(res, std::move(reply));
    return {res.status, platform::json::parseFirst(res.body).value_or(Value())};
  }
  Answer create(std::string_view plural, const Ordered& body) {
    platform::http::Request req;
    req.body = platform::json::encode(body);
    return call(resources_.createResource(*resourceKind(plural), req));
  }
  Answer replace(std::string_view plural, const std::string& id, const Ordered& body) {
    platform::http::Request req;
    req.body = platform::json::encode(body);
    req.params = {{"id", id}};
    return call(resources_.replaceResource(*resourceKind(plural), req));
  }
  std::string stored(std::string_view kind, const std::string& id) {
    auto body = store_->getBody(kind, id);
    return body ? *body : "";
  }
  int64_t documents(std::string_view kind) {
    return testsupport::count(store_->db(), "SELECT COUNT(*) FROM docs WHERE kind='" + std::string(kind) + "'");
  }

  testsupport::TempStore store_{"tolvern-resource-limits"};
  testsupport::FakeClock clock_;
  platform::CurlLoop outbound_;
  Alerts alerts_{{*store_, clock_, [](const Note&) {}, ""}};
  Monitors monitors_{{*store_, clock_, outbound_, alerts_, nullptr}};
  Analytics analytics_{{*store_, clock_}};
  Resources resources_{{*store_, clock_, monitors_, analytics_}};
};

// `head`, then `pad` (by default "é", two bytes each: limits count bytes,
// not characters), then "x" up to exactly `bytes` bytes.
std::string filled(const std::string& head, size_t bytes, const char* pad = nullptr) {
  const std::string p = pad != nullptr ? pad : "\u00e9";
  std::string out = head;
  while (out.size() + p.size() <= bytes) out += p;
  while (out.size() < bytes) out += "x";
  return out;
}

TEST_F(ResourceLimits, EveryTextAtItsLimitIsStoredAndOneByteMoreRefused) {
  const Ordered http = {{"name", "m"}, {"kind", "http"}, {"target", "https://example.com/"}};
  const Ordered beat = {{"name", "b"}, {"kind", "heartbeat"}, {"intervalS", 60}};
  const Ordered basic = {{"name", "m"}, {"kind", "http"}, {"target", "https://example.com/"}, {"auth", "basic"},
                         {"authUser", "u"}};
  const Ordered json = {{"name", "m"}, {"kind", "http"}, {"target", "https://example.com/"}, {"jsonPointer", "/a"}};
  const Ordered hook = {{"name", "c"}, {"kind", "webhook"}, {"target", "https://hooks.example.com/"}};
  const Ordered mail = {{"kind", "email"}, {"target", "ops@example.com"}};
  const Ordered schedule = {{"name", "s"}, {"members", {"u1"}}, {"overrides", {{{"userId", "u2"}, {"from", 1}, {"to", 2}}}}};
  const Ordered policy = {{"name", "p"},
                          {"steps", {{{"users", {"u1"}}, {"schedules", {"s1"}}, {"allMembersOf", {"s1"}},
                                      {"channels", {"c1"}}}}}};
  const Ordered site = {{"name", "w"}, {"domain", "example.com"}};
  const struct {
    const char* plural;
    const char* kind;
    Ordered base;       // a record that is stored as it is
    const char* where;  // the JSON pointer of the text
    const char* field;  // as the message names it
    size_t limit;
    const char* head;   // what the value starts with, so that the other checks pass
    const char* pad = nullptr;  // what fills it up, when "é" would not pass them
  } cases[] = {
      {"monitors", "monitor", http, "/name", "name", 200, ""},
      {"monitors", "monitor", http, "/target", "target", 2048, "https://example.com/", "x"},
      {"monitors", "monitor", http, "/expect", "expect", 200, "200-299", " "},
      {"monitors", "monitor", http, "/keyword", "keyword", 1024, ""},
      {"monitors", "monitor", http, "/policyId", "policyId", 200, ""},
      {"monitors", "monitor", http, "/severity", "severity", 200, ""},
      {"monitors", "monitor", http, "/group", "group", 200, ""},
      {"monitors", "monitor", beat, "/token", "token", 200, ""},
      {"monitors", "monitor", http, "/body", "body", 65536, ""},
      {"monitors", "monitor", basic, "/authUser", "authUser", 200, ""},
      {"monitors", "monitor", basic, "/authSecret", "authSecret", 2048, ""},
      {"monitors", "monitor", json, "/jsonPointer", "jsonPointer", 1024, "/"},
      {"monitors", "monitor", json, "/jsonValue", "jsonValue", 1024, ""},
      {"channels", "channel", hook, "/name", "name", 200, ""},
      {"channels", "channel", hook, "/target", "target", 2048, "https://hooks.example.com/", "x"},
      {"channels", "channel", mail, "/target", "target", 2048, "ops@example.com,a@"},
      {"schedules", "schedule", schedule, "/name", "name", 200, ""},
      {"schedules", "schedule", schedule, "/members/0", "members", 200, ""},
      {"schedules", "schedule", schedule, "/overrides/0/userId", "overrides.userId", 200, ""},
      {"policies", "policy", policy, "/name", "name", 200, ""},
      {"policies", "policy", policy, "/steps/0/users/0", "steps.users", 200, ""},
      {"policies", "policy", policy, "/steps/0/schedules/0", "steps.schedules", 200, ""},
      {"policies", "policy", policy, "/steps/0/allMembersOf/0", "steps.allMembersOf", 200, ""},
      {"policies", "policy", policy, "/steps/0/channels/0", "steps.channels", 200, ""},
      {"websites", "website", site, "/name", "name", 200, ""},
      {"websites", "website", site, "/domain", "domain", 2048, "https://example.com/", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.plural) + " " + c.where);
    const Ordered::json_pointer at(c.where);
    Ordered fits = c.base;
    fits[at] = filled(c.head, c.limit, c.pad);
    Ordered over = c.base;
    over[at] = filled(c.head, c.limit + 1, c.pad);
    const std::string refusal = platform::upperFirst(c.field) + " is longer than " + std::to_string(c.limit) + " bytes";

    const int64_t before = documents(c.kind);
    Answer refused = create(c.plural, over);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, (Value{{"error", refusal}}));
    EXPECT_EQ(documents(c.kind), before) << "a refused create stores nothing";

    Answer made = create(c.plural, fits);
    ASSERT_EQ(made.status, 200) << made.body.dump();
    const std::string id = made.body["id"].get<std::string>();
    // A channel shows a mask in place of its target, a monitor in place of
    // its secret, a website its domain reduced to the host; every other text
    // is stored as it was sent.
    if (std::string(c.plural) != "channels" && std::string(c.field) != "domain" &&
        std::string(c.field) != "authSecret") {
      EXPECT_EQ(made.body[at], fits[at]) << "stored as it was sent";
    }

    const std::string kept = stored(c.kind, id);
    Answer notReplaced = replace(c.plural, id, over);
    EXPECT_EQ(notReplaced.status, 400);
    EXPECT_EQ(notReplaced.body, (Value{{"error", refusal}}));
    EXPECT_EQ(stored(c.kind, id), kept) << "a refused replace leaves the record";
    EXPECT_EQ(replace(c.plural, id, fits).status, 200);
  }
}

TEST_F(ResourceLimits, TheExistingRefusalsComeFirst) {
  // A record with two faults is refused for the one it was refused for
  // before there were limits.
  const std::string longName(201, 'n');
  const struct {
    const char* plural;
    Ordered body;
    const char* error;
  } cases[] = {
      {"monitors", {{"name", longName}, {"kind", "ping"}}, "Kind must be http, tcp, dns, tls or heartbeat"},
      {"channels", {{"name", longName}, {"kind", "webhook"}, {"target", "ftp://x"}},
       "The webhook must be an http:// or https:// URL"},
      {"schedules", {{"name", longName}, {"overrides", {{{"from", 2}, {"to", 1}}}}},
       "An override must end after it starts"},
      {"policies", {{"name", longName}}, "A policy needs at least one step"},
      {"websites", {{"name", longName}, {"domain", "http://[x"}}, "The domain should look like example.com"},
  };
  for (const auto& c : cases) {
    Answer got = create(c.plural, c.body);
    EXPECT_EQ(got.status, 400) << c.plural;
    EXPECT_EQ(got.body, (Value{{"error", c.error}})) << c.plural;
  }
}

}  // namespace
}  // namespace tolvern
