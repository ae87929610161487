// Monitors as a user sees them, against real targets the tests start on
// loopback: an HTTP receiver (statuses, a redirect, a keyword past the first
// MiB, an answer that never comes), TLS servers (openssl s_server) with
// certificates made here and trusted through SSL_CERT_FILE, open and closed
// TCP ports, and a name server reached through TOLVERN_DNS_SERVERS. The
// server's clock moves through TOLVERN_CLOCK_FILE, so retries, heartbeats and
// their alerts take seconds, not minutes. Alerts are read from the database
// beside the server. Chains of certificates (root, intermediate, leaf) are
// made with OpenSSL's API and served by a TLS server in the test.
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <thread>

#include "../support/dns_server.h"
#include "../support/http_receiver.h"
#include "../support/stalled_peer.h"
#include "../support/test_pki.h"
#include "../support/tls_peer.h"
#include "api_client.h"
#include "database.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using platform::json::Value;
using testsupport::DnsServer;
using testsupport::HttpReceiver;
using testsupport::Reply;
using testsupport::StalledPeer;

// The first column of every row of a query on the server's database file.
std::vector<std::string> query(const Server& s, const std::string& sql) { return Database(s).texts(sql); }

// A certificate authority and leaf certificates for "localhost", made with
// the openssl command.
class Certificates {
 public:
  Certificates() {
    ok_ = openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                   dir_.file("ca.key"), "-out", caFile(), "-days", "365", "-subj", "/CN=Tolvern Test CA"});
    dir_.writeFile("ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
  }
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] std::string caFile() const { return dir_.file("ca.pem"); }

  // A leaf valid for `days` from now (negative: already expired); gives the
  // name of its certificate file; the key is beside it with ".key".
  std::string leaf(const std::string& name, int days) {
    const std::string key = dir_.file(name + ".key"), csr = dir_.file(name + ".csr"), pem = dir_.file(name + ".pem");
    ok_ = ok_ && openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
                          "-out", csr, "-subj", "/CN=localhost"});
    ok_ = ok_ && openssl({"x509", "-req", "-in", csr, "-CA", caFile(), "-CAkey", dir_.file("ca.key"),
                          "-CAcreateserial", "-days", std::to_string(days), "-extfile", dir_.file("ext"), "-out", pem});
    return pem;
  }

 private:
  bool openssl(const std::vector<std::string>& args) {
    RunResult r = run(args, baseEnv(dir_.path()), dir_.path(), 30s, "openssl");
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0;
  }

  TempDir dir_;
  bool ok_ = false;
};

// openssl s_server on 127.0.0.1 with one certificate, ready once it accepts.
class TlsServer {
 public:
  explicit TlsServer(const std::string& pem)
      : port_(freePort()),
        process_({"s_server", "-quiet", "-www", "-accept", "127.0.0.1:" + std::to_string(port_), "-cert", pem, "-key",
                  pem.substr(0, pem.size() - 4) + ".key"},
                 baseEnv(dir_.path()), dir_.path(), "openssl") {
    for (int i = 0; i < 200; ++i) {
      RawConnection c(port_);
      if (c.connected()) return;
      std::this_thread::sleep_for(25ms);
    }
    ADD_FAILURE() << "s_server did not start: " << process_.stderrText();
  }
  [[nodiscard]] int port() const { return port_; }

 private:
  TempDir dir_;
  int port_;
  Process process_;
};

// A server with a first administrator, a clock that tests move, and the
// name servers and trusted roots it is given.
class Monitors : public testing::Test {
 protected:
  void start(Env extra = {}) {
    clock_ = clockDir_.writeFile("clock", "0");
    extra["TOLVERN_CLOCK_FILE"] = clock_;
    server_ = std::make_unique<Server>(ServerOptions{.env = adminEnv(extra)});
    ASSERT_TRUE(server_->ready());
    api_ = std::make_unique<Api>(*server_, bearer(newKey(Api(*server_, cookie(signIn(*server_, kAdminEmail,
                                                                                      kAdminPassword))))));
  }

  // Moves the server's clock `s` seconds further ahead.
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

