// The inbound bodies, the mapping of an Alertmanager element and the reading
// of its startsAt.
#include "tolvern/alerts/inbound.h"

#include <algorithm>
#include <chrono>

#include "tolvern/api/tags.h"

namespace tolvern {

// The readJSON overloads fill the inbound bodies, and amChange turns each Alertmanager element
// into a key, a resolve-or-raise flag and the texts of a raise. Its occurrence comes from
// unixNanos, which eats a string_view from the front through digits and take and answers 0 as soon
// as a part does not fit. No state is kept between calls.
void readJSON(platform::json::Reader& r, InboundAlert& a) {
  r.field("key", a.Key).field("summary", a.Summary).field("detail", a.Detail).field("severity", a.Severity);
  r.field("policy", a.Policy).field("status", a.Status).field("source", a.Source).field("tags", a.Tags);
}

void readJSON(platform::json::Reader& r, AMAlert& a) {
  r.field("status", a.Status).field("labels", a.Labels).field("annotations", a.Annotations);
  r.field("fingerprint", a.Fingerprint).field("startsAt", a.StartsAt);
}

void readJSON(platform::json::Reader& r, AMNotification& n) { r.field("alerts", n.Alerts); }

namespace {
std::string valueOf(const std::map<std::string, std::string>& m, const std::string& name) {
  auto it = m.find(name);
  return it == m.end() ? "" : it->second;
}
}  // namespace

AMChange amChange(const AMAlert& a) {
  AMChange c;
  const std::string alertname = valueOf(a.Labels, "alertname");
  // The firing and the resolved element must yield the same key, or the resolution misses the open
  // alert. Without a fingerprint, alertname Down on instance db1 gives "am:Down/db1".
  c.key = "am:" + (a.Fingerprint.empty() ? alertname + "/" + valueOf(a.Labels, "instance") : a.Fingerprint);
  c.resolve = a.Status == "resolved";
  c.summary = valueOf(a.Annotations, "summary");
  if (c.summary.empty()) c.summary = alertname;
  if (c.summary.empty()) c.summary = c.key;
  c.detail = valueOf(a.Annotations, "description");
  const std::string severity = valueOf(a.Labels, "severity");
  // Any other label, such as "page" or "Critical", leaves the severity empty.
  if (severity == "critical" || severity == "warning" || severity == "info") c.severity = severity;
  c.tags = tagsOf(valueOf(a.Labels, "tags"));
  c.occurrence = unixNanos(a.StartsAt);
  return c;
}

namespace {

// Reads `n` decimal digits from the front of `s` into `out`.
bool digits(std::string_view& s, size_t n, int& out) {
  // A failure leaves `s` unshortened but may leave a partial number in `out`.
  if (s.size() < n) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  s.remove_prefix(n);
  return true;
}

// Removes one character if it is in `one_of`; otherwise `s` stays as it was, so optional parts can
// be probed.
bool take(std::string_view& s, std::string_view one_of) {
  if (s.empty() || one_of.find(s[0]) == std::string_view::npos) return false;
  s.remove_prefix(1);
  return true;
}

}  // namespace

int64_t unixNanos(std::string_view s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(s, 4, year) || !take(s, "-") || !digits(s, 2, month) || !take(s, "-") || !digits(s, 2, day) ||
      !take(s, "Tt ") || !digits(s, 2, hour) || !take(s, ":") || !digits(s, 2, minute) || !take(s, ":") ||
      !digits(s, 2, second)) {
    return 0;
  }
  int64_t nanos = 0;
  if (take(s, ".")) {
    size_t n = 0;
    for (; n < s.size() && s[n] >= '0' && s[n] <= '9'; ++n) {
      // Digits past the ninth are dropped but still counted in `n`, so they are consumed and
      // cannot overflow `nanos`.
      if (n < 9) nanos = nanos * 10 + (s[n] - '0');
    }
    if (n == 0) return 0;
    // ".123" gives 123, and six more factors of ten make 123000000.
    for (size_t i = n; i < 9; ++i) nanos *= 10;
    s.remove_prefix(n);
  }
  int64_t offset = 0;  // seconds east of UTC
  if (!take(s, "Zz")) {
    // The sign is read before take removes it.
    const bool east = !s.empty() && s[0] == '+';
    int oh = 0, om = 0;
    if (!take(s, "+-") || !digits(s, 2, oh) || !take(s, ":") || !digits(s, 2, om) || oh > 23 || om > 59) return 0;
    // "+02:00" gives 7200, which is subtracted below: 10:00+02:00 is 08:00 UTC.
    offset = (east ? 1 : -1) * (oh * 3600 + om * 60);
  }
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  // A leap second (:60) reads as the last second of its minute.
  if (!s.empty() || !date.ok() || hour > 23 || minute > 59 || second > 60) return 0;
  const int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  const int64_t unix = days * 86400 + hour * 3600 + minute * 60 + std::min(second, 59) - offset;
  // Within what nanoseconds in 64 bits hold, with room.
  if (unix < 0 || unix >= int64_t{9'200'000'000}) return 0;
  // Stays under 9.2e18, below the int64_t maximum of about 9.22e18.
  return unix * 1'000'000'000 + nanos;
}

}  // namespace tolvern
