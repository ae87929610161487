// The JSON of policies, steps, schedules and overrides, and their checks.
#include "tolvern/oncall/oncall_records.h"

#include <climits>
#include <cstdint>

#include "platform/text.h"

namespace tolvern {

using platform::json::Ordered;

// Converts steps, policies, overrides and schedules to and from JSON, works out who a schedule has
// on call at a given second, and checks policies and schedules. Each to_json and its readJSON
// spell the same keys separately, so a key changed in one must change in the other. OnCall and
// oneShiftAfter only read the schedule, and onCallNow chains them to name the next person. The
// prepare functions change the record they are given.
void to_json(Ordered& j, const Step& s) {
  j = Ordered{{"delayMin", s.DelayMin}, {"users", s.Users}, {"schedules", s.Schedules}};
}

void readJSON(platform::json::Reader& r, Step& s) {
  r.field("delayMin", s.DelayMin).field("users", s.Users).field("schedules", s.Schedules);
}

void to_json(Ordered& j, const Policy& p) {
  j = Ordered{{"id", p.ID}, {"name", p.Name}, {"steps", p.Steps}, {"repeatMin", p.RepeatMin}};
}

void readJSON(platform::json::Reader& r, Policy& p) {
  r.field("id", p.ID).field("name", p.Name).field("steps", p.Steps).field("repeatMin", p.RepeatMin);
}

void to_json(Ordered& j, const Override& o) { j = Ordered{{"userId", o.UserID}, {"from", o.From}, {"to", o.To}}; }

void readJSON(platform::json::Reader& r, Override& o) {
  r.field("userId", o.UserID).field("from", o.From).field("to", o.To);
}

void to_json(Ordered& j, const Schedule& s) {
  j = Ordered{{"id", s.ID},       {"name", s.Name},          {"members", s.Members}, {"rotationHours", s.RotationHours},
              {"start", s.Start}, {"overrides", s.Overrides}};
}

void readJSON(platform::json::Reader& r, Schedule& s) {
  r.field("id", s.ID).field("name", s.Name).field("members", s.Members);
  r.field("rotationHours", s.RotationHours).field("start", s.Start).field("overrides", s.Overrides);
}

namespace {
// The shift length in seconds, saturated at the largest value.
uint64_t shiftSeconds(int64_t rotationHours) {
  // Callers must pass a positive count: zero would give a zero divisor, and a negative one would
  // turn into a huge unsigned value.
  uint64_t out = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(rotationHours), uint64_t{3600}, &out)) return UINT64_MAX;
  return out;
}
}  // namespace

std::string Schedule::OnCall(int64_t t) const {
  // Walks backwards so that the later entry wins an overlap: with 100 to 200 followed by 150 to
  // 300, second 160 belongs to the second entry.
  for (auto it = Overrides.rbegin(); it != Overrides.rend(); ++it) {
    if (it->From <= t && t < it->To) return it->UserID;
  }
  if (Members.empty()) return "";
  // Must come before the division below, which needs a nonzero shift length and a t not before
  // Start.
  if (RotationHours <= 0 || t < Start) return Members.front();
  // t >= Start, so the difference fits an unsigned 64-bit value.
  const uint64_t elapsed = static_cast<uint64_t>(t) - static_cast<uint64_t>(Start);
  // With three members, 24-hour shifts and 300000 seconds elapsed, 300000 / 86400 is 3 and 3 % 3
  // is 0, so the first member is on again.
  return Members[(elapsed / shiftSeconds(RotationHours)) % Members.size()];
}

int64_t Schedule::oneShiftAfter(int64_t t) const {
  int64_t shift = 0;
  int64_t out = 0;
  if (__builtin_mul_overflow(RotationHours, int64_t{3600}, &shift) || __builtin_add_overflow(t, shift, &out)) {
    // The shift has the sign of RotationHours, so that sign tells which end of the range was
    // passed.
    return RotationHours < 0 ? INT64_MIN : INT64_MAX;
  }
  return out;
}

platform::Status prepareSchedule(Schedule& s, const std::string& id, int64_t now) {
  s.ID = id;
  if (platform::trimSpace(s.Name).empty()) return platform::invalid("give the schedule a name");
  if (s.RotationHours <= 0) s.RotationHours = 168;
  // Zero counts as unset, so a rotation cannot be stored as starting at Unix second 0.
  if (s.Start == 0) s.Start = now;
  for (const auto& o : s.Overrides) {
    // Equal ends are refused too, since OnCall treats To as exclusive and such an override would
    // cover no second.
    if (o.From >= o.To) return platform::invalid("an override must end after it starts");
  }
  return {};
}

platform::Status preparePolicy(Policy& p, const std::string& id) {
  p.ID = id;
  if (platform::trimSpace(p.Name).empty()) return platform::invalid("give the policy a name");
  if (p.Steps.empty()) return platform::invalid("a policy needs at least one step");
  return {};
}

}  // namespace tolvern
