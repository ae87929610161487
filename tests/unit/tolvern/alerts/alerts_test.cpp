// The alert lifecycle on a real database: the state table as one table of
// (state, operation) -> (state, entry, announcement), deduplication by key,
// the announcements' contents, concurrent raises and changes of one alert,
// listing, the record's JSON and the notification text; texts over their
// limits clipped, and long keys still deduplicated exactly; announcements
// staged in the change's own transaction, which a failed staging undoes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tolvern/alerts/inbound.h"
#include "platform/text.h"
#include "support/temp_store.h"
#include "tolvern/alerts/alerts.h"
#include "tolvern/store/ids.h"

namespace tolvern {
namespace {

using namespace std::chrono_literals;

// Runs the alert service on a temporary database with a clock set by hand, and collects its
// announcements through the hook passed at construction. Most tests raise an alert, change it by
// its ID or its key, and then compare three results that must agree: the stored alert, its
// timeline entries and the notes announced. Notes pile up until a test takes them, so tests drain
// them between phases to see what one change produced. The mapping tests need no database: they
// turn an incoming alert into the key, texts and occurrence that a raise takes.
constexpr int64_t kNow = 1700000000;

class AlertsTest : public ::testing::Test {
 protected:
  AlertsTest() {
    // Built in the constructor's body, when the mutex and the list declared after alerts_ already
    // exist. The hook locks because raises in the concurrent test call it from many threads.
    alerts_ = std::make_unique<Alerts>(Alerts::Deps{*store_, now_,
                                                    [this](const Note& n) {
                                                      std::lock_guard lock(mu_);
                                                      notes_.push_back(n);
                                                    },
                                                    "http://ops.example/#alerts"});
  }

  // Raises a critical alert with fixed texts, so tests that use it can expect the same title and
  // message. It returns a value and so can't use a fatal assertion; it throws instead, and
  // GoogleTest reports that as a failure of the test. An empty policy leaves the alert without a
  // due time.
  Alert raise(const std::string& key, const std::string& policy = "") {
    auto r = alerts_->RaiseAlert(key, "test", "api is down", "timeout", "critical", policy);
    if (!r) throw std::runtime_error(r.error().message);
    return r->alert;
  }
  // Hands over the collected notes and leaves the list empty, so each call returns what was
  // announced since the one before.
  std::vector<Note> takeNotes() {
    std::lock_guard lock(mu_);
    return std::exchange(notes_, {});
  }
  // The kinds in the order the store returns them, which is oldest first in the checks below.
  std::vector<std::string> entryKinds(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : store_->events("alert", id)) out.push_back(e.Kind);
    return out;
  }

  testsupport::TempStore store_{"tolvern-alerts"};
  testsupport::FakeClock now_{kNow};
  std::unique_ptr<Alerts> alerts_;
  std::mutex mu_;
  std::vector<Note> notes_;
};

// Resolving by ID and by key are separate entries because they are separate calls that must behave
// alike. The last one stands for the escalation's re-fire and not for a person's action.
enum class Op { raise, ack, snooze, resolve, resolveKey, fireAgain };

TEST_F(AlertsTest, StateTable) {
  struct Case {
    const char* from;  // "firing", "acked" or "resolved"
    Op op;
    const char* to;
    const char* entry;     // the new timeline entry's kind; "" for none
    const char* notice;    // the announcement's status; "" for none
    const char* refusal;   // the error; "" for success
    bool freshAlert;       // the raise created a new alert instead
  };
  // An operation that does nothing comes in two forms. Acknowledging or snoozing an alert that
  // isn't firing is refused with a message, while resolving a resolved one succeeds without an
  // entry or a note. A snooze is the one change that writes an entry but announces nothing.
  const Case cases[] = {
      {"firing", Op::raise, "firing", "", "", "", false},
      {"acked", Op::raise, "acked", "", "", "", false},
      {"resolved", Op::raise, "resolved", "", "firing", "", true},
      {"firing", Op::ack, "acked", "acked", "acked", "", false},
      {"acked", Op::ack, "acked", "", "", "only a firing alert can be acknowledged", false},
      {"resolved", Op::ack, "resolved", "", "", "only a firing alert can be acknowledged", false},
      {"firing", Op::snooze, "firing", "snoozed", "", "", false},
      {"acked", Op::snooze, "acked", "", "", "only a firing alert can be snoozed", false},
      {"resolved", Op::snooze, "resolved", "", "", "only a firing alert can be snoozed", false},
      {"firing", Op::resolve, "resolved", "resolved", "resolved", "", false},
      {"acked", Op::resolve, "resolved", "resolved", "resolved", "", false},
      {"resolved", Op::resolve, "resolved", "", "", "", false},
      {"firing", Op::resolveKey, "resolved", "resolved", "resolved", "", false},
      {"acked", Op::resolveKey, "resolved", "resolved", "resolved", "", false},
      {"resolved", Op::resolveKey, "resolved", "", "", "", false},
      // An acknowledgement that ran out (the escalation's ackTimeoutMin).
      {"firing", Op::fireAgain, "firing", "", "", "", false},
      {"acked", Op::fireAgain, "firing", "refired", "firing", "", false},
      {"resolved", Op::fireAgain, "resolved", "", "", "", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A key of its own for each row: with a shared key, a raise would fold into an alert left open
    // by an earlier row.
    const std::string key = "k" + std::to_string(n++);
    SCOPED_TRACE(key + " from " + c.from);
    Alert a = raise(key);
    if (std::string(c.from) == "acked") {
      ASSERT_TRUE(alerts_->AckAlert(a.ID, "Ann"));
    } else if (std::string(c.from) == "resolved") {
      ASSERT_TRUE(alerts_->ResolveAlert(a.ID, "Ann"));
    }
    (void)takeNotes();
    // Counted after the setup, since bringing the alert into its starting state has already
    // written entries. The check below then looks at what the operation added.
    const size_t entriesBefore = entryKinds(a.ID).size();

    // Stays at its default, which counts as success, for the two operations that return something
    // other than a status.
    platform::Status s;
    // Names the alert whose timeline is checked; a raise on a resolved key points it at the new
    // alert.
    std::string touched = a.ID;
    switch (c.op) {
      case Op::raise: {
        auto r = alerts_->RaiseAlert(key, "test", "s", "", "", "");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->created, c.freshAlert);
        if (c.freshAlert) touched = r->alert.ID;
        break;
      }
      case Op::ack: s = alerts_->AckAlert(a.ID, "Bob"); break;
      case Op::snooze: s = alerts_->SnoozeAlert(a.ID, "Bob", 30min); break;
      case Op::resolve: s = alerts_->ResolveAlert(a.ID, "Bob"); break;
      case Op::resolveKey: s = alerts_->ResolveAlertKey(key, "Bob"); break;
      case Op::fireAgain: {
        // Takes the alert as just read, since the call compares it with the stored one. Its result
        // says whether it fired, which must be so exactly when the row expects an entry.
        auto fired = alerts_->fireAgain(*alerts_->getAlert(a.ID), "not resolved within 30m0s");
        ASSERT_TRUE(fired);
        EXPECT_EQ(*fired, *c.entry != '\0');
        break;
      }
    }
    if (*c.refusal != '\0') {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message, c.refusal);
    } else {
      EXPECT_TRUE(s) << s.error().message;
    }
    // Looks at the original alert in each row. After a raise on a resolved key that one must still
    // be resolved, as the new alert is checked separately.
    EXPECT_EQ(alerts_->getAlert(a.ID)->Status, c.to);
    auto kinds = entryKinds(touched);
    if (c.freshAlert) {
      // A new ID and a timeline with nothing but "created" show that the old alert was not
      // reopened.
      EXPECT_NE(touched, a.ID);
      EXPECT_EQ(kinds, std::vector<std::string>{"created"});
      EXPECT_EQ(alerts_->getAlert(touched)->Status, "firing");
    } else if (*c.entry != '\0') {
      ASSERT_EQ(kinds.size(), entriesBefore + 1);
      EXPECT_EQ(kinds.back(), c.entry);
    } else {
      EXPECT_EQ(kinds.size(), entriesBefore);
    }
    auto notes = takeNotes();
    if (*c.notice != '\0') {
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_EQ(notes[0].Status, c.notice);
    } else {
      EXPECT_TRUE(notes.empty());
    }
  }
}

