// The escalation pass: acknowledgements that ran out fire again; the due
// alerts, the plan of each step, then its conditional write, timeline entry,
// pages and channel deliveries in one transaction; the notices of coming
// handoffs (escalation.h).
#include "tolvern/oncall/escalation.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/text.h"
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

// Whom one step of a policy tells, in order, the channels it delivers to,
// and its timeline entry.
struct Escalation::Told {
  std::vector<User> recipients;
  std::vector<Channel> channels;
  std::string entry;
};

// What one pass has read: policies, schedules, users and channels, each once.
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
  const Result<Channel>& channel(const std::string& id) {
    auto it = channels_.find(id);
    if (it == channels_.end()) it = channels_.emplace(id, getOf<Channel>(st_, "channel", id)).first;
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
  std::unordered_map<std::string, Result<Channel>> channels_;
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
// on call in each of its schedules, then every member of each of its
// all-members schedules; and its enabled channels, each once. Missing
// schedules, users and channels are left out; a storage error fails it.
platform::Status collect(const Step& step, int64_t now, std::vector<User>& out, std::vector<Channel>& channels,
                         const std::function<const Result<Schedule>&(const std::string&)>& schedule,
                         const std::function<const Result<User>&(const std::string&)>& user,
                         const std::function<const Result<Channel>&(const std::string&)>& channel) {
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  auto add = [&](const std::string& id) {
    if (!id.empty() && seen.insert(id).second) ids.push_back(id);
  };
  for (const auto& id : step.Users) add(id);
  // A schedule that cannot be read gives nobody; a storage error fails.
  auto each = [&](const std::vector<std::string>& scheduleIDs,
                  const std::function<void(const Schedule&)>& take) -> platform::Status {
    for (const auto& sid : scheduleIDs) {
      const auto& s = schedule(sid);
      if (!s) {
        if (storageError(s.error())) return tl::unexpected(s.error());
        continue;
      }
      take(*s);
    }
    return {};
  };
  if (auto ok = each(step.Schedules, [&](const Schedule& s) { add(s.OnCall(now)); }); !ok) return ok;
  if (auto ok = each(step.AllMembersOf,
                     [&](const Schedule& s) {
                       for (const auto& m : s.Members) add(m);
                     });
      !ok) {
    return ok;
  }
  for (const auto& id : ids) {
    const auto& u = user(id);
    if (!u) {
      if (storageError(u.error())) return tl::unexpected(u.error());
      continue;
    }
    out.push_back(*u);
  }
  std::unordered_set<std::string> seenChannels;
  for (const auto& id : step.Channels) {
    if (id.empty() || !seenChannels.insert(id).second) continue;
    const auto& c = channel(id);
    if (!c) {
      if (storageError(c.error())) return tl::unexpected(c.error());
      continue;
    }
    if (c->Enabled) channels.push_back(*c);
  }
  return {};
}

// Rows of `oncall_notices` outlive their handoff by this long.
constexpr int64_t kNoticeKeep = 7 * 86400;
// Whether the notice of one handoff to one person has gone.
constexpr std::string_view kNoticeSent = "SELECT 1 FROM oncall_notices WHERE schedule_id=? AND at=? AND user_id=?";

}  // namespace

void Escalation::runEscalations(platform::Time now) {
  const int64_t t = platform::unixSeconds(now);
  (void)expireAcks(t);
  (void)escalate(t);
  (void)sendNotices(t);
}

size_t Escalation::expireAcks(int64_t now) {
  // A policy that does not decode ends the list there; its alerts wait.
  Listing<Policy> policies = listOf<Policy>(deps_.store, "policy");
  size_t fired = 0;
  for (const Policy& p : policies.items) {
    if (p.AckTimeoutMin <= 0) continue;
    int64_t timeout = 0;
    int64_t cut = 0;
    if (__builtin_mul_overflow(p.AckTimeoutMin, int64_t{60}, &timeout) || __builtin_sub_overflow(now, timeout, &cut)) {
      continue;  // longer than time has lasted
    }
    auto acked = deps_.alerts.ackedBefore(p.ID, cut);
    if (!acked) continue;  // the next pass reads again
    const std::string within = "not resolved within " + platform::formatSeconds(timeout) + " of its acknowledgement";
    for (const Alert& a : *acked) {
      if (waitsForMaintenance(a, now)) continue;
      auto again = deps_.alerts.fireAgain(a, a.AckedBy.empty() ? within : within + " by " + a.AckedBy);
      if (again && *again) ++fired;
    }
  }
  return fired;
}

