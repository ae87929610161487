// The metrics endpoint through the real executable: switched off without a
// token, the bearer rule, the body compared whole over monitors, alerts and
// incidents, promtool's verdict on it, and a real Prometheus on loopback
// scraping it with the token and answering queries about the series.
#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "api_client.h"
#include "database.h"
#include "harness.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using platform::json::Value;

constexpr const char* kToken = "scrape-token-1";
// A state row written beside the server, by its columns.
const std::string kInsertState =
    "INSERT INTO mstate (monitor_id, status, since, last_check, last_ms, fails, last_ping, detail) VALUES ";

// A server with the metrics token, a first administrator and a key of theirs.
class Metrics : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ready());
    admin_ = std::make_unique<Api>(server_, bearer(newKey(Api(server_, cookie(signIn(server_, kAdminEmail, kAdminPassword))))));
  }
  Response scrape(std::vector<std::string> headers = {std::string("Authorization: Bearer ") + kToken}) const {
    return get(server_.url("/metrics"), headers);
  }
  // A monitor that is never checked (disabled), whatever state is planted.
  std::string monitor(const std::string& name, bool isPublic = false) {
    platform::json::Ordered body{{"name", name}, {"kind", "tcp"}, {"target", "127.0.0.1:9"}, {"public", isPublic}};
    auto r = admin_->post("/api/v1/monitors", platform::json::encode(body));
    EXPECT_EQ(r.status, 200) << r.body;
    return json(r).value("id", "");
  }

  Server server_{{.env = adminEnv({{"TOLVERN_METRICS_TOKEN", kToken}})}};
  std::unique_ptr<Api> admin_;
};

constexpr const char* kEmptyBody =
    "# TYPE tolvern_monitor_up gauge\n"
    "# TYPE tolvern_alerts gauge\n"
    "tolvern_alerts{status=\"firing\"} 0\n"
    "tolvern_alerts{status=\"acked\"} 0\n"
    "# TYPE tolvern_incidents_open gauge\n"
    "tolvern_incidents_open 0\n";

TEST(MetricsOff, WithoutATokenEveryRequestIsNotFound) {
  Server s;
  ASSERT_TRUE(s.ready());
  for (const std::vector<std::string>& headers :
       {std::vector<std::string>{}, std::vector<std::string>{"Authorization: Bearer "}}) {
    auto r = get(s.url("/metrics"), headers);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
  }
}

TEST_F(Metrics, OnlyTheExactBearerTokenPasses) {
  const std::vector<std::string> refused[] = {
      {},
      {"Authorization: Bearer wrong"},
      {std::string("Authorization: bearer ") + kToken},
      {std::string("Authorization: Bearer  ") + kToken},
      {std::string("Authorization: Bearer ") + kToken + "x"},
      {"Authorization: Bearer scrape-token-"},
      {"Authorization: Basic c2NyYXBlLXRva2VuLTE="},
  };
  for (const auto& headers : refused) {
    auto r = scrape(headers);
    EXPECT_EQ(r.status, 401) << (headers.empty() ? "no header" : headers[0]);
    EXPECT_EQ(r.headers.get("WWW-Authenticate"), "Bearer realm=\"metrics\"");
    EXPECT_EQ(r.body, "unauthorized\n");
  }
  auto r = scrape();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; version=0.0.4");
  EXPECT_EQ(r.body, kEmptyBody);
}

// Every line of promtool's report on `body`, and its exit status.
RunResult promtool(const std::string& body) {
  TempDir dir;
  const std::string file = dir.writeFile("metrics.txt", body);
  return run({"-c", "promtool check metrics < " + file}, baseEnv(dir.path()), dir.path(), 30s, "sh");
}

