// The login throttle's window and its sweep of addresses gone quiet.
#include "tolvern/access/throttle.h"

#include <algorithm>

namespace tolvern {

namespace {

// Removes one entry equal to `t` from a throttle list, if there is one.
void removeOne(std::vector<int64_t>& times, int64_t t) {
  auto at = std::find(times.begin(), times.end(), t);
  if (at != times.end()) times.erase(at);
}

}  // namespace

bool LoginThrottle::throttled(const std::string& addr, int64_t startedAt, int64_t now) {
  std::lock_guard lock(mu_);
  const int64_t cutoff = now - kThrottleWindowSeconds;
  if (tries_.size() >= sweepAt_) {
    std::erase_if(tries_, [cutoff](const auto& entry) {
      return std::all_of(entry.second.begin(), entry.second.end(), [cutoff](int64_t t) { return t <= cutoff; });
    });
    sweepAt_ = std::max(kLoginSweepMin, 2 * tries_.size());
  }
  auto& times = tries_[addr];
  std::erase_if(times, [cutoff](int64_t t) { return t <= cutoff; });
  if (times.size() >= kThrottleLimit) return true;
  times.push_back(startedAt);
  return false;
}

void LoginThrottle::noteFailure(const std::string& addr, int64_t startedAt, int64_t now) {
  std::lock_guard lock(mu_);
  auto& times = tries_[addr];
  removeOne(times, startedAt);
  times.insert(std::upper_bound(times.begin(), times.end(), now), now);
}

void LoginThrottle::endAttempt(const std::string& addr, int64_t startedAt) {
  std::lock_guard lock(mu_);
  auto entry = tries_.find(addr);
  if (entry == tries_.end()) return;
  removeOne(entry->second, startedAt);
  if (entry->second.empty()) tries_.erase(entry);
}

}  // namespace tolvern
