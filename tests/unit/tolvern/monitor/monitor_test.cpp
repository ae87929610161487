// Tests of the monitoring rules apart from the network: the effective values
// and when a check is due, status ranges, folding results into the state,
// the heartbeat verdict over fixed times, the certificate window, and the
// monitor tables (daily totals by UTC day whatever the local zone, uptime,
// the newest checks first) on a fresh database; and the heartbeat's signals
// (start, failure, exit status), kept bodies and cron schedules, over fixed
// times and on a fake clock.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/dns_server.h"
#include "support/temp_store.h"
#include "platform/curl_loop.h"

#include "platform/sqlite.h"
#include "tolvern/monitor/monitor.h"
#include "tolvern/monitor/probe.h"
#include "tolvern/monitor/scheduler.h"
#include "tolvern/monitor/state.h"
#include "tolvern/monitor/monitors.h"
#include "tolvern/store/store.h"

namespace tolvern {
namespace {

namespace fs = std::filesystem;

// 2026-03-07 12:00:00 UTC
constexpr int64_t kNoon = 1772884800;

Monitor monitorOf(std::string kind, int64_t intervalS = 0, int64_t timeoutS = 0, int64_t retries = 0) {
  Monitor m;
  m.ID = "m1";
  m.Name = "Site";
  m.Kind = std::move(kind);
  m.IntervalS = intervalS;
  m.TimeoutS = timeoutS;
  m.Retries = retries;
  return m;
}

TEST(MonitorRules, EffectiveValuesAndWhenACheckIsDue) {
  struct Case {
    std::string kind;
    int64_t intervalS, timeoutS, retries, warnDays;
    int64_t period, limit, failsBeforeDown, window;
  };
  const Case cases[] = {
      {"http", 5, 0, 0, 0, 60, 10, 2, 14},      {"http", 10, -1, 1, 7, 10, 10, 1, 7},
      {"tcp", 9, 121, -3, -1, 60, 10, 2, 14},   {"dns", 3600, 120, 5, 30, 3600, 120, 5, 30},
      {"tls", 0, 1, 2, 1, 60, 1, 2, 1},         {"heartbeat", 300, 5, 0, 0, 15, 5, 2, 14},
      {"heartbeat", 10, 0, 0, 0, 15, 10, 2, 14},
  };
  for (const Case& c : cases) {
    Monitor m = monitorOf(c.kind, c.intervalS, c.timeoutS, c.retries);
    m.WarnDays = c.warnDays;
    SCOPED_TRACE(c.kind + " intervalS " + std::to_string(c.intervalS));
    EXPECT_EQ(m.interval().count(), c.period);
    EXPECT_EQ(m.timeout().count(), c.limit);
    EXPECT_EQ(m.retries(), c.failsBeforeDown);
    EXPECT_EQ(m.warnDays(), c.window);
    // Without flap control: retries at the interval, up at one success.
    EXPECT_EQ(m.retryInterval().count(), c.period);
    EXPECT_EQ(m.successThreshold(), 1);
    EXPECT_EQ(MonitorScheduler::due(m, kNoon, kNoon + c.period - 1, true), false);
    // Due one period after the start of the previous check, at once when
    // never checked.
    EXPECT_TRUE(MonitorScheduler::due(m, 0, kNoon));
    EXPECT_FALSE(MonitorScheduler::due(m, kNoon, kNoon + c.period - 1));
    EXPECT_TRUE(MonitorScheduler::due(m, kNoon, kNoon + c.period));
  }
}

TEST(MonitorRules, StatusRanges) {
  struct Case {
    std::string text;
    bool ok;
    int64_t lo, hi;
  };
  const Case cases[] = {
      {"", true, 200, 299},         {"  ", true, 200, 299},      {"204", true, 204, 204},
      {"200 - 399", true, 200, 399}, {" 200-200 ", true, 200, 200}, {"299-200", false, 0, 0},
      {"2xx", false, 0, 0},          {"200-", false, 0, 0},         {"-200", false, 0, 0},
      {"200-300-400", false, 0, 0},  {"+200", true, 200, 200},
  };
  for (const Case& c : cases) {
    auto r = parseRange(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << '"' << c.text << '"';
    if (!c.ok) {
      EXPECT_EQ(r.error().message, "expected status must look like \"200-299\" or \"204\"");
      continue;
    }
    EXPECT_EQ(r->lo, c.lo) << c.text;
    EXPECT_EQ(r->hi, c.hi) << c.text;
  }
}

// The targets of the kinds that dial a port: the port is 1 to 65535 in
// decimal digits, or a tcp target is refused with its field's message.
TEST(MonitorRules, PortsOfTcpAndTlsTargets) {
  struct Case {
    std::string kind, target;
    std::string error;  // empty: accepted
  };
  const std::string tcp = "a tcp monitor needs host:port", host = "enter a hostname";
  const Case cases[] = {
      {"tcp", "db.example.com:5432", ""},
      {"tcp", "[::1]:22", ""},
      {"tcp", " 127.0.0.1:1 ", ""},
      {"tcp", "127.0.0.1:65535", ""},
      {"tcp", "db.example.com:", tcp},
      {"tcp", "db.example.com:pg", tcp},
      {"tcp", "db.example.com:0", tcp},
      {"tcp", "db.example.com:65536", tcp},
      {"tcp", "db.example.com:99999999999999999999", tcp},
      {"tcp", "db.example.com:-1", tcp},
      {"tcp", "db.example.com:+22", tcp},
      {"tcp", "db.example.com: 22", tcp},
      {"tcp", "[::1]:", tcp},
      {"tls", "example.com", ""},
      {"tls", "example.com:8443", ""},
      {"tls", "[::1]", ""},
      {"tls", "[::1]:443", ""},
      {"tls", "example.com:", host},
      {"tls", "example.com:https", host},
      {"tls", "example.com:0", host},
      {"tls", "example.com:70000", host},
      {"tls", "[::1]:x", host},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.target);
    Monitor m = monitorOf(c.kind);
    m.Target = c.target;
    auto checked = validateMonitor(m);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().message;
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message, c.error);
    }
  }
}

// A monitor's tags are corrected as entered (trimmed, lower-cased, once
// each) or refused naming the field; none is the default.
TEST(MonitorRules, Tags) {
  Monitor m = monitorOf("tcp");
  m.Target = "db:5432";
  ASSERT_TRUE(validateMonitor(m));
  EXPECT_TRUE(m.Tags.empty());
  m.Tags = {" DB", "team:web", "db"};
  ASSERT_TRUE(validateMonitor(m));
  EXPECT_EQ(m.Tags, (std::vector<std::string>{"db", "team:web"}));
  EXPECT_NE(platform::json::encode(platform::json::Ordered(m)).find(R"("tags":["db","team:web"])"), std::string::npos);
  m.Tags = {"db", "no tag"};
  auto refused = validateMonitor(m);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "tags: a tag is 1-64 letters, digits, -, _, . or : (not \"no tag\")");
}

