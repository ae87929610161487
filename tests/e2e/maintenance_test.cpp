// Maintenance windows through the real executable, its clock moved by
// TOLVERN_CLOCK_FILE: a window mutes a monitor of a closed loopback port
// (its check recorded and marked, no alert, no incident, no uptime), the
// status data
// says "maintenance" for it and for the page, a restart inside the window
// changes nothing, and the alert and the automatic incident come within
// seconds of the window's end; a weekly window in Europe/Berlin keeps to the local clock across the
// spring change; a window the server refuses names its field.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "api_client.h"
#include "database.h"
#include "harness.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using platform::json::Ordered;
using platform::json::Value;

class Maintenance : public testing::Test {
 protected:
  void SetUp() override { start(); }

  void start() {
    server_ = std::make_unique<Server>(
        ServerOptions{.env = adminEnv({{"TOLVERN_CLOCK_FILE", clockFile_}}), .dataDir = data_.path()});
    ASSERT_TRUE(server_->ready());
    api_ = std::make_unique<Api>(*server_, bearer(key_.empty() ? key_ = newKey(Api(*server_, cookie(signIn(
                                                                               *server_, kAdminEmail, kAdminPassword))))
                                                               : key_));
  }
  // The same data folder and clock, a new process.
  void restart() {
    ASSERT_EQ(server_->stop(), 0);
    server_.reset();
    start();
  }

  // The server's clock reads `t` now.
  void setClock(int64_t t) {
    offset_ = t - unixNow();
    setClockFile(clockFile_, offset_);
  }
  int64_t serverNow() const { return unixNow() + offset_; }

  Response call(const std::string& method, const std::string& path, const Ordered& body) {
    return api_->call(method, path, platform::json::encode(body));
  }
  // A tcp monitor of a port where nothing listens, down at its first
  // failure and checked again an hour later: every check a test sees is the
  // one it caused.
  std::string monitor(bool enabled) {
    auto r = call("POST", "/api/v1/monitors", monitorBody(enabled));
    EXPECT_EQ(r.status, 200) << r.body;
    return json(r).value("id", "");
  }
  Ordered monitorBody(bool enabled) {
    return Ordered{{"name", "Shop"},   {"kind", "tcp"},      {"target", "127.0.0.1:" + std::to_string(closed_)},
                   {"retries", 1},     {"intervalS", 3600},  {"allowPrivate", true},
                   {"public", true},   {"enabled", enabled}, {"incident", "auto"}};
  }
  Value status() { return json(get(server_->url("/status.json"))); }
  // Polls the status data until `ok` holds (a build is kept for a second of
  // the server's clock); gives the last one read.
  Value statusUntil(const std::function<bool(const Value&)>& ok, std::chrono::milliseconds timeout = 10s) {
    Value v;
    for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
      v = status();
      if (ok(v)) return v;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the status data never got there: " << v.dump();
    return v;
  }
  std::vector<std::string> alerts(const std::string& id) {
    return Database(*server_).texts("SELECT status || ' ' || count FROM alerts WHERE key = 'monitor:" + id + "'");
  }

  TempDir clockDir_;
  std::string clockFile_ = clockDir_.writeFile("clock", "0");
  int64_t offset_ = 0;
  int closed_ = freePort();  // nothing listens there
  TempDir data_;  // outlives each server process
  std::string key_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Api> api_;
};

