// The scheduler's memory: the decoded monitor list, the running set, the
// deleted marks and the per-monitor locks.
#include "tolvern/monitor/scheduler.h"

#include <algorithm>
#include <functional>

#include "tolvern/store/store.h"

namespace tolvern {

platform::Result<std::vector<Monitor>> MonitorScheduler::monitors(Store& st) {
  std::lock_guard lock(listMu_);
  std::unordered_map<std::string, Monitor> next;
  std::vector<Monitor> out;
  auto read = st.list("monitor", [&](const std::string& body) -> platform::Status {
    auto known = decoded_.find(body);
    if (known == decoded_.end()) {
      Monitor m;
      if (!platform::json::decodeInto(body, m)) return {};
      known = decoded_.emplace(body, std::move(m)).first;
    }
    out.push_back(known->second);
    next.insert(decoded_.extract(known));
    return {};
  });
  if (!read) return tl::unexpected(read.error());
  decoded_.swap(next);
  return out;
}

bool MonitorScheduler::due(const Monitor& m, int64_t lastCheck, int64_t t) {
  return t - lastCheck >= m.interval().count();
}

bool MonitorScheduler::begin(const std::string& id) {
  std::lock_guard lock(mu_);
  return running_.insert(id).second;
}

void MonitorScheduler::end(const std::string& id) {
  std::lock_guard lock(mu_);
  running_.erase(id);
}

size_t MonitorScheduler::running() const {
  std::lock_guard lock(mu_);
  return running_.size();
}

void MonitorScheduler::forget(const std::string& id) {
  std::lock_guard lock(mu_);
  forgotten_.insert(id);
}

bool MonitorScheduler::forgotten(const std::string& id) const {
  std::lock_guard lock(mu_);
  return forgotten_.count(id) != 0;
}

void MonitorScheduler::sweepForgotten(const std::vector<Monitor>& listed) {
  std::lock_guard lock(mu_);
  for (auto it = forgotten_.begin(); it != forgotten_.end();) {
    const bool stillListed =
        std::find_if(listed.begin(), listed.end(), [&](const Monitor& m) { return m.ID == *it; }) != listed.end();
    if (stillListed || running_.count(*it) != 0) {
      ++it;
    } else {
      it = forgotten_.erase(it);
    }
  }
}

std::mutex& MonitorScheduler::lockOf(const std::string& id) {
  return locks_[std::hash<std::string>{}(id) % locks_.size()];
}

}  // namespace tolvern
