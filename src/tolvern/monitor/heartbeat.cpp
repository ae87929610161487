// Heartbeat signals, the kept body, the schedule of a heartbeat and the SQL
// over `heartbeats`.
#include "tolvern/monitor/heartbeat.h"

#include <future>
#include <memory>

#include <fmt/format.h>

#include "platform/sqlite.h"
#include "platform/text.h"
#include "tolvern/api/errors.h"
#include "tolvern/api/limits.h"

namespace tolvern {

namespace {

// One write in the pool's next group commit, waited for asleep, as the
// other monitor tables are written.
template <class... Args>
platform::Status grouped(platform::sqlite::Pool& db, std::string_view sql, const Args&... args) {
  auto done = std::make_shared<std::promise<platform::Result<int64_t>>>();
  auto result = done->get_future();
  db.execGroupedThen([done](platform::Result<int64_t> r) { done->set_value(std::move(r)); }, sql, args...);
  auto r = result.get();
  if (!r) return tl::unexpected(r.error());
  return {};
}

}  // namespace

std::optional<PingSignal> PingSignal::parse(std::string_view segment) {
  PingSignal s;
  if (segment.empty()) return s;
  if (segment == "start") {
    s.kind = Kind::start;
    return s;
  }
  if (segment == "fail") {
    s.kind = Kind::failure;
    s.failure = "the job reported a failure";
    return s;
  }
  // An exit status: digits only, as a shell's $? is written.
  if (segment.size() > 10 || segment.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const auto status = platform::parseInt64(segment);
  if (!status) return std::nullopt;
  if (*status != 0) {
    s.kind = Kind::failure;
    s.failure = "the job exited with status " + std::to_string(*status);
  }
  return s;
}

void to_json(platform::json::Ordered& j, const HeartbeatRun& r) {
  j = platform::json::Ordered::object();
  j["started"] = r.Started;
  j["finished"] = r.Finished;
  j["running"] = r.running();
  j["failure"] = r.Failure;
  j["body"] = r.Body;
}

std::string keptBody(std::string_view body, bool notRead) {
  if (notRead) return "[the body was over 1 MiB and was not read]";
  // Repaired first, then clipped, since a repair may lengthen the text.
  // Only the head is read: a repair never shortens it, so what the clip
  // keeps lies far before the place where the head was cut.
  return platform::clipUTF8(platform::toValidUTF8(body.substr(0, 4 * kMaxPingBody)), kMaxPingBody);
}

int64_t HeartbeatSchedule::nextDue(const Monitor& m, int64_t t) const {
  if (!cron) return t + m.IntervalS;
  // parse refuses what never comes round: only a bug reaches the fallback.
  return cron->next(t, zone).value_or(t + m.IntervalS);
}

platform::Result<HeartbeatSchedule> scheduleOf(const Monitor& m) {
  HeartbeatSchedule s;
  if (!m.Timezone.empty()) {
    auto zone = platform::Zone::find(m.Timezone);
    if (!zone) return tl::unexpected(zone.error().wrap("timezone"));
    s.zone = *zone;
  }
  if (!m.Cron.empty()) {
    auto cron = platform::Cron::parse(m.Cron);
    if (!cron) return tl::unexpected(cron.error().wrap("cron"));
    s.cron = *cron;
  }
  return s;
}

platform::Status validateSchedule(Monitor& m) {
  m.Cron = std::string(platform::trimSpace(m.Cron));
  m.Timezone = std::string(platform::trimSpace(m.Timezone));
  if (auto sized = limits::checkLengths({{"cron", m.Cron, limits::kName}, {"timezone", m.Timezone, limits::kName}});
      !sized) {
    return sized;
  }
  if (!m.Cron.empty() && m.Kind != "heartbeat") return errors::kCronKind.unexpected();
  if (auto s = scheduleOf(m); !s) return tl::unexpected(s.error());
  return {};
}

std::string localStamp(int64_t t, const platform::Zone& zone) {
  const platform::LocalTime l = zone.local(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} {}", l.year, l.month, l.day, l.hour, l.minute, l.second,
                     zone.name());
}

platform::Result<HeartbeatRun> HeartbeatRuns::read(const std::string& id) {
  HeartbeatRun run;
  auto read = db_.query(
      "SELECT started, finished, failure, body, unreported FROM heartbeats WHERE monitor_id=?",
      [&run](const platform::sqlite::Row& row) {
        run.Started = row.int64(0);
        run.Finished = row.int64(1);
        run.Failure = row.text(2);
        run.Body = row.text(3);
        run.Unreported = row.boolean(4);
      },
      id);
  if (!read) return tl::unexpected(read.error());
  return run;
}

platform::Status HeartbeatRuns::save(const std::string& id, const HeartbeatRun& run) {
  return grouped(db_,
                 "INSERT INTO heartbeats (monitor_id, started, finished, failure, body, unreported) "
                 "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (monitor_id) DO UPDATE SET started=excluded.started, "
                 "finished=excluded.finished, failure=excluded.failure, body=excluded.body, "
                 "unreported=excluded.unreported",
                 id, run.Started, run.Finished, run.Failure, run.Body, int64_t{run.Unreported ? 1 : 0});
}

platform::Status HeartbeatRuns::reported(const std::string& id) {
  return grouped(db_, "UPDATE heartbeats SET unreported=0 WHERE monitor_id=?", id);
}

void HeartbeatRuns::erase(const std::string& id) { (void)db_.exec("DELETE FROM heartbeats WHERE monitor_id=?", id); }

}  // namespace tolvern
