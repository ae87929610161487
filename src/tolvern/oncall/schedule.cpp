// The JSON of schedules and their overrides, who is on call at a moment,
// the handoffs of a stretch of time, and the check of a schedule.
#include "tolvern/oncall/schedule.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include <fmt/format.h>

#include "platform/text.h"
#include "platform/zone.h"
#include "tolvern/api/errors.h"
#include "tolvern/api/limits.h"

namespace tolvern {

using platform::json::Ordered;

namespace {
// The fields of an Override, in the order of its JSON; written and read alike.
template <class V, class R>
void overrideFields(V& v, R& o) {
  v.field("userId", o.UserID).field("from", o.From).field("to", o.To);
}
}  // namespace

void to_json(platform::json::Ordered& j, const Override& o) {
  platform::json::Writer w(j);
  overrideFields(w, o);
}

void readJSON(platform::json::Reader& r, Override& o) { overrideFields(r, o); }

namespace {
// The fields of a Schedule, in the order of its JSON; written and read alike.
template <class V, class R>
void scheduleFields(V& v, R& s) {
  v.field("id", s.ID).field("name", s.Name).field("members", s.Members);
  v.field("rotationHours", s.RotationHours).field("start", s.Start).field("overrides", s.Overrides);
  v.field("timezone", s.Timezone).field("notifyBeforeMin", s.NotifyBeforeMin);
}
}  // namespace

void to_json(platform::json::Ordered& j, const Schedule& s) {
  platform::json::Writer w(j);
  scheduleFields(w, s);
}

void readJSON(platform::json::Reader& r, Schedule& s) { scheduleFields(r, s); }

namespace {

bool isUTC(const std::string& zone) { return zone.empty() || zone == "UTC"; }

// The shift length in seconds, saturated at the largest value.
uint64_t shiftSeconds(int64_t rotationHours) {
  uint64_t out = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(rotationHours), uint64_t{3600}, &out)) return UINT64_MAX;
  return out;
}

// Instants a zoned rotation works with stay within about 4,000 years of
// 1970, where the zone database's calendar arithmetic holds; beyond, the
// edge stands for them.
constexpr int64_t kZonedRange = int64_t{1} << 37;
int64_t zonedClamp(int64_t t) { return std::clamp(t, -kZonedRange, kZonedRange); }

// Wall-clock seconds since 1970-01-01 00:00 as the fields of a local time
// (the day carries the whole days).
platform::LocalTime wallTime(int64_t wall) {
  const int64_t days = wall >= 0 ? wall / 86400 : (wall - 86399) / 86400;
  const int64_t rest = wall - days * 86400;
  platform::LocalTime l;
  l.day = static_cast<int>(1 + days);
  l.hour = static_cast<int>(rest / 3600);
  l.minute = static_cast<int>(rest / 60 % 60);
  l.second = static_cast<int>(rest % 60);
  return l;
}

// The shifts of a schedule with members and a positive rotation: shift k
// begins k shift lengths after the start. In UTC that is absolute time (the
// arithmetic of the first release, exact over the whole range); in another
// zone the length is wall-clock time from the start's wall-clock time, and
// each shift begins at the instant its wall-clock time has (platform::Zone
// decides skipped and repeated times).
class Rotation {
 public:
  explicit Rotation(const Schedule& s) : start_(s.Start), rotationHours_(s.RotationHours) {
    if (isUTC(s.Timezone)) return;
    auto zone = platform::Zone::find(s.Timezone);
    if (!zone) return;  // a stored zone the system no longer knows: UTC
    zone_ = *zone;
    zoned_ = true;
    start_ = zonedClamp(s.Start);
    shift_ = std::min(s.RotationHours, kZonedRange / 3600) * 3600;
    startWall_ = start_ + zone_.offsetAt(start_);
  }

  [[nodiscard]] int64_t start() const { return start_; }

  // The index of the shift that holds `t`, for t at or after the start.
  [[nodiscard]] uint64_t index(int64_t t) const {
    if (!zoned_) return (static_cast<uint64_t>(t) - static_cast<uint64_t>(start_)) / shiftSeconds(rotationHours_);
    t = zonedClamp(t);
    const int64_t elapsed = t + zone_.offsetAt(t) - startWall_;
    uint64_t k = elapsed > 0 ? static_cast<uint64_t>(elapsed / shift_) : 0;
    // The wall clock gives the shift but for the hours a change moves.
    while (k > 0 && begin(k) > t) --k;
    while (begin(k + 1) <= t) ++k;
    return k;
  }

  // The first second of shift k; INT64_MAX when it lies beyond range.
  [[nodiscard]] int64_t begin(uint64_t k) const {
    if (!zoned_) {
      uint64_t offset = 0;
      int64_t out = 0;
      if (__builtin_mul_overflow(k, shiftSeconds(rotationHours_), &offset) || offset > uint64_t{INT64_MAX} ||
          __builtin_add_overflow(start_, static_cast<int64_t>(offset), &out)) {
        return INT64_MAX;
      }
      return out;
    }
    if (k > static_cast<uint64_t>(4 * kZonedRange / shift_)) return INT64_MAX;
    const int64_t wall = startWall_ + static_cast<int64_t>(k) * shift_;
    if (wall > 2 * kZonedRange) return INT64_MAX;
    return zone_.toUnix(wallTime(wall));
  }

