// API keys recently found, by the key's hash, each for a few seconds, so that
// a script's requests do not each look up its key. Any change to a user or a
// key calls `forget`, which empties the cache; a lookup that began before the
// change does not store what it read. Safe to call from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/result.h"
#include "tolvern/access/user.h"

namespace tolvern {

class KeyCache {
 public:
  static constexpr auto kKeepFor = std::chrono::seconds(5);
  static constexpr size_t kMaxKnown = 1024;

  // The owner of the key: from the cache while fresh, else from `lookup`
  // (which runs without the cache's lock held), remembered unless `forget`
  // was called meanwhile. A failed lookup gives none and is not remembered.
  std::optional<User> get(const std::string& keyHash, const std::function<platform::Result<User>()>& lookup);
  void forget();

 private:
  struct Known {
    User user;
    std::chrono::steady_clock::time_point until;
  };
  std::mutex mu_;  // guards known_ and gen_
  std::unordered_map<std::string, Known> known_;
  std::uint64_t gen_ = 0;
};

}  // namespace tolvern
