// The JSON of schedules and their overrides, who is on call at a moment,
// and the check of a schedule.
#include "tolvern/oncall/schedule.h"

#include <climits>
#include <cstdint>

#include "platform/text.h"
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
}
}  // namespace

void to_json(platform::json::Ordered& j, const Schedule& s) {
  platform::json::Writer w(j);
  scheduleFields(w, s);
}

void readJSON(platform::json::Reader& r, Schedule& s) { scheduleFields(r, s); }

namespace {
// The shift length in seconds, saturated at the largest value.
uint64_t shiftSeconds(int64_t rotationHours) {
  uint64_t out = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(rotationHours), uint64_t{3600}, &out)) return UINT64_MAX;
  return out;
}
}  // namespace

std::string Schedule::OnCall(int64_t t) const {
  for (auto it = Overrides.rbegin(); it != Overrides.rend(); ++it) {
    if (it->From <= t && t < it->To) return it->UserID;
  }
  if (Members.empty()) return "";
  if (RotationHours <= 0 || t < Start) return Members.front();
  // t >= Start, so the difference fits an unsigned 64-bit value.
  const uint64_t elapsed = static_cast<uint64_t>(t) - static_cast<uint64_t>(Start);
  return Members[(elapsed / shiftSeconds(RotationHours)) % Members.size()];
}

int64_t Schedule::oneShiftAfter(int64_t t) const {
  int64_t shift = 0;
  int64_t out = 0;
  if (__builtin_mul_overflow(RotationHours, int64_t{3600}, &shift) || __builtin_add_overflow(t, shift, &out)) {
    return RotationHours < 0 ? INT64_MIN : INT64_MAX;
  }
  return out;
}

platform::Status prepareSchedule(Schedule& s, const std::string& id, int64_t now) {
  s.ID = id;
  if (platform::trimSpace(s.Name).empty()) return errors::kScheduleName.unexpected();
  if (s.RotationHours <= 0) s.RotationHours = 168;
  if (s.Start == 0) s.Start = now;
  for (const auto& o : s.Overrides) {
    if (o.From >= o.To) return errors::kOverrideOrder.unexpected();
  }
  if (auto ok = limits::checkLength("name", s.Name, limits::kName); !ok) return ok;
  if (auto ok = limits::checkEach("members", s.Members, limits::kName); !ok) return ok;
  for (const auto& o : s.Overrides) {
    if (auto ok = limits::checkLength("overrides.userId", o.UserID, limits::kName); !ok) return ok;
  }
  return {};
}
}  // namespace tolvern
