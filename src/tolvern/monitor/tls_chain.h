// The certificate chain of a tls check: verified with OpenSSL against the
// trusted roots and the host name at the server clock's time, with a
// failure text that says why a chain does not verify and which certificate
// is at fault, and the certificate of the chain that expires first (the
// leaf, an intermediate or the root), which the warning window applies to
// and which the console shows. ChainData keeps the last one seen of each
// monitor (the `tls_expiry` table).
//
// The trusted roots are the system's (OpenSSL's default locations, or the
// files SSL_CERT_FILE and SSL_CERT_DIR name), read once and again after an
// hour, so that a check does not read the system's bundle each time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"

namespace platform::sqlite {
class Pool;
}

namespace tolvern {

// One certificate of a chain.
struct ChainCert {
  std::string Subject;   // RFC 2253, "CN=example.com,O=Example"
  std::string Role;      // "leaf", "intermediate" or "root"
  int64_t Depth = 0;     // 0 for the leaf, counting toward the root
  int64_t NotAfter = 0;  // Unix seconds
};

struct ChainVerdict {
  // Why the chain does not verify; absent when it does.
  std::optional<std::string> failure;
  // The certificate that expires first (the one nearest the leaf of those
  // that expire at the same second): of the verified chain, its trusted
  // root included, or of the certificates presented when it does not
  // verify. Absent when none could be read.
  std::optional<ChainCert> earliest;
  int64_t length = 0;  // certificates in that chain
};

// Verifies the chain a server presented (PEM certificates, the leaf first)
// for `host` (a name, or an IP address literal, with or without brackets)
// at `now` (Unix seconds), for a TLS server, against the roots in
// `trustFile` (a PEM bundle) or the system's when it is empty.
ChainVerdict verifyChain(const std::vector<std::string>& pems, const std::string& host, int64_t now,
                         const std::string& trustFile = "");

// The failure of a chain whose first expiry is `c`, `now` being the server's
// time and `warnDays` the effective window; nullopt outside the window. The
// leaf keeps the text of expiryFailure (probe.h); another names itself: "the
// intermediate certificate \"CN=R3\" expires in 3 days (2027-01-31)".
std::optional<std::string> chainExpiryFailure(const ChainCert& c, int64_t now, int64_t warnDays);

// What the last tls check of a monitor saw of its chain.
struct ChainExpiry {
  std::string MonitorID;
  int64_t Checked = 0;    // the time of that check
  bool Verified = false;  // whether the chain verified
  int64_t Length = 0;
  ChainCert First;  // the certificate that expires first
};

void to_json(platform::json::Ordered& j, const ChainExpiry& e);

// The `tls_expiry` table, one row per tls monitor. Every method blocks on
// the database.
class ChainData {
 public:
  explicit ChainData(platform::sqlite::Pool& db) : db_(db) {}
  platform::Status save(const ChainExpiry& e);
  // nullopt when the monitor has no row (or it cannot be read).
  std::optional<ChainExpiry> read(const std::string& monitorID);
  void erase(const std::string& monitorID);

 private:
  platform::sqlite::Pool& db_;
};

}  // namespace tolvern