// What the escalation's acknowledgement timeout reads and writes: the
// acknowledgements of one policy up to a moment, and the re-fire of one,
// which holds only while the alert is still that acknowledgement.
TEST_F(AlertsTest, AnAcknowledgementThatRanOutFiresAgain) {
  // Four alerts, of which the queries for policy "p" must skip two: one belongs to policy "q" and
  // one is resolved after its acknowledgement. The remaining two are acknowledged 60 seconds
  // apart.
  Alert early = raise("early", "p");
  Alert late = raise("late", "p");
  Alert other = raise("other", "q");
  Alert resolved = raise("gone", "p");
  ASSERT_TRUE(alerts_->AckAlert(early.ID, "Ann"));
  ASSERT_TRUE(alerts_->AckAlert(other.ID, "Ann"));
  ASSERT_TRUE(alerts_->AckAlert(resolved.ID, "Ann"));
  ASSERT_TRUE(alerts_->ResolveAlert(resolved.ID, "Ann"));
  now_ = kNow + 60;
  ASSERT_TRUE(alerts_->AckAlert(late.ID, "Bob"));
  (void)takeNotes();

  // Joins ID, time and name into one string, so a single comparison covers which alerts came back
  // and what they say about their acknowledgement.
  auto ids = [](const std::vector<Alert>& v) {
    std::vector<std::string> out;
    for (const auto& a : v) out.push_back(a.ID + "@" + std::to_string(a.AckedAt) + " by " + a.AckedBy);
    return out;
  };
  // The limit is inclusive: one second before the acknowledgement finds nothing, and the very
  // second finds it.
  EXPECT_EQ(ids(alerts_->ackedBefore("p", kNow - 1).value()), std::vector<std::string>{});
  EXPECT_EQ(ids(alerts_->ackedBefore("p", kNow).value()), std::vector<std::string>{early.ID + "@1700000000 by Ann"});
  EXPECT_EQ(ids(alerts_->ackedBefore("p", kNow + 60).value()),
            (std::vector<std::string>{early.ID + "@1700000000 by Ann", late.ID + "@1700000060 by Bob"}));

  // An acknowledgement read before the alert was acknowledged again is stale.
  Alert stale = alerts_->ackedBefore("p", kNow).value()[0];
  // Stands for a reading that no longer matches the stored acknowledgement time. The call must
  // leave the alert alone and say false, which is an ordinary outcome and not an error.
  stale.AckedAt = kNow - 5;
  EXPECT_FALSE(alerts_->fireAgain(stale, "late").value());
  EXPECT_EQ(alerts_->getAlert(early.ID)->Status, "acked");

  // Thirty minutes after the first acknowledgement, in line with the reason passed below. The
  // reason is text for the entry and the note; the time of the re-fire comes from this clock.
  now_ = kNow + 1800;
  ASSERT_TRUE(alerts_->fireAgain(alerts_->ackedBefore("p", kNow).value()[0],
                                 "not resolved within 30m0s of its acknowledgement by Ann")
                  .value());
  const Alert a = *alerts_->getAlert(early.ID);
  EXPECT_EQ(a.Status, "firing");
  // Firing again starts the escalation over and clears who acknowledged and when, so ackedBefore
  // can't return the alert for the same acknowledgement a second time.
  EXPECT_EQ(a.Step, 0);
  EXPECT_EQ(a.NextAt, kNow + 1800) << "due at once, at the first step";
  EXPECT_EQ(a.Updated, kNow + 1800);
  EXPECT_EQ(a.AckedBy, "");
  EXPECT_EQ(a.AckedAt, 0);
  const auto events = store_->events("alert", early.ID);
  // The actor is the program itself, as no person caused this change.
  EXPECT_EQ(events.back().Kind + "|" + events.back().Actor + "|" + events.back().Text,
            "refired|tolvern|not resolved within 30m0s of its acknowledgement by Ann");
  auto notes = takeNotes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Status, "firing");
  // The reason goes in front of the usual alert text, so the note reads differently from the first
  // firing while its status is the same.
  EXPECT_EQ(notes[0].Message,
            "Firing again (not resolved within 30m0s of its acknowledgement by Ann): CRITICAL: api is down\ntimeout");
  EXPECT_EQ(notes[0].Link, "http://ops.example/#alerts");
  // Firing again, it is acknowledged as any firing alert is.
  EXPECT_TRUE(alerts_->AckAlert(early.ID, "Cid"));
}