  // Waits until the monitor has at least `n` stored checks and its state
  // has taken the newest (the state is saved just after the row); gives
  // them, newest first.
  Value waitForChecks(const std::string& id, size_t n, std::chrono::milliseconds timeout = 15s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    Value got;
    while (std::chrono::steady_clock::now() < until) {
      got = checks(id);
      if (got.is_array() && got.size() >= n && state(id)["lastCheck"] == got[0]["time"]) return got;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "monitor " << id << ": fewer than " << n << " checks: " << got.dump();
    return got;
  }

  Value state(const std::string& id) {
    Value all = json(api_->get("/api/v1/monitor-states"));
    return all.contains(id) ? all[id] : Value();
  }

  // "status count" of each of the monitor's alerts, oldest first.
  std::vector<std::string> alerts(const std::string& id) {
    return query(*server_, "SELECT status || ' ' || count FROM alerts WHERE key = 'monitor:" + id +
                               "' ORDER BY created, rowid");
  }

  // Whether they come to be `want` within 10 s: a check's alert is raised
  // just after its state is saved.
  testing::AssertionResult alertsAre(const std::string& id, const std::vector<std::string>& want) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    std::vector<std::string> got = alerts(id);
    while (got != want && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
      got = alerts(id);
    }
    if (got == want) return testing::AssertionSuccess();
    std::string text;
    for (const auto& a : got) text += (text.empty() ? "" : ", ") + a;
    return testing::AssertionFailure() << "the alerts are {" << text << "}";
  }

  TempDir clockDir_;
  std::string clock_;
  int offset_ = 0;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Api> api_;
};

Value monitor(const std::string& name, const std::string& kind, const std::string& target) {
  return Value{{"name", name}, {"kind", kind}, {"target", target}, {"enabled", true}, {"allowPrivate", true}};
}

