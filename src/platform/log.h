// The process log: one line per message on standard error, each prefixed with
// the local date and time ("2026/12/21 09:03:04 message"). Safe from any
// thread, unbuffered, and usable before logInit.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace platform {

// Sets the log up at start-up and makes it spdlog's default logger too, so that
// anything logging through spdlog writes the same lines.
void logInit();

// Writes one message. A message that ends with a line feed gets no second one;
// line feeds inside it are written as given.
void logLine(std::string_view message);

template <class... A>
void logf(fmt::format_string<A...> f, A&&... a) {
  logLine(fmt::format(f, std::forward<A>(a)...));
}

// A message that may recur in a flood (a full disk, descriptors run out)
// writes at most one line per `every`, so that it cannot fill the disk; the
// next line written says how many were left out meanwhile. Thread-safe.
class LogLimit {
 public:
  explicit LogLimit(std::chrono::seconds every) : every_(every) {}
  LogLimit(const LogLimit&) = delete;
  LogLimit& operator=(const LogLimit&) = delete;

  // Writes `message`, unless a line was written less than `every` ago.
  void line(std::string_view message);

  template <class... A>
  void operator()(fmt::format_string<A...> f, A&&... a) {
    if (due()) line(fmt::format(f, std::forward<A>(a)...));
  }

 private:
  // Whether a line would be written now (a cheap early test; line decides).
  bool due();

  std::chrono::seconds every_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_{};
  bool wrote_ = false;
  uint64_t left_ = 0;  // lines left out since the last one written
};

}  // namespace platform
