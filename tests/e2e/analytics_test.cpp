// Website analytics as a tracked site and the console see it: the report
// endpoint's CORS replies, the reports it drops without a row, the row a
// report becomes, the per-address limit over a moving minute, the
// statistics of a fixture of hits posted through the endpoint and then moved
// in time in the database file, eight dashboards at once beside the status
// page and a sign-in, a sign-in beside sixty dashboards and summaries, and
// the roll-up of a day missed while the server was down.
#include <algorithm>
#include <ctime>
#include <fstream>
#include <numeric>
#include <mutex>
#include <thread>

#include "api_client.h"
#include "database.h"

namespace e2e {
namespace {

using platform::json::Ordered;
using platform::json::Value;

constexpr const char* kChrome =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";
constexpr const char* kIPhone =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 "
    "Mobile/15E148 Safari/604.1";
constexpr const char* kTablet =
    "Mozilla/5.0 (Linux; Android 13; SM-X700) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36";
constexpr const char* kFirefox = "Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0";

// A server with an administrator's API key, a clock the test can move, and
// the database file beside it.
class Analytics : public testing::Test {
 protected:
  explicit Analytics(Env env = {}) {
    clock_ = root_.writeFile("clock", "0");
    env["TOLVERN_CLOCK_FILE"] = clock_;
    server_ = std::make_unique<Server>(ServerOptions{.env = adminEnv(env)});
  }

  void SetUp() override {
    ASSERT_TRUE(server_->ready());
    admin_ = std::make_unique<Api>(
        *server_, bearer(newKey(Api(*server_, cookie(signIn(*server_, kAdminEmail, kAdminPassword))))));
    db_ = std::make_unique<Database>(*server_);
  }

  std::string website(const std::string& domain) {
    auto r = admin_->post("/api/v1/websites", platform::json::encode(Ordered{{"name", "site"}, {"domain", domain}}));
    EXPECT_EQ(r.status, 200) << r.body;
    return json(r).value("id", "");
  }

  // Posts a report as a browser would (text/plain); gives the reply.
  Response send(const std::string& body, const std::string& ua = kChrome, std::vector<std::string> headers = {}) {
    headers.push_back("Content-Type: text/plain;charset=UTF-8");
    if (!ua.empty()) headers.push_back("User-Agent: " + ua);
    auto r = post(server_->url("/api/send"), body, headers);
    EXPECT_EQ(r.status, 204) << body;
    EXPECT_EQ(r.body, "");
    return r;
  }

  int64_t hits() { return std::stoll(db_->texts("SELECT count(*) FROM hits").at(0)); }

  // Moves the server's clock `seconds` ahead of the system clock.
  void moveClock(int seconds) { setClockFile(clock_, seconds); }

  TempDir root_;
  std::string clock_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Api> admin_;
  std::unique_ptr<Database> db_;
};

std::string report(const std::string& site, const std::string& host, const std::string& path = "/",
                   Ordered extra = Ordered::object()) {
  Ordered r{{"website", site}, {"hostname", host}, {"language", "en-US"}, {"path", path}, {"referrer", ""}};
  for (auto& [k, v] : extra.items()) r[k] = v;
  return platform::json::encode(r);
}

void expectCORS(const Response& r) {
  EXPECT_EQ(r.headers.get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.headers.get("Access-Control-Allow-Methods"), "POST, OPTIONS");
  EXPECT_EQ(r.headers.get("Access-Control-Allow-Headers"), "Content-Type");
}

TEST_F(Analytics, ReportsAreStoredAsLabelsAndDroppedSilently) {
  auto pre = request("OPTIONS", server_->url("/api/send"), "",
                     {"Origin: https://example.com", "Access-Control-Request-Method: POST"});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.body, "");
  expectCORS(pre);

