// The login throttle's window, its wait for attempts under way and its sweep
// of addresses gone quiet.
#include "tolvern/access/throttle.h"

#include <algorithm>

namespace tolvern {

namespace {

// Removes one entry equal to `t`, if there is one.
void removeOne(std::vector<int64_t>& times, int64_t t) {
  auto at = std::find(times.begin(), times.end(), t);
  if (at != times.end()) times.erase(at);
}

}  // namespace

bool LoginThrottle::throttled(const std::string& addr, int64_t startedAt, int64_t now) {
  std::unique_lock lock(mu_);
  const int64_t cutoff = now - kThrottleWindowSeconds;
  auto expired = [cutoff](int64_t t) { return t <= cutoff; };
  if (tries_.size() >= sweepAt_) {
    std::erase_if(tries_, [&](const auto& entry) {
      return entry.second.underWay.empty() && std::all_of(entry.second.failures.begin(), entry.second.failures.end(), expired);
    });
    sweepAt_ = std::max(kLoginSweepMin, 2 * tries_.size());
  }
  const auto deadline = std::chrono::steady_clock::now() + wait_;
  bool waited = false;
  for (;;) {
    // Looked up again after each wait: a sweep may have run meanwhile.
    Tries& t = tries_[addr];
    std::erase_if(t.failures, expired);
    if (t.failures.size() >= kThrottleLimit) return true;
    if (waited || t.failures.size() + t.underWay.size() < kThrottleLimit) break;
    waited = ended_.wait_until(lock, deadline) == std::cv_status::timeout;
  }
  tries_[addr].underWay.push_back(startedAt);
  return false;
}

void LoginThrottle::noteFailure(const std::string& addr, int64_t startedAt, int64_t now) {
  {
    std::lock_guard lock(mu_);
    Tries& t = tries_[addr];
    removeOne(t.underWay, startedAt);
    t.failures.insert(std::upper_bound(t.failures.begin(), t.failures.end(), now), now);
  }
  ended_.notify_all();
}

void LoginThrottle::endAttempt(const std::string& addr, int64_t startedAt) {
  {
    std::lock_guard lock(mu_);
    auto entry = tries_.find(addr);
    if (entry == tries_.end()) return;
    removeOne(entry->second.underWay, startedAt);
    if (entry->second.underWay.empty() && entry->second.failures.empty()) tries_.erase(entry);
  }
  ended_.notify_all();
}

}  // namespace tolvern