TEST_F(Monitors, EveryProbeAgainstRealTargets) {
  HttpReceiver http;
  const int ok = http.listen({});
  const int teapot = http.listen({.status = "418 I'm a teapot"});
  const int noContent = http.listen({.status = "204 No Content"});
  const int elsewhere = http.listen({});
  const int moved = http.listen({.status = "301 Moved Permanently",
                                 .headers = {{"Location", HttpReceiver::url(elsewhere, "/")}}});
  const int hangs = http.listen({.hang = true});
  const std::string mib(size_t{1} << 20, 'a');
  const int late = http.listen({.body = mib + "needle"});
  const int early = http.listen({.body = "a Needle in " + mib});
  // Headers, then nothing more; headers and the start of the body, then
  // nothing more.
  StalledPeer headersOnly("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
  StalledPeer stalls("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nthe needle and");
  auto at = [](const StalledPeer& p) { return "http://127.0.0.1:" + std::to_string(p.port()) + "/"; };
  const std::string stalled = at(stalls);

  DnsServer dns;
  dns.set("svc.test", {"127.0.0.1"});
  dns.set("empty.test", {});

  Certificates certs;
  const std::string fine = certs.leaf("fine", 60), soon = certs.leaf("soon", 11), expired = certs.leaf("expired", -1);
  ASSERT_TRUE(certs.ok());
  const std::string soonDate = utcDate(unixNow() + 11 * 86400);
  TlsServer tlsFine(fine), tlsSoon(soon), tlsExpired(expired);

  // A port nothing listens on.
  const int closed = freePort();

  start({{"TOLVERN_DNS_SERVERS", dns.servers()}, {"SSL_CERT_FILE", certs.caFile()}});

  struct Case {
    Value monitor;
    std::string detail;  // "" passes; a text ending in "*" is a prefix
  };
  auto with = [](Value m, const std::string& key, Value v) {
    m[key] = std::move(v);
    return m;
  };
  const std::string loop = "http://127.0.0.1:";
  const std::vector<Case> cases = {
      {monitor("ok", "http", HttpReceiver::url(ok, "/health")), ""},
      {monitor("teapot", "http", HttpReceiver::url(teapot)), "status 418, expected 200-299"},
      {with(monitor("teapot ok", "http", HttpReceiver::url(teapot)), "expect", "400-499"), ""},
      {with(monitor("204 only", "http", HttpReceiver::url(ok)), "expect", "204"), "status 200, expected 204-204"},
      {with(monitor("204", "http", HttpReceiver::url(noContent)), "expect", "204"), ""},
      {monitor("redirect", "http", HttpReceiver::url(moved)), "status 301, expected 200-299"},
      {with(monitor("redirect ok", "http", HttpReceiver::url(moved)), "expect", "200-399"), ""},
      {with(monitor("keyword late", "http", HttpReceiver::url(late)), "keyword", "needle"),
       "the page doesn't contain \"needle\""},
      {with(monitor("keyword early", "http", HttpReceiver::url(early)), "keyword", "Needle"), ""},
      {with(monitor("keyword case", "http", HttpReceiver::url(early)), "keyword", "needle"),
       "the page doesn't contain \"needle\""},
      {with(monitor("slow", "http", HttpReceiver::url(hangs)), "timeoutS", 1), "operation timed out*"},
      {with(monitor("body never comes", "http", at(headersOnly)), "timeoutS", 5), ""},
      {with(with(monitor("keyword before the stall", "http", stalled), "timeoutS", 1), "keyword", "needle"), ""},
      {with(with(monitor("keyword not before the stall", "http", stalled), "timeoutS", 1), "keyword", "haystack"),
       "the page doesn't contain \"haystack\""},
      {with(monitor("guarded", "http", HttpReceiver::url(ok)), "allowPrivate", false),
       "not allowed: that address is on an internal network"},
      {monitor("tcp open", "tcp", "127.0.0.1:" + std::to_string(ok)), ""},
      {monitor("tcp by name", "tcp", "svc.test:" + std::to_string(ok)), ""},
      {monitor("tcp closed", "tcp", "127.0.0.1:" + std::to_string(closed)), "failed to connect to 127.0.0.1 port*"},
      {with(monitor("tcp guarded", "tcp", "svc.test:" + std::to_string(ok)), "allowPrivate", false),
       "not allowed: that address is on an internal network"},
      {monitor("dns", "dns", "svc.test"), ""},
      {monitor("dns empty", "dns", "empty.test"), "no addresses"},
      {monitor("dns missing", "dns", "missing.test"), "lookup missing.test: no such host"},
      {monitor("tls fine", "tls", "localhost:" + std::to_string(tlsFine.port())), ""},
      {monitor("tls soon", "tls", "localhost:" + std::to_string(tlsSoon.port())),
       "the certificate expires in 10 days (" + soonDate + ")"},
      {with(monitor("tls soon ok", "tls", "localhost:" + std::to_string(tlsSoon.port())), "warnDays", 7), ""},
      {monitor("tls expired", "tls", "localhost:" + std::to_string(tlsExpired.port())),
       "the certificate \"CN=localhost\" expired on *"},
      {with(monitor("tls guarded", "tls", "localhost:" + std::to_string(tlsFine.port())), "allowPrivate", false),
       "not allowed: that address is on an internal network"},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) ids.push_back(create(c.monitor)["id"].get<std::string>());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.monitor["name"].get<std::string>());
    Value got = waitForChecks(ids[i], 1);
    ASSERT_TRUE(got.is_array() && !got.empty());
    const std::string detail = got[0]["detail"].get<std::string>();
    if (!c.detail.empty() && c.detail.back() == '*') {
      EXPECT_EQ(detail.substr(0, c.detail.size() - 1), c.detail.substr(0, c.detail.size() - 1)) << detail;
    } else {
      EXPECT_EQ(detail, c.detail);
    }
    EXPECT_EQ(got[0]["ok"].get<bool>(), c.detail.empty());
  }
  // The probe of the slow target lasted its limit, not more (libcurl's
  // timer may fire a millisecond before the check's own stopwatch reads it).
  const int64_t slowMs = checks(ids[10])[0]["ms"].get<int64_t>();
  EXPECT_GE(slowMs, 990);
  EXPECT_LT(slowMs, 3000);
  // The redirect was judged, not followed; every http probe said who it is.
  EXPECT_TRUE(http.requestsTo(elsewhere).empty());
  for (const auto& r : http.requestsTo(ok)) {
    EXPECT_EQ(r.header("User-Agent"), "Tolvern-Monitor/1");
  }
}

