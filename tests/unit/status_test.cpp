// The pieces of the status data and the metrics that need no server, first
// of all label escaping as the Prometheus text format defines it.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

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

TEST(StatusCache, OneBuildPerSecondAndTheOldReplyWhileBuilding) {
  StatusCache cache;
  int builds = 0;
  EXPECT_EQ(*cache.get(10, [&] { return std::to_string(++builds); }), "1");
  EXPECT_EQ(*cache.get(10, [&] { return std::to_string(++builds); }), "1") << "the same second builds nothing";

  // A new second: one caller builds; another arriving meanwhile takes the
  // previous reply at once instead of building too.
  std::promise<void> building, release;
  auto builder = std::async(std::launch::async, [&] {
    return *cache.get(11, [&] {
      building.set_value();
      release.get_future().wait();
      return std::string("2");
    });
  });
  building.get_future().wait();
  EXPECT_EQ(*cache.get(11, [&] { return std::string("not this"); }), "1");
  release.set_value();
  EXPECT_EQ(builder.get(), "2");
  EXPECT_EQ(*cache.get(11, [&] { return std::string("not this"); }), "2");
  EXPECT_EQ(*cache.get(9, [&] { return std::string("3"); }), "3") << "a clock set back builds anew";
}

}  // namespace
}  // namespace tolvern