TEST_F(AlertsTest, UnknownIdsAreNotFound) {
  // The three changes run while the list is being built; the loop then looks at their results.
  for (auto s : {alerts_->AckAlert("nope", "a"), alerts_->ResolveAlert("nope", "a"), alerts_->SnoozeAlert("nope", "a", 1min)}) {
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().isNotFound());
  }
  EXPECT_TRUE(alerts_->getAlert("nope").error().isNotFound());
}

TEST_F(AlertsTest, RaisesOfOneKeyFoldIntoTheOpenAlert) {
  auto first = alerts_->RaiseAlert("ext:x", "api", "one", "d1", "", "");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->created);
  // No severity was given, so the stored one is "warning".
  EXPECT_EQ(first->alert.Severity, "warning");
  // Zero means not due: without a policy there is nothing to escalate to.
  EXPECT_EQ(first->alert.NextAt, 0);
  EXPECT_EQ(first->alert.Count, 1);

  now_ = kNow + 60;
  // Differs from the first raise in each argument but the key, so the checks below can tell what a
  // repeat overwrites (summary, detail, count and updated time) from what it leaves (severity,
  // source, policy and due time).
  auto second = alerts_->RaiseAlert("ext:x", "other", "two", "d2", "critical", "p1");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->created);
  const Alert& a = second->alert;
  EXPECT_EQ(a.ID, first->alert.ID);
  EXPECT_EQ(a.Count, 2);
  EXPECT_EQ(a.Summary, "two");
  EXPECT_EQ(a.Detail, "d2");
  EXPECT_EQ(a.Updated, kNow + 60);
  EXPECT_EQ(a.Created, kNow);
  // What the first raise decided stays.
  EXPECT_EQ(a.Severity, "warning");
  EXPECT_EQ(a.Source, "api");
  EXPECT_EQ(a.PolicyID, "");
  EXPECT_EQ(a.NextAt, 0);
  // A repeat adds neither an entry nor a note; its one trace is the count and the newer texts.
  EXPECT_EQ(entryKinds(a.ID), std::vector<std::string>{"created"});
  EXPECT_EQ(takeNotes().size(), 1u);

  // A policy makes a new alert due at once; an acknowledged one stays
  // acknowledged and not due when raised again.
  Alert p = raise("ext:y", "p1");
  // Due at the moment of the raise. The clock was moved by 60 seconds earlier in this test, hence
  // the offset.
  EXPECT_EQ(p.NextAt, kNow + 60);
  ASSERT_TRUE(alerts_->AckAlert(p.ID, "Ann"));
  auto again = alerts_->RaiseAlert("ext:y", "api", "s", "", "", "p1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->alert.Status, "acked");
  // The second raise names the policy again, and still the acknowledged alert must not become due,
  // or people who had answered it would be notified anew.
  EXPECT_EQ(again->alert.NextAt, 0);
  EXPECT_EQ(again->alert.Count, 2);
}

