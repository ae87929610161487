// The JSON of policies, steps, schedules and overrides, and their checks.
#include "tolvern/oncall/oncall_records.h"

#include "platform/text.h"

namespace tolvern {

using platform::json::Ordered;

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

platform::Status prepareSchedule(Schedule& s, const std::string& id, int64_t now) {
  s.ID = id;
  if (platform::trimSpace(s.Name).empty()) return platform::invalid("give the schedule a name");
  if (s.RotationHours <= 0) s.RotationHours = 168;
  if (s.Start == 0) s.Start = now;
  for (const auto& o : s.Overrides) {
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
