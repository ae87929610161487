// The escalation pass: the due alerts, the plan of each step, its
// conditional write, then the pages and the timeline entry (escalation.h).
#include "tolvern/oncall/escalation.h"

#include <climits>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "tolvern/oncall/oncall_records.h"

namespace tolvern {

using platform::ErrorKind;
using platform::Result;

namespace {

const std::string kDue = std::string("SELECT ") + kAlertColumns +
                         " FROM alerts WHERE status='firing' AND next_at>0 AND next_at<=? ORDER BY next_at, rowid";
const std::string kOne = std::string("SELECT ") + kAlertColumns + " FROM alerts WHERE id=?";
// The step's write, valid only while the alert is still as planned.
constexpr std::string_view kAdvance =
    "UPDATE alerts SET step=?1, next_at=?2, updated=?3 WHERE id=?4 AND status='firing' AND step=?5 AND next_at=?6";
constexpr std::string_view kStop = "UPDATE alerts SET next_at=0 WHERE id=?1 AND status='firing' AND next_at=?2";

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

// Waits for the outcomes of grouped statements.
class Outcomes {
 public:
  explicit Outcomes(size_t n) : results_(n, 0), left_(n) {}
  std::function<void(Result<int64_t>)> slot(size_t i) {
    return [this, i](Result<int64_t> r) {
      std::lock_guard lock(mu_);
      results_[i] = std::move(r);
      if (--left_ == 0) done_.notify_all();
    };
  }
  const std::vector<Result<int64_t>>& wait() {
    std::unique_lock lock(mu_);
    done_.wait(lock, [this] { return left_ == 0; });
    return results_;
  }

 private:
  std::mutex mu_;
  std::condition_variable done_;
  std::vector<Result<int64_t>> results_;
  size_t left_;
};

}  // namespace

// What one pass has read: policies, schedules and users, each once.
class Escalation::Pass {
 public:
  Pass(Store& st, const Hooks& hooks, int64_t now) : st_(st), hooks_(hooks), now(now) {}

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
    if (it == users_.end()) it = users_.emplace(id, hooks_.userByID(id)).first;
    return it->second;
  }

 private:
  Store& st_;
  const Hooks& hooks_;
  std::unordered_map<std::string, Result<Policy>> policies_;
  std::unordered_map<std::string, Result<Schedule>> schedules_;
  std::unordered_map<std::string, Result<User>> users_;

 public:
  const int64_t now;
};

struct Escalation::Plan {
  Alert alert;
  bool stop = false;  // the policy is gone or empty
  int64_t step = 0;   // what the write stores
  int64_t nextAt = 0;
  std::vector<User> recipients;
  std::string entry;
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

size_t Escalation::escalate(int64_t now) {
  std::vector<Alert> due;
  auto read = st_.db().query(
      kDue,
      [&](const platform::sqlite::Row& row) {
        Alert a;
        if (scanAlert(row, a)) due.push_back(std::move(a));
      },
      now);
  if (!read) return 0;
  Pass pass(st_, hooks_, now);
  size_t ran = 0;
  for (size_t from = 0; from < due.size(); from += kChunk) {
    const size_t to = std::min(due.size(), from + kChunk);
    ran += run(pass, std::vector<Alert>(std::make_move_iterator(due.begin() + static_cast<ptrdiff_t>(from)),
                                        std::make_move_iterator(due.begin() + static_cast<ptrdiff_t>(to))));
  }
  return ran;
}

void Escalation::runStep(std::string_view id, int64_t now) {
  std::vector<Alert> one;
  auto read = st_.db().query(
      kOne,
      [&](const platform::sqlite::Row& row) {
        Alert a;
        if (scanAlert(row, a)) one.push_back(std::move(a));
      },
      id);
  if (!read || one.empty() || one[0].Status != "firing") return;
  Pass pass(st_, hooks_, now);
  run(pass, std::move(one));
}

size_t Escalation::run(Pass& pass, std::vector<Alert> group) {
  const int64_t now = pass.now;
  std::vector<Plan> plans;
  plans.reserve(group.size());
  for (Alert& a : group) {
    Plan p;
    const auto& policy = pass.policy(a.PolicyID);
    if (!policy && storageError(policy.error())) continue;  // due again at the next pass
    if (!policy || policy->Steps.empty()) {
      p.stop = true;
      p.alert = std::move(a);
      plans.push_back(std::move(p));
      continue;
    }
    const auto& steps = policy->Steps;
    const size_t n = steps.size();
    const size_t index = a.Step >= 0 && static_cast<size_t>(a.Step) < n ? static_cast<size_t>(a.Step) : 0;
    auto collected = collect(
        steps[index], now, p.recipients,
        [&pass](const std::string& id) -> const Result<Schedule>& { return pass.schedule(id); },
        [&pass](const std::string& id) -> const Result<User>& { return pass.user(id); });
    if (!collected) continue;
    const std::string number = std::to_string(index + 1);
    if (p.recipients.empty()) {
      p.entry = "step " + number + ": nobody to notify (empty schedule or removed users)";
    } else {
      p.entry = "step " + number + ": notified ";
      for (size_t i = 0; i < p.recipients.size(); ++i) p.entry += (i == 0 ? "" : ", ") + p.recipients[i].Name;
    }
    if (index + 1 < n) {
      p.step = static_cast<int64_t>(index + 1);
      p.nextAt = minutesAfter(now, steps[index + 1].DelayMin);
    } else if (policy->RepeatMin > 0) {
      p.step = 0;
      p.nextAt = minutesAfter(now, policy->RepeatMin);
    } else {
      p.step = static_cast<int64_t>(n);
      p.nextAt = 0;
    }
    p.alert = std::move(a);
    plans.push_back(std::move(p));
  }

  if (plans.empty()) return 0;
  // The conditional writes, committed together.
  Outcomes outcomes(plans.size());
  for (size_t i = 0; i < plans.size(); ++i) {
    const Plan& p = plans[i];
    if (p.stop) {
      st_.db().execGroupedThen(outcomes.slot(i), kStop, p.alert.ID, p.alert.NextAt);
    } else {
      st_.db().execGroupedThen(outcomes.slot(i), kAdvance, p.step, p.nextAt, now, p.alert.ID, p.alert.Step,
                               p.alert.NextAt);
    }
  }
  const auto& written = outcomes.wait();

  // The pages and entries of the steps that were written; the entries are
  // committed together, and the pass waits for them, so that a step is
  // whole in the timeline once the pass is over.
  std::vector<size_t> done;
  for (size_t i = 0; i < plans.size(); ++i) {
    // An error leaves the alert due; no change means it moved on meanwhile.
    if (written[i] && *written[i] == 1) done.push_back(i);
  }
  Outcomes entries(done.size());
  size_t ran = 0;
  for (size_t k = 0; k < done.size(); ++k) {
    const Plan& p = plans[done[k]];
    if (p.stop) {
      st_.addEventGrouped("alert", p.alert.ID, "note", "tolvern", "its escalation policy is gone or empty", now,
                          entries.slot(k));
      continue;
    }
    ++ran;
    Note note;
    note.Status = "firing";
    note.Kind = "alert";
    note.Title = p.alert.Summary;
    note.Message = alertText(p.alert);
    note.Severity = p.alert.Severity;
    note.Link = hooks_.link;
    note.Time = now;
    for (const User& u : p.recipients) hooks_.notifyUser(u, note);
    st_.addEventGrouped("alert", p.alert.ID, "escalated", "tolvern", p.entry, now, entries.slot(k));
  }
  if (!done.empty()) entries.wait();
  return ran;
}

}  // namespace tolvern