TEST_F(AlertsTest, AnnouncementsCarryTheirTexts) {
  Alert a = raise("k");
  now_ = kNow + 5;
  ASSERT_TRUE(alerts_->AckAlert(a.ID, "Ann"));
  ASSERT_TRUE(alerts_->ResolveAlert(a.ID, "Bob"));
  auto notes = takeNotes();
  ASSERT_EQ(notes.size(), 3u);
  // Joins the fields with bars so that empty ones stay visible: in the acknowledgement's line the
  // three bars in a row enclose an empty severity and an empty link.
  auto fields = [](const Note& n) {
    return n.Status + "|" + n.Kind + "|" + n.Title + "|" + n.Message + "|" + n.Severity + "|" + n.Link + "|" +
           std::to_string(n.Time);
  };
  EXPECT_EQ(fields(notes[0]),
            "firing|alert|api is down|CRITICAL: api is down\ntimeout|critical|http://ops.example/#alerts|1700000000");
  EXPECT_EQ(fields(notes[1]), "acked|alert|api is down|Acknowledged by Ann: api is down|||1700000005");
  EXPECT_EQ(fields(notes[2]),
            "resolved|alert|api is down|Resolved: api is down|critical|http://ops.example/#alerts|1700000005");

  // Reads the alert together with its entries. The acknowledgement's name and time survive the
  // resolution, so both times are still there at the end.
  auto got = alerts_->getWithTimeline(a.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->AckedBy, "Ann");
  EXPECT_EQ(got->AckedAt, kNow + 5);
  EXPECT_EQ(got->ResolvedAt, kNow + 5);
  ASSERT_EQ(got->Timeline.size(), 3u);
  // The entry made by a raise takes the alert's source as its actor and the summary as its text,
  // while later entries name the person.
  EXPECT_EQ(got->Timeline[0].Actor, "test");
  EXPECT_EQ(got->Timeline[0].Text, "api is down");
  EXPECT_EQ(got->Timeline[1].Actor, "Ann");
  EXPECT_EQ(got->Timeline[1].Text, "acknowledged");
  EXPECT_EQ(got->Timeline[2].Actor, "Bob");
  EXPECT_EQ(got->Timeline[2].Text, "resolved");
}

TEST_F(AlertsTest, SnoozeMovesTheDueTimeAndSaysForHowLong) {
  Alert a = raise("k", "p1");
  now_ = kNow + 10;
  ASSERT_TRUE(alerts_->SnoozeAlert(a.ID, "Ann", 24h));
  auto got = alerts_->getWithTimeline(a.ID);
  // A snooze counts from the clock's now and not from the raise: 10 seconds in plus 24 hours of
  // 86400 seconds. It sets the due time and the end of the snooze to the same moment.
  EXPECT_EQ(got->NextAt, kNow + 10 + 86400);
  EXPECT_EQ(got->SnoozeUntil, kNow + 10 + 86400);
  EXPECT_EQ(got->Updated, kNow);  // a snooze leaves it
  EXPECT_EQ(got->Timeline.back().Text, "snoozed for 24h0m0s");

  // Units above the largest one in use are left out, and the smaller ones are written even when
  // zero: 90 minutes give "1h30m0s" and one minute gives "1m0s".
  const std::pair<std::chrono::seconds, const char*> texts[] = {
      {30min, "30m0s"}, {1h, "1h0m0s"}, {90min, "1h30m0s"}, {1min, "1m0s"}, {61s, "1m1s"}};
  for (const auto& [d, want] : texts) EXPECT_EQ(platform::formatSeconds(d.count()), want);
}

// Twenty raises of one key at once make one alert; twenty acknowledgements
// and resolutions of one alert succeed once each, and only the winners write.
TEST_F(AlertsTest, ConcurrentChangesOfOneAlertAgreeWithTheirWrites) {
  constexpr int kThreads = 20;
  // Runs the body on twenty threads that wait for each other at the start. Without the wait the
  // first threads could finish before the last begin, and the calls would hardly overlap.
  auto together = [](const std::function<void(int)>& body) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The index is copied into the lambda because the loop goes on changing its own while the
      // threads run.
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        body(i);
      });
    }
    for (auto& t : threads) t.join();
  };

  std::atomic<int> created{0};
  together([&](int) {
    auto r = alerts_->RaiseAlert("monitor:m1", "monitor", "down", "", "", "");
    // A fatal assertion leaves just this lambda, so the other threads and the joins carry on.
    ASSERT_TRUE(r) << r.error().message;
    if (r->created) created.fetch_add(1);
  });
  // One thread inserts the alert and the other nineteen must find it.
  EXPECT_EQ(created.load(), 1);
  auto open = alerts_->listAlerts("open", 100);
  ASSERT_EQ(open.size(), 1u);
  // The count equals the number of raises, so no two of them read the same old value and lost an
  // increment.
  EXPECT_EQ(open[0].Count, kThreads);
  EXPECT_EQ(takeNotes().size(), 1u);

  std::atomic<int> acked{0};
  together([&](int i) {
    // The nineteen losers get the refusal for an alert that is no longer firing, so success has to
    // be counted and not expected.
    if (alerts_->AckAlert(open[0].ID, "u" + std::to_string(i))) acked.fetch_add(1);
  });
  EXPECT_EQ(acked.load(), 1);

  together([&](int i) {
    // Even threads resolve by ID and odd ones by key, which sets the two paths against each other.
    // All must succeed, since resolving a resolved alert is no error.
    if (i % 2 == 0) {
      EXPECT_TRUE(alerts_->ResolveAlert(open[0].ID, "r"));
    } else {
      EXPECT_TRUE(alerts_->ResolveAlertKey("monitor:m1", "k"));
    }
  });
  // One entry per change in spite of forty attempts: the threads that came too late wrote nothing.
  EXPECT_EQ(entryKinds(open[0].ID), (std::vector<std::string>{"created", "acked", "resolved"}));
  auto notes = takeNotes();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].Status, "acked");
  EXPECT_EQ(notes[1].Status, "resolved");
}

