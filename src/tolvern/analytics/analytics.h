// Website analytics' state and the checks of a report: the secret that keys
// visitor identifiers, the per-address rate limit of reports, and the count
// of hits waiting for their group commit. The server owns one; its
// collection route (hits.cpp) asks `accept` for the row of a report and
// queues the insert.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/http.h"
#include "tolvern/analytics/tracker.h"
#include "tolvern/store/store.h"

namespace tolvern {

class Analytics {
 public:
  // An address may have this many accepted reports in any window of
  // kRateWindow seconds; more are dropped.
  static constexpr size_t kRateLimit = 120;
  static constexpr int64_t kRateWindow = 60;
  // Beyond this many addresses the rate-limit memory starts afresh.
  static constexpr size_t kMaxAddresses = 20000;
  // At most this many hits wait for a commit; reports beyond it are dropped,
  // so that a flood costs bounded memory and never starves other writes.
  static constexpr size_t kMaxQueued = 8192;

  // The row a report gives, received at Unix second `now`, or nothing when
  // it is dropped: too long, malformed, from a robot, for an unknown website
  // or another host, or over its address's rate limit. Only a report that
  // gives a row counts against its address.
  std::optional<Hit> accept(const platform::http::Request& req, Store& st, bool trustProxy, int64_t now);

  // The secret of visitor identifiers, cached after the first call. It is
  // read from the "setting"/"analytics" document; when that is missing, does
  // not open or is empty, a new one is made and stored sealed (a failure to
  // store it is ignored: the new secret then lives as long as the process).
  std::string secret(Store& st);

  // Whether a report from `address` at Unix second `now` may be stored;
  // counts it when it may.
  bool hitAllowed(const std::string& address, int64_t now);

  // Takes a place in the write queue: false when it is full. Every place
  // taken is given back with `release` once its insert has ended.
  bool reserve();
  void release();

 private:
  std::mutex mu_;  // guards secret_ and tries_
  std::string secret_;
  std::unordered_map<std::string, std::vector<int64_t>> tries_;

  std::atomic<size_t> queued_{0};
};

}  // namespace tolvern
