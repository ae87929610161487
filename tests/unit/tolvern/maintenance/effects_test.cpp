// What a maintenance window does to the areas above it, built on one real
// store and a fake clock: the monitor area recording a check (its status
// changes told to the incidents area as the server tells them), the
// escalation pass and the status data. A table of (window, check result,
// alert before) gives (the monitor's alert after the check, whether the
// escalation pass runs a step, whether the check counts for uptime, the
// automatic incidents, the page's verdict and the monitor's status there),
// a weekly window in
// Europe/Berlin on both sides of the spring change among them. Then the
// window's end: the alert of a monitor still down is raised at the first
// pass after it, overlapping windows wait for the last, a check that
// started inside and is recorded after the end decides by its start, and a
// restart inside a window raises when the window ends.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "support/temp_store.h"
#include "tolvern/access/access.h"
#include "tolvern/alerts/alerts.h"
#include "tolvern/incidents/incidents.h"
#include "tolvern/maintenance/maintenance.h"
#include "tolvern/monitor/monitors.h"
#include "tolvern/notify/notify.h"
#include "tolvern/oncall/escalation.h"
#include "tolvern/oncall/policy.h"
#include "tolvern/status/public_status.h"
#include "tolvern/topics/topics.h"

namespace tolvern {
namespace {

constexpr int64_t kMin = 60;
constexpr int64_t kHour = 3600;
// Sunday 2027-03-28 00:00 UTC, 01:00 CET: the night summer time begins in
// Berlin (02:00 CET becomes 03:00 CEST).
constexpr int64_t kSpringSunday = 1'806'192'000;

// The areas of the server that maintenance reaches, on one store.
class World {
 public:
  explicit World(int64_t now) : clock(now) {
    if (!store->db().exec("INSERT INTO users(id,name,email,hash,role,phone,created) VALUES('a','Ann','a@example.com',"
                          "'','member','',0)")) {
      throw std::runtime_error("user not stored");
    }
    // Step 1 at once, step 2 a minute later, then again every minute.
    if (!store->put("policy", "p", Policy{"p", "pager", {{0, {"a"}, {}}, {1, {"a"}, {}}}, 1, 0})) {
      throw std::runtime_error("policy not stored");
    }
    m.ID = "m1";
    m.Name = "Shop";
    m.Kind = "tcp";
    m.Target = "127.0.0.1:1";
    m.IntervalS = 86400;  // a pass never finds it due: the test records its checks
    m.Retries = 1;        // down at the first failure
    m.PolicyID = "p";
    m.Severity = "critical";
    m.Public = true;
    m.Enabled = true;
    m.Incident = "auto";
    if (!store->put("monitor", m.ID, m)) throw std::runtime_error("monitor not stored");
  }
  ~World() {
    outbound.stop();
    monitors->stop();
  }

  void window(MaintenanceWindow w) {
    if (!prepareWindow(w, w.ID, clock.seconds, nullptr)) throw std::runtime_error("window refused");
    if (!store->put("maintenance", w.ID, w)) throw std::runtime_error("window not stored");
  }
  // A check of the monitor started at `t`, recorded now.
  void check(int64_t t, std::optional<std::string> failure) {
    MonitorState before;
    if (auto all = monitors->states(); all && all->count(m.ID) != 0) before = all->at(m.ID);
    ASSERT_TRUE(monitors->recordResult(m, t, std::chrono::milliseconds(5), failure, before));
  }
  // The monitor pass at `t`.
  void pass(int64_t t) {
    clock = t;
    monitors->runDueMonitors(clock.clock.now());
  }
  // How many people the escalation pass at `t` paged.
  size_t escalate(int64_t t) {
    clock = t;
    pages = 0;
    esc.runEscalations(clock.clock.now());
    return pages;
  }
  // "status count" of the monitor's newest alert; empty for none.
  std::string alert() {
    auto rows = testsupport::texts(store->db(), "SELECT status || ' ' || count FROM alerts WHERE key = 'monitor:m1' "
                                                "ORDER BY created DESC, rowid DESC LIMIT 1");
    return rows.empty() ? "" : rows[0];
  }
  int64_t incidentCount() { return testsupport::count(store->db(), "SELECT COUNT(*) FROM docs WHERE kind = 'incident'"); }
  int64_t dailyChecks() {
    return testsupport::count(store->db(), "SELECT COALESCE(SUM(checks), 0) FROM daily WHERE monitor_id = 'm1'");
  }
  // New monitor and status areas on the same store, as after a restart.
  void restart() {
    status.reset();
    monitors->stop();
    monitors = std::make_unique<Monitors>(Monitors::Deps{*store, clock, outbound, alerts, nullptr, told(), &maintenance});
    status = std::make_unique<PublicStatus>(PublicStatus::Deps{clock, *monitors, incidents, alerts, notify, "", &maintenance});
  }

