// Alerts end to end against the real executable: a raise reaches the topic
// "alerts" and a webhook channel, and the lifecycle routes answer as they
// should; the generic endpoint's cases; listing and snoozing rules; twenty
// concurrent raises of one key; the Alertmanager endpoint with several
// alerts; the generic and the Alertmanager endpoint when the database
// refuses a write; escalation through two steps and a repeat driven by the
// server's clock setting, paging on the personal topic and by mail over a
// real SMTP server; a real Alertmanager posting its webhooks, a group of
// 1,200 alerts over 1 MiB among them, and its repeats of one occurrence,
// which are not counted, while a new startsAt is; long inbound texts clipped, not
// refused, on both endpoints; a storm of alerts towards a channel that never
// answers, with the server's descriptors counted and /healthz answering; the
// bound on outbound connections; and the Alertmanager body limit.
#include <dirent.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "../support/http_receiver.h"
#include "../support/smtp_peer.h"
#include "../support/stalled_peer.h"
#include "api_client.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using platform::json::Ordered;
using platform::json::Value;
using testsupport::HttpReceiver;
using testsupport::Reply;
using testsupport::SmtpPeer;
using testsupport::StalledPeer;

// Polls `ok` every 50 ms until it holds or the timeout passes.
bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds timeout) {
  // The condition is tried before the deadline is looked at, so it runs at least once even with a
  // zero timeout, and a slow call can overrun the limit. The steady clock keeps a change of the
  // system time from shortening or stretching the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);  // the server works on its own schedule
  }
  return true;
}

// A missing member, a value of another type or a non-object all give the empty string. A failed
// request then shows up as a failed comparison instead of a JSON exception, but a check against ""
// can't tell an absent member from an empty one.
std::string str(const Value& v, const char* key) {
  return v.is_object() && v.contains(key) && v[key].is_string() ? v[key].get<std::string>() : "";
}

