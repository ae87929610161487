// The stop signal, the periodic workers and the task pool.
#include "platform/tasks.h"

#include <exception>

#include "platform/log.h"

namespace platform {

// Coordinates background threads around a one-shot stop flag and mutex-guarded job lists. A
// periodic worker sleeps on the stop signal with its next run as the deadline, so closing the
// signal cuts the sleep short; the two queues sleep on a condition variable until a job or a stop
// arrives. In all three, jobs run through one wrapper that logs an escaping exception and keeps
// the thread going. Listeners, jobs and joins run after the lock is released, so that they can
// take it themselves.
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
      // Ids start at 1, which leaves 0 to mean that the listener ran at once and there is nothing
      // to remove.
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

namespace {

void runGuarded(const std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    logf("worker panic: {}", e.what());
  } catch (...) {
    logLine("worker panic: unknown exception");
  }
}

}  // namespace

void Workers::every(std::chrono::milliseconds period, std::function<void()> job) {
  std::lock_guard lock(mu_);
  threads_.emplace_back([this, period, job = std::move(job)] {
    auto next = std::chrono::steady_clock::now() + period;
    while (!stop_.waitUntil(next)) {
      runGuarded(job);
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

void TaskPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    // This must come before the thread start below: stop() leaves threads_ empty, so a late job
    // would otherwise start the pool again.
    if (stopping_) return;
    jobs_.push_back(std::move(job));
    if (threads_.empty()) {
      for (size_t i = 0; i < size_; ++i) threads_.emplace_back([this] { run(); });
    }
  }
  cv_.notify_one();
}

void TaskPool::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

void TaskPool::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, and nothing left
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    runGuarded(job);
  }
}

void JobQueue::post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    jobs_.push_back(std::move(job));
    if (!thread_.joinable()) thread_ = std::jthread([this](const std::stop_token& st) { run(st); });
  }
  ready_.notify_one();
}

void JobQueue::stop() {
  std::jthread thread;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    jobs_.clear();
    thread = std::move(thread_);
  }
  // The jthread asks its thread to stop and joins it as it goes.
}

void JobQueue::run(const std::stop_token& stop) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      // False means a stop was requested while the queue is empty; stop() clears the queue first,
      // so waiting jobs are not run.
      if (!ready_.wait(lock, stop, [this] { return !jobs_.empty(); })) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    runGuarded(job);
  }
}

}  // namespace platform
