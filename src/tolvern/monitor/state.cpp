// Monitor states, check history and daily totals: the folding rules, the
// heartbeat verdict and the SQL over `mstate`, `checks` and `daily`.
#include "tolvern/monitor/state.h"

#include <chrono>
#include <future>

#include "platform/sqlite.h"

namespace tolvern {

namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

// Floors towards the past, so a second belongs to the UTC day that contains it: 86399 gives day 0,
// 86400 day 1, and -1 the day before the epoch.
sys_days dayOf(int64_t unixSeconds) { return std::chrono::floor<days>(sys_seconds(std::chrono::seconds(unixSeconds))); }

// "2026-03-07" and nothing else.
std::optional<sys_days> parseDate(std::string_view s) {
  // The length test comes first because the indexing here and in num() relies on ten characters
  // being present.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto num = [&s](size_t from, size_t len) -> std::optional<int> {
    int v = 0;
    for (size_t i = from; i < from + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2);
  if (!y || !mo || !d) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*mo)),
                                        std::chrono::day(static_cast<unsigned>(*d))};
  // Digits alone would let 2026-02-30 through, and the conversion below would turn it into 2
  // March; ok() rejects it instead.
  if (!ymd.ok()) return std::nullopt;
  return sys_days(ymd);
}

// The order is a contract with stateOf, which reads by position: a column added here needs its
// index there, and a place in the INSERT of save().
constexpr const char* kStateColumns =
    "monitor_id, status, since, last_check, last_ms, fails, last_ping, detail, successes";

MonitorState stateOf(const platform::sqlite::Row& row) {
  MonitorState s;
  s.MonitorID = row.text(0);
  s.Status = row.text(1);
  s.Since = row.int64(2);
  s.LastCheck = row.int64(3);
  s.LastMS = row.int64(4);
  s.Fails = row.int64(5);
  s.LastPing = row.int64(6);
  s.Detail = row.text(7);
  s.Successes = row.int64(8);
  return s;
}

// One write in the pool's next group commit, waited for asleep: checks are
// recorded on a few threads at a time, which would otherwise spin for the
// commit.
template <class... Args>
std::future<platform::Result<int64_t>> grouped(platform::sqlite::Pool& db, std::string_view sql, const Args&... args) {
  // The callback shares ownership of the promise, since this function can return before the commit
  // runs it. The statement is queued here and waited for in get(), which lets a caller queue
  // several before it blocks.
  auto done = std::make_shared<std::promise<platform::Result<int64_t>>>();
  auto result = done->get_future();
  db.execGroupedThen([done](platform::Result<int64_t> r) { done->set_value(std::move(r)); }, sql, args...);
  return result;
}

double uptimeOf(int64_t count, int64_t ok) {
  return count > 0 ? static_cast<double>(ok) * 100.0 / static_cast<double>(count) : -1;
}

}  // namespace

void to_json(platform::json::Ordered& j, const MonitorState& s) {
  j = platform::json::Ordered::object();
  j["monitorId"] = s.MonitorID;
  j["status"] = s.Status;
  j["since"] = s.Since;
  j["lastCheck"] = s.LastCheck;
  j["lastMs"] = s.LastMS;
  j["fails"] = s.Fails;
  j["successes"] = s.Successes;
  j["lastPing"] = s.LastPing;
  j["detail"] = s.Detail;
  j["uptime30"] = s.Uptime30;
}

void to_json(platform::json::Ordered& j, const CheckRow& c) {
  j = platform::json::Ordered::object();
  j["time"] = c.Time;
  j["ok"] = c.OK;
  j["ms"] = c.MS;
  j["detail"] = c.Detail;
  if (!c.Body.empty()) j["body"] = c.Body;
  if (c.Maintenance) j["maintenance"] = true;
}