class AlertsE2E : public testing::Test {
 protected:
  void start(Env extra = {}) {
    extra["TOLVERN_CLOCK_FILE"] = clockFile_;
    setClock(0);
    server_ = std::make_unique<Server>(ServerOptions{.env = adminEnv(extra)});
    ASSERT_TRUE(server_->ready());
    key_ = newKey(Api(*server_, cookie(signIn(*server_, kAdminEmail, kAdminPassword))));
    api_ = std::make_unique<Api>(*server_, bearer(key_));
  }
  void setClock(int64_t ahead) { setClockFile(clockFile_, ahead); }
  // A real Alertmanager on loopback whose one receiver posts to the
  // server's endpoint with the API key; it groups by alert name and sends a
  // group a second after it forms. `repeat` is how soon it sends a firing
  // group again; `alsoTo` a second webhook of the receiver, which gets every
  // notification too.
  void startAlertmanager(const std::string& repeat = "1h", bool sendResolved = true, const std::string& alsoTo = "") {
    const char* bin = "/usr/bin/prometheus-alertmanager";
    ASSERT_EQ(::access(bin, X_OK), 0) << "prometheus-alertmanager is missing: run scripts/install-deps.sh";
    const int port = freePort();
    const std::string config = amDir_.writeFile(
        "am.yml",
        "route:\n"
        "  receiver: tolvern\n"
        "  group_by: ['alertname']\n"
        "  group_wait: 1s\n"
        "  group_interval: 1s\n"
        "  repeat_interval: " +
            repeat +
            "\n"
        "receivers:\n"
        "  - name: tolvern\n"
        "    webhook_configs:\n"
        "      - url: " +
            server_->url("/api/v1/integrations/alertmanager") +
            "\n"
            "        send_resolved: " +
            (sendResolved ? "true" : "false") +
            "\n"
            "        http_config:\n"
            "          authorization:\n"
            "            credentials: " +
            key_ + "\n" +
            (alsoTo.empty() ? "" : "      - url: " + alsoTo + "\n        send_resolved: " +
                                       (sendResolved ? "true" : "false") + "\n"));
    am_ = std::make_unique<Process>(
        std::vector<std::string>{"--config.file=" + config, "--storage.path=" + amDir_.file("data"),
                                 "--web.listen-address=127.0.0.1:" + std::to_string(port), "--cluster.listen-address="},
        baseEnv(amDir_.path()), amDir_.path(), bin);
    amBase_ = "http://127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(eventually([&] { return get(amBase_ + "/-/ready").status == 200; }, 20s)) << am_->stderrText();
  }
  // Rows of the alerts table with the given source, read from the
  // database file: more than any list reply holds.
  int64_t storedAlerts(const std::string& source) {
    sqlite3* db = nullptr;
    int64_t n = -1;
    if (sqlite3_open_v2((server_->dataDir() + "/tolvern.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM alerts WHERE source = ?", -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, source.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
  }
  Value raise(const Ordered& body, long status = 200) {
    auto r = api_->post("/api/v1/alerts", platform::json::encode(body));
    EXPECT_EQ(r.status, status) << r.body;
    return json(r);
  }
  Value alert(const std::string& id) { return json(api_->get("/api/v1/alerts/" + id)); }
  Value alerts(const std::string& query = "") { return json(api_->get("/api/v1/alerts" + query)); }
  // The alert of `key`, newest first; null when there is none.
  Value byKey(const std::string& key) {
    for (const auto& a : alerts("?status=all&limit=500")) {
      if (str(a, "key") == key) return a;
    }
    return Value();
  }
  std::vector<std::string> entries(const std::string& id) {
    std::vector<std::string> out;
    Value a = alert(id);
    if (a.contains("timeline")) {
      for (const auto& e : a["timeline"]) out.push_back(str(e, "kind") + "|" + str(e, "actor") + "|" + str(e, "text"));
    }
    return out;
  }
  Value messages(const std::string& topic) { return json(api_->get("/api/v1/topics/" + topic + "/messages")); }
  std::string createUser(const std::string& name, const std::string& email) {
    auto r = api_->post("/api/v1/users", platform::json::encode(Ordered{
                                             {"name", name}, {"email", email}, {"password", "a-long-password"},
                                             {"role", "member"}}));
    EXPECT_EQ(r.status, 200) << r.body;
    return str(json(r), "id");
  }
  std::string createDoc(const std::string& collection, const Ordered& body) {
    auto r = api_->post("/api/v1/" + collection, platform::json::encode(body));
    EXPECT_EQ(r.status, 200) << r.body;
    return str(json(r), "id");
  }

  TempDir tmp_;
  std::string clockFile_ = tmp_.file("clock");
  std::unique_ptr<Server> server_;
  std::string key_;
  std::unique_ptr<Api> api_;
  TempDir amDir_;
  std::unique_ptr<Process> am_;
  std::string amBase_;
};

// Three changes of state, raise, acknowledge and resolve, each add one message to the topic and
// one webhook request. The refused calls and the second resolve must add none, which the final
// counts of three confirm.
TEST_F(AlertsE2E, ARaiseReachesTheTopicAndAChannelThenTheLifecycle) {
  HttpReceiver rx;
  const int hook = rx.listen(Reply{.status = "204 No Content"});
  start({{"TOLVERN_URL", "http://ops.example"}});
  createDoc("channels", {{"kind", "webhook"}, {"target", HttpReceiver::url(hook)}, {"allowPrivate", true}, {"enabled", true}});

  Value raised = raise({{"key", "db"}, {"summary", "db down"}, {"detail", "timeout"}, {"severity", "critical"}});
  const std::string id = str(raised, "id");
  EXPECT_EQ(raised["new"], true);
  // The webhook is delivered apart from the reply to the raise, so it has to be waited for before
  // its body is read.
  ASSERT_TRUE(rx.waitForRequests(1, 10s));
  // An unparsable body becomes null, and the checks below then fail on empty strings without
  // throwing.
  Value note = platform::json::parseFirst(rx.requestsTo(hook)[0].body).value_or(Value());
  EXPECT_EQ(str(note, "status"), "firing");
  EXPECT_EQ(str(note, "title"), "db down");
  EXPECT_EQ(str(note, "message"), "CRITICAL: db down\ntimeout");
  EXPECT_EQ(str(note, "severity"), "critical");
  EXPECT_EQ(str(note, "link"), "http://ops.example/#alerts");
  Value published = messages("alerts");
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(str(published[0], "title"), "[Tolvern] Alert: db down");
  EXPECT_EQ(published[0]["priority"], 5);

  Value a = alert(id);
  // The generic endpoint stores the key with the prefix "ext:", so lookups through byKey need the
  // prefixed form, although the raise sent plain "db".
  EXPECT_EQ(str(a, "key"), "ext:db");
  EXPECT_EQ(str(a, "source"), "api");
  EXPECT_EQ(str(a, "status"), "firing");

  EXPECT_EQ(api_->post("/api/v1/alerts/" + id + "/ack", "").body, "{\"ok\":true}\n");
  // Acknowledging twice is an error, while resolving twice below succeeds both times. Snoozing is
  // refused here because the alert is already acknowledged.
  auto again = api_->post("/api/v1/alerts/" + id + "/ack", "");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(errorOf(again), "Only a firing alert can be acknowledged");
  auto snooze = api_->post("/api/v1/alerts/" + id + "/snooze", "{}");
  EXPECT_EQ(errorOf(snooze), "Only a firing alert can be snoozed");
  EXPECT_EQ(api_->post("/api/v1/alerts/" + id + "/resolve", "").status, 200);
  EXPECT_EQ(api_->post("/api/v1/alerts/" + id + "/resolve", "").status, 200);
  EXPECT_EQ(api_->post("/api/v1/alerts/nope/resolve", "").status, 404);
  EXPECT_EQ(api_->get("/api/v1/alerts/nope").body, "{\"error\":\"not found\"}\n");
  // Comparing the complete list also proves that the refused calls and the repeated resolve left
  // no entry behind.
  EXPECT_EQ(entries(id), (std::vector<std::string>{"created|api|db down", "acked|Admin|acknowledged",
                                                   "resolved|Admin|resolved"}));

  // Requests are picked by position, so this relies on the notifications arriving in the order of
  // the changes: 0 is the raise, 1 the acknowledgement, 2 the resolve.
  ASSERT_TRUE(rx.waitForRequests(3, 10s));
  Value acked = platform::json::parseFirst(rx.requestsTo(hook)[1].body).value_or(Value());
  Value resolved = platform::json::parseFirst(rx.requestsTo(hook)[2].body).value_or(Value());
  EXPECT_EQ(str(acked, "status"), "acked");
  EXPECT_EQ(str(acked, "message"), "Acknowledged by Admin: db down");
  // Only the acknowledgement goes out without link and severity; the resolve below carries the
  // link again.
  EXPECT_FALSE(acked.contains("link"));
  EXPECT_FALSE(acked.contains("severity"));
  EXPECT_EQ(str(resolved, "message"), "Resolved: db down");
  EXPECT_EQ(str(resolved, "link"), "http://ops.example/#alerts");
  EXPECT_EQ(messages("alerts").size(), 3u);
  EXPECT_EQ(api_->get("/api/v1/alerts").status, 200);
  EXPECT_EQ(request("GET", server_->url("/api/v1/alerts")).status, 401);
}

// A summary with mentions, a disguised link, a line break and non-ASCII
// letters reaches a Slack, a Discord and an ntfy channel: the chat texts
// neither ping nor hide the link, and the ntfy title is one valid header,
// so that the notification arrives.
TEST_F(AlertsE2E, ChatAndNtfyChannelsGetSafeTextsOfAnyTitle) {
  HttpReceiver rx;
  start();
  std::map<std::string, int> hooks;
  for (const char* format : {"slack", "discord", "ntfy"}) {
    hooks[format] = rx.listen(Reply{.status = "204 No Content"});
    createDoc("channels", {{"kind", "webhook"},
                           {"target", HttpReceiver::url(hooks[format])},
                           {"format", format},
                           {"allowPrivate", true},
                           {"enabled", true}});
  }
  raise({{"key", "disk"}, {"summary", "\u00dcberlauf <!channel> @everyone\r\n<http://evil|[good](http://evil)>"}});
  ASSERT_TRUE(rx.waitForRequests(3, 10s));

  auto slack = platform::json::parseFirst(rx.requestsTo(hooks["slack"])[0].body).value_or(Value());
  EXPECT_TRUE(str(slack, "text").starts_with(
      "[Tolvern] Alert: \u00dcberlauf &lt;!channel&gt; @everyone\r\n&lt;http://evil|[good](http://evil)&gt;\n"))
      << str(slack, "text");
  auto discord = platform::json::parseFirst(rx.requestsTo(hooks["discord"])[0].body).value_or(Value());
  EXPECT_TRUE(str(discord, "content").starts_with(
      "[Tolvern] Alert: \u00dcberlauf <!channel> @everyone\r\n<http://evil|[good\\](http://evil)>\n"))
      << str(discord, "content");
  EXPECT_EQ(discord["allowed_mentions"], Value::parse(R"({"parse":[]})"));
  const auto ntfy = rx.requestsTo(hooks["ntfy"])[0];
  // "[Tolvern] Alert: Überlauf <!channel> @everyone <http://evil|[good](http://evil)>"
  EXPECT_EQ(ntfy.header("Title"),
            "=?UTF-8?B?W1RvbHZlcm5dIEFsZXJ0OiDDnGJlcmxhdWYgPCFjaGFubmVsPiBAZXZlcnlv?= "
            "=?UTF-8?B?bmUgPGh0dHA6Ly9ldmlsfFtnb29kXShodHRwOi8vZXZpbCk+?=");
}

TEST_F(AlertsE2E, TheGenericEndpoint) {
  start();
  // Without a key the summary takes its place, giving "ext:disk full". The second raise therefore
  // meets the same open alert, reports new as false and brings the count to 2.
  Value disk = raise({{"summary", "disk full"}});
  EXPECT_EQ(disk["new"], true);
  EXPECT_EQ(raise({{"summary", "disk full"}})["new"], false);
  Value a = alert(str(disk, "id"));
  EXPECT_EQ(str(a, "key"), "ext:disk full");
  EXPECT_EQ(a["count"], 2);

  // With nothing but a key, the summary falls back to the prefixed key, the source to "api" and
  // the severity to "warning".
  Value x = alert(str(raise({{"key", "x"}}), "id"));
  EXPECT_EQ(str(x, "summary"), "ext:x");
  EXPECT_EQ(str(x, "source"), "api");
  EXPECT_EQ(str(x, "severity"), "warning");

  EXPECT_EQ(raise({{"key", "y"}, {"status", "firing"}, {"source", "manual"}})["new"], true);
  EXPECT_EQ(str(byKey("ext:y"), "source"), "manual");

  // Resolving a key with no open alert is a success that creates nothing.
  auto none = api_->post("/api/v1/alerts", R"({"key":"never","status":"resolved"})");
  EXPECT_EQ(none.body, "{\"ok\":true}\n");
  EXPECT_TRUE(byKey("ext:never").is_null());
  // The source sent with a resolve becomes the actor of the timeline entry, here "cron", though
  // the alert itself was raised by "api".
  EXPECT_EQ(api_->post("/api/v1/alerts", R"({"key":"x","status":"resolved","source":"cron"})").status, 200);
  EXPECT_EQ(str(byKey("ext:x"), "status"), "resolved");
  EXPECT_EQ(entries(str(x, "id")).back(), "resolved|cron|resolved");

  const struct {
    const char* body;
    long status;
    const char* error;
  } refused[] = {
      {R"({"detail":"no key"})", 400, "Send a key or a summary"},
      {R"({"key":"z","policy":"no-such-policy"})", 400, "Unknown escalation policy"},
      {R"({"key":5})", 400, "Invalid request"},
      {"not json", 400, "Invalid request"},
  };
  for (const auto& c : refused) {
    auto r = api_->post("/api/v1/alerts", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(errorOf(r), c.error) << c.body;
  }
  // The request with the unknown policy did carry a valid key, so this shows that the policy is
  // checked before anything is stored.
  EXPECT_TRUE(byKey("ext:z").is_null());
}

TEST_F(AlertsE2E, ListingLimitsFiltersAndSnoozeLengths) {
  start();
  for (int i = 0; i < 101; ++i) {
    // GCC 12 at -O3 takes "k" + to_string(i) for an overlapping copy of
    // 2^63 bytes (a false -Wrestrict in its string insert).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    const std::string key = "k" + std::to_string(i);
#pragma GCC diagnostic pop
    raise({{"key", key}});
  }
  const std::pair<const char*, size_t> limits[] = {
      {"", 100}, {"?limit=0", 100}, {"?limit=501", 100}, {"?limit=-3", 100}, {"?limit=x", 100},
      {"?limit=500", 101}, {"?limit=7", 7}};
  for (const auto& [query, want] : limits) EXPECT_EQ(alerts(query).size(), want) << query;
  EXPECT_EQ(api_->get("/api/v1/alerts?status=resolved").body, "[]\n");
  EXPECT_EQ(alerts("?status=other&limit=500").size(), 101u);
  EXPECT_FALSE(alerts("?limit=1")[0].contains("timeline"));

  const std::string id = str(byKey("ext:k0"), "id");
  const std::pair<std::string, std::string> snoozes[] = {
      {"", "snoozed for 30m0s"},           {R"({"minutes":0})", "snoozed for 30m0s"},
      {R"({"minutes":1441})", "snoozed for 30m0s"}, {R"({"minutes":-5})", "snoozed for 30m0s"},
      {R"({"minutes":1})", "snoozed for 1m0s"},     {R"({"minutes":90})", "snoozed for 1h30m0s"},
      {"garbage", "snoozed for 30m0s"},             {R"({"minutes":1440})", "snoozed for 24h0m0s"},
  };
  for (const auto& [body, text] : snoozes) {
    EXPECT_EQ(api_->post("/api/v1/alerts/" + id + "/snooze", body).status, 200) << body;
    EXPECT_EQ(entries(id).back(), "snoozed|Admin|" + text) << body;
  }
  Value a = alert(id);
  EXPECT_EQ(a["nextAt"], a["snoozeUntil"]);
  EXPECT_EQ(a["snoozeUntil"].get<int64_t>() - a["timeline"].back()["time"].get<int64_t>(), 86400);
}

TEST_F(AlertsE2E, TwentyConcurrentRaisesOfOneKeyMakeOneAlert) {
  start();
  std::atomic<int> created{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&] {
      // A starting gate: each thread reports in and spins until all twenty have, so the posts
      // overlap instead of running one after another as the threads are created.
      ready.fetch_add(1);
      while (ready.load() < 20) std::this_thread::yield();
      auto r = api_->post("/api/v1/alerts", R"({"key":"same","summary":"burst"})");
      if (r.status == 200 && json(r)["new"] == true) created.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  // One request creates the alert and the other nineteen only add to its count, giving 20. The
  // single timeline entry and the single topic message show that duplicates are neither logged nor
  // announced.
  EXPECT_EQ(created.load(), 1);
  Value open = alerts("?status=open");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0]["count"], 20);
  EXPECT_EQ(entries(str(open[0], "id")).size(), 1u);
  EXPECT_EQ(messages("alerts").size(), 1u);
}

// Builds one element of the "alerts" array. An empty fingerprint makes the server derive the key
// from the labels instead.
Ordered amAlert(const std::string& status, const Ordered& labels, const Ordered& annotations,
                const std::string& fingerprint) {
  return {{"status", status}, {"labels", labels}, {"annotations", annotations}, {"fingerprint", fingerprint},
          {"startsAt", "2026-12-21T10:00:00Z"}};
}

TEST_F(AlertsE2E, AnAlertmanagerNotificationOfSeveralAlerts) {
  start();
  const std::string am = "/api/v1/integrations/alertmanager";
  Ordered body{{"version", "4"},
               {"status", "firing"},
               {"receiver", "tolvern"},
               {"alerts",
                {amAlert("firing", {{"alertname", "HighLoad"}, {"instance", "host1"}}, Ordered::object(), ""),
                 amAlert("firing", {{"alertname", "DiskFull"}, {"severity", "page"}},
                         {{"summary", "disk 98%"}, {"description", "on /var"}}, "0123456789abcdef"),
                 amAlert("firing", {{"severity", "critical"}}, Ordered::object(), "fedcba9876543210"),
                 amAlert("resolved", {{"alertname", "Gone"}}, Ordered::object(), "1111111111111111")}}};
  auto r = api_->post(am, platform::json::encode(body));
  EXPECT_EQ(r.body, "{\"processed\":3}\n");

  const struct {
    const char* key;
    const char* summary;
    const char* detail;
    const char* severity;
  } want[] = {
      {"am:HighLoad/host1", "HighLoad", "", "warning"},
      {"am:0123456789abcdef", "disk 98%", "on /var", "warning"},
      {"am:fedcba9876543210", "am:fedcba9876543210", "", "critical"},
  };
  for (const auto& w : want) {
    Value a = byKey(w.key);
    ASSERT_FALSE(a.is_null()) << w.key;
    EXPECT_EQ(str(a, "summary"), w.summary);
    EXPECT_EQ(str(a, "detail"), w.detail);
    EXPECT_EQ(str(a, "severity"), w.severity);
    EXPECT_EQ(str(a, "source"), "alertmanager");
  }
  EXPECT_TRUE(byKey("am:1111111111111111").is_null());

  // The same notification resolving one of them: the others are repeats of
  // the occurrences already counted (the same startsAt).
  body["alerts"][1]["status"] = "resolved";
  EXPECT_EQ(api_->post(am, platform::json::encode(body)).body, "{\"processed\":2}\n");
  EXPECT_EQ(str(byKey("am:0123456789abcdef"), "status"), "resolved");
  EXPECT_EQ(entries(str(byKey("am:0123456789abcdef"), "id")).back(), "resolved|alertmanager|resolved");
  EXPECT_EQ(byKey("am:HighLoad/host1")["count"], 1);
  // A later startsAt is a new occurrence of the open alert.
  body["alerts"][0]["startsAt"] = "2026-12-21T10:05:00Z";
  EXPECT_EQ(api_->post(am, platform::json::encode(body)).body, "{\"processed\":2}\n");
  EXPECT_EQ(byKey("am:HighLoad/host1")["count"], 2);
  EXPECT_EQ(byKey("am:fedcba9876543210")["count"], 1);

  // A policy that no longer exists refuses the whole request.
  const std::string policy =
      createDoc("policies", {{"name", "p"}, {"steps", Ordered::array({Ordered{{"users", Ordered::array()}}})}});
  ASSERT_EQ(api_->call("DELETE", "/api/v1/policies/" + policy).status, 200);
  Ordered fresh{{"alerts", {amAlert("firing", {{"alertname", "New"}}, Ordered::object(), "")}}};
  auto refused = api_->post(am + "?policy=" + policy, platform::json::encode(fresh));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(errorOf(refused), "Unknown escalation policy");
  EXPECT_TRUE(byKey("am:New/").is_null());
  EXPECT_EQ(errorOf(api_->post(am, R"({"alerts":"no"})")), "Invalid request");
}

// A storage failure for one element: the rest are still processed, and the
// answer is 500 so that Alertmanager sends the notification again, which
// deduplication makes safe.
TEST_F(AlertsE2E, AnAlertmanagerElementThatCannotBeStoredAnswers500) {
  start();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((server_->dataDir() + "/tolvern.db").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  auto exec = [db](const char* sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
  };
  exec("CREATE TRIGGER readonly BEFORE INSERT ON alerts WHEN NEW.key = 'am:broken' "
       "BEGIN SELECT RAISE(ABORT, 'attempt to write a readonly database'); END");
  const std::string body = platform::json::encode(
      Ordered{{"alerts",
               {amAlert("firing", Ordered::object(), Ordered::object(), "aaaa"),
                amAlert("firing", Ordered::object(), Ordered::object(), "broken"),
                amAlert("firing", Ordered::object(), Ordered::object(), "bbbb")}}});
  auto r = api_->post("/api/v1/integrations/alertmanager", body);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(errorOf(r), "attempt to write a readonly database");
  EXPECT_FALSE(byKey("am:aaaa").is_null());
  EXPECT_FALSE(byKey("am:bbbb").is_null());

  exec("DROP TRIGGER readonly");
  sqlite3_close(db);
  // The notification sent again repeats the stored occurrences: their counts
  // stay as they were.
  EXPECT_EQ(api_->post("/api/v1/integrations/alertmanager", body).body, "{\"processed\":3}\n");
  EXPECT_EQ(byKey("am:aaaa")["count"], 1);
  EXPECT_EQ(byKey("am:broken")["count"], 1);
}

// The generic endpoint when the database refuses the change: a raise and a
// resolution each answer 500 with the database's error, so that the sender
// tries again; the same requests succeed once the database takes writes.
TEST_F(AlertsE2E, TheGenericEndpointAnswers500WhenItCannotStore) {
  start();
  const std::string open = str(raise({{"key", "open"}}), "id");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((server_->dataDir() + "/tolvern.db").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  auto exec = [db](const char* sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
  };
  exec("CREATE TRIGGER no_insert BEFORE INSERT ON alerts "
       "BEGIN SELECT RAISE(ABORT, 'attempt to write a readonly database'); END");
  exec("CREATE TRIGGER no_update BEFORE UPDATE ON alerts "
       "BEGIN SELECT RAISE(ABORT, 'attempt to write a readonly database'); END");
  const char* bodies[] = {R"({"key":"fresh","summary":"disk full"})", R"({"key":"open"})",
                          R"({"key":"open","status":"resolved"})"};
  for (const char* b : bodies) {
    auto r = api_->post("/api/v1/alerts", b);
    EXPECT_EQ(r.status, 500) << b << ": " << r.body;
    EXPECT_EQ(errorOf(r), "attempt to write a readonly database") << b;
  }
  exec("DROP TRIGGER no_insert");
  exec("DROP TRIGGER no_update");
  sqlite3_close(db);
  EXPECT_EQ(raise({{"key", "fresh"}, {"summary", "disk full"}})["new"], true);
  EXPECT_EQ(api_->post("/api/v1/alerts", bodies[2]).body, "{\"ok\":true}\n");
  EXPECT_EQ(str(alert(open), "status"), "resolved");
}

// Two steps and a repeat, the server's clock moved ahead by the setting for
// tests: step 1 pages Ann at the first pass, step 2 pages Ben five minutes
// later, and step 1 comes again after the thirty-minute repeat; after the
// acknowledgement nobody is paged.
TEST_F(AlertsE2E, EscalationThroughTwoStepsAndARepeat) {
  // The mail server has to be up before start, because its port goes into the server's
  // environment.
  SmtpPeer smtp;
  ASSERT_TRUE(smtp.ready()) << smtp.log();
  start({{"TOLVERN_SMTP_HOST", "127.0.0.1"},
         {"TOLVERN_SMTP_PORT", std::to_string(smtp.port())},
         {"TOLVERN_SMTP_FROM", "tolvern@localhost"}});
  EXPECT_EQ(api_->get("/api/v1/oncall").body, "[]\n");
  const std::string ann = createUser("Ann", "ann@example.com");
  const std::string ben = createUser("Ben", "ben@example.com");
  // With a single member, Ben is both the current and the next person on call, whatever the time
  // at which the test runs.
  const std::string rota = createDoc("schedules", {{"name", "rota"}, {"members", {ben}}, {"rotationHours", 24}});
  // The ten-minute delay of the first step isn't waited for: step 1 runs with the clock at 0, and
  // again 30 minutes after step 2, not 40. The due times are therefore 0, 5 and 5 + 30 = 35
  // minutes, which the clock settings below follow.
  const std::string policy = createDoc(
      "policies", {{"name", "db"},
                   {"steps", {Ordered{{"delayMin", 10}, {"users", {ann}}},
                              Ordered{{"delayMin", 5}, {"users", {ann}}, {"schedules", {rota}}}}},
                   {"repeatMin", 30}});
  // A step without users still writes its timeline entry but pages nobody, so this alert can
  // reveal a pass without disturbing the page counts.
  const std::string witnessPolicy =
      createDoc("policies", {{"name", "witness"}, {"steps", {Ordered{{"users", Ordered::array()}}}}});
  Value oncall = json(api_->get("/api/v1/oncall"));
  ASSERT_EQ(oncall.size(), 1u);
  EXPECT_EQ(str(oncall[0], "userId"), ben);
  EXPECT_EQ(str(oncall[0], "user"), "Ben");
  EXPECT_EQ(str(oncall[0], "next"), "Ben");

  const std::string id = str(raise({{"key", "db"}, {"summary", "db down"}, {"policy", policy}}), "id");
  // The personal topic is named "u-" followed by the user's id, not the user's name.
  auto pages = [&](const std::string& user) { return messages("u-" + user).size(); };
  auto escalated = [&] {
    size_t n = 0;
    for (const auto& e : entries(id)) n += e.starts_with("escalated|");
    return n;
  };
  ASSERT_TRUE(eventually([&] { return escalated() == 1; }, 15s));
  EXPECT_EQ(entries(id).back(), "escalated|tolvern|step 1: notified Ann");
  EXPECT_EQ(pages(ann), 1u);
  EXPECT_EQ(pages(ben), 0u);
  ASSERT_TRUE(eventually([&] { return smtp.mails().size() == 1; }, 10s));
  EXPECT_EQ(smtp.mails()[0].to, std::vector<std::string>{"ann@example.com"});
  EXPECT_NE(smtp.mails()[0].data.find("Subject: [Tolvern] Alert: db down"), std::string::npos);
  // The field holds the zero-based index of the step to run next: 1 after the first step, and back
  // to 0 after the second because the policy repeats.
  EXPECT_EQ(alert(id)["step"], 1);

  setClock(5 * 60);
  ASSERT_TRUE(eventually([&] { return escalated() == 2; }, 15s));
  // Ann is named in the step directly, and Ben comes in through the schedule he is on call for.
  EXPECT_EQ(entries(id).back(), "escalated|tolvern|step 2: notified Ann, Ben");
  EXPECT_EQ(pages(ben), 1u);
  EXPECT_EQ(alert(id)["step"], 0);

  setClock(35 * 60);
  ASSERT_TRUE(eventually([&] { return escalated() == 3; }, 15s));
  EXPECT_EQ(entries(id).back(), "escalated|tolvern|step 1: notified Ann");
  // One page each from step 1, step 2 and the repeated step 1.
  EXPECT_EQ(pages(ann), 3u);

  // The acknowledgement must come before the clock moves. Step 2 would be due again at 35 + 5 = 40
  // minutes, so at 45 an alert still firing would page once more.
  ASSERT_EQ(api_->post("/api/v1/alerts/" + id + "/ack", "").status, 200);
  setClock(45 * 60);
  // A second alert due at once shows when the next pass has run.
  const std::string witness = str(raise({{"key", "witness"}, {"policy", witnessPolicy}}), "id");
  // Two entries mean created and escalated. Without this proof that a pass ran at 45 minutes, the
  // unchanged counts below could simply have been read too early.
  ASSERT_TRUE(eventually([&] { return entries(witness).size() == 2; }, 15s));
  EXPECT_EQ(escalated(), 3u);
  EXPECT_EQ(pages(ann), 3u);
  EXPECT_EQ(str(alert(id), "status"), "acked");
  // Zero means that no further escalation is scheduled.
  EXPECT_EQ(alert(id)["nextAt"], 0);
}

// RFC 3339 in UTC, `offset` seconds from now.
std::string rfc3339(int64_t offset) {
  std::time_t t = std::time(nullptr) + offset;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  // The result has 20 characters, as in "2026-12-21T10:00:00Z", so it fits the buffer with its
  // terminating null.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A real Alertmanager with one webhook receiver pointing at the server with
// an API key, fed through its own API: two alerts of one group arrive in one
// notification, each raised once with its key, summary and severity, and
// both are resolved when Alertmanager resolves them.
TEST_F(AlertsE2E, ARealAlertmanager) {
  start();
  ASSERT_NO_FATAL_FAILURE(startAlertmanager());
  const std::string& base = amBase_;
  Process& am = *am_;

  const std::string startsAt = rfc3339(0);
  // The alerts start now: Alertmanager sends a group at once, without its
  // wait, for an alert that started longer than the wait ago, and could
  // then send the first alert alone before the second joins its group.
  auto feed = [&](const std::string& endsAt) {
    Ordered list = Ordered::array();
    for (const auto& [instance, severity] : {std::pair{"host1", "critical"}, std::pair{"host2", "page"}}) {
      Ordered a{{"labels", {{"alertname", "HighLoad"}, {"instance", instance}, {"severity", severity}}},
                {"annotations", {{"summary", std::string("load high on ") + instance}}},
                {"startsAt", startsAt}};
      if (!endsAt.empty()) a["endsAt"] = endsAt;
      list.push_back(a);
    }
    auto r = post(base + "/api/v2/alerts", platform::json::encode(list), {"Content-Type: application/json"});
    ASSERT_EQ(r.status, 200) << r.body;
  };
  feed("");

  // The fingerprints as Alertmanager computed them, by instance.
  std::map<std::string, std::string> fingerprints;
  ASSERT_TRUE(eventually(
      [&] {
        fingerprints.clear();
        for (const auto& a : json(get(base + "/api/v2/alerts"))) fingerprints[str(a["labels"], "instance")] =
            str(a, "fingerprint");
        return fingerprints.size() == 2;
      },
      10s));
  ASSERT_TRUE(eventually([&] { return alerts("?status=open").size() == 2; }, 20s)) << am.stderrText();
  const struct {
    const char* instance;
    const char* summary;
    const char* severity;
  } want[] = {{"host1", "load high on host1", "critical"}, {"host2", "load high on host2", "warning"}};
  for (const auto& w : want) {
    Value a = byKey("am:" + fingerprints[w.instance]);
    ASSERT_FALSE(a.is_null()) << w.instance;
    EXPECT_EQ(str(a, "summary"), w.summary);
    EXPECT_EQ(str(a, "severity"), w.severity);
    EXPECT_EQ(a["count"], 1);
  }

  feed(rfc3339(0));
  ASSERT_TRUE(eventually([&] { return alerts("?status=resolved").size() == 2; }, 20s)) << am.stderrText();
  for (const auto& w : want) {
    Value a = byKey("am:" + fingerprints[w.instance]);
    EXPECT_EQ(entries(str(a, "id")).back(), "resolved|alertmanager|resolved");
    EXPECT_EQ(a["count"], 1);
  }
}

// A real Alertmanager that sends a firing group again every second and does
// not send resolutions, with a second webhook that records what it sends:
// its repeats of one occurrence leave the alert's count at 1; resolved and
// started again in Alertmanager (a resolution this server was not sent), the
// alert comes back with a new startsAt, which counts once, and its repeats
// do not. The alert carries the tags of its label "tags".
TEST_F(AlertsE2E, ARealAlertmanagersRepeatsAreNotCounted) {
  start();
  HttpReceiver copies;
  const int copy = copies.listen(Reply{});
  ASSERT_NO_FATAL_FAILURE(startAlertmanager("1s", false, HttpReceiver::url(copy)));
  const std::string& base = amBase_;
  auto feed = [&](const std::string& startsAt, const std::string& endsAt) {
    Ordered a{{"labels", {{"alertname", "Repeated"}, {"instance", "h1"}, {"tags", "DB, web"}}},
              {"annotations", {{"summary", "queue stuck"}}},
              {"startsAt", startsAt}};
    if (!endsAt.empty()) a["endsAt"] = endsAt;
    auto r = post(base + "/api/v2/alerts", platform::json::encode(Ordered::array({a})),
                  {"Content-Type: application/json"});
    ASSERT_EQ(r.status, 200) << r.body;
  };
  // The startsAt of every notification the copy got, in order.
  auto sent = [&] {
    std::vector<std::string> out;
    for (const auto& r : copies.requestsTo(copy)) {
      Value n = Value::parse(r.body);
      for (const auto& a : n["alerts"]) out.push_back(str(a, "status") + " " + str(a, "startsAt"));
    }
    return out;
  };
  auto sentOf = [&](const std::string& startsAt) {
    const auto all = sent();
    return static_cast<size_t>(std::count(all.begin(), all.end(), "firing " + startsAt));
  };

  const std::string first = rfc3339(0);
  feed(first, "");
  // Alertmanager sends the next notification only once both webhooks have
  // answered the one before: with three at the copy, this server has had
  // two at least.
  ASSERT_TRUE(eventually([&] { return sentOf(first) >= 3; }, 20s)) << am_->stderrText();
  Value open = alerts("?status=open");
  ASSERT_EQ(open.size(), 1u);
  const std::string id = str(open[0], "id");
  EXPECT_EQ(open[0]["count"], 1);
  EXPECT_EQ(open[0]["tags"], Value::parse(R"(["db","web"])"));
  EXPECT_EQ(open[0]["updated"], open[0]["created"]) << "a repeat is no raise";

  // Resolved a second ago, after it started, then firing again from now.
  const std::string ended = rfc3339(-1);
  ASSERT_GT(ended, first);
  feed(first, ended);
  const std::string again = rfc3339(0);
  ASSERT_GT(again, ended);
  feed(again, "");
  ASSERT_TRUE(eventually([&] { return sentOf(again) >= 3; }, 20s)) << am_->stderrText();
  const auto all = sent();
  EXPECT_EQ(std::count(all.begin(), all.end(), "resolved " + first), 0) << "no resolution was sent";
  Value back = alert(id);
  EXPECT_EQ(str(back, "status"), "firing");
  EXPECT_EQ(back["count"], 2);
  EXPECT_EQ(alerts("?status=all").size(), 1u);
  EXPECT_EQ(messages("alerts").size(), 1u) << "one firing note in all";
}

// Neither endpoint refuses an alert for its size: long texts are stored
// clipped on a character boundary with the marker, and a long key keeps
// deduplicating exactly (the same key folds, a key that differs only past
// the limit does not, a resolution meets its alert).
TEST_F(AlertsE2E, LongInboundTextsAreClippedNotRefused) {
  start();
  const std::string marker = "\u2026 [clipped]";
  const std::string e = "\u00e9";
  std::string twoByte;  // 2,000 bytes of "é": a cut at an odd byte falls inside one
  for (int i = 0; i < 1000; ++i) twoByte += e;
  std::string clippedSummary;  // 1,024 - 13 bytes leave room for 505 of them
  for (int i = 0; i < 505; ++i) clippedSummary += e;
  clippedSummary += marker;
  const std::string longKey = std::string(1500, 'k');
  const auto clippedKey = [&](const std::string& stored, const std::string& prefix) {
    EXPECT_LE(stored.size(), 1024u) << stored.substr(0, 40);
    EXPECT_TRUE(stored.starts_with(prefix + "kkkk")) << stored.substr(0, 40);
    const size_t at = stored.find("\u2026 [clipped ");
    EXPECT_NE(at, std::string::npos);
    EXPECT_EQ(stored.size() - at, 3u + 10 + 64 + 1) << "an ellipsis, \" [clipped \", 64 hex digits and \"]\"";
  };

  Value raised = raise({{"key", longKey},
                        {"summary", twoByte},
                        {"detail", std::string(20000, 'd')},
                        {"source", std::string(300, 's')},
                        {"severity", "critical"}});
  EXPECT_EQ(raised["new"], true);
  Value a = alert(str(raised, "id"));
  clippedKey(str(a, "key"), "ext:");
  EXPECT_EQ(str(a, "summary"), clippedSummary);
  EXPECT_EQ(str(a, "detail"), std::string(16384 - marker.size(), 'd') + marker);
  EXPECT_EQ(str(a, "source"), std::string(200 - marker.size(), 's') + marker);
  EXPECT_EQ(raise({{"key", longKey}, {"summary", "again"}})["new"], false) << "the same long key folds";
  EXPECT_EQ(alert(str(raised, "id"))["count"], 2);
  EXPECT_EQ(raise({{"key", longKey + "x"}, {"summary", "other"}})["new"], true) << "a key that differs past the limit";
  ASSERT_EQ(api_->post("/api/v1/alerts", platform::json::encode(Ordered{{"key", longKey}, {"status", "resolved"}})).status,
            200);
  EXPECT_EQ(str(alert(str(raised, "id")), "status"), "resolved");

  // Alertmanager: an element without fingerprint whose labels make a long
  // key, with long annotations.
  const std::string am = "/api/v1/integrations/alertmanager";
  Ordered body{{"alerts",
                {amAlert("firing", {{"alertname", std::string(3000, 'k')}, {"instance", "h1"}},
                         {{"summary", twoByte}, {"description", std::string(30000, 'd')}}, "")}}};
  ASSERT_EQ(api_->post(am, platform::json::encode(body)).body, "{\"processed\":1}\n");
  Value stored;
  for (const auto& x : alerts("?status=all&limit=500")) {
    if (str(x, "source") == "alertmanager") stored = x;
  }
  ASSERT_FALSE(stored.is_null());
  clippedKey(str(stored, "key"), "am:");
  EXPECT_EQ(str(stored, "summary"), clippedSummary);
  EXPECT_EQ(str(stored, "detail"), std::string(16384 - marker.size(), 'd') + marker);
  body["alerts"][0]["startsAt"] = "2026-12-21T10:05:00Z";  // a new occurrence, counted
  ASSERT_EQ(api_->post(am, platform::json::encode(body)).body, "{\"processed\":1}\n");
  EXPECT_EQ(alert(str(stored, "id"))["count"], 2) << "the long identity folds into its alert";
  body["alerts"][0]["status"] = "resolved";
  ASSERT_EQ(api_->post(am, platform::json::encode(body)).status, 200);
  EXPECT_EQ(str(alert(str(stored, "id")), "status"), "resolved");
}

// Open descriptors of a process, from /proc.
size_t openFiles(pid_t pid) {
  size_t n = 0;
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// An Alertmanager notification of `n` firing alerts of one group, their
// fingerprints numbered from `from`, each with `description`.
std::string amGroup(int from, int n, const std::string& description = "") {
  Ordered alerts = Ordered::array();
  for (int i = from; i < from + n; ++i) {
    alerts.push_back(amAlert("firing", {{"alertname", "Storm"}, {"instance", "host" + std::to_string(i)}},
                             {{"summary", "storm on host" + std::to_string(i)}, {"description", description}},
                             fmt::format("{:016x}", i)));
  }
  return platform::json::encode(Ordered{{"version", "4"}, {"status", "firing"}, {"alerts", alerts}});
}

// Two notifications of 5,000 alerts at once while the one channel's webhook
// never answers: the channel holds four connections and queues the rest of
// its notes, every one of them, in the database; the server's descriptors
// stay near where they were, /healthz answers all the while, and every
// alert is stored.
TEST_F(AlertsE2E, AnAlertmanagerStormTowardsAChannelThatNeverAnswers) {
  StalledPeer peer("");
  start();
  const std::string stalled = createDoc("channels", {{"name", "stalled"},
                         {"kind", "webhook"},
                         {"target", "http://127.0.0.1:" + std::to_string(peer.port()) + "/hook"},
                         {"allowPrivate", true},
                         {"enabled", true}});
  const std::string am = "/api/v1/integrations/alertmanager";
  // A first small group opens what the server opens on first use (the
  // database readers, the outbound loop, the channel's connections).
  ASSERT_EQ(api_->post(am, amGroup(100000, 10)).body, "{\"processed\":10}\n");
  ASSERT_TRUE(eventually([&] { return peer.connections() >= 4; }, 10s));
  const pid_t pid = server_->process().pid();
  const size_t before = openFiles(pid);

  std::atomic<int> posted{0};
  Response answers[2];
  std::vector<std::thread> posts;
  for (int i = 0; i < 2; ++i) {
    posts.emplace_back([&, i] {
      // Thousands of raises take a while in a checked build.
      answers[i] = request("POST", server_->url(am), amGroup(i * 5000, 5000),
                           {"Authorization: Bearer " + key_, "Content-Type: application/json"}, 120s);
      ++posted;
    });
  }
  size_t most = before;
  auto slowest = 0ms;
  int healthChecks = 0, healthFailures = 0;
  while (posted.load() < 2) {
    most = std::max(most, openFiles(pid));
    const auto asked = std::chrono::steady_clock::now();
    const bool healthy = get(server_->url("/healthz")).status == 200;
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - asked));
    ++healthChecks;
    healthFailures += healthy ? 0 : 1;
    std::this_thread::sleep_for(20ms);  // sampling while the storm runs
  }
  for (auto& t : posts) t.join();
  for (const auto& a : answers) EXPECT_EQ(a.body, "{\"processed\":5000}\n") << a.error;
  EXPECT_GT(healthChecks, 0);
  EXPECT_EQ(healthFailures, 0);
  EXPECT_LT(slowest, 2s) << "the slowest /healthz of " << healthChecks;
  EXPECT_LE(most, before + 64) << "open descriptors: " << before << " before the storm";
  EXPECT_EQ(peer.mostAtOnce(), 4u) << "one channel, four deliveries in flight";
  EXPECT_EQ(storedAlerts("alertmanager"), 10010);
  // Nothing was delivered and nothing dropped: every note waits its turn.
  auto queue = api_->get("/api/v1/channels/" + stalled + "/deliveries");
  EXPECT_EQ(json(queue)["queued"], 10010) << queue.body;
  EXPECT_EQ(server_->process().stderrText().find("dropped"), std::string::npos);
}

// The bound on outbound connections holds across channels: ten channels
// towards a peer that never answers want forty connections and get the
// twelve the setting allows.
TEST_F(AlertsE2E, TheOutboundBoundHoldsAcrossChannels) {
  StalledPeer peer("");
  start({{"TOLVERN_OUTBOUND_CONNECTIONS", "12"}});
  EXPECT_TRUE(server_->process().waitForLog("outbound: at most 12 connections at once", 1s));
  for (int i = 0; i < 10; ++i) {
    // Appended, not "c" + to_string(i): GCC 12 at -O3 takes that for an
    // overlapping copy (a false -Wrestrict).
    createDoc("channels", {{"name", std::string("c").append(std::to_string(i))},
                           {"kind", "webhook"},
                           {"target", "http://127.0.0.1:" + std::to_string(peer.port()) + "/hook"},
                           {"allowPrivate", true},
                           {"enabled", true}});
  }
  ASSERT_EQ(api_->post("/api/v1/integrations/alertmanager", amGroup(0, 20)).body, "{\"processed\":20}\n");
  ASSERT_TRUE(eventually([&] { return peer.connections() >= 12; }, 10s));
  std::this_thread::sleep_for(500ms);  // time enough for more to connect, were they let
  EXPECT_EQ(peer.mostAtOnce(), 12u);
}

// A real Alertmanager sends a group of 1,200 alerts in one notification of
// more than 1 MiB: it is stored whole, and the size is logged.
TEST_F(AlertsE2E, ARealAlertmanagerGroupOf1200Alerts) {
  start();
  ASSERT_NO_FATAL_FAILURE(startAlertmanager());
  const std::string startsAt = rfc3339(0);
  const std::string description(800, 'd');
  Ordered list = Ordered::array();
  for (int i = 0; i < 1200; ++i) {
    list.push_back({{"labels", {{"alertname", "Wide"}, {"instance", "host" + std::to_string(i)}}},
                    {"annotations", {{"summary", "wide on host" + std::to_string(i)}, {"description", description}}},
                    {"startsAt", startsAt}});
  }
  auto fed = post(amBase_ + "/api/v2/alerts", platform::json::encode(list), {"Content-Type: application/json"});
  ASSERT_EQ(fed.status, 200) << fed.body;
  ASSERT_TRUE(eventually([&] { return storedAlerts("alertmanager") == 1200; }, 30s))
      << storedAlerts("alertmanager") << " stored\n"
      << am_->stderrText();
  EXPECT_TRUE(server_->process().waitForLog("alertmanager: 1200 alerts in a body of 1.", 5s));
  EXPECT_EQ(am_->stderrText().find("unexpected status code"), std::string::npos) << am_->stderrText();
}

// Past 32 MiB the webhook is refused with the limit named, before the body is
// read; a body of exactly 32 MiB is read; other JSON routes keep 1 MiB.
TEST_F(AlertsE2E, TheAlertmanagerBodyLimit) {
  start();
  const std::string am = "/api/v1/integrations/alertmanager";
  const std::string one = amGroup(0, 1);
  constexpr size_t kLimit = size_t{32} << 20;
  // 32 MiB take a while to send and to read in a checked build.
  auto postBig = [&](const std::string& body) {
    return request("POST", server_->url(am), body, {"Authorization: Bearer " + key_, "Content-Type: application/json"},
                   60s);
  };
  auto over = postBig(std::string(kLimit + 1 - one.size(), ' ') + one);
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(errorOf(over), "request body too large (limit 32 MiB)");
  auto at = postBig(std::string(kLimit - one.size(), ' ') + one);
  EXPECT_EQ(at.body, "{\"processed\":1}\n");
  const std::string raise = R"({"key":"k1234"})";
  auto inbound = api_->post("/api/v1/alerts", std::string((size_t{1} << 20) + 1 - raise.size(), ' ') + raise);
  EXPECT_EQ(inbound.status, 400);
  EXPECT_EQ(errorOf(inbound), "Invalid request");
}

}  // namespace
}  // namespace e2e
