// GET /status.json through the real executable, its clock set by
// TOLVERN_CLOCK_FILE: only public, enabled monitors with their group, state,
// 90 daily pairs laid out by UTC day (across midnight too) and average
// responses, only public incidents open or resolved within 14 days with
// their public updates (a table of each kind of change and its flag, no
// name ever shown), the verdict, the cache header, and no sign-in; the
// history of public incidents a page at a time; and the badges of public
// monitors against private and unknown ones, parsed as XML. Monitor states
// and daily rows are planted in the database file after each enabled
// monitor's one check; its next is due years later, so none runs during a
// test.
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
  std::string monitor(const std::string& name, bool isPublic, bool enabled, const std::string& group = "") {
    platform::json::Ordered body{{"name", name},           {"kind", "tcp"},      {"target", "127.0.0.1:9"},
                                 {"intervalS", 100000000}, {"public", isPublic}, {"enabled", enabled},
                                 {"group", group}};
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
    db.exec("INSERT INTO daily (monitor_id, day, checks, fails) VALUES ('" + id + "', '" + utcDate(now_ - daysBack * kDay) + "', " +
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
    db.exec("INSERT INTO daily (monitor_id, day, checks, fails) VALUES ('" + shown + "', '" + utcDate(now_ - back * kDay) + "', 1440, " +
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
      admin_->call("PATCH", "/api/v1/incidents/" + open,
                   R"({"public":true,"status":"identified","note":"db","notePublic":true})")
          .status,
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

// One public incident per kind of change: what its "updates" hold after
// it, and not a single name of the people involved anywhere in the reply.
TEST_F(Status, PublicUpdatesOfEachKindOfChangeAndNoNames) {
  const auto user = [&](const std::string& name, const std::string& email, const std::string& role) {
    platform::json::Ordered body{{"name", name}, {"email", email}, {"password", "a long password"}, {"role", role}};
    auto r = admin_->post("/api/v1/users", platform::json::encode(body));
    EXPECT_EQ(r.status, 200) << r.body;
    return json(r).value("id", "");
  };
  const std::string bob = user("Bob Member", "bob@example.com", "member");
  user("Zed Responder", "zed@example.com", "admin");
  const Api zed(server_, bearer(newKey(Api(server_, cookie(signIn(server_, "zed@example.com", "a long password"))))));

  struct Case {
    std::string name;
    std::string patch;    // a PATCH body, or empty
    std::string comment;  // a comment body when there is no patch
    std::vector<std::string> updates;  // after the declaration
  };
  const std::string roles = R"("lead":")" + bob + R"(","comms":")" + bob + R"(")";
  const std::vector<Case> cases = {
      {"status", R"({"status":"identified"})", "", {"status investigating to identified"}},
      {"status, internal note", R"({"status":"identified","note":"Bob Member is on it"})", "",
       {"status investigating to identified"}},
      {"status, public note", R"({"status":"identified","note":"A fix is rolling out","notePublic":true})", "",
       {"status investigating to identified: A fix is rolling out"}},
      {"public note", R"({"note":"Still looking","notePublic":true})", "", {"Still looking"}},
      {"internal note", R"({"note":"ask Bob Member"})", "", {}},
      {"roles, public note", "{" + roles + R"(,"note":"handing over","notePublic":true})", "", {"handing over"}},
      {"roles, internal note", "{" + roles + R"(,"note":"handing over"})", "", {}},
      {"rename", R"({"title":"renamed by Zed Responder"})", "", {}},
      {"severity and status", R"({"severity":"sev1","status":"monitoring"})", "",
       {"status investigating to monitoring"}},
      {"internal comment", "", R"({"text":"Zed Responder restarted it"})", {}},
      {"public comment", "", R"({"text":"We restarted the service","public":true})", {"We restarted the service"}},
      {"comment, public false", "", R"({"text":"Bob Member restarted it","public":false})", {}},
  };
  std::map<std::string, std::string> titleOf;  // the title shown, by case
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string title = "Case " + std::to_string(i);
    auto declared = zed.post("/api/v1/incidents", R"({"title":")" + title + R"(","lead":")" + bob + R"("})");
    ASSERT_EQ(declared.status, 200) << declared.body;
    const std::string id = json(declared)["id"];
    ASSERT_EQ(zed.call("PATCH", "/api/v1/incidents/" + id, R"({"public":true})").status, 200);
    const Response r = c.patch.empty() ? zed.post("/api/v1/incidents/" + id + "/comments", c.comment)
                                       : zed.call("PATCH", "/api/v1/incidents/" + id, c.patch);
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    titleOf[c.name] = c.name == "rename" ? "renamed by Zed Responder" : title;
  }

  const Response r = fetch();
  ASSERT_EQ(r.status, 200);
  const Value s = json(r);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Value* found = nullptr;
    for (const Value& inc : s["incidents"]) {
      if (inc["title"] == titleOf[c.name]) found = &inc;
    }
    ASSERT_NE(found, nullptr) << s;
    std::vector<std::string> texts;
    for (const Value& u : (*found)["updates"]) {
      texts.push_back(u["text"]);
      EXPECT_EQ(u["actor"], "");
    }
    std::vector<std::string> want = {"declared sev2: Case " + std::to_string(i)};
    want.insert(want.end(), c.updates.begin(), c.updates.end());
    EXPECT_EQ(texts, want);
  }
  // The one name in the reply is the title a person chose to give.
  std::string body = r.body;
  for (size_t at; (at = body.find("renamed by Zed Responder")) != std::string::npos;) body.erase(at, 24);
  for (const char* name : {"Bob", "Member", "Zed", "Responder", "Admin"}) {
    EXPECT_EQ(body.find(name), std::string::npos) << name << " in " << r.body;
  }
}

// An incident stored before public entries were kept apart: its reply keeps
// its declaration and status changes, not the names and notes its entries
// carry, and a comment posted on the status page later joins them.
TEST_F(Status, AnIncidentStoredBeforeShowsItsDeclarationAndStatusChanges) {
  Database db(server_);
  db.exec(R"(INSERT INTO docs VALUES ('incident', 'old1', '{"id":"old1","title":"Checkout errors","severity":"sev1",)"
          R"("status":"monitoring","lead":"","comms":"","summary":"","postmortem":"","public":true,"created":)" +
          std::to_string(now_ - 3600) + R"(,"resolved":0,"alertIds":[]}'))");
  const auto entry = [&](int64_t back, const std::string& kind, const std::string& text) {
    db.exec("INSERT INTO events (scope, ref, time, kind, actor, text) VALUES ('incident', 'old1', " +
            std::to_string(now_ - back) + ", '" + kind + "', 'Ann Admin', '" + text + "')");
  };
  entry(3600, "declared", "declared sev1: Checkout errors");
  entry(3600, "role", "lead: Bob Member");
  entry(3000, "update", "status investigating to identified; lead: Bob Member; comms: Bob Member: handing over");
  entry(2000, "comment", "Bob Member is on it");
  entry(1000, "update", "severity sev2 to sev1; status identified to monitoring: Bob Member deployed");
  const auto texts = [&]() {
    std::vector<std::string> out;
    const Value s = status();
    for (const Value& i : s["incidents"]) {
      for (const Value& u : i["updates"]) out.push_back(u["text"]);
    }
    return out;
  };
  std::vector<std::string> want = {"declared sev1: Checkout errors", "status investigating to identified",
                                   "status identified to monitoring"};
  EXPECT_EQ(texts(), want);
  ASSERT_EQ(admin_->post("/api/v1/incidents/old1/comments", R"({"text":"The fix holds","public":true})").status, 200);
  want.push_back("The fix holds");
  EXPECT_EQ(texts(), want);
}

// Every public incident, however old, a page of ten at a time, newest
// declaration first; private ones never.
TEST_F(Status, HistoryPagesNewestFirst) {
  Database db(server_);
  std::vector<std::string> titles;  // newest first
  for (int i = 0; i < 23; ++i) {
    const std::string title = "Outage " + std::to_string(i);
    const std::string id = declare(R"({"title":")" + title + R"("})");
    ASSERT_EQ(admin_->call("PATCH", "/api/v1/incidents/" + id,
                           R"({"public":true,"status":"resolved","note":"Bob Member fixed it"})")
                  .status,
              200);
    // Three days apart, the newest an hour old: most are long off the page.
    db.exec("UPDATE docs SET body=json_set(body, '$.created', " + std::to_string(now_ - 3600 - i * 3 * kDay) +
            ", '$.resolved', " + std::to_string(now_ - i * 3 * kDay) + ") WHERE id='" + id + "'");
    titles.push_back(title);
  }
  declare(R"({"title":"Private one"})");
  EXPECT_EQ(status()["incidents"].size(), 5u) << "the status data keeps to 14 days";

  const auto page = [&](const std::string& query) { return get(server_.url("/status/history.json" + query)); };
  const auto titlesOf = [](const Value& v) {
    std::vector<std::string> out;
    for (const Value& i : v["incidents"]) out.push_back(i["title"]);
    return out;
  };
  const Response first = page("");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.headers.get("Cache-Control"), "max-age=60");
  const Value one = json(first);
  EXPECT_EQ(titlesOf(one), std::vector<std::string>(titles.begin(), titles.begin() + 10));
  EXPECT_EQ(one["page"], 1);
  EXPECT_EQ(one["pages"], 3);
  EXPECT_EQ(one["total"], 23);
  const Value& oldest = one["incidents"][9];
  EXPECT_EQ(oldest["status"], "resolved");
  ASSERT_EQ(oldest["updates"].size(), 2u) << oldest;
  EXPECT_EQ(oldest["updates"][1]["text"], "status investigating to resolved");
  EXPECT_EQ(json(page("?page=1")), one);
  EXPECT_EQ(titlesOf(json(page("?page=2"))), std::vector<std::string>(titles.begin() + 10, titles.begin() + 20));
  EXPECT_EQ(titlesOf(json(page("?page=3"))), std::vector<std::string>(titles.begin() + 20, titles.end()));
  const Value past = json(page("?page=4"));
  EXPECT_EQ(past["incidents"], Value::array());
  EXPECT_EQ(past["pages"], 3);
  EXPECT_EQ(json(page("?page=99999999999"))["incidents"], Value::array());
  EXPECT_EQ(page("").body.find("Private one"), std::string::npos);
  for (const char* bad : {"?page=0", "?page=-1", "?page=x", "?page=1.5", "?page=99999999999999999999"}) {
    const Response refused = page(bad);
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_EQ(errorOf(refused), "Page must be a whole number of 1 or more") << bad;
  }
}

