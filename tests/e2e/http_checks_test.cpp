// The http check's settings against real peers on loopback: redirect chains
// followed hop by hop, with a hop to another host held to the address guard
// (the monitor's allowPrivate covers its own host, 127.0.0.1, and no other
// name, so a redirect to a name that resolves to loopback is refused); basic
// and bearer authentication against a peer that answers 401 without them;
// the method, body and headers as the peer receives them, with JSON and
// keyword assertions on its answer; a response-time limit; and a password
// in a target that shows in no alert, notification, reply, log line or
// table but the monitor's own document. The server's clock moves through
// TOLVERN_CLOCK_FILE, so that repeated checks take seconds.
#include <regex>
#include <thread>

#include "../support/dns_server.h"
#include "../support/http_receiver.h"
#include "../support/stalled_peer.h"
#include "api_client.h"
#include "database.h"
#include "platform/text.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using platform::json::Value;
using testsupport::DnsServer;
using testsupport::HttpReceiver;
using testsupport::Recorded;
using testsupport::Reply;
using testsupport::StalledPeer;

class HttpChecks : public testing::Test {
 protected:
  void start(Env extra = {}) {
    clock_ = clockDir_.writeFile("clock", "0");
    extra["TOLVERN_CLOCK_FILE"] = clock_;
    server_ = std::make_unique<Server>(ServerOptions{.env = adminEnv(extra)});
    ASSERT_TRUE(server_->ready());
    api_ = std::make_unique<Api>(*server_,
                                 bearer(newKey(Api(*server_, cookie(signIn(*server_, kAdminEmail, kAdminPassword))))));
  }

  void advance(int s) {
    offset_ += s;
    setClockFile(clock_, offset_);
  }

  Value create(const Value& monitor) {
    auto r = api_->post("/api/v1/monitors", platform::json::encode(monitor));
    EXPECT_EQ(r.status, 200) << r.body;
    return json(r);
  }

  Value checks(const std::string& id) { return json(api_->get("/api/v1/monitors/" + id + "/checks")); }

