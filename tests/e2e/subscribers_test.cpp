// Subscribers of the status page and its Atom feed through the real
// executable, with a real SMTP server (aiosmtpd) on loopback and the
// server's clock setting: the whole opt-in (the form's request, the mailed
// link, its page and button, a notice of a public incident, its unsubscribe
// link), a maintenance window told as it is scheduled, starts and ends, one
// answer for every state of an address with the limits of an hour per
// address and per client, and the feed as Debian's feedparser reads it,
// where no person's name appears, whatever kind of update made the news.
#include <regex>
#include <set>
#include <thread>

#include "../support/smtp_peer.h"
#include "api_client.h"

namespace e2e {
namespace {

using platform::json::Value;
using testsupport::ReceivedMail;
using testsupport::SmtpPeer;
using namespace std::chrono_literals;

constexpr const char* kFeedCheck = TESTSUPPORT_DIR "/feed_check.py";
constexpr const char* kBob = "Bob Member";

class Subscriptions : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(smtp_.ready()) << smtp_.log();
    const int port = freePort();
    clock_ = dir_.file("clock");
    setClockFile(clock_, 0);
    server_ = std::make_unique<Server>(
        ServerOptions{.env = adminEnv({{"TOLVERN_URL", "http://127.0.0.1:" + std::to_string(port)},
                                       {"TOLVERN_SMTP_HOST", "127.0.0.1"},
                                       {"TOLVERN_SMTP_PORT", std::to_string(smtp_.port())},
                                       {"TOLVERN_SMTP_FROM", "status@localhost"},
                                       {"TOLVERN_CLOCK_FILE", clock_}}),
                      .port = port});
    ASSERT_TRUE(server_->ready());
    admin_ = std::make_unique<Api>(
        *server_, bearer(newKey(Api(*server_, cookie(signIn(*server_, kAdminEmail, kAdminPassword))))));
    ASSERT_EQ(admin_->call("PUT", "/api/v1/settings/subscribers", R"({"open":true})").status, 200);
    // The person who runs the incidents, whose name must never reach the
    // public.
    ASSERT_EQ(
        admin_
            ->post(
                "/api/v1/users",
                platform::json::encode(platform::json::Ordered{
                    {"name", kBob}, {"email", "bob@example.com"}, {"password", "member-password"}, {"role", "member"}}))
            .status,
        200);
    bob_ = std::make_unique<Api>(
        *server_, bearer(newKey(Api(*server_, cookie(signIn(*server_, "bob@example.com", "member-password"))))));
  }

