// The running system and its restart: the one owner that builds the server
// on the store and HTTP in front of it and stops them in reverse, and the
// request by which any thread asks the main thread to restart. main.cpp runs
// both; they are header-only so that main and the tests share them.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/http_server.h"
#include "tolvern/server/server.h"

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

// The running system, built in order: the store (opened by the caller), the
// server on it, HTTP in front of the server. stop() ends them in reverse, so
// no handler or callback outlives what it uses.
class System {
 public:
  enum class Stop {
    graceful,  // workers and streams end, requests in progress get 10 s
    restart,   // HTTP closes at once, then the workers end
  };

  System(std::shared_ptr<Store> store, Options opts)
      : store_(std::move(store)), server_(std::make_unique<Server>(std::move(opts), store_)) {}
  ~System() { stop(Stop::graceful); }
  System(const System&) = delete;
  System& operator=(const System&) = delete;

  // Until stop().
  [[nodiscard]] Server& server() { return *server_; }

  // Routes and the listener, then serving; fails on a bad route table or an
  // address that cannot be bound.
  platform::Status serve(platform::http::ServerConfig config) {
    auto router = server_->Handler();
    if (!router) return tl::unexpected(router.error());
    http_ = std::make_shared<platform::http::Server>(std::move(config), *router);
    if (auto ok = http_->listen(); !ok) return ok;
    http_->serve();
    return {};
  }
  [[nodiscard]] const platform::http::Server& http() const { return *http_; }

  // The whole graceful stop stays within about ten seconds whatever a peer
  // does: stopping the workers ends every outbound transfer at once, and
  // requests in progress get what is left of the budget, less the two
  // seconds the final close may take.
  void stop(Stop how) {
    if (stopped_) return;
    stopped_ = true;
    const auto stopBy = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    if (how == Stop::restart && http_) http_->close();
    server_->stopWorkers();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stopBy - std::chrono::steady_clock::now()) -
                std::chrono::seconds(2);
    if (how == Stop::graceful && http_) http_->shutdown(std::max(left, std::chrono::milliseconds(0)));
    http_.reset();
    server_.reset();  // its outbound loop stops with it
    (void)store_->Close();
  }

 private:
  std::shared_ptr<Store> store_;
  std::unique_ptr<Server> server_;
  std::shared_ptr<platform::http::Server> http_;
  bool stopped_ = false;
};

}  // namespace tolvern