TEST_F(Metrics, BodyWholeAndPromtoolFindsNoFault) {
  // Names a collector must read back exactly: a quote, a backslash, a tab
  // (allowed as it is), a line feed (escaped), UTF-8.
  const std::string up = monitor("api \"edge\"");
  const std::string down = monitor("C:\\ disk\tusage");
  const std::string pending = monitor("Zürich\nrack");
  monitor("never checked");
  Database db(server_);
  db.exec(kInsertState + "('" + up + "', 'up', 1, 1, 5, 0, 0, '')");
  db.exec(kInsertState + "('" + down + "', 'down', 1, 1, 5, 3, 0, 'refused')");
  db.exec(kInsertState + "('" + pending + "', 'pending', 1, 1, 5, 1, 0, '')");
  // Two firing (one of them snoozed: counted as stored), two acknowledged,
  // one resolved.
  std::map<std::string, std::string> alert;
  for (const char* key : {"f1", "f2", "k1", "k2", "r1"}) {
    auto r = admin_->post("/api/v1/alerts", std::string(R"({"key":")") + key + "\"}");
    ASSERT_EQ(r.status, 200) << r.body;
    alert[key] = json(r)["id"];
  }
  ASSERT_EQ(admin_->post("/api/v1/alerts/" + alert["f2"] + "/snooze", "{}").status, 200);
  ASSERT_EQ(admin_->post("/api/v1/alerts/" + alert["k1"] + "/ack", "").status, 200);
  ASSERT_EQ(admin_->post("/api/v1/alerts/" + alert["k2"] + "/ack", "").status, 200);
  ASSERT_EQ(admin_->post("/api/v1/alerts/" + alert["r1"] + "/resolve", "").status, 200);
  for (const char* title : {"open one", "open two", "closed"}) {
    auto r = admin_->post("/api/v1/incidents", std::string(R"({"title":")") + title + "\"}");
    ASSERT_EQ(r.status, 200) << r.body;
    if (std::string(title) == "closed") {
      ASSERT_EQ(admin_->call("PATCH", "/api/v1/incidents/" + json(r)["id"].get<std::string>(), R"({"status":"resolved"})")
                    .status,
                200);
    }
  }

  // Monitors in identifier order.
  std::map<std::string, std::string> lines = {
      {up, "tolvern_monitor_up{monitor=\"api \\\"edge\\\"\"} 1\n"},
      {down, "tolvern_monitor_up{monitor=\"C:\\\\ disk\tusage\"} 0\n"},
      {pending, "tolvern_monitor_up{monitor=\"Zürich\\nrack\"} 0\n"},
  };
  std::string want = "# TYPE tolvern_monitor_up gauge\n";
  for (const auto& id : db.texts("SELECT id FROM docs WHERE kind='monitor' ORDER BY id")) {
    want += lines.contains(id) ? lines[id] : "tolvern_monitor_up{monitor=\"never checked\"} 0\n";
  }
  want +=
      "# TYPE tolvern_alerts gauge\n"
      "tolvern_alerts{status=\"firing\"} 2\n"
      "tolvern_alerts{status=\"acked\"} 2\n"
      "# TYPE tolvern_incidents_open gauge\n"
      "tolvern_incidents_open 2\n";
  auto r = scrape();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, want);

  // The series carry no HELP lines, which promtool's linter notes (status 3);
  // anything else it says (a line it cannot parse above all) is a fault.
  RunResult checked = promtool(r.body);
  EXPECT_TRUE(checked.status == 0 || checked.status == 3) << checked.status << ": " << checked.err << checked.out;
  std::string report = checked.out + checked.err;
  for (const char* series : {"tolvern_alerts", "tolvern_incidents_open", "tolvern_monitor_up"}) {
    const std::string note = std::string(series) + " no help text\n";
    if (auto at = report.find(note); at != std::string::npos) report.erase(at, note.size());
  }
  EXPECT_EQ(report, "") << "promtool: " << checked.out << checked.err;
}

// Asks Prometheus for an instant query; null when it does not answer.
Value query(int port, const std::string& promql) {
  std::string escaped;
  for (unsigned char c : promql) {
    if (std::isalnum(c) || c == '_') {
      escaped += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      escaped += buf;
    }
  }
  auto r = get("http://127.0.0.1:" + std::to_string(port) + "/api/v1/query?query=" + escaped);
  return r.status == 200 ? json(r) : Value();
}

TEST_F(Metrics, PrometheusScrapesWithTheToken) {
  monitor("api \"edge\"");
  const std::string tabbed = monitor("disk\tusage");
  Database db(server_);
  db.exec(kInsertState + "('" + tabbed + "', 'up', 1, 1, 5, 0, 0, '')");
  ASSERT_EQ(admin_->post("/api/v1/alerts", R"({"key":"f1"})").status, 200);

  TempDir dir;
  const int port = freePort();
  const std::string config = dir.writeFile("prometheus.yml",
                                           "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                           "scrape_configs:\n  - job_name: tolvern\n"
                                           "    authorization:\n      credentials: " +
                                               std::string(kToken) +
                                               "\n    static_configs:\n      - targets: ['127.0.0.1:" +
                                               std::to_string(server_.port()) + "']\n");
  Process prometheus({"--config.file=" + config, "--storage.tsdb.path=" + dir.file("data"),
                      "--web.listen-address=127.0.0.1:" + std::to_string(port)},
                     baseEnv(dir.path()), dir.path(), "prometheus");

  // The target is up once a scrape succeeded; a body Prometheus cannot
  // parse leaves it at 0.
  Value up;
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    up = query(port, "up{job=\"tolvern\"}");
    if (up.is_object() && !up["data"]["result"].empty()) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(up.is_object() && !up["data"]["result"].empty()) << "no scrape recorded: " << prometheus.stderrText();
  ASSERT_EQ(up["data"]["result"][0]["value"][1], "1") << "the scrape failed: " << prometheus.stderrText();

  Value monitors = query(port, "tolvern_monitor_up");
  std::map<std::string, std::string> seen;
  for (const Value& s : monitors["data"]["result"]) seen[s["metric"]["monitor"]] = s["value"][1];
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"api \"edge\"", "0"}, {"disk\tusage", "1"}}));
  Value firing = query(port, "tolvern_alerts{status=\"firing\"}");
  ASSERT_FALSE(firing["data"]["result"].empty()) << firing;
  EXPECT_EQ(firing["data"]["result"][0]["value"][1], "1");
  Value open = query(port, "tolvern_incidents_open");
  ASSERT_FALSE(open["data"]["result"].empty()) << open;
  EXPECT_EQ(open["data"]["result"][0]["value"][1], "0");
}

}  // namespace
}  // namespace e2e