// A group is a heading of the status page: trimmed, one line, no control
// characters; none is the empty one.
TEST(MonitorRules, Groups) {
  const std::string refused = "group must be one line of text without control characters";
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Payments", "Payments"},
      {"  Payments and billing \t", "Payments and billing"},
      {"Zürich ✓", "Zürich ✓"},
      {"   ", ""},
      {"two\nlines", refused},
      {"tab\there", refused},
      {"bell\x07", refused},
      {"del\x7f", refused},
  };
  for (const auto& [group, want] : cases) {
    SCOPED_TRACE(group);
    Monitor m = monitorOf("http");
    m.Target = "https://example.com/";
    m.Group = group;
    auto checked = validateMonitor(m);
    if (want == refused) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message, refused);
    } else {
      ASSERT_TRUE(checked) << checked.error().message;
      EXPECT_EQ(m.Group, want);
    }
  }
}

// A run of results through foldResult, each step with the state, the count
// of failures and what happens to the alert.
TEST(MonitorRules, FoldingResultsIntoTheState) {
  struct Step {
    int64_t t;
    std::optional<std::string> failure;
    std::string status;
    int64_t since, fails;
    bool raise, resolve;
  };
  struct Case {
    std::string name;
    int64_t retries;
    std::vector<Step> steps;
  };
  const std::string boom = "status 500, expected 200-299";
  const Case cases[] = {
      {"three retries",
       3,
       {{100, std::nullopt, "up", 100, 0, false, false},
        {110, boom, "up", 100, 1, false, false},
        {120, boom, "up", 100, 2, false, false},
        {130, boom, "down", 130, 3, true, false},
        {140, boom, "down", 130, 4, true, false},
        {150, std::nullopt, "up", 150, 0, false, true},
        {160, std::nullopt, "up", 150, 0, false, false}}},
      {"retries 0 means two", 0, {{100, boom, "pending", 0, 1, false, false}, {110, boom, "down", 110, 2, true, false}}},
      {"a success while pending touches no alert", 1, {{100, std::nullopt, "up", 100, 0, false, false}}},
  };
  for (const Case& c : cases) {
    Monitor m = monitorOf("http", 10, 0, c.retries);
    MonitorState s;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(c.name + " at " + std::to_string(step.t));
      Folded f = foldResult(m, s, step.t, 42, step.failure);
      EXPECT_EQ(f.state.MonitorID, "m1");
      EXPECT_EQ(f.state.Status, step.status);
      EXPECT_EQ(f.state.Since, step.since);
      EXPECT_EQ(f.state.Fails, step.fails);
      EXPECT_EQ(f.state.LastCheck, step.t);
      EXPECT_EQ(f.state.LastMS, 42);
      EXPECT_EQ(f.state.Detail, step.failure.value_or(""));
      EXPECT_EQ(f.raise, step.raise);
      EXPECT_EQ(f.resolve, step.resolve);
      s = f.state;
    }
  }
}

// Flap control on the scheduler's own memory and a fake clock: a pass every
// second starts the check that is due, the scripted result is folded, and
// the scheduler learns the state it left. Each line is one check: the
// seconds since the first, the result, then status, fails, successes in a
// row and what happens to the alert. The times show the retry interval
// while failing and not yet down and the interval otherwise; the alert
// rises once and resolves only at the threshold.
TEST(MonitorRules, FlapControlOnAFakeClock) {
  struct Case {
    std::string name;
    int64_t intervalS, retryIntervalS, retries, successThreshold;
    std::string script;  // one letter per check: F fails, S passes
    std::vector<std::string> checks;
  };
  const Case cases[] = {
      {"the defaults: every check one interval after the last, up at the first success",
       60, 0, 0, 0, "FFSS",
       {"+0 F pending 1/0", "+60 F down 2/0 raise", "+120 S up 0/1 resolve", "+180 S up 0/2"}},
      {"retries after 15 s while failing, back to the interval when down or up",
       60, 15, 3, 2, "SFFSFFFSFSSS",
       {"+0 S up 0/1", "+60 F up 1/0", "+75 F up 2/0", "+90 S up 0/1", "+150 F up 1/0", "+165 F up 2/0",
        "+180 F down 3/0 raise", "+240 S down 0/1", "+300 F down 1/0 raise", "+360 S down 0/1",
        "+420 S up 0/2 resolve", "+480 S up 0/3"}},
      {"a threshold of 3 holds a flapping monitor down with one alert",
       30, 10, 2, 3, "SFFSSFSSSF",
       {"+0 S up 0/1", "+30 F up 1/0", "+40 F down 2/0 raise", "+70 S down 0/1", "+100 S down 0/2",
        "+130 F down 1/0 raise", "+160 S down 0/1", "+190 S down 0/2", "+220 S up 0/3 resolve",
        "+250 F up 1/0"}},
      {"a threshold does not hold back a monitor that never went down", 30, 10, 2, 5, "SS",
       {"+0 S up 0/1", "+30 S up 0/2"}},
      {"a retry interval of the whole interval changes nothing", 20, 20, 2, 1, "FFS",
       {"+0 F pending 1/0", "+20 F down 2/0 raise", "+40 S up 0/1 resolve"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Monitor m = monitorOf("http", c.intervalS, 0, c.retries);
    m.Target = "https://example.com/";
    m.RetryIntervalS = c.retryIntervalS;
    m.SuccessThreshold = c.successThreshold;
    ASSERT_TRUE(validateMonitor(m));
    testsupport::FakeClock clock{kNoon};
    MonitorScheduler scheduler;
    scheduler.load({});
    MonitorState state;
    std::vector<std::string> got;
    std::map<std::string, MonitorState> stored;
    for (size_t next = 0; next < c.script.size(); clock += 1) {
      const int64_t t = clock.seconds;
      ASSERT_LT(t, kNoon + 10000) << "the check after " << got.size() << " never came";
      if (!scheduler.start(m, t)) continue;
      const bool fails = c.script[next++] == 'F';
      Folded f = foldResult(m, state, t, 1, fails ? std::optional<std::string>("status 500, expected 200-299")
                                                  : std::nullopt);
      EXPECT_EQ(nextCheckAt(m, f.state), t + (retrying(f.state) ? m.retryInterval() : m.interval()).count());
      scheduler.folded(m.ID, f.state);
      scheduler.end(m.ID, true);
      state = f.state;
      got.push_back("+" + std::to_string(t - kNoon) + " " + (fails ? "F " : "S ") + state.Status + " " +
                    std::to_string(state.Fails) + "/" + std::to_string(state.Successes) +
                    (f.raise ? " raise" : "") + (f.resolve ? " resolve" : ""));
      stored[m.ID] = state;
    }
    EXPECT_EQ(got, c.checks);
    // A scheduler that starts afresh from the stored state keeps the same
    // next check: due not a second before nextCheckAt.
    MonitorScheduler restarted;
    restarted.load(stored);
    const int64_t due = nextCheckAt(m, state);
    EXPECT_FALSE(restarted.start(m, due - 1));
    EXPECT_TRUE(restarted.start(m, due));
  }
}

// A result folded before the first pass has loaded the stored states (a
// ping, a check recorded at start) keeps the time of its check, and the
// state loaded afterwards does not move it back: the monitor is due one
// period after that check, not at once.
TEST(MonitorRules, AResultBeforeTheFirstPassKeepsItsTime) {
  Monitor m = monitorOf("http", 60, 0, 3);
  m.RetryIntervalS = 15;
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "failing, retried after 15 s" : "up, checked after 60 s");
    MonitorScheduler scheduler;
    MonitorState s;
    s.MonitorID = m.ID;
    s.Status = "up";
    s.LastCheck = kNoon;
    s.Fails = failing ? 1 : 0;
    scheduler.folded(m.ID, s);
    MonitorState older = s;
    older.LastCheck = kNoon - 3600;
    older.Fails = 0;
    scheduler.load({{m.ID, older}});
    const int64_t due = kNoon + (failing ? 15 : 60);
    EXPECT_FALSE(scheduler.start(m, due - 1));
    EXPECT_TRUE(scheduler.start(m, due));
  }
}

