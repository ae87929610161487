// The escalation pass: the due alerts, the plan of each step, then its
// conditional write, timeline entry and pages in one transaction (escalation.h).
#include "tolvern/oncall/escalation.h"

#include <climits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "tolvern/oncall/policy.h"
#include "tolvern/oncall/schedule.h"

namespace tolvern {

using platform::ErrorKind;
using platform::Result;

namespace {

// Missing, unreadable as a record, or there: only the database's own
// failures (the internal kind) are storage errors.
bool storageError(const platform::Error& e) { return e.kind == ErrorKind::internal; }

// `minutes` after `now`; at once for a delay of zero or less, and the
// farthest second for one too long to count.
int64_t minutesAfter(int64_t now, int64_t minutes) {
  if (minutes <= 0) return now;
  int64_t seconds = 0;
  int64_t out = 0;
  if (__builtin_mul_overflow(minutes, int64_t{60}, &seconds) || __builtin_add_overflow(now, seconds, &out)) {
    return INT64_MAX;
  }
  return out;
}

}  // namespace

// Whom one step of a policy tells, in order, and its timeline entry.
struct Escalation::Told {
  std::vector<User> recipients;
  std::string entry;
};

// What one pass has read: policies, schedules and users, each once.
class Escalation::Pass {
 public:
  Pass(Store& st, Access& access, int64_t now) : st_(st), access_(access), now(now) {}

  const Result<Policy>& policy(const std::string& id) {
    auto it = policies_.find(id);
    if (it == policies_.end()) it = policies_.emplace(id, getOf<Policy>(st_, "policy", id)).first;
    return it->second;
  }
  const Result<Schedule>& schedule(const std::string& id) {
    auto it = schedules_.find(id);
    if (it == schedules_.end()) it = schedules_.emplace(id, getOf<Schedule>(st_, "schedule", id)).first;
    return it->second;
  }
  const Result<User>& user(const std::string& id) {
    auto it = users_.find(id);
    if (it == users_.end()) it = users_.emplace(id, access_.userByID(id)).first;
    return it->second;
  }
  // Who step `index` of the policy tells and its entry, worked out once per
  // pass: every alert of the pass at that step tells the same people.
  template <class Make>
  const Result<std::shared_ptr<const Told>>& told(const std::string& policyID, size_t index, const Make& make) {
    auto key = std::make_pair(policyID, index);
    auto it = told_.find(key);
    if (it == told_.end()) it = told_.emplace(std::move(key), make()).first;
    return it->second;
  }

 private:
  struct KeyHash {
    size_t operator()(const std::pair<std::string, size_t>& k) const {
      return std::hash<std::string>{}(k.first) ^ (k.second * 0x9e3779b97f4a7c15ULL);
    }
  };
  Store& st_;
  Access& access_;
  std::unordered_map<std::string, Result<Policy>> policies_;
  std::unordered_map<std::string, Result<Schedule>> schedules_;
  std::unordered_map<std::string, Result<User>> users_;
  std::unordered_map<std::pair<std::string, size_t>, Result<std::shared_ptr<const Told>>, KeyHash> told_;

