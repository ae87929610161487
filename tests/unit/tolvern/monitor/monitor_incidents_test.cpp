// What a monitor tells the incidents area: the incident setting and its
// resolve time as validation takes them, and the status changes that
// recording results passes to the hook (down with its failure, hidden
// credentials and alert; up with the time it went down), none for a monitor
// whose setting is off. On a temporary store; the alerts are real.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_store.h"
#include "platform/curl_loop.h"
#include "tolvern/monitor/monitor.h"
#include "tolvern/monitor/monitors.h"

namespace tolvern {
namespace {

Monitor tcpMonitor() {
  Monitor m;
  m.ID = "m1";
  m.Name = "Shop";
  m.Kind = "tcp";
  m.Target = "127.0.0.1:1";
  m.Retries = 2;
  return m;
}

TEST(MonitorIncidentSetting, Validation) {
  const struct {
    const char* incident;
    int64_t resolveS;
    const char* error;  // "" when taken
  } cases[] = {
      {"", 0, ""},
      {"off", 0, ""},
      {"auto", 0, ""},
      {"auto", 60, ""},
      {"auto", 604800, ""},
      {"off", 3600, ""},
      {"AUTO", 0, "incident must be off or auto"},
      {"on", 0, "incident must be off or auto"},
      {"auto", 59, "incidentResolveS must be 0 (10 minutes) or from 60 to 604800 seconds"},
      {"auto", 604801, "incidentResolveS must be 0 (10 minutes) or from 60 to 604800 seconds"},
      {"auto", -1, "incidentResolveS must be 0 (10 minutes) or from 60 to 604800 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.incident) + " " + std::to_string(c.resolveS));
    Monitor m = tcpMonitor();
    m.Incident = c.incident;
    m.IncidentResolveS = c.resolveS;
    auto ok = validateMonitor(m);
    EXPECT_EQ(ok ? std::string() : ok.error().message, c.error);
    if (!ok) {
      EXPECT_EQ(ok.error().kind, platform::ErrorKind::invalid);
    }
    EXPECT_EQ(m.Incident, c.incident) << "kept as given";
  }
  Monitor m = tcpMonitor();
  EXPECT_FALSE(m.autoIncident());
  EXPECT_EQ(m.incidentResolve(), std::chrono::minutes(10));
  m.Incident = "auto";
  m.IncidentResolveS = 90;
  EXPECT_TRUE(m.autoIncident());
  EXPECT_EQ(m.incidentResolve(), std::chrono::seconds(90));
}

class MonitorStatusChanges : public ::testing::Test {
 protected:
  ~MonitorStatusChanges() override {
    outbound_.stop();
    monitors_.stop();
  }
  // Records one result at `t` ("" passes) into the stored state.
  void record(const Monitor& m, int64_t t, const std::string& failure) {
    MonitorState before = monitors_.states().value()[m.ID];
    before.MonitorID = m.ID;
    const auto outcome = failure.empty() ? std::nullopt : std::optional<std::string>(failure);
    ASSERT_TRUE(monitors_.recordResult(m, t, std::chrono::milliseconds(3), outcome, before));
  }
  std::vector<std::string> told() {
    std::lock_guard lock(mu_);
    return told_;
  }

  testsupport::TempStore store_{"tolvern-monitor-incidents"};
  testsupport::FakeClock clock_{1'800'000'000};
  platform::CurlLoop outbound_;
  Alerts alerts_{{*store_, clock_, [](const Note&) {}, ""}};
  std::mutex mu_;
  std::vector<std::string> told_;
  Monitors monitors_{{*store_, clock_, outbound_, alerts_, nullptr,
                      [this](const Monitor& m, const StatusChange& c) {
                        std::lock_guard lock(mu_);
                        // The alert it names is the monitor's open one.
                        std::string alert;
                        if (c.down) {
                          auto open = alerts_.listAlerts("open", 10);
                          alert = open.size() == 1 && open[0].ID == c.alertID ? " (its alert)" : " (no alert)";
                        }
                        told_.push_back(m.ID + (c.down ? " down at " : " up at ") + std::to_string(c.at) +
                                        (c.down ? ": " + c.failure + alert
                                                : ", down since " + std::to_string(c.downSince)));
                      }}};
};

// Only the changes of status are told, each once: not the first failure
// short of down, not the failures while down, not the successes while up.
TEST_F(MonitorStatusChanges, DownAndUpAgainOfAnAutomaticMonitor) {
  Monitor m = tcpMonitor();
  m.Incident = "auto";
  const struct {
    int64_t t;
    const char* failure;
  } results[] = {
      {100, "refused"}, {110, "refused"}, {120, "still refused"}, {130, ""}, {140, ""},
      {150, "redirected to https://ops:s3cret@shop.example/login: timed out"},
      {160, "redirected to https://ops:s3cret@shop.example/login: timed out"},
      {170, ""},
  };
  for (const auto& r : results) record(m, r.t, r.failure);
  EXPECT_EQ(told(), (std::vector<std::string>{
                        "m1 down at 110: refused (its alert)",
                        "m1 up at 130, down since 110",
                        "m1 down at 160: redirected to https://ops:***@shop.example/login: timed out (its alert)",
                        "m1 up at 170, down since 160",
                    }));
}

TEST_F(MonitorStatusChanges, NoneForAMonitorWhoseSettingIsOff) {
  for (const char* setting : {"", "off"}) {
    Monitor m = tcpMonitor();
    m.ID = std::string("m-") + setting;
    m.Incident = setting;
    for (int64_t t : {100, 110}) record(m, t, "refused");
    record(m, 120, "");
  }
  EXPECT_TRUE(told().empty());
  EXPECT_EQ(alerts_.listAlerts("all", 10).size(), 2u) << "their alerts were raised as ever";
}

}  // namespace
}  // namespace tolvern
