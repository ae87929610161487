// The pieces of the status data and the metrics that need no server, first
// of all label escaping as the Prometheus text format defines it.
#include <gtest/gtest.h>

#include "tolvern/status/status.h"

namespace tolvern {
namespace {

TEST(Metrics, LabelValueEscapesOnlyWhatTheFormatDefines) {
  const std::pair<std::string, std::string> cases[] = {
      {"web", R"("web")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\disk)", R"("C:\\disk")"},
      {"two\nlines", R"("two\nlines")"},
      {"tab\there", "\"tab\there\""},     // a tab has no escape in the format
      {"bell\x07", "\"bell\x07\""},       // nor has any other control
      {"Zürich ✓", "\"Zürich ✓\""},       // UTF-8 as it is
      {"\\\"\n", R"("\\\"\n")"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(labelValue(value), want) << value;
}

}  // namespace
}  // namespace tolvern