TEST_F(AlertsTest, ListFiltersByStatusNewestFirst) {
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    // One second apart, so that newest first is a definite order.
    now_ = kNow + i;
    ids.push_back(raise("k" + std::to_string(i)).ID);
  }
  ASSERT_TRUE(alerts_->AckAlert(ids[1], "a"));
  ASSERT_TRUE(alerts_->ResolveAlert(ids[2], "a"));
  auto idsOf = [](const std::vector<Alert>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.ID);
    return out;
  };
  // "open" covers firing and acknowledged alerts. An unknown or empty status filters nothing and
  // lists the same as "all", so a mistyped filter shows too much and not an empty list.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"open", {ids[3], ids[1], ids[0]}},  {"firing", {ids[3], ids[0]}},
      {"acked", {ids[1]}},                 {"resolved", {ids[2]}},
      {"all", {ids[3], ids[2], ids[1], ids[0]}}, {"bogus", {ids[3], ids[2], ids[1], ids[0]}},
      {"", {ids[3], ids[2], ids[1], ids[0]}},
  };
  for (const auto& [status, want] : cases) EXPECT_EQ(idsOf(alerts_->listAlerts(status, 100)), want) << status;
  // The limit applies after the ordering and keeps the newest two.
  EXPECT_EQ(idsOf(alerts_->listAlerts("all", 2)), (std::vector<std::string>{ids[3], ids[2]}));
  // The list leaves the timelines out; getWithTimeline is the call that fills them in.
  EXPECT_TRUE(alerts_->listAlerts("all", 100)[0].Timeline.empty());
}

// A raise is never refused for its size: each text at its limit is stored
// as sent, one byte more is clipped to the limit with the marker, and what
// the timeline and the announcement carry is the stored text.
TEST_F(AlertsTest, TextsOverTheirLimitsAreClippedNotRefused) {
  // The ellipsis takes 3 bytes in UTF-8 and the rest 10, so the marker is 13 bytes long.
  const std::string marker = "\u2026 [clipped]";
  // Limits are in bytes, with the marker counted inside them.
  const struct {
    const char* field;
    size_t limit;
  } cases[] = {{"source", 200}, {"summary", 1024}, {"detail", 16384}, {"severity", 200}};
  int n = 0;
  for (const auto& c : cases) {
    // The pair straddles the limit: a text of exactly 200 bytes stays whole, and one of 201
    // becomes 187 letters and the 13 bytes of the marker, which is 200 again.
    for (const size_t size : {c.limit, c.limit + 1}) {
      SCOPED_TRACE(std::string(c.field) + " of " + std::to_string(size));
      const std::string field = c.field;
      const std::string value(size, 'a');
      const std::string want = size <= c.limit ? value : std::string(c.limit - marker.size(), 'a') + marker;
      auto r = alerts_->RaiseAlert("k" + std::to_string(n++), field == "source" ? value : "test",
                                   field == "summary" ? value : "s", field == "detail" ? value : "",
                                   field == "severity" ? value : "", "");
      ASSERT_TRUE(r) << r.error().message;
      auto got = alerts_->getAlert(r->alert.ID);
      ASSERT_TRUE(got);
      const std::string stored = field == "source"    ? got->Source
                                 : field == "summary" ? got->Summary
                                 : field == "detail"  ? got->Detail
                                                      : got->Severity;
      EXPECT_EQ(stored, want);
      const auto notes = takeNotes();
      ASSERT_EQ(notes.size(), 1u);
      if (field == "summary") {
        // The note is built from the stored summary and not from the text as sent, or its title
        // would be longer than the limit.
        EXPECT_EQ(notes[0].Title, want);
      }
      if (field == "source") {
        // The "created" entry names the source as its actor, so the clipped source has to show up
        // here as well.
        EXPECT_EQ(store_->events("alert", got->ID)[0].Actor, want);
      }
    }
  }
}

// A key over its limit keeps a head and the SHA-256 of the whole key: two
// keys that differ only past the limit stay two alerts, and a raise or a
// resolution of the same long key meets its own alert.
TEST_F(AlertsTest, LongKeysStayApartAndMeetTheirOwnAlert) {
  const std::string atLimit(1024, 'k');
  auto fits = alerts_->RaiseAlert(atLimit, "test", "s", "", "", "");
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->alert.Key, atLimit) << "a key at the limit is stored as sent";

  // The difference sits at the last of 2001 bytes, far past what is kept of the key. Plain
  // clipping would make both keys equal and fold two separate alerts into one.
  const std::string a = std::string(2000, 'k') + "a";
  const std::string b = std::string(2000, 'k') + "b";
  auto first = alerts_->RaiseAlert(a, "test", "s", "", "", "");
  auto second = alerts_->RaiseAlert(b, "test", "s", "", "", "");
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->created);
  EXPECT_TRUE(second->created) << "keys that differ past the limit fold together";
  // The hash is taken over the whole key before clipping, and the head is shortened by the length
  // of this suffix so that the result comes to exactly 1024 bytes.
  const std::string suffix = "\u2026 [clipped " + hashToken(a) + "]";
  EXPECT_EQ(first->alert.Key, std::string(1024 - suffix.size(), 'k') + suffix);
  EXPECT_EQ(first->alert.Key.size(), 1024u);

  // The long key is shortened in the same way on each raise, so it finds the open alert under its
  // stored form.
  auto again = alerts_->RaiseAlert(a, "test", "s2", "", "", "");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->alert.ID, first->alert.ID);
  EXPECT_EQ(again->alert.Count, 2);

  // Resolving has to shorten the key too. It must reach the alert of b and leave that of a firing,
  // although their heads are the same.
  ASSERT_TRUE(alerts_->ResolveAlertKey(b, std::string(300, 'r')));
  EXPECT_EQ(alerts_->getAlert(second->alert.ID)->Status, "resolved");
  EXPECT_EQ(alerts_->getAlert(first->alert.ID)->Status, "firing");
  const auto entries = store_->events("alert", second->alert.ID);
  EXPECT_EQ(entries.back().Actor, std::string(200 - 13, 'r') + "\u2026 [clipped]") << "the actor is clipped as a source";
}

