// The short-lived cache of API key owners.
#include "tolvern/access/key_cache.h"

namespace tolvern {

std::optional<User> KeyCache::get(const std::string& keyHash, const std::function<platform::Result<User>()>& lookup) {
  // Taken before the lookup, so a slow lookup uses up part of the entry's life: after one of 2
  // seconds, the user stays cached for 3 more.
  const auto now = std::chrono::steady_clock::now();
  std::uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    if (auto it = known_.find(keyHash); it != known_.end()) {
      if (now < it->second.until) return it->second.user;
      known_.erase(it);
    }
    gen = gen_;
  }
  auto user = lookup();
  if (!user) return std::nullopt;
  std::lock_guard lock(mu_);
  if (gen == gen_) {
    // A full cache is emptied whole, so storing a 1025th key costs the other 1024 a new lookup
    // each.
    if (known_.size() >= kMaxKnown) known_.clear();
    known_.insert_or_assign(keyHash, Known{*user, now + kKeepFor});
  }
  return std::move(*user);
}

void KeyCache::forget() {
  std::lock_guard lock(mu_);
  ++gen_;
  known_.clear();
}

}  // namespace tolvern