  testsupport::TempStore store{"tolvern-maintenance-effects"};
  testsupport::FakeClock clock;
  Monitor m;
  size_t pages = 0;
  Access access{{*store, clock}};
  Alerts alerts{{*store, clock, [](const Note&) {}, ""}};
  Maintenance maintenance{{*store, clock}};
  platform::CurlLoop outbound;
  // The status area reads the delivery figures for its metrics.
  platform::StopSignal stop;
  Topics topics{{*store, clock, stop}};
  Notify notify{{*store, clock, outbound, topics, "", "", {}, {}, {}}};
  // The monitors' status changes, to the incidents area as the server passes
  // them on.
  std::function<void(const Monitor&, const StatusChange&)> told() {
    return [this](const Monitor& mon, const StatusChange& c) {
      const IncidentMonitor about{mon.ID, mon.Name, mon.Severity, mon.Public, mon.incidentResolve().count()};
      if (c.down) {
        incidents.MonitorDown(about, c.failure, c.alertID);
      } else {
        incidents.MonitorUp(about, c.downSince, c.at);
      }
    };
  }
  std::unique_ptr<Monitors> monitors =
      std::make_unique<Monitors>(Monitors::Deps{*store, clock, outbound, alerts, nullptr, told(), &maintenance});
  Escalation esc{{*store, clock, access, alerts,
                  [this](platform::sqlite::Pool::Tx&, const std::vector<Page>& out)
                      -> platform::Result<std::function<void()>> {
                    pages += out.size();
                    return std::function<void()>([] {});
                  },
                  "", {}, "", &maintenance}};
  Incidents incidents{{*store, clock, access, alerts, [](const Note&) {}, ""}};
  std::unique_ptr<PublicStatus> status =
      std::make_unique<PublicStatus>(PublicStatus::Deps{clock, *monitors, incidents, alerts, notify, "", &maintenance});
};

MaintenanceWindow once(const std::string& id, int64_t start, int64_t end, std::vector<std::string> monitors) {
  MaintenanceWindow w;
  w.ID = id;
  w.Title = "Works " + id;
  w.Description = "Moving racks";
  w.Start = start;
  w.End = end;
  w.AllMonitors = monitors.empty();
  w.Monitors = std::move(monitors);
  return w;
}

TEST(MaintenanceEffects, WindowCheckAndAlertBefore) {
  const int64_t T = 1'806'000'000;
  const MaintenanceWindow none{};
  const MaintenanceWindow covering = once("w", T - 30 * kMin, T + 30 * kMin, {"m1"});
  const MaintenanceWindow other = once("w", T - 30 * kMin, T + 30 * kMin, {"m2"});
  const MaintenanceWindow everything = once("w", T - 30 * kMin, T + 30 * kMin, {});
  const MaintenanceWindow endedAtTheCheck = once("w", T - 30 * kMin, T, {"m1"});
  const MaintenanceWindow startsAtTheCheck = once("w", T, T + 30 * kMin, {"m1"});
  // Sundays from 01:00 Berlin time for two hours: 00:00 UTC on the spring
  // night, 23:00 UTC of the Saturday a week later; a rule in UTC hours would
  // miss the second.
  MaintenanceWindow sundays;
  sundays.ID = "w";
  sundays.Title = "Sunday backups";
  sundays.Repeat = "weekly";
  sundays.Days = {"sun"};
  sundays.Time = "01:00";
  sundays.DurationMin = 120;
  sundays.Timezone = "Europe/Berlin";
  sundays.Monitors = {"m1"};
  const int64_t nextSunday = kSpringSunday + 7 * 86400;  // 00:00 UTC, 02:00 CEST
  const std::nullopt_t ok = std::nullopt;
  const std::string refused = "connection refused";

  struct Case {
    const char* name;
    const MaintenanceWindow& window;
    int64_t at;  // the check's start
    std::optional<std::string> result;
    bool alertBefore;  // firing, its escalation due, from a failure 6 h before
    const char* alert;  // the newest alert after the check
    bool escalated;     // the pass at the check's time runs a step
    bool counted;       // in the daily rows and the uptime
    int incidents;      // declared by the system in all
    const char* verdict;
    const char* shown;  // the monitor's status on the page
  };
  const Case cases[] = {
      {"no window, failure", none, T, refused, false, "firing 1", true, true, 1, "outage", "down"},
      {"no window, failure while firing", none, T, refused, true, "firing 2", true, true, 1, "outage", "down"},
      {"in force, failure", covering, T, refused, false, "", false, false, 0, "maintenance", "maintenance"},
      {"in force, failure while firing", covering, T, refused, true, "firing 1", false, false, 1, "maintenance",
       "maintenance"},
      {"in force, success while firing", covering, T, ok, true, "resolved 1", false, false, 1, "maintenance",
       "maintenance"},
      {"another monitor's window", other, T, refused, true, "firing 2", true, true, 1, "outage", "down"},
      {"a window of every monitor", everything, T, refused, false, "", false, false, 0, "maintenance",
       "maintenance"},
      {"a window that ended at the check's start", endedAtTheCheck, T, refused, true, "firing 2", true, true, 1,
       "outage", "down"},
      {"a window that starts at the check's start", startsAtTheCheck, T, refused, false, "", false, false, 0,
       "maintenance", "maintenance"},
      {"weekly, the spring night at 01:30 UTC", sundays, kSpringSunday + 90 * kMin, refused, false, "", false, false,
       0, "maintenance", "maintenance"},
      {"weekly, 23:30 UTC the Saturday after", sundays, nextSunday - 30 * kMin, refused, false, "", false, false, 0,
       "maintenance", "maintenance"},
      {"weekly, 01:00 UTC that Sunday is after it", sundays, nextSunday + kHour, refused, true, "firing 2", true,
       true, 1, "outage", "down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w(c.at - 6 * kHour);
    if (c.alertBefore) {
      w.check(c.at - 6 * kHour, refused);
      ASSERT_EQ(w.escalate(c.at - 6 * kHour), 1u);  // step 1; step 2 due a minute later
      ASSERT_EQ(w.alert(), "firing 1");
    }
    if (!c.window.ID.empty()) w.window(c.window);
    const int64_t daily = w.dailyChecks();
    w.clock = c.at;
    w.check(c.at, c.result);
    EXPECT_EQ(w.alert(), c.alert);
    EXPECT_EQ(w.escalate(c.at) > 0, c.escalated);
    EXPECT_EQ(w.dailyChecks() - daily, c.counted ? 1 : 0);
    EXPECT_EQ(w.incidentCount(), c.incidents);
    const MonitorState shown = w.monitors->states().value()["m1"];
    EXPECT_EQ(testsupport::count(w.store->db(), "SELECT COUNT(*) FROM checks WHERE maintenance = 1"),
              c.counted ? 0 : 1);
    StatusData page = w.status->statusData();
    EXPECT_EQ(page.Overall, c.verdict);
    ASSERT_EQ(page.Monitors.size(), 1u);
    EXPECT_EQ(page.Monitors[0].Status, c.shown);
    // The check's state is recorded whatever the window: down or up.
    EXPECT_EQ(shown.Status, c.result ? "down" : "up");
  }
}

TEST(MaintenanceEffects, UptimeLeavesTheWindowOut) {
  const int64_t T = 1'806'000'000;
  World w(T);
  w.window(once("w", T + 10 * kMin, T + 20 * kMin, {"m1"}));
  w.check(T, std::nullopt);                          // counted, up
  w.check(T + 10 * kMin, std::string("refused"));   // inside: not counted
  w.check(T + 15 * kMin, std::string("refused"));   // inside: not counted
  w.check(T + 20 * kMin, std::nullopt);             // counted
  auto checks = w.monitors->recentChecks("m1", 10);
  ASSERT_EQ(checks.size(), 4u);
  EXPECT_EQ(platform::json::encode(platform::json::Ordered(checks[1])),
            R"({"time":1806000900,"ok":false,"ms":5,"detail":"refused","maintenance":true})");
  EXPECT_EQ(platform::json::encode(platform::json::Ordered(checks[0])),
            R"({"time":1806001200,"ok":true,"ms":5,"detail":""})");
  StatusData page = w.status->statusData();
  ASSERT_EQ(page.Monitors.size(), 1u);
  EXPECT_EQ(page.Monitors[0].Uptime, 100);
  EXPECT_EQ(page.Monitors[0].Days.back(), (std::array<int64_t, 2>{2, 0}));
}

// The end of a window: a monitor still down raises its alert at the first
// pass after it, once, and the escalation of an alert that was firing
// takes up where it stopped.
TEST(MaintenanceEffects, AfterTheWindow) {
  const int64_t T = 1'806'000'000;
  World w(T - kHour);
  w.check(T - kHour, std::string("refused"));
  ASSERT_EQ(w.escalate(T - kHour), 1u);
  ASSERT_EQ(w.alert(), "firing 1");
  w.window(once("w", T, T + 30 * kMin, {"m1"}));
  w.pass(T - kHour + 1);  // the pass before: nothing has ended

  // Inside: the failures feed nothing and the due step waits.
  for (int64_t t = T; t < T + 30 * kMin; t += 10 * kMin) {
    w.clock = t;
    w.check(t, std::string("refused"));
    w.pass(t);
    EXPECT_EQ(w.escalate(t), 0u);
  }
  EXPECT_EQ(w.alert(), "firing 1");

  // The first pass after the end raises it anew; later ones do not.
  w.pass(T + 30 * kMin - 1);
  EXPECT_EQ(w.alert(), "firing 1");
  w.pass(T + 30 * kMin);
  EXPECT_EQ(w.alert(), "firing 2");
  EXPECT_EQ(w.escalate(T + 30 * kMin), 1u);
  for (int64_t t = T + 30 * kMin + 1; t < T + 45 * kMin; t += 60) w.pass(t);
  EXPECT_EQ(w.alert(), "firing 2");
}

// An acknowledgement whose time runs out inside a window fires the alert
// again only after it.
TEST(MaintenanceEffects, AnAcknowledgementRunsOutAfterTheWindow) {
  const int64_t T = 1'806'000'000;
  World w(T);
  ASSERT_TRUE(w.store->put("policy", "q", Policy{"q", "acks", {{0, {"a"}, {}}}, 0, 5}));
  w.m.PolicyID = "q";
  w.check(T, std::string("refused"));
  ASSERT_EQ(w.escalate(T), 1u);
  const std::string id = testsupport::texts(w.store->db(), "SELECT id FROM alerts")[0];
  ASSERT_TRUE(w.alerts.AckAlert(id, "Ann"));
  w.window(once("w", T + kMin, T + 30 * kMin, {"m1"}));
  EXPECT_EQ(w.escalate(T + 10 * kMin), 0u);
  EXPECT_EQ(w.alerts.getAlert(id)->Status, "acked");
  EXPECT_EQ(w.escalate(T + 30 * kMin), 1u);
  EXPECT_EQ(w.alerts.getAlert(id)->Status, "firing");
}

TEST(MaintenanceEffects, OverlappingWindowsWaitForTheLast) {
  const int64_t T = 1'806'000'000;
  World w(T);
  w.window(once("a", T, T + 30 * kMin, {"m1"}));
  w.window(once("b", T + 20 * kMin, T + kHour, {}));
  w.pass(T);
  w.check(T + 5 * kMin, std::string("refused"));
  EXPECT_EQ(w.alert(), "");
  w.pass(T + 30 * kMin);
  EXPECT_EQ(w.alert(), "") << "raised while the second window goes on";
  EXPECT_EQ(w.incidentCount(), 0);
  EXPECT_EQ(w.status->statusData().Overall, "maintenance");
  w.pass(T + kHour);
  EXPECT_EQ(w.alert(), "firing 1");
  EXPECT_EQ(w.incidentCount(), 1) << "down after the window: its incident too";
  EXPECT_EQ(w.status->statusData().Overall, "outage");
}

// The check's start decides: one started inside and recorded after the end
// is muted, and the first pass after its recording raises the alert.
TEST(MaintenanceEffects, ACheckRunningAcrossTheEnd) {
  const int64_t T = 1'806'000'000;
  World w(T);
  w.window(once("w", T, T + 30 * kMin, {"m1"}));
  w.check(T, std::nullopt);
  w.pass(T);
  w.pass(T + 30 * kMin);  // the end, the check under way
  w.clock = T + 30 * kMin + 8;
  w.check(T + 30 * kMin - 5, std::string("timed out"));
  EXPECT_EQ(w.alert(), "");
  EXPECT_EQ(testsupport::count(w.store->db(), "SELECT COUNT(*) FROM checks WHERE maintenance = 1"), 2);
  w.pass(T + 30 * kMin + 9);
  EXPECT_EQ(w.alert(), "firing 1");
  w.pass(T + 30 * kMin + 10);
  EXPECT_EQ(w.alert(), "firing 1");
}

// Restarted inside the window: nothing is raised before its end, and the
// first pass after it raises the alert, as without the restart.
TEST(MaintenanceEffects, RestartedInsideTheWindow) {
  const int64_t T = 1'806'000'000;
  World w(T);
  w.window(once("w", T, T + 30 * kMin, {"m1"}));
  w.pass(T);
  w.check(T + kMin, std::string("refused"));
  w.restart();
  w.pass(T + 20 * kMin);
  EXPECT_EQ(w.alert(), "");
  EXPECT_EQ(w.status->statusData().Monitors[0].Status, "maintenance");
  w.restart();  // and once more, the window over in between
  w.pass(T + 40 * kMin);
  EXPECT_EQ(w.alert(), "firing 1");
}

}  // namespace
}  // namespace tolvern