// A sender that tells its occurrences apart (Alertmanager's startsAt)
// repeats a firing alert without raising it again: one table of raises into
// one key, each with the count and the updated time it leaves.
TEST_F(AlertsTest, RepeatsOfOneOccurrenceAreNotCounted) {
  // The steps run in order on one alert, which remembers the latest occurrence it has counted. A
  // raise counts when its occurrence is later than that one: 200 after 100 makes two, and a late
  // 100 after 200 changes nothing. A raise without an occurrence counts too but leaves the
  // remembered 200 in place, so the next 200 is still a repeat.
  const struct {
    const char* name;
    int64_t at;          // seconds after kNow
    int64_t occurrence;  // 0: none told
    int64_t count;
    int64_t updated;  // seconds after kNow
  } steps[] = {
      {"the first occurrence creates", 0, 100, 1, 0},
      {"its repeat", 1, 100, 1, 0},
      {"its repeat again", 2, 100, 1, 0},
      {"an occurrence that began later", 3, 200, 2, 3},
      {"a late repeat of the one before", 4, 100, 2, 3},
      {"the latest again", 5, 200, 2, 3},
      {"a raise that tells none counts, as before", 6, 0, 3, 6},
      {"the latest after it is still a repeat", 7, 200, 3, 6},
      {"a later one", 8, 300, 4, 8},
  };
  for (const auto& s : steps) {
    now_ = kNow + s.at;
    // The summary carries the step's name, so each raise brings a different text and the last
    // check in the loop can see it replaced.
    auto r = alerts_->RaiseAlert("am:f", "alertmanager", std::string("s ") + s.name, "", "critical", "",
                                 {.occurrence = s.occurrence});
    ASSERT_TRUE(r) << s.name;
    EXPECT_EQ(r->alert.Count, s.count) << s.name;
    // The updated time follows the count and not the texts: a repeat brings a new summary and
    // still leaves the time of the last counted raise.
    EXPECT_EQ(r->alert.Updated, kNow + s.updated) << s.name;
    // The texts of every raise are the newest, a repeat's too.
    EXPECT_EQ(r->alert.Summary, std::string("s ") + s.name) << s.name;
  }
  EXPECT_EQ(takeNotes().size(), 1u) << "one firing note in all";

  // After a resolution the next occurrence is a new alert, counted from 1.
  ASSERT_TRUE(alerts_->ResolveAlertKey("am:f", "alertmanager"));
  auto next = alerts_->RaiseAlert("am:f", "alertmanager", "s", "", "critical", "", {.occurrence = 400});
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->created);
  EXPECT_EQ(next->alert.Count, 1);
  // The occurrence that created the alert is remembered as well, so repeating it does not make the
  // count 2.
  auto repeat = alerts_->RaiseAlert("am:f", "alertmanager", "s", "", "critical", "", {.occurrence = 400});
  ASSERT_TRUE(repeat);
  EXPECT_EQ(repeat->alert.Count, 1);
}

// Tags are stored with the alert, replaced by each raise into it, and
// carried by every note about it with its severity for the channels'
// rules, the acknowledgement's too, which shows no severity.
TEST_F(AlertsTest, TagsTravelWithTheAlertAndItsNotes) {
  auto first = alerts_->RaiseAlert("monitor:m1", "monitor", "api is down", "", "critical", "",
                                   {.tags = {"db", "team:web"}});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->alert.Tags, (std::vector<std::string>{"db", "team:web"}));
  // The new tags take the place of the old ones and are not merged with them: "db" and "team:web"
  // are gone afterwards.
  auto again = alerts_->RaiseAlert("monitor:m1", "monitor", "api is down", "", "critical", "", {.tags = {"web"}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->alert.Tags, std::vector<std::string>{"web"});
  ASSERT_TRUE(alerts_->AckAlert(first->alert.ID, "Ann"));
  ASSERT_TRUE(alerts_->ResolveAlert(first->alert.ID, "Ann"));
  auto got = alerts_->getAlert(first->alert.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Tags, std::vector<std::string>{"web"});
  EXPECT_EQ(alerts_->listAlerts("all", 10).at(0).Tags, std::vector<std::string>{"web"});

  auto notes = takeNotes();
  ASSERT_EQ(notes.size(), 3u);
  // Three notes for four calls, since the second raise folded in without one. The new tag
  // therefore first shows in the acknowledgement's note.
  const std::vector<std::string> tagsOfNotes[] = {{"db", "team:web"}, {"web"}, {"web"}};
  for (size_t i = 0; i < notes.size(); ++i) {
    SCOPED_TRACE(notes[i].Status);
    EXPECT_EQ(notes[i].Tags, tagsOfNotes[i]);
    // The severity for routing is a field apart from the one that is shown, which lets a rule on
    // severity treat the acknowledgement like the other notes about the alert.
    EXPECT_EQ(notes[i].RoutingSeverity, "critical");
  }
  EXPECT_EQ(notes[1].Severity, "") << "the acknowledgement still shows none";

  // An untagged raise stores none.
  auto plain = alerts_->RaiseAlert("ext:x", "api", "s", "", "", "");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->alert.Tags.empty());
}

