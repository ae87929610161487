// The monitor area's operations and routes (monitors.h).
#include "tolvern/monitor/monitors.h"

#include <chrono>

#include "platform/log.h"
#include "platform/router.h"
#include "platform/text.h"
#include "tolvern/api/reply.h"

namespace tolvern {

using platform::http::Request;
using platform::http::Response;

void Monitors::runDueMonitors(platform::Time now) {
  auto listed = scheduler_.monitors(deps_.store);
  if (!listed) return;
  // Due or not is decided from memory: the start of each monitor's last
  // check, taken from the stored states once.
  if (!scheduler_.loaded()) {
    auto states = data_.readAll();
    if (!states) return;
    scheduler_.load(*states);
  }
  const int64_t t = platform::unixSeconds(now);
  for (const Monitor& m : **listed) {
    if (m.Enabled && scheduler_.start(m, t)) checkMonitor(m, t);
  }
}

void Monitors::checkMonitor(const Monitor& m, int64_t t) {
  if (m.Kind == "heartbeat") {
    tasks_.post([this, m, t] { scheduler_.end(m.ID, evaluateHeartbeatCheck(m, t)); });
    return;
  }
  runCheck(m, [this, m, t](ProbeResult r) {
    tasks_.post([this, m, t, r = std::move(r)] {
      bool recorded = false;
      {
        // The state is read after the probe, under the monitor's lock, so
        // that it is the state the result is folded into.
        std::lock_guard lock(scheduler_.lockOf(m.ID));
        if (auto before = stateForCheck(m)) recorded = recordResult(m, t, r.elapsed, r.failure, *before);
      }
      scheduler_.end(m.ID, recorded);
    });
  });
}

std::optional<MonitorState> Monitors::stateForCheck(const Monitor& m) {
  auto stored = data_.read(m.ID);
  if (!stored) {
    platform::logf("monitor {}: state not read, check not recorded: {}", platform::quote(m.Name),
                   stored.error().message);
    return std::nullopt;
  }
  MonitorState s = stored->value_or(MonitorState{});
  s.MonitorID = m.ID;
  return s;
}

void Monitors::runCheck(const Monitor& m, std::function<void(ProbeResult)> done) {
  tolvern::runCheck(ProbeEnv{deps_.outbound, deps_.httpClient, [&clock = deps_.clock] { return clock.now(); }}, m,
                   std::move(done));
}

bool Monitors::evaluateHeartbeatCheck(const Monitor& m, int64_t t) {
  std::lock_guard lock(scheduler_.lockOf(m.ID));
  if (scheduler_.forgotten(m.ID)) return true;
  auto state = stateForCheck(m);
  if (!state) return false;
  HeartbeatVerdict verdict = evaluateHeartbeat(m, *state, t);
  if (verdict.pending) {
    if (auto saved = data_.save(verdict.waiting); !saved) {
      platform::logf("monitor {}: state not saved: {}", platform::quote(m.Name), saved.error().message);
      return false;
    }
    return true;
  }
  return recordResult(m, t, std::chrono::nanoseconds(0), verdict.failure, *state);
}

bool Monitors::recordResult(const Monitor& m, int64_t t, std::chrono::nanoseconds elapsed,
                          const std::optional<std::string>& failure, const MonitorState& before) {
  if (scheduler_.forgotten(m.ID)) return true;  // deleted while the check ran: nothing to keep
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (auto added = data_.addCheck(m.ID, t, ms, failure); !added) {
    platform::logf("monitor {}: result not recorded ({}): {}", platform::quote(m.Name),
                   failure ? "failed: " + *failure : std::string("ok"), added.error().message);
    return false;
  }
  Folded folded = foldResult(m, before, t, ms, failure);
  if (auto saved = data_.save(folded.state); !saved) {
    platform::logf("monitor {}: state not saved ({}): {}", platform::quote(m.Name),
                   failure ? "failed: " + *failure : std::string("ok"), saved.error().message);
    return false;
  }
  scheduler_.folded(m.ID, folded.state);
  const std::string key = "monitor:" + m.ID;
  if (folded.raise) {
    // Every failing check while down feeds the alert: its count and detail.
    auto raised = deps_.alerts.RaiseAlert(key, "monitor", m.Name + " is down",
                             m.Name + " (" + m.Kind + " " + m.Target + "): " + failure.value_or(""), m.Severity,
                             m.PolicyID);
    if (!raised) platform::logf("monitor {}: alert not raised: {}", platform::quote(m.Name), raised.error().message);
  }
  // Nothing to do about a failure here: the next result resolves again.
  if (folded.resolve) (void)deps_.alerts.ResolveAlertKey(key, "monitor");
  return true;
}

platform::Result<bool> Monitors::Heartbeat(std::string_view token) {
  if (token.empty()) return false;
  auto listed = scheduler_.monitors(deps_.store);
  if (!listed) return tl::unexpected(listed.error());
  const Monitor* found = nullptr;
  for (const Monitor& m : **listed) {
    // The token is the credential: compared in constant time.
    if (m.Kind == "heartbeat" && m.Enabled && platform::constantTimeEqual(m.Token, token)) {
      found = &m;
      break;
    }
  }
  if (found == nullptr) return false;
  const Monitor& m = *found;
  // Serialised with the monitor's evaluation, so that an evaluation that
  // read the state before this ping cannot write it back without the ping.
  std::lock_guard lock(scheduler_.lockOf(m.ID));
  if (scheduler_.forgotten(m.ID)) return false;
  auto stored = data_.read(m.ID);
  if (!stored) return tl::unexpected(stored.error());
  MonitorState state = stored->value_or(MonitorState{});
  state.MonitorID = m.ID;
  const int64_t now = deps_.clock.unixNow();
  state.LastPing = now;
  if (state.Since == 0) state.Since = now;
  if (auto saved = data_.save(state); !saved) return tl::unexpected(saved.error());
  if (state.Status == "down" && recordResult(m, now, std::chrono::nanoseconds(0), std::nullopt, state)) {
    scheduler_.checkedAt(m.ID, now);
  }
  return true;
}

void Monitors::deleteMonitorData(const std::string& id) {
  std::lock_guard lock(scheduler_.lockOf(id));
  scheduler_.forget(id);
  data_.erase(id);
  (void)deps_.alerts.ResolveAlertKey("monitor:" + id, "monitor deleted");
}

platform::Result<MonitorScheduler::List> Monitors::monitors() { return scheduler_.monitors(deps_.store); }

platform::Result<std::map<std::string, MonitorState>> Monitors::states() { return data_.readAll(); }

platform::Result<std::vector<std::string>> Monitors::upIDs() { return data_.upIDs(); }

std::vector<DayCount> Monitors::dailyUptime(const std::string& id, int n, platform::Time now) {
  return data_.daily(id, n, platform::unixSeconds(now));
}

std::vector<CheckRow> Monitors::recentChecks(const std::string& id, int limit) {
  return data_.recent(id, limit);
}

void Monitors::prune(platform::Time now, int checkDays) {
  const int64_t nowS = platform::unixSeconds(now);
  if (auto cut = localDaysBefore(nowS, checkDays)) {
    (void)deps_.store.db().exec("DELETE FROM checks WHERE time < ?1", *cut);
  }
  // Fixed-width dates: text order is date order.
  (void)deps_.store.db().exec("DELETE FROM daily WHERE day < ?1", platform::utcDate(nowS - int64_t{400} * 86400));
}

Reply Monitors::heartbeatHTTP(const Request& req, Response& res) {
  auto took = Heartbeat(req.pathValue("token"));
  if (took && !*took) {
    platform::http::notFoundReply(res);
    return Reply::written();
  }
  res.set("Content-Type", "text/plain; charset=utf-8");
  if (!took) {
    // The ping is not lost silently: the job sees a failure and may retry.
    platform::logf("heartbeat: {}", took.error().message);
    res.status = 503;
    res.body = "the ping could not be stored, try again\n";
    return Reply::written();
  }
  res.status = 200;
  res.body = "ok";
  return Reply::written();
}

// Newest first, as far as a reply's room goes (kMaxListBytes).
Reply Monitors::checksHTTP(const Request& req, Response& res, const User&) {
  return ListReply().addAll(recentChecks(req.pathValue("id"), 100)).write(res);
}

Reply Monitors::monitorStatesHTTP(const Request&, Response&, const User&) {
  std::vector<std::string> ids;
  if (auto listed = scheduler_.monitors(deps_.store)) {
    for (const Monitor& m : **listed) ids.push_back(m.ID);
  }
  platform::json::Ordered out = platform::json::Ordered::object();
  for (auto& [id, state] : data_.shownAll(ids)) out[id] = state;
  return out;
}

}  // namespace tolvern
