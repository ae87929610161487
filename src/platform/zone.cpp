// Named time zones over the date library's reading of the system's zone
// database.
#include "platform/zone.h"

#include <date/tz.h>

#include <chrono>
#include <exception>

#include <fmt/format.h>

namespace platform {

namespace {

using Seconds = std::chrono::seconds;
using SysSeconds = std::chrono::time_point<std::chrono::system_clock, Seconds>;
using LocalSeconds = date::local_time<Seconds>;

// The date of day number `days` since 1970-01-01 and its weekday.
void fillDate(LocalTime& l, date::days days) {
  const date::sys_days d{days};
  const date::year_month_day ymd{d};
  l.year = int(ymd.year());
  l.month = int(unsigned(ymd.month()));
  l.day = int(unsigned(ymd.day()));
  l.weekday = int(date::weekday{d}.c_encoding());
}

// Seconds since 1970-01-01 00:00 of the wall-clock time, fields carried over.
int64_t wallSeconds(const LocalTime& l) {
  // Normalise the month first, then let the day count carry the rest.
  int64_t months = int64_t(l.year) * 12 + (l.month - 1);
  const auto y = date::year{int(months >= 0 ? months / 12 : (months - 11) / 12)};
  const auto m = date::month{unsigned(months - int64_t(int(y)) * 12 + 1)};
  const date::sys_days first{y / m / date::day{1}};
  const int64_t days = first.time_since_epoch().count() + (l.day - 1);
  return days * 86400 + int64_t(l.hour) * 3600 + int64_t(l.minute) * 60 + l.second;
}

LocalTime fromWallSeconds(int64_t s) {
  LocalTime l;
  int64_t days = s >= 0 ? s / 86400 : (s - 86399) / 86400;
  int64_t rest = s - days * 86400;
  fillDate(l, date::days{days});
  l.hour = int(rest / 3600);
  l.minute = int(rest / 60 % 60);
  l.second = int(rest % 60);
  return l;
}

}  // namespace

Zone::Zone() = default;

Zone::Zone(const date::time_zone* tz) : tz_(tz), name_(std::string(tz->name())) {}

Result<Zone> Zone::find(std::string_view name) {
  if (name.empty() || name == "UTC") return Zone();
  try {
    return Zone(date::locate_zone(name));
  } catch (const std::exception&) {
    return invalid(fmt::format("unknown time zone \"{}\"", name));
  }
}

int64_t Zone::offsetAt(int64_t t) const {
  if (!tz_) return 0;
  return tz_->get_info(SysSeconds{Seconds{t}}).offset.count();
}

LocalTime Zone::local(int64_t t) const { return fromWallSeconds(t + offsetAt(t)); }

int64_t Zone::toUnix(const LocalTime& l) const {
  const int64_t wall = wallSeconds(l);
  if (!tz_) return wall;
  const auto info = tz_->get_info(LocalSeconds{Seconds{wall}});
  // `first` is the only offset of a unique time, the earlier occurrence's of
  // a repeated one, and the offset before the change of a skipped one, which
  // puts the time as far past the change as it was meant to be past the
  // last valid wall-clock second.
  return wall - info.first.offset.count();
}

int64_t Zone::nextAt(int64_t t, int hour, int minute, unsigned weekdays) const {
  if ((weekdays & 0x7f) == 0) return 0;
  LocalTime day = local(t);
  day.hour = hour;
  day.minute = minute;
  day.second = 0;
  // Eight days reach the same weekday again; the extra one covers a time
  // earlier today.
  for (int i = 0; i < 9; ++i) {
    LocalTime candidate = day;
    candidate.day += i;
    const int64_t at = toUnix(candidate);
    const LocalTime norm = fromWallSeconds(wallSeconds(candidate));
    if (at > t && (weekdays >> norm.weekday & 1u)) return at;
  }
  return 0;
}

}  // namespace platform