// dns monitors asking for one record type, judged by their expected values
// and mode; the settings as stored.
TEST_F(Monitors, DnsRecordTypesAndExpectations) {
  DnsServer dns;
  dns.setRecords("svc.test", "A", {"127.0.0.1"});
  dns.setRecords("mail.test", "MX", {"10 mx1.mail.test", "20 mx2.mail.test"});
  dns.setRecords("mail.test", "TXT", {"v=spf1 include:mail.test -all"});
  dns.setRecords("www.test", "CNAME", {"svc.test"});
  start({{"TOLVERN_DNS_SERVERS", dns.servers()}});

  auto expecting = [](const std::string& name, const std::string& target, const std::string& type, Value values,
                      const std::string& mode) {
    Value m = monitor(name, "dns", target);
    m["dnsType"] = type;
    m["dnsValues"] = std::move(values);
    m["dnsMatch"] = mode;
    return m;
  };
  struct Case {
    Value monitor;
    std::string detail;  // "" passes
  };
  const std::vector<Case> cases = {
      {expecting("addresses", "svc.test", "", {"127.0.0.1"}, ""), ""},
      {expecting("mail any", "mail.test", "mx", {"mx3.mail.test", "MX2.mail.test."}, "any"), ""},
      {expecting("mail all", "mail.test", "MX", {"10 mx1.mail.test", "mx3.mail.test"}, "ALL"),
       "the MX records lack \"mx3.mail.test\" (found \"10 mx1.mail.test\", \"20 mx2.mail.test\")"},
      {expecting("spf", "mail.test", "TXT", {"v=spf1 include:mail.test -all"}, ""), ""},
      {expecting("alias", "www.test", "CNAME", {"other.test"}, ""),
       "the CNAME records lack \"other.test\" (found \"svc.test\")"},
      {expecting("no alias", "mail.test", "CNAME", Value::array(), ""), "no CNAME records"},
  };
  std::vector<std::string> ids;
  std::vector<Value> made;
  for (const Case& c : cases) {
    made.push_back(create(c.monitor));
    ids.push_back(made.back()["id"].get<std::string>());
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].monitor["name"].get<std::string>());
    Value got = waitForChecks(ids[i], 1);
    ASSERT_TRUE(got.is_array() && !got.empty());
    EXPECT_EQ(got[0]["detail"].get<std::string>(), cases[i].detail);
    EXPECT_EQ(got[0]["ok"].get<bool>(), cases[i].detail.empty());
  }
  // Stored as the check reads them: the type in capitals, the mode in lower
  // case, the values as sent.
  const Value& stored = made[2];
  EXPECT_EQ(stored["dnsType"], "MX");
  EXPECT_EQ(stored["dnsMatch"], "all");
  EXPECT_EQ(stored["dnsValues"], (Value{"10 mx1.mail.test", "mx3.mail.test"}));
  // A monitor without them is stored as before.
  Value plain = create(monitor("plain", "dns", "svc.test"));
  EXPECT_FALSE(plain.contains("dnsType") || plain.contains("dnsValues") || plain.contains("dnsMatch")) << plain.dump();
}