// A down monitor's successes under its threshold leave its alert firing,
// fed by the failures between them; the threshold resolves it: one alert
// and two notes across the flaps, through the area and its real alerts.
TEST(MonitorRules, FlapsUnderTheThresholdKeepOneAlert) {
  testsupport::TempStore store{"tolvern-flap"};
  testsupport::FakeClock clock{kNoon};
  platform::CurlLoop outbound;
  std::vector<std::string> notes;
  std::mutex mu;
  Alerts alerts{{*store, clock,
                 [&](const Note& n) {
                   std::lock_guard lock(mu);
                   notes.push_back(n.Status);
                 },
                 ""}};
  Monitors monitors{{*store, clock, outbound, alerts, nullptr}};
  Monitor m = monitorOf("http", 60, 0, 2);
  m.Target = "https://shop.example.com/";
  m.RetryIntervalS = 10;
  m.SuccessThreshold = 2;
  MonitorState before;
  int64_t t = kNoon;
  for (const char r : std::string("FFSFSFSS")) {
    const auto failure = r == 'F' ? std::optional<std::string>("status 503, expected 200-299") : std::nullopt;
    ASSERT_TRUE(monitors.recordResult(m, t, std::chrono::milliseconds(3), failure, before));
    before = monitors.states().value()[m.ID];
    t = nextCheckAt(m, before);
  }
  EXPECT_EQ(before.Status, "up");
  EXPECT_EQ(before.Successes, 2);
  auto all = alerts.listAlerts("all", 10);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Status, "resolved");
  EXPECT_EQ(all[0].Count, 3) << "raised at the fall and fed by the two failures while down";
  std::lock_guard lock(mu);
  EXPECT_EQ(notes, (std::vector<std::string>{"firing", "resolved"}));
}

// The bounds of the flap settings, each refusal naming its field.
TEST(MonitorRules, FlapControlBounds) {
  struct Case {
    std::string kind;
    int64_t intervalS, retryIntervalS, successThreshold;
    std::string error;  // empty: accepted
  };
  const std::string threshold = "the success threshold (successThreshold) must be from 1 to 10";
  const Case cases[] = {
      {"http", 60, 0, 0, ""},
      {"http", 60, 10, 1, ""},
      {"http", 60, 60, 10, ""},
      {"http", 60, 61, 0, "the retry interval (retryIntervalS) must be 0 for the interval, or from 10 to 60 seconds"},
      {"tcp", 300, 9, 0, "the retry interval (retryIntervalS) must be 0 for the interval, or from 10 to 300 seconds"},
      {"dns", 300, -10, 0, "the retry interval (retryIntervalS) must be 0 for the interval, or from 10 to 300 seconds"},
      // intervalS 5 checks every 60 s: the bound is that interval.
      {"tls", 5, 60, 0, ""},
      {"http", 60, 0, 11, threshold},
      {"http", 60, 0, -1, threshold},
      {"heartbeat", 60, 0, 3, ""},
      {"heartbeat", 60, 15, 0, "a heartbeat monitor has no retry interval (retryIntervalS)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + std::to_string(c.retryIntervalS) + " " + std::to_string(c.successThreshold));
    Monitor m = monitorOf(c.kind, c.intervalS);
    m.Target = c.kind == "http" ? "https://example.com/" : c.kind == "tcp" ? "example.com:22" : "example.com";
    m.RetryIntervalS = c.retryIntervalS;
    m.SuccessThreshold = c.successThreshold;
    auto checked = validateMonitor(m);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().message;
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message, c.error);
    }
  }
}

TEST(MonitorRules, HeartbeatVerdictOverFixedTimes) {
  // intervalS 60, graceS 30: pinged at noon, fine up to 12:01:30.
  struct Case {
    std::string name;
    std::string status;
    int64_t lastPing, lastCheck, since, t;
    bool pending;
    std::optional<std::string> failure;
    int64_t savedSince = 0;  // when pending
  };
  const Case cases[] = {
      {"just pinged", "up", kNoon, kNoon, kNoon, kNoon + 15, false, std::nullopt},
      {"at the limit", "up", kNoon, kNoon, kNoon, kNoon + 90, false, std::nullopt},
      {"late", "up", kNoon, kNoon, kNoon, kNoon + 105, false, "no heartbeat for 1m45s"},
      {"an hour late", "up", kNoon, kNoon, kNoon, kNoon + 3720, false, "no heartbeat for 1h2m0s"},
      {"first evaluation", "pending", 0, 0, 0, kNoon, true, std::nullopt, kNoon},
      {"still waiting", "pending", 0, kNoon, kNoon, kNoon + 89, true, std::nullopt, kNoon},
      {"never came", "pending", 0, kNoon + 75, kNoon, kNoon + 90, false, "no heartbeat received yet"},
      // Down at 12:01:30 without a ping ever: `since` is now the fall, and the
      // wait for a first ping is over for good.
      {"down, just fallen", "down", 0, kNoon + 90, kNoon + 90, kNoon + 105, false, "no heartbeat received yet"},
      {"down, 45 s on", "down", 0, kNoon + 120, kNoon + 90, kNoon + 135, false, "no heartbeat received yet"},
  };
  Monitor m = monitorOf("heartbeat", 60);
  m.GraceS = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MonitorState s;
    s.Status = c.status;
    s.LastPing = c.lastPing;
    s.LastCheck = c.lastCheck;
    s.Since = c.since;
    HeartbeatVerdict v = evaluateHeartbeat(m, s, c.t);
    EXPECT_EQ(v.pending, c.pending);
    EXPECT_EQ(v.failure, c.failure);
    if (c.pending) {
      EXPECT_EQ(v.waiting.MonitorID, "m1");
      EXPECT_EQ(v.waiting.LastCheck, c.t);
      EXPECT_EQ(v.waiting.Since, c.savedSince);
    }
  }
}

