// The monitor record: one configured check of a web address, a TCP port, a
// name lookup, a TLS certificate or a heartbeat. Monitors are configuration
// documents of kind "monitor" managed through the generic resource routes;
// validateMonitor checks and completes one before it is stored, and
// parseRange reads the accepted HTTP statuses. The settings of an http
// check's request and of what its response must show are http_check.h's
// rules.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"

namespace tolvern {

struct Monitor {
  std::string ID;
  std::string Name;
  std::string Kind;    // "http", "tcp", "dns", "tls" or "heartbeat"
  std::string Target;  // what is checked
  int64_t IntervalS = 0;
  int64_t TimeoutS = 0;
  int64_t Retries = 0;
  // Flap control (0: the defaults, as before these existed).
  int64_t RetryIntervalS = 0;    // time between checks while failing and not yet down
  int64_t SuccessThreshold = 0;  // consecutive successes before a down monitor is up
  std::string Expect;    // http: "200-299" or "204"; empty means 200 to 299
  std::string Keyword;   // http: text the body must contain
  int64_t WarnDays = 0;  // tls: days before expiry that count as failure
  int64_t GraceS = 0;    // heartbeat: extra time after the interval
  std::string Token;     // heartbeat: the secret of the ping path
  // heartbeat: when set, pings are due at the times of this cron expression
  // ("*/15 9-17 * * 1-5") instead of every intervalS; in Timezone (an IANA
  // name, UTC when empty), which also writes the times of its failure texts.
  std::string Cron;
  std::string Timezone;
  std::string PolicyID;
  std::string Severity;  // "critical" when saved empty
  bool Public = false;
  bool AllowPrivate = false;
  bool Enabled = false;
  std::vector<std::string> Tags{};  // carried by its alerts, for the channels' rules (api/tags.h)
  // http only; every default leaves one plain GET whose status and keyword
  // are judged, as before these settings.
  std::string Method;              // GET (also when empty), HEAD, POST, PUT, PATCH, DELETE or OPTIONS
  platform::json::Value Headers;   // [{"name","value"}] as stored; an object of names and values is taken too
  std::string Body;                // sent with the request
  std::string Auth;                // "", "basic" or "bearer"
  std::string AuthUser;            // basic: the user name
  std::string AuthSecret;          // basic: the password; bearer: the token. Stored sealed, never shown
  bool FollowRedirects = false;    // up to 10, each hop through the address guard
  bool KeywordIgnoreCase = false;  // the keyword compared without regard to ASCII letter case
  bool KeywordAbsent = false;      // the check fails when the keyword is there
  std::string JSONPointer;         // a JSON pointer into the body ("/status"); empty: no JSON assertion
  std::string JSONMatch;           // "equals" (what an empty one becomes) or "exists"
  std::string JSONValue;           // equals: the value expected at the pointer
  int64_t MaxResponseMs = 0;       // a response slower than this fails the check; 0: no limit
  // dns: the record type asked for ("A", "AAAA", "CNAME", "MX", "NS" or
  // "TXT"; empty: the addresses, A and AAAA with the hosts file, as a plain
  // lookup gives them), the values expected among the records (none: any
  // record passes) and whether "any" (also when empty) or "all" of them must
  // be present (dns_check.h).
  std::string DnsType;
  std::vector<std::string> DnsValues;
  std::string DnsMatch;
  // What going down does beyond the alert: "off" (also when empty) or
  // "auto": the incidents area declares an incident, which
  // resolves itself once the monitor has stayed up for incidentResolveS
  // (0: 10 minutes).
  std::string Incident;
  int64_t IncidentResolveS = 0;
  std::string Group;  // the status page's section it is shown in; "" for none

  // The values the checks use; the stored fields are not rewritten.
  // Time between checks: 15 s for heartbeats, else intervalS when 10 or
  // more, else 60 s.
  [[nodiscard]] std::chrono::seconds interval() const;
  // Limit of one check: timeoutS when from 1 to 120, else 10 s.
  [[nodiscard]] std::chrono::seconds timeout() const;
  // Consecutive failures before down: retries when 1 or more, else 2.
  [[nodiscard]] int64_t retries() const;
  // Certificate warning window in days: warnDays when above 0, else 14.
  [[nodiscard]] int64_t warnDays() const;
  // Time between checks while failing and not yet down: retryIntervalS
  // when 10 or more (at most the interval), else the interval; heartbeats
  // always the interval.
  [[nodiscard]] std::chrono::seconds retryInterval() const;
  // Consecutive successes before a down monitor is up: successThreshold
  // when 1 or more, else 1.
  [[nodiscard]] int64_t successThreshold() const;
  // The request headers in order, as validateMonitor left them.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> headerList() const;
  // Whether going down declares an incident ("auto").
  [[nodiscard]] bool autoIncident() const;
  // Time up after which its automatic incident resolves itself:
  // incidentResolveS when above 0, else 10 minutes.
  [[nodiscard]] std::chrono::seconds incidentResolve() const;
};

void to_json(platform::json::Ordered& j, const Monitor& m);
void readJSON(platform::json::Reader& r, Monitor& m);

// Trims name and target, checks the target for the kind (a tcp target's
// port, and a tls target's when it names one, is 1 to 65535 in decimal; a
// dns monitor's record type, expected values and mode as dns_check.h says),
// gives a heartbeat monitor a token when it has none and an empty severity
// "critical", trims the group and refuses one with a control character, and
// refuses a text over its limit (api/limits.h: name, token, policy id,
// severity, expected statuses and group 200 bytes, keyword 1 KiB, target
// 2 KiB) and tags that break their rule (api/tags.h; they are
// lower-cased and repeats dropped). A heartbeat with a cron schedule needs
// no interval; the schedule's fields are checked next (validateSchedule,
// heartbeat.h), then the http settings (validateHTTPSettings of
// http_check.h; cleared for the other kinds). The first failing rule gives
// the error. The incident setting is empty, "off" or "auto", its
// resolve time 0 or from kMinIncidentResolveS to kMaxIncidentResolveS. The
// authentication secret is checked as it is given: the resources area opens
// and seals it around this. Flap control: retryIntervalS is 0 or from 10
// to the effective interval (a heartbeat has none: 0 only),
// successThreshold 0 (meaning 1) to kMaxSuccessThreshold.
platform::Status validateMonitor(Monitor& m);

// The most consecutive successes a down monitor may be made to wait for.
inline constexpr int64_t kMaxSuccessThreshold = 10;

// The incident settings: the words of `incident`, and the bounds of a
// resolve time other than 0.
inline constexpr std::string_view kIncidentOff = "off";
inline constexpr std::string_view kIncidentAuto = "auto";
inline constexpr int64_t kMinIncidentResolveS = 60;
inline constexpr int64_t kMaxIncidentResolveS = 7 * 86400;

// The accepted statuses, both bounds included.
struct StatusRange {
  int64_t lo = 200;
  int64_t hi = 299;
};

// "200-299" or "204", blanks allowed around the numbers; empty gives 200 to
// 299.
platform::Result<StatusRange> parseRange(std::string_view expect);

}  // namespace tolvern
