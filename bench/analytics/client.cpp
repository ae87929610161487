// The SQLite side of the analytics benchmark (bench/analytics/run.sh): the
// baselines it compares the server with, and the fixture of the dashboard
// runs. Every mode works on a database file with the server's connection
// settings and prints "name: value" lines for the script to read.
//
//   insert FILE SECONDS
//     The raw rate of single-row autocommit inserts into a table of the shape
//     of the server's hits table (with its index): the baseline of the
//     report rate.
//   fill FILE WEBSITE ROWS DAYS
//     Adds ROWS hits of WEBSITE spread evenly over the last DAYS days, in
//     time order as the server would have written them: a few thousand
//     visitors a day, 5% events, paths, referrers, labels and languages
//     drawn from small sets.
//   scan FILE WEBSITE SECONDS REPS
//     One indexed range scan that counts the website's rows of the last
//     SECONDS (SELECT count(*) ... WHERE website=? AND time>=?), REPS times:
//     the median in milliseconds, the baseline of a dashboard.
//   onepass FILE WEBSITE SECONDS BUCKET REPS
//     For comparison only: the dashboard's figures (totals, visits and
//     bounces, the series, the eight top lists with their distinct visitors)
//     from one read of the same rows, aggregated in memory: the median in
//     milliseconds.
//   rows FILE
//     The number of rows in hits.
//   rolled FILE WEBSITE
//     How many of the website's closed UTC days with hits (ended more than
//     five minutes ago) the server has rolled up, and how many there are.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "analytics client: %s\n", what.c_str());
  std::exit(1);
}

using Db = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;
using Stmt = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) die(std::string(sql) + ": " + (err ? err : "?"));
}

// The file with the server's settings, and the hits table if it is missing.
Db open(const std::string& file) {
  sqlite3* raw = nullptr;
  if (sqlite3_open(file.c_str(), &raw) != SQLITE_OK) die("open " + file);
  Db db(raw, sqlite3_close_v2);
  for (const char* s :
       {"PRAGMA busy_timeout = 5000", "PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = 1",
        "PRAGMA synchronous = NORMAL",
        "CREATE TABLE IF NOT EXISTS hits (website TEXT NOT NULL, time INTEGER NOT NULL, visitor TEXT NOT NULL, event "
        "TEXT NOT NULL, path TEXT NOT NULL, referrer TEXT NOT NULL, browser TEXT NOT NULL, os TEXT NOT NULL, device "
        "TEXT NOT NULL, country TEXT NOT NULL, lang TEXT NOT NULL, data TEXT NOT NULL)",
        "CREATE INDEX IF NOT EXISTS hits_site ON hits (website, time)"})
    exec(db.get(), s);
  return db;
}

Stmt prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) die(std::string("prepare: ") + sqlite3_errmsg(db));
  return Stmt(st, sqlite3_finalize);
}

constexpr const char* kInsert =
    "INSERT INTO hits(website,time,visitor,event,path,referrer,browser,os,device,country,lang,data) "
    "VALUES(?,?,?,?,?,?,?,?,?,?,?,?)";

struct Row {
  std::string website = {}, visitor = {}, event = {}, path = {}, referrer = {}, browser = {}, os = {}, device = {},
              country = {}, lang = {};
  int64_t time = 0;
};

