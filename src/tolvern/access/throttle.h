// The login throttle: failed and unfinished sign-in attempts per client
// address inside a sliding window. An address with kThrottleLimit of them
// in the last kThrottleWindowSeconds is refused. Safe to call from any
// thread; the caller passes the current second of the server's clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tolvern {

inline constexpr int64_t kThrottleWindowSeconds = 10 * 60;
inline constexpr size_t kThrottleLimit = 10;
// Addresses that never come back would keep their entries for ever; once the
// throttle holds this many addresses, those with nothing left in the window
// are dropped (which changes no answer), and the next sweep waits until the
// map has doubled.
inline constexpr size_t kLoginSweepMin = 4096;

class LoginThrottle {
 public:
  // True when the address has the limit of failed or unfinished attempts in
  // the window ending at `now`; otherwise counts the attempt starting at
  // `startedAt` as under way, until `noteFailure` turns it into a failure at
  // `now` or `endAttempt` removes it.
  bool throttled(const std::string& addr, int64_t startedAt, int64_t now);
  void noteFailure(const std::string& addr, int64_t startedAt, int64_t now);
  void endAttempt(const std::string& addr, int64_t startedAt);

 private:
  std::mutex mu_;  // guards tries_ and sweepAt_
  std::map<std::string, std::vector<int64_t>> tries_;
  size_t sweepAt_ = kLoginSweepMin;
};

}  // namespace tolvern
