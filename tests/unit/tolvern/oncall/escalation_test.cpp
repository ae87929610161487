// On-call and escalation: who is on call over rotations and overrides at
// fixed times, and escalation passes over a real database with fixed clock
// values: the steps, the delays and the repeat, recipients told once, a
// missing policy, an acknowledgement that wins, a snooze after the end, and
// a failed write that leaves the step to the next pass.
#include <gtest/gtest.h>
#include <stdlib.h>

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
    esc_ = std::make_unique<Escalation>(Escalation::Deps{
        *store_, now_, access_, alerts_,
        [this](platform::sqlite::Pool::Tx&, const std::vector<Page>& pages) -> platform::Result<std::function<void()>> {
          if (failPages_) return platform::internal("disk I/O error");
          std::vector<std::string> who;
          for (const Page& p : pages) who.push_back(std::string(p.userID) + ":" + p.note->Title);
          return [this, who] { paged_.insert(paged_.end(), who.begin(), who.end()); };
        },
        "http://ops.example/#alerts"});
  }

  void policy(const std::string& id, std::vector<Step> steps, int64_t repeat) {
    ASSERT_TRUE(store_->put("policy", id, Policy{id, id, std::move(steps), repeat}));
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
  std::string lastEntry(const std::string& id) {
    auto events = store_->events("alert", id);
    return events.empty() ? "" : events.back().Kind + "|" + events.back().Text;
  }
  Alert alert(const std::string& id) { return alerts_.getAlert(id).value(); }

  testsupport::TempStore store_{"tolvern-oncall"};
  testsupport::FakeClock now_{kS};
  Access access_{{*store_, now_}};
  Alerts alerts_{{*store_, now_, [](const Note&) {}, ""}};
  std::unique_ptr<Escalation> esc_;
  std::vector<std::string> paged_;
  bool failPages_ = false;  // storing a page fails, as on a full disk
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

}  // namespace
}  // namespace tolvern
