// The update history on a temporary store: the ten newest entries, newest
// first, and the newest rollback kept whatever its age, since it names the
// version the automatic update skips.
#include "tolvern/update/update_history.h"

#include <gtest/gtest.h>

#include "support/temp_store.h"

namespace tolvern {
namespace {

TEST(UpdateHistory, TheTenNewestAndTheNewestRollback) {
  testsupport::TempStore t;
  UpdateHistory h(*t);
  EXPECT_TRUE(h.last().empty());
  EXPECT_EQ(h.skipped(), "");

  ASSERT_TRUE(h.add({100, "rolled back", "v0.1.5", "v0.1.4", "v0.1.5 exited before it served"}).has_value());
  EXPECT_EQ(h.skipped(), "v0.1.5");
  for (int i = 1; i <= 12; ++i) {
    ASSERT_TRUE(h.add({100 + i, "failed", "v0.1.4", "v0.1.6", "attempt " + std::to_string(i)}).has_value());
  }
  auto last = h.last();
  ASSERT_EQ(last.size(), 10u);
  EXPECT_EQ(last.front().reason, "attempt 12");
  EXPECT_EQ(last.back().reason, "attempt 3");
  EXPECT_EQ(last.front().time, 112);
  EXPECT_EQ(last.front().kind, "failed");
  EXPECT_EQ(last.front().from, "v0.1.4");
  EXPECT_EQ(last.front().to, "v0.1.6");
  // Out of the ten, but still the skipped version.
  EXPECT_EQ(h.skipped(), "v0.1.5");
  EXPECT_EQ(testsupport::count(t->db(), "SELECT count(*) FROM update_history"), 11);

  // A newer rollback takes its place.
  ASSERT_TRUE(h.add({200, "rolled back", "v0.1.6", "v0.1.4", "rolled back by hand (tolvern -rollback)"}).has_value());
  EXPECT_EQ(h.skipped(), "v0.1.6");
  EXPECT_EQ(testsupport::count(t->db(), "SELECT count(*) FROM update_history"), 10);
  EXPECT_EQ(h.last().front().kind, "rolled back");
  EXPECT_EQ(platform::json::encode(platform::json::Ordered(h.last().front())),
            R"j({"time":200,"kind":"rolled back","from":"v0.1.6","to":"v0.1.4","reason":"rolled back by hand (tolvern -rollback)"})j");
}

}  // namespace
}  // namespace tolvern
