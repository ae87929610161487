// Alerts raised and resolved by other systems: the generic JSON body of
// POST /api/v1/alerts and the webhook of Prometheus Alertmanager, and how
// each becomes a raise or a resolution. Keys carry the origin's prefix, "ext:"
// or "am:", so that they never meet each other's or a monitor's.
#pragma once

#include <map>
#include <string>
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
  std::string Status;  // "resolved" resolves; anything else raises
  std::string Source;  // "api" when empty
};
void readJSON(platform::json::Reader& r, InboundAlert& a);

// The parts of an Alertmanager webhook that are read; the rest is ignored.
struct AMAlert {
  std::string Status;
  std::map<std::string, std::string> Labels;
  std::map<std::string, std::string> Annotations;
  std::string Fingerprint;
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
};
AMChange amChange(const AMAlert& a);

}  // namespace tolvern
