// Alerts raised and resolved by other systems: the generic JSON body of
// POST /api/v1/alerts and the webhook of Prometheus Alertmanager, and how
// each becomes a raise or a resolution. Keys carry the origin's prefix, "ext:"
// or "am:", so that they never meet each other's or a monitor's. An
// Alertmanager alert's startsAt tells its occurrences apart, so that the
// webhook's repeats of a firing alert do not count as raises.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace tolvern {

// The generic body; every member optional.
struct InboundAlert {
  std::string Key;  // the summary when empty
  std::string Summary;
  std::string Detail;
  std::string Severity;
  std::string Policy;
  std::string Status;               // "resolved" resolves; anything else raises
  std::string Source;               // "api" when empty
  std::vector<std::string> Tags{};  // the tags of api/tags.h; a list that breaks them is refused
};
void readJSON(platform::json::Reader& r, InboundAlert& a);

// The parts of an Alertmanager webhook that are read; the rest is ignored.
struct AMAlert {
  std::string Status;
  std::map<std::string, std::string> Labels;
  std::map<std::string, std::string> Annotations;
  std::string Fingerprint;
  std::string StartsAt{};  // RFC 3339: when this occurrence of the alert began
};
struct AMNotification {
  std::vector<AMAlert> Alerts;
};
void readJSON(platform::json::Reader& r, AMAlert& a);
void readJSON(platform::json::Reader& r, AMNotification& n);

// What one element of a webhook asks for.
struct AMChange {
  std::string key;  // "am:" and the fingerprint, else "am:" alertname "/" instance
  bool resolve = false;
  std::string summary;   // the summary annotation, else alertname, else the key
  std::string detail;    // the description annotation
  std::string severity;  // "critical", "warning" or "info" from the label; else empty
  // The label "tags", comma-separated, as far as its pieces are tags
  // (tagsOf, api/tags.h): Prometheus rules name their routing there.
  std::vector<std::string> tags;
  // startsAt in Unix nanoseconds, which tells a new occurrence from a
  // re-notification of the same one; 0 when missing or unreadable.
  int64_t occurrence = 0;
};
AMChange amChange(const AMAlert& a);

// An RFC 3339 time ("2024-05-01T10:00:00.123Z", "...+02:00") in Unix
// nanoseconds; 0 for a text that is not one, or a time before 1970 or after
// 2261 (Go's zero time among them).
int64_t unixNanos(std::string_view rfc3339);

}  // namespace tolvern
