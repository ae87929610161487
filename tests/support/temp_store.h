// A store of a unit test's own: the database in a temporary folder (removed
// when the test is done), opened without a master key, and a clock the test
// moves by hand. Areas are built on these two and nothing else starts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "platform/sqlite.h"
#include "platform/clock.h"
#include "tolvern/store/store.h"

namespace testsupport {

// A clock that stands still at `seconds` (Unix seconds) until the test sets
// or advances it; safe to read from any thread.
struct FakeClock {
  std::atomic<int64_t> seconds;
  platform::Clock clock{[this] { return platform::Time(std::chrono::seconds(seconds.load())); }};

  explicit FakeClock(int64_t start = 1700000000) : seconds(start) {}
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;
  void advance(int64_t by) { seconds += by; }
  FakeClock& operator+=(int64_t by) {
    seconds += by;
    return *this;
  }
  FakeClock& operator=(int64_t s) {
    seconds = s;
    return *this;
  }
  operator const platform::Clock&() const { return clock; }  // NOLINT: a FakeClock is used as a Clock
};

struct TempStore {
  TempDir dir;
  std::shared_ptr<tolvern::Store> store;

  explicit TempStore(const std::string& prefix = "tolvern-unit") : dir(prefix) {
    auto opened = tolvern::OpenStore(dir.path.string(), nullptr);
    if (!opened) throw std::runtime_error("open store: " + opened.error().message);
    store = std::move(*opened);
  }
  ~TempStore() {
    if (store) (void)store->Close();
  }
  TempStore(const TempStore&) = delete;
  TempStore& operator=(const TempStore&) = delete;
  tolvern::Store& operator*() const { return *store; }
  tolvern::Store* operator->() const { return store.get(); }
};

// The first column of every row of a query, as text; a failed query fails
// the test and gives what was read.
inline std::vector<std::string> texts(platform::sqlite::Pool& db, const std::string& sql) {
  std::vector<std::string> out;
  auto read = db.query(sql, [&](const platform::sqlite::Row& row) { out.push_back(row.text(0)); });
  EXPECT_TRUE(read) << read.error().message;
  return out;
}

// The count a query gives; a failed query fails the test and gives -1.
inline std::int64_t count(platform::sqlite::Pool& db, const std::string& sql) {
  std::int64_t n = -1;
  auto read = db.query(sql, [&](const platform::sqlite::Row& row) { n = row.int64(0); });
  EXPECT_TRUE(read) << read.error().message;
  return n;
}

}  // namespace testsupport
