// GET /status.json through the real executable, its clock set by
// TOLVERN_CLOCK_FILE: only public, enabled monitors with their state and 90
// daily pairs laid out by UTC day (across midnight too), only public
// incidents open or resolved within 14 days with their public updates, the
// verdict, the cache header, and no sign-in. Monitor states and daily rows
// are planted in the database file after each enabled monitor's one check;
// its next is due years later, so none runs during a test.
#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "../support/gunzip.h"
#include "api_client.h"
#include "database.h"
#include "harness.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using platform::json::Value;

constexpr int64_t kDay = 86400;

class Status : public testing::Test {
 protected:
  void SetUp() override {
    // Today 12:00:00 UTC, whatever the machine's clock says.
    const int64_t real = unixNow();
    setClock(real - real % kDay + kDay / 2);
    ASSERT_TRUE(server_.ready());
    admin_ = std::make_unique<Api>(server_,
                                   bearer(newKey(Api(server_, cookie(signIn(server_, kAdminEmail, kAdminPassword))))));
  }

  // Moves the server's clock so that it reads `t` now. The reply is built
  // at most once per second of that clock, so a move also gives a fresh one.
  void setClock(int64_t t) {
    now_ = t;
    writeOffset(t - unixNow());
  }
  // A fresh reply, two seconds later on the server's clock: the clock moves
  // on from where it runs, so that however long the machine took since the
  // last move, it never comes back to a second it has built a reply for.
  Response fetch() {
    now_ += 2;
    writeOffset(offset_ + 2);
    return get(server_.url("/status.json"));
  }
  Value status() { return json(fetch()); }