TEST_F(Maintenance, AWindowMutesAFailingTargetUntilItEnds) {
  const std::string id = monitor(false);
  const int64_t t = serverNow();
  auto made = call("POST", "/api/v1/maintenance",
                   Ordered{{"title", "Rack move"}, {"description", "The shop is offline while its rack moves."},
                           {"start", t - 60}, {"end", t + 600}, {"monitors", {id}}});
  ASSERT_EQ(made.status, 200) << made.body;
  ASSERT_EQ(call("PUT", "/api/v1/monitors/" + id, monitorBody(true)).status, 200);

  // Checked and recorded with its mark, down, and nobody told.
  Value checks;
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    checks = json(api_->get("/api/v1/monitors/" + id + "/checks"));
    if (checks.is_array() && !checks.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(checks.size(), 1u) << checks.dump();
  EXPECT_EQ(checks[0]["ok"], false);
  EXPECT_EQ(checks[0]["maintenance"], true);
  EXPECT_EQ(json(api_->get("/api/v1/monitor-states"))[id]["status"], "down");
  Value page = statusUntil([](const Value& v) { return v["overall"] == "maintenance"; });
  EXPECT_EQ(page["monitors"][0]["status"], "maintenance");
  EXPECT_EQ(page["monitors"][0]["uptime"], -1) << "the check inside the window counts for nothing";
  EXPECT_EQ(page["monitors"][0]["days"][89], Value::array({0, 0}));
  EXPECT_EQ(page["maintenance"], Value::parse(R"([{"title":"Rack move","description":)"
                                              R"("The shop is offline while its rack moves.","start":)" +
                                              std::to_string(t - 60) + R"(,"end":)" + std::to_string(t + 600) +
                                              R"(,"ongoing":true}])"));
  std::this_thread::sleep_for(1500ms);  // a pass or two: still nothing raised
  EXPECT_TRUE(alerts(id).empty());
  EXPECT_EQ(json(api_->get("/api/v1/incidents")), Value::array());

  // A restart inside the window: still muted.
  restart();
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(alerts(id).empty());
  EXPECT_EQ(statusUntil([](const Value& v) { return v["overall"] == "maintenance"; })["monitors"][0]["status"],
            "maintenance");

  // Past the end: the alert within seconds, long before the next check.
  setClock(t + 601);
  for (auto until = std::chrono::steady_clock::now() + 10s;
       alerts(id).empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(alerts(id), std::vector<std::string>{"firing 1"});
  // Declared just after the alert is raised.
  Value incidents;
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    incidents = json(api_->get("/api/v1/incidents"));
    if (incidents.is_array() && !incidents.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(incidents.size(), 1u) << incidents.dump();
  EXPECT_EQ(incidents[0]["title"], "Shop is down");
  page = statusUntil([](const Value& v) { return v["overall"] == "outage"; });
  EXPECT_EQ(page["monitors"][0]["status"], "down");
  EXPECT_FALSE(page.contains("maintenance"));
  EXPECT_EQ(json(api_->get("/api/v1/monitors/" + id + "/checks")).size(), 1u) << "raised without a new check";
}

// Sundays from 01:00 Berlin time for three hours: 00:00 to 03:00 UTC on
// the night summer time begins (28 March 2027), 23:00 to 02:00 UTC from the
// Saturday of the week after.
TEST_F(Maintenance, AWeeklyWindowKeepsToTheLocalClockAcrossTheChange) {
  const std::string id = monitor(true);
  auto made = call("POST", "/api/v1/maintenance",
                   Ordered{{"title", "Backups"}, {"repeat", "weekly"}, {"days", {"sun"}}, {"time", "01:00"},
                           {"durationMin", 180}, {"timezone", "Europe/Berlin"}, {"monitors", {id}}});
  ASSERT_EQ(made.status, 200) << made.body;
  constexpr int64_t kSpring = 1'806'192'000;  // 2027-03-28 00:00 UTC
  constexpr int64_t kWeek = 7 * 86400;
  struct Case {
    const char* name;
    int64_t at;
    const char* shown;     // the monitor on the page
    int64_t ongoingStart;  // 0: none in force
  } cases[] = {
      {"the spring night, 02:30 UTC", kSpring + 9000, "maintenance", kSpring},
      {"the Saturday after, 23:30 UTC", kSpring + kWeek - 1800, "maintenance", kSpring + kWeek - 3600},
      {"that Sunday, 02:30 UTC", kSpring + kWeek + 9000, "down", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setClock(c.at);
    Value page = statusUntil([&](const Value& v) {
      return v["monitors"].is_array() && !v["monitors"].empty() && v["monitors"][0]["status"] == c.shown;
    }, 15s);
    const Value& spans = page.contains("maintenance") ? page["maintenance"] : Value::array();
    ASSERT_FALSE(spans.empty()) << "every case has the window within the week";
    EXPECT_EQ(spans[0]["ongoing"], c.ongoingStart != 0);
    if (c.ongoingStart != 0) {
      EXPECT_EQ(spans[0]["start"], c.ongoingStart);
      EXPECT_EQ(spans[0]["end"], c.ongoingStart + 3 * 3600);
      EXPECT_EQ(page["overall"], "maintenance");
    } else {
      EXPECT_EQ(spans[0]["start"], kSpring + 2 * kWeek - 3600);  // the next Sunday's, upcoming
      EXPECT_EQ(page["overall"], "outage");
    }
  }
}

TEST_F(Maintenance, RefusalsNameTheField) {
  struct Case {
    Ordered body;
    const char* error;
  } cases[] = {
      {{{"title", ""}, {"start", 10}, {"end", 20}, {"allMonitors", true}}, "Give the maintenance window a title"},
      {{{"title", "x"}, {"start", 20}, {"end", 10}, {"allMonitors", true}}, "End must be after start"},
      {{{"title", "x"}, {"start", 10}, {"end", 20}}, "Monitors must name at least one monitor, or set allMonitors"},
      {{{"title", "x"}, {"repeat", "weekly"}, {"days", {"sun"}}, {"time", "25:00"}, {"durationMin", 5},
        {"allMonitors", true}},
       "Time must be a local time of day such as 02:30"},
      {{{"title", "x"}, {"repeat", "weekly"}, {"days", {"sun"}}, {"time", "01:00"}, {"durationMin", 5},
        {"timezone", "Europe/Atlantis"}, {"allMonitors", true}},
       "Timezone \"Europe/Atlantis\" is not a known time zone (use a name such as Europe/Berlin)"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/api/v1/maintenance", c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(errorOf(r), c.error);
  }
  EXPECT_EQ(json(api_->get("/api/v1/maintenance")), Value::array());
}

}  // namespace
}  // namespace e2e
