// The scheduler's memory: the monitor list as passes and pings read it (a
// document whose body has not changed is not decoded again), the running
// set (at most one check of a monitor at a time), the monitors deleted while
// a check of theirs was under way, and one lock per monitor that serialises
// whatever reads and writes back its state: a check's recording, a
// heartbeat evaluation, a ping and the deletion of its data.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/result.h"
#include "tolvern/monitor/monitor.h"

namespace tolvern {

class Store;

class MonitorScheduler {
 public:
  // Every monitor document in id order. A failed read is an error; a body
  // that does not decode is left out, so that one broken record does not
  // stop the others' checks.
  platform::Result<std::vector<Monitor>> monitors(Store& st);

  // Whether a check of `m`, last checked at `lastCheck` (0: never), is due
  // at `t`: one period after the start of the previous check.
  static bool due(const Monitor& m, int64_t lastCheck, int64_t t);

  // Puts the id into the running set; false when it was there already.
  bool begin(const std::string& id);
  void end(const std::string& id);
  [[nodiscard]] size_t running() const;

  // The monitor's data is being deleted: a check still under way records
  // nothing. Called with the monitor's lock held.
  void forget(const std::string& id);
  [[nodiscard]] bool forgotten(const std::string& id) const;
  // Drops the marks of deleted monitors that are gone from `listed` and have
  // no check under way.
  void sweepForgotten(const std::vector<Monitor>& listed);

  // The lock of one monitor (shared by a few: locks are striped by id).
  std::mutex& lockOf(const std::string& id);

 private:
  mutable std::mutex mu_;  // guards running_ and forgotten_
  std::set<std::string> running_;
  std::set<std::string> forgotten_;

  std::mutex listMu_;  // guards decoded_
  std::unordered_map<std::string, Monitor> decoded_;  // by stored body

  std::array<std::mutex, 64> locks_;
};

}  // namespace tolvern
