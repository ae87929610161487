// Channel tests against real peers on loopback: a real SMTP server (aiosmtpd)
// receives the test mail with its exact headers and body and refuses one of
// two addresses; webhook receivers record each format's request; a redirect
// is the answer and its target is never visited; the address guard refuses
// loopback by address and by name unless the channel allows it; a disabled
// channel can still be tested; the channels' rules choose which of them a
// broadcast note reaches. The delivery queue against real receivers: a
// webhook that refuses connections, then answers 503, then 200 gets the note
// once with every attempt recorded and counted in the metrics; one that
// answers 400 is not asked again; a server killed with SIGKILL in the middle
// of a storm sends, once restarted, every note that had not been delivered,
// each under the id it had.
#include <signal.h>

#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "../support/http_receiver.h"
#include "../support/smtp_peer.h"
#include "../support/stalled_peer.h"
#include "api_client.h"

namespace e2e {
namespace {

using platform::json::Value;
using testsupport::HttpReceiver;
using testsupport::Reply;
using testsupport::SmtpPeer;
using testsupport::StalledPeer;
using namespace std::chrono_literals;

// Tests in the fixture create a channel through the API, call its test endpoint and compare the
// answer with what a loopback peer recorded. The endpoint answers once the delivery has ended, so
// the peers' records are read straight after it, without waiting. The mail peer has to run before
// the server, which takes its port from the environment. The last two tests start their own
// servers instead, because they stop them while deliveries are still hanging.
constexpr const char* kTestSentence = "This is a test from Tolvern. If you can read this, the channel works.";

class Channels : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(smtp_.ready()) << smtp_.log();
    // POSIX zone strings count hours west of UTC, so "XYZ-3" lies three hours east. The Date
    // header must therefore end in +0300 whatever zone the machine is in.
    server_ =
        std::make_unique<Server>(ServerOptions{.env = adminEnv({{"TOLVERN_SMTP_HOST", "127.0.0.1"},
                                                                {"TOLVERN_SMTP_PORT", std::to_string(smtp_.port())},
                                                                {"TOLVERN_SMTP_FROM", "tolvern@localhost"},
                                                                {"TZ", "XYZ-3"}})});
    ASSERT_TRUE(server_->ready());
    // The password sign-in gives a session cookie, the cookie is used once to make a key, and
    // every later request bears that key.
    admin_ = std::make_unique<Api>(
        *server_, bearer(newKey(Api(*server_, cookie(signIn(*server_, kAdminEmail, kAdminPassword))))));
  }

  // Creates a channel and gives its id.
  std::string create(const platform::json::Ordered& channel) {
    auto r = admin_->post("/api/v1/channels", platform::json::encode(channel));
    // ASSERT macros need a void function, so a failure here is recorded and the helper goes on.
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = json(r);
    // An answer without a string id gives "", and the caller's own status check then fails as
    // well.
    return v.is_object() && v["id"].is_string() ? v["id"].get<std::string>() : "";
  }
  Response test(const std::string& id) { return admin_->post("/api/v1/channels/" + id + "/test", ""); }
  // `allowPrivate` has no default because the receivers listen on loopback: each test has to say
  // whether the guard lets it through.
  std::string webhook(const std::string& url, bool allowPrivate, const std::string& format = "json",
                      bool enabled = true) {
    return create({{"kind", "webhook"},
                   {"target", url},
                   {"format", format},
                   {"allowPrivate", allowPrivate},
                   {"enabled", enabled}});
  }

  // The peer refuses the address listed here. Members are destroyed in reverse order, so the
  // client goes first, then the server, and both peers outlive the server that talks to them.
  SmtpPeer smtp_{{"nobody@example.com"}};
  HttpReceiver rx_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Api> admin_;
};

