// The login throttle: failed sign-in attempts per client address inside a
// sliding window, and the attempts under way. An address with kThrottleLimit
// failures in the last kThrottleWindowSeconds is refused. Attempts under way
// count too, so that parallel attempts cannot run past the limit: one that
// would bring failures and attempts under way to the limit waits for those
// under way to end (kThrottleWait at most), and is then judged on the
// failures recorded. Safe to call from any thread; the caller passes the
// current second of the server's clock. A LoginAttempt holds one attempt
// that passed the throttle until it ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace tolvern {

inline constexpr int64_t kThrottleWindowSeconds = 10 * 60;
inline constexpr size_t kThrottleLimit = 10;
inline constexpr std::chrono::milliseconds kThrottleWait{5000};
// Addresses that never come back would keep their entries for ever; once the
// throttle holds this many addresses, those with nothing left in the window
// are dropped (which changes no answer), and the next sweep waits until the
// map has doubled.
inline constexpr size_t kLoginSweepMin = 4096;

class LoginThrottle {
 public:
  explicit LoginThrottle(std::chrono::milliseconds wait = kThrottleWait) : wait_(wait) {}

  // True when the address has the limit of failures in the window ending at
  // `now`; otherwise counts the attempt starting at `startedAt` as under
  // way, until `noteFailure` turns it into a failure at `now` or
  // `endAttempt` removes it. May wait, as the header says.
  bool throttled(const std::string& addr, int64_t startedAt, int64_t now);
  void noteFailure(const std::string& addr, int64_t startedAt, int64_t now);
  void endAttempt(const std::string& addr, int64_t startedAt);

 private:
  struct Tries {
    std::vector<int64_t> failures;  // in time order
    std::vector<int64_t> underWay;  // start times
  };

  std::chrono::milliseconds wait_;
  std::mutex mu_;  // guards tries_ and sweepAt_
  std::condition_variable ended_;  // an attempt under way ended
  std::map<std::string, Tries> tries_;
  size_t sweepAt_ = kLoginSweepMin;
};

// An attempt that passed the throttle (a sign-in, or a code that proves the
// second factor) counts against its address until it ends: as a failure when
// failed() was called, else it is taken away again.
class LoginAttempt {
 public:
  LoginAttempt(LoginThrottle& throttle, const platform::Clock& clock, std::string addr, int64_t startedAt)
      : throttle_(throttle), clock_(clock), addr_(std::move(addr)), startedAt_(startedAt) {}
  ~LoginAttempt() {
    if (failed_) {
      throttle_.noteFailure(addr_, startedAt_, clock_.unixNow());
    } else {
      throttle_.endAttempt(addr_, startedAt_);
    }
  }
  LoginAttempt(const LoginAttempt&) = delete;
  LoginAttempt& operator=(const LoginAttempt&) = delete;
  void failed() { failed_ = true; }

 private:
  LoginThrottle& throttle_;
  const platform::Clock& clock_;
  std::string addr_;
  int64_t startedAt_;
  bool failed_ = false;
};

}  // namespace tolvern
