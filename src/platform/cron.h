// Cron schedules: the five-field expressions of the crontab ("*/15 9-17 * *
// mon-fri") and the next time such a schedule comes round in a named time
// zone (platform/zone.h), for rules of the form "this job runs at these
// wall-clock times, so its signal is due then".
//
// The fields are minute (0-59), hour (0-23), day of month (1-31), month
// (1-12 or jan-dec) and day of week (0-7 or sun-sat; 0 and 7 are Sunday).
// Each is a comma-separated list of items: "*", a number or name, a range
// "a-b", each optionally followed by a step "/n" ("a/n" runs from a to the
// end of the field). When both day fields are restricted (neither is a lone
// "*"), a day that matches either counts; otherwise both must match.
//
// Across daylight-saving changes a schedule is a set of wall-clock times,
// each counted once: a time that a change forward skips counts at the
// instant Zone::toUnix gives it (02:30 on the spring night is 03:30), and a
// time that a change back repeats counts at its first occurrence only, as a
// cron daemon runs a job once that night.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/zone.h"

namespace platform {

class Cron {
 public:
  // The schedule of an expression; an error naming the field and what was
  // wrong with it ("in the hour field, 25 is out of range 0-23"). A
  // schedule that can never come round (the 30th of February) is refused.
  static Result<Cron> parse(std::string_view expression);

  // Whether the wall-clock minute of `l` (its seconds ignored) is one of the
  // schedule's; `l.weekday` must be that of its date.
  [[nodiscard]] bool matches(const LocalTime& l) const;

  // The first instant strictly after `t` at which the schedule comes round
  // in `zone`. nullopt only for a schedule so rare that it does not come
  // round within ten years (which parse never makes).
  [[nodiscard]] std::optional<int64_t> next(int64_t t, const Zone& zone) const;

 private:
  // The first wall-clock minute, in seconds since 1970-01-01 00:00 of the
  // wall clock, at or after `wall` (itself a whole minute) that matches;
  // nullopt past `limit`.
  [[nodiscard]] std::optional<int64_t> nextWall(int64_t wall, int64_t limit) const;
  [[nodiscard]] bool dayMatches(int day, int weekday) const;

  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_;     // 1 to 31
  std::bitset<13> months_;   // 1 to 12
  std::bitset<7> weekdays_;  // 0 Sunday to 6 Saturday
  bool daysRestricted_ = false;
  bool weekdaysRestricted_ = false;
};

}  // namespace platform
