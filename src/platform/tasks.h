// Background tasks: the one-shot stop signal, periodic workers, a queue of
// jobs run on a thread of their own, and a small pool of threads for jobs
// handed over by event loops.
//
// A worker started by `every` first runs one full period after it starts,
// then once per period; runs never overlap, and ticks missed while a run is
// going are not made up. An exception escaping a run is logged as
// "worker panic: %v" and the worker goes on. `wait` returns once every worker
// has left its loop after the stop signal closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

class StopSignal {
 public:
  // Closes the signal; only the first call has an effect.
  void close();
  [[nodiscard]] bool closed() const;
  // Waits until `deadline` or the signal closes; true when it closed.
  bool waitUntil(std::chrono::steady_clock::time_point deadline) const;
  // Calls `fn` once when the signal closes (at once when already closed).
  // The id removes it again.
  int onClose(std::function<void()> fn);
  void removeOnClose(int id);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
  int nextID_ = 0;
  std::map<int, std::function<void()>> listeners_;
};

class Workers {
 public:
  explicit Workers(const StopSignal& stop) : stop_(stop) {}
  ~Workers() { wait(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void every(std::chrono::milliseconds period, std::function<void()> job);
  // Waits for every worker to return; call after the stop signal closed.
  void wait();

 private:
  const StopSignal& stop_;
  std::mutex mu_;
  std::vector<std::jthread> threads_;  // each joins when it goes
};

// One thread that runs posted jobs in order, for short blocking work (a
// database read) that must not run on an I/O thread. The thread starts with
// the first job. stop() (and the destructor) waits for the job running and
// drops the rest; jobs posted after it are dropped too.
class JobQueue {
 public:
  JobQueue() = default;
  ~JobQueue() { stop(); }
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  void post(std::function<void()> job);
  void stop();

 private:
  void run(const std::stop_token& stop);

  std::mutex mu_;  // guards jobs_ and stopped_, and the start of thread_
  std::condition_variable_any ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopped_ = false;
  std::jthread thread_;
};

// A fixed number of threads, started with the first job, that run posted
// jobs in the order of posting: for work that may block (the database) and
// is handed over by a thread that must not (an event loop). An exception
// escaping a job is logged as "worker panic: %v".
class TaskPool {
 public:
  explicit TaskPool(size_t threads) : size_(threads == 0 ? 1 : threads) {}
  ~TaskPool() { stop(); }
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues `job`; dropped once stop() has begun.
  void post(std::function<void()> job);
  // Refuses new jobs, runs the ones already queued and joins the threads.
  void stop();

 private:
  void run();

  const size_t size_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace platform
