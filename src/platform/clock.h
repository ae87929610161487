// The clock every part of the application reads: the system clock, or a
// function given in its place (the test clock setting, a fake clock in unit
// tests). Unix seconds of a time point are taken here and nowhere else, with
// one rounding: down, so that a time in the current second is never "after"
// the second it is in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

namespace platform {

using Time = std::chrono::system_clock::time_point;

// Whole Unix seconds of `t`, rounded down (also before 1970).
inline int64_t unixSeconds(Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

class Clock {
 public:
  // The system clock.
  Clock() = default;
  // `now` in place of the system clock; it may be called from any thread.
  explicit Clock(std::function<Time()> now) : now_(std::move(now)) {}

  [[nodiscard]] Time now() const { return now_ ? now_() : std::chrono::system_clock::now(); }
  [[nodiscard]] int64_t unixNow() const { return unixSeconds(now()); }

 private:
  std::function<Time()> now_;
};

}  // namespace platform
