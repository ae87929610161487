// The escalation benchmark's driver (bench/alerts/run.sh): one escalation
// pass over ALERTS firing alerts that are all due, each with a one-step
// policy paging one user whose topic has no subscriber, run by the server's
// own code in one process with its HTTP API served on 127.0.0.1, so that the
// pass can be timed exactly. Beside it, in the same run, the same pass as
// raw SQL on a database seeded the same way: the due ids, one update and one
// timeline insert per alert, in one transaction. The two are timed
// alternately in five rounds, with nothing else running: the ratio is the
// median of the rounds' own ratios (a raw pass and a server pass a moment
// apart), since this host's noise swings single passes by half over
// seconds; the best of each is printed beside it. Then the pass
// runs three times more while API clients on keep-alive connections list
// alerts and raise new ones, whose 99th percentile counts the requests that
// started during those passes.
//
// Prints "name: value" lines and PASS/MISS lines; exits 1 when a goal is
// missed, 2 on a failure to run.
//
// Usage: escalation_bench [ALERTS [CLIENTS]]   (default 10000 4)
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_server.h"
#include "tolvern/api/routes.h"
#include "tolvern/oncall/policy.h"
#include "tolvern/server/server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kMaxRatio = 3.0;
constexpr double kMaxP99Ms = 100.0;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "escalation_bench: %s\n", what.c_str());
  std::exit(2);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Firing alerts "bench:1" to "bench:N" under policy "p1", all due at `due`.
void seed(tolvern::Store& st, int n, int64_t due) {
  auto ok = st.db().exec(
      "INSERT INTO alerts (id,key,source,summary,detail,severity,status,policy_id,step,next_at,created,updated,count,"
      "acked_by,acked_at,snooze_until,resolved_at,incident_id) "
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?1) "
      "SELECT printf('%018x', i), 'bench:'||i, 'bench', 'disk full', '', 'critical', 'firing', 'p1', 0, ?2, ?2, ?2, "
      "1, '', 0, 0, 0, '' FROM n",
      n, due);
  if (!ok) die("seed: " + ok.error().message);
}

