// The probes: one check of an http, tcp, dns or tls monitor, run without a
// thread of its own on the outbound loop (libcurl's multi interface with
// c-ares lookups). A probe waiting on a slow target costs a socket and a
// timer; the monitor's time limit bounds all of it, lookups included. Every
// connection goes through the outbound address guard with the monitor's
// allowPrivate flag, and certificates are checked against OpenSSL's default
// trust store.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tolvern/monitor/monitor.h"
#include "vastra/netguard/netguard.h"

namespace platform {
class CurlLoop;
namespace http {
class Client;
}
}  // namespace platform

namespace tolvern {

struct ProbeResult {
  std::chrono::nanoseconds elapsed{0};  // the stopwatch at the end, pass or fail
  std::optional<std::string> failure;   // the one-line reason; absent on success
};

struct ProbeEnv {
  platform::CurlLoop& loop;
  // http probes send through it as it is when set (the HTTPClient option).
  std::shared_ptr<platform::http::Client> client;
  // The server's clock, for the time left on a certificate.
  std::function<std::chrono::system_clock::time_point()> now;
  // Each connection attempt of a tcp probe, within the check's limit.
  std::chrono::milliseconds attemptLimit = vastra::netguard::kAttemptLimit;
};

// Starts the probe of the monitor's kind and returns at once; `done` is
// called once, on the loop's thread (or the given client's), and must not
// block. A kind without a probe passes at once.
void runCheck(const ProbeEnv& env, const Monitor& m, std::function<void(ProbeResult)> done);

// The failure text of a certificate with `left` until its not-after moment
// (`notAfter`, Unix seconds) under a warning window of `warnDays` days;
// nullopt when it is outside the window.
std::optional<std::string> expiryFailure(std::chrono::seconds left, int64_t notAfter, int64_t warnDays);

}  // namespace tolvern