// tls monitors against a server presenting chains made here (root,
// intermediate, leaf), the root trusted through SSL_CERT_FILE: an expired
// intermediate fails the check by name, a valid chain passes, and the
// certificate that expires first is the intermediate, as the monitor's
// certificate record shows.
TEST_F(Monitors, TlsChainsAndTheirFirstExpiry) {
  using testsupport::TestCert;
  constexpr int64_t day = 86400;
  const int64_t now = unixNow();
  TestCert root({"E2E Root", now - 10 * day, now + 3650 * day, true}, nullptr);
  TestCert expired({"Expired Intermediate", now - 100 * day, now - day, true}, &root);
  TestCert soon({"Soon Intermediate", now - 10 * day, now + 20 * day + 3600, true}, &root);
  TestCert underExpired({"tls.test", now - day, now + 90 * day, false, {"tls.test"}}, &expired);
  TestCert underSoon({"tls.test", now - day, now + 90 * day, false, {"tls.test"}}, &soon);
  testsupport::TlsPeer expiredPeer(underExpired, {&expired}), soonPeer(underSoon, {&soon});
  DnsServer dns;
  dns.set("tls.test", {"127.0.0.1"});
  TempDir roots;
  start({{"TOLVERN_DNS_SERVERS", dns.servers()}, {"SSL_CERT_FILE", roots.writeFile("roots.pem", root.pem())}});

  auto at = [](const testsupport::TlsPeer& p) { return "tls.test:" + std::to_string(p.port()); };
  Value warned = monitor("warned", "tls", at(soonPeer));
  warned["warnDays"] = 30;
  Value calm = monitor("calm", "tls", at(soonPeer));
  calm["warnDays"] = 7;
  const std::string expiredID = create(monitor("expired", "tls", at(expiredPeer)))["id"].get<std::string>();
  const std::string warnedID = create(warned)["id"].get<std::string>();
  const std::string calmID = create(calm)["id"].get<std::string>();

  const std::string org = ",O=Tolvern Tests";
  EXPECT_EQ(waitForChecks(expiredID, 1)[0]["detail"],
            "the intermediate certificate \"CN=Expired Intermediate" + org + "\" expired on " + utcDate(now - day));
  EXPECT_EQ(waitForChecks(warnedID, 1)[0]["detail"], "the intermediate certificate \"CN=Soon Intermediate" + org +
                                                         "\" expires in 20 days (" +
                                                         utcDate(now + 20 * day + 3600) + ")");
  EXPECT_EQ(waitForChecks(calmID, 1)[0]["detail"], "");

  auto certificate = [this](const std::string& id) {
    return json(api_->get("/api/v1/monitors/" + id + "/certificate"));
  };
  Value first = certificate(calmID);
  EXPECT_EQ(first["subject"], "CN=Soon Intermediate" + org);
  EXPECT_EQ(first["role"], "intermediate");
  EXPECT_EQ(first["depth"], 1);
  EXPECT_EQ(first["notAfter"], now + 20 * day + 3600);
  EXPECT_EQ(first["verified"], true);
  EXPECT_EQ(first["length"], 3);
  Value broken = certificate(expiredID);
  EXPECT_EQ(broken["subject"], "CN=Expired Intermediate" + org);
  EXPECT_EQ(broken["verified"], false);
  EXPECT_EQ(broken["notAfter"], now - day);

  // A monitor that has not reached a server has no record; a deleted one
  // takes its record with it.
  const std::string elsewhere =
      create(monitor("nowhere", "tls", "tls.test:" + std::to_string(freePort())))["id"].get<std::string>();
  waitForChecks(elsewhere, 1);
  EXPECT_TRUE(certificate(elsewhere).is_null());
  ASSERT_EQ(api_->call("DELETE", "/api/v1/monitors/" + calmID).status, 200);
  EXPECT_TRUE(certificate(calmID).is_null());
  EXPECT_EQ(query(*server_, "SELECT monitor_id FROM tls_expiry ORDER BY monitor_id"),
            (std::vector<std::string>{std::min(expiredID, warnedID), std::max(expiredID, warnedID)}));
}

TEST_F(Monitors, RetriesGoDownWithOneAlertAndASuccessResolvesIt) {
  HttpReceiver http;
  const int broken = http.listen({.status = "500 Internal Server Error"});
  const int healthy = http.listen({});
  start();
  Value m = monitor("shop", "http", HttpReceiver::url(broken));
  m["intervalS"] = 10;
  m["retries"] = 2;
  const std::string id = create(m)["id"].get<std::string>();

  waitForChecks(id, 1);
  EXPECT_EQ(state(id)["status"], "pending");
  EXPECT_EQ(state(id)["fails"], 1);
  EXPECT_TRUE(alerts(id).empty());

  advance(10);
  waitForChecks(id, 2);
  EXPECT_EQ(state(id)["status"], "down");
  EXPECT_TRUE(alertsAre(id, {"firing 1"}));

  advance(10);
  waitForChecks(id, 3);
  EXPECT_EQ(state(id)["fails"], 3);
  EXPECT_TRUE(alertsAre(id, {"firing 2"}));

  // The target comes back.
  Value fixed = monitor("shop", "http", HttpReceiver::url(healthy));
  fixed["intervalS"] = 10;
  fixed["retries"] = 2;
  ASSERT_EQ(api_->call("PUT", "/api/v1/monitors/" + id, platform::json::encode(fixed)).status, 200);
  advance(10);
  waitForChecks(id, 4);
  Value s = state(id);
  EXPECT_EQ(s["status"], "up");
  EXPECT_EQ(s["fails"], 0);
  EXPECT_DOUBLE_EQ(s["uptime30"].get<double>(), 25.0);
  EXPECT_TRUE(alertsAre(id, {"resolved 2"}));
  EXPECT_EQ(query(*server_, "SELECT actor FROM events WHERE kind = 'resolved' AND ref = (SELECT id FROM alerts "
                            "WHERE key = 'monitor:" + id + "')"),
            std::vector<std::string>{"monitor"});

  // A deleted monitor takes its data with it and resolves its open alert.
  ASSERT_EQ(api_->call("PUT", "/api/v1/monitors/" + id, platform::json::encode(m)).status, 200);
  advance(10);
  waitForChecks(id, 5);
  advance(10);
  waitForChecks(id, 6);
  ASSERT_TRUE(alertsAre(id, {"resolved 2", "firing 1"}));
  ASSERT_EQ(api_->call("DELETE", "/api/v1/monitors/" + id).status, 200);
  EXPECT_EQ(alerts(id), (std::vector<std::string>{"resolved 2", "resolved 1"}));
  EXPECT_EQ(checks(id), Value::array());
  EXPECT_EQ(query(*server_, "SELECT COUNT(*) FROM daily WHERE monitor_id = '" + id + "'"),
            std::vector<std::string>{"0"});
}

