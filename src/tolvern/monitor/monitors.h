// The monitor area: the one-second pass that starts every due check, one
// check (its probe on the outbound loop, its recording on the monitor
// tasks), recording a result with the alert it raises or resolves, heartbeat
// evaluations and pings, the monitor data the console, the status page and
// the metrics read, and the monitor routes. The record is monitor.h's; the
// scheduler's memory scheduler.h's; the state tables and their rules
// state.h's; the probes probe.h's; the first expiry of each tls monitor's
// chain tls_chain.h's.
//
// A storage error never becomes a "down": a check whose state cannot be read
// records nothing, and a result that cannot be stored is logged and leaves
// the state as it was; either way the monitor is due again at the next pass.
//
// A check that starts inside a maintenance window of its monitor
// (maintenance.h) is recorded and folded into the state as any other, but
// marked so in its row, counted in no uptime and no daily row, and a
// failure raises no alert. The first pass after a window ends raises the
// alert of every monitor it covered that is down and has not been checked
// since (one that another window still covers waits for that one); a check
// that started inside the window and is recorded after its end raises it
// at the first pass after the recording.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/curl_loop.h"
#include "platform/http.h"
#include "platform/http_client.h"
#include "platform/result.h"
#include "platform/tasks.h"
#include "tolvern/alerts/alerts.h"
#include "tolvern/api/reply.h"
#include "tolvern/maintenance/maintenance.h"
#include "tolvern/monitor/heartbeat.h"
#include "tolvern/monitor/monitor.h"
#include "tolvern/monitor/probe.h"
#include "tolvern/monitor/scheduler.h"
#include "tolvern/monitor/state.h"
#include "tolvern/monitor/tls_chain.h"
#include "tolvern/store/store.h"

namespace tolvern {

// A change of a monitor's status as Monitors::Deps::statusChanged hears of
// it: down, or up again after being down.
struct StatusChange {
  bool down = false;
  int64_t at = 0;         // the time of the check that changed it (Unix seconds)
  int64_t downSince = 0;  // up: when it went down
  std::string failure{};  // down: the failure text, the credentials of every URL in it hidden
  std::string alertID{};  // down: the alert it raised; empty when none could be
};

class Monitors {
 public:
  struct Deps {
    Store& store;
    const platform::Clock& clock;
    platform::CurlLoop& outbound;
    Alerts& alerts;
    // When present, http probes send through it as it is, without the
    // outbound address guard.
    std::shared_ptr<platform::http::Client> httpClient;
    // Told, after the alert is raised or resolved, when a monitor goes down
    // and opensIncident says yes, and when a monitor whose incident setting
    // is "auto" comes back up; on the monitor tasks (or a ping's worker)
    // with the monitor's lock held. May be empty.
    std::function<void(const Monitor&, const StatusChange&)> statusChanged = {};
    // The windows that mute failures; absent: none ever does.
    Maintenance* maintenance = nullptr;
  };
  explicit Monitors(Deps deps)
      : deps_(std::move(deps)), data_(deps_.store.db()), runs_(deps_.store.db()), chains_(deps_.store.db()) {}
  ~Monitors() { stop(); }
  Monitors(const Monitors&) = delete;
  Monitors& operator=(const Monitors&) = delete;

  // The pass of the monitor worker, every second: starts a check of every
  // enabled monitor that is due and not already being checked.
  void runDueMonitors(platform::Time now);
  // One check of `m` for the pass at `t` (Unix seconds). Returns at once:
  // the probe runs on the outbound loop, the recording on the monitor tasks;
  // the id leaves the running set at the end.
  void checkMonitor(const Monitor& m, int64_t t);
  // The probe of the monitor's kind; `done` as for tolvern::runCheck.
  void runCheck(const Monitor& m, std::function<void(ProbeResult)> done);
  // Folds one result into the state read before it, tells the scheduler
  // whether the next check waits for the retry interval, and raises or
  // resolves the monitor's alert. Called with the monitor's lock held. A
  // result that cannot be stored is logged and leaves the state as it was:
  // false. The check row of a heartbeat keeps the body of the ping it
  // records.
  bool recordResult(const Monitor& m, int64_t t, std::chrono::nanoseconds elapsed,
                    const std::optional<std::string>& failure, const MonitorState& before, std::string_view body = {});
  // A ping of the enabled heartbeat monitor with this token: true when one
  // took it; an error when its state could not be read or stored. A start
  // opens a run; a finishing ping (success or failure) closes it and keeps
  // `body` (already as keptBody made it). A failure is recorded at once, as
  // is a success while the monitor is down; any other success is recorded
  // by the next evaluation, whose check then carries the body.
  platform::Result<bool> Heartbeat(std::string_view token, const PingSignal& signal = {}, std::string_view body = {});
  // What the heartbeat's pings said last (the defaults for any other
  // monitor); an error when it could not be read.
  platform::Result<HeartbeatRun> heartbeatRun(const std::string& id) { return runs_.read(id); }
  // What belongs to a monitor (state, checks, daily rows), deleted before
  // the record itself, and its alert resolved; failures are not reported. A
  // check still under way records nothing.
  void deleteMonitorData(const std::string& id);