TEST_F(Channels, TestMailArrivesWithItsExactHeadersAndBody) {
  auto r = test(create({{"kind", "email"}, {"target", "ops@example.com"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  auto mails = smtp_.mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].from, "tolvern@localhost");
  EXPECT_EQ(mails[0].to, std::vector<std::string>{"ops@example.com"});
  // Brackets, dots and the plus sign are escaped to stand for themselves. Only the date and time
  // may vary; seconds may begin with 6 to admit a leap second.
  const std::regex shape(
      "From: tolvern@localhost\r\n"
      "To: ops@example.com\r\n"
      "Subject: \\[Tolvern\\] Test notification\r\n"
      "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
      "20[0-9][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] \\+0300\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "\r\n"
      "This is a test from Tolvern\\. If you can read this, the channel works\\.\r\n");
  // regex_match has to cover the whole mail, so an additional header or a missing final line break
  // fails too.
  EXPECT_TRUE(std::regex_match(mails[0].data, shape)) << mails[0].data;
}

TEST_F(Channels, OnlyTheRefusedAddressIsReported) {
  auto r = test(create({{"kind", "email"}, {"target", "ops@example.com, nobody@example.com"}}));
  // One refused recipient makes the whole test a 400, although the mail still goes out to the
  // other one.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(errorOf(r), "550 5.1.1 <nobody@example.com>: mailbox unavailable");
  auto mails = smtp_.mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].to, std::vector<std::string>{"ops@example.com"});
}

TEST_F(Channels, EachWebhookFormatAsTheReceiverSeesIt) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string format;
    std::string contentType;
    Headers extra;
    std::string body;  // empty: the note's JSON, checked member by member
  };
  const Case cases[] = {
      {"slack",
       "application/json",
       {},
       R"({"text":"[Tolvern] Test notification\n)" + std::string(kTestSentence) + "\"}"},
      {"discord",
       "application/json",
       {},
       R"({"content":"[Tolvern] Test notification\n)" + std::string(kTestSentence) +
           R"(","allowed_mentions":{"parse":[]}})"},
      {"ntfy",
       "text/plain",
       {{"Title", "[Tolvern] Test notification"}, {"Priority", "3"}, {"Tags", "test_tube"}},
       kTestSentence},
      {"json", "application/json", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const int port = rx_.listen(Reply{.status = "204 No Content"});
    auto r = test(webhook(HttpReceiver::url(port, "/hook?k=1"), true, c.format));
    ASSERT_EQ(r.status, 200) << r.body;
    auto got = rx_.requestsTo(port);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].target, "/hook?k=1");
    EXPECT_EQ(got[0].header("Content-Type"), c.contentType);
    for (const auto& [name, value] : c.extra) EXPECT_EQ(got[0].header(name), value) << name;
    if (!c.body.empty()) {
      EXPECT_EQ(got[0].body, c.body);
      continue;
    }
    auto note = platform::json::parseFirst(got[0].body);
    ASSERT_TRUE(note && note->is_object()) << got[0].body;
    std::vector<std::string> keys;
    for (const auto& [k, _] : note->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "kind", "title", "message", "time"}));
    EXPECT_EQ((*note)["status"], "test");
    EXPECT_EQ((*note)["kind"], "alert");
    EXPECT_EQ((*note)["title"], "test");
    EXPECT_EQ((*note)["message"], "");
    EXPECT_GT((*note)["time"].get<int64_t>(), 1700000000);
  }
}

TEST_F(Channels, ARedirectIsTheAnswerAndIsNotFollowed) {
  const int inside = rx_.listen(Reply{});
  const int redirecting =
      rx_.listen(Reply{.status = "302 Found", .headers = {{"Location", HttpReceiver::url(inside, "/admin")}}});
  auto r = test(webhook(HttpReceiver::url(redirecting), true));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(errorOf(r), "The webhook answered 302 Found");
  EXPECT_EQ(rx_.requestsTo(redirecting).size(), 1u);
  // Connections are counted rather than requests, so even opening one to the target without
  // sending anything would fail.
  EXPECT_EQ(rx_.connections(inside), 0u);
}

TEST_F(Channels, TheGuardRefusesLoopbackUnlessAllowed) {
  const int port = rx_.listen(Reply{});
  const std::string p = std::to_string(port);
  struct Case {
    std::string url;
    bool allowPrivate;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + p + "/", false, 400, "Not allowed: that address is on an internal network"},
      {"http://localhost:" + p + "/", false, 400, "Not allowed: that address is on an internal network"},
      {"http://[::ffff:127.0.0.1]:" + p + "/", false, 400, "Not allowed: that address is on an internal network"},
      {"http://localhost:" + p + "/", true, 200, ""},
  };
  for (const auto& c : cases) {
    auto r = test(webhook(c.url, c.allowPrivate));
    EXPECT_EQ(r.status, c.status) << c.url << " " << r.body;
    EXPECT_EQ(errorOf(r), c.error) << c.url;
  }
  // The four cases share one port, so a total of one proves that the three refusals came before
  // any connection was made.
  EXPECT_EQ(rx_.connections(port), 1u) << "only the allowed channel reached the receiver";
}

