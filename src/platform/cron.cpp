// Cron schedules: the reading of the five fields and the search for the
// next wall-clock minute of a schedule, turned into an instant by the zone.
#include "platform/cron.h"

#include <array>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "platform/text.h"

namespace platform {

namespace {

constexpr int64_t kDay = 86400;
// Longer than any daylight-saving change (an hour almost everywhere, half
// an hour or two in a few zones), so that a search that starts this far
// before a time, or goes on this far past a candidate, sees every wall-clock
// time that a change moves past another.
constexpr int64_t kShift = 3 * 3600;
// A schedule parse accepts comes round at least once in eight years (the
// 29th of February); the search gives up after ten.
constexpr int64_t kHorizon = 3660 * kDay;

constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kDayNames = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
// The longest month of each, February in a leap year.
constexpr std::array<int, 13> kMonthDays = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

struct FieldSpec {
  std::string_view name;  // as the messages name it
  int lo, hi;
  const std::string_view* names = nullptr;  // names of lo, lo + 1, ...
  size_t nameCount = 0;
  int nameBase = 0;           // the value of the first name
  std::string_view nameKind;  // "a month name"
};

constexpr std::array<FieldSpec, 5> kFields = {{
    {"minute", 0, 59, nullptr, 0, 0, ""},
    {"hour", 0, 23, nullptr, 0, 0, ""},
    {"day-of-month", 1, 31, nullptr, 0, 0, ""},
    {"month", 1, 12, kMonthNames.data(), kMonthNames.size(), 1, "a month name"},
    {"day-of-week", 0, 7, kDayNames.data(), kDayNames.size(), 0, "a day name"},
}};

int64_t floorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// A wall-clock time, in seconds since 1970-01-01 00:00 of the wall clock.
LocalTime localOf(int64_t wall) {
  const int64_t days = floorDiv(wall, kDay);
  const int64_t rest = wall - days * kDay;
  const std::chrono::sys_days d{std::chrono::days(days)};
  const std::chrono::year_month_day ymd{d};
  LocalTime l;
  l.year = int(ymd.year());
  l.month = int(unsigned(ymd.month()));
  l.day = int(unsigned(ymd.day()));
  l.weekday = int(std::chrono::weekday(d).c_encoding());
  l.hour = int(rest / 3600);
  l.minute = int(rest / 60 % 60);
  l.second = int(rest % 60);
  return l;
}

// A number or name of the field, or the error saying why not.
Result<int> valueOf(std::string_view text, const FieldSpec& f) {
  if (text.empty()) return invalid(fmt::format("in the {} field, a number is missing", f.name));
  if (text.find_first_not_of("0123456789") == std::string_view::npos) {
    auto n = text.size() <= 9 ? parseInt64(text) : std::nullopt;
    if (!n || *n < f.lo || *n > f.hi) {
      return invalid(fmt::format("in the {} field, {} is out of range {}-{}", f.name, text, f.lo, f.hi));
    }
    return int(*n);
  }
  const std::string lower = asciiLower(text);
  for (size_t i = 0; i < f.nameCount; ++i) {
    if (f.names[i] == lower) return f.nameBase + int(i);
  }
  if (f.names != nullptr) {
    return invalid(fmt::format("in the {} field, \"{}\" is not a number or {}", f.name, text, f.nameKind));
  }
  return invalid(fmt::format("in the {} field, \"{}\" is not a number", f.name, text));
}

// Sets the bits of one field; `restricted` tells whether it does not start
// with "*" (the rule of the two day fields).
template <size_t N>
Status readField(std::string_view text, const FieldSpec& f, std::bitset<N>& bits, bool& restricted) {
  restricted = text.front() != '*';
  const bool weekday = f.hi == 7;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view item = text.substr(start, comma - start);
    start = comma + 1;
    if (item.empty()) return invalid(fmt::format("in the {} field, an item of the list is empty", f.name));
    const size_t slash = item.find('/');
    const std::string_view base = item.substr(0, slash);
    int lo = f.lo, hi = f.hi, step = 1;
    if (slash != std::string_view::npos) {
      const std::string_view s = item.substr(slash + 1);
      const int span = weekday ? 7 : f.hi - f.lo + 1;
      auto n = !s.empty() && s.size() <= 9 && s.find_first_not_of("0123456789") == std::string_view::npos
                   ? parseInt64(s)
                   : std::nullopt;
      if (!n || *n < 1 || *n > span) {
        return invalid(fmt::format("in the {} field, the step \"{}\" is not a number from 1 to {}", f.name, s, span));
      }
      step = int(*n);
    }
    if (base != "*") {
      const size_t dash = base.find('-');
      auto first = valueOf(base.substr(0, dash), f);
      if (!first) return tl::unexpected(first.error());
      lo = *first;
      if (dash != std::string_view::npos) {
        auto last = valueOf(base.substr(dash + 1), f);
        if (!last) return tl::unexpected(last.error());
        hi = *last;
        // "fri-sun": Sunday ends a range as 7.
        if (weekday && hi == 0 && lo > 0) hi = 7;
        if (hi < lo) {
          return invalid(fmt::format("in the {} field, the range {} runs backwards", f.name, base));
        }
      } else if (slash == std::string_view::npos) {
        hi = lo;
      }
    }
    for (int v = lo; v <= hi; v += step) bits.set(size_t(weekday && v == 7 ? 0 : v));
  }
  return {};
}

}  // namespace

