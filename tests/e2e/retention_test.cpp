// The retention pass of a running server: rows planted in its database
// before it starts are all still there at start-up, and the first pass (its
// interval shortened by TOLVERN_PRUNE_INTERVAL) removes exactly the old ones,
// by the day settings of the environment.
#include <chrono>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "api_client.h"
#include "database.h"
#include "harness.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// Runs a server twice on one data directory. The first run creates the tables and a user and is
// stopped; rows are then written straight into the database, and the second run prunes them. Aged
// rows come in pairs, one day either side of a limit, with the age in days in their names. left()
// turns six tables into sorted names, which are compared with one literal list before the pass and
// another after it.
constexpr int64_t kDay = 86400;

// Every planted row that is left, as "table:name".
std::vector<std::string> left(Database& db) {
  // ORDER BY 1 sorts the whole union, so the lists compared with it must be in the same text
  // order. Events are not included; they are checked separately at the end.
  return db.texts(
      "SELECT 'hits:' || website FROM hits UNION ALL SELECT 'messages:' || id FROM messages "
      "UNION ALL SELECT 'checks:' || monitor_id FROM checks UNION ALL SELECT 'daily:' || monitor_id FROM daily "
      "UNION ALL SELECT 'sessions:' || hash FROM sessions UNION ALL SELECT 'alerts:' || id FROM alerts "
      "ORDER BY 1");
}

TEST(Retention, TheFirstPassRemovesOnlyOldRows) {
  TempDir data;
  // Read once so that all ages count from one moment. Rows grow slightly older before the pass
  // runs, which the one-day margins absorb.
  const int64_t now = unixNow();
  {
    // The first start creates the database and the administrator; the rows
    // are planted while no server runs.
    Server first({.env = adminEnv(), .dataDir = data.path()});
    ASSERT_TRUE(first.ready());
    ASSERT_EQ(first.stop(), 0);
    Database db(first);
    const std::string user = db.texts("SELECT id FROM users")[0];
    // Unix seconds as SQL text: 31 days ago is now - 2,678,400.
    const auto at = [&](int64_t daysAgo) { return std::to_string(now - daysAgo * kDay); };
    for (const auto& [name, daysAgo] : {std::pair{"hit364", 364}, {"hit366", 366}}) {
      db.exec(std::string("INSERT INTO hits VALUES ('") + name + "', " + at(daysAgo) +
              ", 'v', 'pageview', '/', '', 'Firefox', 'Linux', 'Desktop', '', 'en', '')");
    }
    for (const auto& [name, daysAgo] : {std::pair{"msg29", 29}, {"msg31", 31}}) {
      db.exec(std::string("INSERT INTO messages VALUES ('") + name + "', 't', " + at(daysAgo) + ", '', 'x', 3, 'null')");
    }
    // TOLVERN_CHECK_DAYS is 7 below.
    for (const auto& [name, daysAgo] : {std::pair{"chk6", 6}, {"chk8", 8}}) {
      db.exec(std::string("INSERT INTO checks (monitor_id, time, ok, ms, detail) VALUES ('") + name + "', " +
              at(daysAgo) + ", 1, 5, '')");
    }
    for (const auto& [name, daysAgo] : {std::pair{"day399", 399}, {"day401", 401}}) {
      db.exec(std::string("INSERT INTO daily (monitor_id, day, checks, fails) VALUES ('") + name + "', '" + utcDate(now - daysAgo * kDay) + "', 10, 1)");
    }
    db.exec("INSERT INTO sessions (hash, user_id, expires) VALUES ('expired', '" + user + "', " +
            std::to_string(now - 10) + ")");
    db.exec("INSERT INTO sessions (hash, user_id, expires) VALUES ('valid', '" + user + "', " +
            std::to_string(now + 3600) + ")");
    plantAlert(db, "resolved91", "resolved", now - 91 * kDay);
    // Same age and state as resolved91, but tied to an incident, which is what must keep it.
    plantAlert(db, "resolved91inc", "resolved", now - 91 * kDay, "inc1");
    plantAlert(db, "resolved89", "resolved", now - 89 * kDay);
    plantAlert(db, "firingOld", "firing");
    plantAlert(db, "ackedOld", "acked");
    // Time 1 is in 1970, so removal by age would take this entry too, as would removal along with
    // its alert.
    db.exec("INSERT INTO events (scope, ref, time, kind, actor, text) VALUES ('alert', 'resolved91', 1, 'created', "
            "'tolvern', 'x')");
  }

  const std::vector<std::string> all = {
      "alerts:ackedOld", "alerts:firingOld", "alerts:resolved89", "alerts:resolved91", "alerts:resolved91inc",
      "checks:chk6",     "checks:chk8",      "daily:day399",      "daily:day401",      "hits:hit364",
      "hits:hit366",     "messages:msg29",   "messages:msg31",    "sessions:expired",  "sessions:valid",
  };
  const std::vector<std::string> kept = {
      "alerts:ackedOld", "alerts:firingOld", "alerts:resolved89", "alerts:resolved91inc", "checks:chk6",
      "daily:day399",    "hits:hit364",      "messages:msg29",    "sessions:valid",
  };
  // The 3 s must outlast start-up and the first read below, or rows would already be gone.
  Server s({.env = adminEnv({{"TOLVERN_PRUNE_INTERVAL", "3s"}, {"TOLVERN_CHECK_DAYS", "7"}}), .dataDir = data.path()});
  ASSERT_TRUE(s.ready());
  Database db(s);
  EXPECT_EQ(left(db), all) << "nothing is pruned at start-up";

  std::vector<std::string> remaining;
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    remaining = left(db);
    // Nine rows are expected of the fifteen. Using <= also ends the wait when too many were
    // removed, and the comparison below then fails.
    if (remaining.size() <= kept.size()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(remaining, kept);
  EXPECT_EQ(db.texts("SELECT ref FROM events WHERE scope='alert'"), std::vector<std::string>{"resolved91"})
      << "the timeline of a pruned alert stays";
}

}  // namespace
}  // namespace e2e
