// The limit on subscription requests per client address: at most `limit`
// within a sliding window of the server's clock. It holds the times of the
// requests of at most `maxClients` addresses; past that the address seen
// least recently is forgotten (whose next requests start afresh: the limit
// per subscribed address, which is stored, still holds). Safe to call from
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tolvern {

class ClientLimit {
 public:
  ClientLimit(size_t limit, int64_t windowSeconds, size_t maxClients)
      : limit_(limit), window_(windowSeconds), maxClients_(maxClients) {}

  // True, and the request counted, when `client` made fewer than the limit
  // in the window that ends at `now`; false (not counted) otherwise.
  bool allow(const std::string& client, int64_t now);

 private:
  struct Seen {
    std::deque<int64_t> times;  // oldest first
    std::list<std::string>::iterator age;
  };
  const size_t limit_;
  const int64_t window_;
  const size_t maxClients_;
  std::mutex mu_;  // guards the two below
  std::unordered_map<std::string, Seen> seen_;
  std::list<std::string> byAge_;  // least recently seen first
};

}  // namespace tolvern