void bindAndStep(sqlite3* db, sqlite3_stmt* st, const Row& r) {
  sqlite3_reset(st);
  const std::string* texts[] = {&r.website, &r.visitor, &r.event,  &r.path,    &r.referrer,
                                &r.browser, &r.os,      &r.device, &r.country, &r.lang};
  const int slots[] = {1, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  for (int i = 0; i < 10; ++i)
    sqlite3_bind_text(st, slots[i], texts[i]->c_str(), static_cast<int>(texts[i]->size()), SQLITE_STATIC);
  sqlite3_bind_int64(st, 2, r.time);
  sqlite3_bind_text(st, 12, "", 0, SQLITE_STATIC);
  if (sqlite3_step(st) != SQLITE_DONE) die(std::string("insert: ") + sqlite3_errmsg(db));
}

template <class T>
const T& pick(std::mt19937_64& rng, const std::vector<T>& from) {
  return from[rng() % from.size()];
}

const std::vector<std::string> kPaths = [] {
  std::vector<std::string> p{"/", "/pricing", "/docs", "/blog", "/about"};
  for (int i = 0; i < 60; ++i) p.push_back("/blog/post-" + std::to_string(i));
  return p;
}();
const std::vector<std::string> kReferrers{"", "", "", "", "google.com", "bing.com", "news.ycombinator.com",
                                          "github.com", "duckduckgo.com", "t.co"};
const std::vector<std::string> kBrowsers{"Chrome", "Chrome", "Chrome", "Safari", "Firefox", "Edge", "Other"};
const std::vector<std::string> kSystems{"Windows", "macOS", "iOS", "Android", "Linux"};
const std::vector<std::string> kDevices{"Desktop", "Desktop", "Mobile", "Tablet"};
const std::vector<std::string> kCountries{"US", "DE", "FR", "GB", "", "IN", "BR", "JP", "NL"};
const std::vector<std::string> kLangs{"en", "en", "de", "fr", "", "es", "ja"};
const std::vector<std::string> kEvents{"signup", "download", "play"};

int insertBaseline(const std::string& file, int seconds) {
  Db db = open(file);
  Stmt st = prepare(db.get(), kInsert);
  std::mt19937_64 rng(std::random_device{}());
  Row r{.website = "benchsite", .path = "/", .browser = "Chrome", .os = "Windows", .device = "Desktop"};
  long rows = 0;
  auto start = Clock::now(), end = start + std::chrono::seconds(seconds);
  char visitor[17];
  while (Clock::now() < end) {
    std::snprintf(visitor, sizeof visitor, "%016llx", static_cast<unsigned long long>(rng()));
    r.visitor = visitor;
    r.time = std::time(nullptr);
    bindAndStep(db.get(), st.get(), r);
    ++rows;
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("sqlite rows: %ld\nsqlite inserts per second: %.0f\n", rows, static_cast<double>(rows) / elapsed);
  return 0;
}

int fill(const std::string& file, const std::string& website, long rows, int days) {
  Db db = open(file);
  Stmt st = prepare(db.get(), kInsert);
  std::mt19937_64 rng(20261221);
  const int64_t now = std::time(nullptr);
  const int64_t span = int64_t{days} * 86400;
  const int64_t visitorsPerDay = 3000;
  auto start = Clock::now();
  exec(db.get(), "BEGIN");
  Row r{.website = website};
  char visitor[17];
  for (long i = 0; i < rows; ++i) {
    // Evenly spread and in time order, the last one a second ago.
    r.time = now - span + 1 + static_cast<int64_t>((span - 2) * static_cast<double>(i) / static_cast<double>(rows));
    const int64_t day = r.time / 86400;
    std::snprintf(visitor, sizeof visitor, "%08llx%08llx", static_cast<unsigned long long>(day & 0xffffffff),
                  static_cast<unsigned long long>(rng() % visitorsPerDay));
    r.visitor = visitor;
    r.event = rng() % 20 == 0 ? pick(rng, kEvents) : std::string();
    r.path = pick(rng, kPaths);
    r.referrer = pick(rng, kReferrers);
    r.browser = pick(rng, kBrowsers);
    r.os = pick(rng, kSystems);
    r.device = pick(rng, kDevices);
    r.country = pick(rng, kCountries);
    r.lang = pick(rng, kLangs);
    bindAndStep(db.get(), st.get(), r);
  }
  exec(db.get(), "COMMIT");
  std::printf("filled rows: %ld\nfill seconds: %.1f\n", rows,
              std::chrono::duration<double>(Clock::now() - start).count());
  return 0;
}

int scan(const std::string& file, const std::string& website, long seconds, int reps) {
  Db db = open(file);
  Stmt st = prepare(db.get(), "SELECT count(*) FROM hits WHERE website=? AND time>=?");
  std::vector<double> took;
  int64_t count = 0;
  for (int i = 0; i < reps; ++i) {
    auto t0 = Clock::now();
    sqlite3_reset(st.get());
    sqlite3_bind_text(st.get(), 1, website.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(st.get(), 2, std::time(nullptr) - seconds);
    if (sqlite3_step(st.get()) != SQLITE_ROW) die(std::string("scan: ") + sqlite3_errmsg(db.get()));
    count = sqlite3_column_int64(st.get(), 0);
    took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(took.begin(), took.end());
  std::printf("scan rows: %lld\nscan median ms: %.2f\n", static_cast<long long>(count), took[took.size() / 2]);
  return 0;
}

// A value's views and the visitors it was seen with (as numbers, one per
// distinct visitor identifier); distinct ones are counted at the end.
struct Tally {
  int64_t views = 0;
  std::vector<uint32_t> visitors;
  void add(uint32_t visitor) {
    ++views;
    visitors.push_back(visitor);
  }
  int64_t distinct() {
    std::sort(visitors.begin(), visitors.end());
    return std::unique(visitors.begin(), visitors.end()) - visitors.begin();
  }
};

int onePass(const std::string& file, const std::string& website, long seconds, long bucket, int reps) {
  Db db = open(file);
  Stmt st = prepare(db.get(),
                    "SELECT visitor,time,event,path,referrer,browser,os,device,country,lang FROM hits WHERE website=? "
                    "AND time>=?");
  std::vector<double> took;
  int64_t views = 0, visitorsSeen = 0, visits = 0, bounces = 0;
  for (int i = 0; i < reps; ++i) {
    auto t0 = Clock::now();
    // Each visitor identifier gets a number once; its open visit is kept
    // under that number.
    std::unordered_map<std::string, uint32_t> ids;
    struct Visit {
      int64_t last = 0, views = 0;
    };
    std::vector<Visit> open;
    Tally totals;
    std::unordered_map<int64_t, Tally> series;
    std::vector<std::unordered_map<std::string, Tally>> lists(8);
    visits = bounces = 0;
    sqlite3_reset(st.get());
    sqlite3_bind_text(st.get(), 1, website.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(st.get(), 2, std::time(nullptr) - seconds);
    const auto text = [&](int col) {
      return std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(st.get(), col)),
                              static_cast<size_t>(sqlite3_column_bytes(st.get(), col)));
    };
    std::string key;
    while (sqlite3_step(st.get()) == SQLITE_ROW) {
      key.assign(text(0));
      auto [found, fresh] = ids.try_emplace(key, static_cast<uint32_t>(ids.size()));
      const uint32_t visitor = found->second;
      if (fresh) open.emplace_back();
      const int64_t t = sqlite3_column_int64(st.get(), 1);
      if (auto event = text(2); !event.empty()) {
        key.assign(event);
        lists[7][key].add(visitor);
        continue;
      }
      totals.add(visitor);
      series[t / bucket * bucket].add(visitor);
      for (int c = 0; c < 7; ++c) {
        key.assign(text(3 + c));
        lists[static_cast<size_t>(c)][key].add(visitor);
      }
      // Rows come in time order: each visitor's open visit goes on or ends.
      Visit& v = open[visitor];
      if (v.views > 0 && t - v.last <= 1800) {
        ++v.views;
      } else {
        if (v.views == 1) ++bounces;
        ++visits;
        v.views = 1;
      }
      v.last = t;
    }
    for (const auto& v : open) bounces += v.views == 1 ? 1 : 0;
    for (auto& [b, tally] : series) (void)tally.distinct();
    for (auto& list : lists)
      for (auto& [value, tally] : list) (void)tally.distinct();
    views = totals.views;
    visitorsSeen = totals.distinct();
    took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(took.begin(), took.end());
  std::printf(
      "onepass views: %lld\nonepass visitors: %lld\nonepass visits: %lld\nonepass bounces: %lld\nonepass median ms: "
      "%.2f\n",
      static_cast<long long>(views), static_cast<long long>(visitorsSeen), static_cast<long long>(visits),
      static_cast<long long>(bounces), took[took.size() / 2]);
  return 0;
}

int rowCount(const std::string& file) {
  Db db = open(file);
  Stmt st = prepare(db.get(), "SELECT count(*) FROM hits");
  if (sqlite3_step(st.get()) != SQLITE_ROW) die(std::string("count: ") + sqlite3_errmsg(db.get()));
  std::printf("rows: %lld\n", static_cast<long long>(sqlite3_column_int64(st.get(), 0)));
  return 0;
}

int rolled(const std::string& file, const std::string& website) {
  Db db = open(file);
  const int64_t closedBefore = (std::time(nullptr) - 300) / 86400 * 86400;
  Stmt days = prepare(db.get(), "SELECT count(DISTINCT time/86400) FROM hits WHERE website=? AND time<?");
  sqlite3_bind_text(days.get(), 1, website.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_int64(days.get(), 2, closedBefore);
  if (sqlite3_step(days.get()) != SQLITE_ROW) die(std::string("closed days: ") + sqlite3_errmsg(db.get()));
  Stmt done = prepare(db.get(), "SELECT count(*) FROM hit_days WHERE website=? AND day<?");
  sqlite3_bind_text(done.get(), 1, website.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_int64(done.get(), 2, closedBefore);
  if (sqlite3_step(done.get()) != SQLITE_ROW) die(std::string("rolled days: ") + sqlite3_errmsg(db.get()));
  std::printf("closed days: %lld\nrolled days: %lld\n", static_cast<long long>(sqlite3_column_int64(days.get(), 0)),
              static_cast<long long>(sqlite3_column_int64(done.get(), 0)));
  return 0;
}

long number(const char* s) {
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (*s == '\0' || *end != '\0' || v < 0 || v > 100000000) die(std::string("not a count: ") + s);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 3 && a[0] == "insert") return insertBaseline(a[1], static_cast<int>(number(argv[3])));
  if (a.size() == 5 && a[0] == "fill")
    return fill(a[1], a[2], number(argv[4]), static_cast<int>(number(argv[5])));
  if (a.size() == 5 && a[0] == "scan") return scan(a[1], a[2], number(argv[4]), static_cast<int>(number(argv[5])));
  if (a.size() == 6 && a[0] == "onepass")
    return onePass(a[1], a[2], number(argv[4]), number(argv[5]), static_cast<int>(number(argv[6])));
  if (a.size() == 2 && a[0] == "rows") return rowCount(a[1]);
  if (a.size() == 3 && a[0] == "rolled") return rolled(a[1], a[2]);
  std::fprintf(stderr,
               "usage: %s insert FILE SECONDS\n"
               "       %s fill FILE WEBSITE ROWS DAYS\n"
               "       %s rolled FILE WEBSITE\n"
               "       %s scan FILE WEBSITE SECONDS REPS\n"
               "       %s onepass FILE WEBSITE SECONDS BUCKET REPS\n"
               "       %s rows FILE\n",
               argv[0], argv[0], argv[0], argv[0], argv[0], argv[0]);
  return 2;
}