// The groups of the monitors and the average response of each day.
TEST_F(Status, GroupsAndAverageResponses) {
  const std::string api = monitor("API", true, true, "Payments");
  const std::string site = monitor("Site", true, true);
  Database db(server_);
  waitChecked(db, {api, site});
  db.exec("INSERT INTO daily (monitor_id, day, checks, fails, ms_sum) VALUES ('" + api + "', '" + utcDate(now_) +
          "', 4, 0, 1002), ('" + api + "', '" + utcDate(now_ - 2 * kDay) + "', 3, 1, 3000)");
  const Value s = status();
  ASSERT_EQ(s["monitors"].size(), 2u);
  for (const Value& m : s["monitors"]) {
    std::vector<int64_t> want(90, -1);
    if (m["name"] == "API") {
      EXPECT_EQ(m["group"], "Payments");
      want[89] = 251;  // 1,002 ms over 4 checks
      want[87] = 1000;
    } else {
      EXPECT_EQ(m["group"], "");
    }
    EXPECT_EQ(m["responseMs"], Value(want)) << m["name"];
  }
  // A group with a line break is refused.
  auto refused = admin_->post("/api/v1/monitors", R"({"name":"x","kind":"tcp","target":"127.0.0.1:9","group":"a\nb"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(errorOf(refused), "Group must be one line of text without control characters");
}

// The well-formedness of an SVG, by Python's XML parser: the root element's
// tag, or the parser's complaint.
std::string svgRoot(const std::string& svg) {
  TempDir dir;
  const std::string file = dir.writeFile("badge.svg", svg);
  RunResult r = run({"-c", "import sys, xml.etree.ElementTree as E; print(E.parse(sys.argv[1]).getroot().tag)", file},
                    baseEnv(dir.path()), dir.path(), 20s, "/usr/bin/python3");
  return r.status == 0 ? r.out : r.err;
}

TEST_F(Status, BadgesOfPublicMonitorsOnly) {
  const std::string shop = monitor("Shop <\"&'>", true, true);
  const std::string internal = monitor("Database", false, true);
  const std::string paused = monitor("Old site", true, false);
  Database db(server_);
  waitChecked(db, {shop, internal});
  state(db, shop, "up", now_ - 100);
  state(db, internal, "up", now_ - 100);
  state(db, paused, "up", now_ - 100);
  const auto day = [&](const std::string& id, int64_t back, int checks, int fails, int ms) {
    db.exec("INSERT INTO daily (monitor_id, day, checks, fails, ms_sum) VALUES ('" + id + "', '" +
            utcDate(now_ - back * kDay) + "', " + std::to_string(checks) + ", " + std::to_string(fails) + ", " +
            std::to_string(ms) + ")");
  };
  for (const std::string& id : {shop, internal, paused}) {
    day(id, 0, 100, 1, 12345);
    day(id, 10, 100, 0, 20000);
    day(id, 40, 100, 50, 100000);
  }
  struct Case {
    std::string path;
    std::string value;  // the value's text in the SVG
  };
  const Case cases[] = {
      {"status.svg", "up"},
      {"uptime.svg", "99.50%"},  // 30 days: 200 checks, 1 failed
      {"uptime.svg?days=1", "99.00%"},
      {"uptime.svg?days=90", "83.00%"},
      {"response.svg", "162 ms"},  // 32,345 ms over 200 checks
      {"response.svg?days=1", "123 ms"},
      {"response.svg?days=90", "441 ms"},
  };
  std::string notFound;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Response r = get(server_.url("/badge/" + shop + "/" + c.path));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.get("Content-Type"), "image/svg+xml; charset=utf-8");
    EXPECT_EQ(r.headers.get("Cache-Control"), "max-age=60");
    EXPECT_EQ(svgRoot(r.body), "{http://www.w3.org/2000/svg}svg\n");
    EXPECT_NE(r.body.find(">" + c.value + "</text>"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(">Shop &lt;&quot;&amp;&apos;&gt;</text>"), std::string::npos) << r.body;
    // Private, paused and unknown monitors: one answer, whichever it is.
    for (const std::string& other : {internal, paused, std::string("no-such-monitor")}) {
      const Response hidden = get(server_.url("/badge/" + other + "/" + c.path));
      EXPECT_EQ(hidden.status, 404) << other;
      EXPECT_EQ(hidden.headers.get("Content-Type"), "application/json");
      if (notFound.empty()) notFound = hidden.body;
      EXPECT_EQ(hidden.body, notFound) << other;
    }
  }
  EXPECT_EQ(notFound, "{\"error\":\"not found\"}\n");

  for (const char* bad : {"?days=0", "?days=91", "?days=x", "?days=-3", "?days="}) {
    for (const char* file : {"uptime.svg", "response.svg"}) {
      const Response refused = get(server_.url("/badge/" + shop + "/" + file + bad));
      if (std::string(bad) == "?days=") {
        EXPECT_EQ(refused.status, 200) << "an empty value is the default";
        continue;
      }
      EXPECT_EQ(refused.status, 400) << file << bad;
      EXPECT_EQ(errorOf(refused), "Days must be a whole number from 1 to 90") << file << bad;
    }
  }

  // A heartbeat times nothing; a monitor never checked is pending.
  auto beat = admin_->post("/api/v1/monitors", R"({"name":"Nightly job","kind":"heartbeat","intervalS":3600,)"
                                               R"("public":true,"enabled":true})");
  ASSERT_EQ(beat.status, 200) << beat.body;
  const std::string beatID = json(beat)["id"];
  const Response response = get(server_.url("/badge/" + beatID + "/response.svg"));
  ASSERT_EQ(response.status, 200);
  EXPECT_NE(response.body.find(">no data</text>"), std::string::npos) << response.body;
  const Response pending = get(server_.url("/badge/" + beatID + "/status.svg"));
  EXPECT_NE(pending.body.find(">pending</text>"), std::string::npos) << pending.body;
  EXPECT_EQ(svgRoot(pending.body), "{http://www.w3.org/2000/svg}svg\n");
}

}  // namespace
}  // namespace e2e
