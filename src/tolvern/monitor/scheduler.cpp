// The scheduler's memory: the decoded monitor list, the start times, the
// running set, the deleted marks and the per-monitor locks.
#include "tolvern/monitor/scheduler.h"

#include <functional>
#include <unordered_set>

#include "tolvern/store/store.h"

namespace tolvern {

platform::Result<MonitorScheduler::List> MonitorScheduler::monitors(Store& st) {
  // Held through the whole read, so concurrent callers wait for one refresh and then share its
  // result. The list handed out is const and shared: a caller still using an older one keeps it
  // alive after a newer one replaces it.
  std::lock_guard lock(listMu_);
  // Read before the list: a change that lands meanwhile bumps it again.
  const uint64_t version = st.docsVersion();
  if (list_ && version == listVersion_) return list_;
  std::unordered_map<std::string, Monitor> next;
  auto out = std::make_shared<std::vector<Monitor>>();
  auto read = st.list("monitor", [&](const std::string& body) -> platform::Status {
    auto known = decoded_.find(body);
    if (known == decoded_.end()) {
      Monitor m;
      if (!platform::json::decodeInto(body, m)) return {};
      known = decoded_.emplace(body, std::move(m)).first;
    }
    out->push_back(known->second);
    // Moves the entry without copying the monitor. Bodies not met in this read stay behind in
    // decoded_ and are dropped after the swap. If the read fails midway, the moved entries are
    // lost and merely decoded again, as list_ and listVersion_ are still the old ones.
    next.insert(decoded_.extract(known));
    return {};
  });
  if (!read) return tl::unexpected(read.error());
  decoded_.swap(next);
  list_ = std::move(out);
  listVersion_ = version;
  sweep(*list_);
  return list_;
}

bool MonitorScheduler::due(const Monitor& m, int64_t lastCheck, int64_t t, bool retrying) {
  return t - lastCheck >= (retrying ? m.retryInterval() : m.interval()).count();
}

bool MonitorScheduler::loaded() const {
  std::lock_guard lock(mu_);
  return loaded_;
}

void MonitorScheduler::load(const std::map<std::string, MonitorState>& states) {
  std::lock_guard lock(mu_);
  for (const auto& [id, s] : states) lastStart_.emplace(id, Last{s.LastCheck, retrying(s)});
  loaded_ = true;
}

bool MonitorScheduler::start(const Monitor& m, int64_t t) {
  std::lock_guard lock(mu_);
  if (running_.count(m.ID) != 0) return false;  // its previous check is still under way
  Last& last = lastStart_[m.ID];
  if (!due(m, last.start, t, last.retrying)) return false;
  running_.insert(m.ID);
  last.start = t;
  return true;
}

void MonitorScheduler::end(const std::string& id, bool recorded) {
  std::lock_guard lock(mu_);
  running_.erase(id);
  if (!recorded) lastStart_[id].start = 0;
}

void MonitorScheduler::checkedAt(const std::string& id, int64_t t) {
  std::lock_guard lock(mu_);
  lastStart_[id].start = t;
}

void MonitorScheduler::folded(const std::string& id, const MonitorState& s) {
  std::lock_guard lock(mu_);
  // A result recorded before the first pass has loaded the states starts
  // the monitor's record at its check, not at 0, which would make it due.
  auto [it, added] = lastStart_.try_emplace(id, Last{s.LastCheck, retrying(s)});
  if (!added) it->second.retrying = retrying(s);
}

void MonitorScheduler::forget(const std::string& id) {
  std::lock_guard lock(mu_);
  forgotten_.insert(id);
}

bool MonitorScheduler::forgotten(const std::string& id) const {
  std::lock_guard lock(mu_);
  return forgotten_.count(id) != 0;
}

void MonitorScheduler::sweep(const std::vector<Monitor>& listed) {
  std::unordered_set<std::string> ids;
  for (const Monitor& m : listed) ids.insert(m.ID);
  std::lock_guard lock(mu_);
  // A running check keeps its entries even when its monitor is gone: its deleted mark must still
  // be there when the check asks forgotten().
  auto gone = [&](const std::string& id) { return ids.count(id) == 0 && running_.count(id) == 0; };
  std::erase_if(forgotten_, gone);
  std::erase_if(lastStart_, [&](const auto& entry) { return gone(entry.first); });
}

std::mutex& MonitorScheduler::lockOf(const std::string& id) {
  // Two ids can map to the same mutex, so a thread holding one monitor's lock must not take
  // another's.
  return locks_[std::hash<std::string>{}(id) % locks_.size()];
}

}  // namespace tolvern
