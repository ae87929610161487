// The stop signal and the periodic workers.
#include "platform/tasks.h"

#include <exception>

#include "platform/log.h"

namespace platform {

void StopSignal::close() {
  std::map<int, std::function<void()>> listeners;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    listeners.swap(listeners_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : listeners) fn();
}

bool StopSignal::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool StopSignal::waitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return closed_; });
}

int StopSignal::onClose(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      listeners_.emplace(++nextID_, std::move(fn));
      return nextID_;
    }
  }
  fn();
  return 0;
}

void StopSignal::removeOnClose(int id) {
  std::lock_guard lock(mu_);
  listeners_.erase(id);
}

void Workers::every(std::chrono::milliseconds period, std::function<void()> job) {
  std::lock_guard lock(mu_);
  threads_.emplace_back([this, period, job = std::move(job)] {
    auto next = std::chrono::steady_clock::now() + period;
    while (!stop_.waitUntil(next)) {
      try {
        job();
      } catch (const std::exception& e) {
        logf("worker panic: {}", e.what());
      } catch (...) {
        logLine("worker panic: unknown exception");
      }
      // Like a ticker that drops ticks: the next run is the next period
      // boundary still ahead.
      auto now = std::chrono::steady_clock::now();
      while (next <= now) next += period;
    }
  });
}

void Workers::wait() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  // Leaving the scope joins them, outside the lock.
}

}  // namespace platform
