// Named time zones (the IANA database the system keeps in
// /usr/share/zoneinfo): local wall-clock time in a zone and back, for rules
// that a person states in their own time ("every Monday at 09:00 in
// Europe/Berlin") and that must hold across daylight-saving changes.
//
// Turning a wall-clock time into an instant has two awkward cases, and both
// are decided here once: a time that does not exist (skipped by a change
// forward, 02:30 on the spring night) is the instant the same distance past
// the change, that is 03:30 in the new offset; a time that exists twice
// (repeated by a change back) is its first occurrence.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace date {
class time_zone;
}

namespace platform {

// A wall-clock time; `weekday` is 0 for Sunday to 6 for Saturday and is
// ignored when turning a time into an instant.
struct LocalTime {
  int year = 1970;
  int month = 1;  // 1 to 12
  int day = 1;    // 1 to 31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int weekday = 4;
  bool operator==(const LocalTime&) const = default;
};

class Zone {
 public:
  // UTC.
  Zone();

  // The zone of an IANA name ("Europe/Berlin", "UTC"); an error naming it
  // when the system's database does not know it. An empty name is UTC.
  static Result<Zone> find(std::string_view name);

  [[nodiscard]] const std::string& name() const { return name_; }

  // The wall-clock time at Unix second `t`.
  [[nodiscard]] LocalTime local(int64_t t) const;
  // The Unix second of a wall-clock time, with the rules of the header for
  // skipped and repeated times. Fields out of range are carried over
  // (day 32 of January is the 1st of February), so that callers may add
  // days to a date without counting months.
  [[nodiscard]] int64_t toUnix(const LocalTime& l) const;
  // The offset from UTC at `t` in seconds (+3600 for CET).
  [[nodiscard]] int64_t offsetAt(int64_t t) const;

  // The first instant after `t` (strictly) whose wall-clock time is
  // hour:minute on a day allowed by `weekdays` (bit 0 Sunday to bit 6
  // Saturday; 0 allows none and gives 0). A skipped time counts on its day
  // as the instant toUnix gives it.
  [[nodiscard]] int64_t nextAt(int64_t t, int hour, int minute, unsigned weekdays = 0x7f) const;

 private:
  explicit Zone(const date::time_zone* tz);
  const date::time_zone* tz_ = nullptr;  // null: UTC
  std::string name_ = "UTC";
};

}  // namespace platform
