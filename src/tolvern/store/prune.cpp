// The cut-off of retention: the hourly trimming of the tables that grow with
// use, which each area applies to its own (users, API keys, documents and
// timeline events are never pruned).
#include "tolvern/store/store.h"

#include <ctime>
#include <optional>

namespace tolvern {

std::optional<std::int64_t> localDaysBefore(std::time_t now, int days) {
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return std::nullopt;
  local.tm_mday -= days;
  local.tm_isdst = -1;  // let mktime find the offset of that day
  const std::time_t cut = std::mktime(&local);
  if (cut == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(cut);
}

}  // namespace tolvern
