// The application object: a restart asked for on another thread wakes the
// main thread with the first path asked for; the areas are wired to each
// other (an alert's announcement reaches its topic, deleting a monitor
// resolves its alert, a monitor's fall and recovery reach its automatic
// incident); the server stops HTTP and its workers before it closes
// the store, once.
#include "tolvern/server/server.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "support/temp_store.h"
#include "tolvern/server/restart.h"

namespace tolvern {
namespace {

TEST(RestartRequest, AnotherThreadWakesTheMainThreadAndTheFirstPathWins) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, RestartRequest::kSignal);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, nullptr), 0);

  RestartRequest restart(pthread_self());
  EXPECT_FALSE(restart.path());
  // As the update area would, from a thread of its own; ask returns at once.
  std::thread asker([&] {
    restart.ask("/opt/tolvern/new");
    restart.ask("/opt/tolvern/other");
  });
  asker.join();

  const timespec wait{5, 0};
  EXPECT_EQ(sigtimedwait(&set, nullptr, &wait), RestartRequest::kSignal);
  EXPECT_EQ(restart.path().value_or(""), "/opt/tolvern/new");
}

TEST(Server, AnAlertsAnnouncementReachesItsTopicAndAMonitorsDeletionResolvesIt) {
  testsupport::TempStore store("tolvern-server");
  Server s(Options{}, store.store);
  auto r = s.alerts().RaiseAlert("monitor:m1", "monitor", "web down", "", "", "");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->created);
  auto published = s.topics().MessagesSince("alerts", 0, 10);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].Body, "WARNING: web down");

  s.monitors().deleteMonitorData("m1");
  auto got = s.alerts().getWithTimeline(r->alert.ID);
  EXPECT_EQ(got->Status, "resolved");
  EXPECT_EQ(got->Timeline.back().Actor, "monitor deleted");
  EXPECT_EQ(s.topics().MessagesSince("alerts", 0, 10).size(), 2u);
}

// The monitor area's news reaches the incidents area: a monitor whose
// setting is "auto" going down declares its incident with the monitor's
// name, severity and public flag; back up, the incident waits the monitor's
// resolve time, and the pass resolves it then.
TEST(Server, AMonitorsFallAndRecoveryReachItsIncident) {
  testsupport::TempStore store("tolvern-server");
  testsupport::FakeClock clock(1'800'000'000);
  Options opts;
  opts.Now = [&clock] { return clock.clock.now(); };
  Server s(opts, store.store);
  Monitor m;
  m.ID = "m1";
  m.Name = "Shop";
  m.Kind = "tcp";
  m.Retries = 1;
  m.Severity = "warning";
  m.Public = true;
  m.Incident = "auto";
  m.IncidentResolveS = 120;
  const int64_t t0 = clock.seconds;
  const auto state = [&] {
    MonitorState st = s.monitors().states().value()["m1"];
    st.MonitorID = "m1";
    return st;
  };
  ASSERT_TRUE(s.monitors().recordResult(m, t0, std::chrono::milliseconds(1), std::string("refused"), state()));
  auto listed = s.incidents().incidents().items;
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Title, "Shop is down");
  EXPECT_EQ(listed[0].Severity, "sev2");
  EXPECT_TRUE(listed[0].Public);
  EXPECT_EQ(listed[0].Auto.MonitorID, "m1");
  EXPECT_EQ(listed[0].AlertIDs, std::vector<std::string>{s.alerts().listAlerts("open", 10).at(0).ID});

  clock += 30;
  ASSERT_TRUE(s.monitors().recordResult(m, t0 + 30, std::chrono::milliseconds(1), std::nullopt, state()));
  listed = s.incidents().incidents().items;
  EXPECT_EQ(listed[0].Status, "monitoring");
  EXPECT_EQ(listed[0].Auto.ResolveAt, t0 + 150);
  clock = t0 + 150;
  s.incidents().runAutoResolve(s.clock().now());
  EXPECT_EQ(s.incidents().incidents().items[0].Status, "resolved");
}

TEST(Server, ServesThenStopsEverythingOnceInReverse) {
  testsupport::TempDir dir("tolvern-system");
  auto store = OpenStore(dir.path.string(), nullptr);
  ASSERT_TRUE(store) << store.error().message;
  Server server(Options{}, *store);
  server.Start();
  platform::http::ServerConfig config;
  config.listen = "127.0.0.1:0";
  ASSERT_TRUE(server.serve(config));

  server.stop(Server::Stop::restart);
  auto after = (*store)->db().exec("DELETE FROM sessions");
  ASSERT_FALSE(after) << "the store is closed last";
  EXPECT_EQ(after.error().message, "database is closed");
  server.stop(Server::Stop::graceful);  // a second stop, and the destructor's, do nothing
}

}  // namespace
}  // namespace tolvern
