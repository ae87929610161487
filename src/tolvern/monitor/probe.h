// The probes: one check of an http, tcp, dns or tls monitor, run without a
// thread of its own on the outbound loop (libcurl's multi interface with
// c-ares lookups). A probe waiting on a slow target costs a socket and a
// timer; the monitor's time limit bounds all of it, lookups included. Every
// connection goes through the outbound address guard with the monitor's
// allowPrivate flag. A tls probe verifies the chain itself once the
// handshake is done (tls_chain.h), so that its failure says why and names
// the certificate, and reports the certificate of the chain that expires
// first. A dns probe asks for the monitor's record type and judges the
// records by its expectation (dns_check.h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tolvern/monitor/monitor.h"
#include "tolvern/monitor/tls_chain.h"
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
  // tls: what the handshake showed of the chain, pass or fail; its monitor
  // and time are the recorder's to fill in.
  std::optional<ChainExpiry> chain{};
};

struct ProbeEnv {
  platform::CurlLoop& loop;
  // http probes send through it as it is when set (the HTTPClient option).
  std::shared_ptr<platform::http::Client> client;
  // The server's clock, for the time left on a certificate.
  std::function<std::chrono::system_clock::time_point()> now;
  // Each connection attempt of a tcp probe, within the check's limit.
  std::chrono::milliseconds attemptLimit = vastra::netguard::kAttemptLimit;
  // The roots a tls probe trusts, a PEM bundle; empty (as the server runs)
  // for the system's. For tests that trust roots of their own.
  std::string trustFile{};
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
