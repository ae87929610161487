// The escalation pass: the due alerts, the plan of each step, its
// conditional write, then the pages and the timeline entry (escalation.h).
#include "tolvern/oncall/escalation.h"

#include <climits>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "tolvern/oncall/oncall_records.h"

namespace tolvern {

using platform::ErrorKind;
using platform::Result;

namespace {

// The due alerts with what a step uses of them, in the order of the due
// index.
const std::string kDue =
    "SELECT id,summary,detail,severity,policy_id,step,next_at FROM alerts"
    " WHERE status='firing' AND next_at>0 AND next_at<=? ORDER BY next_at";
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

}  // namespace

// Counts what a pass has queued and not yet seen done.
class Escalation::InFlight {
 public:
  void add(size_t n) {
    std::lock_guard lock(mu_);
    left_ += n;
  }
  void done() {
    std::lock_guard lock(mu_);
    if (--left_ == 0) idle_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return left_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  size_t left_ = 0;
};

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
      [&due](const platform::sqlite::Row& row) {
        for (int col : {0, 1, 2, 3, 4}) {
          if (row.type(col) != SQLITE_TEXT) return;
        }
        if (row.type(5) != SQLITE_INTEGER || row.type(6) != SQLITE_INTEGER) return;
        Alert a;
        a.ID = row.text(0);
        a.Summary = row.text(1);
        a.Detail = row.text(2);
        a.Severity = row.text(3);
        a.PolicyID = row.text(4);
        a.Step = row.int64(5);
        a.NextAt = row.int64(6);
        a.Status = "firing";
        due.push_back(std::move(a));
      },
      now);
  if (!read) return 0;
  Pass pass(st_, hooks_, now);
  return run(pass, std::move(due));
}

void Escalation::runStep(std::string_view id, int64_t now) {
  std::optional<Alert> one;
  auto read = st_.db().query(
      kOne,
      [&one](const platform::sqlite::Row& row) {
        Alert a;
        if (scanAlert(row, a)) one = std::move(a);
      },
      id);
  if (!read || !one || one->Status != "firing") return;
  Pass pass(st_, hooks_, now);
  run(pass, {std::move(*one)});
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
  auto collected = collect(
      steps[index], pass.now, p.recipients,
      [&pass](const std::string& id) -> const Result<Schedule>& { return pass.schedule(id); },
      [&pass](const std::string& id) -> const Result<User>& { return pass.user(id); });
  if (!collected) {
    skip = true;
    return p;
  }
  const std::string number = std::to_string(index + 1);
  if (p.recipients.empty()) {
    p.entry = "step " + number + ": nobody to notify (empty schedule or removed users)";
  } else {
    p.entry = "step " + number + ": notified ";
    for (size_t i = 0; i < p.recipients.size(); ++i) p.entry += (i == 0 ? "" : ", ") + p.recipients[i].Name;
  }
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
  InFlight pages;
  size_t ran = 0;
  // The pages of one group go out on a helper thread while the next group
  // is planned and written; one helper at a time.
  std::future<size_t> paging;
  auto collectPaging = [&paging, &ran] {
    if (paging.valid()) ran += paging.get();
  };
  for (size_t from = 0; from < due.size(); from += kChunk) {
    std::vector<Plan> plans;
    for (size_t i = from; i < std::min(due.size(), from + kChunk); ++i) {
      bool skip = false;
      Plan p = plan(pass, std::move(due[i]), skip);
      if (!skip) plans.push_back(std::move(p));
    }
    // The conditional writes of the group and the entries of the steps they
    // made, in one transaction: a step and its entry are stored together or
    // not at all, and a storage error leaves the whole group due.
    std::vector<bool> written(plans.size(), false);
    auto stored = st_.db().transaction([&](platform::sqlite::Pool::Tx& tx) -> platform::Status {
      for (size_t i = 0; i < plans.size(); ++i) {
        const Plan& p = plans[i];
        auto changed = p.stop ? tx.exec(kStop, p.alert.ID, p.alert.NextAt)
                              : tx.exec(kAdvance, p.step, p.nextAt, pass.now, p.alert.ID, p.alert.Step, p.alert.NextAt);
        if (!changed) return tl::unexpected(changed.error());
        // No change: it was acknowledged, snoozed or resolved meanwhile.
        if (*changed != 1) continue;
        written[i] = true;
        auto entry = p.stop ? Store::addEvent(tx, "alert", p.alert.ID, "note", "tolvern",
                                              "its escalation policy is gone or empty", pass.now)
                            : Store::addEvent(tx, "alert", p.alert.ID, "escalated", "tolvern", p.entry, pass.now);
        if (!entry) return entry;
      }
      return {};
    });
    if (!stored) continue;
    collectPaging();
    paging = std::async(std::launch::async,
                        [this, plans = std::move(plans), written = std::move(written), now = pass.now, &pages] {
                          return announce(plans, written, now, pages);
                        });
  }
  collectPaging();
  // A step is whole, on the people's topics too, once the pass is over.
  pages.wait();
  return ran;
}

size_t Escalation::announce(const std::vector<Plan>& plans, const std::vector<bool>& written, int64_t now,
                            InFlight& pages) {
  size_t ran = 0;
  for (size_t i = 0; i < plans.size(); ++i) {
    const Plan& p = plans[i];
    if (!written[i] || p.stop) continue;
    ++ran;
    Note note;
    note.Status = "firing";
    note.Kind = "alert";
    note.Title = p.alert.Summary;
    note.Message = alertText(p.alert);
    note.Severity = p.alert.Severity;
    note.Link = hooks_.link;
    note.Time = now;
    pages.add(p.recipients.size());
    for (const User& u : p.recipients) hooks_.notifyUser(u, note, [&pages] { pages.done(); });
  }
  return ran;
}

}  // namespace tolvern