TEST_F(Channels, ADisabledChannelCanBeTestedAndUnknownOnesAreNotFound) {
  const int port = rx_.listen(Reply{});
  auto r = test(webhook(HttpReceiver::url(port), true, "json", false));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(rx_.requestsTo(port).size(), 1u);

  auto missing = test("0123456789abcdef01");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"error\":\"not found\"}\n");
}

// Channel tests waiting on a webhook that never answers hold no thread: a
// sign-in, which needs a hashing thread, is served at once meanwhile.
TEST(ChannelTests, WaitingOnAPeerHoldsUpNoSignIn) {
  HttpReceiver rx;
  const int hung = rx.listen(Reply{.hang = true});
  Server s({.env = adminEnv()});
  ASSERT_TRUE(s.ready());
  Api admin(s, bearer(newKey(Api(s, cookie(signIn(s, kAdminEmail, kAdminPassword))))));
  auto r = admin.post("/api/v1/channels",
                      R"({"kind":"webhook","target":")" + HttpReceiver::url(hung) + R"(","allowPrivate":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = json(r)["id"].get<std::string>();
  constexpr size_t kTests = 30;  // more than there are hashing threads
  std::vector<std::future<Response>> tests;
  for (size_t i = 0; i < kTests; ++i) {
    // Without launch::async a call could be deferred until get(), and the wait below would see no
    // requests.
    tests.push_back(std::async(std::launch::async, [&admin, id] { return admin.post("/api/v1/channels/" + id + "/test", ""); }));
  }
  // The sign-in is timed only once all the tests are hanging; earlier, it might find threads free
  // merely because few had started.
  EXPECT_TRUE(rx.waitForRequests(kTests, 10s)) << rx.requestsTo(hung).size() << " tests reached the webhook";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(signIn(s, kAdminEmail, kAdminPassword).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // The stop has to come before get(), which would otherwise wait on deliveries that the webhook
  // never answers.
  ASSERT_TRUE(s.stop().has_value());  // the tests end with the server
  for (auto& t : tests) t.get();
}

// Channel tests waiting on an SMTP server that greets and then stalls and on
// a webhook that never answers: the stop ends them with "shutting down" and
// stays within its ten seconds.
TEST(ChannelShutdown, StalledPeersCannotHoldUpTheStop) {
  StalledPeer smtp("220 stalled.example ESMTP\r\n");
  HttpReceiver rx;
  const int hung = rx.listen(Reply{.hang = true});
  Server s({.env = adminEnv({{"TOLVERN_SMTP_HOST", "127.0.0.1"}, {"TOLVERN_SMTP_PORT", std::to_string(smtp.port())}})});
  ASSERT_TRUE(s.ready());
  Api admin(s, bearer(newKey(Api(s, cookie(signIn(s, kAdminEmail, kAdminPassword))))));
  auto made = [&](const std::string& body) {
    auto r = admin.post("/api/v1/channels", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return json(r)["id"].get<std::string>();
  };
  const std::string mail = made(R"({"kind":"email","target":"ops@example.com"})");
  const std::string hook =
      made(R"({"kind":"webhook","target":")" + HttpReceiver::url(hung) + R"(","allowPrivate":true})");
  std::vector<std::future<Response>> tests;
  // The lambda copies the id, since the list it comes from is gone after the loop while the
  // requests still run.
  for (const auto& id : {mail, mail, hook, hook}) {
    tests.push_back(std::async(std::launch::async, [&admin, id] { return admin.post("/api/v1/channels/" + id + "/test", ""); }));
  }
  // Waits up to 5 s (500 times 10 ms) for two deliveries to reach each peer. A signal sent sooner
  // could stop the server with nothing stalled.
  for (int i = 0; i < 500 && (smtp.connections() < 2 || rx.requestsTo(hung).size() < 2); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(smtp.connections(), 2u);
  ASSERT_EQ(rx.requestsTo(hung).size(), 2u);

  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.process().signal(SIGTERM));
  // Waiting longer than the 10 s allowed lets a slow stop be told apart from one that never ends.
  auto status = s.process().wait(20s);
  ASSERT_TRUE(status.has_value()) << "still running 20 s after SIGTERM";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(*status, 0) << s.process().stderrText();
  for (auto& t : tests) {
    auto r = t.get();
    // A request cut off by the stop may have no HTTP status; one that was answered must give the
    // shutdown text.
    if (r.status != 0) {
      EXPECT_EQ(errorOf(r), "Shutting down") << r.status << " " << r.body;
    }
  }
}

// Three channels with different rules and a real webhook receiver each: a
// pager for critical alerts only, a team channel for alerts tagged "web"
// (and incidents), and one without a rule. A critical alert tagged db, an
// info alert tagged web and a sev1 incident each reach the channels their
// rules choose; a critical alert tagged web, which every rule takes, comes
// last, and once it has arrived everywhere nothing else came. A rule that
// breaks its own rules is refused naming the field.
TEST_F(Channels, RulesChooseWhichChannelsANoteReaches) {
  const int pager = rx_.listen(Reply{});
  const int team = rx_.listen(Reply{});
  const int all = rx_.listen(Reply{});
  auto channel = [&](const std::string& name, int port, const platform::json::Ordered& rule) {
    platform::json::Ordered c{{"name", name},          {"kind", "webhook"}, {"target", HttpReceiver::url(port)},
                              {"format", "json"},      {"allowPrivate", true}, {"enabled", true}};
    if (!rule.is_null()) c["rule"] = rule;
    return create(c);
  };
  channel("pager", pager, {{"minSeverity", "critical"}, {"incidents", false}});
  const std::string teamID = channel("team", team, {{"tags", {"Web"}}});
  channel("all", all, nullptr);
  Value stored;
  for (const auto& c : json(admin_->get("/api/v1/channels"))) {
    if (c["id"] == teamID) stored = c;
  }
  EXPECT_EQ(stored["rule"], Value::parse(R"({"minSeverity":"","tags":["web"],"incidents":true})"));

  // What each receiver got, as "kind:status:title".
  auto got = [&](int port) {
    std::vector<std::string> out;
    for (const auto& r : rx_.requestsTo(port)) {
      Value note = Value::parse(r.body);
      out.push_back(note["kind"].get<std::string>() + ":" + note["status"].get<std::string>() + ":" +
                    note["title"].get<std::string>());
    }
    return out;
  };
  auto raise = [&](const platform::json::Ordered& body) {
    auto r = admin_->post("/api/v1/alerts", platform::json::encode(body));
    ASSERT_EQ(r.status, 200) << r.body;
  };
  // Each note waits until the channel without a rule has it, so that the
  // channels' deliveries of one note are over before the next is sent.
  auto waitFor = [&](int port, size_t n) {
    for (int i = 0; i < 200 && rx_.requestsTo(port).size() < n; ++i) std::this_thread::sleep_for(50ms);
    return rx_.requestsTo(port).size();
  };

  ASSERT_NO_FATAL_FAILURE(raise({{"key", "db"}, {"summary", "db down"}, {"severity", "critical"}, {"tags", {"DB"}}}));
  ASSERT_EQ(waitFor(all, 1), 1u);
  ASSERT_NO_FATAL_FAILURE(raise({{"key", "slow"}, {"summary", "web slow"}, {"severity", "info"}, {"tags", {"web"}}}));
  ASSERT_EQ(waitFor(all, 2), 2u);
  auto declared = admin_->post("/api/v1/incidents", R"({"title":"Checkout down","severity":"sev1"})");
  ASSERT_EQ(declared.status, 200) << declared.body;
  ASSERT_EQ(waitFor(all, 3), 3u);
  ASSERT_NO_FATAL_FAILURE(
      raise({{"key", "web"}, {"summary", "web down"}, {"severity", "critical"}, {"tags", {"web", "eu"}}}));
  ASSERT_EQ(waitFor(all, 4), 4u);
  ASSERT_EQ(waitFor(pager, 2), 2u);
  ASSERT_EQ(waitFor(team, 3), 3u);

  EXPECT_EQ(got(pager), (std::vector<std::string>{"alert:firing:db down", "alert:firing:web down"}));
  EXPECT_EQ(got(team), (std::vector<std::string>{"alert:firing:web slow", "incident:declared:Checkout down",
                                                 "alert:firing:web down"}));
  EXPECT_EQ(got(all), (std::vector<std::string>{"alert:firing:db down", "alert:firing:web slow",
                                                "incident:declared:Checkout down", "alert:firing:web down"}));
  // The receivers read the alert's tags in the json body.
  EXPECT_EQ(Value::parse(rx_.requestsTo(pager)[0].body)["tags"], Value::parse(R"(["db"])"));

  // The acknowledgement of the critical db alert shows no severity but
  // still reaches the pager, as its alert did.
  std::string dbAlert;
  for (const auto& a : json(admin_->get("/api/v1/alerts?status=open"))) {
    if (a["key"] == "ext:db") dbAlert = a["id"].get<std::string>();
  }
  ASSERT_EQ(admin_->post("/api/v1/alerts/" + dbAlert + "/ack", "").status, 200);
  ASSERT_EQ(waitFor(pager, 3), 3u);
  EXPECT_EQ(got(pager).back(), "alert:acked:db down");

  const struct {
    const char* rule;
    const char* error;
  } refused[] = {
      {R"({"minSeverity":"page"})", "Rule.minSeverity must be info, warning or critical, or empty for any"},
      {R"({"tags":["db","a b"]})", "Rule.tags: a tag is 1-64 letters, digits, -, _, . or : (not \"a b\")"},
      {R"({"tags":"db"})", "Invalid request"},
  };
  for (const auto& r : refused) {
    auto answer = admin_->post("/api/v1/channels", R"({"kind":"webhook","target":"https://hooks.example/x","rule":)" +
                                                       std::string(r.rule) + "}");
    EXPECT_EQ(answer.status, 400) << r.rule;
    EXPECT_EQ(errorOf(answer), r.error) << r.rule;
  }
  // A monitor's tags and a raise's are refused the same way.
  std::string many;
  for (int i = 0; i < 21; ++i) many += (i ? ",\"t" : "\"t") + std::to_string(i) + "\"";
  const struct {
    const char* path;
    std::string body;
    const char* error;
  } tagged[] = {
      {"/api/v1/monitors", R"({"name":"db","kind":"tcp","target":"db:5432","tags":["db","x y"]})",
       "Tags: a tag is 1-64 letters, digits, -, _, . or : (not \"x y\")"},
      {"/api/v1/monitors", R"({"name":"db","kind":"tcp","target":"db:5432","tags":[)" + many + "]}",
       "Tags may hold at most 20 tags"},
      {"/api/v1/alerts", R"({"summary":"s","tags":["ok","caf\u00e9"]})",
       "Tags: a tag is 1-64 letters, digits, -, _, . or : (not \"caf\u00e9\")"},
  };
  for (const auto& t : tagged) {
    auto answer = admin_->post(t.path, t.body);
    EXPECT_EQ(answer.status, 400) << t.body;
    EXPECT_EQ(errorOf(answer), t.error) << t.body;
  }
  EXPECT_EQ(json(admin_->get("/api/v1/monitors")), Value::array()) << "no monitor was stored";
}

bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);  // the server works on its own threads
  }
  return true;
}

