// The process log: one line per message on standard error, each prefixed with
// the local date and time ("2026/12/21 09:03:04 message"). Safe from any
// thread, unbuffered, and usable before logInit.
#pragma once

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

}  // namespace platform
