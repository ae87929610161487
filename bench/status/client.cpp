// The client of bench/status/run.sh: times scrapes of GET /metrics over one
// keep-alive connection against reading the same monitors' state rows with
// raw SQL from the server's database file, in turns, and prints the medians.
//
// Usage: status_bench_client metrics URL TOKEN DB_PATH ROUNDS
// Prints "scrape_us N", "raw_us N" (medians) and "lines N" (monitor lines of
// the last body); exits 1 on any failed request or statement.
#include <sqlite3.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Every column of every state row, as a reader of the table would take them.
bool readStates(sqlite3* db, size_t& rows) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT monitor_id, status, since, last_check, last_ms, fails, last_ping, detail FROM mstate",
                         -1, &stmt, nullptr) != SQLITE_OK) {
    return false;
  }
  rows = 0;
  std::string sink;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    sink.assign(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    sink.append(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
    for (int c = 2; c < 7; ++c) sink.append(std::to_string(sqlite3_column_int64(stmt, c)));
    sink.append(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 7)));
    ++rows;
  }
  sqlite3_finalize(stmt);
  return rc == SQLITE_DONE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 || std::string(argv[1]) != "metrics") {
    std::fprintf(stderr, "usage: %s metrics URL TOKEN DB_PATH ROUNDS\n", argv[0]);
    return 2;
  }
  const std::string url = argv[2], auth = std::string("Authorization: Bearer ") + argv[3];
  const int rounds = std::atoi(argv[5]);

  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[4], &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "cannot open %s\n", argv[4]);
    return 1;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);

  std::vector<double> scrape, raw;
  size_t rows = 0;
  for (int i = 0; i < rounds + 5; ++i) {  // the first five of each warm up
    auto t0 = Clock::now();
    if (!readStates(db, rows)) {
      std::fprintf(stderr, "reading mstate failed: %s\n", sqlite3_errmsg(db));
      return 1;
    }
    auto t1 = Clock::now();
    body.clear();
    long status = 0;
    if (curl_easy_perform(curl) != CURLE_OK || curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
        status != 200) {
      std::fprintf(stderr, "scrape failed (status %ld)\n", status);
      return 1;
    }
    auto t2 = Clock::now();
    if (i >= 5) {
      raw.push_back(micros(t1 - t0));
      scrape.push_back(micros(t2 - t1));
    }
  }
  size_t lines = 0;
  for (size_t at = 0; (at = body.find("tolvern_monitor_up{", at)) != std::string::npos; ++at) ++lines;
  std::printf("scrape_us %.1f\nraw_us %.1f\nrows %zu\nlines %zu\n", median(scrape), median(raw), rows, lines);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  curl_global_cleanup();
  sqlite3_close_v2(db);
  return 0;
}
