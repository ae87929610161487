// Heartbeat monitors beyond the plain ping: the signals a ping carries (a
// job's start, its success, its failure or its exit status), the run they
// describe with what the last finishing ping said and sent (the
// `heartbeats` table, one row per monitor), and the schedule a heartbeat
// keeps (its interval, or a cron expression in a named time zone).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cron.h"
#include "platform/json.h"
#include "platform/result.h"
#include "platform/zone.h"
#include "tolvern/monitor/monitor.h"

namespace platform::sqlite {
class Pool;
}

namespace tolvern {

// What is kept of a ping's body: its first 10 KiB.
inline constexpr size_t kMaxPingBody = 10240;

// What a ping says, from the last segment of its path.
struct PingSignal {
  enum class Kind { success, start, failure };
  Kind kind = Kind::success;
  std::string failure;  // the text of a failure

  // "" (the plain ping) and "0": success; "start"; "fail"; any other whole
  // number: the job's exit status, a failure. nullopt for anything else.
  static std::optional<PingSignal> parse(std::string_view segment);
};

// What a heartbeat's pings said last. A monitor without a row reads as the
// defaults: never started, never finished.
struct HeartbeatRun {
  int64_t Started = 0;   // Unix seconds of the last start signal; 0 for none
  int64_t Finished = 0;  // Unix seconds of the last finishing ping; 0 for none
  std::string Failure;   // that ping's failure text; empty for a success
  std::string Body;      // that ping's body as kept (keptBody)
  // That ping is still to be recorded by the next evaluation's check, which
  // then carries its body.
  bool Unreported = false;

  // Started and not finished since (a start and a finish in one second
  // count as finished).
  [[nodiscard]] bool running() const { return Started > Finished; }
};

void to_json(platform::json::Ordered& j, const HeartbeatRun& r);

// A body as kept: valid UTF-8 (invalid bytes replaced), at most
// kMaxPingBody bytes, clipped with a marker. A body the server did not read
// (over the route's limit) is kept as a note saying so.
std::string keptBody(std::string_view body, bool notRead);

// When a heartbeat is due: `intervalS` after the previous ping, or the cron
// schedule's next time after it in the monitor's zone (UTC when none).
struct HeartbeatSchedule {
  std::optional<platform::Cron> cron;
  platform::Zone zone;

  // The time a ping is due after one at `t`.
  [[nodiscard]] int64_t nextDue(const Monitor& m, int64_t t) const;
};

// The schedule of a monitor; an error naming the field when its cron or its
// time zone cannot be read.
platform::Result<HeartbeatSchedule> scheduleOf(const Monitor& m);

// Checks and completes the schedule fields of a monitor (trimmed; a cron
// expression only for heartbeats; every bad value refused naming its
// field); validateMonitor ends with it.
platform::Status validateSchedule(Monitor& m);

// "2026-03-30 09:15:00 Europe/Berlin": the wall-clock time of `t` in `zone`.
std::string localStamp(int64_t t, const platform::Zone& zone);

// The `heartbeats` table. Every method blocks on the database; none is
// called on an I/O thread.
class HeartbeatRuns {
 public:
  explicit HeartbeatRuns(platform::sqlite::Pool& db) : db_(db) {}

  // The stored run, the defaults when the monitor has none; an error when
  // it could not be read.
  platform::Result<HeartbeatRun> read(const std::string& id);
  platform::Status save(const std::string& id, const HeartbeatRun& run);
  // Marks the last finishing ping as recorded.
  platform::Status reported(const std::string& id);
  // Failures are ignored.
  void erase(const std::string& id);

 private:
  platform::sqlite::Pool& db_;
};

}  // namespace tolvern