  // The detail of the newest check once there are at least `n`.
  std::string detailOf(const std::string& id, size_t n = 1) {
    const auto until = std::chrono::steady_clock::now() + 15s;
    Value got;
    while (std::chrono::steady_clock::now() < until) {
      got = checks(id);
      if (got.is_array() && got.size() >= n) return got[0]["detail"].get<std::string>();
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "monitor " << id << ": fewer than " << n << " checks";
    return "(no check)";
  }

  TempDir clockDir_;
  std::string clock_;
  int offset_ = 0;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Api> api_;
};

Value monitor(const std::string& name, const std::string& target) {
  return Value{{"name", name}, {"kind", "http"}, {"target", target}, {"enabled", true}, {"allowPrivate", true}};
}

Value with(Value m, const Value& more) {
  for (const auto& [k, v] : more.items()) m[k] = v;
  return m;
}

Reply redirect(const std::string& status, const std::string& to) {
  return Reply{.status = status, .headers = {{"Location", to}}};
}

// The requests that carried "X-Case: name", in order.
std::vector<Recorded> ofCase(const HttpReceiver& http, const std::string& name) {
  std::vector<Recorded> out;
  for (const auto& r : http.requests()) {
    if (r.header("X-Case") == name) out.push_back(r);
  }
  return out;
}

TEST_F(HttpChecks, RedirectsAreFollowedHopByHopAndAHopToAnotherHostIsGuarded) {
  HttpReceiver http;
  const int site = http.listen({.status = "404 Not Found"});
  const int otherPort = http.listen({.body = "another port of the same host"});
  const int inside = http.listen({.body = "internal"});
  const std::string at = "http://127.0.0.1:" + std::to_string(site);
  http.route(site, "/start", redirect("302 Found", "/next"));
  http.route(site, "/next", redirect("301 Moved Permanently", at + "/end"));
  http.route(site, "/end", Reply{.body = "arrived"});
  http.route(site, "/port", redirect("307 Temporary Redirect", HttpReceiver::url(otherPort, "/")));
  http.route(site, "/away", redirect("302 Found", "http://inside.test:" + std::to_string(inside) + "/admin"));
  http.route(site, "/loop", redirect("302 Found", "/loop"));
  http.route(site, "/form", redirect("303 See Other", "/end"));
  DnsServer dns;
  dns.set("inside.test", {"127.0.0.1"});
  start({{"TOLVERN_DNS_SERVERS", dns.servers()}});

  const Value follow = {{"followRedirects", true}};
  const std::string refused = "not allowed: that address is on an internal network";
  struct Case {
    Value monitor;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {with(monitor("chain", at + "/start"), {{"followRedirects", true}, {"keyword", "arrived"}}), ""},
      {monitor("not followed", at + "/start"), "status 302, expected 200-299"},
      {with(monitor("other port", at + "/port"),
            {{"followRedirects", true}, {"auth", "bearer"}, {"authSecret", "tok"}, {"headers", {{"X-Case", "port"}}}}),
       ""},
      {with(monitor("private hop", at + "/away"), follow),
       "redirected to http://inside.test:" + std::to_string(inside) + "/admin: " + refused},
      {with(monitor("loop", at + "/loop"), follow), "redirected to " + at + "/loop: more than 10 redirects"},
      {with(monitor("form", at + "/form"),
            {{"followRedirects", true}, {"method", "POST"}, {"body", "a=1"}, {"headers", {{"X-Case", "form"}}}}),
       ""},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) ids.push_back(create(c.monitor)["id"].get<std::string>());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].monitor["name"].get<std::string>());
    EXPECT_EQ(detailOf(ids[i]), cases[i].detail);
  }

  // The refused hop never reached its peer; the loop stopped after ten.
  EXPECT_EQ(http.connections(inside), 0u);
  size_t loops = 0;
  for (const auto& r : http.requestsTo(site)) loops += r.target == "/loop";
  EXPECT_EQ(loops, 11u);
  // The bearer token went to the target's origin and not to the other port.
  auto port = ofCase(http, "port");
  ASSERT_EQ(port.size(), 2u);
  EXPECT_EQ(port[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(port[1].port, otherPort);
  EXPECT_EQ(port[1].header("Authorization"), "");
  // 303 turns the POST into a GET without its body.
  auto form = ofCase(http, "form");
  ASSERT_EQ(form.size(), 2u);
  EXPECT_EQ(form[0].method + " " + form[0].target + " " + form[0].body, "POST /form a=1");
  EXPECT_EQ(form[1].method + " " + form[1].target + " " + form[1].body, "GET /end ");
}

TEST_F(HttpChecks, AuthenticationFailsWithoutAndPassesWith) {
  HttpReceiver http;
  const int basic =
      http.listen({.body = "members only", .authorization = "Basic " + platform::base64Encode("ops:pa ss")});
  const int token = http.listen({.authorization = "Bearer t0k"});
  start();
  const std::string denied = "status 401, expected 200-299";
  struct Case {
    Value monitor;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {monitor("none", HttpReceiver::url(basic)), denied},
      {with(monitor("basic", HttpReceiver::url(basic, "/kept")),
            {{"auth", "basic"}, {"authUser", "ops"}, {"authSecret", "pa ss"}}),
       ""},
      {with(monitor("basic wrong", HttpReceiver::url(basic)),
            {{"auth", "basic"}, {"authUser", "ops"}, {"authSecret", "pass"}}),
       denied},
      {monitor("in the URL", "http://ops:pa%20ss@127.0.0.1:" + std::to_string(basic) + "/"), ""},
      {with(monitor("bearer", HttpReceiver::url(token)), {{"auth", "bearer"}, {"authSecret", "t0k"}}), ""},
      {with(monitor("bearer wrong", HttpReceiver::url(token)), {{"auth", "bearer"}, {"authSecret", "t0"}}), denied},
  };
  std::vector<Value> made;
  for (const Case& c : cases) made.push_back(create(c.monitor));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].monitor["name"].get<std::string>());
    EXPECT_EQ(detailOf(made[i]["id"].get<std::string>()), cases[i].detail);
  }

  // The secret is answered as the mask and stored sealed; the mask sent back
  // keeps it, so the edited monitor still gets in.
  Value shown = made[1];
  EXPECT_EQ(shown["authSecret"], "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022");
  const std::string id = shown["id"].get<std::string>();
  const auto body = Database(*server_).texts("SELECT body FROM docs WHERE kind = 'monitor' AND id = '" + id + "'");
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(body[0].find("pa ss"), std::string::npos) << body[0];
  EXPECT_NE(body[0].find("\"authSecret\":\"enc1:"), std::string::npos) << body[0];
  shown["name"] = "basic, renamed";
  ASSERT_EQ(api_->call("PUT", "/api/v1/monitors/" + id, platform::json::encode(shown)).status, 200);
  advance(60);
  EXPECT_EQ(detailOf(id, 2), "");
  std::vector<std::string> sent;
  for (const auto& r : http.requestsTo(basic)) {
    if (r.target == "/kept") sent.push_back(r.header("Authorization"));
  }
  const std::string right = "Basic " + platform::base64Encode("ops:pa ss");
  EXPECT_EQ(sent, (std::vector<std::string>{right, right}));
}