// The raw pass on its own connection with the server's settings: the due
// ids, one update and one timeline insert each, in one transaction.
double rawPass(const std::string& file, int64_t now) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) die("open " + file);
  for (const char* pragma : {"PRAGMA busy_timeout=5000", "PRAGMA journal_mode=WAL", "PRAGMA foreign_keys=ON",
                             "PRAGMA synchronous=NORMAL"}) {
    sqlite3_exec(db, pragma, nullptr, nullptr, nullptr);
  }
  auto prepare = [db](const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
    return s;
  };
  sqlite3_stmt* due = prepare("SELECT id FROM alerts WHERE status='firing' AND next_at>0 AND next_at<=?");
  sqlite3_stmt* update = prepare("UPDATE alerts SET step=?, next_at=?, updated=? WHERE id=?");
  sqlite3_stmt* entry =
      prepare("INSERT INTO events (scope, ref, time, kind, actor, text) VALUES ('alert', ?, ?, 'escalated', "
              "'tolvern', 'step 1: notified Pager')");
  const auto start = Clock::now();
  sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  std::vector<std::string> ids;
  sqlite3_bind_int64(due, 1, now);
  while (sqlite3_step(due) == SQLITE_ROW) ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(due, 0)));
  for (const auto& id : ids) {
    sqlite3_reset(update);
    sqlite3_bind_int64(update, 1, 1);
    sqlite3_bind_int64(update, 2, 0);
    sqlite3_bind_int64(update, 3, now);
    sqlite3_bind_text(update, 4, id.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(update) != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_reset(entry);
    sqlite3_bind_text(entry, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(entry, 2, now);
    if (sqlite3_step(entry) != SQLITE_DONE) die(sqlite3_errmsg(db));
  }
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  const double took = ms(Clock::now() - start);
  if (ids.empty()) die("the raw pass found no due alert");
  for (auto* s : {due, update, entry}) sqlite3_finalize(s);
  sqlite3_close(db);
  return took;
}

// A port on 127.0.0.1 the kernel had free a moment ago.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    die("no free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// One API client: its own keep-alive connection, alternating a list of
// firing alerts and a raise of a new key; each request's start and length.
struct Sample {
  Clock::time_point at;
  double ms;
  long status;
};
void client(int port, const std::string& key, int index, const std::atomic<bool>& stop, std::mutex& mu,
            std::vector<Sample>& out) {
  CURL* easy = curl_easy_init();
  const std::string auth = "Authorization: Bearer " + key;
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 10000L);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string list = base + "/api/v1/alerts?status=firing&limit=20";
  const std::string raise = base + "/api/v1/alerts";
  std::vector<Sample> mine;
  for (int i = 0; !stop.load(); ++i) {
    std::string body;
    if (i % 2 == 0) {
      curl_easy_setopt(easy, CURLOPT_URL, list.c_str());
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
      body = "{\"key\":\"api-" + std::to_string(index) + "-" + std::to_string(i) + "\",\"summary\":\"probe\"}";
      curl_easy_setopt(easy, CURLOPT_URL, raise.c_str());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
    }
    const auto start = Clock::now();
    const CURLcode rc = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    mine.push_back({start, ms(Clock::now() - start), rc == CURLE_OK ? status : 0});
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  std::lock_guard lock(mu);
  out.insert(out.end(), mine.begin(), mine.end());
}

// One pass inside a server on a fresh database in `dir`, with `clients` API
// clients running meanwhile.
struct PassResult {
  double ms = 0;
  bool whole = false;       // every alert stepped, with its entry and its page
  std::vector<double> api;  // the requests that started during the pass, sorted
  size_t errors = 0;
};

PassResult serverPass(const fs::path& dir, int alerts, int64_t now, int clients) {
  auto st = tolvern::OpenStore(dir.string(), nullptr);
  if (!st) die(st.error().message);
  PassResult out;
  {
    tolvern::Options opts;
    opts.DataDir = dir.string();
    tolvern::Server server(opts, *st);
    auto pager = server.access().createUser("Pager", "pager@example.com", "bench-password", "member", "");
    if (!pager) die(pager.error().message);
    auto key = server.access().createAPIKey(pager->ID, "bench");
    if (!key) die(key.error().message);
    tolvern::Policy policy{"p1", "bench", {tolvern::Step{0, {pager->ID}, {}}}, 0};
    if (auto put = (*st)->put("policy", "p1", policy); !put) die(put.error().message);
    seed(**st, alerts, now);

    auto router = tolvern::Handler(tolvern::Areas{server.access(), server.topics(), server.notify(), server.alerts(),
                                                  server.escalation(), server.monitors(), server.incidents(),
                                                  server.status(), server.analytics(), server.updates(),
                                                  server.resources(), server.backups(), server.maintenance()});
    if (!router) die(router.error().message);
    platform::http::ServerConfig config;
    const int port = freePort();
    config.listen = "127.0.0.1:" + std::to_string(port);
    config.ioThreads = 2;
    config.workerThreads = 4;
    config.before = &tolvern::secureHeaders;
    auto http = std::make_shared<platform::http::Server>(std::move(config), *router);
    if (auto ok = http->listen(); !ok) die(ok.error().message);
    http->serve();

    std::atomic<bool> stop{false};
    std::mutex mu;
    std::vector<Sample> samples;
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back(client, port, key->token, i, std::cref(stop), std::ref(mu), std::ref(samples));
    }
    if (clients > 0) std::this_thread::sleep_for(500ms);  // the clients reach a steady state first

    const auto passStart = Clock::now();
    server.escalation().escalate(now);
    const auto passEnd = Clock::now();
    if (clients > 0) std::this_thread::sleep_for(200ms);
    stop = true;
    for (auto& t : threads) t.join();
    http->shutdown(5s);
    out.ms = ms(passEnd - passStart);

    int64_t stepped = -1;
    int64_t entries = -1;
    int64_t pages = -1;
    (void)(*st)->db().query("SELECT count(*) FROM alerts WHERE key LIKE 'bench:%' AND step=1 AND next_at=0",
                            [&](const platform::sqlite::Row& r) { stepped = r.int64(0); });
    (void)(*st)->db().query("SELECT count(*) FROM events WHERE kind='escalated'",
                            [&](const platform::sqlite::Row& r) { entries = r.int64(0); });
    (void)(*st)->db().query("SELECT count(*) FROM messages WHERE topic=?",
                            [&](const platform::sqlite::Row& r) { pages = r.int64(0); }, "u-" + pager->ID);
    out.whole = stepped == alerts && entries == alerts && pages == alerts;
    for (const auto& sample : samples) {
      if (sample.at < passStart || sample.at > passEnd) continue;
      out.api.push_back(sample.ms);
      if (sample.status != 200) ++out.errors;
    }
    std::sort(out.api.begin(), out.api.end());
  }
  (void)(*st)->Close();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int alerts = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 4;
  if (alerts < 1 || clients < 1) die("usage: escalation_bench [ALERTS [CLIENTS]]");
  curl_global_init(CURL_GLOBAL_DEFAULT);

  char tmpl[] = "/tmp/tolvern-bench-alerts.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) die("mkdtemp");
  const fs::path dir = tmpl;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();

  // The raw pass and the server's pass alone, alternating, five rounds;
  // then three server passes with the API clients, their requests pooled.
  double raw = 0;
  double quiet = 0;
  std::vector<double> ratios;
  bool whole = true;
  for (int round = 0; round < 5; ++round) {
    const fs::path rawDir = dir / ("raw" + std::to_string(round));
    {
      auto st = tolvern::OpenStore(rawDir.string(), nullptr);
      if (!st) die(st.error().message);
      seed(**st, alerts, now);
      (void)(*st)->Close();
    }
    const double r = rawPass((rawDir / "tolvern.db").string(), now);
    const PassResult q = serverPass(dir / ("quiet" + std::to_string(round)), alerts, now, 0);
    std::printf("round %d: raw pass %.1f ms, server pass %.1f ms\n", round + 1, r, q.ms);
    raw = round == 0 ? r : std::min(raw, r);
    quiet = round == 0 ? q.ms : std::min(quiet, q.ms);
    ratios.push_back(q.ms / r);
    whole = whole && q.whole;
  }
  PassResult loaded;
  double loadedMs = 0;
  for (int round = 0; round < 3; ++round) {
    PassResult l = serverPass(dir / ("loaded" + std::to_string(round)), alerts, now, clients);
    std::printf("loaded round %d: server pass %.1f ms, %zu requests during it\n", round + 1, l.ms, l.api.size());
    whole = whole && l.whole;
    loadedMs = round == 0 ? l.ms : std::min(loadedMs, l.ms);
    loaded.errors += l.errors;
    loaded.api.insert(loaded.api.end(), l.api.begin(), l.api.end());
  }
  std::sort(loaded.api.begin(), loaded.api.end());
  auto pct = [&](double p) {
    const auto& v = loaded.api;
    return v.empty() ? -1.0 : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
  };
  std::sort(ratios.begin(), ratios.end());
  const double ratio = ratios[ratios.size() / 2];
  std::printf("alerts: %d\n", alerts);
  std::printf("raw pass ms: %.1f\n", raw);
  std::printf("pass ms: %.1f\n", quiet);
  std::printf("ratio of the best passes: %.2f\n", quiet / raw);
  std::printf("ratio: %.2f (median of the rounds' ratios)\n", ratio);
  std::printf("pass under api load ms: %.1f (%.2f of raw)\n", loadedMs, loadedMs / raw);
  std::printf("api requests during the pass: %zu, errors: %zu\n", loaded.api.size(), loaded.errors);
  std::printf("api median ms: %.2f\n", pct(0.5));
  std::printf("api p99 ms: %.2f\n", pct(0.99));
  std::printf("api worst ms: %.2f\n", loaded.api.empty() ? -1.0 : loaded.api.back());

  int rc = 0;
  auto verdict = [&rc](bool ok, const std::string& text) {
    std::printf("%s %s\n", ok ? "PASS" : "MISS", text.c_str());
    if (!ok) rc = 1;
  };
  char text[200];
  std::snprintf(text, sizeof text, "escalation pass: %.2f of the raw SQL pass (goal at most %.1f)", ratio, kMaxRatio);
  verdict(ratio <= kMaxRatio, text);
  std::snprintf(text, sizeof text,
                "API during the pass: 99th percentile %.1f ms over %zu requests, %zu errors (goal under %.0f ms)",
                pct(0.99), loaded.api.size(), loaded.errors, kMaxP99Ms);
  verdict(!loaded.api.empty() && loaded.errors == 0 && pct(0.99) < kMaxP99Ms, text);
  verdict(whole, "every pass ran every step, with its entry and its page");
  fs::remove_all(dir);
  curl_global_cleanup();
  return rc;
}
