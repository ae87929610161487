// The analytics secret, the report rate limit and the write-queue bound.
#include "tolvern/analytics/analytics.h"

#include <algorithm>

#include "tolvern/store/ids.h"

namespace tolvern {

namespace {

// The body of the "setting"/"analytics" document.
struct SecretSetting {
  std::string Secret;  // sealed when the server has a master key
};

void readJSON(platform::json::Reader& r, SecretSetting& s) { r.field("Secret", s.Secret); }

}  // namespace

// The lock is held while the document is read and a new secret stored, so
// that two first reports cannot make two secrets; once cached it guards a
// copy only.
std::string Analytics::secret(Store& st) {
  std::lock_guard lock(mu_);
  if (!secret_.empty()) return secret_;
  SecretSetting stored;
  if (st.get("setting", "analytics", stored)) secret_ = st.open(stored.Secret);
  if (secret_.empty()) {
    secret_ = newToken();
    platform::json::Ordered body{{"Secret", st.seal(secret_)}};
    (void)st.putBody("setting", "analytics", platform::json::encode(body));
  }
  return secret_;
}

bool Analytics::hitAllowed(const std::string& address, int64_t now) {
  std::lock_guard lock(mu_);
  if (tries_.size() > kMaxAddresses) tries_.clear();
  auto& times = tries_[address];
  std::erase_if(times, [now](int64_t t) { return now - t >= kRateWindow; });
  if (times.size() >= kRateLimit) return false;
  times.push_back(now);
  return true;
}

bool Analytics::reserve() {
  size_t n = queued_.load(std::memory_order_relaxed);
  do {
    if (n >= kMaxQueued) return false;
  } while (!queued_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  return true;
}

void Analytics::release() { queued_.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace tolvern