// Flap control against a target that flaps between 503 and 200: a failure
// is tried again after the retry interval, not the interval; once down, a
// success short of the threshold leaves the alert firing and the failures
// between feed it; two successes in a row resolve it. One alert and one
// notification each way across all the flaps, where a threshold of 1 would
// have raised two.
TEST_F(Monitors, AFlappingTargetRaisesOneAlertAcrossItsFlaps) {
  HttpReceiver http;
  const int target = http.listen({});
  const int hook = http.listen({});
  auto answer = [&](bool ok) {
    http.route(target, "/health", ok ? Reply{} : Reply{.status = "503 Service Unavailable"});
  };
  answer(false);
  start();
  Value channel{{"name", "ops"}, {"kind", "webhook"}, {"target", HttpReceiver::url(hook, "/notes")},
                {"format", "json"}, {"allowPrivate", true}, {"enabled", true}};
  ASSERT_EQ(api_->post("/api/v1/channels", platform::json::encode(channel)).status, 200);
  Value m = monitor("shop", "http", HttpReceiver::url(target, "/health"));
  m["intervalS"] = 60;
  m["retryIntervalS"] = 10;
  m["retries"] = 2;
  m["successThreshold"] = 2;
  Value made = create(m);
  EXPECT_EQ(made["retryIntervalS"], 10);
  EXPECT_EQ(made["successThreshold"], 2);
  const std::string id = made["id"].get<std::string>();

  // Each step: what the target answers, how far the clock moves, and the
  // state and alerts that check leaves.
  struct Step {
    bool ok;
    int advance;
    std::string status;
    int fails, successes;
    std::vector<std::string> alerts;
  };
  const Step steps[] = {
      {false, 0, "pending", 1, 0, {}},
      {false, 10, "down", 2, 0, {"firing 1"}},  // the retry interval, not the interval
      {true, 60, "down", 0, 1, {"firing 1"}},
      {false, 60, "down", 1, 0, {"firing 2"}},
      {false, 60, "down", 2, 0, {"firing 3"}},
      {true, 60, "down", 0, 1, {"firing 3"}},
      {true, 60, "up", 0, 2, {"resolved 3"}},
  };
  size_t n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE("check " + std::to_string(n + 1));
    answer(step.ok);
    if (step.advance) advance(step.advance);
    Value got = waitForChecks(id, ++n);
    ASSERT_EQ(got.size(), n);
    EXPECT_EQ(got[0]["ok"].get<bool>(), step.ok) << got[0].dump();
    Value st = state(id);
    EXPECT_EQ(st["status"], step.status);
    EXPECT_EQ(st["fails"], step.fails);
    EXPECT_EQ(st["successes"], step.successes);
    EXPECT_TRUE(alertsAre(id, step.alerts));
  }
  ASSERT_TRUE(http.waitForRequests(n + 2, 10s));
  std::vector<std::string> notes;
  for (const auto& r : http.requestsTo(hook)) notes.push_back(Value::parse(r.body)["status"].get<std::string>());
  EXPECT_EQ(notes, (std::vector<std::string>{"firing", "resolved"}));
}

