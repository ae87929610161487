// Cron schedules: the next time of a schedule in Berlin and New York across
// the spring and autumn changes of 2026 (the skipped hour counted shifted,
// the repeated hour once), steps and lists, the rule of the two day fields,
// and bad expressions refused with the field and what was wrong.
#include "platform/cron.h"

#include <gtest/gtest.h>

namespace {

using platform::Cron;
using platform::Zone;

Zone zone(std::string_view name) {
  auto z = Zone::find(name);
  EXPECT_TRUE(z) << name;
  return z ? *z : Zone();
}

TEST(Cron, NextRunInZonesAcrossDaylightSavingChanges) {
  struct Case {
    const char* expression;
    const char* zone;
    int64_t after;
    int64_t next;
    const char* why;
  };
  // Every time below is written as its wall-clock time in the case's zone.
  const Case cases[] = {
      // Berlin: 2026-03-29 02:00 CET becomes 03:00 CEST.
      {"30 2 * * *", "Europe/Berlin", 1774695600 /* 28 Mar 12:00 */, 1774747800 /* 29 Mar 03:30 CEST */,
       "the skipped 02:30 counts as far past the change"},
      {"30 2 * * *", "Europe/Berlin", 1774746900 /* 29 Mar 03:15 CEST */, 1774747800 /* 03:30 CEST */,
       "the skipped 02:30 is still ahead of 03:15, just after the change"},
      {"30 2 * * *", "Europe/Berlin", 1774747800 /* 03:30 CEST */, 1774830600 /* 30 Mar 02:30 CEST */,
       "once it has come, the next is the next night's, 23 hours on"},
      {"*/15 * * * *", "Europe/Berlin", 1774745400 /* 01:50 CET */, 1774746000 /* 03:00 CEST */,
       "02:00 does not exist: the change itself"},
      {"*/15 * * * *", "Europe/Berlin", 1774746000 /* 03:00 CEST */, 1774746900 /* 03:15 CEST */,
       "every quarter of an hour of real time goes on after it"},
      {"0 9 * * *", "Europe/Berlin", 1774684800 /* 28 Mar 09:00 CET */, 1774767600 /* 29 Mar 09:00 CEST */,
       "the same local hour, 23 hours later"},
      // Berlin: 2026-10-25 03:00 CEST becomes 02:00 CET.
      {"30 2 * * *", "Europe/Berlin", 1792879200 /* 25 Oct 00:00 */, 1792888200 /* 02:30 CEST */,
       "a repeated time: its first occurrence"},
      {"30 2 * * *", "Europe/Berlin", 1792888200 /* 02:30 CEST */, 1792978200 /* 26 Oct 02:30 CET */,
       "and only that one: not again at 02:30 CET"},
      {"*/15 * * * *", "Europe/Berlin", 1792889100 /* 02:45 CEST */, 1792893600 /* 03:00 CET */,
       "the repeated quarter hours are counted once, so 75 minutes pass"},
      // New York: 2026-03-08 02:00 EST becomes 03:00 EDT.
      {"30 2 * * *", "America/New_York", 1772902800 /* 7 Mar 12:00 */, 1772955000 /* 8 Mar 03:30 EDT */,
       "the skipped 02:30 counts at 03:30"},
      {"0 9 * * 1-5", "America/New_York", 1772805600 /* Fri 6 Mar 09:00 EST */, 1773061200 /* Mon 9 Mar 09:00 EDT */,
       "weekdays at 09:00: over the weekend of the change"},
      // New York: 2026-11-01 02:00 EDT becomes 01:00 EST.
      {"30 1 * * *", "America/New_York", 1793505600 /* 1 Nov 00:00 */, 1793511000 /* 01:30 EDT */, "the first 01:30"},
      {"30 1 * * *", "America/New_York", 1793511000 /* 01:30 EDT */, 1793601000 /* 2 Nov 01:30 EST */,
       "not the second 01:30 an hour later"},
      // Steps and lists.
      {"*/15 9-17 * * 1-5", "Europe/Berlin", 1774630200 /* Fri 27 Mar 17:50 */, 1774854000 /* Mon 30 Mar 09:00 */,
       "office hours: past Friday's last quarter, over the weekend"},
      {"*/15 9-17 * * 1-5", "Europe/Berlin", 1774854300 /* Mon 09:05 */, 1774854900 /* 09:15 */, "the next quarter"},
      {"*/15 9-17 * * mon-fri", "Europe/Berlin", 1774885500 /* Mon 17:45 */, 1774940400 /* Tue 09:00 */,
       "17:45 is the last of the day"},
      {"0,30 */6 * * *", "UTC", 1798761540 /* 2026-12-31 23:59 */, 1798761600 /* 2027-01-01 00:00 */,
       "into the new year"},
      {"0,30 */6 * * *", "UTC", 1798761600, 1798761600 + 1800, "the list's second minute"},
      {"0,30 */6 * * *", "UTC", 1798761600 + 1800, 1798761600 + 6 * 3600, "the step of the hours"},
      {"0 0 29 feb *", "UTC", 1772323200 /* 2026-03-01 */, 1835395200 /* 2028-02-29 */, "the next leap day"},
      // Day of month and day of week: both restricted, either matches; a
      // field starting with "*" is not a restriction.
      {"0 12 1 * mon", "UTC", 1780315200 /* Mon 1 Jun */, 1780920000 /* Mon 8 Jun */, "the next Monday"},
      {"0 12 1 * mon", "UTC", 1782734400 /* Mon 29 Jun */, 1782907200 /* Wed 1 Jul */, "or the first of the month"},
      {"0 12 1 * *", "UTC", 1780315200, 1782907200, "the first only"},
      {"0 12 * * mon", "UTC", 1780315200, 1780920000, "Mondays only"},
      {"0 12 1-7 * mon", "UTC", 1780315200, 1780401600 /* Tue 2 Jun */, "the first seven days, not the first Monday"},
      {"0 12 */1 * mon", "UTC", 1780315200, 1780920000, "*/1 is every day: Mondays alone decide"},
      {"0 12 * * 7", "UTC", 1780315200, 1780315200 + 6 * 86400 /* Sun 7 Jun */, "7 is Sunday"},
      {"0 12 * * fri-sun", "UTC", 1780315200, 1780315200 + 4 * 86400 /* Fri 5 Jun */, "a range ending on Sunday"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.expression) + " in " + c.zone + ": " + c.why);
    auto cron = Cron::parse(c.expression);
    ASSERT_TRUE(cron) << cron.error().message;
    EXPECT_EQ(cron->next(c.after, zone(c.zone)), std::optional<int64_t>(c.next));
  }
}

