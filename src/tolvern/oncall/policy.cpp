// The JSON of policies and their steps, and the check of a policy.
#include "tolvern/oncall/policy.h"

#include <climits>
#include <cstdint>

#include "platform/text.h"
#include "tolvern/api/errors.h"
#include "tolvern/api/limits.h"

namespace tolvern {

using platform::json::Ordered;

namespace {
// The fields of a Step, in the order of its JSON; written and read alike.
template <class V, class R>
void stepFields(V& v, R& s) {
  v.field("delayMin", s.DelayMin).field("users", s.Users).field("schedules", s.Schedules);
  v.field("allMembersOf", s.AllMembersOf).field("channels", s.Channels);
}
}  // namespace

void to_json(platform::json::Ordered& j, const Step& s) {
  platform::json::Writer w(j);
  stepFields(w, s);
}

void readJSON(platform::json::Reader& r, Step& s) { stepFields(r, s); }

namespace {
// The fields of a Policy, in the order of its JSON; written and read alike.
template <class V, class R>
void policyFields(V& v, R& p) {
  v.field("id", p.ID).field("name", p.Name).field("steps", p.Steps).field("repeatMin", p.RepeatMin);
  v.field("ackTimeoutMin", p.AckTimeoutMin);
}
}  // namespace

void to_json(platform::json::Ordered& j, const Policy& p) {
  platform::json::Writer w(j);
  policyFields(w, p);
}

void readJSON(platform::json::Reader& r, Policy& p) { policyFields(r, p); }

platform::Status preparePolicy(Policy& p, const std::string& id) {
  p.ID = id;
  if (platform::trimSpace(p.Name).empty()) return errors::kPolicyName.unexpected();
  if (p.Steps.empty()) return errors::kPolicySteps.unexpected();
  if (p.AckTimeoutMin < 0) return errors::kAckTimeout.unexpected();
  if (auto ok = limits::checkLength("name", p.Name, limits::kName); !ok) return ok;
  for (const Step& s : p.Steps) {
    if (auto ok = limits::checkEach("steps.users", s.Users, limits::kName); !ok) return ok;
    if (auto ok = limits::checkEach("steps.schedules", s.Schedules, limits::kName); !ok) return ok;
    if (auto ok = limits::checkEach("steps.allMembersOf", s.AllMembersOf, limits::kName); !ok) return ok;
    if (auto ok = limits::checkEach("steps.channels", s.Channels, limits::kName); !ok) return ok;
  }
  return {};
}

}  // namespace tolvern