TEST(MonitorRules, CertificateWindow) {
  using std::chrono::hours;
  const int64_t notAfter = 1801353600;  // 2027-01-31 00:00:00 UTC
  struct Case {
    std::chrono::seconds left;
    int64_t warnDays;
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {hours(24 * 10 + 5), 14, "the certificate expires in 10 days (2027-01-31)"},
      {hours(24 * 10 + 5), 7, std::nullopt},
      {hours(24 * 14), 14, std::nullopt},
      {hours(24 * 14) - std::chrono::seconds(1), 14, "the certificate expires in 13 days (2027-01-31)"},
      {hours(3), 1, "the certificate expires in 0 days (2027-01-31)"},
  };
  for (const Case& c : cases) EXPECT_EQ(expiryFailure(c.left, notAfter, c.warnDays), c.failure) << c.left.count();
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tolvern-monitor-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] std::string path() const { return path_.string(); }

 private:
  fs::path path_;
};

class MonitorTables : public testing::Test {
 protected:
  void SetUp() override {
    auto opened = OpenStore(tmp_.path() + "/data", nullptr);
    ASSERT_TRUE(opened) << opened.error().message;
    st_ = *opened;
    data_ = std::make_unique<MonitorData>(st_->db());
  }

  TempDir tmp_;
  std::shared_ptr<Store> st_;
  std::unique_ptr<MonitorData> data_;
};

TEST_F(MonitorTables, DailyTotalsFollowTheUTCDay) {
  // The local zone is far from UTC: a check just before and one just after
  // UTC midnight still count on two days.
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14
  ::tzset();
  const int64_t midnight = kNoon + 12 * 3600;  // 2026-03-08 00:00:00 UTC
  ASSERT_TRUE(data_->addCheck("m1", midnight - 1, 10, std::nullopt));
  ASSERT_TRUE(data_->addCheck("m1", midnight + 1, 30, std::string("boom")));
  ASSERT_TRUE(data_->addCheck("m1", midnight + 2, 50, std::nullopt));
  ASSERT_TRUE(data_->addCheck("m2", midnight + 3, 10, std::string("boom")));
  ASSERT_TRUE(data_->addCheck("m1", midnight - 40 * 86400, 10, std::nullopt));  // outside the 30 days asked for

  EXPECT_EQ(data_->daily("m1", 3, midnight + 60),
            (std::vector<DayCount>{{0, 0, 0}, {1, 0, 10}, {2, 1, 80}}))
      << "each day adds up its checks' milliseconds";
  // Only today's checks: 89 empty days and then today.
  auto ninety = data_->daily("m2", 90, midnight + 60);
  ASSERT_EQ(ninety.size(), 90u);
  EXPECT_EQ(ninety.back(), (DayCount{1, 1, 10}));
  EXPECT_EQ(std::count(ninety.begin(), ninety.end(), DayCount{}), 89);
  auto thirty = data_->daily("m1", 30, midnight + 60);
  EXPECT_EQ(std::count(thirty.begin(), thirty.end(), DayCount{}), 28);
  EXPECT_EQ(utcDate(midnight - 1), "2026-03-07");
  EXPECT_EQ(utcDate(midnight), "2026-03-08");

  if (saved.empty()) {
    ::unsetenv("TZ");
  } else {
    ::setenv("TZ", saved.c_str(), 1);
  }
  ::tzset();
}

TEST_F(MonitorTables, StatesUptimeAndRecentChecks) {
  // No row: the defaults and no uptime.
  MonitorState none = data_->shown("m1");
  EXPECT_EQ(none.Status, "pending");
  EXPECT_EQ(none.MonitorID, "m1");
  EXPECT_EQ(none.Uptime30, -1);
  auto missing = data_->read("m1");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(data_->addCheck("m1", kNoon + i * 10, i, i % 2 == 0 ? std::nullopt : std::optional<std::string>("x")));
  }
  MonitorState s;
  s.MonitorID = "m1";
  s.Status = "down";
  s.Since = kNoon;
  s.LastCheck = kNoon + 30;
  s.LastMS = 3;
  s.Fails = 1;
  s.Successes = 4;
  s.LastPing = 7;
  s.Detail = "x";
  ASSERT_TRUE(data_->save(s));
  s.Fails = 2;  // saving again overwrites the whole row
  s.Successes = 3;
  ASSERT_TRUE(data_->save(s));

  MonitorState shown = data_->shown("m1");
  EXPECT_EQ(shown.Status, "down");
  EXPECT_EQ(shown.Fails, 2);
  EXPECT_EQ(shown.LastPing, 7);
  EXPECT_EQ(shown.Successes, 3);
  EXPECT_EQ(shown.Uptime30, 50);
  EXPECT_EQ(platform::json::encode(platform::json::Ordered(shown)),
            R"({"monitorId":"m1","status":"down","since":1772884800,"lastCheck":1772884830,"lastMs":3,"fails":2,)"
            R"("successes":3,"lastPing":7,"detail":"x","uptime30":50.0})");

  auto all = data_->shownAll({"m1", "m2"});
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all["m1"].Uptime30, 50);
  EXPECT_EQ(all["m1"].Fails, 2);
  EXPECT_EQ(all["m2"].Status, "pending");
  EXPECT_EQ(all["m2"].Uptime30, -1);

  auto recent = data_->recent("m1", 3);
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ(recent[0].Time, kNoon + 30);
  EXPECT_EQ(recent[2].Time, kNoon + 10);
  EXPECT_FALSE(recent[0].OK);
  EXPECT_EQ(recent[0].Detail, "x");
  EXPECT_TRUE(recent[1].OK);

  data_->erase("m1");
  EXPECT_EQ(data_->shown("m1").Uptime30, -1);
  EXPECT_TRUE(data_->recent("m1", 10).empty());
  EXPECT_EQ(data_->daily("m1", 1, kNoon), std::vector<DayCount>{DayCount{}});
}

// A port on 127.0.0.1 that refuses connections: bound, never listening.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  [[nodiscard]] int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A listener on `ip`:`port` whose queue is full, so that new handshakes are
// dropped and connecting to it hangs.
class HangingPort {
 public:
  HangingPort(const char* ip, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 0) == 0;
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ok_ = ok_ && ::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~HangingPort() {
    ::close(filler_);
    ::close(fd_);
  }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  int fd_ = -1, filler_ = -1;
  bool ok_ = false;
};

