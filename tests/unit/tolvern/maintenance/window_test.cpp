// Maintenance windows: the check of a window as the resource routes store
// it, the spans of one-off and weekly windows at fixed instants (a weekly
// window in Europe/Berlin across both daylight-saving changes of 2027, a
// start the spring change skips and one the autumn change repeats), and the
// area's answers over a real store on a fake clock: overlapping windows,
// the ends of spans, a changed window read again, a restart inside a
// window, and the events told to whoever announces them.
#include <gtest/gtest.h>

#include <functional>

#include "support/temp_store.h"
#include "tolvern/maintenance/maintenance.h"
#include "tolvern/maintenance/window.h"

namespace tolvern {
namespace {

constexpr int64_t kMin = 60;
constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 86400;

MaintenanceWindow once(const std::string& id, int64_t start, int64_t end, std::vector<std::string> monitors) {
  MaintenanceWindow w;
  w.ID = id;
  w.Title = "Works " + id;
  w.Repeat = "once";
  w.Start = start;
  w.End = end;
  w.Monitors = std::move(monitors);
  return w;
}

MaintenanceWindow weekly(std::vector<std::string> days, std::string time, int64_t minutes, std::string zone) {
  MaintenanceWindow w;
  w.ID = "w";
  w.Title = "Weekly";
  w.Repeat = "weekly";
  w.Days = std::move(days);
  w.Time = std::move(time);
  w.DurationMin = minutes;
  w.Timezone = std::move(zone);
  w.AllMonitors = true;
  return w;
}

TEST(MaintenanceWindowRules, Validation) {
  const int64_t now = 1'800'000'000;
  struct Case {
    const char* name;
    std::function<void(MaintenanceWindow&)> change;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {"a one-off window", [](MaintenanceWindow&) {}, ""},
      {"a blank title", [](MaintenanceWindow& w) { w.Title = "  "; }, "give the maintenance window a title"},
      {"a title over a line", [](MaintenanceWindow& w) { w.Title = std::string(1025, 'x'); },
       "title is longer than 1024 bytes"},
      {"a description over its limit", [](MaintenanceWindow& w) { w.Description = std::string(16385, 'x'); },
       "description is longer than 16384 bytes"},
      {"an unknown repeat", [](MaintenanceWindow& w) { w.Repeat = "daily"; }, "repeat must be once or weekly"},
      {"no start", [](MaintenanceWindow& w) { w.Start = 0; },
       "start must be set for a one-off window (Unix seconds)"},
      {"an end at the start", [](MaintenanceWindow& w) { w.End = w.Start; }, "end must be after start"},
      {"nothing covered", [](MaintenanceWindow& w) { w.Monitors.clear(); },
       "monitors must name at least one monitor, or set allMonitors"},
      {"an empty monitor id", [](MaintenanceWindow& w) { w.Monitors = {"m1", " "}; }, "monitors holds an empty id"},
      {"all monitors without a list", [](MaintenanceWindow& w) {
         w.Monitors.clear();
         w.AllMonitors = true;
       }, ""},
      {"weekly without days", [](MaintenanceWindow& w) { w = weekly({}, "02:00", 60, "UTC"); },
       "days must name one or more days of the week: sun, mon, tue, wed, thu, fri or sat"},
      {"weekly with a day that is none", [](MaintenanceWindow& w) { w = weekly({"sun", "someday"}, "02:00", 60, ""); },
       "days must name one or more days of the week: sun, mon, tue, wed, thu, fri or sat"},
      {"weekly with a time past the day", [](MaintenanceWindow& w) { w = weekly({"sun"}, "24:00", 60, ""); },
       "time must be a local time of day such as 02:30"},
      {"weekly with a time of one digit", [](MaintenanceWindow& w) { w = weekly({"sun"}, "2:00", 60, ""); },
       "time must be a local time of day such as 02:30"},
      {"weekly without a duration", [](MaintenanceWindow& w) { w = weekly({"sun"}, "02:00", 0, ""); },
       "durationMin must be from 1 to 10080 minutes (a week)"},
      {"weekly longer than a week", [](MaintenanceWindow& w) { w = weekly({"sun"}, "02:00", 10081, ""); },
       "durationMin must be from 1 to 10080 minutes (a week)"},
      {"weekly in a zone nobody knows", [](MaintenanceWindow& w) { w = weekly({"sun"}, "02:00", 60, "Mars/Olympus"); },
       "timezone \"Mars/Olympus\" is not a known time zone (use a name such as Europe/Berlin)"},
      {"weekly for a whole week", [](MaintenanceWindow& w) { w = weekly({"sun"}, "00:00", 10080, "Europe/Berlin"); },
       ""},
  };
  for (const Case& c : cases) {
    MaintenanceWindow w = once("x", now + kHour, now + 2 * kHour, {"m1"});
    c.change(w);
    auto ok = prepareWindow(w, "id1", now, nullptr);
    if (*c.error == '\0') {
      EXPECT_TRUE(ok) << c.name << ": " << ok.error().message;
    } else {
      ASSERT_FALSE(ok) << c.name;
      EXPECT_EQ(ok.error().message, c.error) << c.name;
    }
  }
}

// What a stored window looks like: trimmed, normalised, the fields of the
// other kind cleared, and its creation kept when it is replaced.
TEST(MaintenanceWindowRules, StoredForm) {
  MaintenanceWindow w = weekly({"Sunday", "wed", "SUN", " fri "}, " 01:30 ", 90, "");
  w.Title = "  Database upgrade ";
  w.Start = 5;
  w.End = 9;
  w.Monitors = {"m1"};  // cleared: allMonitors
  ASSERT_TRUE(prepareWindow(w, "id1", 1000, nullptr));
  EXPECT_EQ(platform::json::encode(platform::json::Ordered(w)),
            R"({"id":"id1","title":"Database upgrade","description":"","repeat":"weekly","start":0,"end":0,)"
            R"("days":["sun","wed","fri"],"time":"01:30","durationMin":90,"timezone":"UTC","allMonitors":true,)"
            R"("monitors":[],"created":1000})");

  MaintenanceWindow stored = w;
  MaintenanceWindow again = once("x", 2000, 3000, {" m2", "m1", "m2"});
  again.Repeat = "";
  again.Days = {"mon"};
  again.Timezone = "Europe/Berlin";
  ASSERT_TRUE(prepareWindow(again, "id1", 5000, &stored));
  EXPECT_EQ(platform::json::encode(platform::json::Ordered(again)),
            R"({"id":"id1","title":"Works x","description":"","repeat":"once","start":2000,"end":3000,)"
            R"("days":[],"time":"","durationMin":0,"timezone":"","allMonitors":false,"monitors":["m2","m1"],)"
            R"("created":1000})");
}

// The spans of one window over a stretch, as (start, end) in Unix seconds.
TEST(MaintenanceWindowRules, SpansAcrossDaylightSavingChanges) {
  // Every Sunday from 01:00 in Berlin for four hours. 2027: summer time from
  // 28 March 02:00 CET, winter time again from 31 October 03:00 CEST.
  const MaintenanceWindow sundays = weekly({"sun"}, "01:00", 240, "Europe/Berlin");
  // 02:30 does not exist on 28 March and exists twice on 31 October.
  const MaintenanceWindow halfPastTwo = weekly({"sun"}, "02:30", 30, "Europe/Berlin");
  const MaintenanceWindow twoDays = weekly({"tue", "thu"}, "22:00", 180, "UTC");
  const MaintenanceWindow oneOff = once("o", 1'806'000'000, 1'806'003'600, {"m1"});
  struct Case {
    const char* name;
    const MaintenanceWindow& w;
    int64_t from, to;
    std::vector<Span> want;
  };
  const Case cases[] = {
      {"the spring change: 01:00 CET, then 01:00 CEST", sundays, 1'805'500'800 /* 2027-03-20 00:00 UTC */,
       1'806'883'200 /* 2027-04-05 */,
       {{1'805'587'200, 1'805'587'200 + 4 * kHour},    // 21 March 00:00 UTC
        {1'806'192'000, 1'806'192'000 + 4 * kHour},    // 28 March 00:00 UTC, before the change
        {1'806'793'200, 1'806'793'200 + 4 * kHour}}},  // 3 April 23:00 UTC
      {"the autumn change: 01:00 CEST, then 01:00 CET", sundays, 1'824'249'600 /* 2027-10-23 00:00 UTC */,
       1'825'632'000 /* 2027-11-08 */,
       {{1'824'332'400, 1'824'332'400 + 4 * kHour},    // 23 October 23:00 UTC
        {1'824'937'200, 1'824'937'200 + 4 * kHour},    // 30 October 23:00 UTC
        {1'825'545'600, 1'825'545'600 + 4 * kHour}}},  // 7 November 00:00 UTC
      {"a start the spring change skips is 03:30 CEST", halfPastTwo, 1'806'192'000, 1'806'192'000 + kDay,
       {{1'806'197'400, 1'806'197'400 + 30 * kMin}}},  // 01:30 UTC
      {"a start the autumn change repeats counts once", halfPastTwo, 1'824'937'200, 1'824'937'200 + kDay,
       {{1'824'942'600, 1'824'942'600 + 30 * kMin}}},  // 00:30 UTC, the first 02:30
      {"a span that began before the stretch overlaps it", sundays, 1'806'192'000 + 3 * kHour,
       1'806'192'000 + 3 * kHour + 1, {{1'806'192'000, 1'806'192'000 + 4 * kHour}}},
      {"a span that ends at the stretch's start does not", sundays, 1'806'192'000 + 4 * kHour,
       1'806'192'000 + 5 * kHour, {}},
      {"two days a week across midnight", twoDays, 1'806'192'000 /* Sun 28 March */, 1'806'192'000 + 7 * kDay,
       {{1'806'192'000 + 2 * kDay + 22 * kHour, 1'806'192'000 + 3 * kDay + 1 * kHour},
        {1'806'192'000 + 4 * kDay + 22 * kHour, 1'806'192'000 + 5 * kDay + 1 * kHour}}},
      {"a one-off window inside", oneOff, 1'805'000'000, 1'807'000'000, {{1'806'000'000, 1'806'003'600}}},
      {"a one-off window ends before", oneOff, 1'806'003'600, 1'807'000'000, {}},
      {"a one-off window starts at the end", oneOff, 1'805'000'000, 1'806'000'000, {}},
  };
  for (const Case& c : cases) {
    MaintenanceWindow w = c.w;
    ASSERT_TRUE(prepareWindow(w, w.ID, 1, nullptr)) << c.name;
    auto rule = WindowRule::of(w);
    ASSERT_TRUE(rule) << c.name;
    EXPECT_EQ(rule->spans(c.from, c.to), c.want) << c.name;
  }
}

// The area over a real store: its answers follow the stored documents.
class MaintenanceArea : public testing::Test {
 protected:
  void put(MaintenanceWindow w) {
    ASSERT_TRUE(prepareWindow(w, w.ID, clock.seconds, nullptr));
    ASSERT_TRUE(store->put("maintenance", w.ID, w));
  }
  std::vector<std::string> ended(int64_t after, int64_t upTo) {
    std::vector<std::string> out;
    for (const Occurrence& o : area->endedWithin(after, upTo)) {
      out.push_back(o.window->ID + "@" + std::to_string(o.span.End - t0));
    }
    return out;
  }
  std::vector<std::string> events(int64_t after, int64_t upTo) {
    std::vector<std::string> out;
    for (const MaintenanceEvent& e : area->events(after, upTo)) {
      out.push_back(e.Kind + " " + e.occurrence.window->ID + "@" + std::to_string(e.At - t0));
    }
    return out;
  }

  testsupport::TempStore store{"tolvern-maintenance"};
  testsupport::FakeClock clock{1'806'000'000};
  const int64_t t0 = clock.seconds;
  std::unique_ptr<Maintenance> area = std::make_unique<Maintenance>(Maintenance::Deps{*store, clock});
};

TEST_F(MaintenanceArea, OverlappingWindowsAndTheirEnds) {
  put(once("a", t0 + 10 * kMin, t0 + 30 * kMin, {"m1"}));
  put(once("b", t0 + 20 * kMin, t0 + 40 * kMin, {"m1", "m2"}));
  struct Case {
    const char* monitor;
    int64_t at;  // after t0
    bool active;
  } cases[] = {
      {"m1", 10 * kMin - 1, false}, {"m1", 10 * kMin, true}, {"m1", 30 * kMin, true},
      {"m1", 40 * kMin - 1, true},  {"m1", 40 * kMin, false}, {"m2", 15 * kMin, false},
      {"m2", 20 * kMin, true},      {"m3", 25 * kMin, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(area->activeFor(c.monitor, t0 + c.at), c.active) << c.monitor << " at +" << c.at;
  }
  EXPECT_EQ(ended(t0, t0 + 30 * kMin - 1), std::vector<std::string>{});
  EXPECT_EQ(ended(t0, t0 + 30 * kMin), std::vector<std::string>{"a@1800"});
  EXPECT_EQ(ended(t0 + 30 * kMin, t0 + kHour), std::vector<std::string>{"b@2400"});
  auto spans = area->windows(t0 + 25 * kMin, t0 + 25 * kMin + 1);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].window->ID, "a");
  EXPECT_EQ(spans[1].window->ID, "b");
}

// A changed or deleted window is read again at the next question; a new
// area on the same store (a restart) is inside a window at once.
TEST_F(MaintenanceArea, FollowsTheStoreAcrossChangesAndRestarts) {
  put(once("a", t0, t0 + kHour, {"m1"}));
  EXPECT_TRUE(area->activeFor("m1", t0 + 5));
  put(once("a", t0, t0 + kHour, {"m2"}));
  EXPECT_FALSE(area->activeFor("m1", t0 + 5));
  EXPECT_TRUE(area->activeFor("m2", t0 + 5));

  area = std::make_unique<Maintenance>(Maintenance::Deps{*store, clock});
  EXPECT_TRUE(area->activeFor("m2", t0 + 5));
  ASSERT_TRUE(store->del("maintenance", "a"));
  EXPECT_FALSE(area->activeFor("m2", t0 + 5));

  // A stored body that does not decode is left out; the rest stay.
  put(once("b", t0, t0 + kHour, {"m1"}));
  ASSERT_TRUE(store->putBody("maintenance", "a0", "{\"title\": 5}"));
  EXPECT_TRUE(area->activeFor("m1", t0 + 5));
}

TEST_F(MaintenanceArea, EventsForWhoeverAnnouncesThem) {
  put(once("a", t0 + kHour, t0 + 2 * kHour, {"m1"}));  // created at t0
  clock += 90 * kMin;
  put(once("b", t0 + 80 * kMin, t0 + 3 * kHour, {"m1"}));  // created inside its own span
  EXPECT_EQ(events(t0 - 1, t0 + 3 * kHour),
            (std::vector<std::string>{"scheduled a@0", "started a@3600", "scheduled b@5400", "ended a@7200",
                                      "ended b@10800"}));
  // Told in stretches, each once.
  EXPECT_EQ(events(t0 - 1, t0 + kHour - 1), std::vector<std::string>{"scheduled a@0"});
  EXPECT_EQ(events(t0 + kHour - 1, t0 + 2 * kHour), (std::vector<std::string>{"started a@3600", "scheduled b@5400",
                                                                              "ended a@7200"}));
  // A window stored after its span is no news.
  put(once("c", t0, t0 + kHour, {"m1"}));
  EXPECT_EQ(events(t0 + 90 * kMin - 1, t0 + 90 * kMin), std::vector<std::string>{"scheduled b@5400"});
}

}  // namespace
}  // namespace tolvern
