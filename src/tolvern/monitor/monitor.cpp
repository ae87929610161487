// The monitor record's JSON, its effective values, its validation and the
// status range reader.
#include "tolvern/monitor/monitor.h"

#include "platform/text.h"
#include "tolvern/api/urls.h"
#include "tolvern/store/ids.h"

namespace tolvern {

void to_json(platform::json::Ordered& j, const Monitor& m) {
  j = platform::json::Ordered::object();
  j["id"] = m.ID;
  j["name"] = m.Name;
  j["kind"] = m.Kind;
  j["target"] = m.Target;
  j["intervalS"] = m.IntervalS;
  j["timeoutS"] = m.TimeoutS;
  j["retries"] = m.Retries;
  j["expect"] = m.Expect;
  j["keyword"] = m.Keyword;
  j["warnDays"] = m.WarnDays;
  j["graceS"] = m.GraceS;
  j["token"] = m.Token;
  j["policyId"] = m.PolicyID;
  j["severity"] = m.Severity;
  j["public"] = m.Public;
  j["allowPrivate"] = m.AllowPrivate;
  j["enabled"] = m.Enabled;
}

void readJSON(platform::json::Reader& r, Monitor& m) {
  r.field("id", m.ID).field("name", m.Name).field("kind", m.Kind).field("target", m.Target);
  r.field("intervalS", m.IntervalS).field("timeoutS", m.TimeoutS).field("retries", m.Retries);
  r.field("expect", m.Expect).field("keyword", m.Keyword).field("warnDays", m.WarnDays).field("graceS", m.GraceS);
  r.field("token", m.Token).field("policyId", m.PolicyID).field("severity", m.Severity);
  r.field("public", m.Public).field("allowPrivate", m.AllowPrivate).field("enabled", m.Enabled);
}

std::chrono::seconds Monitor::interval() const {
  if (Kind == "heartbeat") return std::chrono::seconds(15);
  return std::chrono::seconds(IntervalS >= 10 ? IntervalS : 60);
}

std::chrono::seconds Monitor::timeout() const {
  return std::chrono::seconds(TimeoutS >= 1 && TimeoutS <= 120 ? TimeoutS : 10);
}

int64_t Monitor::retries() const { return Retries >= 1 ? Retries : 2; }

int64_t Monitor::warnDays() const { return WarnDays > 0 ? WarnDays : 14; }

bool splitHostPort(std::string_view hostport, std::string& host, std::string& port) {
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;  // missing port
  // No "[" may follow hostFrom and no "]" may follow afterHost.
  size_t hostFrom = 0;
  size_t afterHost = 0;
  if (!hostport.empty() && hostport.front() == '[') {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos) return false;  // missing "]"
    if (close + 1 != colon) return false;               // "]" not followed by the last ":"
    host = std::string(hostport.substr(1, close - 1));
    hostFrom = 1;
    afterHost = close + 1;
  } else {
    host = std::string(hostport.substr(0, colon));
    if (host.find(':') != std::string::npos) return false;  // too many colons
  }
  if (hostport.find('[', hostFrom) != std::string_view::npos) return false;
  if (hostport.find(']', afterHost) != std::string_view::npos) return false;
  port = std::string(hostport.substr(colon + 1));
  return true;
}

namespace {

constexpr std::string_view kBadRange = "expected status must look like \"200-299\" or \"204\"";

bool isHostname(std::string_view t) { return !t.empty() && t.find_first_of(" /\\") == std::string_view::npos; }

}  // namespace

platform::Result<StatusRange> parseRange(std::string_view expect) {
  const std::string_view text = platform::trimSpace(expect);
  if (text.empty()) return StatusRange{};
  const size_t dash = text.find('-');
  auto lo = platform::parseInt64(platform::trimSpace(text.substr(0, dash)));
  if (!lo) return platform::invalid(std::string(kBadRange));
  if (dash == std::string_view::npos) return StatusRange{*lo, *lo};
  auto hi = platform::parseInt64(platform::trimSpace(text.substr(dash + 1)));
  if (!hi || *hi < *lo) return platform::invalid(std::string(kBadRange));
  return StatusRange{*lo, *hi};
}

platform::Status validateMonitor(Monitor& m) {
  m.Name = std::string(platform::trimSpace(m.Name));
  m.Target = std::string(platform::trimSpace(m.Target));
  if (m.Name.empty()) return platform::invalid("give the monitor a name");
  if (m.Kind == "dns" || m.Kind == "tls") {
    if (!isHostname(m.Target)) return platform::invalid("enter a hostname");
  } else if (m.Kind == "tcp") {
    std::string host, port;
    if (!splitHostPort(m.Target, host, port)) return platform::invalid("a tcp monitor needs host:port");
  } else if (m.Kind == "http") {
    if (!isHTTPURL(m.Target)) return platform::invalid("an http monitor needs an http:// or https:// URL");
  } else if (m.Kind == "heartbeat") {
    if (m.IntervalS < 10) return platform::invalid("a heartbeat interval is at least 10 seconds");
    if (m.Token.empty()) m.Token = newToken();
  } else {
    return platform::invalid("kind must be http, tcp, dns, tls or heartbeat");
  }
  if (m.Severity.empty()) m.Severity = "critical";
  if (auto range = parseRange(m.Expect); !range) return tl::unexpected(range.error());
  return {};
}

}  // namespace tolvern
