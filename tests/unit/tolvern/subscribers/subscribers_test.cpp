// The subscribers area on a temporary store and a fake clock, with the
// areas it reads built on them and the notify area's mail function in place
// of a mail server: opening subscriptions, the same answer for every state
// of an address, the limits per address and per client, the links and their
// hashed tokens, the notices of public incidents and maintenance to the
// confirmed subscribers (once each, across restarts, retried and given up),
// what the feed lists, and retention.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_store.h"
#include "tolvern/store/ids.h"
#include "tolvern/subscribers/subscribers.h"

namespace tolvern {
namespace {

using namespace std::chrono_literals;
using testsupport::count;

constexpr const char* kURL = "https://status.example.com";

struct Mail {
  std::string to, subject, body;
};

// "p3@example.com". Built by appending: GCC 12 warns falsely (-Wrestrict)
// on a literal plus a temporary string once it is inlined at -O2.
std::string numbered(std::string prefix, int n) { return prefix.append(std::to_string(n)).append("@example.com"); }

// The token of a link to `path` in a mail's body; empty when there is none.
std::string tokenIn(const Mail& m, const std::string& path) {
  std::smatch found;
  const std::regex link(std::string(kURL) + path + "\\?token=([A-Za-z0-9_-]{43})\n");
  return std::regex_search(m.body, found, link) ? found[1].str() : "";
}

class SubscribersTest : public testing::Test {
 protected:
  SubscribersTest() { restart(); }
  ~SubscribersTest() override {
    gate(true);
    area_.reset();
    outbound_.stop();
  }

  // A fresh area on the same store, as after a restart of the server.
  void restart(bool mail = true, const std::string& url = kURL) {
    area_.reset();
    area_ = std::make_unique<Subscribers>(
        Subscribers::Deps{*store_, clock_, outbound_, notify_, status_, url, mail, false});
  }
  Subscribers& area() { return *area_; }
  platform::sqlite::Pool& db() { return store_->db(); }

