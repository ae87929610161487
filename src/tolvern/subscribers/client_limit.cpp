// The per-address limit on subscription requests (client_limit.h).
#include "tolvern/subscribers/client_limit.h"

namespace tolvern {

// A refused request is not stored, yet it still moves its client to the back of byAge_.
bool ClientLimit::allow(const std::string& client, int64_t now) {
  std::lock_guard lock(mu_);
  auto it = seen_.find(client);
  if (it == seen_.end()) {
    while (!byAge_.empty() && seen_.size() >= maxClients_) {
      seen_.erase(byAge_.front());
      byAge_.pop_front();
    }
    it = seen_.emplace(client, Seen{{}, byAge_.insert(byAge_.end(), client)}).first;
  } else {
    byAge_.splice(byAge_.end(), byAge_, it->second.age);
  }
  // Times leave at exactly the window's length: with window 60 and now 100, a request at 40 is
  // dropped and one at 41 counts.
  auto& times = it->second.times;
  while (!times.empty() && times.front() <= now - window_) times.pop_front();
  if (times.size() >= limit_) return false;
  times.push_back(now);
  return true;
}

}  // namespace tolvern