// tcp candidates are dialled one after another in the resolver's order, each
// attempt within its own limit; internal ones are skipped unless allowed.
TEST(TcpProbe, CandidatesInOrderEachWithinItsOwnLimit) {
  const int open = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(open, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(open, 16), 0);
  ::getsockname(open, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  HangingPort second("127.0.0.2", port), third("127.0.0.3", port);
  ASSERT_TRUE(second.ok() && third.ok());
  testsupport::DnsServer dns;
  dns.set("three.test", {"127.0.0.2", "127.0.0.3", "127.0.0.1"});
  dns.set("hangs.test", {"127.0.0.2", "127.0.0.3"});
  platform::CurlLoop loop{platform::CurlLoopConfig{{dns.servers()}}};
  const ProbeEnv env{loop, nullptr, [] { return std::chrono::system_clock::now(); }, std::chrono::milliseconds(300)};
  struct Case {
    std::string host;
    bool allowPrivate;
    std::string failure;  // empty: connects; a text ending in "*" is a prefix
    int64_t minMs, maxMs;
  };
  const Case cases[] = {
      {"three.test", true, "", 550, 1500},
      {"hangs.test", true, "connection timed out after*", 550, 1500},
      {"three.test", false, "not allowed: that address is on an internal network", 0, 500},
      {"missing.test", true, "lookup missing.test: no such host", 0, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Monitor m = monitorOf("tcp", 10, 3, 1);
    m.Target = c.host + ":" + std::to_string(port);
    m.AllowPrivate = c.allowPrivate;
    std::promise<ProbeResult> got;
    runCheck(env, m, [&got](ProbeResult r) { got.set_value(std::move(r)); });
    ProbeResult r = got.get_future().get();
    const std::string text = r.failure.value_or("");
    if (!c.failure.empty() && c.failure.back() == '*') {
      EXPECT_EQ(text.substr(0, c.failure.size() - 1), c.failure.substr(0, c.failure.size() - 1)) << text;
    } else {
      EXPECT_EQ(text, c.failure);
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.elapsed).count();
    EXPECT_GE(ms, c.minMs);
    EXPECT_LT(ms, c.maxMs);
  }
  ::close(open);
}

// A database that fails underneath a check must not turn into an outage:
// unreadable states skip the pass, an unrecorded result leaves the state.
TEST_F(MonitorTables, AStorageErrorNeverBecomesADown) {
  RefusingPort refusing;
  Monitor m = monitorOf("tcp", 10, 2, 1);  // down at the first failure
  m.Target = "127.0.0.1:" + std::to_string(refusing.port());
  m.AllowPrivate = true;
  m.Enabled = true;
  ASSERT_TRUE(st_->put("monitor", m.ID, m));
  auto exec = [this](const std::string& sql) { ASSERT_TRUE(st_->db().execScript(sql)) << sql; };
  auto count = [this](const std::string& sql) {
    int64_t n = -1;
    (void)st_->db().query(sql, [&n](const platform::sqlite::Row& row) { n = row.int64(0); });
    return n;
  };
  {
    platform::CurlLoop outbound;
    const platform::Clock clock;
    Alerts alerts({*st_, clock, [](const Note&) {}, ""});
    Monitors s({*st_, clock, outbound, alerts, nullptr});
    exec("ALTER TABLE mstate RENAME TO mstate_away");
    s.runDueMonitors(clock.now());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    outbound.stop();
    s.stop();  // whatever was started has been recorded now
    EXPECT_EQ(count("SELECT COUNT(*) FROM checks"), 0) << "a pass without states checked anyway";
    exec("ALTER TABLE mstate_away RENAME TO mstate");

    exec("ALTER TABLE checks RENAME TO checks_away");
    s.recordResult(m, 1000, std::chrono::milliseconds(5), std::string("refused"), MonitorState{});
    exec("ALTER TABLE checks_away RENAME TO checks");
    EXPECT_EQ(count("SELECT COUNT(*) FROM mstate"), 0) << "the state moved on without its check";
    EXPECT_EQ(count("SELECT COUNT(*) FROM alerts"), 0);

    // With the tables back the same failure does count, and goes down.
    s.recordResult(m, 1010, std::chrono::milliseconds(5), std::string("refused"), MonitorState{});
    EXPECT_EQ(data_->shown(m.ID).Status, "down");
    EXPECT_EQ(count("SELECT COUNT(*) FROM alerts WHERE key = 'monitor:m1' AND status = 'firing'"), 1);
  }
}

// The alert of a monitor that goes down carries the monitor's tags, and its
// note carries them to the channels' rules; a later failure with the tags
// changed replaces them on the open alert.
TEST_F(MonitorTables, AMonitorsAlertCarriesItsTags) {
  Monitor m = monitorOf("tcp", 10, 2, 1);  // down at the first failure
  m.Target = "127.0.0.1:1";
  m.Severity = "critical";
  m.Tags = {"db", "team:web"};
  std::vector<Note> notes;
  std::mutex mu;
  const platform::Clock clock;
  platform::CurlLoop outbound;
  Alerts alerts({*st_, clock,
                 [&](const Note& n) {
                   std::lock_guard lock(mu);
                   notes.push_back(n);
                 },
                 ""});
  Monitors s({*st_, clock, outbound, alerts, nullptr});
  s.recordResult(m, 1000, std::chrono::milliseconds(5), std::string("refused"), MonitorState{});
  auto open = alerts.listAlerts("open", 10);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].Tags, (std::vector<std::string>{"db", "team:web"}));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].Tags, (std::vector<std::string>{"db", "team:web"}));
    EXPECT_EQ(notes[0].RoutingSeverity, "critical");
  }
  m.Tags = {"web"};
  s.recordResult(m, 1010, std::chrono::milliseconds(5), std::string("refused"), data_->shown(m.ID));
  open = alerts.listAlerts("open", 10);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].Count, 2);
  EXPECT_EQ(open[0].Tags, std::vector<std::string>{"web"});
  outbound.stop();
  s.stop();
}

// A heartbeat monitor on the area's own clock, which only the test moves,
// with the alerts' notes kept.
class HeartbeatOnAFakeClock : public testing::Test {
 protected:
  // Stores the heartbeat monitor "m1" with the token "the-token".
  void save(int64_t intervalS) {
    hb = monitorOf("heartbeat", intervalS);
    hb.Token = "the-token";
    hb.Enabled = true;
    hb.Retries = 2;  // down at the second failure
    ASSERT_TRUE(store->put("monitor", hb.ID, hb));
  }
  MonitorState stateOf() { return monitors.states().value()[hb.ID]; }
  // The pass at `t` that evaluates the monitor. The evaluation runs on the
  // monitor tasks and the check before it may not have left the running set
  // yet, so passes at `t` repeat until the state shows it (once started at
  // `t`, no further pass at `t` starts another).
  MonitorState passAt(int64_t t) {
    clock = t;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (stateOf().LastCheck != t && std::chrono::steady_clock::now() < until) {
      monitors.runDueMonitors(clock.clock.now());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return stateOf();
  }
  // The evaluation that saved a state raises or feeds the alert after the
  // save: what follows it is waited for.
  bool eventually(const std::function<bool()>& ok) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ok()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  std::vector<std::string> noteStatuses() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const Note& n : notes) out.push_back(n.Status);
    return out;
  }

  testsupport::TempStore store{"tolvern-heartbeat"};
  testsupport::FakeClock clock{1'800'000'000};
  const int64_t t0 = clock.seconds;
  platform::CurlLoop outbound;
  std::vector<Note> notes;
  std::mutex mu;
  Alerts alerts{{*store, clock,
                 [this](const Note& n) {
                   std::lock_guard lock(mu);
                   notes.push_back(n);
                 },
                 ""}};
  Monitors monitors{{*store, clock, outbound, alerts, nullptr}};
  Monitor hb;
};

