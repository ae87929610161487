// On-call and escalation: who is on call over rotations and overrides at
// fixed times, and escalation passes over a real database with fixed clock
// values: the steps, the delays and the repeat, recipients told once, a
// missing policy, an acknowledgement that wins, a snooze after the end, a
// failed write that leaves the step to the next pass, an acknowledgement
// that runs out, steps paging every member and a channel, and the notice of
// a handoff sent once across a restart.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "support/temp_store.h"
#include "tolvern/access/access.h"
#include "tolvern/alerts/alerts.h"
#include "tolvern/oncall/escalation.h"
#include "tolvern/oncall/policy.h"
#include "tolvern/oncall/schedule.h"

namespace tolvern {
namespace {

constexpr int64_t kS = 1700000000;  // a schedule's start
constexpr int64_t kH = 3600;

TEST(OnCall, RotationAndOverrides) {
  Schedule abc{"s", "ops", {"a", "b", "c"}, 24, kS, {}};
  Schedule overlaps = abc;
  overlaps.Overrides = {{"x", kS, kS + 10 * kH}, {"y", kS + 2 * kH, kS + 4 * kH}};
  Schedule nobody = abc;
  nobody.Overrides = {{"", kS, kS + kH}};
  Schedule empty{"e", "empty", {}, 24, kS, {}};
  Schedule noShift = abc;
  noShift.RotationHours = 0;

  const struct {
    const char* name;
    const Schedule& s;
    int64_t t;
    const char* want;
  } cases[] = {
      {"first shift", abc, kS + kH, "a"},
      {"second shift", abc, kS + 25 * kH, "b"},
      {"round again", abc, kS + 73 * kH, "a"},
      {"last second of a shift", abc, kS + 24 * kH - 1, "a"},
      {"before the start", abc, kS - kH, "a"},
      {"one override", overlaps, kS + kH, "x"},
      {"the later override wins", overlaps, kS + 3 * kH, "y"},
      {"an override ends at its to", overlaps, kS + 4 * kH, "x"},
      {"after both overrides", overlaps, kS + 10 * kH, "a"},
      {"an override of nobody", nobody, kS + 30 * 60, ""},
      {"no members", empty, kS + kH, ""},
      {"no shift length", noShift, kS + 100 * kH, "a"},
      {"far in the future", abc, INT64_MAX, "a"},  // (INT64_MAX - kS) / 86400 % 3 == 0
  };
  for (const auto& c : cases) EXPECT_EQ(c.s.OnCall(c.t), c.want) << c.name;
  EXPECT_EQ(abc.oneShiftAfter(kS), kS + 24 * kH);
  EXPECT_EQ(abc.oneShiftAfter(INT64_MAX - 1), INT64_MAX);
}

class EscalationTest : public ::testing::Test {
 protected:
  EscalationTest() {
    // The users a step may name, stored as the access area reads them.
    for (const char* id : {"a", "b", "c"}) {
      auto stored = store_->db().exec("INSERT INTO users(id,name,email,hash,role,phone,created) VALUES(?,?,?,'',"
                                      "'member','',0)",
                                      id, std::string("User ") + id, std::string(id) + "@example.com");
      if (!stored) throw std::runtime_error(stored.error().message);
    }
    restart();
  }
  // A new escalation area on the same store, as after a restart.
  void restart() {
    esc_ = std::make_unique<Escalation>(Escalation::Deps{
        *store_, now_, access_, alerts_,
        [this](platform::sqlite::Pool::Tx&, const std::vector<Page>& pages) -> platform::Result<std::function<void()>> {
          if (failPages_) return platform::internal("disk I/O error");
          std::vector<std::string> who;
          for (const Page& p : pages) {
            who.push_back(std::string(p.userID) + ":" + p.note->Title);
            texts_.push_back(std::string(p.userID) + ":" + p.note->subject() + "|" + p.note->text());
          }
          return [this, who] { paged_.insert(paged_.end(), who.begin(), who.end()); };
        },
        "http://ops.example/#alerts",
        [this](platform::sqlite::Pool::Tx&,
               const std::vector<ChannelNote>& out) -> platform::Result<std::function<void()>> {
          if (failChannels_) return platform::internal("disk I/O error");
          std::vector<std::string> where;
          for (const ChannelNote& d : out) where.push_back(d.channel->Name + ":" + d.note->Title);
          return [this, where] { delivered_.insert(delivered_.end(), where.begin(), where.end()); };
        },
        "http://ops.example/#oncall"});
  }

