// Retention: the hourly trimming of the tables that grow with use. Users,
// API keys, documents and timeline events are never pruned.
#include "tolvern/store/store.h"

#include <ctime>
#include <optional>
#include <string>

#include "platform/text.h"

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

void Store::prune(std::chrono::system_clock::time_point now, int messageDays, int checkDays, int hitDays) {
  // Whole seconds, rounded down: a row stamped with the current second is
  // not "before" now.
  const std::time_t nowS =
      static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count());

  // Each deletion stands alone; a failure leaves the others to run and the
  // next hour to try again.
  if (auto cut = localDaysBefore(nowS, hitDays)) (void)db_->exec("DELETE FROM hits WHERE time < ?1", *cut);
  if (auto cut = localDaysBefore(nowS, messageDays)) (void)db_->exec("DELETE FROM messages WHERE time < ?1", *cut);
  if (auto cut = localDaysBefore(nowS, checkDays)) (void)db_->exec("DELETE FROM checks WHERE time < ?1", *cut);
  // Fixed-width dates: text order is date order.
  (void)db_->exec("DELETE FROM daily WHERE day < ?1", platform::utcDate(nowS - int64_t{400} * 86400));
  (void)db_->exec("DELETE FROM sessions WHERE expires < ?1", static_cast<std::int64_t>(nowS));
  if (auto cut = localDaysBefore(nowS, 90)) {
    (void)db_->exec("DELETE FROM alerts WHERE status = 'resolved' AND resolved_at < ?1 AND incident_id = ''", *cut);
  }
}

}  // namespace tolvern