  // Every monitor document in id order, each stored body decoded once (see
  // MonitorScheduler::monitors).
  platform::Result<MonitorScheduler::List> monitors();
  // Every stored state by monitor id, without uptime.
  platform::Result<std::map<std::string, MonitorState>> states();
  // One monitor's stored state, without uptime; nullopt when it has none,
  // an error when it could not be read.
  platform::Result<std::optional<MonitorState>> stateOf(const std::string& id);
  // The ids of the monitors whose stored state is "up", in id order.
  platform::Result<std::vector<std::string>> upIDs();
  // n days' totals (checks, fails, milliseconds) by UTC day, oldest first,
  // the last for the day of `now`.
  std::vector<DayCount> dailyUptime(const std::string& id, int n, platform::Time now);
  std::vector<CheckRow> recentChecks(const std::string& id, int limit);
  // The certificate of the monitor's chain that expires first, as the last
  // tls check that got the server's certificates saw it; nullopt before one
  // did.
  std::optional<ChainExpiry> chainExpiry(const std::string& id);
  // Retention: raw checks older than `checkDays` calendar days, daily rows
  // older than 400 days.
  void prune(platform::Time now, int checkDays);

  // Results that came in before the stop are recorded; later ones are not.
  // Stop the outbound loop first, so that no probe ends afterwards.
  void stop() { tasks_.stop(); }

  // The ping routes: GET or POST of /api/v1/hb/{token} and
  // /api/v1/hb/{token}/{signal} (PingSignal::parse; any other signal is an
  // unknown path).
  Reply heartbeatHTTP(const platform::http::Request& req, platform::http::Response& res);
  Reply heartbeatRunHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply checksHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply monitorStatesHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  // chainExpiry of the path's monitor, or null.
  Reply certificateHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);

 private:
  // The heartbeat branch of checkMonitor, on a monitor task; false when
  // nothing could be stored.
  bool evaluateHeartbeatCheck(const Monitor& m, int64_t t);
  // The stored state of a monitor about to be recorded (the defaults when it
  // has none); nullopt, logged, when it cannot be read.
  std::optional<MonitorState> stateForCheck(const Monitor& m);
  // Keeps what a tls check of `m` at `t` saw of its chain.
  void saveChain(const Monitor& m, int64_t t, ChainExpiry seen);
  // Raises (or feeds) the monitor's alert with the failure text; gives its
  // id, empty when it could not be raised.
  std::string raiseAlert(const Monitor& m, const std::string& failure);
  // Whether a check of the monitor started at `t` is inside maintenance.
  [[nodiscard]] bool inMaintenance(const std::string& id, int64_t t) const;
  // The pass at `t`: the alerts of the monitors still down after a window
  // that ended since the pass before (at the first pass, within a week),
  // each once per end, and their incidents as if they went down then.
  void raiseAfterMaintenance(const std::vector<Monitor>& listed, int64_t t);
  // Whether `m` going down at `t` opens an incident (or adds to the one
  // open): the one place that decides it. Never inside maintenance.
  [[nodiscard]] bool opensIncident(const Monitor& m, int64_t t) const;
  // Tells statusChanged of the status change a recorded result made, if it
  // made one that the hook hears of.
  void tellStatusChange(const Monitor& m, int64_t t, const MonitorState& before, const Folded& folded,
                        const std::optional<std::string>& failure, const std::string& alertID);

  Deps deps_;
  MonitorScheduler scheduler_;
  MonitorData data_;
  HeartbeatRuns runs_;
  ChainData chains_;
  // Unix seconds of the last pass; 0 before the first; and by monitor the
  // end of the last window after which its alert was decided. Only the pass
  // uses them.
  int64_t lastPass_ = 0;
  std::map<std::string, int64_t> settled_;
  // Recording of results and heartbeat evaluations, handed over by the
  // outbound loop and the monitor pass; as many as the database has
  // connections.
  platform::TaskPool tasks_{4};
};

}  // namespace tolvern
