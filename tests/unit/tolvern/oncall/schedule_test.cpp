// Schedules in named time zones: who is on call around the Berlin and New
// York daylight-saving changes of 2026 for daily, weekly and eight-hour
// rotations (and a start at a time the spring change skips), the handoffs
// of a stretch with their local times, and the checks and defaults of the
// zone and the notice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tolvern/oncall/schedule.h"

namespace tolvern {
namespace {

constexpr int64_t kM = 60;
constexpr int64_t kH = 3600;

// Local times of 2026 as Unix seconds.
constexpr int64_t kBerlinFri0327 = 1774598400;       // Fri 27 March 09:00 CET
constexpr int64_t kBerlinSun0329 = 1774767600;       // Sun 29 March 09:00 CEST, the first day after the change
constexpr int64_t kBerlinMon0330 = 1774854000;       // Mon 30 March 09:00 CEST
constexpr int64_t kBerlinMon0323 = 1774252800;       // Mon 23 March 09:00 CET
constexpr int64_t kBerlinSat0328Night = 1774656000;  // Sat 28 March 01:00 CET
constexpr int64_t kBerlinFri0327Early = 1774575000;  // Fri 27 March 02:30 CET (a time the 29th skips)
constexpr int64_t kBerlinFri1023 = 1792738800;       // Fri 23 October 09:00 CEST
constexpr int64_t kBerlinSun1025 = 1792915200;       // Sun 25 October 09:00 CET, the first day after the change
constexpr int64_t kNewYorkFri0306 = 1772805600;      // Fri 6 March 09:00 EST
constexpr int64_t kNewYorkSun0308 = 1772974800;      // Sun 8 March 09:00 EDT
constexpr int64_t kNewYorkFri1030 = 1793365200;      // Fri 30 October 09:00 EDT
constexpr int64_t kNewYorkSun1101 = 1793541600;      // Sun 1 November 09:00 EST

Schedule rota(const char* zone, int64_t hours, int64_t start, std::vector<std::string> members = {"a", "b", "c"}) {
  Schedule s;
  s.ID = "s";
  s.Name = "ops";
  s.Members = std::move(members);
  s.RotationHours = hours;
  s.Start = start;
  s.Timezone = zone;
  return s;
}

// Each case is an instant near a change where counting absolute hours from
// the start would name someone else: shifts keep their local times.
TEST(ZonedRotation, WhoIsOnCallAroundDaylightSavingChanges) {
  const struct {
    const char* name;
    Schedule s;
    int64_t t;
    const char* want;
  } cases[] = {
      // Daily from Friday 09:00: a, b (Saturday), c from Sunday 09:00 local.
      {"Berlin spring: the short day's shift ends at 09:00", rota("Europe/Berlin", 24, kBerlinFri0327),
       kBerlinSun0329 - 1, "b"},
      {"Berlin spring: the handoff at 09:00 CEST", rota("Europe/Berlin", 24, kBerlinFri0327), kBerlinSun0329, "c"},
      {"Berlin spring: half an hour in, not an hour late", rota("Europe/Berlin", 24, kBerlinFri0327),
       kBerlinSun0329 + 30 * kM, "c"},
      {"Berlin spring: Monday 09:00 again", rota("Europe/Berlin", 24, kBerlinFri0327), kBerlinMon0330, "a"},
      {"Berlin spring: Monday 08:59", rota("Europe/Berlin", 24, kBerlinFri0327), kBerlinMon0330 - kM, "c"},
      {"Berlin autumn: the long day's shift goes on to 09:00", rota("Europe/Berlin", 24, kBerlinFri1023),
       kBerlinSun1025 - 30 * kM, "b"},
      {"Berlin autumn: the handoff at 09:00 CET", rota("Europe/Berlin", 24, kBerlinFri1023), kBerlinSun1025, "c"},
      // Weekly from Monday 09:00: a for the week of the change, b from the next Monday 09:00.
      {"Berlin weekly: the week ends at 09:00 CEST", rota("Europe/Berlin", 168, kBerlinMon0323, {"a", "b"}),
       kBerlinMon0330 - 1, "a"},
      {"Berlin weekly: b from 09:00, not 10:00", rota("Europe/Berlin", 168, kBerlinMon0323, {"a", "b"}),
       kBerlinMon0330 + 30 * kM, "b"},
      // Eight hours from 01:00: 01:00, 09:00 and 17:00 local, the night shift of the change 7 hours long.
      {"Berlin 8 h: the night shift of the change", rota("Europe/Berlin", 8, kBerlinSat0328Night),
       kBerlinSun0329 - 30 * kM, "a"},
      {"Berlin 8 h: the morning shift at 09:00 CEST", rota("Europe/Berlin", 8, kBerlinSat0328Night),
       kBerlinSun0329 + 30 * kM, "b"},
      // Daily from 02:30, a time the 29th does not have: that shift begins at 03:30 CEST.
      {"Berlin skipped start time: before 03:30", rota("Europe/Berlin", 24, kBerlinFri0327Early),
       kBerlinFri0327Early + 48 * kH - 30 * kM, "b"},
      {"Berlin skipped start time: from 03:30", rota("Europe/Berlin", 24, kBerlinFri0327Early),
       kBerlinFri0327Early + 48 * kH, "c"},
      {"Berlin skipped start time: Monday 02:30 again", rota("Europe/Berlin", 24, kBerlinFri0327Early),
       kBerlinFri0327Early + 71 * kH, "a"},
      {"New York spring: Saturday's shift ends at 09:00 EDT", rota("America/New_York", 24, kNewYorkFri0306),
       kNewYorkSun0308 - kM, "b"},
      {"New York spring: the handoff at 09:00 EDT", rota("America/New_York", 24, kNewYorkFri0306),
       kNewYorkSun0308 + 30 * kM, "c"},
      {"New York autumn: Saturday's shift goes on to 09:00 EST", rota("America/New_York", 24, kNewYorkFri1030),
       kNewYorkSun1101 - 30 * kM, "b"},
      {"New York autumn: the handoff at 09:00 EST", rota("America/New_York", 24, kNewYorkFri1030), kNewYorkSun1101,
       "c"},
      // UTC (and no zone, as stored before zones) counts absolute hours.
      {"UTC: absolute hours", rota("UTC", 24, kBerlinFri0327), kBerlinFri0327 + 48 * kH - 1, "b"},
      {"no zone: absolute hours", rota("", 24, kBerlinFri0327), kBerlinFri0327 + 48 * kH, "c"},
      {"before the start", rota("Europe/Berlin", 24, kBerlinFri0327), kBerlinFri0327 - kH, "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.s.OnCall(c.t), c.want) << c.name;
}

TEST(ZonedRotation, OneShiftLaterKeepsTheLocalTime) {
  EXPECT_EQ(rota("Europe/Berlin", 24, kBerlinFri0327).oneShiftAfter(kBerlinFri0327 + 24 * kH), kBerlinSun0329);
  EXPECT_EQ(rota("America/New_York", 24, kNewYorkFri1030).oneShiftAfter(kNewYorkSun1101 - 25 * kH), kNewYorkSun1101);
  EXPECT_EQ(rota("UTC", 24, kBerlinFri0327).oneShiftAfter(kBerlinFri0327), kBerlinFri0327 + 24 * kH);
}

struct Expected {
  int64_t at;
  const char* from;
  const char* to;
  const char* local;
};

void expectHandoffs(const std::vector<Handoff>& got, const Schedule& s, const std::vector<Expected>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].At, want[i].at) << i;
    EXPECT_EQ(got[i].From, want[i].from) << i;
    EXPECT_EQ(got[i].To, want[i].to) << i;
    EXPECT_EQ(s.localText(got[i].At), want[i].local) << i;
  }
}

TEST(ZonedRotation, HandoffsOfAStretchWithTheirLocalTimes) {
  const Schedule daily = rota("Europe/Berlin", 24, kBerlinFri0327);
  expectHandoffs(daily.handoffs(kBerlinFri0327, kBerlinMon0330, 10), daily,
                 {{kBerlinFri0327 + 24 * kH, "a", "b", "Sat 2026-03-28 09:00 Europe/Berlin"},
                  {kBerlinSun0329, "b", "c", "Sun 2026-03-29 09:00 Europe/Berlin"},
                  {kBerlinMon0330, "c", "a", "Mon 2026-03-30 09:00 Europe/Berlin"}});
  // The stretch is open at its start and closed at its end; `max` cuts it.
  expectHandoffs(daily.handoffs(kBerlinSun0329, kBerlinMon0330 - 1, 10), daily, {});
  expectHandoffs(daily.handoffs(kBerlinFri0327 - 7 * 24 * kH, kBerlinMon0330, 1), daily,
                 {{kBerlinFri0327 + 24 * kH, "a", "b", "Sat 2026-03-28 09:00 Europe/Berlin"}});

  // Overrides hand over at their edges; one that keeps the person on call
  // changes nothing, a rotation of one person changes only with overrides.
  Schedule covered = daily;
  covered.Overrides = {{"x", kBerlinSun0329 - 2 * kH, kBerlinSun0329 + 2 * kH},
                       {"b", kBerlinSun0329 - 3 * kH, kBerlinSun0329 - 2 * kH}};
  expectHandoffs(covered.handoffs(kBerlinFri0327 + 25 * kH, kBerlinMon0330 - 1, 10), covered,
                 {{kBerlinSun0329 - 2 * kH, "b", "x", "Sun 2026-03-29 07:00 Europe/Berlin"},
                  {kBerlinSun0329 + 2 * kH, "x", "c", "Sun 2026-03-29 11:00 Europe/Berlin"}});
  Schedule alone = rota("America/New_York", 24, kNewYorkFri1030, {"a"});
  alone.Overrides = {{"", kNewYorkSun1101, kNewYorkSun1101 + kH}};
  expectHandoffs(alone.handoffs(kNewYorkFri1030, kNewYorkSun1101 + 30 * 24 * kH, 10), alone,
                 {{kNewYorkSun1101, "a", "", "Sun 2026-11-01 09:00 America/New_York"},
                  {kNewYorkSun1101 + kH, "", "a", "Sun 2026-11-01 10:00 America/New_York"}});
  const Schedule utc = rota("UTC", 24, kBerlinFri0327, {"a", "b"});
  expectHandoffs(utc.handoffs(kBerlinFri0327, kBerlinFri0327 + 24 * kH, 10), utc,
                 {{kBerlinFri0327 + 24 * kH, "a", "b", "Sat 2026-03-28 08:00 UTC"}});
}

TEST(PrepareSchedule, TheZoneAndTheNotice) {
  const struct {
    const char* name;
    std::string zone;
    int64_t notify;
    const char* error;   // empty: accepted
    const char* stored;  // the zone as stored
  } cases[] = {
      {"no zone is UTC", "", 0, "", "UTC"},
      {"a zone, trimmed", " Europe/Berlin ", 60, "", "Europe/Berlin"},
      {"a week ahead", "America/New_York", 10080, "", "America/New_York"},
      {"an unknown zone", "Mars/Olympus", 0,
       "timezone \"Mars/Olympus\" is not a known time zone (use a name such as Europe/Berlin)", ""},
      {"a zone in the wrong case", "europe/berlin", 0,
       "timezone \"europe/berlin\" is not a known time zone (use a name such as Europe/Berlin)", ""},
      {"a zone name too long", std::string(201, 'x'), 0, "timezone is longer than 200 bytes", ""},
      {"a negative notice", "UTC", -1, "notifyBeforeMin must be from 0 (no notice) to 10080 minutes (a week)", ""},
      {"more than a week ahead", "UTC", 10081, "notifyBeforeMin must be from 0 (no notice) to 10080 minutes (a week)",
       ""},
  };
  for (const auto& c : cases) {
    Schedule s = rota("", 24, kBerlinFri0327);
    s.Timezone = c.zone;
    s.NotifyBeforeMin = c.notify;
    auto ok = prepareSchedule(s, "s", kBerlinFri0327);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(ok) << c.name << ": " << ok.error().message;
      EXPECT_EQ(s.Timezone, c.stored) << c.name;
    } else {
      ASSERT_FALSE(ok) << c.name;
      EXPECT_EQ(ok.error().message, c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace tolvern