// With retries() at 3, an up monitor stays up through failures 1 and 2 with Fails counting; the
// third sets it down, stamps Since and raises. A fourth raises again but leaves Since at the
// moment of the fall.
Folded foldResult(const Monitor& m, MonitorState before, int64_t t, int64_t ms,
                  const std::optional<std::string>& failure) {
  Folded f;
  MonitorState& s = f.state;
  s = std::move(before);
  s.MonitorID = m.ID;
  s.LastCheck = t;
  s.LastMS = ms;
  s.Detail = failure.value_or("");
  if (failure) {
    s.Fails += 1;
    s.Successes = 0;
    if (s.Fails >= m.retries() && s.Status != "down") {
      s.Status = "down";
      s.Since = t;
    }
    // Judged by the status, not by Fails: a success short of the threshold resets Fails to 0, and
    // the failure after it must still feed the alert although Fails is only 1.
    f.raise = s.Status == "down";
    return f;
  }
  s.Fails = 0;
  s.Successes += 1;
  // Down until enough successes in a row: the alert stays as it is.
  if (s.Status == "down" && s.Successes < m.successThreshold()) return f;
  // Taken before the status is overwritten below. A pending monitor's first success therefore
  // turns it up without resolving anything.
  f.resolve = s.Status == "down";
  if (s.Status != "up") {
    s.Status = "up";
    s.Since = t;
  }
  return f;
}

// Once down, a monitor goes back to its normal interval, however many failures it has counted.
bool retrying(const MonitorState& s) { return s.Fails > 0 && s.Status != "down"; }

// With LastCheck 1000, an interval of 60 s and a retry interval of 20 s, an up monitor with one
// failure is due at 1020, and at 1060 once it is down.
int64_t nextCheckAt(const Monitor& m, const MonitorState& s) {
  return s.LastCheck + (retrying(s) ? m.retryInterval() : m.interval()).count();
}

// A verdict leaves in one of three forms: a failure text, neither text nor pending (a success), or
// pending with the state to save. A schedule that cannot be built is itself a failure, since
// nothing can be judged without it.
HeartbeatVerdict evaluateHeartbeat(const Monitor& m, MonitorState state, int64_t t, const HeartbeatRun& run) {
  HeartbeatVerdict v;
  auto schedule = scheduleOf(m);
  if (!schedule) {
    v.failure = schedule.error().message;
    return v;
  }
  const bool pinged = state.LastPing != 0;
  if (run.running()) {
    // The grace includes its last second: started at 1000 with GraceS 300, a run is still in time
    // at 1300 and fails at 1301.
    if (t - run.Started > m.GraceS) {
      v.failure = "started at " + localStamp(run.Started, schedule->zone) + " and did not finish within " +
                  platform::formatSeconds(m.GraceS);
      return v;
    }
    if (pinged) {
      if (!run.Failure.empty()) v.failure = run.Failure;
      return v;
    }
    // Started for the first time and still within its grace: as a monitor
    // waiting for its first ping.
    if (state.LastCheck == 0) {
      state.Status = "pending";
      state.Since = t;
    }
  } else if (pinged) {
    const int64_t due = schedule->nextDue(m, state.LastPing);
    // Lateness is tested before the reported failure, so a ping that is overdue reads as missing
    // even if the last one reported an error. Due at 4600 with GraceS 300, it is late from 4901
    // on.
    if (t > due + m.GraceS) {
      v.failure = "no heartbeat for " + platform::formatSeconds(t - state.LastPing);
      if (schedule->cron) *v.failure += " (due at " + localStamp(due, schedule->zone) + ")";
      return v;
    }
    if (!run.Failure.empty()) v.failure = run.Failure;
    return v;
  } else if (state.LastCheck == 0) {
    // LastCheck 0 marks the first evaluation. Since becomes the fixed point from which the branch
    // below counts the wait for a first ping.
    state.Status = "pending";
    state.Since = t;
  } else if (state.Status == "pending" && t < schedule->nextDue(m, state.Since) + m.GraceS) {
    // The wait for a first ping is the pending state's alone: once down,
    // `since` is the fall, and every evaluation after it is a failure.
  } else {
    // Reached without any ping when the status is no longer pending, or when t has come to the
    // first due time after Since plus the grace.
    v.failure = "no heartbeat received yet";
    return v;
  }
  // The waiting paths meet here. Setting LastCheck keeps the next evaluation from taking this for
  // the first one and moving Since, which would push the deadline forward each time.
  v.pending = true;
  state.MonitorID = m.ID;
  state.LastCheck = t;
  v.waiting = std::move(state);
  return v;
}