  void policy(const std::string& id, std::vector<Step> steps, int64_t repeat, int64_t ackTimeout = 0) {
    ASSERT_TRUE(store_->put("policy", id, Policy{id, id, std::move(steps), repeat, ackTimeout}));
  }
  void channel(const std::string& id, const std::string& name, bool enabled) {
    Channel c;
    c.ID = id;
    c.Name = name;
    c.Kind = "webhook";
    c.Target = "https://hooks.example.com/" + id;
    c.Format = "json";
    c.Enabled = enabled;
    ASSERT_TRUE(store_->put("channel", id, c));
  }
  std::vector<std::string> entries(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : store_->events("alert", id)) out.push_back(e.Kind + "|" + e.Text);
    return out;
  }
  std::string raise(const std::string& policyID) {
    auto r = alerts_.RaiseAlert("k-" + policyID, "test", "disk full", "", "critical", policyID);
    if (!r) throw std::runtime_error(r.error().message);
    return r->alert.ID;
  }
  // Runs a pass at `t` and gives who was paged.
  std::vector<std::string> passAt(int64_t t) {
    paged_.clear();
    esc_->escalate(t);
    return paged_;
  }
  // Runs the whole pass of the worker at `t` (the clock there too) and
  // gives who was paged.
  std::vector<std::string> workerAt(int64_t t) {
    now_ = t;
    paged_.clear();
    esc_->runEscalations(platform::Time(std::chrono::seconds(t)));
    return paged_;
  }
  std::string lastEntry(const std::string& id) {
    auto events = store_->events("alert", id);
    return events.empty() ? "" : events.back().Kind + "|" + events.back().Text;
  }
  Alert alert(const std::string& id) { return alerts_.getAlert(id).value(); }