size_t Escalation::escalate(int64_t now) {
  auto due = deps_.alerts.dueForEscalation(now);
  if (!due) return 0;
  // Left as they are, they are due again at the first pass after the window.
  std::erase_if(*due, [&](const Alert& a) { return waitsForMaintenance(a, now); });
  Pass pass(deps_.store, deps_.access, now);
  return run(pass, std::move(*due));
}

bool Escalation::waitsForMaintenance(const Alert& a, int64_t now) {
  constexpr std::string_view kMonitorKey = "monitor:";
  if (deps_.maintenance == nullptr || !a.Key.starts_with(kMonitorKey)) return false;
  return deps_.maintenance->activeFor(a.Key.substr(kMonitorKey.size()), now);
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
        steps[index], pass.now, out->recipients, out->channels,
        [&pass](const std::string& id) -> const Result<Schedule>& { return pass.schedule(id); },
        [&pass](const std::string& id) -> const Result<User>& { return pass.user(id); },
        [&pass](const std::string& id) -> const Result<Channel>& { return pass.channel(id); });
    if (!collected) return tl::unexpected(collected.error());
    const std::string number = std::to_string(index + 1);
    std::vector<std::string> names;
    for (const User& u : out->recipients) names.push_back(u.Name);
    for (const Channel& c : out->channels) names.push_back("channel " + c.Name);
    if (names.empty()) {
      out->entry = "step " + number + ": nobody to notify (empty schedule or removed users)";
    } else {
      out->entry = "step " + number + ": notified ";
      for (size_t i = 0; i < names.size(); ++i) out->entry += (i == 0 ? "" : ", ") + names[i];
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
  notes.reserve(plans.size());  // the pages and deliveries point into it
  std::vector<Page> pages;
  std::vector<ChannelNote> deliveries;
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
    const bool channels = !p.told->channels.empty() && deps_.channels;
    if (p.told->recipients.empty() && !channels) continue;
    Note& note = notes.emplace_back();
    note.Status = "firing";
    note.Kind = "alert";
    note.Title = p.alert.Summary;
    note.Message = alertText(p.alert);
    note.Severity = p.alert.Severity;
    note.Link = deps_.link;
    note.Time = now;
    for (const User& u : p.told->recipients) pages.push_back(Page{u.ID, u.Email, &note});
    if (channels) {
      for (const Channel& c : p.told->channels) deliveries.push_back(ChannelNote{&c, &note});
    }
  }
  if (auto added = Store::addEvents(tx, entries); !added) return tl::unexpected(added.error());
  std::function<void()> sendPages;
  std::function<void()> sendDeliveries;
  if (!pages.empty()) {
    auto staged = deps_.page(tx, pages);
    if (!staged) return tl::unexpected(staged.error());
    sendPages = std::move(*staged);
  }
  if (!deliveries.empty()) {
    auto staged = deps_.channels(tx, deliveries);
    if (!staged) return tl::unexpected(staged.error());
    sendDeliveries = std::move(*staged);
  }
  if (sendPages || sendDeliveries) {
    send = [pages = std::move(sendPages), deliveries = std::move(sendDeliveries)] {
      if (pages) pages();
      if (deliveries) deliveries();
    };
  }
  return steps;
}