  // A tcp monitor checked every three years: its first check fails at once
  // (loopback is not allowed for it) and no other comes during a test. A
  // heartbeat would not do: it is evaluated every 15 s, and an evaluation
  // between planting a state and reading it back writes over the state.
  std::string monitor(const std::string& name, bool isPublic, bool enabled) {
    platform::json::Ordered body{{"name", name},           {"kind", "tcp"},      {"target", "127.0.0.1:9"},
                                 {"intervalS", 100000000}, {"public", isPublic}, {"enabled", enabled}};
    auto r = admin_->post("/api/v1/monitors", platform::json::encode(body));
    EXPECT_EQ(r.status, 200) << r.body;
    return json(r).value("id", "");
  }
  // Waits for the first check of the enabled monitors, which writes their
  // state last, then takes the check's rows away; planting a state before
  // the check could be overwritten.
  void waitChecked(Database& db, const std::vector<std::string>& ids) {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      size_t found = 0;
      for (const auto& id : ids) found += db.texts("SELECT 1 FROM mstate WHERE monitor_id='" + id + "'").size();
      if (found == ids.size()) {
        db.exec("DELETE FROM checks");
        db.exec("DELETE FROM daily");
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the monitors were never checked";
  }
  void state(Database& db, const std::string& id, const std::string& status, int64_t since) {
    db.exec("INSERT OR REPLACE INTO mstate (monitor_id, status, since, last_check, last_ms, fails, last_ping, detail) "
            "VALUES ('" + id + "', '" + status + "', " + std::to_string(since) + ", " + std::to_string(now_) +
            ", 5, 0, 0, '')");
  }
  std::string declare(const std::string& body) {
    auto r = admin_->post("/api/v1/incidents", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return json(r).value("id", "");
  }

  void writeOffset(int64_t offset) {
    offset_ = offset;
    setClockFile(clockFile_, offset);
  }

  TempDir clockDir_;
  std::string clockFile_ = clockDir_.file("clock");
  int64_t now_ = 0;     // the time last set, moved on by every fetch
  int64_t offset_ = 0;  // the server's clock ahead of the system clock
  Server server_{{.env = adminEnv({{"TOLVERN_CLOCK_FILE", clockFile_}})}};
  std::unique_ptr<Api> admin_;
};

// The 90 pairs with the given [checks, fails] at the given positions.
Value days(std::map<int, std::pair<int, int>> at) {
  Value out = Value::array();
  for (int i = 0; i < 90; ++i) {
    auto it = at.find(i);
    out.push_back(it == at.end() ? Value::array({0, 0}) : Value::array({it->second.first, it->second.second}));
  }
  return out;
}

TEST_F(Status, EmptyReplyCacheHeaderNoSignIn) {
  auto r = fetch();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Cache-Control"), "max-age=15");
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(r.body, R"({"monitors":[],"incidents":[],"overall":"operational","today":")" + utcDate(now_) + "\"}\n");
}

TEST_F(Status, PublishedMonitorsAndTheirDays) {
  const std::string shown = monitor("API", true, true);
  const std::string pending = monitor("Jobs", true, true);
  const std::string disabled = monitor("Old site", true, false);
  const std::string internal = monitor("Database", false, true);
  Database db(server_);
  waitChecked(db, {shown, pending, internal});
  state(db, shown, "up", 1700000000);
  state(db, pending, "pending", 1700000100);
  state(db, disabled, "down", 1);
  state(db, internal, "down", 1);
  const auto dayRow = [&](const std::string& id, int64_t daysBack, int checks, int fails) {
    db.exec("INSERT INTO daily VALUES ('" + id + "', '" + utcDate(now_ - daysBack * kDay) + "', " +
            std::to_string(checks) + ", " + std::to_string(fails) + ")");
  };
  // 1,000 checks with 3 failures inside the window; the rows outside it
  // (90 days back, tomorrow) are neither shown nor counted.
  dayRow(shown, 0, 500, 1);
  dayRow(shown, 1, 300, 2);
  dayRow(shown, 89, 200, 0);
  dayRow(shown, 90, 50, 50);
  dayRow(shown, -1, 7, 7);

  Value s = status();
  ASSERT_EQ(s["monitors"].size(), 2u) << s;
  EXPECT_EQ(s["overall"], "operational") << "monitors that are not published change nothing, down or not";
  for (const Value& m : s["monitors"]) {
    if (m["name"] == "API") {
      EXPECT_EQ(m["status"], "up");
      EXPECT_EQ(m["since"], 1700000000);
      EXPECT_DOUBLE_EQ(m["uptime"].get<double>(), 99.7);
      EXPECT_EQ(m["days"], days({{89, {500, 1}}, {88, {300, 2}}, {0, {200, 0}}}));
    } else {
      EXPECT_EQ(m["name"], "Jobs");
      EXPECT_EQ(m["status"], "pending");
      EXPECT_EQ(m["since"], 1700000100);
      EXPECT_EQ(m["uptime"], -1);
      EXPECT_EQ(m["days"], days({}));
    }
  }
  // Identifier order.
  EXPECT_EQ(s["monitors"][0]["name"], shown < pending ? "API" : "Jobs");

  // Across UTC midnight every day moves one place to the left.
  const int64_t midnight = now_ - now_ % kDay + kDay;
  setClock(midnight - 10);
  Value before = status();
  setClock(midnight + 5);
  Value after = status();
  EXPECT_EQ(before["today"], utcDate(midnight - 1));
  EXPECT_EQ(after["today"], utcDate(midnight));
  for (const Value& m : after["monitors"]) {
    if (m["name"] == "API") {
      EXPECT_EQ(m["days"], days({{89, {7, 7}}, {88, {500, 1}}, {87, {300, 2}}}));
    }
  }

  state(db, shown, "down", midnight);
  EXPECT_EQ(status()["overall"], "outage");
}

// Browsers send Accept-Encoding: gzip; they get the same JSON compressed.
// Every form says that it varies by that header.
TEST_F(Status, CompressedForClientsThatAcceptGzip) {
  const std::string shown = monitor("API", true, true);
  Database db(server_);
  waitChecked(db, {shown});
  state(db, shown, "up", 1700000000);
  for (int back = 0; back < 90; ++back) {
    db.exec("INSERT INTO daily VALUES ('" + shown + "', '" + utcDate(now_ - back * kDay) + "', 1440, " +
            std::to_string(back % 3) + ")");
  }
  const Response plain = fetch();
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.headers.get("Vary"), "Accept-Encoding");
  EXPECT_EQ(plain.headers.get("Content-Encoding"), "");