platform::Result<std::optional<MonitorState>> MonitorData::read(const std::string& id) {
  std::optional<MonitorState> out;
  auto read = db_.query(
      std::string("SELECT ") + kStateColumns + " FROM mstate WHERE monitor_id=?",
      [&out](const platform::sqlite::Row& row) { out = stateOf(row); }, id);
  if (!read) return tl::unexpected(read.error());
  return out;
}

platform::Result<std::map<std::string, MonitorState>> MonitorData::readAll() {
  std::map<std::string, MonitorState> out;
  auto read = db_.query(std::string("SELECT ") + kStateColumns + " FROM mstate", [&out](const platform::sqlite::Row& row) {
    MonitorState s = stateOf(row);
    // The key gets its own copy first, because s is moved into the map in the same call.
    std::string id = s.MonitorID;
    out.emplace(std::move(id), std::move(s));
  });
  if (!read) return tl::unexpected(read.error());
  return out;
}

platform::Result<std::vector<std::string>> MonitorData::upIDs() {
  std::vector<std::string> out;
  auto read = db_.query("SELECT monitor_id FROM mstate WHERE status='up' ORDER BY monitor_id",
                        [&out](const platform::sqlite::Row& row) { out.push_back(row.text(0)); });
  if (!read) return tl::unexpected(read.error());
  return out;
}

// Overwrites the whole row, so the state passed in must come from a read under the same hold of
// the monitor's lock; otherwise a ping saved in between would lose its last_ping.
platform::Status MonitorData::save(const MonitorState& s) {
  auto done = grouped(
      db_,
      "INSERT INTO mstate (monitor_id, status, since, last_check, last_ms, fails, last_ping, detail, successes) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (monitor_id) DO UPDATE SET status=excluded.status, "
      "since=excluded.since, last_check=excluded.last_check, last_ms=excluded.last_ms, fails=excluded.fails, "
      "last_ping=excluded.last_ping, detail=excluded.detail, successes=excluded.successes",
      s.MonitorID, s.Status, s.Since, s.LastCheck, s.LastMS, s.Fails, s.LastPing, s.Detail, s.Successes)
                  .get();
  if (!done) return tl::unexpected(done.error());
  return {};
}

platform::Status MonitorData::addCheck(const std::string& id, int64_t t, int64_t ms,
                                       const std::optional<std::string>& failure, std::string_view body) {
  const int64_t fails = failure ? 1 : 0;
  // Handed over together, so that both usually share one commit.
  auto row = grouped(db_, "INSERT INTO checks (monitor_id, time, ok, ms, detail, body) VALUES (?, ?, ?, ?, ?, ?)", id,
                     t, 1 - fails, ms, failure.value_or(""), body);
  // In the update, bare column names are the stored row's values: a day at 4 checks, 1 fail and
  // 800 ms becomes 5, 2 and 1000 after a failed check of 200 ms.
  auto day = grouped(db_,
                     "INSERT INTO daily (monitor_id, day, checks, fails, ms_sum) VALUES (?, ?, 1, ?, ?) "
                     "ON CONFLICT (monitor_id, day) DO UPDATE SET checks=checks+1, fails=fails+excluded.fails, "
                     "ms_sum=ms_sum+excluded.ms_sum",
                     id, utcDate(t), fails, ms);
  // Both results are collected before either is judged, so neither write is still pending on
  // return. An error means that at least one was not stored, not that both were lost.
  auto rowDone = row.get();
  auto dayDone = day.get();
  if (!rowDone) return tl::unexpected(rowDone.error());
  if (!dayDone) return tl::unexpected(dayDone.error());
  return {};
}

platform::Status MonitorData::addMaintenanceCheck(const std::string& id, int64_t t, int64_t ms,
                                                  const std::optional<std::string>& failure, std::string_view body) {
  auto done = grouped(db_,
                      "INSERT INTO checks (monitor_id, time, ok, ms, detail, body, maintenance) "
                      "VALUES (?, ?, ?, ?, ?, ?, 1)",
                      id, t, failure ? 0 : 1, ms, failure.value_or(""), body)
                  .get();
  if (!done) return tl::unexpected(done.error());
  return {};
}

