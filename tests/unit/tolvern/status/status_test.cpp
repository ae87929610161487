// The pieces of the status data and the metrics that need no server, first
// of all label escaping as the Prometheus text format defines it; the query
// parameters of the public routes, and the badges' texts, colours and SVG.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tolvern/status/badge.h"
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
    for (const auto& m : c.monitors) d.Monitors.push_back(PublicMonitor{"m", m, -1, 0, {}, "", {}});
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

TEST(StatusData, AverageResponseAndTheMonitorsJSON) {
  EXPECT_EQ(averageMs(0, 0), -1);
  EXPECT_EQ(averageMs(500, 0), -1);
  EXPECT_EQ(averageMs(10, 4), 3) << "2.5 rounds up";
  EXPECT_EQ(averageMs(9, 4), 2);
  EXPECT_EQ(averageMs(1'440'000'000, 1440), 1'000'000);

  PublicMonitor timed{"API", "up", 100, 5, {{1, 0}, {0, 0}}, "Payments", {120, -1}};
  EXPECT_EQ(platform::json::encode(platform::json::Ordered(timed)),
            R"({"name":"API","group":"Payments","status":"up","uptime":100.0,"since":5,"days":[[1,0],[0,0]],)"
            R"("responseMs":[120,-1]})");
  PublicMonitor beat{"Jobs", "pending", -1, 0, {}, "", {}};
  EXPECT_EQ(platform::json::encode(platform::json::Ordered(beat)),
            R"({"name":"Jobs","group":"","status":"pending","uptime":-1.0,"since":0,"days":[]})")
      << "a heartbeat has no responses";
}

TEST(PublicRoutes, QueryParameters) {
  const struct {
    const char* text;
    int64_t page;  // 0: refused
    int days;      // 0: refused
  } cases[] = {
      {"", 1, 30},   {"1", 1, 1},     {"2", 2, 2},    {"90", 90, 90}, {"91", 91, 0},   {"0", 0, 0},
      {"-1", 0, 0},  {"+2", 0, 0},    {" 2", 0, 0},   {"2 ", 0, 0},   {"1.5", 0, 0},   {"x", 0, 0},
      {"007", 7, 7}, {"99999999999999999999", 0, 0}, {"9223372036854775807", 9223372036854775807, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto page = parseHistoryPage(c.text);
    if (c.page) {
      ASSERT_TRUE(page) << page.error().message;
      EXPECT_EQ(*page, c.page);
    } else {
      ASSERT_FALSE(page);
      EXPECT_EQ(page.error().message, "page must be a whole number of 1 or more");
    }
    auto days = parseBadgeDays(c.text, 30);
    if (c.days) {
      ASSERT_TRUE(days) << days.error().message;
      EXPECT_EQ(*days, c.days);
    } else {
      ASSERT_FALSE(days);
      EXPECT_EQ(days.error().message, "days must be a whole number from 1 to 90");
    }
  }
}

// Each badge's value and colour at the edges of its bands.
TEST(Badges, ValuesAndColours) {
  using namespace badge_colour;
  const struct {
    BadgeText badge;
    const char* value;
    std::string_view colour;
  } cases[] = {
      {statusBadge("API", "up"), "up", kGood},
      {statusBadge("API", "down"), "down", kBad},
      {statusBadge("API", "pending"), "pending", kNone},
      {uptimeBadge("API", -1, 30), "no data", kNone},
      {uptimeBadge("API", 100, 30), "100%", kGood},
      {uptimeBadge("API", 99.9999, 30), "99.99%", kGood},
      {uptimeBadge("API", 9999 * 100.0 / 10000, 30), "99.99%", kGood},
      {uptimeBadge("API", 999999999 * 100.0 / 1000000000, 30), "99.99%", kGood},
      {uptimeBadge("API", 99.9, 30), "99.90%", kGood},
      {uptimeBadge("API", 99.899, 30), "99.89%", kFair},
      {uptimeBadge("API", 99, 30), "99.00%", kFair},
      {uptimeBadge("API", 98.999, 30), "98.99%", kWarn},
      {uptimeBadge("API", 95, 30), "95.00%", kWarn},
      {uptimeBadge("API", 94.5, 30), "94.50%", kPoor},
      {uptimeBadge("API", 90, 30), "90.00%", kPoor},
      {uptimeBadge("API", 89.99, 30), "89.99%", kBad},
      {uptimeBadge("API", 0, 30), "0.00%", kBad},
      {responseBadge("API", -1, 30), "no data", kNone},
      {responseBadge("API", 0, 30), "0 ms", kGood},
      {responseBadge("API", 200, 30), "200 ms", kGood},
      {responseBadge("API", 201, 30), "201 ms", kFair},
      {responseBadge("API", 500, 30), "500 ms", kFair},
      {responseBadge("API", 1000, 30), "1000 ms", kWarn},
      {responseBadge("API", 2000, 30), "2000 ms", kPoor},
      {responseBadge("API", 2001, 30), "2001 ms", kBad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.badge.title);
    EXPECT_EQ(c.badge.label, "API");
    EXPECT_EQ(c.badge.value, c.value);
    EXPECT_EQ(c.badge.colour, c.colour);
  }
  EXPECT_EQ(uptimeBadge("API", 99.5, 7).title, "API: uptime 99.50% over 7 days");
  EXPECT_EQ(uptimeBadge("API", 99.5, 1).title, "API: uptime 99.50% over 1 day");
  EXPECT_EQ(responseBadge("API", 42, 30).title, "API: average response 42 ms over 30 days");
  EXPECT_EQ(statusBadge("API", "up").title, "API: up");
}

// Whatever a monitor is named, the SVG holds it as text: markup is escaped,
// bytes that are not UTF-8 and control characters are replaced, a long name
// is cut, and the parts are as wide as their texts.
TEST(Badges, TheSVG) {
  const std::string svg = badgeSVG(statusBadge("<b>&\"Shop's\"</b>", "up"));
  EXPECT_NE(svg.find(">&lt;b&gt;&amp;&quot;Shop&apos;s&quot;&lt;/b&gt;</text>"), std::string::npos) << svg;
  EXPECT_NE(svg.find(R"(aria-label="&lt;b&gt;&amp;&quot;Shop&apos;s&quot;&lt;/b&gt;: up")"), std::string::npos) << svg;
  EXPECT_EQ(svg.find("<b>"), std::string::npos);
  EXPECT_TRUE(svg.starts_with(R"(<svg xmlns="http://www.w3.org/2000/svg" )")) << svg;
  EXPECT_TRUE(svg.ends_with("</svg>\n"));

  const std::string odd = badgeSVG(statusBadge("bell\x07 bad\xff\xfe zero\x01", "down"));
  EXPECT_NE(odd.find(">bell\uFFFD bad\uFFFD\uFFFD zero\uFFFD</text>"), std::string::npos) << odd;

  const std::string longName(60, 'W');
  const std::string cut = badgeSVG(statusBadge(longName, "up"));
  EXPECT_NE(cut.find(">" + std::string(39, 'W') + "\u2026</text>"), std::string::npos) << cut;

  // Widths: narrow letters make a narrow badge; the label part is the text
  // and 10 pixels either side.
  EXPECT_LT(badgeTextWidth("iiii"), badgeTextWidth("WWWW"));
  EXPECT_EQ(badgeTextWidth(""), 0);
  EXPECT_EQ(badgeTextWidth("up"), 14);
  EXPECT_GT(badgeTextWidth("監視"), badgeTextWidth("ab"));
  const std::string up = badgeSVG(statusBadge("up", "up"));
  EXPECT_NE(up.find(R"(<svg xmlns="http://www.w3.org/2000/svg" width="68" height="20")"), std::string::npos) << up;
  EXPECT_NE(up.find(R"(<rect x="34" width="34" height="20" fill="#4c1"/>)"), std::string::npos) << up;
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
  EXPECT_EQ(cache.ready(10), nullptr);
  cache.get(10, record("a"), start);
  cache.get(10, record("b"), start);
  EXPECT_EQ(started, std::vector<int64_t>{10});
  EXPECT_TRUE(got.empty());
  cache.built(10, body("r10"), start);
  EXPECT_EQ(got, (std::vector<std::string>{"a=r10", "b=r10"}));

  // The same second again: at once, no build.
  ASSERT_NE(cache.ready(10), nullptr);
  EXPECT_EQ(cache.ready(10)->json, "r10");
  EXPECT_EQ(cache.ready(11), nullptr) << "a later second is not built yet";
  EXPECT_EQ(cache.ready(9), nullptr);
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