size_t Escalation::sendNotices(int64_t now) {
  struct Notice {
    std::string scheduleID;
    std::string scheduleName;
    int64_t at = 0;
    User user;
    std::string text;
  };
  std::vector<Notice> coming;
  std::unordered_map<std::string, Result<User>> users;
  // A schedule that does not decode ends the list there.
  for (const Schedule& s : listOf<Schedule>(deps_.store, "schedule").items) {
    if (s.NotifyBeforeMin <= 0) continue;
    const int64_t ahead = std::min(s.NotifyBeforeMin, kMaxNotifyBeforeMin) * 60;
    const int64_t until = now > INT64_MAX - ahead ? INT64_MAX : now + ahead;
    for (const Handoff& h : s.handoffs(now, until, 64)) {
      if (h.To.empty()) continue;
      bool told = false;
      auto read = deps_.store.db().query(
          kNoticeSent, [&told](const platform::sqlite::Row&) { told = true; }, s.ID, h.At, h.To);
      if (!read) return 0;  // the next pass tries again
      if (told) continue;
      auto it = users.find(h.To);
      if (it == users.end()) it = users.emplace(h.To, deps_.access.userByID(h.To)).first;
      if (!it->second) continue;  // a removed user is told nothing
      coming.push_back(
          Notice{s.ID, s.Name, h.At, *it->second, "You are on call for " + s.Name + " from " + s.localText(h.At)});
    }
  }
  if (coming.empty()) return 0;
  std::vector<Note> notes;
  std::vector<Page> pages;
  std::function<void()> send;
  auto stored = deps_.store.db().transaction([&](platform::sqlite::Pool::Tx& tx) -> platform::Status {
    notes.clear();
    pages.clear();
    notes.reserve(coming.size());  // the pages point into it
    for (const Notice& n : coming) {
      auto inserted = tx.exec("INSERT OR IGNORE INTO oncall_notices (schedule_id, at, user_id, sent) VALUES (?,?,?,?)",
                              n.scheduleID, n.at, n.user.ID, now);
      if (!inserted) return tl::unexpected(inserted.error());
      if (*inserted == 0) continue;  // told already
      Note& note = notes.emplace_back();
      note.Status = "oncall";
      note.Kind = "on call";
      note.Title = n.scheduleName;
      note.Message = n.text;
      note.Link = deps_.oncallLink;
      note.Time = now;
      pages.push_back(Page{n.user.ID, n.user.Email, &note});
    }
    if (pages.empty()) return {};
    auto staged = deps_.page(tx, pages);
    if (!staged) return tl::unexpected(staged.error());
    send = std::move(*staged);
    return {};
  });
  if (!stored) return 0;
  if (send) send();
  return pages.size();
}

void Escalation::prune(platform::Time now) {
  (void)deps_.store.db().exec("DELETE FROM oncall_notices WHERE at < ?", platform::unixSeconds(now) - kNoticeKeep);
}

Reply Escalation::onCallNow(const platform::http::Request&, platform::http::Response&, const User&) {
  // A schedule that does not decode ends the list there: the rows read so far.
  Listing<Schedule> schedules = listOf<Schedule>(deps_.store, "schedule");
  const int64_t now = deps_.clock.unixNow();
  auto nameOf = [this](const std::string& id) -> std::string { return id.empty() ? "" : deps_.access.userName(id); };
  platform::json::Ordered rows = platform::json::Ordered::array();
  for (const Schedule& s : schedules.items) {
    const std::string current = s.OnCall(now);
    platform::json::Ordered handoffs = platform::json::Ordered::array();
    for (const Handoff& h : s.handoffs(now, now + kHandoffHorizon, kShownHandoffs)) {
      bool told = false;
      if (s.NotifyBeforeMin > 0 && !h.To.empty()) {
        (void)deps_.store.db().query(
            kNoticeSent, [&told](const platform::sqlite::Row&) { told = true; }, s.ID, h.At, h.To);
      }
      handoffs.push_back(platform::json::Ordered{
          {"at", h.At}, {"local", s.localText(h.At)}, {"userId", h.To}, {"user", nameOf(h.To)}, {"told", told}});
    }
    rows.push_back(platform::json::Ordered{{"schedule", s.Name},
                                           {"id", s.ID},
                                           {"userId", current},
                                           {"user", nameOf(current)},
                                           {"next", nameOf(s.OnCall(s.oneShiftAfter(now)))},
                                           {"timezone", s.Timezone.empty() ? "UTC" : s.Timezone},
                                           {"handoffs", std::move(handoffs)}});
  }
  return rows;
}

}  // namespace tolvern
