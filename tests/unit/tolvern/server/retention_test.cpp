// Retention: the hourly pass, in which each area deletes what it owns that
// has grown old: hits, messages, checks and daily rows, expired sessions,
// and old resolved alerts that belong to no incident. Cut-offs follow the
// local calendar; a failed deletion leaves the others to run.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "platform/curl_loop.h"
#include "platform/tasks.h"
#include "support/temp_store.h"
#include "tolvern/access/access.h"
#include "tolvern/alerts/alerts.h"
#include "tolvern/analytics/analytics.h"
#include "tolvern/monitor/monitors.h"
#include "tolvern/topics/topics.h"

namespace tolvern {
namespace {

using testsupport::count;
using testsupport::texts;

using platform::sqlite::Row;
using namespace std::chrono_literals;

// Sets the process's local time zone for one test.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (old_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", old_.c_str(), 1);
    }
    ::tzset();
  }

 private:
  std::string old_;
};

constexpr std::int64_t kDay = 86400;

// The retention pass as the server runs it: each area trims the tables it
// owns, in this order.
class PruneTest : public testing::Test {
 protected:
  void prune(platform::Time now, int messageDays, int checkDays, int hitDays) {
    analytics_.prune(now, hitDays);
    topics_.prune(now, messageDays);
    monitors_.prune(now, checkDays);
    access_.prune(now);
    alerts_.prune(now);
  }
  platform::sqlite::Pool& db() { return store_->db(); }
  void exec(const std::string& sql) { ASSERT_TRUE(db().execScript(sql)) << sql; }
  void addCheck(const std::string& label, std::int64_t time) {
    ASSERT_TRUE(
        db().exec("INSERT INTO checks (monitor_id, time, ok, ms, detail) VALUES (?1, ?2, 1, 1, '')", label, time));
  }
  std::vector<std::string> left(const std::string& table, const std::string& column) {
    return texts(db(), "SELECT " + column + " FROM " + table + " ORDER BY 1");
  }

  testsupport::TempStore store_{"tolvern-prune"};
  const platform::Clock clock_;
  platform::StopSignal stop_;
  platform::CurlLoop outbound_;
  Topics topics_{{*store_, clock_, stop_}};
  Access access_{{*store_, clock_}};
  Alerts alerts_{{*store_, clock_, [](const Note&) {}, ""}};
  Monitors monitors_{{*store_, clock_, outbound_, alerts_, nullptr}};
  Analytics analytics_{{*store_, clock_}};
};

