// Monitoring as operations of the server: the one-second pass, one check,
// recording a result, heartbeat evaluations and pings, the monitor data the
// console and the status page read, and the three monitor routes.
//
// A storage error never becomes a "down": a check whose state cannot be read
// records nothing, and a result that cannot be stored is logged and leaves
// the state as it was; either way the monitor is due again at the next pass.
#include <chrono>

#include "platform/log.h"
#include "platform/text.h"
#include "tolvern/api/reply.h"
#include "tolvern/server/server.h"

namespace tolvern {

using platform::http::Request;
using platform::http::Response;

namespace {

int64_t unixOf(Time t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

}  // namespace

void Server::runDueMonitors(Time now) {
  auto listed = monitors_.monitors(*st_);
  if (!listed) return;
  // Due or not is decided from memory: the start of each monitor's last
  // check, taken from the stored states once.
  if (!monitors_.loaded()) {
    auto states = monitorData_.readAll();
    if (!states) return;
    monitors_.load(*states);
  }
  const int64_t t = unixOf(now);
  for (const Monitor& m : **listed) {
    if (m.Enabled && monitors_.start(m, t)) checkMonitor(m, t);
  }
}

void Server::checkMonitor(const Monitor& m, int64_t t) {
  if (m.Kind == "heartbeat") {
    monitorTasks_.post([this, m, t] { monitors_.end(m.ID, evaluateHeartbeatCheck(m, t)); });
    return;
  }
  runCheck(m, [this, m, t](ProbeResult r) {
    monitorTasks_.post([this, m, t, r = std::move(r)] {
      bool recorded = false;
      {
        // The state is read after the probe, under the monitor's lock, so
        // that it is the state the result is folded into.
        std::lock_guard lock(monitors_.lockOf(m.ID));
        if (auto before = stateForCheck(m)) recorded = recordResult(m, t, r.elapsed, r.failure, *before);
      }
      monitors_.end(m.ID, recorded);
    });
  });
}

std::optional<MonitorState> Server::stateForCheck(const Monitor& m) {
  auto stored = monitorData_.read(m.ID);
  if (!stored) {
    platform::logf("monitor {}: state not read, check not recorded: {}", platform::quote(m.Name),
                   stored.error().message);
    return std::nullopt;
  }
  MonitorState s = stored->value_or(MonitorState{});
  s.MonitorID = m.ID;
  return s;
}

void Server::runCheck(const Monitor& m, std::function<void(ProbeResult)> done) {
  tolvern::runCheck(ProbeEnv{outbound_, opts_.HTTPClient, [this] { return now(); }}, m, std::move(done));
}

bool Server::evaluateHeartbeatCheck(const Monitor& m, int64_t t) {
  std::lock_guard lock(monitors_.lockOf(m.ID));
  if (monitors_.forgotten(m.ID)) return true;
  auto state = stateForCheck(m);
  if (!state) return false;
  HeartbeatVerdict verdict = evaluateHeartbeat(m, *state, t);
  if (verdict.pending) {
    if (auto saved = monitorData_.save(verdict.waiting); !saved) {
      platform::logf("monitor {}: state not saved: {}", platform::quote(m.Name), saved.error().message);
      return false;
    }
    return true;
  }
  return recordResult(m, t, std::chrono::nanoseconds(0), verdict.failure, *state);
}

bool Server::recordResult(const Monitor& m, int64_t t, std::chrono::nanoseconds elapsed,
                          const std::optional<std::string>& failure, const MonitorState& before) {
  if (monitors_.forgotten(m.ID)) return true;  // deleted while the check ran: nothing to keep
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (auto added = monitorData_.addCheck(m.ID, t, ms, failure); !added) {
    platform::logf("monitor {}: result not recorded ({}): {}", platform::quote(m.Name),
                   failure ? "failed: " + *failure : std::string("ok"), added.error().message);
    return false;
  }
  Folded folded = foldResult(m, before, t, ms, failure);
  if (auto saved = monitorData_.save(folded.state); !saved) {
    platform::logf("monitor {}: state not saved ({}): {}", platform::quote(m.Name),
                   failure ? "failed: " + *failure : std::string("ok"), saved.error().message);
    return false;
  }
  const std::string key = "monitor:" + m.ID;
  if (folded.raise) {
    // Every failing check while down feeds the alert: its count and detail.
    auto raised = RaiseAlert(key, "monitor", m.Name + " is down",
                             m.Name + " (" + m.Kind + " " + m.Target + "): " + failure.value_or(""), m.Severity,
                             m.PolicyID);
    if (!raised) platform::logf("monitor {}: alert not raised: {}", platform::quote(m.Name), raised.error().message);
  }
  if (folded.resolve) ResolveAlertKey(key, "monitor");
  return true;
}

platform::Result<bool> Server::Heartbeat(std::string_view token) {
  if (token.empty()) return false;
  auto listed = monitors_.monitors(*st_);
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
  std::lock_guard lock(monitors_.lockOf(m.ID));
  if (monitors_.forgotten(m.ID)) return false;
  auto stored = monitorData_.read(m.ID);
  if (!stored) return tl::unexpected(stored.error());
  MonitorState state = stored->value_or(MonitorState{});
  state.MonitorID = m.ID;
  const int64_t now = unixNow();
  state.LastPing = now;
  if (state.Since == 0) state.Since = now;
  if (auto saved = monitorData_.save(state); !saved) return tl::unexpected(saved.error());
  if (state.Status == "down") recordResult(m, now, std::chrono::nanoseconds(0), std::nullopt, state);
  return true;
}

void Server::deleteMonitorData(const std::string& id) {
  std::lock_guard lock(monitors_.lockOf(id));
  monitors_.forget(id);
  monitorData_.erase(id);
  ResolveAlertKey("monitor:" + id, "monitor deleted");
}

MonitorState Server::monitorState(const std::string& id) { return monitorData_.shown(id); }

platform::Status Server::saveState(const MonitorState& s) { return monitorData_.save(s); }

std::vector<DayCount> Server::dailyUptime(const std::string& id, int n, Time now) {
  return monitorData_.daily(id, n, unixOf(now));
}

std::vector<CheckRow> Server::recentChecks(const std::string& id, int limit) {
  return monitorData_.recent(id, limit);
}

Reply Server::heartbeatHTTP(const Request& req, Response& res) {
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

Reply Server::checksHTTP(const Request& req, Response&, const User&) {
  return platform::json::Ordered(recentChecks(req.pathValue("id"), 100));
}

Reply Server::monitorStatesHTTP(const Request&, Response&, const User&) {
  std::vector<std::string> ids;
  if (auto listed = monitors_.monitors(*st_)) {
    for (const Monitor& m : **listed) ids.push_back(m.ID);
  }
  platform::json::Ordered out = platform::json::Ordered::object();
  for (auto& [id, state] : monitorData_.shownAll(ids)) out[id] = state;
  return out;
}

}  // namespace tolvern