// Pending until a ping, late past its interval, down, up again at a ping,
// and then due one period after the ping rather than after the evaluation
// before it.
TEST_F(HeartbeatOnAFakeClock, LateThenDownThenBackAtAPing) {
  save(10);

  EXPECT_EQ(passAt(t0).Status, "pending");
  EXPECT_TRUE(monitors.recentChecks(hb.ID, 10).empty());
  clock = t0 + 1;
  ASSERT_EQ(monitors.Heartbeat("the-token").value_or(false), true);
  ASSERT_EQ(monitors.Heartbeat("another").value_or(true), false);

  // A heartbeat is evaluated every 15 s, whatever its interval.
  MonitorState late = passAt(t0 + 15);  // 14 s since the ping, 10 allowed
  EXPECT_EQ(late.Status, "pending");
  EXPECT_EQ(late.Fails, 1);
  EXPECT_EQ(late.Detail, "no heartbeat for 14s");
  EXPECT_EQ(passAt(t0 + 30).Status, "down");
  ASSERT_TRUE(eventually([&] { return alerts.listAlerts("firing", 10).size() == 1; }));

  clock = t0 + 35;
  ASSERT_EQ(monitors.Heartbeat("the-token").value_or(false), true);
  EXPECT_EQ(stateOf().Status, "up");
  EXPECT_TRUE(alerts.listAlerts("open", 10).empty());
  ASSERT_EQ(monitors.recentChecks(hb.ID, 10).size(), 3u);

  // Fifteen seconds after the evaluation at t0+30 but ten after the ping:
  // not due. Fifteen after the ping: due, and its evaluation is the fourth
  // check.
  // Passes repeat for a while, so that the evaluation at t0+30 has surely
  // left the running set.
  clock = t0 + 45;
  for (int i = 0; i < 20; ++i) {
    monitors.runDueMonitors(clock.clock.now());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(passAt(t0 + 50).LastCheck, t0 + 50);
  monitors.stop();
  EXPECT_EQ(monitors.recentChecks(hb.ID, 10).size(), 4u) << "the pass at t0+45 ran a check";
  EXPECT_EQ(noteStatuses(), (std::vector<std::string>{"firing", "resolved"}));
}

// Never pinged, with a minute allowed: pending for that minute, then down
// at the second failure, and from then on every evaluation is a failure
// that feeds the alert; the wait for a first ping does not start again at
// the fall.
TEST_F(HeartbeatOnAFakeClock, NeverPingedAndDownKeepsRecordingFailures) {
  save(60);
  for (int64_t t = t0; t < t0 + 60; t += 15) EXPECT_EQ(passAt(t).Status, "pending") << t - t0;
  EXPECT_TRUE(monitors.recentChecks(hb.ID, 10).empty());
  EXPECT_EQ(passAt(t0 + 60).Fails, 1);
  MonitorState down = passAt(t0 + 75);
  EXPECT_EQ(down.Status, "down");
  EXPECT_EQ(down.Since, t0 + 75);
  for (int64_t t = t0 + 90; t <= t0 + 135; t += 15) {
    MonitorState s = passAt(t);
    EXPECT_EQ(s.Status, "down") << t - t0;
    EXPECT_EQ(s.Detail, "no heartbeat received yet") << t - t0;
  }
  monitors.stop();
  EXPECT_EQ(stateOf().Fails, 6);
  EXPECT_EQ(monitors.recentChecks(hb.ID, 10).size(), 6u) << "a check row for every evaluation since t0+60";
  auto firing = alerts.listAlerts("firing", 10);
  ASSERT_EQ(firing.size(), 1u);
  EXPECT_EQ(firing[0].Count, 5) << "raised at the fall and fed by the four failures after it";
  EXPECT_EQ(noteStatuses(), std::vector<std::string>{"firing"});
}

}  // namespace
}  // namespace tolvern