TEST_F(PruneTest, DeletesStrictlyBeforeEachCutOff) {
  // Fourteen hours east of UTC: the local calendar day is a day ahead of the
  // UTC one at noon UTC, which the daily cut-off must not follow.
  const ScopedTZ tz("<+14>-14");
  const auto noon = std::chrono::sys_days{std::chrono::year{2026} / 6 / 15} + 12h;
  const std::int64_t t = std::chrono::duration_cast<std::chrono::seconds>(noon.time_since_epoch()).count();
  const auto now = noon + 500ms;  // the fraction of a second does not count

  auto hit = [&](const char* label, std::int64_t time) {
    ASSERT_TRUE(db().exec(
        "INSERT INTO hits (website, time, visitor, event, path, referrer, browser, os, device, country, lang, data) "
        "VALUES ('w', ?1, 'v', '', ?2, '', '', '', '', '', '', '')",
        time, label));
  };
  hit("364d", t - 364 * kDay);
  hit("365d", t - 365 * kDay);
  hit("365d+1s", t - 365 * kDay - 1);
  hit("366d", t - 366 * kDay);
  auto message = [&](const char* id, std::int64_t time) {
    ASSERT_TRUE(db().exec(
        "INSERT INTO messages (id, topic, time, title, body, priority, tags) VALUES (?1, 't', ?2, '', '', 3, '')", id,
        time));
  };
  message("29d", t - 29 * kDay);
  message("30d", t - 30 * kDay);
  message("30d+1s", t - 30 * kDay - 1);
  message("31d", t - 31 * kDay);
  addCheck("29d", t - 29 * kDay);
  addCheck("7d", t - 7 * kDay);
  addCheck("7d+1s", t - 7 * kDay - 1);
  addCheck("31d", t - 31 * kDay);
  exec(
      "INSERT INTO daily (monitor_id, day, checks, fails) VALUES ('m', '2025-05-10', 1, 0), ('m', '2025-05-11', 1, 0),"
      "('m', '2026-06-15', 1, 0);"
      "INSERT INTO users (id, name, email, hash, role, created) VALUES ('u', 'n', 'e', 'h', 'user', 0);");
  const std::vector<std::pair<const char*, std::int64_t>> sessions = {{"now", t}, {"now-1s", t - 1}, {"later", t + 60}};
  for (const auto& [hash, expires] : sessions) {
    ASSERT_TRUE(db().exec("INSERT INTO sessions (hash, user_id, expires) VALUES (?1, 'u', ?2)", hash, expires));
  }
  auto alert = [&](const char* id, const char* status, std::int64_t resolvedAt, const char* incident) {
    ASSERT_TRUE(db().exec(
        "INSERT INTO alerts (id, key, source, summary, detail, severity, status, policy_id, step, next_at, created, "
        "updated, count, resolved_at, incident_id) VALUES (?1, ?1, 's', '', '', 'critical', ?2, '', 0, 0, 0, 0, 1, "
        "?3, "
        "?4)",
        id, status, resolvedAt, incident));
  };
  alert("resolved 89d", "resolved", t - 89 * kDay, "");
  alert("resolved 90d", "resolved", t - 90 * kDay, "");
  alert("resolved 90d+1s", "resolved", t - 90 * kDay - 1, "");
  alert("resolved 91d in incident", "resolved", t - 91 * kDay, "i1");
  alert("firing old", "firing", 0, "");
  alert("acked old", "acked", 0, "");
  store_->addEvent("alert", "resolved 90d+1s", "resolved", "tolvern", "", t - 91 * kDay);
  ASSERT_TRUE(store_->putBody("monitor", "m", "{}"));

  prune(now, 30, 7, 365);

  EXPECT_EQ(left("hits", "path"), (std::vector<std::string>{"364d", "365d"}));
  EXPECT_EQ(left("messages", "id"), (std::vector<std::string>{"29d", "30d"}));
  EXPECT_EQ(left("checks", "monitor_id"), (std::vector<std::string>{"7d"}));
  EXPECT_EQ(left("daily", "day"), (std::vector<std::string>{"2025-05-11", "2026-06-15"}));
  EXPECT_EQ(left("sessions", "hash"), (std::vector<std::string>{"later", "now"}));
  EXPECT_EQ(left("alerts", "id"), (std::vector<std::string>{"acked old", "firing old", "resolved 89d", "resolved 90d",
                                                            "resolved 91d in incident"}));
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM events"), 1);
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM users"), 1);
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM docs"), 1);
}

TEST_F(PruneTest, DaysFollowTheLocalCalendarAcrossDaylightSaving) {
  // Central European time: summer time starts 2026-03-29 and ends 2026-10-25.
  const ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
  const struct {
    const char* name;
    std::chrono::sys_seconds now;
    std::int64_t span;  // seconds from the cut-off to now for two days
  } cases[] = {
      {"spring forward", std::chrono::sys_days{std::chrono::year{2026} / 3 / 30} + 10h, 47 * 3600},
      {"fall back", std::chrono::sys_days{std::chrono::year{2026} / 10 / 26} + 11h, 49 * 3600},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM checks");
    const std::int64_t t = c.now.time_since_epoch().count();
    addCheck("at", t - c.span);
    addCheck("before", t - c.span - 1);
    prune(c.now, 30, 2, 365);
    EXPECT_EQ(left("checks", "monitor_id"), std::vector<std::string>{"at"}) << c.name;
  }
}

TEST_F(PruneTest, AFailedDeletionLeavesTheOthersToRun) {
  const ScopedTZ tz("UTC0");
  const auto now = std::chrono::sys_days{std::chrono::year{2026} / 6 / 15} + 12h;
  const std::int64_t t = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  exec("DROP TABLE hits; DROP TABLE messages;");
  addCheck("old", t - 40 * kDay);
  addCheck("new", t);
  prune(now, 30, 30, 365);
  EXPECT_EQ(left("checks", "monitor_id"), std::vector<std::string>{"new"});
}

}  // namespace
}  // namespace tolvern
