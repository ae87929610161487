// The limited log: a flood of one message writes one line per period, and
// the next line says how many were left out.
#include "platform/log.h"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

namespace platform {
namespace {

using namespace std::chrono_literals;

int linesOf(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

TEST(LogLimit, OneLinePerPeriodThenTheCountLeftOut) {
  LogLimit limit{std::chrono::seconds(1)};
  testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) limit("storage: {}", "disk full");
  std::string first = testing::internal::GetCapturedStderr();
  EXPECT_EQ(linesOf(first), 1) << first;
  EXPECT_NE(first.find("storage: disk full\n"), std::string::npos) << first;

  std::this_thread::sleep_for(1100ms);
  testing::internal::CaptureStderr();
  limit.line("storage: disk full");
  std::string second = testing::internal::GetCapturedStderr();
  EXPECT_NE(second.find("storage: disk full (4 more like it left out)\n"), std::string::npos) << second;
}

}  // namespace
}  // namespace platform