namespace tolvern {
namespace {

TEST(HeartbeatRules, PingSignalsFromTheLastSegment) {
  using Kind = PingSignal::Kind;
  struct Case {
    std::string segment;
    std::optional<Kind> kind;  // nullopt: not a signal, an unknown path
    std::string failure;
  };
  const Case cases[] = {
      {"", Kind::success, ""},
      {"0", Kind::success, ""},
      {"00", Kind::success, ""},
      {"start", Kind::start, ""},
      {"fail", Kind::failure, "the job reported a failure"},
      {"1", Kind::failure, "the job exited with status 1"},
      {"255", Kind::failure, "the job exited with status 255"},
      {"007", Kind::failure, "the job exited with status 7"},
      {"4294967295", Kind::failure, "the job exited with status 4294967295"},
      {"42949672950", std::nullopt, ""},
      {"-1", std::nullopt, ""},
      {"+1", std::nullopt, ""},
      {"1.5", std::nullopt, ""},
      {"Start", std::nullopt, ""},
      {"failed", std::nullopt, ""},
      {"success", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE('"' + c.segment + '"');
    auto s = PingSignal::parse(c.segment);
    ASSERT_EQ(s.has_value(), c.kind.has_value());
    if (!s) continue;
    EXPECT_EQ(s->kind, *c.kind);
    EXPECT_EQ(s->failure, c.failure);
  }
}

TEST(HeartbeatRules, KeptBodies) {
  const std::string marker(platform::kClipMarker);
  const std::string full(kMaxPingBody, 'a');
  const std::string kept = keptBody(std::string(kMaxPingBody + 1, 'a'), false);
  EXPECT_EQ(kept.size(), kMaxPingBody);
  EXPECT_EQ(kept, std::string(kMaxPingBody - marker.size(), 'a') + marker) << "clipped with the marker";
  EXPECT_EQ(keptBody(full, false), full) << "10 KiB fit";
  EXPECT_EQ(keptBody(std::string(1 << 20, 'b'), false).size(), kMaxPingBody);
  EXPECT_EQ(keptBody("", false), "");
  EXPECT_EQ(keptBody("exit 0\n", false), "exit 0\n");
  EXPECT_EQ(keptBody("caf\xc3\xa9 \xff", false), "caf\xc3\xa9 \xef\xbf\xbd") << "invalid bytes replaced";
  // A character of three bytes at the cut is not split.
  std::string euros;
  for (int i = 0; i < 4000; ++i) euros += "\xe2\x82\xac";
  const std::string keptEuros = keptBody(euros, false);
  EXPECT_TRUE(platform::isValidUTF8(keptEuros));
  EXPECT_LE(keptEuros.size(), kMaxPingBody);
  EXPECT_GE(keptEuros.size(), kMaxPingBody - 2);
  EXPECT_EQ(keptBody("ignored", true), "[the body was over 1 MiB and was not read]");
}

// The schedule fields of a monitor: a cron expression for heartbeats only,
// in a zone the system knows, each refused naming its field.
TEST(HeartbeatRules, ScheduleFieldsAreValidated) {
  struct Case {
    std::string kind, cron, timezone;
    int64_t intervalS;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"heartbeat", "*/15 9-17 * * 1-5", "Europe/Berlin", 0, ""},
      {"heartbeat", "  0 9 * * *  ", "", 0, ""},
      {"heartbeat", "", "America/New_York", 60, ""},
      {"heartbeat", "", "", 5, "a heartbeat interval is at least 10 seconds"},
      {"heartbeat", "61 * * * *", "", 0, "cron: in the minute field, 61 is out of range 0-59"},
      {"heartbeat", "0 9 * *", "", 60,
       "cron: a cron expression has five fields (minute hour day-of-month month day-of-week), this one has 4"},
      {"heartbeat", "0 0 30 2 *", "", 60,
       "cron: in the day-of-month field, no day falls in a month of the month field"},
      {"heartbeat", "0 9 * * *", "Mars/Olympus", 0, "timezone: unknown time zone \"Mars/Olympus\""},
      {"heartbeat", std::string(201, '*'), "", 60, "cron is longer than 200 bytes"},
      {"heartbeat", "", std::string(201, 'E'), 60, "timezone is longer than 200 bytes"},
      {"http", "0 9 * * *", "", 60, "cron: only a heartbeat monitor follows a cron schedule"},
      {"http", "", "Europe/Berlin", 60, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " \"" + c.cron + "\" in \"" + c.timezone + "\"");
    Monitor m = monitorOf(c.kind, c.intervalS);
    m.Target = "https://example.com/";
    m.Cron = c.cron;
    m.Timezone = c.timezone;
    auto checked = validateMonitor(m);
    if (c.error.empty()) {
      ASSERT_TRUE(checked) << checked.error().message;
      EXPECT_EQ(m.Cron, std::string(platform::trimSpace(c.cron)));
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message, c.error);
    }
  }
}

// The verdict of an evaluation with what the pings said (a run started or
// finished, a failure reported) and with a cron schedule in place of the
// interval. intervalS 60, graceS 30, as in HeartbeatVerdictOverFixedTimes.
TEST(HeartbeatRules, VerdictWithRunsAndCronSchedules) {
  struct Case {
    std::string name;
    std::string cron, timezone;
    std::string status;
    int64_t lastPing, lastCheck, since;
    HeartbeatRun run;
    int64_t t;
    bool pending;
    std::optional<std::string> failure;
  };
  const int64_t mondayNine = 1773043200;  // 2026-03-09 09:00:00 Europe/Berlin
  const HeartbeatRun none;
  auto started = [](int64_t s, int64_t f) { return HeartbeatRun{s, f, "", "", false}; };
  auto failed = [](int64_t f, std::string text) { return HeartbeatRun{0, f, std::move(text), "", false}; };
  const Case cases[] = {
      {"running within its grace is not late", "", "", "up", kNoon, kNoon + 90, kNoon, started(kNoon + 100, kNoon),
       kNoon + 120, false, std::nullopt},
      {"running past its grace", "", "", "up", kNoon, kNoon + 120, kNoon, started(kNoon + 100, kNoon), kNoon + 131,
       false, "started at 2026-03-07 12:01:40 UTC and did not finish within 30s"},
      {"the start's time in the monitor's zone", "", "Europe/Berlin", "up", kNoon, kNoon + 120, kNoon,
       started(kNoon + 100, kNoon), kNoon + 131, false,
       "started at 2026-03-07 13:01:40 Europe/Berlin and did not finish within 30s"},
      {"finished in the second it started", "", "", "up", kNoon + 100, kNoon + 90, kNoon,
       started(kNoon + 100, kNoon + 100), kNoon + 140, false, std::nullopt},
      {"a first start waits like a first ping", "", "", "pending", 0, kNoon, kNoon, started(kNoon + 10, 0), kNoon + 30,
       true, std::nullopt},
      {"a first start past its grace", "", "", "pending", 0, kNoon + 30, kNoon, started(kNoon + 10, 0), kNoon + 45,
       false, "started at 2026-03-07 12:00:10 UTC and did not finish within 30s"},
      {"a reported failure stays the verdict", "", "", "down", kNoon, kNoon, kNoon,
       failed(kNoon, "the job exited with status 2"), kNoon + 15, false, "the job exited with status 2"},
      {"and while the next run runs", "", "", "down", kNoon, kNoon + 15, kNoon,
       HeartbeatRun{kNoon + 20, kNoon, "the job exited with status 2", "", false}, kNoon + 30, false,
       "the job exited with status 2"},
      {"lateness wins over a reported failure", "", "", "down", kNoon, kNoon + 75, kNoon,
       failed(kNoon, "the job exited with status 2"), kNoon + 91, false, "no heartbeat for 1m31s"},
      {"hourly: fine before the hour and its grace", "0 * * * *", "", "up", kNoon + 10, kNoon + 3570, kNoon, none,
       kNoon + 3630, false, std::nullopt},
      {"hourly: late after them", "0 * * * *", "", "up", kNoon + 10, kNoon + 3630, kNoon, none, kNoon + 3631, false,
       "no heartbeat for 1h0m21s (due at 2026-03-07 13:00:00 UTC)"},
      {"weekdays at nine: not due over the weekend", "0 9 * * 1-5", "Europe/Berlin", "up",
       1772784005 /* Fri 09:00:05 */, kNoon, 1772784005, none, 1772967600 /* Sun 12:00 */, false, std::nullopt},
      {"weekdays at nine: late on Monday", "0 9 * * 1-5", "Europe/Berlin", "up", 1772784005, mondayNine + 15,
       1772784005, none, mondayNine + 31, false,
       "no heartbeat for 72h0m26s (due at 2026-03-09 09:00:00 Europe/Berlin)"},
      {"never pinged: waits for the schedule's first time", "0 9 * * 1-5", "Europe/Berlin", "pending", 0, kNoon + 15,
       kNoon, none, mondayNine + 29, true, std::nullopt},
      {"never pinged: past it", "0 9 * * 1-5", "Europe/Berlin", "pending", 0, mondayNine + 15, kNoon, none,
       mondayNine + 30, false, "no heartbeat received yet"},
      {"a stored schedule that cannot be read", "61 * * * *", "", "up", kNoon, kNoon, kNoon, none, kNoon + 15, false,
       "cron: in the minute field, 61 is out of range 0-59"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Monitor m = monitorOf("heartbeat", 60);
    m.GraceS = 30;
    m.Cron = c.cron;
    m.Timezone = c.timezone;
    MonitorState s;
    s.Status = c.status;
    s.LastPing = c.lastPing;
    s.LastCheck = c.lastCheck;
    s.Since = c.since;
    HeartbeatVerdict v = evaluateHeartbeat(m, s, c.t, c.run);
    EXPECT_EQ(v.pending, c.pending);
    EXPECT_EQ(v.failure, c.failure);
    if (c.pending) {
      EXPECT_EQ(v.waiting.LastCheck, c.t);
    }
  }
}

// Each case, on a store and a clock of its own: a heartbeat monitor
// (intervalS 60, graceS 30, down at the second failure) evaluated by passes
// and pinged with signals at the given seconds, then its state, its check
// rows (oldest first: "ok" or "fail: DETAIL", with <BODY> when the row keeps
// one) and the notes of its alert.
TEST(HeartbeatRules, PingSignalsOnAFakeClock) {
  struct Step {
    int64_t at;
    std::string what;  // "pass", or the ping's last segment ("" for the plain ping)
    std::string body;
  };
  struct Case {
    std::string name;
    std::string timezone;
    std::vector<Step> steps;
    std::string status, detail;
    std::vector<std::string> rows;
    std::vector<std::string> notes;
  };
  auto pass = [](int64_t at) { return Step{at, "pass", ""}; };
  auto ping = [](int64_t at, std::string what, std::string body = "") {
    return Step{at, std::move(what), std::move(body)};
  };
  const std::string noFinish = "started at 2027-01-15 08:00:05 UTC and did not finish within 30s";
  const std::string exit1 = "the job exited with status 1";
  const std::string exit3 = "the job exited with status 3";
  const std::string reported = "the job reported a failure";
  const Case cases[] = {
      {"the next evaluation records a success and its body, once",
       "",
       {pass(0), ping(5, "", "backed up 3 GB"), pass(15), pass(30)},
       "up",
       "",
       {"ok <backed up 3 GB>", "ok"},
       {}},
      {"a start and its finish within the grace",
       "",
       {pass(0), ping(5, "start", "starting"), pass(15), ping(20, "0", "took 15 s"), pass(30)},
       "up",
       "",
       {"ok <took 15 s>"},
       {}},
      {"a start without a finish goes down",
       "",
       {pass(0), ping(5, "start"), pass(15), pass(30), pass(45), pass(60)},
       "down",
       noFinish,
       {"fail: " + noFinish, "fail: " + noFinish},
       {"firing"}},
      {"the start's time in the monitor's zone",
       "Europe/Berlin",
       {pass(0), ping(5, "start"), pass(45)},
       "pending",
       "started at 2027-01-15 09:00:05 Europe/Berlin and did not finish within 30s",
       {"fail: started at 2027-01-15 09:00:05 Europe/Berlin and did not finish within 30s"},
       {}},
      {"an exit status fails at once, with its body, then at every evaluation",
       "",
       {pass(0), ping(5, "1", "disk full"), pass(20)},
       "down",
       exit1,
       {"fail: " + exit1 + " <disk full>", "fail: " + exit1},
       {"firing"}},
      {"a success while down counts at once",
       "",
       {pass(0), ping(5, "fail"), pass(20), ping(25, "", "fixed")},
       "up",
       "",
       {"fail: " + reported, "fail: " + reported, "ok <fixed>"},
       {"firing", "resolved"}},
      {"a failure stays the verdict until the job is late",
       "",
       {pass(0), ping(5, "3"), pass(20), pass(35), pass(110)},
       "down",
       "no heartbeat for 1m45s",
       {"fail: " + exit3, "fail: " + exit3, "fail: " + exit3, "fail: no heartbeat for 1m45s"},
       {"firing"}},
      {"a run keeps a job from being late until its grace is over",
       "",
       {pass(0), ping(5, ""), pass(15), ping(90, "start"), pass(105), pass(125), pass(140)},
       "down",
       "started at 2027-01-15 08:01:30 UTC and did not finish within 30s",
       {"ok", "ok", "fail: started at 2027-01-15 08:01:30 UTC and did not finish within 30s",
        "fail: started at 2027-01-15 08:01:30 UTC and did not finish within 30s"},
       {"firing"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempStore store{"tolvern-signals"};
    testsupport::FakeClock clock{1'800'000'000};
    const int64_t t0 = clock.seconds;
    platform::CurlLoop outbound;
    std::mutex mu;
    std::vector<std::string> notes;
    Alerts alerts{{*store, clock,
                   [&](const Note& n) {
                     std::lock_guard lock(mu);
                     notes.push_back(n.Status);
                   },
                   ""}};
    Monitors monitors{{*store, clock, outbound, alerts, nullptr}};
    Monitor hb = monitorOf("heartbeat", 60, 0, 2);
    hb.GraceS = 30;
    hb.Token = "the-token";
    hb.Timezone = c.timezone;
    hb.Enabled = true;
    ASSERT_TRUE(store->put("monitor", hb.ID, hb));
    auto stateOf = [&] { return monitors.states().value()[hb.ID]; };
    for (const Step& step : c.steps) {
      clock = t0 + step.at;
      if (step.what != "pass") {
        auto signal = PingSignal::parse(step.what);
        ASSERT_TRUE(signal);
        ASSERT_EQ(monitors.Heartbeat("the-token", *signal, step.body).value_or(false), true) << step.at;
        continue;
      }
      // As HeartbeatOnAFakeClock::passAt: until the pass at this second has
      // evaluated the monitor.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (stateOf().LastCheck != clock.seconds && std::chrono::steady_clock::now() < until) {
        monitors.runDueMonitors(clock.clock.now());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_EQ(stateOf().LastCheck, clock.seconds) << "no evaluation at " << step.at;
    }
    monitors.stop();
    outbound.stop();
    const MonitorState s = stateOf();
    EXPECT_EQ(s.Status, c.status);
    EXPECT_EQ(s.Detail, c.detail);
    std::vector<std::string> rows;
    for (const CheckRow& r : monitors.recentChecks(hb.ID, 100)) {
      std::string row = r.OK ? "ok" : "fail: " + r.Detail;
      if (!r.Body.empty()) row += " <" + r.Body + ">";
      rows.insert(rows.begin(), row);
    }
    EXPECT_EQ(rows, c.rows);
    std::lock_guard lock(mu);
    EXPECT_EQ(notes, c.notes);
  }
}

}  // namespace
}  // namespace tolvern