MonitorState MonitorData::shown(const std::string& id) {
  MonitorState s;
  if (auto stored = read(id); stored && *stored) s = std::move(**stored);
  s.MonitorID = id;
  // SUM over no rows is NULL, hence the COALESCE. If the query fails, count stays 0 and the uptime
  // shows as -1.
  int64_t count = 0, ok = 0;
  (void)db_.query(
      "SELECT COUNT(*), COALESCE(SUM(ok), 0) FROM checks WHERE monitor_id=? AND maintenance=0",
      [&](const platform::sqlite::Row& row) {
        count = row.int64(0);
        ok = row.int64(1);
      },
      id);
  s.Uptime30 = uptimeOf(count, ok);
  return s;
}

std::map<std::string, MonitorState> MonitorData::shownAll(const std::vector<std::string>& ids) {
  std::map<std::string, MonitorState> stored;
  if (auto all = readAll()) stored = std::move(*all);
  std::map<std::string, std::pair<int64_t, int64_t>> counts;
  (void)db_.query("SELECT monitor_id, COUNT(*), COALESCE(SUM(ok), 0) FROM checks WHERE maintenance=0 "
                  "GROUP BY monitor_id",
                  [&counts](const platform::sqlite::Row& row) {
                    counts[row.text(0)] = {row.int64(1), row.int64(2)};
                  });
  std::map<std::string, MonitorState> out;
  for (const std::string& id : ids) {
    MonitorState s;
    // Copied, not moved, so that an id listed twice gets the same state both times.
    if (auto it = stored.find(id); it != stored.end()) s = it->second;
    s.MonitorID = id;
    if (auto it = counts.find(id); it != counts.end()) s.Uptime30 = uptimeOf(it->second.first, it->second.second);
    out[id] = std::move(s);
  }
  return out;
}

std::vector<DayCount> MonitorData::daily(const std::string& id, int n, int64_t now) {
  if (n <= 0) return {};
  std::vector<DayCount> out(static_cast<size_t>(n));
  // The query's lower bound compares dates as text, which works because year-month-day strings
  // sort in time order.
  const sys_days today = dayOf(now);
  auto read = db_.query(
      "SELECT day, checks, fails, ms_sum FROM daily WHERE monitor_id=? AND day >= ?",
      [&](const platform::sqlite::Row& row) {
        auto day = parseDate(row.text(0));
        if (!day) return;
        const int64_t back = (today - *day).count();
        // With n = 7, today has back 0 and lands in place 6, and six days ago lands in place 0. A
        // row dated after today has a negative back, falls past the end and is dropped.
        const int64_t place = n - 1 - back;
        if (place < 0 || place >= n) return;
        out[static_cast<size_t>(place)] = {row.int64(1), row.int64(2), row.int64(3)};
      },
      id, utcDate(now - int64_t{n - 1} * 86400));
  // A fresh vector, since rows may already have been filled in before the query failed.
  if (!read) return std::vector<DayCount>(static_cast<size_t>(n));
  return out;
}

std::vector<CheckRow> MonitorData::recent(const std::string& id, int limit) {
  std::vector<CheckRow> out;
  (void)db_.query(
      "SELECT time, ok, ms, detail, body, maintenance FROM checks WHERE monitor_id=? ORDER BY time DESC, rowid DESC "
      "LIMIT ?",
      [&out](const platform::sqlite::Row& row) {
        // Filled by position: the SELECT list and the fields of CheckRow must keep the same order.
        out.push_back({row.int64(0), row.boolean(1), row.int64(2), row.text(3), row.text(4), row.boolean(5)});
      },
      id, limit);
  return out;
}

// Relies on the monitor's lock and on MonitorScheduler::forget, without which a check still under
// way could write rows again after the deletion.
void MonitorData::erase(const std::string& id) {
  (void)db_.exec("DELETE FROM mstate WHERE monitor_id=?", id);
  (void)db_.exec("DELETE FROM checks WHERE monitor_id=?", id);
  (void)db_.exec("DELETE FROM daily WHERE monitor_id=?", id);
}

}  // namespace tolvern