  const std::string site = website("Example.com");
  auto stored = send(report(site, "WWW.Example.com", "docs/intro?utm=x#part",
                            {{"referrer", "https://www.Google.com:443/search?q=tolvern"}}),
                     kIPhone, {"CF-IPCountry: de"});
  expectCORS(stored);
  send(report(site, "example.com", "/signup", {{"event", "signup"}, {"data", {{"plan", "pro"}}}}), kChrome);
  send(report(site, "example.com", "/", {{"language", "pt_BR"}, {"data", {{"ignored", true}}}}), kChrome,
       {"CloudFront-Viewer-Country: at"});
  EXPECT_EQ(db_->texts("SELECT website||'|'||event||'|'||path||'|'||referrer||'|'||browser||'|'||os||'|'||device||"
                       "'|'||country||'|'||lang||'|'||data FROM hits ORDER BY rowid"),
            (std::vector<std::string>{
                site + "||/docs/intro|google.com|Safari|iOS|Mobile|DE|en|",
                site + "|signup|/signup||Chrome|Windows|Desktop||en|{\"plan\":\"pro\"}",
                site + "||/||Chrome|Windows|Desktop|AT|pt|",
            }));
  // The visitor is a 16-hex daily identifier: the same browser is one
  // visitor, another browser on the same address another.
  auto visitors = db_->texts("SELECT visitor FROM hits ORDER BY rowid");
  ASSERT_EQ(visitors.size(), 3u);
  EXPECT_EQ(visitors[0].size(), 16u);
  EXPECT_EQ(visitors[0].find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(visitors[0], visitors[1]);
  EXPECT_EQ(visitors[1], visitors[2]);

  const std::string open = website("");
  struct Drop {
    const char* why;
    std::string body;
    std::string ua;
  };
  const Drop drops[] = {
      {"a body over 4,096 bytes", report(site, "example.com", "/" + std::string(4990, 'a')), kChrome},
      {"not JSON", "{\"website\":", kChrome},
      {"data that is not an object", report(site, "example.com", "/", {{"event", "e"}, {"data", {1, 2}}}), kChrome},
      {"a website of the wrong type", R"({"website":7})", kChrome},
      {"an unknown website", report("no-such-site", "example.com"), kChrome},
      {"another host", report(site, "badexample.com"), kChrome},
      {"a host under another", report(site, "example.com.evil.net"), kChrome},
      {"an empty host", report(site, ""), kChrome},
      {"no user agent", report(site, "example.com"), ""},
      {"a robot", report(site, "example.com"), "Mozilla/5.0 (compatible; Googlebot/2.1)"},
      {"a headless browser", report(open, "example.com"), "Mozilla/5.0 HeadlessChrome/120.0"},
      {"a monitor", report(open, "example.com"), "Uptime-MONITOR/2"},
      {"curl", report(open, "example.com"), "curl/8.5.0"},
  };
  for (const auto& d : drops) {
    auto r = send(d.body, d.ua);
    expectCORS(r);
    EXPECT_EQ(hits(), 3) << d.why;
  }
  // A website without a domain takes any host, an empty one included.
  send(report(open, ""));
  EXPECT_EQ(hits(), 4);

  // The secret that keys visitors is stored sealed with the master key.
  auto secret = db_->texts("SELECT body FROM docs WHERE kind='setting' AND id='analytics'");
  ASSERT_EQ(secret.size(), 1u);
  EXPECT_EQ(Value::parse(secret[0]).value("Secret", "").rfind("enc1:", 0), 0u) << secret[0];
}

TEST_F(Analytics, AnAddressHas120ReportsInAMovingMinute) {
  const std::string site = website("");
  const std::string body = report(site, "example.com");
  // One address, whatever the forwarding headers say: the proxy is not
  // trusted here.
  for (int i = 0; i < 120; ++i) send(body, kChrome, {"X-Forwarded-For: 198.51.100." + std::to_string(i)});
  EXPECT_EQ(hits(), 120);
  send(body, kChrome, {"X-Forwarded-For: 203.0.113.1"});
  send(body, kFirefox);
  EXPECT_EQ(hits(), 120) << "the 121st within the minute";
  moveClock(60);
  send(body);
  EXPECT_EQ(hits(), 121) << "the first reports have left the window";
}

// Statistics need many visitors: the proxy is trusted, and each visitor
// reports from an address of its own.
class Stats : public Analytics {
 protected:
  Stats() : Analytics({{"TOLVERN_TRUST_PROXY", "1"}}) {}

