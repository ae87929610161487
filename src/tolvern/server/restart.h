// The restart hook's request: any thread (an HTTP worker, a periodic worker)
// asks the main thread to restart in place, and the main thread, which alone
// may stop the pools and workers the asking thread belongs to, carries it
// out. Header-only, so that main and the tests share it.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <mutex>
#include <optional>
#include <string>

namespace tolvern {

// A restart asked for by any thread (an HTTP worker, a periodic worker) and
// carried out by the main thread, which alone may stop the pools and workers
// the asking thread belongs to. The first request wins.
class RestartRequest {
 public:
  static constexpr int kSignal = SIGUSR2;  // blocked everywhere, taken by sigwait

  explicit RestartRequest(pthread_t mainThread) : main_(mainThread) {}

  // Records the path and wakes the main thread; returns at once.
  void ask(const std::string& path) {
    {
      std::lock_guard lock(mu_);
      if (path_) return;
      path_ = path;
    }
    pthread_kill(main_, kSignal);
  }
  [[nodiscard]] std::optional<std::string> path() const {
    std::lock_guard lock(mu_);
    return path_;
  }

 private:
  pthread_t main_;
  mutable std::mutex mu_;
  std::optional<std::string> path_;
};

}  // namespace tolvern
