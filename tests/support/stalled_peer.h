// A peer that stalls: a listener on 127.0.0.1 that writes a greeting to every
// connection (an SMTP server's "220" line, say) and then reads and never
// answers, for as long as it lives. For tests of what a stalled peer can hold
// up, and of how many connections a client keeps open to it at once.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class StalledPeer {
 public:
  explicit StalledPeer(std::string greeting);
  ~StalledPeer();
  StalledPeer(const StalledPeer&) = delete;
  StalledPeer& operator=(const StalledPeer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  // Connections accepted so far.
  [[nodiscard]] size_t connections() const { return accepted_.load(); }
  // The most that were open at once. A client's close is seen before a
  // connection it opens afterwards, so that a client that never holds more
  // than N never shows more.
  [[nodiscard]] size_t mostAtOnce() const { return most_.load(); }

 private:
  void run();

  std::string greeting_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<size_t> accepted_{0};
  std::atomic<size_t> most_{0};
  std::thread thread_;
};

}  // namespace testsupport
