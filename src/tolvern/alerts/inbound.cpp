// The inbound bodies and the mapping of an Alertmanager element.
#include "tolvern/alerts/inbound.h"

namespace tolvern {

void readJSON(platform::json::Reader& r, InboundAlert& a) {
  r.field("key", a.Key).field("summary", a.Summary).field("detail", a.Detail).field("severity", a.Severity);
  r.field("policy", a.Policy).field("status", a.Status).field("source", a.Source);
}

void readJSON(platform::json::Reader& r, AMAlert& a) {
  r.field("status", a.Status).field("labels", a.Labels).field("annotations", a.Annotations);
  r.field("fingerprint", a.Fingerprint);
}

void readJSON(platform::json::Reader& r, AMNotification& n) { r.field("alerts", n.Alerts); }

namespace {
// A missing name and an empty value both come back as "", so the fallbacks in amChange need only
// one empty() test.
std::string valueOf(const std::map<std::string, std::string>& m, const std::string& name) {
  auto it = m.find(name);
  return it == m.end() ? "" : it->second;
}
}  // namespace

AMChange amChange(const AMAlert& a) {
  AMChange c;
  const std::string alertname = valueOf(a.Labels, "alertname");
  // Firing and resolved elements must arrive at the same key, because a resolution finds its alert
  // by this key alone. Without a fingerprint, alertname DiskFull and instance db1 give
  // "am:DiskFull/db1".
  c.key = "am:" + (a.Fingerprint.empty() ? alertname + "/" + valueOf(a.Labels, "instance") : a.Fingerprint);
  c.resolve = a.Status == "resolved";
  c.summary = valueOf(a.Annotations, "summary");
  if (c.summary.empty()) c.summary = alertname;
  // The key begins with "am:", so this last fallback leaves no summary empty.
  if (c.summary.empty()) c.summary = c.key;
  c.detail = valueOf(a.Annotations, "description");
  const std::string severity = valueOf(a.Labels, "severity");
  // The match is exact and case-sensitive: "Critical" leaves the severity empty, and Alerts::raise
  // stores an empty one as "warning".
  if (severity == "critical" || severity == "warning" || severity == "info") c.severity = severity;
  return c;
}

}  // namespace tolvern
