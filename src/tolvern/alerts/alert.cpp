// The alert record's JSON, its row reader and its notification text.
#include "tolvern/alerts/alert.h"

#include "platform/text.h"
#include "tolvern/api/limits.h"
#include "tolvern/api/tags.h"
#include "tolvern/store/ids.h"

namespace tolvern {

// Moves an alert between its database row, its JSON and its texts, with no state kept between
// calls. On a raise, clipAlertTexts shortens the incoming texts before the insert, and the row
// which that statement returns comes back through scanAlert. The notification is then built by
// alertText from this stored, already clipped record.
void to_json(platform::json::Ordered& j, const Alert& a) {
  j = platform::json::Ordered{
      {"id", a.ID},
      {"key", a.Key},
      {"source", a.Source},
      {"summary", a.Summary},
      {"detail", a.Detail},
      {"severity", a.Severity},
      {"status", a.Status},
      {"policyId", a.PolicyID},
      {"step", a.Step},
      {"nextAt", a.NextAt},
      {"created", a.Created},
      {"updated", a.Updated},
      {"count", a.Count},
      {"ackedBy", a.AckedBy},
      {"ackedAt", a.AckedAt},
      {"snoozeUntil", a.SnoozeUntil},
      {"resolvedAt", a.ResolvedAt},
      {"incidentId", a.IncidentID},
  };
  if (!a.Tags.empty()) j["tags"] = a.Tags;
  if (!a.Timeline.empty()) j["timeline"] = a.Timeline;
}

// Count and types are checked before the first assignment, so a false return leaves out as it was.
// A NULL has a type of its own and fails the row.
bool scanAlert(const platform::sqlite::Row& row, Alert& out) {
  if (row.columns() != 19) return false;
  for (int col : {0, 1, 2, 3, 4, 5, 6, 7, 13, 17, 18}) {
    if (row.type(col) != SQLITE_TEXT) return false;
  }
  for (int col : {8, 9, 10, 11, 12, 14, 15, 16}) {
    if (row.type(col) != SQLITE_INTEGER) return false;
  }
  // The indexes follow kAlertColumns by position. Two text columns swapped there would still pass
  // the type checks and fill the wrong fields.
  out.ID = row.text(0);
  out.Key = row.text(1);
  out.Source = row.text(2);
  out.Summary = row.text(3);
  out.Detail = row.text(4);
  out.Severity = row.text(5);
  out.Status = row.text(6);
  out.PolicyID = row.text(7);
  out.Step = row.int64(8);
  out.NextAt = row.int64(9);
  out.Created = row.int64(10);
  out.Updated = row.int64(11);
  out.Count = row.int64(12);
  out.AckedBy = row.text(13);
  out.AckedAt = row.int64(14);
  out.SnoozeUntil = row.int64(15);
  out.ResolvedAt = row.int64(16);
  out.IncidentID = row.text(17);
  out.Tags = splitTags(row.text(18));
  return true;
}

// Severity "warning" with summary "Disk full" gives "WARNING: Disk full".
std::string alertText(const Alert& a) {
  std::string text = platform::asciiUpper(a.Severity) + ": " + a.Summary;
  if (!a.Detail.empty()) text += "\n" + a.Detail;
  return text;
}

std::string clipAlertKey(std::string_view key) {
  if (key.size() <= limits::kLine) return std::string(key);
  // The hash is taken from the whole key, not from the head that is kept.
  return platform::clipUTF8(key, limits::kLine, "\u2026 [clipped " + hashToken(key) + "]");
}

AlertTexts clipAlertTexts(std::string_view key, std::string_view source, std::string_view summary,
                          std::string_view detail, std::string_view severity) {
  // Values are matched to AlertTexts by position, and all five are strings, so a changed order
  // would still compile.
  return AlertTexts{clipAlertKey(key), platform::clipUTF8(source, limits::kName),
                    platform::clipUTF8(summary, limits::kLine), platform::clipUTF8(detail, limits::kDetail),
                    platform::clipUTF8(severity, limits::kName)};
}

}  // namespace tolvern