  std::vector<Mail> mails() {
    std::lock_guard lock(mu_);
    return mails_;
  }
  std::vector<Mail> mailsTo(const std::string& to) {
    std::vector<Mail> out;
    for (Mail& m : mails()) {
      if (m.to == to) out.push_back(std::move(m));
    }
    return out;
  }
  void gate(bool open) {
    std::lock_guard lock(mu_);
    gateOpen_ = open;
    gateMoved_.notify_all();
  }
  // Until a mail waits at the closed gate (ten seconds at most).
  bool held() {
    std::unique_lock lock(mu_);
    return gateMoved_.wait_for(lock, 10s, [&] { return waiting_ > 0; });
  }
  void refuse(std::set<std::string> addresses) {
    std::lock_guard lock(mu_);
    refused_ = std::move(addresses);
  }
  // Polls `done` for up to ten seconds: the lane works on a thread of its
  // own, and the mail function answers at once.
  static bool waitFor(const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (done()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return done();
  }
  bool waitMails(size_t n) {
    return waitFor([&] { return mails().size() >= n; });
  }
  // Until every notice is finished and no mail of one waits or is in
  // flight, but those due later.
  bool waitIdle() {
    return waitFor([&] {
      return count(db(), "SELECT COUNT(*) FROM subscriber_notices WHERE finished = 0") == 0 &&
             count(db(), "SELECT COUNT(*) FROM subscriber_sends WHERE state = 'sending'") == 0;
    });
  }
  void pass() { area().runNotices(clock_.clock.now()); }

  // Subscribes and confirms `address` through its confirmation mail.
  void subscribed(const std::string& address) {
    const size_t before = mails().size();
    ASSERT_TRUE(area().Subscribe(address, "client of " + address));
    ASSERT_TRUE(waitMails(before + 1));
    const std::string token = tokenIn(mails().back(), "/status/confirm");
    ASSERT_FALSE(token.empty()) << mails().back().body;
    ASSERT_TRUE(area().confirm(token));
  }
  // A public incident declared and made public by a person with a name.
  std::string declarePublic(const std::string& title) {
    auto inc = incidents_.DeclareIncident(title, "sev1", "internal summary", "", "Bob Member", {});
    EXPECT_TRUE(inc);
    IncidentPatch pub;
    pub.Public = true;
    EXPECT_TRUE(incidents_.UpdateIncident(inc->ID, "Bob Member", pub));
    return inc->ID;
  }
  // A status change, with a note posted on the status page when given.
  void setStatus(const std::string& id, const std::string& status, const std::string& note = "") {
    IncidentPatch p;
    p.Status = status;
    p.Note = note;
    p.NotePublic = !note.empty();
    ASSERT_TRUE(incidents_.UpdateIncident(id, "Bob Member", p));
  }

  testsupport::TempStore store_{"tolvern-subscribers"};
  testsupport::FakeClock clock_;
  platform::StopSignal stop_;
  Topics topics_{{*store_, clock_, stop_}};
  platform::CurlLoop outbound_;
  std::mutex mu_;  // guards mails_, refused_ and the gate
  std::vector<Mail> mails_;
  std::set<std::string> refused_;
  std::condition_variable gateMoved_;
  bool gateOpen_ = true;
  int waiting_ = 0;  // mails held at the gate
  Notify notify_{
      {*store_,
       clock_,
       outbound_,
       topics_,
       "",
       "v0.0.0-test",
       {},
       [this](const std::string& to, const std::string& subject, const std::string& body) -> platform::Status {
         std::unique_lock lock(mu_);
         // A closed gate holds the lane inside a mail.
         ++waiting_;
         gateMoved_.notify_all();
         gateMoved_.wait(lock, [&] { return gateOpen_; });
         --waiting_;
         if (refused_.contains(to)) return platform::invalid("421 4.3.0 try again later");
         mails_.push_back({to, subject, body});
         return {};
       },
       nullptr}};
  Access access_{{*store_, clock_}};
  Alerts alerts_{{*store_, clock_, [](const Note&) {}, ""}};
  Monitors monitors_{{*store_, clock_, outbound_, alerts_, nullptr}};
  Incidents incidents_{{*store_, clock_, access_, alerts_, [](const Note&) {}, ""}};
  Maintenance maintenance_{{*store_, clock_}};
  PublicStatus status_{{clock_, monitors_, incidents_, alerts_, notify_, "", &maintenance_}};
  std::unique_ptr<Subscribers> area_;
};

TEST_F(SubscribersTest, ClosedUntilAnAdministratorOpensItAndOnlyWithMailAndAPublicURL) {
  EXPECT_FALSE(area().available());
  auto refused = area().Subscribe("ann@example.com", "10.0.0.1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "this status page does not take subscriptions");
  EXPECT_EQ(refused.error().kind, platform::ErrorKind::forbidden);

  ASSERT_TRUE(area().setOpen(true));
  EXPECT_TRUE(area().available());
  restart();
  EXPECT_TRUE(area().available());  // the setting is stored
  restart(false);
  EXPECT_FALSE(area().available());  // no mail server
  restart(true, "");
  EXPECT_FALSE(area().available());  // no address for the links
  EXPECT_FALSE(area().Subscribe("ann@example.com", "10.0.0.1"));
  EXPECT_EQ(area().setOpen(true).error().message,
            "subscriptions need a mail server (TOLVERN_SMTP_HOST) and the public URL (TOLVERN_URL)");
  EXPECT_TRUE(area().setOpen(false));
  EXPECT_TRUE(mails().empty());
}

TEST_F(SubscribersTest, EveryStateOfAnAddressGetsTheSameAnswerAndAtMostThreeMailsAnHour) {
  ASSERT_TRUE(area().setOpen(true));
  const std::string client = "10.0.0.1";
  // New: a confirmation link.
  ASSERT_TRUE(area().Subscribe("ann@example.com", client));
  ASSERT_TRUE(waitMails(1));
  const std::string first = tokenIn(mails()[0], "/status/confirm");
  ASSERT_FALSE(first.empty()) << mails()[0].body;
  EXPECT_EQ(mails()[0].subject, "[Status] Confirm your subscription");
  // Waiting, asked again in other letter case: a new link, which replaces
  // the first, to the address as first entered.
  ASSERT_TRUE(area().Subscribe("ANN@Example.com", client));
  ASSERT_TRUE(waitMails(2));
  EXPECT_EQ(mails()[1].to, "ann@example.com");
  const std::string second = tokenIn(mails()[1], "/status/confirm");
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(area().confirm(first).error().message, "this link is not valid (any more)");
  ASSERT_TRUE(area().confirm(second));
  ASSERT_TRUE(area().confirm(second));  // again: still subscribed
  // Confirmed: the owner is told it already is, with the link to end it.
  ASSERT_TRUE(area().Subscribe("ann@example.com", client));
  ASSERT_TRUE(waitMails(3));
  EXPECT_EQ(mails()[2].subject, "[Status] You are already subscribed");
  EXPECT_FALSE(tokenIn(mails()[2], "/status/unsubscribe").empty()) << mails()[2].body;
  // The fourth request of the hour is answered alike and mails nothing.
  ASSERT_TRUE(area().Subscribe("ann@example.com", client));
  clock_ += 3599;
  ASSERT_TRUE(area().Subscribe("ann@example.com", client));
  clock_ += 1;
  ASSERT_TRUE(area().Subscribe("ann@example.com", client));
  ASSERT_TRUE(waitMails(4));
  EXPECT_EQ(mails()[3].subject, "[Status] You are already subscribed");
  EXPECT_EQ(mails().size(), 4u);
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM subscribers"), 1);
}

TEST_F(SubscribersTest, TenRequestsAnHourPerClientAddressAndMalformedAddressesAreRefusedFirst) {
  ASSERT_TRUE(area().setOpen(true));
  EXPECT_EQ(area().Subscribe("not an address", "10.0.0.1").error().message,
            "enter an e-mail address such as name@example.com");
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(area().Subscribe(numbered("p", i), "10.0.0.1")) << i;
  auto refused = area().Subscribe("p10@example.com", "10.0.0.1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, platform::ErrorKind::throttled);
  EXPECT_EQ(refused.error().message, "too many subscription requests from your address, try again in an hour");
  EXPECT_TRUE(area().Subscribe("p10@example.com", "10.0.0.2"));
  clock_ += 3600;
  EXPECT_TRUE(area().Subscribe("p11@example.com", "10.0.0.1"));
  ASSERT_TRUE(waitMails(12));
}

TEST_F(SubscribersTest, TheLinksTokensAreStoredAsSHA256HashesOnly) {
  ASSERT_TRUE(area().setOpen(true));
  subscribed("ann@example.com");
  const std::string confirmToken = tokenIn(mails()[0], "/status/confirm");
  ASSERT_TRUE(area().Subscribe("ann@example.com", "10.0.0.9"));
  ASSERT_TRUE(waitMails(2));
  const std::string unsubscribeToken = tokenIn(mails()[1], "/status/unsubscribe");
  ASSERT_FALSE(unsubscribeToken.empty());

  // No stored text anywhere holds either token.
  for (const std::string& token : {confirmToken, unsubscribeToken}) {
    for (const auto& table : testsupport::texts(db(), "SELECT name FROM sqlite_master WHERE type = 'table'")) {
      if (table.starts_with("sqlite_")) continue;
      std::string columns;
      for (const auto& c : testsupport::texts(db(), "SELECT name FROM pragma_table_info('" + table + "')")) {
        columns += (columns.empty() ? "" : " || ' ' || ") + std::string("COALESCE(") + c + ", '')";
      }
      EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM " + table + " WHERE instr(" + columns + ", '" + token + "') > 0"), 0)
          << table;
    }
  }
  EXPECT_EQ(testsupport::texts(db(), "SELECT confirm_hash FROM subscribers"),
            std::vector<std::string>{hashToken(confirmToken)});
  EXPECT_EQ(testsupport::texts(db(), "SELECT unsubscribe_hash FROM subscribers"),
            std::vector<std::string>{hashToken(unsubscribeToken)});
  // The unsubscribe token outlives a restart: it comes from the stored key.
  restart();
  ASSERT_TRUE(area().unsubscribe(unsubscribeToken));
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM subscribers"), 0);
  EXPECT_EQ(area().unsubscribe(unsubscribeToken).error().message, "this link is not valid (any more)");
}

TEST_F(SubscribersTest, AConfirmationLinkWorksForADay) {
  ASSERT_TRUE(area().setOpen(true));
  ASSERT_TRUE(area().Subscribe("ann@example.com", "10.0.0.1"));
  ASSERT_TRUE(waitMails(1));
  const std::string token = tokenIn(mails()[0], "/status/confirm");
  clock_ += kConfirmSeconds;
  EXPECT_FALSE(area().confirm(token));
  EXPECT_FALSE(area().confirm(""));
  // Asked again, a new link works.
  ASSERT_TRUE(area().Subscribe("ann@example.com", "10.0.0.1"));
  ASSERT_TRUE(waitMails(2));
  EXPECT_TRUE(area().confirm(tokenIn(mails()[1], "/status/confirm")));
  EXPECT_EQ(testsupport::texts(db(), "SELECT state FROM subscribers"), std::vector<std::string>{"confirmed"});
}

TEST_F(SubscribersTest, ConfirmedSubscribersAreToldOfEachPublicEntryOnceAndOfNothingElse) {
  ASSERT_TRUE(area().setOpen(true));
  for (const char* a : {"a@example.com", "b@example.com", "c@example.com"}) subscribed(a);
  ASSERT_TRUE(area().Subscribe("pending@example.com", "10.0.0.7"));  // never confirmed
  ASSERT_TRUE(waitMails(4));
  const size_t before = mails().size();
  const auto newMails = [&] {
    const std::vector<Mail> all = mails();
    return std::vector<Mail>(all.begin() + static_cast<long>(before), all.end());
  };

  const std::string id = declarePublic("Checkout errors");
  pass();
  ASSERT_TRUE(waitIdle());
  std::vector<Mail> told = newMails();
  ASSERT_EQ(told.size(), 3u);
  std::set<std::string> to, links;
  for (const Mail& m : told) {
    to.insert(m.to);
    links.insert(tokenIn(m, "/status/unsubscribe"));
    EXPECT_EQ(m.subject, "[Status] New incident: Checkout errors");
    EXPECT_NE(m.body.find("declared sev1: Checkout errors"), std::string::npos) << m.body;
  }
  EXPECT_EQ(to, (std::set<std::string>{"a@example.com", "b@example.com", "c@example.com"}));
  EXPECT_EQ(links.size(), 3u);  // each its own
  EXPECT_FALSE(links.contains(""));

  // Nothing new: no notice, before and after a restart.
  pass();
  restart();
  pass();
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM subscriber_notices"), 1);
  // Internal comments and incidents that are not public tell nobody.
  ASSERT_TRUE(incidents_.CommentIncident(id, "Bob Member", "internal: Bob checks the logs"));
  auto hidden = incidents_.DeclareIncident("Internal only", "sev2", "", "", "Bob Member", {});
  ASSERT_TRUE(hidden);
  pass();
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(newMails().size(), 3u);

  // A status change with its note is news; a subscriber confirmed after the
  // declaration hears only of what comes after.
  setStatus(id, "identified", "a bad deploy");
  subscribed("late@example.com");
  setStatus(id, "resolved");
  pass();
  ASSERT_TRUE(waitIdle());
  told = newMails();
  std::vector<std::string> subjects;
  for (const Mail& m : told) {
    if (m.subject.starts_with("[Status] Confirm")) continue;
    subjects.push_back(m.to + " " + m.subject);
    EXPECT_EQ(m.body.find("Bob"), std::string::npos) << m.body;
    EXPECT_EQ(m.body.find("internal"), std::string::npos) << m.body;
  }
  std::sort(subjects.begin(), subjects.end());
  EXPECT_EQ(subjects, (std::vector<std::string>{
                          "a@example.com [Status] New incident: Checkout errors",
                          "a@example.com [Status] Resolved: Checkout errors",
                          "b@example.com [Status] New incident: Checkout errors",
                          "b@example.com [Status] Resolved: Checkout errors",
                          "c@example.com [Status] New incident: Checkout errors",
                          "c@example.com [Status] Resolved: Checkout errors",
                          "late@example.com [Status] Resolved: Checkout errors",
                      }));
  // The one notice of both entries carries both.
  const Mail resolved = mailsTo("late@example.com").back();
  EXPECT_NE(resolved.body.find("status investigating to identified: a bad deploy"), std::string::npos);
  EXPECT_NE(resolved.body.find("status identified to resolved"), std::string::npos);

  auto notices = area().notices(10);
  ASSERT_TRUE(notices);
  ASSERT_EQ(notices->size(), 2u);
  EXPECT_EQ((*notices)[0].Event, "resolved");
  EXPECT_EQ((*notices)[0].Sent, 4);
  EXPECT_EQ((*notices)[1].Event, "declared");
  EXPECT_EQ((*notices)[1].Sent, 3);
  EXPECT_GT((*notices)[1].Finished, 0);
}

TEST_F(SubscribersTest, NoticesSayWhatThePageShowsOfEachKindOfChangeAndNoName) {
  ASSERT_TRUE(area().setOpen(true));
  subscribed("a@example.com");
  auto bob = access_.createUser("Bob Member", "bob@example.com", "member-password", "member", "");
  ASSERT_TRUE(bob);
  const std::string id = declarePublic("Checkout errors");
  pass();
  ASSERT_TRUE(waitIdle());
  // Each change by Bob, and whether its text reaches the subscribers.
  struct Change {
    const char* kind;
    std::function<platform::Status()> make;
    const char* text;
    bool told;
  };
  const auto patched = [&](IncidentPatch p) {
    return [&, p] { return platform::Status(incidents_.UpdateIncident(id, "Bob Member", p).map([](auto&&) {})); };
  };
  IncidentPatch publicNote, internalNote, lead, rename, severity;
  publicNote.Status = "identified";
  publicNote.Note = "a bad deploy";
  publicNote.NotePublic = true;
  internalNote.Status = "monitoring";
  internalNote.Note = "Bob rolls back by hand";
  lead.Lead = bob->ID;
  rename.Title = "Checkout errors in the EU";
  severity.Severity = "sev2";
  const Change changes[] = {
      {"a status change with a public note", patched(publicNote), "status investigating to identified: a bad deploy",
       true},
      {"a status change with an internal note", patched(internalNote), "status identified to monitoring", true},
      {"its internal note", [] { return platform::Status(); }, "rolls back by hand", false},
      {"a comment on the status page", [&] { return incidents_.CommentIncident(id, "Bob Member", "retrying", true); },
       "retrying", true},
      {"an internal comment", [&] { return incidents_.CommentIncident(id, "Bob Member", "check the cache"); },
       "check the cache", false},
      {"a new lead", patched(lead), "lead:", false},
      {"a new title", patched(rename), "renamed", false},
      {"a new severity", patched(severity), "severity sev1 to sev2", false},
  };
  for (const Change& c : changes) ASSERT_TRUE(c.make()) << c.kind;
  const size_t before = mails().size();
  pass();
  ASSERT_TRUE(waitIdle());
  ASSERT_EQ(mails().size(), before + 1);
  const Mail told = mails().back();
  for (const Change& c : changes) {
    EXPECT_EQ(told.body.find(c.text) != std::string::npos, c.told) << c.kind << ":\n" << told.body;
  }
  EXPECT_EQ(told.body.find("Bob"), std::string::npos) << told.body;
  EXPECT_EQ(told.subject.find("Bob"), std::string::npos) << told.subject;
}

TEST_F(SubscribersTest, TheUnsubscribeLinkOfANoticeAndAnAdministratorEndTheMails) {
  ASSERT_TRUE(area().setOpen(true));
  subscribed("a@example.com");
  subscribed("b@example.com");
  const std::string id = declarePublic("Slow pages");
  pass();
  ASSERT_TRUE(waitIdle());
  const std::string token = tokenIn(mailsTo("a@example.com").back(), "/status/unsubscribe");
  ASSERT_TRUE(area().unsubscribe(token));
  auto all = area().subscribers();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Email, "b@example.com");
  ASSERT_TRUE(area().removeSubscriber((*all)[0].ID));
  EXPECT_TRUE(area().removeSubscriber((*all)[0].ID).error().isNotFound());

  const size_t before = mails().size();
  setStatus(id, "monitoring");
  pass();
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(mails().size(), before);
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM subscriber_sends WHERE state <> 'sent'"), 0);
}

TEST_F(SubscribersTest, ARestartGoesOnWhereTheBatchWasAndNobodyIsMailedTwice) {
  ASSERT_TRUE(area().setOpen(true));
  std::set<std::string> everyone;
  for (int i = 0; i < 30; ++i) {
    const std::string a = numbered("s", i);
    subscribed(a);
    everyone.insert(a);
  }
  ASSERT_TRUE(waitMails(30));
  // The mail server turns everything away: each mail waits for another try.
  refuse(everyone);
  declarePublic("Database failover");
  pass();
  ASSERT_TRUE(waitFor([&] {
    return count(db(), "SELECT COUNT(*) FROM subscriber_sends WHERE state = 'queued' AND attempts = 1") == 30;
  }));
  EXPECT_EQ(mails().size(), 30u);
  // The process dies in the middle of the batch, the second tries due: ten
  // were sent, five had been handed over, fifteen wait.
  area_.reset();
  ASSERT_TRUE(db().exec("UPDATE subscriber_sends SET next_at = 0"));
  ASSERT_TRUE(db().exec("UPDATE subscriber_sends SET state = 'sent' WHERE subscriber_seq <= 10"));
  ASSERT_TRUE(db().exec("UPDATE subscriber_sends SET state = 'sending' WHERE subscriber_seq BETWEEN 11 AND 15"));
  refuse({});
  restart();
  pass();
  ASSERT_TRUE(waitIdle());
  std::multiset<std::string> told;
  for (size_t i = 30; i < mails().size(); ++i) told.insert(mails()[i].to);
  std::set<std::string> expected;
  for (int i = 10; i < 30; ++i) expected.insert(numbered("s", i));
  EXPECT_EQ(std::set<std::string>(told.begin(), told.end()), expected);
  EXPECT_EQ(told.size(), expected.size());  // once each
  auto notices = area().notices(1);
  ASSERT_TRUE(notices);
  ASSERT_EQ(notices->size(), 1u);
  EXPECT_EQ((*notices)[0].Sent, 30);
  EXPECT_EQ((*notices)[0].Failed, 0);
}

TEST_F(SubscribersTest, ASubscriberRemovedWhileTheBatchIsUnderWayGetsNothingMore) {
  ASSERT_TRUE(area().setOpen(true));
  for (int i = 0; i < 20; ++i) subscribed(numbered("s", i));
  ASSERT_TRUE(waitMails(20));
  auto all = area().subscribers();
  ASSERT_TRUE(all);
  std::string removed;
  for (const SubscriberRow& r : *all) {
    if (r.Email == numbered("s", 12)) removed = r.ID;
  }
  // The lane is held inside the notice's first mail, the chunk read.
  gate(false);
  declarePublic("Slow checkout");
  pass();
  ASSERT_TRUE(held());
  ASSERT_TRUE(area().removeSubscriber(removed));
  gate(true);
  ASSERT_TRUE(waitIdle());
  std::multiset<std::string> told;
  for (size_t i = 20; i < mails().size(); ++i) told.insert(mails()[i].to);
  EXPECT_EQ(told.size(), 19u);  // once each
  EXPECT_EQ(std::set<std::string>(told.begin(), told.end()).size(), 19u);
  EXPECT_FALSE(told.contains(numbered("s", 12)));
}

TEST_F(SubscribersTest, AMailTurnedAwayIsTriedThreeTimesAMinuteApartThenCountedFailed) {
  ASSERT_TRUE(area().setOpen(true));
  subscribed("ok@example.com");
  subscribed("full@example.com");
  refuse({"full@example.com"});
  declarePublic("Queue backlog");
  const auto attempts = [&] {
    return count(db(),
                 "SELECT attempts FROM subscriber_sends s JOIN subscribers b ON b.seq = s.subscriber_seq "
                 "WHERE b.address = 'full@example.com'");
  };
  pass();
  ASSERT_TRUE(waitFor([&] { return attempts() == 1; }));
  pass();  // not due yet
  clock_ += 59;
  pass();
  std::this_thread::sleep_for(100ms);  // time for the lane to run, had it anything due
  EXPECT_EQ(attempts(), 1);
  clock_ += 1;
  pass();
  ASSERT_TRUE(waitFor([&] { return attempts() == 2; }));
  clock_ += 120;
  pass();
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(attempts(), 3);
  EXPECT_EQ(testsupport::texts(db(), "SELECT state || ': ' || error FROM subscriber_sends WHERE state <> 'sent'"),
            std::vector<std::string>{"failed: 421 4.3.0 try again later"});
  EXPECT_EQ(mailsTo("ok@example.com").size(), 2u);  // the confirmation and the notice, once
  auto notices = area().notices(1);
  ASSERT_TRUE(notices);
  EXPECT_EQ((*notices)[0].Sent, 1);
  EXPECT_EQ((*notices)[0].Failed, 1);
}

TEST_F(SubscribersTest, EventsOfTheWindowsThePageShowsAreToldOnceEachAndListedInTheFeed) {
  ASSERT_TRUE(area().setOpen(true));
  const int64_t now = clock_.seconds;
  // A public monitor, which the page shows, and one it does not.
  for (const auto& [id, shown] : {std::pair{"web", true}, std::pair{"db", false}}) {
    Monitor m;
    m.ID = id;
    m.Name = id;
    m.Kind = "heartbeat";
    m.IntervalS = 60;
    m.Public = shown;
    m.Enabled = true;
    ASSERT_TRUE(store_->put("monitor", m.ID, m));
  }
  const auto window = [&](const std::string& id, const std::string& title, int64_t start, int64_t end,
                          const std::string& monitor) {
    MaintenanceWindow w;
    w.Title = title;
    w.Description = "Writes pause for a minute.";
    w.Start = start;
    w.End = end;
    w.Monitors = {monitor};
    ASSERT_TRUE(prepareWindow(w, id, clock_.seconds, nullptr));
    ASSERT_TRUE(store_->put("maintenance", id, w));
  };
  window("w1", "Database upgrade", now + 3600, now + 7200, "web");
  window("w2", "Private work", now + 3600, now + 7200, "db");
  clock_ += 1;
  // Nobody subscribed yet: the feed lists it all the same.
  pass();
  Feed f = area().feed(clock_.seconds);
  ASSERT_EQ(f.Entries.size(), 1u);
  EXPECT_EQ(f.Entries[0].Title, "Maintenance scheduled: Database upgrade");
  EXPECT_EQ(f.Entries[0].Category, "maintenance");

  subscribed("a@example.com");
  const size_t before = mails().size();
  pass();  // told before: nothing
  clock_ = now + 3600;
  pass();
  pass();
  ASSERT_TRUE(waitIdle());
  ASSERT_EQ(mails().size(), before + 1);
  EXPECT_EQ(mails().back().subject, "[Status] Maintenance started: Database upgrade");
  EXPECT_NE(mails().back().body.find("Writes pause for a minute."), std::string::npos) << mails().back().body;
  EXPECT_EQ(mails().back().body.find("Private work"), std::string::npos);
  // A restart goes on from where the last pass read.
  clock_ = now + 7200;
  restart();
  pass();
  ASSERT_TRUE(waitIdle());
  ASSERT_EQ(mails().size(), before + 2);
  EXPECT_EQ(mails().back().subject, "[Status] Maintenance ended: Database upgrade");
  // One entry per span, with its newest event.
  f = area().feed(clock_.seconds);
  ASSERT_EQ(f.Entries.size(), 1u);
  EXPECT_EQ(f.Entries[0].Title, "Maintenance ended: Database upgrade");
  EXPECT_EQ(f.Entries[0].Published, now);
  EXPECT_EQ(f.Entries[0].Updated, now + 7200);

  // A window that started and ended while the server was stopped for more
  // than an hour is past news: nobody is told.
  window("w3", "Cache flush", now + 7300, now + 7400, "web");
  clock_ = now + 7200 + 2 * 3600;
  pass();
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(mails().size(), before + 2);
  // Fourteen days after its last event a window leaves the feed.
  EXPECT_TRUE(area().feed(now + 7200 + 15 * 86400).Entries.empty());
}

TEST_F(SubscribersTest, TheFeedListsWhatThePageShows) {
  const std::string shown = declarePublic("Checkout errors");
  ASSERT_TRUE(incidents_.CommentIncident(shown, "Bob Member", "internal: Bob looks"));
  ASSERT_TRUE(incidents_.DeclareIncident("Internal only", "sev2", "", "", "Bob Member", {}));
  const std::string old = declarePublic("Old outage");
  setStatus(old, "resolved");
  clock_ += 15 * 86400;
  setStatus(shown, "identified", "a bad deploy");

  const Feed f = area().feed(clock_.seconds);
  ASSERT_EQ(f.Entries.size(), 1u);
  EXPECT_EQ(f.Entries[0].Title, "Identified: Checkout errors");
  const std::string doc = atomFeed(f, clock_.seconds);
  EXPECT_EQ(doc.find("Bob"), std::string::npos) << doc;
  EXPECT_EQ(doc.find("internal"), std::string::npos) << doc;
  EXPECT_NE(doc.find("a bad deploy"), std::string::npos) << doc;
  EXPECT_EQ(f.Self, std::string(kURL) + "/status.atom");
  EXPECT_EQ(area().feed(clock_.seconds).ID, f.ID);  // one id for the feed
}

TEST_F(SubscribersTest, RetentionDropsSubscriptionsNeverConfirmed) {
  ASSERT_TRUE(area().setOpen(true));
  subscribed("kept@example.com");
  ASSERT_TRUE(area().Subscribe("gone@example.com", "10.0.0.5"));
  area().prune(clock_.clock.now());
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM subscribers"), 2);
  clock_ += kConfirmSeconds + 1;
  area().prune(clock_.clock.now());
  EXPECT_EQ(testsupport::texts(db(), "SELECT address FROM subscribers"), std::vector<std::string>{"kept@example.com"});
}

}  // namespace
}  // namespace tolvern