// Every minute through both Berlin days of change in 2026, one step at a
// time: each next time lies after the one before, none is missed and none
// comes twice. The spring day has 23 hours of minutes (its skipped minutes
// are the instants of the hour after them), the autumn day 24 (the repeated
// hour once), however long it is.
TEST(Cron, EveryMinuteThroughTheChangesComesOnceAndInOrder) {
  const Zone berlin = zone("Europe/Berlin");
  auto cron = Cron::parse("* * * * *");
  ASSERT_TRUE(cron);
  const std::pair<int64_t, int> days[] = {{1774738800 /* 29 Mar */, 23 * 60}, {1792879200 /* 25 Oct */, 24 * 60}};
  for (const auto& [midnight, minutes] : days) {
    int64_t t = midnight - 1;
    int count = 0;
    while (true) {
      auto n = cron->next(t, berlin);
      ASSERT_TRUE(n);
      ASSERT_GT(*n, t);
      if (berlin.local(*n).day != berlin.local(midnight).day) break;
      t = *n;
      ++count;
    }
    EXPECT_EQ(count, minutes) << "the day of the change in month " << berlin.local(midnight).month;
  }
}

TEST(Cron, BadExpressionsNameTheFieldAndTheFault) {
  struct Case {
    const char* expression;
    const char* error;
  };
  const Case cases[] = {
      {"", "a cron expression has five fields (minute hour day-of-month month day-of-week), this one has 0"},
      {"* * * *", "a cron expression has five fields (minute hour day-of-month month day-of-week), this one has 4"},
      {"0 0 * * * *", "a cron expression has five fields (minute hour day-of-month month day-of-week), this one has 6"},
      {"60 * * * *", "in the minute field, 60 is out of range 0-59"},
      {"* 25 * * *", "in the hour field, 25 is out of range 0-23"},
      {"* * 0 * *", "in the day-of-month field, 0 is out of range 1-31"},
      {"* * * 13 *", "in the month field, 13 is out of range 1-12"},
      {"* * * * 8", "in the day-of-week field, 8 is out of range 0-7"},
      {"* * * * 99999999999", "in the day-of-week field, 99999999999 is out of range 0-7"},
      {"x * * * *", "in the minute field, \"x\" is not a number"},
      {"* * * foo *", "in the month field, \"foo\" is not a number or a month name"},
      {"* * * * monday", "in the day-of-week field, \"monday\" is not a number or a day name"},
      {"* 17-9 * * *", "in the hour field, the range 17-9 runs backwards"},
      {"*/0 * * * *", "in the minute field, the step \"0\" is not a number from 1 to 60"},
      {"*/x * * * *", "in the minute field, the step \"x\" is not a number from 1 to 60"},
      {"* */25 * * *", "in the hour field, the step \"25\" is not a number from 1 to 24"},
      {"1,,2 * * * *", "in the minute field, an item of the list is empty"},
      {"* * * * 1-", "in the day-of-week field, a number is missing"},
      {"0 0 30 2 *", "in the day-of-month field, no day falls in a month of the month field"},
      {"0 0 31 apr,jun,sep,nov *", "in the day-of-month field, no day falls in a month of the month field"},
  };
  for (const Case& c : cases) {
    auto cron = Cron::parse(c.expression);
    ASSERT_FALSE(cron) << '"' << c.expression << '"';
    EXPECT_EQ(cron.error().message, c.error) << '"' << c.expression << '"';
  }
  // Names in any case, blanks of any length, and the 30th of February when
  // the day of the week can match instead.
  for (const char* fine : {"0 9 * JAN-Mar Mon", " 0\t9  *  * * ", "0 0 30 2 fri", "5/15 * * * *"}) {
    EXPECT_TRUE(Cron::parse(fine)) << '"' << fine << '"';
  }
}

TEST(Cron, MatchesTheWallClockMinute) {
  auto cron = Cron::parse("5/15 9-17 * * 1-5");
  ASSERT_TRUE(cron);
  // Monday 30 March 2026.
  EXPECT_TRUE(cron->matches({2026, 3, 30, 9, 5, 0, 1}));
  EXPECT_TRUE(cron->matches({2026, 3, 30, 17, 50, 59, 1}));
  EXPECT_FALSE(cron->matches({2026, 3, 30, 9, 0, 0, 1})) << "5/15 starts at 5";
  EXPECT_FALSE(cron->matches({2026, 3, 30, 18, 5, 0, 1}));
  EXPECT_FALSE(cron->matches({2026, 3, 29, 9, 5, 0, 0})) << "a Sunday";
}

}  // namespace
