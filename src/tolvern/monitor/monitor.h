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
  // Flap control (0: the defaults, as before these existed).
  int64_t RetryIntervalS = 0;    // time between checks while failing and not yet down
  int64_t SuccessThreshold = 0;  // consecutive successes before a down monitor is up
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
};

void to_json(platform::json::Ordered& j, const Monitor& m);
void readJSON(platform::json::Reader& r, Monitor& m);

// Trims name and target, checks the target for the kind (a tcp target's
// port, and a tls target's when it names one, is 1 to 65535 in decimal),
// gives a heartbeat monitor a token when it has none and an empty severity
// "critical", and refuses a text over its limit (api/limits.h: name, token,
// policy id, severity and expected statuses 200 bytes, keyword 1 KiB,
// target 2 KiB). Flap control: retryIntervalS is 0 or from 10 to the
// effective interval (a heartbeat has none: 0 only), successThreshold 0
// (meaning 1) to kMaxSuccessThreshold. The first failing rule gives the
// error.
platform::Status validateMonitor(Monitor& m);

// The most consecutive successes a down monitor may be made to wait for.
inline constexpr int64_t kMaxSuccessThreshold = 10;

// The accepted statuses, both bounds included.
struct StatusRange {
  int64_t lo = 200;
  int64_t hi = 299;
};

// "200-299" or "204", blanks allowed around the numbers; empty gives 200 to
// 299.
platform::Result<StatusRange> parseRange(std::string_view expect);

}  // namespace tolvern