TEST_F(HttpChecks, TheRequestReachesThePeerAndItsAnswerIsJudged) {
  HttpReceiver http;
  const int api =
      http.listen({.status = "201 Created", .body = R"({"status":"ok","queue":{"depth":3},"note":"All Fine"})"});
  start();
  const Value json = {{"Content-Type", "application/json"}, {"X-Probe", "yes"}};
  struct Case {
    Value monitor;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {with(monitor("put", HttpReceiver::url(api, "/put")), {{"method", "PUT"},
                                                             {"body", R"({"ping":1})"},
                                                             {"headers", json},
                                                             {"expect", "201"},
                                                             {"jsonPointer", "/queue/depth"},
                                                             {"jsonValue", "3"}}),
       ""},
      {with(monitor("delete", HttpReceiver::url(api, "/delete")), {{"method", "DELETE"}, {"expect", "201"}}), ""},
      {with(monitor("head", HttpReceiver::url(api, "/head")), {{"method", "head"}, {"expect", "201"}}), ""},
      {with(monitor("json differs", HttpReceiver::url(api, "/json")),
            {{"expect", "201"}, {"jsonPointer", "/status"}, {"jsonValue", "down"}}),
       "the value at /status is \"ok\", expected \"down\""},
      {with(monitor("json exists", HttpReceiver::url(api, "/json")),
            {{"expect", "201"}, {"jsonPointer", "/queue/length"}, {"jsonMatch", "exists"}}),
       "the JSON has no value at /queue/length"},
      {with(monitor("any case", HttpReceiver::url(api, "/k")),
            {{"expect", "201"}, {"keyword", "all fine"}, {"keywordIgnoreCase", true}}),
       ""},
      {with(monitor("absent", HttpReceiver::url(api, "/k")),
            {{"expect", "201"}, {"keyword", "error"}, {"keywordAbsent", true}}),
       ""},
      {with(monitor("present", HttpReceiver::url(api, "/k")),
            {{"expect", "201"}, {"keyword", "Fine"}, {"keywordAbsent", true}}),
       "the page contains \"Fine\""},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) ids.push_back(create(c.monitor)["id"].get<std::string>());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].monitor["name"].get<std::string>());
    EXPECT_EQ(detailOf(ids[i]), cases[i].detail);
  }
  std::map<std::string, Recorded> byPath;
  for (const auto& r : http.requestsTo(api)) byPath.emplace(r.target, r);
  ASSERT_EQ(byPath.count("/put"), 1u);
  const Recorded& put = byPath["/put"];
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.body, R"({"ping":1})");
  EXPECT_EQ(put.header("Content-Type"), "application/json");
  EXPECT_EQ(put.header("X-Probe"), "yes");
  EXPECT_EQ(put.header("User-Agent"), "Tolvern-Monitor/1");
  EXPECT_EQ(byPath["/delete"].method, "DELETE");
  EXPECT_EQ(byPath["/delete"].header("Content-Length"), "");
  EXPECT_EQ(byPath["/head"].method, "HEAD");

  // A header the client owns is refused, naming it.
  auto r =
      api_->post("/api/v1/monitors",
                 platform::json::encode(with(monitor("bad", HttpReceiver::url(api)), {{"headers", {{"host", "x"}}}})));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(errorOf(r), "Headers: Host is set by the client itself");
}

TEST_F(HttpChecks, AResponseOverItsLimitFailsWithItsTime) {
  HttpReceiver http;
  const int fast = http.listen({.body = "quick"});
  // The headers at once, then the start of a body and nothing more: the
  // answer is judged, as far as it came, when the check's time is up.
  StalledPeer slow("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nthe needle");
  start();
  const std::string id = create(with(monitor("slow", "http://127.0.0.1:" + std::to_string(slow.port()) + "/"),
                                     {{"timeoutS", 2}, {"keyword", "needle"}, {"maxResponseMs", 300}}))["id"]
                             .get<std::string>();
  const std::string quick =
      create(with(monitor("fast", HttpReceiver::url(fast)), {{"timeoutS", 5}, {"maxResponseMs", 4000}}))["id"]
          .get<std::string>();
  const std::string detail = detailOf(id);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(detail, m, std::regex("response time ([0-9]+) ms over the limit of 300 ms"))) << detail;
  const int64_t ms = std::stoll(m[1]);
  EXPECT_GE(ms, 1900);
  EXPECT_LT(ms, 4000);
  EXPECT_GE(checks(id)[0]["ms"].get<int64_t>(), ms) << "the check's own time holds the response's";
  EXPECT_EQ(detailOf(quick), "");
}