Result<Cron> Cron::parse(std::string_view expression) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < expression.size()) {
    const size_t from = expression.find_first_not_of(" \t", i);
    if (from == std::string_view::npos) break;
    const size_t to = std::min(expression.find_first_of(" \t", from), expression.size());
    fields.push_back(expression.substr(from, to - from));
    i = to;
  }
  if (fields.size() != kFields.size()) {
    return invalid(
        fmt::format("a cron expression has five fields (minute hour day-of-month month day-of-week), this one has {}",
                    fields.size()));
  }
  Cron c;
  bool restricted = false;
  if (auto ok = readField(fields[0], kFields[0], c.minutes_, restricted); !ok) return tl::unexpected(ok.error());
  if (auto ok = readField(fields[1], kFields[1], c.hours_, restricted); !ok) return tl::unexpected(ok.error());
  if (auto ok = readField(fields[2], kFields[2], c.days_, c.daysRestricted_); !ok) return tl::unexpected(ok.error());
  if (auto ok = readField(fields[3], kFields[3], c.months_, restricted); !ok) return tl::unexpected(ok.error());
  if (auto ok = readField(fields[4], kFields[4], c.weekdays_, c.weekdaysRestricted_); !ok) {
    return tl::unexpected(ok.error());
  }
  // Only the day of the month can rule every day out: a day of the week
  // comes every week, and with both restricted either will do.
  if (!(c.daysRestricted_ && c.weekdaysRestricted_)) {
    bool some = false;
    for (int m = 1; m <= 12 && !some; ++m) {
      for (int d = 1; d <= kMonthDays[size_t(m)] && !some; ++d) some = c.months_[size_t(m)] && c.days_[size_t(d)];
    }
    if (!some) return invalid("in the day-of-month field, no day falls in a month of the month field");
  }
  return c;
}

bool Cron::dayMatches(int day, int weekday) const {
  if (daysRestricted_ && weekdaysRestricted_) return days_[size_t(day)] || weekdays_[size_t(weekday)];
  return days_[size_t(day)] && weekdays_[size_t(weekday)];
}

bool Cron::matches(const LocalTime& l) const {
  return months_[size_t(l.month)] && dayMatches(l.day, l.weekday) && hours_[size_t(l.hour)] &&
         minutes_[size_t(l.minute)];
}

std::optional<int64_t> Cron::nextWall(int64_t wall, int64_t limit) const {
  while (wall <= limit) {
    const LocalTime l = localOf(wall);
    const int64_t dayStart = floorDiv(wall, kDay) * kDay;
    if (!months_[size_t(l.month)]) {
      // The first of the next month.
      const std::chrono::year_month_day ymd{std::chrono::year(l.year), std::chrono::month(unsigned(l.month)),
                                            std::chrono::day(1)};
      const std::chrono::sys_days next{ymd + std::chrono::months(1)};
      wall = int64_t(next.time_since_epoch().count()) * kDay;
      continue;
    }
    if (!dayMatches(l.day, l.weekday)) {
      wall = dayStart + kDay;
      continue;
    }
    if (!hours_[size_t(l.hour)]) {
      wall = dayStart + int64_t(l.hour + 1) * 3600;
      continue;
    }
    int minute = l.minute;
    while (minute < 60 && !minutes_[size_t(minute)]) ++minute;
    if (minute == 60) {
      wall = dayStart + int64_t(l.hour + 1) * 3600;
      continue;
    }
    return dayStart + int64_t(l.hour) * 3600 + int64_t(minute) * 60;
  }
  return std::nullopt;
}

std::optional<int64_t> Cron::next(int64_t t, const Zone& zone) const {
  auto wallOf = [&zone](int64_t u) { return u + zone.offsetAt(u); };
  // Wall-clock times map to instants in order, except that the times just
  // after a change forward map onto the same instants as the skipped ones
  // before them. So the search starts early enough to see skipped times
  // that lie after `t`, and does not stop at the first candidate while a
  // change near it could put a later wall-clock time before it.
  const bool settled = zone.offsetAt(t - kShift) == zone.offsetAt(t);
  int64_t from = settled ? wallOf(t) + 1 : wallOf(t - kShift);
  from = floorDiv(from + 59, 60) * 60;
  const int64_t limit = wallOf(t) + kHorizon;
  std::optional<int64_t> best;
  int64_t bestWall = 0;
  for (auto w = nextWall(from, limit); w; w = nextWall(*w + 60, limit)) {
    const int64_t at = zone.toUnix(localOf(*w));
    if (at > t && (!best || at < *best)) {
      best = at;
      bestWall = *w;
      if (zone.offsetAt(at - kShift) == zone.offsetAt(at + kShift)) break;
    }
    if (best && *w >= bestWall + kShift) break;
  }
  return best;
}

}  // namespace platform