TEST_F(Monitors, AHeartbeatGoesLateAndComesBack) {
  start();
  Value hb = monitor("nightly", "heartbeat", "");
  hb["intervalS"] = 10;
  hb["graceS"] = 0;
  Value made = create(hb);
  const std::string id = made["id"].get<std::string>(), token = made["token"].get<std::string>();
  ASSERT_EQ(token.size(), 43u);
  Value off = create(hb);
  off["enabled"] = false;
  ASSERT_EQ(api_->call("PUT", "/api/v1/monitors/" + off["id"].get<std::string>(), platform::json::encode(off)).status,
            200);

  auto ping = [this](const std::string& t, const std::string& method = "GET") {
    return request(method, server_->url("/api/v1/hb/" + t));
  };
  // The first evaluation makes it pending without a check.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (state(id)["lastCheck"] == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(state(id)["status"], "pending");
  EXPECT_EQ(checks(id), Value::array());

  auto r = ping(token, "POST");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  EXPECT_NE(state(id)["lastPing"], 0);
  for (const std::string& refused : {std::string("no-such-token"), off["token"].get<std::string>()}) {
    auto r404 = ping(refused);
    EXPECT_EQ(r404.status, 404);
    EXPECT_EQ(r404.body, "404 page not found\n");
  }

  advance(15);  // 15 s since the ping, 10 allowed
  Value got = waitForChecks(id, 1);
  EXPECT_EQ(got[0]["detail"].get<std::string>().substr(0, 17), "no heartbeat for ");
  advance(15);
  waitForChecks(id, 2);
  EXPECT_EQ(state(id)["status"], "down");
  EXPECT_TRUE(alertsAre(id, {"firing 1"}));

  // A ping while down counts at once, as a check: the next evaluation is
  // due one period after it, not after the evaluation before it. The ping
  // comes half a period after that evaluation, so that no pass can run the
  // next one first.
  advance(5);
  EXPECT_EQ(ping(token).status, 200);
  got = checks(id);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0]["ok"].get<bool>());
  EXPECT_EQ(state(id)["status"], "up");
  EXPECT_EQ(alerts(id), std::vector<std::string>{"resolved 1"});
  // A period after the evaluation but half one after the ping, leaving five
  // seconds of slack for the requests above and the wait below on a loaded
  // machine (the server's clock also moves with the wall clock).
  advance(5);
  std::this_thread::sleep_for(1500ms);  // passes run, none is due
  EXPECT_EQ(checks(id).size(), 3u);
  advance(5);
  waitForChecks(id, 4);  // one period after the ping
  // The disabled one took no ping.
  EXPECT_EQ(state(off["id"].get<std::string>())["lastPing"], 0);
}

// "2027-01-15 08:00:05 UTC": a Unix time as failure texts write it in UTC.
std::string utcStamp(int64_t t) {
  const std::time_t tt = t;
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return out;
}

