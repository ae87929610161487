// What checks leave behind: each monitor's current state (`mstate`), its raw
// check history (`checks`) and its daily totals (`daily`), with the rules
// that fold one result into the state and evaluate a heartbeat monitor's
// pings. MonitorData reads and writes the three tables; the folding and the
// heartbeat verdict are plain functions of their inputs, so that the rules
// are tested apart from storage and clocks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"
#include "platform/text.h"
#include "tolvern/monitor/heartbeat.h"
#include "tolvern/monitor/monitor.h"

namespace platform::sqlite {
class Pool;
}

namespace tolvern {

// One monitor's current state. A monitor without a state row reads as the
// defaults: pending, numbers 0, no detail, no uptime.
struct MonitorState {
  std::string MonitorID;
  std::string Status = "pending";  // "pending", "up" or "down"
  int64_t Since = 0;               // Unix seconds: the status last changed
  int64_t LastCheck = 0;           // Unix seconds: the last check or evaluation
  int64_t LastMS = 0;
  int64_t Fails = 0;     // failed checks in a row
  int64_t Successes = 0;  // successful checks in a row; 0 after a failure
  int64_t LastPing = 0;  // heartbeats: Unix seconds of the last ping, 0 before the first
  std::string Detail;    // failure text of the last check
  double Uptime30 = -1;  // percent of stored checks that passed; -1 without checks; not stored
};

void to_json(platform::json::Ordered& j, const MonitorState& s);

// One stored check, as the console lists them.
struct CheckRow {
  int64_t Time = 0;
  bool OK = false;
  int64_t MS = 0;
  std::string Detail;
  std::string Body;  // heartbeats: the body of the ping the check records; "body" only when not empty
  bool Maintenance = false;  // started inside a maintenance window; "maintenance" only when true
};

void to_json(platform::json::Ordered& j, const CheckRow& c);

// One day's totals.
struct DayCount {
  int64_t checks = 0;
  int64_t fails = 0;
  int64_t msSum = 0;  // the response times of its checks added up, in milliseconds
  bool operator==(const DayCount&) const = default;
};

// The UTC date of a Unix time, "2026-03-07".
using platform::utcDate;

// The state after one result, and what it means for the monitor's alert.
struct Folded {
  MonitorState state;
  bool raise = false;    // the status is down: raise (or feed) the alert
  bool resolve = false;  // the status went from down to up
};

// Folds the result of a check started at `t` (elapsed `ms`; `failure` absent
// on success) into the state read before the check. A down monitor stays
// down, its alert firing, until successThreshold successes in a row; every
// failure while down feeds the alert.
Folded foldResult(const Monitor& m, MonitorState before, int64_t t, int64_t ms,
                  const std::optional<std::string>& failure);

// Whether the monitor is failing and not yet down: its next check comes one
// retry interval after the last, not one interval.
bool retrying(const MonitorState& s);
// When the check after the last one of `s` is due (Unix seconds).
int64_t nextCheckAt(const Monitor& m, const MonitorState& s);

// A heartbeat monitor evaluated at `t`, with what its pings said last
// (`run`): still waiting for a first ping (the state to save, nothing
// recorded), or a result to record. Only a pending monitor waits: one that
// went down without ever being pinged records a failure at every
// evaluation. A run that started and has not finished is judged by its
// start alone: a failure once graceS has passed since it; until then the
// monitor keeps the verdict of its last finishing ping. Otherwise a ping is
// late once graceS has passed since it was due (HeartbeatSchedule), and
// while it is not, a failure that ping reported stays the verdict.
struct HeartbeatVerdict {
  bool pending = false;
  MonitorState waiting;                 // when pending
  std::optional<std::string> failure;   // when not pending: absent on success
};

HeartbeatVerdict evaluateHeartbeat(const Monitor& m, MonitorState state, int64_t t, const HeartbeatRun& run = {});

// The three monitoring tables. Every method blocks on the database; none
// is called on an I/O thread.
class MonitorData {
 public:
  explicit MonitorData(platform::sqlite::Pool& db) : db_(db) {}

  // The stored state, nullopt when the monitor has none; an error when the
  // row could not be read (which is not the same as no row).
  platform::Result<std::optional<MonitorState>> read(const std::string& id);
  // Every stored state by monitor id, without uptime.
  platform::Result<std::map<std::string, MonitorState>> readAll();
  // The ids of the monitors whose stored state is "up", in id order (byte
  // order, as std::string compares).
  platform::Result<std::vector<std::string>> upIDs();
  // Writes the whole state row.
  platform::Status save(const MonitorState& s);
  // Appends the check row (with the body of the ping it records, if any)
  // and counts it, with its milliseconds, into its UTC day.
  platform::Status addCheck(const std::string& id, int64_t t, int64_t ms, const std::optional<std::string>& failure,
                            std::string_view body = {});
  // Appends the check row of a check started inside a maintenance window,
  // marked so: it is shown with the others, and counted in no uptime and
  // no daily row.
  platform::Status addMaintenanceCheck(const std::string& id, int64_t t, int64_t ms,
                                       const std::optional<std::string>& failure, std::string_view body = {});

  // The state as shown: defaults when there is no row or it cannot be read,
  // with the uptime over the stored checks (those of maintenance left out).
  MonitorState shown(const std::string& id);
  // The same for many monitors at once, in two queries.
  std::map<std::string, MonitorState> shownAll(const std::vector<std::string>& ids);
  // n days' totals, oldest day first, the last for the UTC day of `now`;
  // zeros for days without a row and when the query fails.
  std::vector<DayCount> daily(const std::string& id, int n, int64_t now);
  // The newest checks first, at most `limit`; unreadable rows are skipped.
  std::vector<CheckRow> recent(const std::string& id, int limit);
  // Deletes the state, the checks and the daily rows; failures are ignored.
  void erase(const std::string& id);

 private:
  platform::sqlite::Pool& db_;
};

}  // namespace tolvern
