// The monitor area's operations and routes (monitors.h).
#include "tolvern/monitor/monitors.h"

#include <algorithm>
#include <chrono>

#include "platform/log.h"
#include "platform/router.h"
#include "platform/text.h"
#include "platform/url.h"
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
  raiseAfterMaintenance(**listed, t);
}

bool Monitors::inMaintenance(const std::string& id, int64_t t) const {
  return deps_.maintenance != nullptr && deps_.maintenance->activeFor(id, t);
}

void Monitors::raiseAfterMaintenance(const std::vector<Monitor>& listed, int64_t t) {
  if (deps_.maintenance == nullptr) return;
  // After a restart the stored states tell what a window left behind. A
  // check that started inside a window may be recorded after its end (its
  // result muted, as its start decides): the ends of the last minutes are
  // looked at again until such a result is in.
  constexpr int64_t kCatchUp = 7 * 86400;
  constexpr int64_t kLateResults = 10 * 60;
  const int64_t after = std::min(lastPass_ != 0 ? lastPass_ : t - kCatchUp, t - kLateResults);
  lastPass_ = t;
  std::erase_if(settled_, [after](const auto& entry) { return entry.second <= after; });
  const std::vector<Occurrence> ended = deps_.maintenance->endedWithin(after, t);
  if (ended.empty()) return;
  std::optional<std::map<std::string, MonitorState>> states;  // read once, when needed
  for (const Monitor& m : listed) {
    if (!m.Enabled) continue;
    int64_t end = 0;
    for (const Occurrence& o : ended) {
      if (o.covers(m.ID)) end = std::max(end, o.span.End);
    }
    if (end == 0) continue;
    if (auto it = settled_.find(m.ID); it != settled_.end() && it->second >= end) continue;
    if (inMaintenance(m.ID, t)) continue;  // another window goes on
    if (!states) {
      auto all = data_.readAll();
      if (!all) return;  // the next pass reads again
      states = std::move(*all);
    }
    auto it = states->find(m.ID);
    if (it == states->end()) continue;
    // A check started at the end or later raised already if it failed; one
    // that is down waits for its alert, one that is not may be under way.
    if (it->second.LastCheck < end && it->second.Status != "down") continue;
    std::lock_guard lock(scheduler_.lockOf(m.ID));
    if (scheduler_.forgotten(m.ID)) continue;
    auto stored = data_.read(m.ID);
    if (!stored) continue;
    settled_[m.ID] = end;
    if (!*stored || (*stored)->Status != "down" || (*stored)->LastCheck >= end) continue;
    const std::string alertID = raiseAlert(m, (*stored)->Detail);
    // It fell inside the window, where no incident opens: for the
    // incidents it goes down now.
    if (deps_.statusChanged && opensIncident(m, t)) {
      deps_.statusChanged(m, StatusChange{.down = true,
                                          .at = t,
                                          .failure = platform::redactURLsIn((*stored)->Detail),
                                          .alertID = alertID});
    }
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
        if (recorded && r.chain && !scheduler_.forgotten(m.ID)) saveChain(m, t, *r.chain);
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
  const ProbeEnv env{deps_.outbound, deps_.httpClient, [&clock = deps_.clock] { return clock.now(); }};
  if (m.AuthSecret.empty()) return tolvern::runCheck(env, m, std::move(done));
  // The secret is opened for this check alone; the listed record keeps it
  // sealed.
  Monitor opened = m;
  opened.AuthSecret = deps_.store.open(m.AuthSecret);
  if (opened.AuthSecret.empty()) {
    return done(ProbeResult{std::chrono::nanoseconds(0),
                            "the authentication secret does not open with this server's master key: enter it again"});
  }
  tolvern::runCheck(env, opened, std::move(done));
}

void Monitors::saveChain(const Monitor& m, int64_t t, ChainExpiry seen) {
  seen.MonitorID = m.ID;
  seen.Checked = t;
  // The check itself is recorded; the next one saves this again.
  if (auto saved = chains_.save(seen); !saved) {
    platform::logf("monitor {}: certificate expiry not saved: {}", platform::quote(m.Name), saved.error().message);
  }
}

bool Monitors::evaluateHeartbeatCheck(const Monitor& m, int64_t t) {
  std::lock_guard lock(scheduler_.lockOf(m.ID));
  if (scheduler_.forgotten(m.ID)) return true;
  auto state = stateForCheck(m);
  if (!state) return false;
  auto run = runs_.read(m.ID);
  if (!run) {
    platform::logf("monitor {}: pings not read, check not recorded: {}", platform::quote(m.Name), run.error().message);
    return false;
  }
  HeartbeatVerdict verdict = evaluateHeartbeat(m, *state, t, *run);
  if (verdict.pending) {
    if (auto saved = data_.save(verdict.waiting); !saved) {
      platform::logf("monitor {}: state not saved: {}", platform::quote(m.Name), saved.error().message);
      return false;
    }
    return true;
  }
  // The first check after a finishing ping records that ping, with its body.
  const std::string_view body = run->Unreported ? std::string_view(run->Body) : std::string_view();
  if (!recordResult(m, t, std::chrono::nanoseconds(0), verdict.failure, *state, body)) return false;
  if (run->Unreported) {
    // Left unreported, the next check carries the body once more: no harm.
    if (auto done = runs_.reported(m.ID); !done) {
      platform::logf("monitor {}: ping not marked recorded: {}", platform::quote(m.Name), done.error().message);
    }
  }
  return true;
}

bool Monitors::recordResult(const Monitor& m, int64_t t, std::chrono::nanoseconds elapsed,
                            const std::optional<std::string>& failure, const MonitorState& before,
                            std::string_view body) {
  if (scheduler_.forgotten(m.ID)) return true;  // deleted while the check ran: nothing to keep
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // The start of the check decides, also for one that ends after its window.
  const bool muted = inMaintenance(m.ID, t);
  auto added = muted ? data_.addMaintenanceCheck(m.ID, t, ms, failure, body) : data_.addCheck(m.ID, t, ms, failure, body);
  if (!added) {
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
  std::string alertID;
  // Every failing check while down feeds the alert: its count and detail.
  if (folded.raise && !muted) alertID = raiseAlert(m, failure.value_or(""));
  // Nothing to do about a failure here: the next result resolves again.
  if (folded.resolve) (void)deps_.alerts.ResolveAlertKey("monitor:" + m.ID, "monitor");
  tellStatusChange(m, t, before, folded, failure, alertID);
  return true;
}

std::string Monitors::raiseAlert(const Monitor& m, const std::string& failure) {
  // A password in the target stays out of every alert and notification.
  auto raised = deps_.alerts.RaiseAlert(
      "monitor:" + m.ID, "monitor", m.Name + " is down",
      m.Name + " (" + m.Kind + " " + platform::redactURL(m.Target) + "): " + failure, m.Severity, m.PolicyID,
      {.tags = m.Tags});
  if (!raised) {
    platform::logf("monitor {}: alert not raised: {}", platform::quote(m.Name), raised.error().message);
    return "";
  }
  return raised->alert.ID;
}

bool Monitors::opensIncident(const Monitor& m, int64_t t) const {
  return m.autoIncident() && !inMaintenance(m.ID, t);
}

void Monitors::tellStatusChange(const Monitor& m, int64_t t, const MonitorState& before, const Folded& folded,
                                const std::optional<std::string>& failure, const std::string& alertID) {
  if (!deps_.statusChanged) return;
  const bool wentDown = folded.state.Status == "down" && before.Status != "down";
  if (wentDown && opensIncident(m, t)) {
    deps_.statusChanged(m, StatusChange{.down = true,
                                        .at = t,
                                        .failure = platform::redactURLsIn(failure.value_or("")),
                                        .alertID = alertID});
  } else if (folded.resolve && m.autoIncident()) {
    deps_.statusChanged(m, StatusChange{.down = false, .at = t, .downSince = before.Since});
  }
}

platform::Result<bool> Monitors::Heartbeat(std::string_view token, const PingSignal& signal, std::string_view body) {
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
  auto run = runs_.read(m.ID);
  if (!run) return tl::unexpected(run.error());
  const int64_t now = deps_.clock.unixNow();
  if (signal.kind == PingSignal::Kind::start) {
    // A start is no result: the evaluations judge the run from it.
    run->Started = now;
    if (auto saved = runs_.save(m.ID, *run); !saved) return tl::unexpected(saved.error());
    return true;
  }
  MonitorState state = stored->value_or(MonitorState{});
  state.MonitorID = m.ID;
  state.LastPing = now;
  if (state.Since == 0) state.Since = now;
  const bool failed = signal.kind == PingSignal::Kind::failure;
  const bool atOnce = failed || state.Status == "down";
  run->Finished = now;
  run->Failure = failed ? signal.failure : std::string();
  run->Body = std::string(body);
  run->Unreported = !atOnce;
  if (auto saved = runs_.save(m.ID, *run); !saved) return tl::unexpected(saved.error());
  if (auto saved = data_.save(state); !saved) return tl::unexpected(saved.error());
  const std::optional<std::string> failure = failed ? std::optional<std::string>(signal.failure) : std::nullopt;
  if (atOnce && recordResult(m, now, std::chrono::nanoseconds(0), failure, state, run->Body)) {
    scheduler_.checkedAt(m.ID, now);
  }
  return true;
}

void Monitors::deleteMonitorData(const std::string& id) {
  std::lock_guard lock(scheduler_.lockOf(id));
  scheduler_.forget(id);
  data_.erase(id);
  runs_.erase(id);
  chains_.erase(id);
  (void)deps_.alerts.ResolveAlertKey("monitor:" + id, "monitor deleted");
}

platform::Result<MonitorScheduler::List> Monitors::monitors() { return scheduler_.monitors(deps_.store); }

platform::Result<std::map<std::string, MonitorState>> Monitors::states() { return data_.readAll(); }

platform::Result<std::optional<MonitorState>> Monitors::stateOf(const std::string& id) { return data_.read(id); }

platform::Result<std::vector<std::string>> Monitors::upIDs() { return data_.upIDs(); }

std::vector<DayCount> Monitors::dailyUptime(const std::string& id, int n, platform::Time now) {
  return data_.daily(id, n, platform::unixSeconds(now));
}

std::vector<CheckRow> Monitors::recentChecks(const std::string& id, int limit) {
  return data_.recent(id, limit);
}

std::optional<ChainExpiry> Monitors::chainExpiry(const std::string& id) { return chains_.read(id); }

void Monitors::prune(platform::Time now, int checkDays) {
  const int64_t nowS = platform::unixSeconds(now);
  if (auto cut = localDaysBefore(nowS, checkDays)) {
    (void)deps_.store.db().exec("DELETE FROM checks WHERE time < ?1", *cut);
  }
  // Fixed-width dates: text order is date order.
  (void)deps_.store.db().exec("DELETE FROM daily WHERE day < ?1", platform::utcDate(nowS - int64_t{400} * 86400));
}

Reply Monitors::heartbeatHTTP(const Request& req, Response& res) {
  auto signal = PingSignal::parse(req.pathValue("signal"));
  auto pinged = signal ? Heartbeat(req.pathValue("token"), *signal, keptBody(req.body, req.bodyTooLarge))
                       : platform::Result<bool>(false);
  if (pinged && !*pinged) {
    platform::http::notFoundReply(res);
    return Reply::written();
  }
  res.set("Content-Type", "text/plain; charset=utf-8");
  if (!pinged) {
    // The ping is not lost silently: the job sees a failure and may retry.
    platform::logf("heartbeat: {}", pinged.error().message);
    res.status = 503;
    res.body = "the ping could not be stored, try again\n";
    return Reply::written();
  }
  res.status = 200;
  res.body = "ok";
  return Reply::written();
}

Reply Monitors::heartbeatRunHTTP(const Request& req, Response&, const User&) {
  return heartbeatRun(req.pathValue("id"));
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

Reply Monitors::certificateHTTP(const Request& req, Response&, const User&) {
  auto seen = chainExpiry(req.pathValue("id"));
  if (!seen) return platform::json::Ordered(nullptr);
  return platform::json::Ordered(*seen);
}

}  // namespace tolvern
