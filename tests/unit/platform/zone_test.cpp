// Named time zones: wall-clock times and instants both ways around the
// Berlin and New York changes of 2026, the skipped and the repeated hour,
// carried fields, and the next daily or weekly time across a change.
#include "platform/zone.h"

#include <gtest/gtest.h>

namespace {

using platform::LocalTime;
using platform::Zone;

Zone zone(std::string_view name) {
  auto z = Zone::find(name);
  EXPECT_TRUE(z) << name;
  return z ? *z : Zone();
}

// 2026-03-29 01:00 UTC: Berlin moves from +1 to +2 (02:00 local becomes 03:00).
constexpr int64_t kBerlinSpring = 1774746000;
// 2026-10-25 01:00 UTC: Berlin moves back from +2 to +1 (03:00 becomes 02:00).
constexpr int64_t kBerlinAutumn = 1792890000;

TEST(Zone, UnknownNameIsRefusedByName) {
  auto z = Zone::find("Mars/Olympus");
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().message, "unknown time zone \"Mars/Olympus\"");
  EXPECT_EQ(zone("").name(), "UTC");
}

TEST(Zone, WallClockToInstant) {
  struct Case {
    const char* zone;
    LocalTime local;
    int64_t unix;
    const char* why;
  };
  const Case cases[] = {
      {"UTC", {2026, 3, 29, 2, 30, 0}, kBerlinSpring + 5400, "UTC has no changes"},
      {"Europe/Berlin", {2026, 3, 29, 1, 59, 59}, kBerlinSpring - 1, "the last second before the change"},
      {"Europe/Berlin", {2026, 3, 29, 3, 0, 0}, kBerlinSpring, "the first second after it"},
      {"Europe/Berlin", {2026, 3, 29, 2, 30, 0}, kBerlinSpring + 1800, "a skipped time: as far past the change"},
      {"Europe/Berlin", {2026, 10, 25, 2, 30, 0}, kBerlinAutumn - 1800, "a repeated time: its first occurrence"},
      {"Europe/Berlin", {2026, 10, 25, 3, 0, 0}, kBerlinAutumn + 3600, "after the repeated hour"},
      {"Europe/Berlin", {2026, 1, 32, 0, 0, 0}, 1769900400, "day 32 of January is the 1st of February"},
      {"Europe/Berlin", {2026, 13, 1, 0, 0, 0}, 1798758000, "month 13 is January of the next year"},
      {"America/New_York", {2026, 3, 8, 2, 30, 0}, 1772955000, "New York skips 02:00 to 03:00 on 8 March"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zone(c.zone).toUnix(c.local), c.unix) << c.zone << ": " << c.why;
  }
}

TEST(Zone, InstantToWallClock) {
  const Zone berlin = zone("Europe/Berlin");
  EXPECT_EQ(berlin.local(kBerlinSpring - 1), (LocalTime{2026, 3, 29, 1, 59, 59, 0}));
  EXPECT_EQ(berlin.local(kBerlinSpring), (LocalTime{2026, 3, 29, 3, 0, 0, 0}));
  EXPECT_EQ(berlin.local(kBerlinAutumn - 1), (LocalTime{2026, 10, 25, 2, 59, 59, 0}));
  EXPECT_EQ(berlin.local(kBerlinAutumn), (LocalTime{2026, 10, 25, 2, 0, 0, 0})) << "the hour repeats";
  EXPECT_EQ(berlin.offsetAt(kBerlinSpring - 1), 3600);
  EXPECT_EQ(berlin.offsetAt(kBerlinSpring), 7200);
  EXPECT_EQ(zone("UTC").local(-1), (LocalTime{1969, 12, 31, 23, 59, 59, 3}));
}

TEST(Zone, NextTimeKeepsTheLocalHourAcrossChanges) {
  const Zone berlin = zone("Europe/Berlin");
  // 09:00 local each day: 08:00 UTC before the spring change, 07:00 after.
  const int64_t saturday9 = berlin.toUnix({2026, 3, 28, 9, 0, 0});
  EXPECT_EQ(berlin.nextAt(saturday9 - 1, 9, 0), saturday9) << "later today";
  EXPECT_EQ(berlin.nextAt(saturday9, 9, 0), saturday9 + 23 * 3600) << "strictly after: the next day, an hour shorter";
  EXPECT_EQ(berlin.local(berlin.nextAt(saturday9, 9, 0)).hour, 9);
  // Mondays only (bit 1): from Saturday to the 30th.
  EXPECT_EQ(berlin.nextAt(saturday9, 9, 0, 1u << 1), berlin.toUnix({2026, 3, 30, 9, 0, 0}));
  // The skipped 02:30 on the night of the change counts at 03:30.
  EXPECT_EQ(berlin.nextAt(saturday9, 2, 30), kBerlinSpring + 1800);
  EXPECT_EQ(berlin.nextAt(saturday9, 9, 0, 0), 0) << "no day allowed";
}

}  // namespace