  // Posts a report from `ua` at `address` and moves its row `ago` seconds
  // into the past.
  void hit(const std::string& site, int64_t ago, const std::string& ua, const std::string& address,
           const std::string& path, Ordered extra = Ordered::object(), std::vector<std::string> headers = {}) {
    const int64_t before = hits();
    headers.push_back("X-Forwarded-For: 10.9.9.9, " + address);
    send(report(site, "example.com", path, std::move(extra)), ua, headers);
    ASSERT_EQ(hits(), before + 1) << path;
    db_->exec("UPDATE hits SET time=" + std::to_string(base_ - ago) + " WHERE rowid=(SELECT max(rowid) FROM hits)");
  }
  // The moment every hit's `ago` counts from, taken once: read per hit, a
  // second that ticks between two hits would move them a second apart.
  const int64_t base_ = unixNow();

  std::string key_;  // an API key of the administrator, for requests made directly

  Value stats(const std::string& site, const std::string& range) {
    auto r = admin_->get("/api/v1/websites/" + site + "/stats" + (range.empty() ? "" : "?range=" + range));
    EXPECT_EQ(r.status, 200) << r.body;
    return json(r);
  }
};

// The rows of a top list as "name visitors views".
std::vector<std::string> rows(const Value& list) {
  std::vector<std::string> out;
  for (const auto& r : list) {
    out.push_back(r["name"].get<std::string>() + " " + std::to_string(r["visitors"].get<int64_t>()) + " " +
                  std::to_string(r["views"].get<int64_t>()));
  }
  return out;
}

TEST_F(Stats, DashboardOfAFixture) {
  const std::string site = website("example.com");
  const Ordered google{{"referrer", "https://www.google.com/search"}};
  // Visitor A: views 1,800 s apart make one visit; a gap of 1,801 s starts a
  // second one, a bounce.
  hit(site, 4000, kChrome, "192.0.2.1", "/", google, {"CF-IPCountry: de"});
  hit(site, 2200, kChrome, "192.0.2.1", "/pricing", {}, {"CF-IPCountry: de"});
  hit(site, 399, kChrome, "192.0.2.1", "/docs", {}, {"CF-IPCountry: de"});
  // B: one view, online now, referred by the site itself.
  hit(site, 100, kIPhone, "192.0.2.2", "/pricing", {{"referrer", "https://example.com/"}, {"language", ""}});
  // C: only an event, online now.
  hit(site, 50, kTablet, "192.0.2.3", "/", {{"event", "signup"}, {"data", {{"plan", "pro"}}}});
  // D: a view 25 hours ago, outside the last day.
  hit(site, 25 * 3600, kFirefox, "192.0.2.4", "/old", {{"language", "fr"}}, {"CF-IPCountry: at"});

  Value day = stats(site, "24h");
  EXPECT_EQ(day["range"], "24h");
  EXPECT_EQ(day["bucket"], "hour");
  EXPECT_EQ(day["visitors"], 2);
  EXPECT_EQ(day["views"], 4);
  EXPECT_EQ(day["visits"], 3);
  EXPECT_DOUBLE_EQ(day["bounceRate"].get<double>(), 200.0 / 3);
  EXPECT_EQ(day["online"], 2) << "events count for visitors online";
  ASSERT_EQ(day["series"].size(), 25u);
  int64_t views = 0;
  for (const auto& p : day["series"]) {
    EXPECT_EQ(p["t"].get<int64_t>() % 3600, 0);
    views += p["views"].get<int64_t>();
  }
  EXPECT_EQ(views, 4);
  EXPECT_EQ(rows(day["pages"]), (std::vector<std::string>{"/pricing 2 2", "/ 1 1", "/docs 1 1"}));
  EXPECT_EQ(rows(day["referrers"]), (std::vector<std::string>{"Direct 2 3", "google.com 1 1"}));
  EXPECT_EQ(rows(day["browsers"]), (std::vector<std::string>{"Chrome 1 3", "Safari 1 1"}));
  EXPECT_EQ(rows(day["systems"]), (std::vector<std::string>{"Windows 1 3", "iOS 1 1"}));
  EXPECT_EQ(rows(day["devices"]), (std::vector<std::string>{"Desktop 1 3", "Mobile 1 1"}));
  EXPECT_EQ(rows(day["countries"]), (std::vector<std::string>{"DE 1 3", "Unknown 1 1"}));
  EXPECT_EQ(rows(day["languages"]), (std::vector<std::string>{"en 1 3", "Unknown 1 1"}));
  EXPECT_EQ(rows(day["events"]), (std::vector<std::string>{"signup 1 1"}));

  Value week = stats(site, "7d");
  EXPECT_EQ(week["visitors"], 3);
  EXPECT_EQ(week["views"], 5);
  EXPECT_EQ(week["visits"], 4);
  EXPECT_EQ(week["bounceRate"], 75);
  // An empty value is labelled after sorting: "Unknown" ties with "AT" and
  // comes first, as the empty text does.
  EXPECT_EQ(rows(week["countries"]), (std::vector<std::string>{"DE 1 3", "Unknown 1 1", "AT 1 1"}));
  EXPECT_EQ(rows(week["languages"]), (std::vector<std::string>{"en 1 3", "Unknown 1 1", "fr 1 1"}));

  struct Range {
    const char* asked;
    const char* used;
    size_t points;
  };
  const Range ranges[] = {{"7d", "7d", 8}, {"30d", "30d", 31}, {"90d", "90d", 91}, {"1y", "7d", 8}, {"", "7d", 8}};
  for (const auto& r : ranges) {
    Value s = stats(site, r.asked);
    EXPECT_EQ(s["range"], r.used) << r.asked;
    EXPECT_EQ(s["bucket"], "day") << r.asked;
    ASSERT_EQ(s["series"].size(), r.points) << r.asked;
    int64_t sum = 0;
    for (const auto& p : s["series"]) {
      EXPECT_EQ(p["t"].get<int64_t>() % 86400, 0);
      sum += p["views"].get<int64_t>();
    }
    EXPECT_EQ(sum, 5) << r.asked;
  }

  // The summary counts the last day's page views of each website; a website
  // whose last view is 25 hours old is absent.
  const std::string quiet = website("example.com");
  hit(quiet, 25 * 3600, kChrome, "192.0.2.9", "/");
  auto summary = admin_->get("/api/v1/website-summary");
  EXPECT_EQ(summary.status, 200);
  EXPECT_EQ(json(summary), Value::parse(R"({")" + site + R"(":{"visitors":2,"views":4}})"));
}

TEST_F(Stats, TopTenEmptySiteAndUnknownSite) {
  const std::string site = website("");
  // Paths with 11 down to 1 views: the quietest is left out.
  for (int n = 1; n <= 11; ++n) {
    for (int i = 0; i < n; ++i) hit(site, 60, kChrome, "198.51.100." + std::to_string(n), "/p" + std::to_string(n));
  }
  Value s = stats(site, "24h");
  ASSERT_EQ(s["pages"].size(), 10u);
  EXPECT_EQ(s["pages"][0]["name"], "/p11");
  EXPECT_EQ(s["pages"][0]["views"], 11);
  EXPECT_EQ(s["pages"][9]["name"], "/p2");
  EXPECT_EQ(s["visits"], 11);
  EXPECT_DOUBLE_EQ(s["bounceRate"].get<double>(), 100.0 / 11) << "one visitor of eleven viewed one page";

  const std::string empty = website("");
  Value none = stats(empty, "30d");
  for (const char* k : {"visitors", "views", "visits", "online"}) EXPECT_EQ(none[k], 0) << k;
  EXPECT_EQ(none["bounceRate"], -1);
  ASSERT_EQ(none["series"].size(), 31u);
  for (const auto& p : none["series"]) EXPECT_EQ(p["views"], 0);
  for (const char* k : {"pages", "referrers", "browsers", "systems", "devices", "countries", "languages", "events"}) {
    EXPECT_TRUE(none[k].is_array() && none[k].empty()) << k;
  }

  auto unknown = admin_->get("/api/v1/websites/no-such-site/stats");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(errorOf(unknown), "No such website.");
  EXPECT_EQ(get(server_->url("/api/v1/websites/" + site + "/stats")).status, 401);
  EXPECT_EQ(get(server_->url("/api/v1/website-summary")).status, 401);
}

// Eight 90-day dashboards over 300,000 hits at once: two are worked out at a
// time and the others wait, so the status page and a sign-in, asked for
// while they run, are answered before the last of them.
TEST_F(Stats, EightDashboardsAtOnceLeaveTheStatusPageAndSignInAnswered) {
  const std::string site = website("");
  key_ = newKey(*admin_);
  const int64_t now = unixNow();
  // Spread over 89 days; each visitor an identifier of its day.
  db_->exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<299999) "
            "INSERT INTO hits(website,time,visitor,event,path,referrer,browser,os,device,country,lang,data) "
            "SELECT '" + site + "', t, 'v' || (i % 3000) || '-' || (t / 86400), '', '/p' || (i % 40), '', 'Chrome', "
            "'Linux', 'desktop', 'DE', 'en', '' FROM (SELECT i, " + std::to_string(now) +
            " - (i * 26) % (89 * 86400) AS t FROM n)");
  ASSERT_EQ(hits(), 300000);

  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  std::vector<Clock::time_point> dashboardsDone;
  std::vector<int> statuses;
  std::vector<std::thread> dashboards;
  for (int i = 0; i < 8; ++i) {
    dashboards.emplace_back([&] {
      // Queued behind the others on a slow machine: more than the usual
      // ten seconds.
      auto r = request("GET", server_->url("/api/v1/websites/" + site + "/stats?range=90d"), "",
                       {"Authorization: Bearer " + key_}, std::chrono::minutes(2));
      std::lock_guard lock(mu);
      dashboardsDone.push_back(Clock::now());
      statuses.push_back(r.status == 200 && json(r)["views"] == 300000 ? 200 : r.status);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the dashboards are under way
  auto status = get(server_->url("/status.json"));
  const auto statusDone = Clock::now();
  signIn(*server_, kAdminEmail, kAdminPassword);
  const auto signedIn = Clock::now();
  EXPECT_EQ(status.status, 200);
  for (auto& t : dashboards) t.join();
  ASSERT_EQ(statuses, std::vector<int>(8, 200));
  const auto lastDashboard = *std::max_element(dashboardsDone.begin(), dashboardsDone.end());
  EXPECT_LT(statusDone, lastDashboard) << "the status page waited for the dashboards";
  EXPECT_LT(signedIn, lastDashboard) << "the sign-in waited for the dashboards";
}

// Thirty 90-day dashboards and thirty summaries over 40,000 hits at once,
// then a sign-in: the heavy reads take turns on the analytics area's two
// threads, password checks have threads of their own, so the sign-in is
// answered while most of them still wait.
TEST_F(Stats, ASignInIsAnsweredWhileThirtyDashboardsAndSummariesWait) {
  const std::string site = website("");
  key_ = newKey(*admin_);
  const int64_t now = unixNow();
  // Half in the last 23 hours (what a summary reads), half over the 88 days
  // before the last.
  db_->exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<39999) "
            "INSERT INTO hits(website,time,visitor,event,path,referrer,browser,os,device,country,lang,data) "
            "SELECT '" + site + "', t, 'v' || (i % 3000) || '-' || (t / 86400), '', '/p' || (i % 40), '', 'Chrome', "
            "'Linux', 'desktop', 'DE', 'en', '' FROM (SELECT i, " + std::to_string(now) +
            " - CASE WHEN i % 2 = 0 THEN (i * 2) % (23 * 3600) ELSE 86401 + (i * 26) % (88 * 86400) END AS t FROM n)");
  ASSERT_EQ(hits(), 40000);

  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  std::vector<Clock::time_point> answered;
  std::vector<std::string> wrong;
  std::vector<std::thread> heavy;
  for (int i = 0; i < 60; ++i) {
    const bool summary = i % 2 == 1;
    heavy.emplace_back([&, summary] {
      // Sixty computations two at a time take a while on a loaded machine.
      auto r = request("GET", server_->url(summary ? "/api/v1/website-summary" : "/api/v1/websites/" + site +
                                                                               "/stats?range=90d"),
                       "", bearer(key_), std::chrono::seconds(120));
      const Value v = json(r);
      const bool right = r.status == 200 && (summary ? v[site]["views"] == 20000 : v["views"] == 40000);
      std::lock_guard lock(mu);
      answered.push_back(Clock::now());
      if (!right) wrong.push_back(std::to_string(r.status) + " " + r.body.substr(0, 200));
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the heavy reads are under way
  signIn(*server_, kAdminEmail, kAdminPassword);
  const auto signedIn = Clock::now();
  for (auto& t : heavy) t.join();
  EXPECT_EQ(wrong, std::vector<std::string>{});
  ASSERT_EQ(answered.size(), 60u);
  const auto before = std::count_if(answered.begin(), answered.end(), [&](auto t) { return t < signedIn; });
  EXPECT_LT(before, 15) << "the sign-in waited for a quarter of the heavy reads";
  EXPECT_LT(signedIn, *std::max_element(answered.begin(), answered.end()));
}

// Hits of today, then a stop over midnight: the server started afterwards
// rolls the day up by itself, and its dashboard shows the same figures.
TEST(AnalyticsRestart, ADayMissedWhileStoppedIsRolledUpAfterStart) {
  TempDir root;
  const std::string clock = root.writeFile("clock", "0");
  Env env{{"TOLVERN_CLOCK_FILE", clock}, {"TOLVERN_ROLLUP_INTERVAL", "100ms"}};
  const std::string dataDir = root.file("data");  // kept across both servers
  std::string site, key;
  Value before;
  {
    Server first(ServerOptions{.env = adminEnv(env), .dataDir = dataDir});
    ASSERT_TRUE(first.ready());
    Api admin(first, cookie(signIn(first, kAdminEmail, kAdminPassword)));
    key = newKey(admin);
    auto made = admin.post("/api/v1/websites", R"({"name":"site","domain":""})");
    ASSERT_EQ(made.status, 200) << made.body;
    site = json(made).value("id", "");
    for (const char* path : {"/a", "/b", "/a"}) {
      auto r = post(first.url("/api/send"), report(site, "example.com", path),
                    {"Content-Type: text/plain", std::string("User-Agent: ") + kFirefox});
      ASSERT_EQ(r.status, 204);
    }
    before = json(admin.get("/api/v1/websites/" + site + "/stats?range=7d"));
    ASSERT_EQ(before["views"], 3);
    ASSERT_EQ(first.stop(), std::optional<int>(0));
  }
  // Past the next midnight and its grace.
  const int64_t now = unixNow();
  setClockFile(clock, (now / 86400 + 1) * 86400 + 301 - now);
  Server second(ServerOptions{.env = adminEnv(env), .dataDir = dataDir});
  ASSERT_TRUE(second.ready());
  Database db(second);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (db.texts("SELECT count(*) FROM hit_days").at(0) == "0" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(db.texts("SELECT views || ' ' || visitors FROM hit_days WHERE website='" + site + "'"),
            std::vector<std::string>{"3 1"});
  auto got = Api(second, bearer(key)).get("/api/v1/websites/" + site + "/stats?range=7d");
  ASSERT_EQ(got.status, 200) << got.body;
  Value after = json(got);
  for (const char* k : {"visitors", "views", "visits", "bounceRate", "pages", "browsers"}) {
    EXPECT_EQ(after[k], before[k]) << k;
  }
}

}  // namespace
}  // namespace e2e
