// The scheduler's memory: the monitor list as passes and pings read it
// (read again only after a document changed, and a body that has not changed
// is not decoded again), when each monitor's last check started and whether
// it is failing and not yet down, so due after its retry interval (loaded
// once from the stored states, then kept here, so that a pass costs no
// query per monitor), the running set (at most one check of a monitor at a
// time), the monitors deleted while a check of theirs was under way, and one
// lock per monitor that serialises whatever reads and writes back its state:
// a check's recording, a heartbeat evaluation, a ping and the deletion of
// its data.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/result.h"
#include "tolvern/monitor/monitor.h"
#include "tolvern/monitor/state.h"

namespace tolvern {

class Store;

class MonitorScheduler {
 public:
  using List = std::shared_ptr<const std::vector<Monitor>>;

  // Every monitor document in id order. A failed read is an error; a body
  // that does not decode is left out, so that one broken record does not
  // stop the others' checks.
  platform::Result<List> monitors(Store& st);

  // Whether a check of `m`, last checked at `lastCheck` (0: never), is due
  // at `t`: one period after the start of the previous check, the retry
  // interval while `retrying` (failing and not yet down).
  static bool due(const Monitor& m, int64_t lastCheck, int64_t t, bool retrying = false);

  // Whether the start times have been loaded; load() takes them from the
  // stored states, once.
  [[nodiscard]] bool loaded() const;
  void load(const std::map<std::string, MonitorState>& states);

  // Starts a check of `m` at `t` when it is due and none is under way:
  // puts it into the running set and remembers `t` as its last start.
  bool start(const Monitor& m, int64_t t);
  // The check has ended. One that stored nothing leaves the monitor due at
  // the next pass.
  void end(const std::string& id, bool recorded);
  // A result was recorded at `t` outside a pass (a ping of a monitor that
  // was down): the next check is due one period after it.
  void checkedAt(const std::string& id, int64_t t);
  // The state a result left: whether the next check waits for the retry
  // interval (tolvern::retrying).
  void folded(const std::string& id, const MonitorState& s);

  // The monitor's data is being deleted: a check still under way records
  // nothing. Called with the monitor's lock held.
  void forget(const std::string& id);
  [[nodiscard]] bool forgotten(const std::string& id) const;

  // The lock of one monitor (shared by a few: locks are striped by id).
  std::mutex& lockOf(const std::string& id);

 private:
  // Drops what is kept of monitors gone from the list with no check under
  // way: their deleted marks and start times.
  void sweep(const std::vector<Monitor>& listed);

  // The start of a monitor's last check, and whether it was failing and not
  // yet down after it.
  struct Last {
    int64_t start = 0;
    bool retrying = false;
  };

  mutable std::mutex mu_;  // guards the four below
  std::set<std::string> running_;
  std::set<std::string> forgotten_;
  std::unordered_map<std::string, Last> lastStart_;
  bool loaded_ = false;

  std::mutex listMu_;  // guards the three below
  std::unordered_map<std::string, Monitor> decoded_;  // by stored body
  List list_;
  uint64_t listVersion_ = 0;

  std::array<std::mutex, 64> locks_;
};

}  // namespace tolvern
