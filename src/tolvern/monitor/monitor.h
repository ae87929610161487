// The monitor record: one configured check of a web address, a TCP port, a
// name lookup, a TLS certificate or a heartbeat. Monitors are configuration
// documents of kind "monitor" managed through the generic resource routes;
// validateMonitor checks and completes one before it is stored, and
// parseRange reads the accepted HTTP statuses.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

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
  std::string Expect;    // http: "200-299" or "204"; empty means 200 to 299
  std::string Keyword;   // http: text the body must contain
  int64_t WarnDays = 0;  // tls: days before expiry that count as failure
  int64_t GraceS = 0;    // heartbeat: extra time after the interval
  std::string Token;     // heartbeat: the secret of the ping path
  std::string PolicyID;
  std::string Severity;  // "critical" when saved empty
  bool Public = false;
  bool AllowPrivate = false;
  bool Enabled = false;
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
};

void to_json(platform::json::Ordered& j, const Monitor& m);
void readJSON(platform::json::Reader& r, Monitor& m);

// Trims name and target, checks the target for the kind (a tcp target's
// port, and a tls target's when it names one, is 1 to 65535 in decimal),
// gives a heartbeat monitor a token when it has none and an empty severity
// "critical", trims the group and refuses one with a control character, and
// refuses a text over its limit (api/limits.h: name, token, policy id,
// severity, expected statuses and group 200 bytes, keyword 1 KiB, target
// 2 KiB). The first failing rule gives the error.
platform::Status validateMonitor(Monitor& m);

// The accepted statuses, both bounds included.
struct StatusRange {
  int64_t lo = 200;
  int64_t hi = 299;
};

// "200-299" or "204", blanks allowed around the numbers; empty gives 200 to
// 299.
platform::Result<StatusRange> parseRange(std::string_view expect);

}  // namespace tolvern
