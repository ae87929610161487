// The pieces of the status data and the metrics that need no server, first
// of all label escaping as the Prometheus text format defines it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tolvern/status/status.h"

namespace tolvern {
namespace {

TEST(Metrics, LabelValueEscapesOnlyWhatTheFormatDefines) {
  const std::pair<std::string, std::string> cases[] = {
      {"web", R"("web")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\disk)", R"("C:\\disk")"},
      {"two\nlines", R"("two\nlines")"},
      {"tab\there", "\"tab\there\""},     // a tab has no escape in the format
      {"bell\x07", "\"bell\x07\""},       // nor has any other control
      {"Zürich ✓", "\"Zürich ✓\""},       // UTF-8 as it is
      {"\\\"\n", R"("\\\"\n")"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(labelValue(value), want) << value;
}

TEST(StatusData, Verdict) {
  struct Case {
    std::vector<std::string> monitors;   // published monitors' states
    std::vector<std::string> incidents;  // published incidents' states
    const char* overall;
  };
  const Case cases[] = {
      {{}, {}, "operational"},
      {{"up", "pending"}, {"resolved"}, "operational"},
      {{"up"}, {"investigating"}, "degraded"},
      {{"pending"}, {"resolved", "monitoring"}, "degraded"},
      {{"up", "down"}, {}, "outage"},
      {{"down"}, {"identified"}, "outage"},
  };
  for (const auto& c : cases) {
    StatusData d;
    for (const auto& m : c.monitors) d.Monitors.push_back(PublicMonitor{"m", m, -1, 0, {}});
    for (const auto& i : c.incidents) d.Incidents.push_back(PublicIncident{"i", i, "sev2", 0, 0, {}});
    EXPECT_EQ(overallOf(d), c.overall) << testing::PrintToString(c.monitors) << testing::PrintToString(c.incidents);
  }
}

TEST(StatusData, UptimeAndPublicUpdates) {
  EXPECT_EQ(uptimeOf({}), -1);
  EXPECT_EQ(uptimeOf({{0, 0}, {0, 0}}), -1);
  EXPECT_DOUBLE_EQ(uptimeOf({{600, 1}, {0, 0}, {400, 2}}), 99.7);
  EXPECT_DOUBLE_EQ(uptimeOf({{3, 3}}), 0);

  const std::vector<Event> timeline = {
      {1, "declared", "Ann", "declared sev1: x"}, {2, "role", "Ann", "lead: Ann"}, {3, "comment", "Bo", "hm"},
      {4, "update", "Bo", "renamed"},           {5, "Update", "Bo", "other case"},
  };
  const std::vector<Event> shown = publicUpdates(timeline);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(platform::json::encode(platform::json::Ordered(shown)),
            R"([{"time":1,"kind":"declared","actor":"","text":"declared sev1: x"},)"
            R"({"time":4,"kind":"update","actor":"","text":"renamed"}])");
}

TEST(StatusCache, OneBuildPerSecondServesEveryWaiterOfItsSecond) {
  StatusCache cache;
  std::vector<int64_t> started;
  const StatusCache::Start start = [&](int64_t second) { started.push_back(second); };
  std::vector<std::string> got;
  const auto record = [&](const char* who) {
    return [&got, who](StatusCache::Body body) { got.push_back(std::string(who) + "=" + body->json); };
  };
  const auto body = [](const char* text) { return std::make_shared<const StatusReply>(StatusReply{text, ""}); };

  // Two requests of second 10 before any reply: one build, both wait.
  cache.get(10, record("a"), start);
  cache.get(10, record("b"), start);
  EXPECT_EQ(started, std::vector<int64_t>{10});
  EXPECT_TRUE(got.empty());
  cache.built(10, body("r10"), start);
  EXPECT_EQ(got, (std::vector<std::string>{"a=r10", "b=r10"}));

  // The same second again: at once, no build.
  cache.get(10, record("c"), start);
  EXPECT_EQ(got.back(), "c=r10");
  EXPECT_EQ(started.size(), 1u);

  // A request of a later second during a build waits for the next build.
  cache.get(11, record("d"), start);
  cache.get(12, record("e"), start);
  EXPECT_EQ(started, (std::vector<int64_t>{10, 11}));
  cache.built(11, body("r11"), start);
  EXPECT_EQ(got.back(), "d=r11");
  EXPECT_EQ(started, (std::vector<int64_t>{10, 11, 12})) << "the waiter of 12 asks for a build of its own";
  cache.built(12, body("r12"), start);
  EXPECT_EQ(got.back(), "e=r12");

  // A clock set back builds anew.
  cache.get(9, record("f"), start);
  EXPECT_EQ(started.back(), 9);
  cache.built(9, body("r9"), start);
  EXPECT_EQ(got.back(), "f=r9");
  EXPECT_EQ(got.size(), 6u);
}

}  // namespace
}  // namespace tolvern