  const Response packed = get(server_.url("/status.json"), {"Accept-Encoding: gzip, deflate, br"});
  ASSERT_EQ(packed.status, 200);
  EXPECT_EQ(packed.headers.get("Content-Encoding"), "gzip");
  EXPECT_EQ(packed.headers.get("Vary"), "Accept-Encoding");
  EXPECT_EQ(packed.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(packed.headers.get("Cache-Control"), "max-age=15");
  EXPECT_LT(packed.body.size(), plain.body.size() / 4);
  EXPECT_EQ(gunzip(packed.body), plain.body);

  const Response refused = get(server_.url("/status.json"), {"Accept-Encoding: br, gzip;q=0"});
  EXPECT_EQ(refused.headers.get("Content-Encoding"), "");
  EXPECT_EQ(refused.body, plain.body);
}

TEST_F(Status, PublishedIncidentsAndTheVerdict) {
  const std::string open = declare(R"({"title":"Checkout errors","severity":"sev1"})");
  ASSERT_EQ(admin_->post("/api/v1/incidents/" + open + "/comments", R"({"text":"internal note"})").status, 200);
  ASSERT_EQ(
      admin_->call("PATCH", "/api/v1/incidents/" + open, R"({"public":true,"status":"identified","note":"db"})").status,
      200);
  const std::string recent = declare(R"({"title":"Slow mail"})");
  const std::string old = declare(R"({"title":"Old outage"})");
  const std::string hidden = declare(R"({"title":"Private"})");
  const std::string bare = declare(R"({"title":"No updates"})");
  for (const auto& id : {recent, old, bare}) {
    ASSERT_EQ(admin_->call("PATCH", "/api/v1/incidents/" + id, R"({"public":true,"status":"resolved"})").status, 200);
  }
  Database db(server_);
  const auto set = [&](const std::string& id, const std::string& field, int64_t value) {
    db.exec("UPDATE docs SET body=json_set(body, '$." + field + "', " + std::to_string(value) +
            ") WHERE kind='incident' AND id='" + id + "'");
  };
  // The server's clock moves 2 s per reply below: 13 and 15 days stay 13 and 15.
  set(recent, "resolved", now_ - 13 * kDay);
  set(old, "resolved", now_ - 15 * kDay);
  set(bare, "resolved", now_);
  db.exec("DELETE FROM events WHERE ref='" + bare + "'");
  // "open" is the newest; "recent" and "bare" share a second.
  set(open, "created", now_);
  set(recent, "created", now_ - 100);
  set(bare, "created", now_ - 100);

  Value s = status();
  std::vector<std::string> titles;
  for (const Value& i : s["incidents"]) titles.push_back(i["title"]);
  const std::vector<std::string> sameSecond = recent < bare ? std::vector<std::string>{"Slow mail", "No updates"}
                                                            : std::vector<std::string>{"No updates", "Slow mail"};
  EXPECT_EQ(titles, (std::vector<std::string>{"Checkout errors", sameSecond[0], sameSecond[1]}))
      << "not public and resolved 15 days ago are left out";
  EXPECT_EQ(s["overall"], "degraded");

  for (const Value& i : s["incidents"]) {
    if (i["title"] == "Checkout errors") {
      EXPECT_EQ(i["status"], "identified");
      EXPECT_EQ(i["severity"], "sev1");
      EXPECT_EQ(i["resolved"], 0);
      ASSERT_EQ(i["updates"].size(), 2u) << i << " (comments and roles are not published)";
      EXPECT_EQ(i["updates"][0]["kind"], "declared");
      EXPECT_EQ(i["updates"][0]["text"], "declared sev1: Checkout errors");
      EXPECT_EQ(i["updates"][1]["kind"], "update");
      EXPECT_EQ(i["updates"][1]["text"], "status investigating to identified: db");
      for (const Value& u : i["updates"]) EXPECT_EQ(u["actor"], "") << "who wrote it is never published";
    } else if (i["title"] == "Slow mail") {
      EXPECT_EQ(i["resolved"], now_ - 2 - 13 * kDay);
    } else {
      EXPECT_EQ(i["updates"], Value::array());
    }
  }

  // Resolved incidents leave the verdict alone.
  ASSERT_EQ(admin_->call("PATCH", "/api/v1/incidents/" + open, R"({"status":"resolved"})").status, 200);
  EXPECT_EQ(status()["overall"], "operational");
  // A private open incident never counts.
  ASSERT_EQ(admin_->call("PATCH", "/api/v1/incidents/" + hidden, R"({"status":"monitoring"})").status, 200);
  EXPECT_EQ(status()["overall"], "operational");
}

}  // namespace
}  // namespace e2e
