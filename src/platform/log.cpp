// The process log over spdlog: a colourless standard-error sink that flushes
// every line, with the date and time prefix in local time.
#include "platform/log.h"

#include <memory>

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace platform {
namespace {

// Made on first use, so lines written before logInit look the same.
const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> kLogger = [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto made = std::make_shared<spdlog::logger>("tolvern", std::move(sink));
    made->set_pattern("%Y/%m/%d %H:%M:%S %v", spdlog::pattern_time_type::local);
    made->set_level(spdlog::level::trace);
    made->flush_on(spdlog::level::trace);
    return made;
  }();
  return kLogger;
}

}  // namespace

void logInit() { spdlog::set_default_logger(logger()); }

void logLine(std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  // The string_view overload writes the text as it is, without formatting.
  logger()->log(spdlog::level::info, spdlog::string_view_t(message.data(), message.size()));
}

bool LogLimit::due() {
  std::lock_guard lock(mu_);
  if (!wrote_ || std::chrono::steady_clock::now() - last_ >= every_) return true;
  ++left_;
  return false;
}

void LogLimit::line(std::string_view message) {
  uint64_t left = 0;
  {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    if (wrote_ && now - last_ < every_) {
      ++left_;
      return;
    }
    wrote_ = true;
    last_ = now;
    left = std::exchange(left_, 0);
  }
  if (left == 0) return logLine(message);
  logLine(fmt::format("{} ({} more like it left out)", message, left));
}

}  // namespace platform