 private:
  platform::Zone zone_;
  bool zoned_ = false;
  int64_t start_;
  int64_t rotationHours_;
  int64_t shift_ = 0;      // zoned: wall-clock seconds per shift
  int64_t startWall_ = 0;  // zoned: the start's wall-clock seconds
};

// The most shift beginnings one look at the handoffs walks through.
constexpr size_t kMaxShiftsScanned = 10000;

constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

}  // namespace

std::string Schedule::OnCall(int64_t t) const {
  for (auto it = Overrides.rbegin(); it != Overrides.rend(); ++it) {
    if (it->From <= t && t < it->To) return it->UserID;
  }
  if (Members.empty()) return "";
  if (RotationHours <= 0 || t < Start) return Members.front();
  const Rotation rotation(*this);
  if (t < rotation.start()) return Members.front();
  return Members[rotation.index(t) % Members.size()];
}

int64_t Schedule::oneShiftAfter(int64_t t) const {
  if (!isUTC(Timezone) && RotationHours > 0) {
    if (auto zone = platform::Zone::find(Timezone)) {
      const int64_t at = zonedClamp(t);
      const int64_t shift = std::min(RotationHours, kZonedRange / 3600) * 3600;
      return zone->toUnix(wallTime(at + zone->offsetAt(at) + shift));
    }
  }
  int64_t shift = 0;
  int64_t out = 0;
  if (__builtin_mul_overflow(RotationHours, int64_t{3600}, &shift) || __builtin_add_overflow(t, shift, &out)) {
    return RotationHours < 0 ? INT64_MIN : INT64_MAX;
  }
  return out;
}

std::vector<Handoff> Schedule::handoffs(int64_t after, int64_t until, size_t max) const {
  std::vector<Handoff> out;
  if (until <= after || max == 0) return out;
  std::vector<int64_t> moments;
  auto consider = [&](int64_t t) {
    if (t > after && t <= until) moments.push_back(t);
  };
  for (const auto& o : Overrides) {
    consider(o.From);
    consider(o.To);
  }
  // With one member the rotation never changes hands; overrides still may.
  if (Members.size() > 1 && RotationHours > 0) {
    const Rotation rotation(*this);
    // Before the start the first member is on call, as in the first shift.
    uint64_t k = after < rotation.start() ? 1 : rotation.index(after) + 1;
    for (size_t n = 0; n < kMaxShiftsScanned; ++n, ++k) {
      const int64_t at = rotation.begin(k);
      if (at > until) break;
      consider(at);
    }
  }
  std::sort(moments.begin(), moments.end());
  moments.erase(std::unique(moments.begin(), moments.end()), moments.end());
  for (int64_t at : moments) {
    std::string from = OnCall(at - 1);
    std::string to = OnCall(at);
    if (from == to) continue;
    out.push_back(Handoff{at, std::move(from), std::move(to)});
    if (out.size() == max) break;
  }
  return out;
}

std::string Schedule::localText(int64_t t) const {
  auto zone = platform::Zone::find(Timezone);
  const platform::Zone z = zone ? *zone : platform::Zone();
  const platform::LocalTime l = z.local(zonedClamp(t));
  return fmt::format("{} {:04}-{:02}-{:02} {:02}:{:02} {}", kWeekdays[l.weekday % 7], l.year, l.month, l.day, l.hour,
                     l.minute, z.name());
}

platform::Status prepareSchedule(Schedule& s, const std::string& id, int64_t now) {
  s.ID = id;
  if (platform::trimSpace(s.Name).empty()) return errors::kScheduleName.unexpected();
  if (s.RotationHours <= 0) s.RotationHours = 168;
  if (s.Start == 0) s.Start = now;
  for (const auto& o : s.Overrides) {
    if (o.From >= o.To) return errors::kOverrideOrder.unexpected();
  }
  if (s.NotifyBeforeMin < 0 || s.NotifyBeforeMin > kMaxNotifyBeforeMin) return errors::kNotifyBefore.unexpected();
  s.Timezone = std::string(platform::trimSpace(s.Timezone));
  if (s.Timezone.empty()) s.Timezone = "UTC";
  if (auto ok = limits::checkLength("name", s.Name, limits::kName); !ok) return ok;
  if (auto ok = limits::checkEach("members", s.Members, limits::kName); !ok) return ok;
  for (const auto& o : s.Overrides) {
    if (auto ok = limits::checkLength("overrides.userId", o.UserID, limits::kName); !ok) return ok;
  }
  if (auto ok = limits::checkLength("timezone", s.Timezone, limits::kName); !ok) return ok;
  if (!platform::Zone::find(s.Timezone)) return tl::unexpected(errors::unknownTimezone(s.Timezone));
  return {};
}
}  // namespace tolvern