  Response subscribe(const std::string& address) {
    return post(server_->url("/status/subscribe"), platform::json::encode(platform::json::Ordered{{"email", address}}),
                {"Content-Type: application/json"});
  }
  // The mails to `to`, once there are at least `n` (15 s at most: the
  // notices' pass runs every five seconds).
  std::vector<ReceivedMail> mailsTo(const std::string& to, size_t n) {
    std::vector<ReceivedMail> out;
    for (auto until = std::chrono::steady_clock::now() + 15s;;) {
      out.clear();
      for (auto& m : smtp_.mails()) {
        if (m.to == std::vector<std::string>{to}) out.push_back(std::move(m));
      }
      if (out.size() >= n || std::chrono::steady_clock::now() > until) return out;
      std::this_thread::sleep_for(20ms);
    }
  }
  // The address of the link to `path` in a mail.
  static std::string linkIn(const ReceivedMail& m, const std::string& path) {
    std::smatch found;
    const std::regex link("(http://127\\.0\\.0\\.1:[0-9]+" + path + "\\?token=[A-Za-z0-9_-]{43})\r\n");
    return std::regex_search(m.data, found, link) ? found[1].str() : "";
  }
  // Follows a mailed link as a person does: its page, then its button.
  // Gives the page the button leads to.
  Response follow(const std::string& link, const std::string& pageTitle) {
    auto page = get(link);
    EXPECT_EQ(page.status, 200) << page.body;
    EXPECT_NE(page.body.find("<h1>" + pageTitle + "</h1>"), std::string::npos) << page.body;
    EXPECT_EQ(page.headers.get("Cache-Control"), "no-store");
    std::smatch action;
    if (!std::regex_search(page.body, action, std::regex("<form method=\"post\" action=\"([^\"]+)\">"))) {
      ADD_FAILURE() << "no button on " << page.body;
      return page;
    }
    return post(server_->url(action[1].str()), "");
  }
  // Subscribes `address` and confirms it through its mail.
  void subscribed(const std::string& address) {
    ASSERT_EQ(subscribe(address).status, 200);
    auto mails = mailsTo(address, 1);
    ASSERT_EQ(mails.size(), 1u);
    auto done = follow(linkIn(mails[0], "/status/confirm"), "Confirm your subscription");
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_NE(done.body.find("<h1>You are subscribed</h1>"), std::string::npos) << done.body;
  }
  std::vector<std::string> subscriberStates() {
    std::vector<std::string> out;
    for (const auto& s : json(admin_->get("/api/v1/subscribers"))) {
      out.push_back(s["email"].get<std::string>() + " " + s["state"].get<std::string>());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string declare(const std::string& title) {
    auto r = bob_->post("/api/v1/incidents", platform::json::encode(platform::json::Ordered{
                                                 {"title", title}, {"severity", "sev1"}, {"summary", "Bob's notes"}}));
    EXPECT_EQ(r.status, 200) << r.body;
    return json(r)["id"].get<std::string>();
  }
  void patch(const std::string& id, const platform::json::Ordered& body) {
    auto r = bob_->call("PATCH", "/api/v1/incidents/" + id, platform::json::encode(body));
    ASSERT_EQ(r.status, 200) << r.body;
  }

  SmtpPeer smtp_;
  TempDir dir_;
  std::string clock_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Api> admin_;
  std::unique_ptr<Api> bob_;
};

TEST_F(Subscriptions, FromTheFormToTheConfirmedMailsAndTheUnsubscribeLink) {
  auto r = subscribe("ann@example.com");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(json(r)["ok"].get<bool>());
  auto mails = mailsTo("ann@example.com", 1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].from, "status@localhost");
  EXPECT_NE(mails[0].data.find("Subject: [Status] Confirm your subscription\r\n"), std::string::npos) << mails[0].data;
  const std::string link = linkIn(mails[0], "/status/confirm");
  ASSERT_FALSE(link.empty()) << mails[0].data;
  // Opening the link changes nothing; its button confirms.
  ASSERT_EQ(get(link).status, 200);
  EXPECT_EQ(subscriberStates(), std::vector<std::string>{"ann@example.com pending"});
  auto confirmed = follow(link, "Confirm your subscription");
  ASSERT_EQ(confirmed.status, 200);
  EXPECT_NE(confirmed.body.find("<h1>You are subscribed</h1>"), std::string::npos) << confirmed.body;
  EXPECT_EQ(subscriberStates(), std::vector<std::string>{"ann@example.com confirmed"});
  subscribed("carl@example.com");

  // A public incident: its declaration, then a status change with its note.
  const std::string id = declare("Checkout errors");
  patch(id, {{"public", true}});
  patch(id, {{"status", "identified"}, {"note", "a bad deploy"}, {"notePublic", true}});
  std::vector<ReceivedMail> told;
  for (auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;) {
    told = mailsTo("ann@example.com", 2);
    if (told.back().data.find("a bad deploy") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(told.size(), 2u);
  ASSERT_NE(told.back().data.find("a bad deploy"), std::string::npos) << told.back().data;
  for (size_t i = 1; i < told.size(); ++i) {
    EXPECT_NE(told[i].data.find("Subject: [Status] "), std::string::npos) << told[i].data;
    EXPECT_NE(told[i].data.find("Checkout errors"), std::string::npos) << told[i].data;
    EXPECT_EQ(told[i].data.find("Bob"), std::string::npos) << told[i].data;
  }

  // The unsubscribe link of a notice ends them.
  const std::string leave = linkIn(told.back(), "/status/unsubscribe");
  ASSERT_FALSE(leave.empty()) << told.back().data;
  auto left = follow(leave, "Stop the updates");
  ASSERT_EQ(left.status, 200);
  EXPECT_NE(left.body.find("<h1>You are unsubscribed</h1>"), std::string::npos) << left.body;
  EXPECT_EQ(subscriberStates(), std::vector<std::string>{"carl@example.com confirmed"});
  EXPECT_EQ(get(leave).status, 404);  // the link has done its work

  const size_t annHad = mailsTo("ann@example.com", 0).size();
  const size_t carlHad = mailsTo("carl@example.com", 0).size();
  patch(id, {{"status", "resolved"}});
  auto carl = mailsTo("carl@example.com", carlHad + 1);
  ASSERT_EQ(carl.size(), carlHad + 1);
  EXPECT_NE(carl.back().data.find("Subject: [Status] Resolved: Checkout errors\r\n"), std::string::npos)
      << carl.back().data;
  EXPECT_EQ(mailsTo("ann@example.com", 0).size(), annHad);
  auto notices = json(admin_->get("/api/v1/subscriber-notices"));
  ASSERT_TRUE(notices.is_array() && !notices.empty()) << notices.dump();
  EXPECT_EQ(notices[0]["event"], "resolved");
  EXPECT_EQ(notices[0]["sent"], 1);
}

TEST_F(Subscriptions, MaintenanceIsToldAsItHappensAndListedInTheFeed) {
  subscribed("mia@example.com");
  const int64_t now = unixNow();
  auto created =
      admin_->post("/api/v1/maintenance",
                   platform::json::encode(platform::json::Ordered{{"title", "Database upgrade"},
                                                                  {"description", "Orders wait a few minutes."},
                                                                  {"start", now + 600},
                                                                  {"end", now + 1200},
                                                                  {"allMonitors", true}}));
  ASSERT_EQ(created.status, 200) << created.body;
  const struct {
    int64_t ahead;  // the server's clock, past the system's
    const char* subject;
  } steps[] = {
      {0, "Subject: [Status] Maintenance scheduled: Database upgrade\r\n"},
      {601, "Subject: [Status] Maintenance started: Database upgrade\r\n"},
      {1201, "Subject: [Status] Maintenance ended: Database upgrade\r\n"},
  };
  size_t n = 1;  // the confirmation
  for (const auto& step : steps) {
    SCOPED_TRACE(step.subject);
    setClockFile(clock_, step.ahead);
    auto mails = mailsTo("mia@example.com", ++n);
    ASSERT_EQ(mails.size(), n);
    EXPECT_NE(mails.back().data.find(step.subject), std::string::npos) << mails.back().data;
    EXPECT_NE(mails.back().data.find("Orders wait a few minutes."), std::string::npos);
  }

  auto parsed = run({kFeedCheck, dir_.writeFile("feed.xml", get(server_->url("/status.atom")).body)},
                    baseEnv(dir_.path()), dir_.path(), 30s, "/usr/bin/python3");
  ASSERT_EQ(parsed.status, 0) << parsed.err;
  auto feed = platform::json::parseFirst(parsed.out);
  ASSERT_TRUE(feed && feed->is_object()) << parsed.out;
  EXPECT_FALSE((*feed)["bozo"].get<bool>()) << (*feed)["bozo_exception"];
  ASSERT_EQ((*feed)["entries"].size(), 1u) << parsed.out;
  const Value& e = (*feed)["entries"][0];
  EXPECT_EQ(e["title"], "Maintenance ended: Database upgrade");
  EXPECT_EQ(e["categories"], Value::array({"maintenance"}));
  EXPECT_NE(e["content"][0]["value"].get<std::string>().find("Orders wait a few minutes."), std::string::npos);
}

TEST_F(Subscriptions, OneAnswerForEveryAddressAndTheLimitsOfAnHour) {
  // Ten requests of this client in the hour: a new address, a confirmed
  // one, one asked for again and again (three mails, then none), others.
  std::vector<Response> answers;
  answers.push_back(subscribe("dora@example.com"));
  auto dora = mailsTo("dora@example.com", 1);
  ASSERT_EQ(dora.size(), 1u);
  ASSERT_EQ(follow(linkIn(dora[0], "/status/confirm"), "Confirm your subscription").status, 200);
  answers.push_back(subscribe("dora@example.com"));
  for (const char* a : {"eve@example.com", "Eve@Example.com", "eve@example.com", "eve@example.com"}) {
    answers.push_back(subscribe(a));
  }
  for (const char* a : {"f1@example.com", "f2@example.com", "f3@example.com", "f4@example.com"}) {
    answers.push_back(subscribe(a));
  }
  ASSERT_EQ(answers.size(), 10u);
  for (const Response& a : answers) {
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, answers[0].body);
  }
  // The malformed are refused before they count.
  auto malformed = subscribe("not an address");
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(errorOf(malformed), "Enter an e-mail address such as name@example.com");
  auto eleventh = subscribe("g@example.com");
  EXPECT_EQ(eleventh.status, 429);
  EXPECT_EQ(errorOf(eleventh), "too many subscription requests from your address, try again in an hour");

  // 2 to dora (the link, "already subscribed"), 3 to eve, 4 others.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       smtp_.mails().size() < 9 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(300ms);  // room for a mail that should not come
  EXPECT_EQ(smtp_.mails().size(), 9u);
  dora = mailsTo("dora@example.com", 2);
  ASSERT_EQ(dora.size(), 2u);
  EXPECT_NE(dora[1].data.find("Subject: [Status] You are already subscribed\r\n"), std::string::npos);
  EXPECT_FALSE(linkIn(dora[1], "/status/unsubscribe").empty()) << dora[1].data;
  auto eve = mailsTo("eve@example.com", 3);
  ASSERT_EQ(eve.size(), 3u);
  // Each mail replaced the link before: only the last one works.
  EXPECT_EQ(post(linkIn(eve[0], "/status/confirm"), "").status, 404);
  EXPECT_EQ(get(linkIn(eve[1], "/status/confirm")).status, 404);
  EXPECT_EQ(get(linkIn(eve[2], "/status/confirm")).status, 200);
  EXPECT_EQ(subscriberStates(),
            (std::vector<std::string>{"dora@example.com confirmed", "eve@example.com pending", "f1@example.com pending",
                                      "f2@example.com pending", "f3@example.com pending", "f4@example.com pending"}));

  // An hour on, both limits have room again.
  setClockFile(clock_, 3601);
  auto later = subscribe("eve@example.com");
  EXPECT_EQ(later.status, 200);
  EXPECT_EQ(later.body, answers[0].body);
  EXPECT_EQ(mailsTo("eve@example.com", 4).size(), 4u);

  // Closed by an administrator: refused, and the page is told not to offer
  // the form.
  ASSERT_EQ(admin_->call("PUT", "/api/v1/settings/subscribers", R"({"open":false})").status, 200);
  auto closed = subscribe("h@example.com");
  EXPECT_EQ(closed.status, 403);
  EXPECT_EQ(errorOf(closed), "this status page does not take subscriptions");
  EXPECT_EQ(get(server_->url("/status/subscribe")).body, "{\"available\":false}\n");
}

TEST_F(Subscriptions, TheFeedAsFeedparserReadsItCarriesNoName) {
  // Every kind of change a person makes to a public incident, all by Bob:
  // what is public shows, what is internal does not, his name never.
  struct Change {
    const char* kind;
    std::string path;  // under the incident: "" for a patch, else "/comments"
    platform::json::Ordered body;
    const char* text;  // what it writes
    bool shown;
  };
  const std::string bobID = [&] {
    for (const auto& u : json(admin_->get("/api/v1/users"))) {
      if (u["name"] == kBob) return u["id"].get<std::string>();
    }
    return std::string();
  }();
  const Change changes[] = {
      {"status change", "", {{"status", "identified"}}, "status investigating to identified", true},
      {"status change with a public note",
       "",
       {{"status", "monitoring"}, {"note", "fix deployed"}, {"notePublic", true}},
       "fix deployed",
       true},
      {"internal note", "", {{"note", "Bob watches the graphs"}}, "watches the graphs", false},
      {"comment on the status page",
       "/comments",
       {{"text", "all regions recover"}, {"public", true}},
       "all regions recover",
       true},
      {"internal comment", "/comments", {{"text", "Bob suspects the cache"}}, "suspects the cache", false},
      {"new lead", "", {{"lead", bobID}}, "lead:", false},
      {"new comms", "", {{"comms", bobID}}, "comms:", false},
      {"rename", "", {{"title", "Checkout errors in the EU"}}, "renamed", false},
      {"summary", "", {{"summary", "Bob's internal summary"}}, "internal summary", false},
      {"post-mortem", "", {{"postmortem", "Bob's post-mortem draft"}}, "post-mortem draft", false},
  };
  ASSERT_FALSE(bobID.empty());
  const std::string id = declare("Checkout errors");
  patch(id, {{"public", true}});
  for (const Change& c : changes) {
    SCOPED_TRACE(c.kind);
    if (c.path.empty()) {
      patch(id, c.body);
    } else {
      ASSERT_EQ(bob_->post("/api/v1/incidents/" + id + c.path, platform::json::encode(c.body)).status, 200);
    }
  }
  const std::string odd = declare("Login <b>slow</b> & \"odd\"");
  patch(odd, {{"public", true}});
  patch(odd, {{"status", "resolved"}});
  declare("Secret project");  // never public

  auto r = get(server_->url("/status.atom"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Content-Type"), "application/atom+xml; charset=utf-8");
  EXPECT_EQ(r.body.find("Bob"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("Secret project"), std::string::npos) << r.body;
  const std::string status = get(server_->url("/status.json")).body;
  EXPECT_EQ(status.find("Bob"), std::string::npos) << status;

  const std::string file = dir_.writeFile("feed.xml", r.body);
  auto parsed = run({kFeedCheck, file}, baseEnv(dir_.path()), dir_.path(), 30s, "/usr/bin/python3");
  ASSERT_EQ(parsed.status, 0) << parsed.err;
  auto feed = platform::json::parseFirst(parsed.out);
  ASSERT_TRUE(feed && feed->is_object()) << parsed.out;
  const Value& f = *feed;
  EXPECT_FALSE(f["bozo"].get<bool>()) << f["bozo_exception"];
  EXPECT_EQ(f["version"], "atom10");
  EXPECT_EQ(f["title"], "Service status");
  EXPECT_TRUE(f["id"].get<std::string>().starts_with("urn:uuid:")) << f["id"];
  ASSERT_EQ(f["entries"].size(), 2u) << parsed.out;
  std::set<std::string> titles;
  for (const auto& e : f["entries"]) {
    titles.insert(e["title"].get<std::string>());
    EXPECT_TRUE(e["id"].get<std::string>().starts_with("urn:uuid:")) << e["id"];
    EXPECT_EQ(e["categories"], Value::array({"incident"}));
    EXPECT_EQ(e["link"], server_->url("/status"));
    EXPECT_FALSE(e["updated"].get<std::string>().empty());
  }
  EXPECT_EQ(titles,
            (std::set<std::string>{"Monitoring: Checkout errors in the EU", "Resolved: Login <b>slow</b> & \"odd\""}));
  for (const auto& e : f["entries"]) {
    if (e["title"] != "Monitoring: Checkout errors in the EU") continue;
    const std::string content = e["content"][0]["value"].get<std::string>();
    EXPECT_NE(content.find("declared sev1: Checkout errors"), std::string::npos) << content;
    for (const Change& c : changes) {
      EXPECT_EQ(content.find(c.text) != std::string::npos, c.shown) << c.kind << ": " << content;
    }
  }
  // The same ids on the next read.
  auto again = run({kFeedCheck, dir_.writeFile("again.xml", get(server_->url("/status.atom")).body)},
                   baseEnv(dir_.path()), dir_.path(), 30s, "/usr/bin/python3");
  ASSERT_EQ(again.status, 0) << again.err;
  auto second = platform::json::parseFirst(again.out);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["id"], f["id"]);
  std::set<std::string> ids, idsAgain;
  for (const auto& e : f["entries"]) ids.insert(e["id"].get<std::string>());
  for (const auto& e : (*second)["entries"]) idsAgain.insert(e["id"].get<std::string>());
  EXPECT_EQ(ids, idsAgain);
}

}  // namespace
}  // namespace e2e
