// The periodic workers: the first run one period after start, runs that never
// overlap, an escaping exception logged and survived, and a clean stop.
#include "platform/tasks.h"

#include <atomic>
#include <stdexcept>

#include <gtest/gtest.h>

namespace platform {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Waits up to five seconds for `cond`.
template <class F>
bool eventually(F cond) {
  auto deadline = steady::now() + 5s;
  // The condition is tested before the deadline, so one that already holds returns true without
  // sleeping.
  while (!cond()) {
    if (steady::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(Workers, FirstRunComesOnePeriodAfterStart) {
  StopSignal stop;
  Workers wg(stop);
  std::atomic<int64_t> firstAt{0};
  // Taken before every(), so the measured delay can't come out shorter than the worker's own wait.
  auto start = steady::now();
  wg.every(100ms, [&] {
    int64_t zero = 0;
    // Succeeds only while firstAt is still 0, so later runs can't overwrite the first run's time.
    firstAt.compare_exchange_strong(zero, (steady::now() - start).count());
  });
  ASSERT_TRUE(eventually([&] { return firstAt.load() != 0; }));
  EXPECT_GE(std::chrono::nanoseconds(firstAt.load()), 100ms);
  stop.close();
  wg.wait();
}

TEST(Workers, RunsNeverOverlapAndSkipMissedTicks) {
  StopSignal stop;
  Workers wg(stop);
  std::atomic<int> inside{0}, most{0}, runs{0};
  wg.every(5ms, [&] {
    int now = ++inside;
    most = std::max(most.load(), now);
    // Ticks fall due while the body sleeps; an overlapping run would raise inside to 2.
    std::this_thread::sleep_for(30ms);  // six periods
    --inside;
    ++runs;
  });
  ASSERT_TRUE(eventually([&] { return runs.load() >= 3; }));
  stop.close();
  wg.wait();
  EXPECT_EQ(most.load(), 1);
  int after = runs.load();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(runs.load(), after) << "a worker ran after wait() returned";
}

TEST(Workers, AnExceptionIsLoggedAndTheWorkerGoesOn) {
  StopSignal stop;
  Workers wg(stop);
  std::atomic<int> runs{0};
  testing::internal::CaptureStderr();
  wg.every(5ms, [&] {
    // The count rises before the throw, so reaching 3 takes two more runs after the failed one.
    if (++runs == 1) throw std::runtime_error("disk on fire");
  });
  // Kept in a bool because a failing ASSERT here would return before the worker is stopped and the
  // stderr capture ended.
  bool again = eventually([&] { return runs.load() >= 3; });
  stop.close();
  wg.wait();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(again);
  EXPECT_NE(err.find("worker panic: disk on fire"), std::string::npos) << err;
}

TEST(StopSignal, ClosesOnceAndCallsListeners) {
  StopSignal stop;
  int calls = 0, removed = 0;
  stop.onClose([&] { ++calls; });
  int id = stop.onClose([&] { ++removed; });
  stop.removeOnClose(id);
  EXPECT_FALSE(stop.waitUntil(steady::now() + 1ms));
  stop.close();
  stop.close();
  EXPECT_TRUE(stop.closed());
  // Returns true without waiting out the hour, since the signal is already closed.
  EXPECT_TRUE(stop.waitUntil(steady::now() + 1h));
  // Two close() calls still give one notification.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(removed, 0);
  stop.onClose([&] { ++calls; });  // already closed: runs at once
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace platform