  testsupport::TempStore store_{"tolvern-oncall"};
  testsupport::FakeClock now_{kS};
  Access access_{{*store_, now_}};
  Alerts alerts_{{*store_, now_, [this](const Note& n) { announced_.push_back(n.Status + ":" + n.Message); }, ""}};
  std::unique_ptr<Escalation> esc_;
  std::vector<std::string> paged_;
  std::vector<std::string> texts_;      // each page's subject and text
  std::vector<std::string> delivered_;  // channel:title of each delivery
  std::vector<std::string> announced_;  // status:message of the alerts' announcements
  bool failPages_ = false;              // storing a page fails, as on a full disk
  bool failChannels_ = false;           // storing a delivery fails
};

TEST_F(EscalationTest, TwoStepsThenTheRepeat) {
  policy("p", {{10, {"a"}, {}}, {5, {"b"}, {}}}, 30);
  const std::string id = raise("p");

  EXPECT_EQ(passAt(kS), std::vector<std::string>{"a:disk full"});  // due at once, whatever the first delay
  EXPECT_EQ(lastEntry(id), "escalated|step 1: notified User a");
  EXPECT_EQ(alert(id).Step, 1);
  EXPECT_EQ(alert(id).NextAt, kS + 5 * 60);
  EXPECT_EQ(alert(id).Updated, kS);

  EXPECT_TRUE(passAt(kS + 5 * 60 - 1).empty());
  EXPECT_EQ(passAt(kS + 5 * 60), std::vector<std::string>{"b:disk full"});
  EXPECT_EQ(lastEntry(id), "escalated|step 2: notified User b");
  EXPECT_EQ(alert(id).Step, 0);
  EXPECT_EQ(alert(id).NextAt, kS + 35 * 60);

  EXPECT_EQ(passAt(kS + 35 * 60), std::vector<std::string>{"a:disk full"});  // the repeat adds no first delay
  EXPECT_EQ(alert(id).NextAt, kS + 40 * 60);

  ASSERT_TRUE(alerts_.AckAlert(id, "Ann"));
  EXPECT_TRUE(passAt(kS + 40 * 60).empty());
  EXPECT_EQ(alert(id).Step, 1);  // acknowledging keeps the step
}

TEST_F(EscalationTest, WithoutARepeatTheAlertStaysFiringAfterTheLastStep) {
  policy("p", {{10, {"a"}, {}}, {5, {"b"}, {}}}, 0);
  const std::string id = raise("p");
  passAt(kS);
  passAt(kS + 5 * 60);
  Alert a = alert(id);
  EXPECT_EQ(a.Status, "firing");
  EXPECT_EQ(a.Step, 2);
  EXPECT_EQ(a.NextAt, 0);
  EXPECT_TRUE(passAt(kS + 100 * 60).empty());

  // A snooze makes it due again, and the first step runs.
  now_ = kS + 100 * 60;
  ASSERT_TRUE(alerts_.SnoozeAlert(id, "Ann", std::chrono::minutes(30)));
  EXPECT_EQ(passAt(kS + 130 * 60), std::vector<std::string>{"a:disk full"});
  EXPECT_EQ(alert(id).Step, 1);
}

TEST_F(EscalationTest, RecipientsAreToldOnceAndMissingOnesLeftOut) {
  ASSERT_TRUE(store_->put("schedule", "s1", Schedule{"s1", "ops", {"a"}, 24, kS - kH, {}}));
  ASSERT_TRUE(store_->put("schedule", "s2", Schedule{"s2", "night", {"c"}, 24, kS - kH, {}}));
  ASSERT_TRUE(store_->put("schedule", "empty", Schedule{"empty", "none", {}, 24, kS, {}}));
  policy("p", {{0, {"a", "", "gone", "b", "a"}, {"s1", "missing", "empty", "s2"}}}, 0);
  const std::string id = raise("p");
  EXPECT_EQ(passAt(kS), (std::vector<std::string>{"a:disk full", "b:disk full", "c:disk full"}));
  EXPECT_EQ(lastEntry(id), "escalated|step 1: notified User a, User b, User c");

  policy("q", {{0, {"gone"}, {"empty"}}}, 0);
  const std::string lonely = raise("q");
  EXPECT_TRUE(passAt(kS).empty());
  EXPECT_EQ(lastEntry(lonely), "escalated|step 1: nobody to notify (empty schedule or removed users)");
  EXPECT_EQ(alert(lonely).Step, 1);
}

TEST_F(EscalationTest, AGoneOrEmptyPolicyEndsTheEscalation) {
  policy("p", {{0, {"a"}, {}}}, 10);
  const std::string id = raise("p");
  const std::string none = raise("deleted");
  passAt(kS);
  ASSERT_TRUE(store_->del("policy", "p"));
  EXPECT_TRUE(passAt(kS + 10 * 60).empty());
  for (const auto& each : {id, none}) {
    EXPECT_EQ(alert(each).NextAt, 0);
    EXPECT_EQ(alert(each).Status, "firing");
    EXPECT_EQ(lastEntry(each), "note|its escalation policy is gone or empty");
  }
}

// A write that fails leaves the step undone and nobody paged; the next pass
// runs it.
TEST_F(EscalationTest, AFailedWriteLeavesTheAlertDue) {
  policy("p", {{0, {"a"}, {}}, {0, {"b"}, {}}}, 0);
  const std::string id = raise("p");
  ASSERT_TRUE(store_->db().exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON alerts BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END"));
  EXPECT_TRUE(passAt(kS).empty());
  EXPECT_EQ(alert(id).Step, 0);
  EXPECT_EQ(alert(id).NextAt, kS);
  EXPECT_EQ(lastEntry(id), "created|disk full");

  // A page that cannot be stored takes its step and entry back with it,
  // and nobody hears of a step that did not happen.
  ASSERT_TRUE(store_->db().exec("DROP TRIGGER refuse"));
  failPages_ = true;
  EXPECT_TRUE(passAt(kS + 5).empty());
  EXPECT_EQ(alert(id).Step, 0);
  EXPECT_EQ(alert(id).NextAt, kS);
  EXPECT_EQ(lastEntry(id), "created|disk full");

  failPages_ = false;
  EXPECT_EQ(passAt(kS + 10), std::vector<std::string>{"a:disk full"});
  EXPECT_EQ(alert(id).Step, 1);
}

TEST_F(EscalationTest, APassOverMoreAlertsThanOneGroupRunsEachOnce) {
  policy("p", {{0, {"a"}, {}}}, 0);
  const size_t n = Escalation::kChunk + 3;
  for (size_t i = 0; i < n; ++i) {
    // GCC 12 at -O3 takes "k" + to_string(i) for an overlapping copy of
    // 2^63 bytes (a false -Wrestrict in its string insert).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    const std::string key = "k" + std::to_string(i);
#pragma GCC diagnostic pop
    ASSERT_TRUE(alerts_.RaiseAlert(key, "test", "s", "", "", "p"));
  }
  EXPECT_EQ(esc_->escalate(kS), n);
  EXPECT_EQ(paged_.size(), n);
  EXPECT_TRUE(passAt(kS + 5).empty());
  int64_t stepped = 0;
  int64_t entries = 0;
  ASSERT_TRUE(store_->db().query("SELECT count(*) FROM alerts WHERE status='firing' AND step=1 AND next_at=0",
                                 [&](const platform::sqlite::Row& r) { stepped = r.int64(0); }));
  ASSERT_TRUE(store_->db().query("SELECT count(*) FROM events WHERE kind='escalated'",
                                 [&](const platform::sqlite::Row& r) { entries = r.int64(0); }));
  EXPECT_EQ(stepped, static_cast<int64_t>(n));
  EXPECT_EQ(entries, static_cast<int64_t>(n));
}

// The acknowledgement timeout, as a timeline of one alert under a policy of
// two steps with ackTimeoutMin 30: an acknowledgement stops the steps, and
// when it runs out the alert fires again and escalates from the first step;
// the next acknowledgement starts the timeout anew; resolving ends it all.
// A policy without a timeout leaves an acknowledgement alone for good.
TEST_F(EscalationTest, AnAcknowledgementThatRunsOutFiresAgainFromTheFirstStep) {
  policy("p", {{0, {"a"}, {}}, {5, {"b"}, {}}}, 0, 30);
  policy("forever", {{0, {"c"}, {}}}, 0, 0);
  const std::string id = raise("p");
  const std::string kept = raise("forever");
  enum Do { pass, ack, resolve };
  const struct {
    int64_t at;
    Do what;
    std::vector<std::string> paged;  // by this pass, both alerts
    const char* status;              // of the alert of "p" afterwards
    int64_t step;
  } timeline[] = {
      {kS, pass, {"a:disk full", "c:disk full"}, "firing", 1},
      {kS + 60, ack, {}, "acked", 1},
      {kS + 5 * 60, pass, {}, "acked", 1},  // the second step waits behind the acknowledgement
      {kS + 31 * 60 - 5, pass, {}, "acked", 1},
      {kS + 31 * 60, pass, {"a:disk full"}, "firing", 1},  // fired again and the first step ran
      {kS + 36 * 60, pass, {"b:disk full"}, "firing", 2},
      {kS + 40 * 60, ack, {}, "acked", 2},
      {kS + 69 * 60, pass, {}, "acked", 2},  // 30 minutes from the second acknowledgement, not the first
      {kS + 70 * 60, pass, {"a:disk full"}, "firing", 1},
      {kS + 71 * 60, ack, {}, "acked", 1},
      {kS + 72 * 60, resolve, {}, "resolved", 1},
      {kS + 10 * 86400, pass, {}, "resolved", 1},
  };
  for (const auto& row : timeline) {
    SCOPED_TRACE("at kS + " + std::to_string(row.at - kS));
    now_ = row.at;
    if (row.what == ack) {
      ASSERT_TRUE(alerts_.AckAlert(id, "Ann"));
      if (row.at == kS + 60) {
        ASSERT_TRUE(alerts_.AckAlert(kept, "Ann"));
      }
    } else if (row.what == resolve) {
      ASSERT_TRUE(alerts_.ResolveAlert(id, "Ann"));
    }
    EXPECT_EQ(workerAt(row.at), row.paged);
    EXPECT_EQ(alert(id).Status, row.status);
    EXPECT_EQ(alert(id).Step, row.step);
  }
  const auto e = entries(id);
  const std::vector<std::string> refire = {"refired|not resolved within 30m0s of its acknowledgement by Ann",
                                           "escalated|step 1: notified User a"};
  ASSERT_GE(e.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(e.begin() + 3, e.begin() + 5), refire) << "after created, step 1, acked";
  EXPECT_EQ(std::count(e.begin(), e.end(), refire[0]), 2);
  EXPECT_EQ(std::count(announced_.begin(), announced_.end(),
                       "firing:Firing again (not resolved within 30m0s of its acknowledgement by Ann): CRITICAL: "
                       "disk full"),
            2);
  EXPECT_EQ(alert(kept).Status, "acked");
  EXPECT_EQ(alert(kept).NextAt, 0);
}

// A step pages its users, whoever is on call in its schedules and every
// member of its all-members schedules, each person once, and delivers to
// each of its enabled channels once; its entry names them all. A delivery
// that cannot be stored takes the step back with it.
TEST_F(EscalationTest, AStepPagesEveryMemberAndItsChannels) {
  ASSERT_TRUE(store_->put("schedule", "team", Schedule{"team", "team", {"a", "b", "c"}, 24, kS - kH, {}}));
  ASSERT_TRUE(store_->put("schedule", "night", Schedule{"night", "night", {"c"}, 24, kS - kH, {}}));
  channel("ops", "ops", true);
  channel("muted", "muted", false);
  Step everyone{0, {"b"}, {"night"}};
  everyone.AllMembersOf = {"team", "missing"};
  everyone.Channels = {"ops", "muted", "gone", "ops"};
  policy("p", {everyone}, 0);
  Step onlyChannel;
  onlyChannel.Channels = {"ops"};
  policy("q", {onlyChannel}, 0);

  failChannels_ = true;
  const std::string id = raise("p");
  EXPECT_TRUE(passAt(kS).empty());
  EXPECT_TRUE(delivered_.empty());
  EXPECT_EQ(alert(id).Step, 0) << "a delivery that cannot be stored leaves the step due";

  failChannels_ = false;
  EXPECT_EQ(passAt(kS + 5), (std::vector<std::string>{"b:disk full", "c:disk full", "a:disk full"}));
  EXPECT_EQ(delivered_, std::vector<std::string>{"ops:disk full"});
  EXPECT_EQ(lastEntry(id), "escalated|step 1: notified User b, User c, User a, channel ops");

  delivered_.clear();
  const std::string quiet = raise("q");
  EXPECT_TRUE(passAt(kS + 10).empty());
  EXPECT_EQ(delivered_, std::vector<std::string>{"ops:disk full"});
  EXPECT_EQ(lastEntry(quiet), "escalated|step 1: notified channel ops");
}

// The incoming person of a handoff hears of it notifyBeforeMin ahead, once,
// however many passes run and across a restart of the area on the same
// store; each handoff of a Berlin rotation in local time.
TEST_F(EscalationTest, TheNoticeOfAHandoffGoesOnceAhead) {
  constexpr int64_t kFri = 1774598400;  // Fri 27 March 2026 09:00 CET
  constexpr int64_t kSun = 1774767600;  // Sun 29 March 2026 09:00 CEST, after the change
  constexpr int64_t kMon = 1774854000;  // Mon 30 March 2026 09:00 CEST
  Schedule berlin{"s", "ops", {"a", "b"}, 24, kFri, {}};
  berlin.Timezone = "Europe/Berlin";
  berlin.NotifyBeforeMin = 60;
  ASSERT_TRUE(store_->put("schedule", "s", berlin));
  Schedule silent{"q", "quiet", {"a", "c"}, 24, kFri, {}};  // no notice
  ASSERT_TRUE(store_->put("schedule", "q", silent));
  const std::string sunday = "a:[Tolvern] On call: ops|You are on call for ops from Sun 2026-03-29 09:00 "
                             "Europe/Berlin\nhttp://ops.example/#oncall";
  const struct {
    int64_t at;
    bool restartFirst;
    bool failPage;
    std::vector<std::string> texts;
  } passes[] = {
      {kSun - 61 * 60, false, false, {}},
      {kSun - 60 * 60, false, true, {}},  // the page cannot be stored: nothing is recorded
      {kSun - 60 * 60 + 5, false, false, {sunday}},
      {kSun - 55 * 60, false, false, {}},
      {kSun - 30 * 60, true, false, {}},  // a restart remembers
      {kSun, false, false, {}},
      {kMon - 60 * 60, false, false,
       {"b:[Tolvern] On call: ops|You are on call for ops from Mon 2026-03-30 09:00 Europe/Berlin\n"
        "http://ops.example/#oncall"}},
      {kMon - 30 * 60, true, false, {}},
  };
  for (const auto& p : passes) {
    SCOPED_TRACE("at the handoff less " + std::to_string(kSun - p.at));
    if (p.restartFirst) restart();
    failPages_ = p.failPage;
    texts_.clear();
    workerAt(p.at);
    if (p.failPage) texts_.clear();  // offered, then rolled back
    EXPECT_EQ(texts_, p.texts);
  }
  EXPECT_EQ(testsupport::count(store_->db(), "SELECT count(*) FROM oncall_notices"), 2);
  esc_->prune(platform::Time(std::chrono::seconds(kMon + 7 * 86400)));
  EXPECT_EQ(testsupport::count(store_->db(), "SELECT count(*) FROM oncall_notices"), 1);
  esc_->prune(platform::Time(std::chrono::seconds(kMon + 7 * 86400 + 1)));
  EXPECT_EQ(testsupport::count(store_->db(), "SELECT count(*) FROM oncall_notices"), 0);
}

}  // namespace
}  // namespace tolvern
