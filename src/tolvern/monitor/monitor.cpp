// The monitor record's JSON, its effective values, its validation and the
// status range reader.
#include "tolvern/monitor/monitor.h"

#include <algorithm>

#include "platform/text.h"
#include "platform/url.h"
#include "tolvern/api/errors.h"
#include "tolvern/api/limits.h"
#include "tolvern/api/tags.h"
#include "tolvern/monitor/heartbeat.h"
#include "tolvern/monitor/http_check.h"
#include "tolvern/monitor/dns_check.h"
#include "tolvern/store/ids.h"

namespace tolvern {

namespace {
// The fields of a Monitor, in the order of its JSON; written and read alike.
template <class V, class R>
void monitorFields(V& v, R& m) {
  // One template serves both directions: to_json passes a Writer with a const record, readJSON a
  // Reader with a mutable one. A key added or renamed here changes what is written and what is
  // read together, so records already stored under an old key need thought.
  v.field("id", m.ID).field("name", m.Name).field("kind", m.Kind).field("target", m.Target);
  v.field("intervalS", m.IntervalS).field("timeoutS", m.TimeoutS).field("retries", m.Retries);
  v.field("retryIntervalS", m.RetryIntervalS).field("successThreshold", m.SuccessThreshold);
  v.field("expect", m.Expect).field("keyword", m.Keyword).field("warnDays", m.WarnDays).field("graceS", m.GraceS);
  v.field("token", m.Token).field("policyId", m.PolicyID).field("severity", m.Severity);
  v.field("cron", m.Cron).field("timezone", m.Timezone);
  v.field("public", m.Public).field("allowPrivate", m.AllowPrivate).field("enabled", m.Enabled);
  v.field("tags", m.Tags);
  v.field("method", m.Method).omitEmpty("headers", m.Headers).field("body", m.Body);
  v.field("auth", m.Auth).field("authUser", m.AuthUser).field("authSecret", m.AuthSecret);
  v.field("followRedirects", m.FollowRedirects);
  v.field("keywordIgnoreCase", m.KeywordIgnoreCase).field("keywordAbsent", m.KeywordAbsent);
  v.field("jsonPointer", m.JSONPointer).field("jsonMatch", m.JSONMatch).field("jsonValue", m.JSONValue);
  v.field("maxResponseMs", m.MaxResponseMs);
  v.omitEmpty("dnsType", m.DnsType).omitEmpty("dnsValues", m.DnsValues).omitEmpty("dnsMatch", m.DnsMatch);
  v.field("incident", m.Incident).field("incidentResolveS", m.IncidentResolveS);
  v.omitEmpty("group", m.Group);
}
}  // namespace

void to_json(platform::json::Ordered& j, const Monitor& m) {
  platform::json::Writer w(j);
  monitorFields(w, m);
}

void readJSON(platform::json::Reader& r, Monitor& m) { monitorFields(r, m); }

// A heartbeat's IntervalS plays no part here: its 15 s is how often the monitor is evaluated, not
// how often pings are due. For the others a value below 10 is replaced, not raised to the nearest
// bound: 5 gives 60 s, 10 gives 10 s.
std::chrono::seconds Monitor::interval() const {
  if (Kind == "heartbeat") return std::chrono::seconds(15);
  return std::chrono::seconds(IntervalS >= 10 ? IntervalS : 60);
}

// Out of range falls back to the default instead of the nearest bound: 300 gives 10 s, not 120 s.
std::chrono::seconds Monitor::timeout() const {
  return std::chrono::seconds(TimeoutS >= 1 && TimeoutS <= 120 ? TimeoutS : 10);
}

// 0 counts as unset, so it gives 2; a monitor that should go down on its first failure needs 1.
int64_t Monitor::retries() const { return Retries >= 1 ? Retries : 2; }

int64_t Monitor::warnDays() const { return WarnDays > 0 ? WarnDays : 14; }

std::chrono::seconds Monitor::retryInterval() const {
  if (Kind == "heartbeat" || RetryIntervalS < 10) return interval();
  // validateMonitor refuses a retry interval above the interval, so the cap matters for a record
  // that did not pass it: 120 with an interval of 60 gives 60 s.
  return std::min(std::chrono::seconds(RetryIntervalS), interval());
}

int64_t Monitor::successThreshold() const { return SuccessThreshold >= 1 ? SuccessThreshold : 1; }
bool Monitor::autoIncident() const { return Incident == kIncidentAuto; }

std::chrono::seconds Monitor::incidentResolve() const {
  return std::chrono::seconds(IncidentResolveS > 0 ? IncidentResolveS : 600);
}

std::vector<std::pair<std::string, std::string>> Monitor::headerList() const {
  std::vector<HeaderField> fields;
  // Headers still in the object form, before validateHTTPSettings has turned them into the list,
  // give an empty result here. A decoding error is not reported to the caller either.
  if (Headers.is_array()) (void)platform::json::decodeValue(Headers, fields);
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(fields.size());
  for (auto& f : fields) out.emplace_back(std::move(f.name), std::move(f.value));
  return out;
}

namespace {

constexpr std::string_view kBadRange = "expected status must look like \"200-299\" or \"204\"";

// Looks for a few excluded characters rather than checking host syntax. The slash keeps out a
// pasted URL, while a colon passes, which the tls branch of validateMonitor needs for
// "example.com:8443".
bool isHostname(std::string_view t) { return !t.empty() && t.find_first_of(" /\\") == std::string_view::npos; }

// A port as a probe dials it: decimal digits only, 1 to 65535.
bool validPort(std::string_view p) {
  // The digit test comes before parsing so that a sign or blank is refused whatever the parser
  // accepts: "+80" fails here. Five digits can still be too large, so "65536" is left to the range
  // test below.
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const auto n = platform::parseInt64(p);
  return n && *n >= 1 && *n <= 65535;
}

// Flap control's bounds. A retry interval longer than the interval would
// slow down the very checks it is meant to hurry; one under 10 s is below
// the shortest interval.
platform::Status checkFlapControl(const Monitor& m) {
  if (m.Kind == "heartbeat") {
    // The bound is the effective interval, not the stored one: with IntervalS 0 it is 60, so a
    // retry interval of 90 is refused and 60 is accepted.
    if (m.RetryIntervalS != 0) return errors::kHeartbeatRetry.unexpected();
  } else if (m.RetryIntervalS != 0 && (m.RetryIntervalS < 10 || m.RetryIntervalS > m.interval().count())) {
    return tl::unexpected(errors::retryIntervalRange(m.interval().count()));
  }
  // 0 passes and stays stored as 0; successThreshold() reads it as 1.
  if (m.SuccessThreshold < 0 || m.SuccessThreshold > kMaxSuccessThreshold) {
    return tl::unexpected(errors::successThresholdRange(kMaxSuccessThreshold));
  }
  return {};
}

// The sizes of the stored texts (api/limits.h); the kind is one of five
// words already.
platform::Status checkLimits(const Monitor& m) {
  using namespace limits;
  return checkLengths({{"name", m.Name, kName},
                       {"target", m.Target, kTarget},
                       {"expect", m.Expect, kName},
                       {"keyword", m.Keyword, kKeyword},
                       {"token", m.Token, kName},
                       {"policyId", m.PolicyID, kName},
                       {"severity", m.Severity, kName},
                       {"group", m.Group, kName}});
}

// The incident setting (empty is "off", as in monitors saved before it)
// and its resolve time.
platform::Status checkIncidentSettings(const Monitor& m) {
  // An empty setting is left as it is, since autoIncident() compares with "auto" alone and so
  // takes it as off.
  if (!m.Incident.empty() && m.Incident != kIncidentOff && m.Incident != kIncidentAuto) {
    return errors::kMonitorIncident.unexpected();
  }
  if (m.IncidentResolveS != 0 &&
      (m.IncidentResolveS < kMinIncidentResolveS || m.IncidentResolveS > kMaxIncidentResolveS)) {
    return tl::unexpected(errors::incidentResolveRange(kMinIncidentResolveS, kMaxIncidentResolveS));
  }
  return {};
}

}  // namespace

platform::Result<StatusRange> parseRange(std::string_view expect) {
  const std::string_view text = platform::trimSpace(expect);
  if (text.empty()) return StatusRange{};
  const size_t dash = text.find('-');
  // Without a dash the length is npos and substr takes the whole text, so "204" becomes 204 to
  // 204. With one, "200 - 299" is cut at the first dash and both halves are trimmed, so the low
  // bound can never carry a minus sign.
  auto lo = platform::parseInt64(platform::trimSpace(text.substr(0, dash)));
  if (!lo) return platform::invalid(std::string(kBadRange));
  if (dash == std::string_view::npos) return StatusRange{*lo, *lo};
  auto hi = platform::parseInt64(platform::trimSpace(text.substr(dash + 1)));
  // Equal bounds are accepted, reversed ones are not: "200-200" passes and "299-200" is refused.
  if (!hi || *hi < *lo) return platform::invalid(std::string(kBadRange));
  return StatusRange{*lo, *hi};
}

platform::Status validateMonitor(Monitor& m) {
  // The record is changed in place while it is checked, so a refusal can leave it partly
  // completed: trimmed, or with a new token. Store it only when the returned status is good.
  // Trimming comes first so that a name of blanks counts as empty and the limits apply to the
  // trimmed text.
  m.Name = std::string(platform::trimSpace(m.Name));
  m.Target = std::string(platform::trimSpace(m.Target));
  if (m.Name.empty()) return errors::kMonitorName.unexpected();
  if (m.Kind == "dns" || m.Kind == "tls") {
    if (!isHostname(m.Target)) return errors::kHostname.unexpected();
    if (m.Kind == "dns") {
      if (auto expectation = validateDnsExpectation(m); !expectation) return expectation;
    }
    // A tls target that splits into host and port is dialled at that port
    // (one that does not split is a host alone, on 443).
    if (m.Kind == "tls") {
      if (auto split = platform::splitHostPort(m.Target); split && !validPort(split->second)) {
        return errors::kHostname.unexpected();
      }
    }
  } else if (m.Kind == "tcp") {
    auto split = platform::splitHostPort(m.Target);
    // Unlike a tls target, one that does not split into host and port is refused, as there is no
    // default port to fall back on.
    if (!split || !validPort(split->second)) return errors::kTCPTarget.unexpected();
  } else if (m.Kind == "http") {
    if (!platform::isHTTPURL(m.Target)) return errors::kHTTPMonitorURL.unexpected();
  } else if (m.Kind == "heartbeat") {
    // A cron schedule takes the place of the interval.
    if (platform::trimSpace(m.Cron).empty() && m.IntervalS < 10) return errors::kHeartbeatInterval.unexpected();
    // Filled only when empty, so saving an existing heartbeat again with its token keeps the ping
    // path its jobs already use.
    if (m.Token.empty()) m.Token = newToken();
  } else {
    // An unknown kind ends here, so the steps below can rely on one of the five words.
    return errors::kMonitorKind.unexpected();
  }
  if (m.Severity.empty()) m.Severity = "critical";
  // A group is a heading on the status page: one line.
  m.Group = std::string(platform::trimSpace(m.Group));
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be -61, fall below 0x20
  // and get an accented group name refused.
  if (std::any_of(m.Group.begin(), m.Group.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return errors::kMonitorGroup.unexpected();
  }
  // Runs for the other kinds too, so a malformed range is refused even on a tcp monitor. The
  // parsed range is dropped and Expect keeps its text.
  if (auto range = parseRange(m.Expect); !range) return tl::unexpected(range.error());
  if (auto flap = checkFlapControl(m); !flap) return flap;
  if (auto tags = prepareTags("tags", m.Tags); !tags) return tags;
  if (auto sized = checkLimits(m); !sized) return sized;
  if (auto schedule = validateSchedule(m); !schedule) return schedule;
  if (auto incident = checkIncidentSettings(m); !incident) return incident;
  // The http settings come last, after the target is known to be an http URL. For another kind
  // they are reset without being checked, so a bad method left over on a tcp monitor does not
  // refuse it.
  if (m.Kind == "http") return validateHTTPSettings(m);
  clearHTTPSettings(m);
  return {};
}

}  // namespace tolvern