// The rows of every table but the documents that hold `text` in any column,
// as "table: first column".
std::vector<std::string> rowsHolding(Database& db, const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& table : db.texts("SELECT name FROM sqlite_master WHERE type = 'table'")) {
    if (table == "docs" || table.starts_with("sqlite_")) continue;
    std::string where;
    for (const std::string& col : db.texts("SELECT name FROM pragma_table_info('" + table + "')")) {
      where += (where.empty() ? "" : " OR ") + std::string("instr(CAST(\"") + col + "\" AS TEXT), '" + text + "') > 0";
    }
    // The first column says which row; some tables have no rowid.
    for (const auto& row : db.texts("SELECT * FROM \"" + table + "\" WHERE " + where)) {
      out.push_back(table + ": " + row);
    }
  }
  return out;
}

TEST_F(HttpChecks, APasswordInTheTargetShowsNowhere) {
  HttpReceiver http;
  const int broken = http.listen({.status = "500 Internal Server Error"});
  const int hook = http.listen({});
  start();
  ASSERT_EQ(api_->post("/api/v1/channels", platform::json::encode(Value{{"name", "hook"},
                                                                        {"kind", "webhook"},
                                                                        {"target", HttpReceiver::url(hook)},
                                                                        {"format", "json"},
                                                                        {"allowPrivate", true},
                                                                        {"enabled", true}}))
                .status,
            200);
  const std::string port = std::to_string(broken);
  const std::string target = "http://ops:s3cr%40t@127.0.0.1:" + port + "/status";
  const std::string shownTarget = "http://ops:***@127.0.0.1:" + port + "/status";
  Value made = create(with(monitor("admin panel", target), {{"retries", 1}}));
  const std::string id = made["id"].get<std::string>();
  EXPECT_EQ(made["target"], shownTarget);
  EXPECT_EQ(detailOf(id), "status 500, expected 200-299");
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (http.requestsTo(hook).empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(http.requestsTo(hook).empty()) << "the monitor went down and its alert was sent";

  // The peer got the credentials, as one header.
  EXPECT_EQ(http.requestsTo(broken)[0].header("Authorization"), "Basic " + platform::base64Encode("ops:s3cr@t"));
  EXPECT_EQ(http.requestsTo(broken)[0].target, "/status");

  const std::string secret = "s3cr";
  // The notification and the alert show the target without it.
  const std::string note = http.requestsTo(hook)[0].body;
  EXPECT_NE(note.find(shownTarget), std::string::npos) << note;
  Value alerts = json(api_->get("/api/v1/alerts"));
  ASSERT_EQ(alerts.size(), 1u);
  const std::string alertID = alerts[0]["id"].get<std::string>();
  EXPECT_NE(alerts[0]["detail"].get<std::string>().find(shownTarget), std::string::npos) << alerts[0].dump();
  // Nothing the server answers, sends or logs carries it; of what it
  // stores, only the monitor's own document.
  const std::vector<std::pair<std::string, std::string>> seen = {
      {"notification", note},
      {"/api/v1/monitors", api_->get("/api/v1/monitors").body},
      {"/api/v1/alerts", api_->get("/api/v1/alerts").body},
      {"/api/v1/alerts/{id}", api_->get("/api/v1/alerts/" + alertID).body},
      {"/api/v1/monitors/{id}/checks", api_->get("/api/v1/monitors/" + id + "/checks").body},
      {"/api/v1/monitor-states", api_->get("/api/v1/monitor-states").body},
      {"/status.json", get(server_->url("/status.json")).body},
      {"the log", server_->process().stderrText()},
  };
  for (const auto& [where, text] : seen) EXPECT_EQ(text.find(secret), std::string::npos) << where << ": " << text;
  Database db(*server_);
  EXPECT_EQ(rowsHolding(db, secret), std::vector<std::string>{});

  // The target sent back as shown keeps the password.
  made["name"] = "admin panel, renamed";
  ASSERT_EQ(api_->call("PUT", "/api/v1/monitors/" + id, platform::json::encode(made)).status, 200);
  const size_t before = http.requestsTo(broken).size();
  advance(60);
  EXPECT_EQ(detailOf(id, 2), "status 500, expected 200-299");
  ASSERT_GT(http.requestsTo(broken).size(), before);
  EXPECT_EQ(http.requestsTo(broken).back().header("Authorization"), "Basic " + platform::base64Encode("ops:s3cr@t"));
}

}  // namespace
}  // namespace e2e
