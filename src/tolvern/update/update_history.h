// The update history: the last ten installations of updates, successful or
// not, and rollbacks, in the update area's table `update_history`, shown in
// the status reply. The newest rollback is kept whatever its age, since it
// names the version the automatic update does not install again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"
#include "tolvern/store/store.h"

namespace tolvern {

// One installation or rollback.
struct UpdateEntry {
  int64_t time = 0;  // Unix seconds
  // "installed": `to` replaced `from` and served; "failed": installing `to`
  // (empty when the release was never learnt) failed while `from` ran;
  // "rolled back": `from` gave way to `to` again.
  std::string kind;
  std::string from;
  std::string to;
  std::string reason;
};
void to_json(platform::json::Ordered& j, const UpdateEntry& e);

class UpdateHistory {
 public:
  static constexpr int kKept = 10;

  explicit UpdateHistory(Store& store) : store_(store) {}

  // Adds `e` and trims the table to the ten newest entries and the newest
  // rollback.
  platform::Status add(const UpdateEntry& e);
  // The ten newest entries, newest first; a failed read gives none.
  std::vector<UpdateEntry> last();
  // The version the newest rollback went back from, which the automatic
  // update skips; empty when nothing was ever rolled back.
  std::string skipped();

 private:
  Store& store_;
};

}  // namespace tolvern