 public:
  const int64_t now;
};

struct Escalation::Plan {
  Alert alert;
  bool stop = false;  // the policy is gone or empty
  int64_t step = 0;   // what the write stores
  int64_t nextAt = 0;
  std::shared_ptr<const Told> told;  // unless `stop`
};

namespace {

// The recipients of a step in order, each once: its users, then whoever is
// on call in each of its schedules. Missing schedules and users are left
// out; a storage error fails the plan.
platform::Status collect(const Step& step, int64_t now, std::vector<User>& out,
                         const std::function<const Result<Schedule>&(const std::string&)>& schedule,
                         const std::function<const Result<User>&(const std::string&)>& user) {
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  auto add = [&](const std::string& id) {
    if (!id.empty() && seen.insert(id).second) ids.push_back(id);
  };
  for (const auto& id : step.Users) add(id);
  for (const auto& sid : step.Schedules) {
    const auto& s = schedule(sid);
    if (!s) {
      if (storageError(s.error())) return tl::unexpected(s.error());
      continue;
    }
    add(s->OnCall(now));
  }
  for (const auto& id : ids) {
    const auto& u = user(id);
    if (!u) {
      if (storageError(u.error())) return tl::unexpected(u.error());
      continue;
    }
    out.push_back(*u);
  }
  return {};
}

}  // namespace

void Escalation::runEscalations(platform::Time now) { (void)escalate(platform::unixSeconds(now)); }

size_t Escalation::escalate(int64_t now) {
  auto due = deps_.alerts.dueForEscalation(now);
  if (!due) return 0;
  Pass pass(deps_.store, deps_.access, now);
  return run(pass, std::move(*due));
}

Escalation::Plan Escalation::plan(Pass& pass, Alert a, bool& skip) {
  Plan p;
  skip = false;
  const auto& policy = pass.policy(a.PolicyID);
  if (!policy && storageError(policy.error())) {
    skip = true;  // due again at the next pass
    return p;
  }
  if (!policy || policy->Steps.empty()) {
    p.stop = true;
    p.alert = std::move(a);
    return p;
  }
  const auto& steps = policy->Steps;
  const size_t n = steps.size();
  const size_t index = a.Step >= 0 && static_cast<size_t>(a.Step) < n ? static_cast<size_t>(a.Step) : 0;
  const auto& told = pass.told(a.PolicyID, index, [&]() -> Result<std::shared_ptr<const Told>> {
    auto out = std::make_shared<Told>();
    auto collected = collect(
        steps[index], pass.now, out->recipients,
        [&pass](const std::string& id) -> const Result<Schedule>& { return pass.schedule(id); },
        [&pass](const std::string& id) -> const Result<User>& { return pass.user(id); });
    if (!collected) return tl::unexpected(collected.error());
    const std::string number = std::to_string(index + 1);
    if (out->recipients.empty()) {
      out->entry = "step " + number + ": nobody to notify (empty schedule or removed users)";
    } else {
      out->entry = "step " + number + ": notified ";
      for (size_t i = 0; i < out->recipients.size(); ++i) out->entry += (i == 0 ? "" : ", ") + out->recipients[i].Name;
    }
    return out;
  });
  if (!told) {
    skip = true;
    return p;
  }
  p.told = *told;
  if (index + 1 < n) {
    p.step = static_cast<int64_t>(index + 1);
    p.nextAt = minutesAfter(pass.now, steps[index + 1].DelayMin);
  } else if (policy->RepeatMin > 0) {
    p.step = 0;
    p.nextAt = minutesAfter(pass.now, policy->RepeatMin);
  } else {
    p.step = static_cast<int64_t>(n);
    p.nextAt = 0;
  }
  p.alert = std::move(a);
  return p;
}

size_t Escalation::run(Pass& pass, std::vector<Alert> due) {
  size_t ran = 0;
  for (size_t from = 0; from < due.size(); from += kChunk) {
    std::vector<Plan> plans;
    for (size_t i = from; i < std::min(due.size(), from + kChunk); ++i) {
      bool skip = false;
      Plan p = plan(pass, std::move(due[i]), skip);
      if (!skip) plans.push_back(std::move(p));
    }
    if (plans.empty()) continue;
    // The group in one transaction: a storage error leaves all of it due,
    // and nobody is paged for a step that was not stored.
    std::function<void()> send;
    size_t steps = 0;
    auto stored = deps_.store.db().transaction([&](platform::sqlite::Pool::Tx& tx) -> platform::Status {
      auto wrote = write(tx, plans, pass.now, send);
      if (!wrote) return tl::unexpected(wrote.error());
      steps = *wrote;
      return {};
    });
    if (!stored) continue;
    ran += steps;
    if (send) send();
  }
  return ran;
}

platform::Result<size_t> Escalation::write(platform::sqlite::Pool::Tx& tx, const std::vector<Plan>& plans,
                                           int64_t now, std::function<void()>& send) {
  size_t steps = 0;
  std::vector<Store::NewEvent> entries;
  std::vector<Note> notes;
  notes.reserve(plans.size());  // the pages point into it
  std::vector<Page> pages;
  for (const Plan& p : plans) {
    auto changed = p.stop ? deps_.alerts.endEscalation(tx, p.alert)
                          : deps_.alerts.advanceStep(tx, p.alert, p.step, p.nextAt, now);
    if (!changed) return tl::unexpected(changed.error());
    // No change: it was acknowledged, snoozed or resolved meanwhile.
    if (!*changed) continue;
    if (p.stop) {
      entries.push_back({"alert", p.alert.ID, "note", "tolvern", "its escalation policy is gone or empty", now});
      continue;
    }
    ++steps;
    entries.push_back({"alert", p.alert.ID, "escalated", "tolvern", p.told->entry, now});
    if (p.told->recipients.empty()) continue;
    Note& note = notes.emplace_back();
    note.Status = "firing";
    note.Kind = "alert";
    note.Title = p.alert.Summary;
    note.Message = alertText(p.alert);
    note.Severity = p.alert.Severity;
    note.Link = deps_.link;
    note.Time = now;
    for (const User& u : p.told->recipients) pages.push_back(Page{u.ID, u.Email, &note});
  }
  if (auto added = Store::addEvents(tx, entries); !added) return tl::unexpected(added.error());
  if (!pages.empty()) {
    auto staged = deps_.page(tx, pages);
    if (!staged) return tl::unexpected(staged.error());
    send = std::move(*staged);
  }
  return steps;
}

Reply Escalation::onCallNow(const platform::http::Request&, platform::http::Response&, const User&) {
  // A schedule that does not decode ends the list there: the rows read so far.
  Listing<Schedule> schedules = listOf<Schedule>(deps_.store, "schedule");
  const int64_t now = deps_.clock.unixNow();
  auto nameOf = [this](const std::string& id) -> std::string { return id.empty() ? "" : deps_.access.userName(id); };
  platform::json::Ordered rows = platform::json::Ordered::array();
  for (const Schedule& s : schedules.items) {
    const std::string current = s.OnCall(now);
    rows.push_back(platform::json::Ordered{{"schedule", s.Name},
                                           {"id", s.ID},
                                           {"userId", current},
                                           {"user", nameOf(current)},
                                           {"next", nameOf(s.OnCall(s.oneShiftAfter(now)))}});
  }
  return rows;
}

}  // namespace tolvern
