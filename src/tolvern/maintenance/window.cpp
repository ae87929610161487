// The maintenance window's JSON, its check, and its spans in time
// (window.h).
#include "tolvern/maintenance/window.h"

#include <algorithm>
#include <array>
#include <set>

#include "platform/text.h"
#include "tolvern/api/errors.h"
#include "tolvern/api/limits.h"

namespace tolvern {

namespace {

// The fields of a MaintenanceWindow, in the order of its JSON; written and
// read alike.
template <class V, class R>
void windowFields(V& v, R& w) {
  // A new member needs its entry here or it is neither stored nor read back: to_json and readJSON
  // both go through this one list.
  v.field("id", w.ID).field("title", w.Title).field("description", w.Description).field("repeat", w.Repeat);
  v.field("start", w.Start).field("end", w.End);
  v.field("days", w.Days).field("time", w.Time).field("durationMin", w.DurationMin).field("timezone", w.Timezone);
  v.field("allMonitors", w.AllMonitors).field("monitors", w.Monitors).field("created", w.Created);
}

// A name's position is its day number and so its bit in weekdays_; reordering the names would move
// stored windows to other days.
constexpr std::array<std::string_view, 7> kDayNames = {"sunday",   "monday", "tuesday", "wednesday",
                                                       "thursday", "friday", "saturday"};

// The day's number (0 Sunday) of "mon" or "monday" in any case; -1 otherwise.
int dayNumber(std::string_view text) {
  const std::string lower = platform::asciiLower(platform::trimSpace(text));
  for (size_t i = 0; i < kDayNames.size(); ++i) {
    // Just the full name or its first three letters match: " Tue " gives 2, "tues" gives -1.
    if (lower == kDayNames[i] || lower == kDayNames[i].substr(0, 3)) return static_cast<int>(i);
  }
  return -1;
}

// "HH:MM" with two digits each, 00:00 to 23:59.
bool parseTime(std::string_view text, int& hour, int& minute) {
  // The length is settled first, so the fixed positions read below exist; "9:30" fails here.
  if (text.size() != 5 || text[2] != ':') return false;
  for (size_t i : {0, 1, 3, 4}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  hour = (text[0] - '0') * 10 + (text[1] - '0');
  minute = (text[3] - '0') * 10 + (text[4] - '0');
  // Both outputs are already written when the range fails ("24:00" leaves hour at 24), so a caller
  // must not use them after false.
  return hour < 24 && minute < 60;
}

// Instants a weekly rule is asked about stay within about 4,000 years of
// 1970, where the zone database's calendar arithmetic holds.
constexpr int64_t kZonedRange = int64_t{1} << 37;
// Also keeps the subtraction of a span's length in WindowRule::spans far from overflow, whatever
// instant is asked.
int64_t clampTime(int64_t t) { return std::clamp(t, -kZonedRange, kZonedRange); }

}  // namespace

bool MaintenanceWindow::covers(const std::string& monitorID) const {
  return AllMonitors || std::find(Monitors.begin(), Monitors.end(), monitorID) != Monitors.end();
}

void to_json(platform::json::Ordered& j, const MaintenanceWindow& w) {
  platform::json::Writer out(j);
  windowFields(out, w);
}

void readJSON(platform::json::Reader& r, MaintenanceWindow& w) { windowFields(r, w); }

// Normalizes `w` in place while checking it, so after an error it may be half changed and should
// not be stored. Fields belonging to the other kind of repeat are cleared.
platform::Status prepareWindow(MaintenanceWindow& w, const std::string& id, int64_t now,
                               const MaintenanceWindow* stored) {
  w.ID = id;
  w.Title = std::string(platform::trimSpace(w.Title));
  if (w.Title.empty()) return errors::kMaintenanceTitle.unexpected();
  if (auto ok = limits::checkLengths({{"title", w.Title, limits::kLine},
                                      {"description", w.Description, limits::kDetail}});
      !ok) {
    return ok;
  }
  w.Repeat = platform::asciiLower(platform::trimSpace(w.Repeat));
  if (w.Repeat.empty()) w.Repeat = "once";
  if (w.Repeat == "once") {
    if (w.Start <= 0) return errors::kMaintenanceStart.unexpected();
    if (w.End <= w.Start) return errors::kMaintenanceEnd.unexpected();
    w.Days.clear();
    w.Time.clear();
    w.DurationMin = 0;
    w.Timezone.clear();
  } else if (w.Repeat == "weekly") {
    // The set drops duplicates and sorts from Sunday: "Friday", "mon", "MON" become 1 and 5,
    // stored as "mon", "fri".
    std::set<int> days;
    for (const std::string& d : w.Days) {
      const int n = dayNumber(d);
      if (n < 0) return errors::kMaintenanceDays.unexpected();
      days.insert(n);
    }
    if (days.empty()) return errors::kMaintenanceDays.unexpected();
    w.Days.clear();
    for (int n : days) w.Days.emplace_back(kDayNames[static_cast<size_t>(n)].substr(0, 3));
    w.Time = std::string(platform::trimSpace(w.Time));
    int hour = 0, minute = 0;
    if (!parseTime(w.Time, hour, minute)) return errors::kMaintenanceTime.unexpected();
    if (w.DurationMin < 1 || w.DurationMin > kMaxMaintenanceMin) return errors::kMaintenanceDuration.unexpected();
    w.Timezone = std::string(platform::trimSpace(w.Timezone));
    if (auto ok = limits::checkLength("timezone", w.Timezone, limits::kName); !ok) return ok;
    if (w.Timezone.empty()) w.Timezone = "UTC";
    // The zone found is not kept; the lookup refuses an unknown name now, since WindowRule::of
    // would fail on it at each later read.
    if (!platform::Zone::find(w.Timezone)) return tl::unexpected(errors::unknownTimezone(w.Timezone));
    w.Start = 0;
    w.End = 0;
  } else {
    return errors::kMaintenanceRepeat.unexpected();
  }
  if (w.AllMonitors) {
    w.Monitors.clear();
  } else {
    std::vector<std::string> ids;
    std::set<std::string> seen;
    for (const std::string& raw : w.Monitors) {
      std::string m(platform::trimSpace(raw));
      if (m.empty()) return errors::kMaintenanceMonitorID.unexpected();
      if (auto ok = limits::checkLength("monitors", m, limits::kName); !ok) return ok;
      // Keeps the first of equal identifiers, in the order given; insert copies `m` before it is
      // moved from.
      if (seen.insert(m).second) ids.push_back(std::move(m));
    }
    if (ids.empty()) return errors::kMaintenanceMonitors.unexpected();
    w.Monitors = std::move(ids);
  }
  // An update keeps the first creation time, because Maintenance::events tells "scheduled" by it
  // and a new one would announce the window again.
  w.Created = stored != nullptr && stored->Created > 0 ? stored->Created : now;
  return {};
}

// Weekly rules are checked again because Maintenance::rules builds them straight from decoded
// documents. A one-time window is taken as it is, with no zone or weekdays set.
platform::Result<WindowRule> WindowRule::of(MaintenanceWindow w) {
  WindowRule rule(std::move(w));
  if (rule.w_.Repeat != "weekly") return rule;
  auto zone = platform::Zone::find(rule.w_.Timezone);
  if (!zone) return tl::unexpected(zone.error());
  rule.zone_ = *zone;
  for (const std::string& d : rule.w_.Days) {
    const int n = dayNumber(d);
    // Monday and Friday give bits 2 and 32, a mask of 34. Unknown names are passed over; the rule
    // fails only when no day is left.
    if (n >= 0) rule.weekdays_ |= 1u << static_cast<unsigned>(n);
  }
  // parseTime is more than a check here: it fills the hour_ and minute_ that spans uses.
  if (rule.weekdays_ == 0 || !parseTime(rule.w_.Time, rule.hour_, rule.minute_) || rule.w_.DurationMin < 1 ||
      rule.w_.DurationMin > kMaxMaintenanceMin) {
    return platform::invalid("maintenance window " + platform::quote(rule.w_.Title) + " has no valid weekly rule");
  }
  return rule;
}

std::vector<Span> WindowRule::spans(int64_t from, int64_t to, size_t max) const {
  std::vector<Span> out;
  if (to <= from || max == 0) return out;
  if (w_.Repeat != "weekly") {
    // Both ranges are half-open: a window from 100 to 200 is not in [200, 300).
    if (w_.Start < to && w_.End > from) out.push_back(Span{w_.Start, w_.End});
    return out;
  }
  from = clampTime(from);
  to = clampTime(to);
  // A span that overlaps `from` started less than its duration before it.
  const int64_t length = w_.DurationMin * 60;
  // For a 120-minute window at 23:00 asked about from 00:30, the search begins at 22:30 and finds
  // the span already running.
  int64_t at = zone_.nextAt(from - length, hour_, minute_, weekdays_);
  while (at != 0 && at < to && out.size() < max) {
    out.push_back(Span{at, at + length});
    // The loop needs nextAt to give an instant later than its argument, and takes 0 as no further
    // start.
    at = zone_.nextAt(at, hour_, minute_, weekdays_);
  }
  return out;
}

// A span in force at `t` counts, with its start in the past; one ending exactly at `t` does not.
std::optional<Span> WindowRule::firstEndingAfter(int64_t t) const {
  // A weekly window has a span within every eight days.
  auto found = spans(t, w_.Repeat == "weekly" ? t + 8 * 86400 + w_.DurationMin * 60 : kZonedRange, 1);
  if (found.empty()) return std::nullopt;
  return found.front();
}

}  // namespace tolvern