TEST(AlertmanagerMapping, TagsAndOccurrences) {
  AMAlert a{"firing", {{"tags", "DB, team:web,not a tag"}, {"alertname", "A"}}, {}, "f", "2024-05-01T10:00:00.5Z"};
  // The label is split at commas, each part is trimmed and put in lower case, and a part that
  // isn't a valid tag is dropped without failing the alert.
  const AMChange c = amChange(a);
  EXPECT_EQ(c.tags, (std::vector<std::string>{"db", "team:web"}));
  // Seconds since 1970 scaled to nanoseconds; the ".5" adds half a second.
  EXPECT_EQ(c.occurrence, int64_t{1714557600} * 1'000'000'000 + 500'000'000);
  EXPECT_TRUE(amChange(AMAlert{"firing", {}, {}, "f"}).tags.empty());
  EXPECT_EQ(amChange(AMAlert{"firing", {}, {}, "f"}).occurrence, 0);
}

TEST(AlertmanagerMapping, StartsAtInUnixNanoseconds) {
  constexpr int64_t kS = 1'000'000'000;
  // Zero is the answer for a text that is no valid time, and a raise takes it as no occurrence
  // told and counts it. Moments before 1970 give zero too, as does the start of 2262, the year in
  // which a signed 64-bit count of nanoseconds runs out. Digits past the ninth are cut and not
  // rounded. An offset is subtracted, so 12:30 at +02:30 is 10:00 in UTC, and a leap second counts
  // as the second before it.
  const struct {
    const char* text;
    int64_t nanos;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:01Z", kS},
      {"2024-05-01T10:00:00Z", 1714557600 * kS},
      {"2024-05-01t10:00:00z", 1714557600 * kS},
      {"2024-05-01T10:00:00.123456789Z", 1714557600 * kS + 123456789},
      {"2024-05-01T10:00:00.123456789999Z", 1714557600 * kS + 123456789},
      {"2024-05-01T10:00:00.1Z", 1714557600 * kS + 100000000},
      {"2024-05-01T12:30:00+02:30", 1714557600 * kS},
      {"2024-05-01T05:00:00-05:00", 1714557600 * kS},
      {"2024-02-29T00:00:00Z", 1709164800 * kS},
      {"2016-12-31T23:59:60Z", 1483228799 * kS},
      {"0001-01-01T00:00:00Z", 0},  // Go's zero time
      {"1969-12-31T23:59:59Z", 0},
      {"2262-01-01T00:00:00Z", 0},
      {"2023-02-29T00:00:00Z", 0},
      {"2024-13-01T00:00:00Z", 0},
      {"2024-05-01T24:00:00Z", 0},
      {"2024-05-01T10:00:00", 0},
      {"2024-05-01T10:00:00.Z", 0},
      {"2024-05-01T10:00:00Zjunk", 0},
      {"2024-05-01T10:00:00+0200", 0},
      {"2024-05-01", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(unixNanos(c.text), c.nanos) << c.text;
}

TEST(AlertmanagerMapping, KeysSummariesAndSeverities) {
  using Labels = std::map<std::string, std::string>;
  // The key is "am:" with the fingerprint, or with the alert name and instance when there is none,
  // so repeats and the resolution meet the same alert. The summary falls back from the annotation
  // to the alert name and then to the key, and so is never empty in these rows. Three severities
  // are taken, in exactly this spelling; another word gives an empty one, which a raise without
  // severity stores as "warning".
  const struct {
    const char* name;
    AMAlert in;
    const char* key;
    bool resolve;
    const char* summary;
    const char* severity;
  } cases[] = {
      {"fingerprint first", {"firing", {{"alertname", "A"}, {"instance", "h"}}, {}, "f1"}, "am:f1", false, "A", ""},
      {"labels without fingerprint", {"firing", {{"alertname", "HighLoad"}, {"instance", "host1"}}, {}, ""},
       "am:HighLoad/host1", false, "HighLoad", ""},
      {"missing labels count as empty", {"firing", {}, {}, ""}, "am:/", false, "am:/", ""},
      {"the summary annotation wins", {"firing", {{"alertname", "A"}}, {{"summary", "s"}}, "f"}, "am:f", false, "s",
       ""},
      {"critical", {"firing", {{"severity", "critical"}}, {}, "f"}, "am:f", false, "am:f", "critical"},
      {"warning", {"firing", {{"severity", "warning"}}, {}, "f"}, "am:f", false, "am:f", "warning"},
      {"info", {"firing", {{"severity", "info"}}, {}, "f"}, "am:f", false, "am:f", "info"},
      {"another word", {"firing", {{"severity", "page"}}, {}, "f"}, "am:f", false, "am:f", ""},
      {"letter case counts", {"firing", {{"severity", "Critical"}}, {}, "f"}, "am:f", false, "am:f", ""},
      {"resolved", {"resolved", Labels{}, {}, "f"}, "am:f", true, "am:f", ""},
      {"only exactly resolved", {"Resolved", Labels{}, {}, "f"}, "am:f", false, "am:f", ""},
  };
  for (const auto& c : cases) {
    const AMChange got = amChange(c.in);
    EXPECT_EQ(got.key, c.key) << c.name;
    EXPECT_EQ(got.resolve, c.resolve) << c.name;
    EXPECT_EQ(got.summary, c.summary) << c.name;
    EXPECT_EQ(got.severity, c.severity) << c.name;
  }
  // The description annotation becomes the detail, with no summary or alert name needed beside it.
  AMAlert described{"firing", {}, {{"description", "long"}}, "f"};
  EXPECT_EQ(amChange(described).detail, "long");
}

// With a staging hook, each change, its entry and its announcement are one
// transaction: the hook sees the change from inside it before it commits,
// its call runs after the commit, and a hook that fails undoes the change
// and the entry. A raise folded into the open alert announces nothing.
TEST(AlertsStaged, TheAnnouncementCommitsWithTheChange) {
  testsupport::TempStore store{"tolvern-alerts-staged"};
  testsupport::FakeClock clock{kNow};
  struct Staged {
    std::string status;
    int64_t rowsSeen;  // alerts of the key in that status, read through the transaction
    // Set by the function that the hook returns, so it tells whether the commit was followed up.
    bool committed = false;
  };
  std::vector<Staged> staged;
  bool failNext = false;
  int announced = 0;
  // Both hooks are given, so the test can also see which of them is used.
  Alerts alerts({*store, clock, [&](const Note&) { ++announced; }, "",
                 [&](platform::sqlite::Pool::Tx& tx, const Note& n) -> platform::Result<std::function<void()>> {
                   // Returning an error is how the hook refuses; the service must then roll back
                   // and pass this error to its caller.
                   if (failNext) return platform::internal("staging failed");
                   // Starts at -1, so a query that delivered no row can't be taken for a count of
                   // 0.
                   int64_t seen = -1;
                   // Reads through the transaction in progress, because the change is not
                   // committed yet. A count of 1 shows that the alert was written before the hook
                   // ran.
                   auto read = tx.query(
                       "SELECT COUNT(*) FROM alerts WHERE key='ext:k' AND status=?1",
                       [&](const platform::sqlite::Row& row) { seen = row.int64(0); },
                       n.Status == "firing" ? "firing" : n.Status == "acked" ? "acked" : "resolved");
                   if (!read) return tl::unexpected(read.error());
                   staged.push_back({n.Status, seen});
                   // Keeps the position and not a reference, since later announcements make the
                   // vector grow, which can move its elements.
                   const size_t at = staged.size() - 1;
                   // Runs after the commit and is the place for effects that a rollback couldn't
                   // take back.
                   return [&staged, at] { staged[at].committed = true; };
                 }});
  auto raised = alerts.RaiseAlert("ext:k", "api", "down", "", "critical", "");
  ASSERT_TRUE(raised) << raised.error().message;
  ASSERT_TRUE(alerts.RaiseAlert("ext:k", "api", "down again", "", "critical", ""));  // folded: no announcement
  ASSERT_TRUE(alerts.AckAlert(raised->alert.ID, "ann"));
  ASSERT_TRUE(alerts.ResolveAlert(raised->alert.ID, "ann"));
  ASSERT_EQ(staged.size(), 3u);
  // Each sees the alert in its new status.
  EXPECT_EQ(staged[0].status, "firing");
  EXPECT_EQ(staged[1].status, "acked");
  EXPECT_EQ(staged[2].status, "resolved");
  // The key has one alert throughout, so a count of 0 would mean that the hook ran before the
  // status was updated.
  for (const auto& s : staged) EXPECT_EQ(s.rowsSeen, 1) << s.status;
  for (const auto& s : staged) EXPECT_TRUE(s.committed) << s.status;
  EXPECT_EQ(announced, 0) << "the plain hook is not called beside the staged one";

  failNext = true;
  auto refused = alerts.RaiseAlert("ext:other", "api", "down", "", "critical", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "staging failed");
  EXPECT_EQ(testsupport::count(store->db(), "SELECT COUNT(*) FROM alerts WHERE key='ext:other'"), 0);
  // The one entry left belongs to "ext:k"; the failed raise had its own entry undone together with
  // the alert.
  EXPECT_EQ(testsupport::count(store->db(), "SELECT COUNT(*) FROM events WHERE kind='created'"), 1);
  failNext = false;
  auto again = alerts.RaiseAlert("ext:other", "api", "down", "", "critical", "");
  ASSERT_TRUE(again);
  // The key was left free by the rollback, so this raise creates the alert and does not fold into
  // a leftover.
  EXPECT_TRUE(again->created);
}

TEST(AlertRecord, JSONAndText) {
  Alert a;
  a.ID = "0123456789abcdef01";
  a.Key = "ext:x";
  a.Source = "api";
  a.Summary = "api is down";
  a.Detail = "timeout";
  a.Severity = "critical";
  a.Status = "firing";
  a.Step = 1;
  a.NextAt = 5;
  a.Created = 1;
  a.Updated = 2;
  a.Count = 3;
  // Compares the whole text, so the names of the fields, their order and the empty values written
  // out are all fixed here. Tags and timeline are absent because both are empty.
  EXPECT_EQ(platform::json::encode(platform::json::Ordered(a)),
            R"({"id":"0123456789abcdef01","key":"ext:x","source":"api","summary":"api is down","detail":"timeout",)"
            R"("severity":"critical","status":"firing","policyId":"","step":1,"nextAt":5,"created":1,"updated":2,)"
            R"("count":3,"ackedBy":"","ackedAt":0,"snoozeUntil":0,"resolvedAt":0,"incidentId":""})");
  a.Tags = {"db", "team:web"};
  EXPECT_NE(platform::json::encode(platform::json::Ordered(a)).find(R"("incidentId":"","tags":["db","team:web"]})"),
            std::string::npos)
      << "tags follow the incident id when there are any";
  // Cleared so that the timeline comes straight after the incident ID, which the next search
  // expects.
  a.Tags.clear();
  a.Timeline.push_back(Event{7, "created", "api", "api is down"});
  EXPECT_NE(platform::json::encode(platform::json::Ordered(a)).find(R"("incidentId":"","timeline":[{"time":7,)"),
            std::string::npos);

  // The severity is put in capitals in front of the summary and the detail follows on a line of
  // its own; without a detail there is no line break at the end.
  EXPECT_EQ(alertText(a), "CRITICAL: api is down\ntimeout");
  a.Detail.clear();
  a.Severity = "warning";
  EXPECT_EQ(alertText(a), "WARNING: api is down");
}

}  // namespace
}  // namespace tolvern
