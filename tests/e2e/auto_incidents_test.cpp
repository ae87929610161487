// Incidents that a monitor opens itself, through the real executable: an
// http monitor against a receiver on loopback whose answer the test turns
// from 503 to 200 and back, the server's clock moved through
// TOLVERN_CLOCK_FILE so that checks and the resolve time take seconds. The
// fall declares the incident, a flap adds to it, the recovery moves it to
// monitoring and staying up resolves it; the failure text stays off the
// status page; a person's change stops the automatic resolution; deleting
// the monitor leaves its incidents.
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../support/http_receiver.h"
#include "api_client.h"
#include "harness.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using platform::json::Value;
using testsupport::HttpReceiver;

class AutoIncidents : public testing::Test {
 protected:
  void SetUp() override {
    clock_ = clockDir_.writeFile("clock", "0");
    server_ = std::make_unique<Server>(ServerOptions{.env = adminEnv({{"TOLVERN_CLOCK_FILE", clock_}})});
    ASSERT_TRUE(server_->ready());
    api_ = std::make_unique<Api>(*server_, bearer(newKey(Api(*server_, cookie(signIn(*server_, kAdminEmail,
                                                                                      kAdminPassword))))));
    port_ = http_.listen({});
  }

  // Moves the server's clock `s` seconds further ahead.
  void advance(int s) {
    offset_ += s;
    setClockFile(clock_, offset_);
  }
  void failing() { http_.route(port_, "/health", {.status = "503 Service Unavailable"}); }
  void passing() { http_.clearRoutes(port_); }

  // The incidents the monitor opened, oldest first.
  Value incidents() {
    Value out = Value::array();
    const Value all = json(api_->get("/api/v1/incidents"));
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if ((*it).contains("automatic") && (*it)["automatic"]["monitorId"] == monitorID_) out.push_back(*it);
    }
    return out;
  }
  Value incident(const std::string& id) { return json(api_->get("/api/v1/incidents/" + id)); }

  // Waits up to 15 s for `ok` of the monitor's incidents; gives them.
  Value waitFor(const std::function<bool(const Value&)>& ok, const std::string& what) {
    const auto until = std::chrono::steady_clock::now() + 15s;
    Value got = incidents();
    while (!ok(got) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
      got = incidents();
    }
    EXPECT_TRUE(ok(got)) << what << ": " << got.dump();
    return got;
  }
  // Waits for the newest incident to have the status; gives it.
  Value newestIs(const std::string& status, size_t count) {
    Value got = waitFor(
        [&](const Value& all) { return all.size() == count && all.back()["status"] == status; },
        std::to_string(count) + " incidents, the newest " + status);
    return got.empty() ? Value() : got.back();
  }
  // The monitor's last check time, once a check after `after` has run.
  int64_t checkedAfter(int64_t after) {
    const auto until = std::chrono::steady_clock::now() + 15s;
    int64_t last = 0;
    while (std::chrono::steady_clock::now() < until) {
      last = json(api_->get("/api/v1/monitor-states"))[monitorID_].value("lastCheck", int64_t{0});
      if (last > after) return last;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no check after " << after;
    return last;
  }
  // "kind text" of each entry of the incident, and its actors.
  std::vector<std::string> entries(const std::string& id, std::set<std::string>* actors = nullptr) {
    std::vector<std::string> out;
    const Value inc = incident(id);
    for (const Value& e : inc["timeline"]) {
      out.push_back(e["kind"].get<std::string>() + " " + e["text"].get<std::string>());
      if (actors) actors->insert(e["actor"].get<std::string>());
    }
    return out;
  }

  HttpReceiver http_;
  int port_ = 0;
  TempDir clockDir_;
  std::string clock_;
  int offset_ = 0;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Api> api_;
  std::string monitorID_;
};