// A server whose clock the test moves (TOLVERN_CLOCK_FILE), with an
// administrator's API key, a metrics token, and a webhook receiver.
class Deliveries : public testing::Test {
 protected:
  void SetUp() override { start(); }
  void start(const std::string& dataDir = "") {
    setClockFile(clockFile_, ahead_);
    server_ = std::make_unique<Server>(ServerOptions{
        .env = adminEnv({{"TOLVERN_CLOCK_FILE", clockFile_}, {"TOLVERN_METRICS_TOKEN", "scrape"}}),
        .dataDir = dataDir});
    ASSERT_TRUE(server_->ready());
    if (key_.empty()) key_ = newKey(Api(*server_, cookie(signIn(*server_, kAdminEmail, kAdminPassword))));
    api_ = std::make_unique<Api>(*server_, bearer(key_));
  }
  // Moves the server's clock `by` seconds on.
  void advance(int64_t by) {
    ahead_ += by;
    setClockFile(clockFile_, ahead_);
  }
  std::string hook(const std::string& name, int port) {
    auto r = api_->post("/api/v1/channels", platform::json::encode(platform::json::Ordered{
                                                 {"name", name},
                                                 {"kind", "webhook"},
                                                 {"target", HttpReceiver::url(port, "/hook")},
                                                 {"allowPrivate", true},
                                                 {"enabled", true}}));
    EXPECT_EQ(r.status, 200) << r.body;
    return json(r)["id"].get<std::string>();
  }
  void raise(const std::string& key, const std::string& summary) {
    auto r = api_->post("/api/v1/alerts", platform::json::encode(platform::json::Ordered{
                                              {"key", key}, {"summary", summary}, {"severity", "critical"}}));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  Value deliveries(const std::string& channel) {
    return json(api_->get("/api/v1/channels/" + channel + "/deliveries"));
  }
  size_t attempts(const std::string& channel) { return deliveries(channel)["attempts"].size(); }

  TempDir tmp_;
  std::string clockFile_ = tmp_.file("clock");
  int64_t ahead_ = 0;
  std::unique_ptr<Server> server_;
  std::string key_;
  std::unique_ptr<Api> api_;
  HttpReceiver rx_;
};

// Refused, then 503, then 200: each failure waits its retry time (10 s, then
// 30 s on the server's clock, which the test moves on), the note arrives
// once per attempt with the same id, ends delivered, and every attempt is
// there to see, newest first, and in the metrics.
TEST_F(Deliveries, RefusedThen503Then200IsDeliveredOnceWithEveryAttempt) {
  const int port = freePort();  // nothing listens there yet
  const std::string channel = hook("flaky", port);
  raise("db", "db down");
  ASSERT_TRUE(eventually([&] { return attempts(channel) == 1; }, 10s)) << deliveries(channel);
  Value first = deliveries(channel)["attempts"][0];
  EXPECT_EQ(first["outcome"], "retrying");
  EXPECT_EQ(first["status"], 0);
  EXPECT_NE(first["error"].get<std::string>(), "");
  EXPECT_EQ(first["retryAt"].get<int64_t>() - first["time"].get<int64_t>(), 10);
  EXPECT_EQ(deliveries(channel)["queued"], 1);

  rx_.listen(Reply{.status = "503 Service Unavailable"}, port);
  advance(10);
  ASSERT_TRUE(eventually([&] { return attempts(channel) == 2; }, 10s)) << deliveries(channel);
  Value second = deliveries(channel)["attempts"][0];
  EXPECT_EQ(second["outcome"], "retrying");
  EXPECT_EQ(second["status"], 503);
  EXPECT_EQ(second["error"], "the webhook answered 503 Service Unavailable");
  EXPECT_EQ(second["retryAt"].get<int64_t>() - second["time"].get<int64_t>(), 30);

  rx_.route(port, "/hook", Reply{.status = "200 OK"});
  advance(30);
  ASSERT_TRUE(eventually([&] { return attempts(channel) == 3; }, 10s)) << deliveries(channel);
  Value shown = deliveries(channel);
  EXPECT_EQ(shown["queued"], 0);
  EXPECT_EQ(shown["attempts"][0]["outcome"], "delivered");
  EXPECT_EQ(shown["attempts"][0]["status"], 200);
  EXPECT_EQ(shown["attempts"][0]["delivery"], first["delivery"]);

  auto got = rx_.requestsTo(port);
  ASSERT_EQ(got.size(), 2u);
  for (const auto& r : got) {
    EXPECT_EQ(r.header("X-Tolvern-Delivery"), first["delivery"]);
    auto note = platform::json::parseFirst(r.body).value_or(Value());
    EXPECT_EQ(note["id"], first["delivery"]);
    EXPECT_EQ(note["title"], "db down");
  }
  auto metrics = get(server_->url("/metrics"), {"Authorization: Bearer scrape"});
  // promtool finds no fault in the series; their lack of HELP lines (its
  // status 3) is the only note it may make.
  TempDir dir;
  const std::string file = dir.writeFile("metrics.txt", metrics.body);
  auto checked = run({"-c", "promtool check metrics < " + file}, baseEnv(dir.path()), dir.path(), 30s, "sh");
  EXPECT_TRUE(checked.status == 0 || checked.status == 3) << checked.status << ": " << checked.err << checked.out;
  std::istringstream notes(checked.out + checked.err);
  for (std::string line; std::getline(notes, line);) {
    EXPECT_NE(line.find(" no help text"), std::string::npos) << line;
  }
  for (const char* line : {"tolvern_deliveries_total{channel=\"flaky\",outcome=\"delivered\"} 1\n",
                           "tolvern_deliveries_total{channel=\"flaky\",outcome=\"retrying\"} 2\n",
                           "tolvern_deliveries_total{channel=\"flaky\",outcome=\"failed\"} 0\n",
                           "tolvern_deliveries_queued{channel=\"flaky\"} 0\n"}) {
    EXPECT_NE(metrics.body.find(line), std::string::npos) << line << metrics.body;
  }
}

// A 400 is final: recorded as failed, and never asked again, however late:
// a later note, sent after the first's retry time would have come, arrives
// alone.
TEST_F(Deliveries, A400IsNotTriedAgain) {
  const int port = rx_.listen(Reply{.status = "400 Bad Request"});
  const std::string channel = hook("strict", port);
  raise("db", "db down");
  ASSERT_TRUE(eventually([&] { return attempts(channel) == 1; }, 10s));
  Value shown = deliveries(channel);
  EXPECT_EQ(shown["queued"], 0);
  EXPECT_EQ(shown["attempts"][0]["outcome"], "failed");
  EXPECT_EQ(shown["attempts"][0]["status"], 400);
  EXPECT_EQ(shown["attempts"][0]["error"], "the webhook answered 400 Bad Request");
  advance(3600);
  raise("api", "api down");
  ASSERT_TRUE(rx_.waitForRequests(2, 10s));
  ASSERT_TRUE(eventually([&] { return attempts(channel) == 2; }, 10s));
  std::this_thread::sleep_for(500ms);  // anything else would come with it
  auto got = rx_.requestsTo(port);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(platform::json::parseFirst(got[1].body).value_or(Value())["title"], "api down");
}

// SIGKILL while a slow receiver (100 ms an answer) works through a storm:
// after the restart every note arrives, each under one id of its own. A
// delivery in flight at the kill, or whose answer came in the last
// milliseconds before it, may come again with the same id (here at most
// twice the channel's four); counted by id, each note arrives exactly once.
TEST_F(Deliveries, KilledInAStormEachNoteArrivesOnceByItsId) {
  const int port = rx_.listen(Reply{.status = "204 No Content", .delay = 100ms});
  const std::string channel = hook("slow", port);
  constexpr int kNotes = 120;
  for (int i = 0; i < kNotes; ++i) raise("storm-" + std::to_string(i), "storm " + std::to_string(i));
  ASSERT_TRUE(rx_.waitForRequests(12, 20s));
  ASSERT_LT(rx_.requestsTo(port).size(), static_cast<size_t>(kNotes)) << "the storm ended before the kill";
  ASSERT_TRUE(server_->process().signal(SIGKILL));
  ASSERT_TRUE(server_->process().wait(10s).has_value());
  const size_t beforeRestart = rx_.requestsTo(port).size();
  const std::string dataDir = server_->dataDir();
  auto killed = std::move(server_);  // keeps its folder until the end
  start(dataDir);

  std::map<std::string, std::set<std::string>> titlesByID;
  auto distinct = [&] {
    titlesByID.clear();
    for (const auto& r : rx_.requestsTo(port)) {
      auto note = platform::json::parseFirst(r.body).value_or(Value());
      titlesByID[r.header("X-Tolvern-Delivery")].insert(note.value("title", ""));
    }
    return titlesByID.size();
  };
  ASSERT_TRUE(eventually([&] { return distinct() == kNotes; }, 60s)) << distinct() << " of " << kNotes;
  ASSERT_TRUE(eventually([&] { return deliveries(channel)["queued"] == 0; }, 10s));
  std::set<std::string> titles;
  for (const auto& [id, seen] : titlesByID) {
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{18}-0"))) << id;
    EXPECT_EQ(seen.size(), 1u) << id << " carried two notes";
    titles.insert(*seen.begin());
  }
  EXPECT_EQ(titles.size(), static_cast<size_t>(kNotes));
  const size_t total = rx_.requestsTo(port).size();
  EXPECT_LE(total - kNotes, 2 * 4u) << beforeRestart << " before the restart, " << total << " in all";
}

}  // namespace
}  // namespace e2e