// A job's signals on the real server: a start without a finish raises the
// monitor's alert once its grace has passed, an exit status fails at once
// with its text and the job's output, and the bodies of pings are kept
// with the checks that record them, clipped to 10 KiB, never refused.
TEST_F(Monitors, HeartbeatSignalsRaiseTheirAlertsAndKeepTheirBodies) {
  start();
  Value hb = monitor("backup", "heartbeat", "");
  hb["intervalS"] = 3600;
  hb["graceS"] = 30;
  hb["retries"] = 1;  // down at the first failure
  const Value startOnly = create(hb);
  hb["name"] = "report";
  const Value failing = create(hb);
  hb["name"] = "export";
  const Value bodies = create(hb);
  auto idOf = [](const Value& m) { return m["id"].get<std::string>(); };
  auto ping = [this](const Value& m, const std::string& signal, const std::string& body = "",
                     const std::string& method = "POST") {
    return request(method,
                   server_->url("/api/v1/hb/" + m["token"].get<std::string>() + (signal.empty() ? "" : "/" + signal)),
                   body, {}, 20s);
  };
  auto run = [this](const Value& m) {
    return json(api_->get("/api/v1/monitors/" + m["id"].get<std::string>() + "/heartbeat"));
  };
  auto alertDetail = [this](const std::string& id) {
    return query(*server_, "SELECT detail FROM alerts WHERE key = 'monitor:" + id + "' ORDER BY created DESC");
  };

  // A schedule that cannot be read is refused, naming the field.
  Value bad = hb;
  bad["cron"] = "*/15 25 * * *";
  auto refused = api_->post("/api/v1/monitors", platform::json::encode(bad));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json(refused)["error"], "Cron: in the hour field, 25 is out of range 0-23");

  // Started, and not finished within its 30 s of grace.
  auto r = ping(startOnly, "start", "", "GET");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  Value began = run(startOnly);
  EXPECT_EQ(began["running"], true);
  const int64_t startedAt = began["started"].get<int64_t>();
  advance(45);
  Value got = waitForChecks(idOf(startOnly), 1);
  const std::string noFinish = "started at " + utcStamp(startedAt) + " and did not finish within 30s";
  EXPECT_EQ(got[0]["detail"], noFinish);
  EXPECT_EQ(state(idOf(startOnly))["status"], "down");
  EXPECT_TRUE(alertsAre(idOf(startOnly), {"firing 1"}));
  EXPECT_EQ(alertDetail(idOf(startOnly)), std::vector<std::string>{"backup (heartbeat ): " + noFinish});

  // An exit status of 1 fails at once, with the job's output on its check;
  // a 0 afterwards brings it back.
  r = ping(failing, "1", "rsync: disk full\n");
  EXPECT_EQ(r.status, 200);
  got = checks(idOf(failing));
  ASSERT_EQ(got.size(), 1u) << got.dump();
  EXPECT_EQ(got[0]["ok"], false);
  EXPECT_EQ(got[0]["detail"], "the job exited with status 1");
  EXPECT_EQ(got[0]["body"], "rsync: disk full\n");
  EXPECT_EQ(state(idOf(failing))["status"], "down");
  EXPECT_TRUE(alertsAre(idOf(failing), {"firing 1"}));
  EXPECT_EQ(alertDetail(idOf(failing)), std::vector<std::string>{"report (heartbeat ): the job exited with status 1"});
  EXPECT_EQ(run(failing)["failure"], "the job exited with status 1");
  EXPECT_EQ(ping(failing, "0", "ok this time").status, 200);
  EXPECT_EQ(state(idOf(failing))["status"], "up");
  EXPECT_TRUE(alertsAre(idOf(failing), {"resolved 1"}));
  EXPECT_EQ(checks(idOf(failing))[0]["body"], "ok this time");

  // 50 KB of output: the first 10 KiB are kept, with the clip marked, and
  // the next evaluation's check records the ping with them.
  const std::string marker = "\u2026 [clipped]";
  const std::string big = std::string(50000, 'x') + "the end";
  r = ping(bodies, "", big);
  EXPECT_EQ(r.status, 200);
  const std::string kept = std::string(10240 - marker.size(), 'x') + marker;
  Value last = run(bodies);
  EXPECT_EQ(last["body"], kept);
  EXPECT_EQ(last["running"], false);
  advance(15);
  got = waitForChecks(idOf(bodies), 1);
  EXPECT_EQ(got[0]["ok"], true);
  EXPECT_EQ(got[0]["body"], kept);
  // Over the server's 1 MiB a body is not read, and the ping still counts.
  r = ping(bodies, "0", std::string((size_t{1} << 20) + 1, 'y'));
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(run(bodies)["body"], "[the body was over 1 MiB and was not read]");
  // A signal the server does not know is an unknown path.
  for (const char* unknown : {"finish", "-1", "Start"}) {
    auto r404 = ping(bodies, unknown);
    EXPECT_EQ(r404.status, 404) << unknown;
    EXPECT_EQ(r404.body, "404 page not found\n");
  }
}

TEST_F(Monitors, ACheckUnderWayWhenItsMonitorIsDeletedRecordsNothing) {
  HttpReceiver http;
  const int hangs = http.listen({.hang = true});
  start();
  Value m = monitor("gone", "http", HttpReceiver::url(hangs));
  m["timeoutS"] = 1;
  m["retries"] = 1;
  const std::string id = create(m)["id"].get<std::string>();
  ASSERT_TRUE(http.waitForRequests(1, 10s));
  ASSERT_EQ(api_->call("DELETE", "/api/v1/monitors/" + id).status, 200);
  std::this_thread::sleep_for(2s);  // the probe has failed by its limit meanwhile
  EXPECT_EQ(query(*server_, "SELECT COUNT(*) FROM checks"), std::vector<std::string>{"0"});
  EXPECT_EQ(query(*server_, "SELECT COUNT(*) FROM mstate"), std::vector<std::string>{"0"});
  EXPECT_EQ(query(*server_, "SELECT COUNT(*) FROM alerts"), std::vector<std::string>{"0"});
}

TEST(MonitorSettings, NameServersThatDoNotParseStopTheStart) {
  TempDir dir;
  Env env = baseEnv(dir.path());
  env["TOLVERN_DNS_SERVERS"] = "not a server";
  RunResult r = run({"-listen", "127.0.0.1:" + std::to_string(freePort()), "-data", dir.file("data")}, env, dir.path(),
                    20s);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("TOLVERN_DNS_SERVERS: name servers not a server: "), std::string::npos) << r.err;
}

}  // namespace
}  // namespace e2e