TEST_F(AutoIncidents, FallFlapRecoveryAndResolution) {
  // The setting is checked like every other.
  auto refused = api_->post("/api/v1/monitors", R"({"name":"x","kind":"http","target":"http://127.0.0.1:1/",)"
                                                R"("incident":"sometimes"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(errorOf(refused), "Incident must be off or auto");

  failing();
  const Value made = json(api_->post(
      "/api/v1/monitors",
      platform::json::encode(Value{{"name", "Shop"}, {"kind", "http"}, {"target", HttpReceiver::url(port_, "/health")},
                                   {"intervalS", 10}, {"retries", 1}, {"severity", "warning"}, {"public", true},
                                   {"allowPrivate", true}, {"enabled", true}, {"incident", "auto"},
                                   {"incidentResolveS", 60}})));
  ASSERT_TRUE(made.contains("id")) << made.dump();
  monitorID_ = made["id"].get<std::string>();
  EXPECT_EQ(made["incident"], "auto");

  // Down at the first check: one incident, as the monitor is.
  Value inc = newestIs("investigating", 1);
  ASSERT_TRUE(inc.is_object());
  const std::string first = inc["id"].get<std::string>();
  EXPECT_EQ(inc["title"], "Shop is down");
  EXPECT_EQ(inc["severity"], "sev2");
  EXPECT_EQ(inc["public"], true);
  EXPECT_EQ(inc["lead"], "");
  EXPECT_EQ(inc["automatic"]["takenOver"], false);
  const Value open = json(api_->get("/api/v1/alerts?status=open"));
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(inc["alertIds"], Value::array({open[0]["id"]}));
  EXPECT_EQ(json(api_->get("/api/v1/alerts/" + open[0]["id"].get<std::string>()))["incidentId"], first);
  std::set<std::string> actors;
  EXPECT_EQ(entries(first, &actors),
            (std::vector<std::string>{"declared declared sev2: Shop is down", "monitor status 503, expected 200-299"}));
  EXPECT_EQ(actors, std::set<std::string>{"system"});

  // Up: monitoring, to resolve itself 60 s after that check.
  passing();
  int64_t last = checkedAfter(0);
  advance(10);
  last = checkedAfter(last);
  inc = newestIs("monitoring", 1);
  EXPECT_EQ(inc["automatic"]["resolveAt"], last + 60);
  EXPECT_TRUE(entries(first).back().starts_with("update status investigating to monitoring: up again after 1"))
      << entries(first).back();

  // A flap within the time: back to investigating, the same incident.
  failing();
  advance(10);
  last = checkedAfter(last);
  inc = newestIs("investigating", 1);
  EXPECT_EQ(inc["automatic"]["resolveAt"], 0);
  EXPECT_EQ(inc["alertIds"].size(), 2u);
  passing();
  advance(10);
  last = checkedAfter(last);
  inc = newestIs("monitoring", 1);

  // Up for the resolve time: resolved by the system.
  advance(60);
  last = checkedAfter(last);
  inc = newestIs("resolved", 1);
  const std::vector<std::string> said = entries(first, &actors);
  EXPECT_EQ(said.back(), "update status monitoring to resolved: the monitor stayed up");
  EXPECT_EQ(actors, std::set<std::string>{"system"});

  // The status page shows the incident, never the failure text.
  const Response page = get(server_->url("/status.json"));
  EXPECT_NE(page.body.find("Shop is down"), std::string::npos);
  EXPECT_EQ(page.body.find("status 503"), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find("expected 200-299"), std::string::npos) << page.body;

  // The next fall opens a second incident; a person takes it over.
  failing();
  advance(10);
  last = checkedAfter(last);
  inc = newestIs("investigating", 2);
  const std::string second = inc["id"].get<std::string>();
  auto patched = api_->call("PATCH", "/api/v1/incidents/" + second, R"({"status":"identified"})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(json(patched)["automatic"]["takenOver"], true);

  // Back up and long past the resolve time, it is still the person's.
  passing();
  advance(10);
  last = checkedAfter(last);
  waitFor(
      [&](const Value&) {
        const auto e = entries(second);
        return !e.empty() && e.back().starts_with("monitor up again after 1");
      },
      "the recovery noted");
  advance(120);
  last = checkedAfter(last);
  std::this_thread::sleep_for(2500ms);  // the resolution pass runs every second
  inc = newestIs("identified", 2);
  EXPECT_EQ(inc["automatic"]["resolveAt"], 0);

  // Deleting the monitor leaves its incidents as history.
  ASSERT_EQ(api_->call("DELETE", "/api/v1/monitors/" + monitorID_).status, 200);
  EXPECT_EQ(incidents().size(), 2u);
  EXPECT_EQ(api_->get("/api/v1/incidents/" + first).status, 200);
}

}  // namespace
}  // namespace e2e
