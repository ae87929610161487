// The alert record: one problem somebody must look at, deduplicated by its
// key while it is open ("firing" or "acked"), and its JSON. Rows of the
// `alerts` table are read into it by one column list in field order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/sqlite.h"
#include "tolvern/store/store.h"

namespace tolvern {

struct Alert {
  std::string ID;
  std::string Key;  // "monitor:", "ext:" or "am:" and the origin's own key
  std::string Source;
  std::string Summary;
  std::string Detail;
  std::string Severity;  // "warning" when raised without one
  std::string Status;    // "firing", "acked" or "resolved"
  std::string PolicyID;  // empty: no escalation
  int64_t Step = 0;      // index of the policy step that runs next
  int64_t NextAt = 0;    // Unix seconds the next step is due; 0: none
  int64_t Created = 0;
  int64_t Updated = 0;
  int64_t Count = 0;  // raises folded into this alert, 1 at creation
  std::string AckedBy;
  int64_t AckedAt = 0;
  int64_t SnoozeUntil = 0;  // end of the last snooze; informational
  int64_t ResolvedAt = 0;
  std::string IncidentID;
  std::vector<std::string> Tags{};  // api/tags.h: its monitor's, or those its sender gave; the latest raise's
  std::vector<Event> Timeline;      // only when one alert is fetched by id
};

// "tags" and "timeline" are left out when empty.
void to_json(platform::json::Ordered& j, const Alert& a);

// The nineteen columns every read of alerts selects, in field order (tags
// joined by commas, joinTags).
inline constexpr const char* kAlertColumns =
    "id,key,source,summary,detail,severity,status,policy_id,step,next_at,created,updated,count,acked_by,acked_at,"
    "snooze_until,resolved_at,incident_id,tags";

// Fills an alert from a row of kAlertColumns; false when a column does not
// have its type.
bool scanAlert(const platform::sqlite::Row& row, Alert& out);

// The severity upper-cased, ": ", the summary, and a line feed and the detail
// when there is one.
std::string alertText(const Alert& a);

// An alert is never refused for its size, so that a storm is never lost:
// each text longer than its limit (api/limits.h) is clipped on a character
// boundary with a visible marker instead. Source and severity are limited to
// 200 bytes, summary to 1 KiB, detail to 16 KiB, the key to 1 KiB.
struct AlertTexts {
  std::string key;
  std::string source;
  std::string summary;
  std::string detail;
  std::string severity;
};
AlertTexts clipAlertTexts(std::string_view key, std::string_view source, std::string_view summary,
                          std::string_view detail, std::string_view severity);

// The key as stored: as given when it fits; else its head and a marker that
// carries the SHA-256 of the whole key ("… [clipped " 64 hex digits "]").
// Deduplication stays exact: two long keys that differ only past the limit
// get different markers and stay two alerts, and every raise and resolution
// of one long key meets the same stored key. (A key sent already in the
// clipped form of another folds into that one's alert, as a key sent twice
// does.)
std::string clipAlertKey(std::string_view key);

}  // namespace tolvern
