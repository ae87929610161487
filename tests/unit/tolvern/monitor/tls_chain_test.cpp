// Tests of the tls check's chain: verification of chains made here (a root
// of the test's own trusted through a file, intermediates, leaves) at a
// fixed time, each refusal saying why and naming the certificate; the
// warning window over the first expiry of the chain; and the probe against a
// TLS server on loopback presenting such chains.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "platform/curl_loop.h"
#include "support/dns_server.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/tls_peer.h"
#include "tolvern/monitor/monitor.h"
#include "tolvern/monitor/probe.h"
#include "tolvern/monitor/state.h"
#include "tolvern/monitor/tls_chain.h"

namespace tolvern {
namespace {

using testsupport::CertTerms;
using testsupport::TestCert;

// Seconds in a day; certificate times and clock values here are Unix seconds, so windows are plain
// sums of this.
constexpr int64_t kDay = 86400;
// 2026-03-07 12:00:00 UTC
constexpr int64_t kNow = 1772884800;

// A root, trusted through a file, and the certificates a test builds on it;
// times count from `now`.
struct Pki {
  // The parameter hides the member of the same name, so the certificate terms are computed from
  // the argument. The intermediate runs out after 365 days and the root after 3650, so a 90-day
  // leaf under them is the first to expire.
  explicit Pki(int64_t now)
      : now(now),
        root({"Test Root", now - 10 * kDay, now + 3650 * kDay, true}, nullptr),
        inter({"Test Intermediate", now - 10 * kDay, now + 365 * kDay, true}, &root) {
    // The stream is a temporary, destroyed at the end of this statement. The file is therefore
    // flushed and closed before a test passes its path on.
    std::ofstream(trustFile()) << root.pem();
  }
  [[nodiscard]] std::string trustFile() const { return dir.file("roots.pem"); }
  // An authority under `issuer` (the root when null), valid until `until`.
  std::unique_ptr<TestCert> authority(const std::string& name, int64_t until, const TestCert* issuer = nullptr) {
    // Validity begins 100 days back so that an `until` in the past still gives a proper interval:
    // now - kDay yields an authority that was valid for 99 days and expired yesterday. The issuer
    // falls back to the root here because a default argument cannot refer to a member.
    return std::make_unique<TestCert>(CertTerms{name, now - 100 * kDay, until, true}, issuer ? issuer : &root);
  }
  // A leaf for tls.test and 127.0.0.1 under `issuer`.
  std::unique_ptr<TestCert> leaf(const TestCert& issuer, int64_t from, int64_t until,
                                 std::vector<std::string> names = {"tls.test", "127.0.0.1"}) {
    // The subject is the same for each leaf, whatever `names` holds, so two leaves in one chain
    // can be told apart by role or expiry but not by subject.
    return std::make_unique<TestCert>(CertTerms{"tls.test", from, until, false, std::move(names)}, &issuer);
  }

  // Declaration order is construction order: the directory must exist before the constructor body
  // writes the root into it, and `root` must be built before `inter`, which is signed by it.
  testsupport::TempDir dir{"tolvern-tls"};
  int64_t now;
  TestCert root;
  TestCert inter;
};

// Keeps the order given, which the callers make the order a server sends: leaf first, then each
// issuer.
std::vector<std::string> pems(const std::vector<const TestCert*>& chain) {
  std::vector<std::string> out;
  for (const TestCert* c : chain) out.push_back(c->pem());
  return out;
}

TEST(TlsChain, VerdictsAtAFixedTime) {
  Pki pki(kNow);
  auto leaf = pki.leaf(pki.inter, kNow - kDay, kNow + 90 * kDay);
  // Expires after 5 days and an hour, well before its 90-day leaf, so the earliest expiry of that
  // chain lies on the intermediate.
  auto soonInter = pki.authority("Soon Intermediate", kNow + 5 * kDay + 3600);
  auto soonLeaf = pki.leaf(*soonInter, kNow - kDay, kNow + 90 * kDay);
  auto expiredInter = pki.authority("Expired Intermediate", kNow - kDay);
  auto underExpired = pki.leaf(*expiredInter, kNow - kDay, kNow + 90 * kDay);
  // Never written to the trust file, so whatever hangs below it must be refused, whether or not
  // this root is sent along.
  TestCert otherRoot({"Other Root", kNow - kDay, kNow + 3650 * kDay, true}, nullptr);
  auto otherInter = pki.authority("Other Intermediate", kNow + 365 * kDay, &otherRoot);
  auto otherLeaf = pki.leaf(*otherInter, kNow - kDay, kNow + 90 * kDay);
  // As `openssl req -x509` makes them: an authority of its own.
  TestCert selfSigned({"tls.test", kNow - kDay, kNow + 90 * kDay, true, {"tls.test"}}, nullptr);
  auto notYet = pki.leaf(pki.inter, kNow + kDay, kNow + 90 * kDay);
  // No alternative names are given, leaving the common name as the only name the refusal can list.
  auto cnOnly = std::make_unique<TestCert>(CertTerms{"cn-only.test", kNow - kDay, kNow + 90 * kDay}, &pki.inter);
  // An ordinary leaf used as an issuer. It lasts 365 days against the 90 of the leaf it signs; as
  // both carry the subject CN=tls.test, the expected role "leaf" is what shows that the 90-day one
  // was picked.
  auto notCA = pki.leaf(pki.inter, kNow - kDay, kNow + 365 * kDay);
  auto underLeaf = pki.leaf(*notCA, kNow - kDay, kNow + 90 * kDay);

  const std::string org = ",O=Tolvern Tests";
  struct Case {
    std::string name;
    std::vector<const TestCert*> chain;
    std::string host;
    int64_t at;
    std::string failure;  // empty: verifies
    // Expected even for refused chains: the earliest expiry is reported alongside a failure, not
    // in place of it.
    std::string firstSubject, firstRole;
    // A verified chain counts the trusted root, once, even when it was sent too: two or three
    // certificates sent both give 3. In the refused cases the length equals the number sent, so a
    // lone leaf without its intermediate gives 1.
    int64_t length;
  };
  // Dates in the messages follow from kNow: a day earlier is 2026-03-06, a day later 2026-03-08,
  // and the leaf's 90 days end on 2026-06-05, which the check at kNow + 100 days is already past.
  const Case cases[] = {
      {"a valid chain, the leaf first to expire", {leaf.get(), &pki.inter}, "tls.test", kNow, "", "CN=tls.test" + org,
       "leaf", 3},
      {"by address", {leaf.get(), &pki.inter}, "127.0.0.1", kNow, "", "CN=tls.test" + org, "leaf", 3},
      {"by address in brackets", {leaf.get(), &pki.inter}, "[127.0.0.1]", kNow, "", "CN=tls.test" + org, "leaf", 3},
      {"the root sent too", {leaf.get(), &pki.inter, &pki.root}, "tls.test", kNow, "", "CN=tls.test" + org, "leaf", 3},
      {"an intermediate first to expire", {soonLeaf.get(), soonInter.get()}, "tls.test", kNow, "",
       "CN=Soon Intermediate" + org, "intermediate", 3},
      {"an expired intermediate", {underExpired.get(), expiredInter.get()}, "tls.test", kNow,
       "the intermediate certificate \"CN=Expired Intermediate" + org + "\" expired on 2026-03-06",
       "CN=Expired Intermediate" + org, "intermediate", 2},
      {"checked at the given time", {leaf.get(), &pki.inter}, "tls.test", kNow + 100 * kDay,
       "the certificate \"CN=tls.test" + org + "\" expired on 2026-06-05", "CN=tls.test" + org, "leaf", 2},
      {"not valid yet", {notYet.get(), &pki.inter}, "tls.test", kNow,
       "the certificate \"CN=tls.test" + org + "\" is not valid before 2026-03-08", "CN=tls.test" + org, "leaf", 2},
      {"a wrong host", {leaf.get(), &pki.inter}, "other.test", kNow,
       "the certificate \"CN=tls.test" + org + "\" is not valid for other.test (it names tls.test, 127.0.0.1)",
       "CN=tls.test" + org, "leaf", 2},
      {"a wrong address", {leaf.get(), &pki.inter}, "127.0.0.2", kNow,
       "the certificate \"CN=tls.test" + org + "\" is not valid for 127.0.0.2 (it names tls.test, 127.0.0.1)",
       "CN=tls.test" + org, "leaf", 2},
      {"a common name alone", {cnOnly.get(), &pki.inter}, "other.test", kNow,
       "the certificate \"CN=cn-only.test" + org + "\" is not valid for other.test (it names cn-only.test)",
       "CN=cn-only.test" + org, "leaf", 2},
      {"self-signed", {&selfSigned}, "tls.test", kNow,
       "the certificate \"CN=tls.test" + org + "\" is self-signed and not trusted", "CN=tls.test" + org, "leaf", 1},
      {"an untrusted root sent along", {otherLeaf.get(), otherInter.get(), &otherRoot}, "tls.test", kNow,
       "the root certificate \"CN=Other Root" + org + "\" is self-signed and not trusted", "CN=tls.test" + org,
       "leaf", 3},
      {"an unknown issuer", {otherLeaf.get(), otherInter.get()}, "tls.test", kNow,
       "the intermediate certificate \"CN=Other Intermediate" + org + "\" has an unknown issuer \"CN=Other Root" +
           org + "\"",
       "CN=tls.test" + org, "leaf", 2},
      {"the intermediate not sent", {leaf.get()}, "tls.test", kNow,
       "the certificate \"CN=tls.test" + org + "\" has an unknown issuer \"CN=Test Intermediate" + org + "\"",
       "CN=tls.test" + org, "leaf", 1},
      {"a leaf that signs others", {underLeaf.get(), notCA.get(), &pki.inter}, "tls.test", kNow,
       "the intermediate certificate \"CN=tls.test" + org + "\" is not a certificate authority", "CN=tls.test" + org,
       "leaf", 3},
  };
  for (const Case& c : cases) {
    // Adds the case's name to a failed expectation, since the cases share the same lines.
    SCOPED_TRACE(c.name);
    ChainVerdict v = verifyChain(pems(c.chain), c.host, c.at, pki.trustFile());
    EXPECT_EQ(v.failure.value_or(""), c.failure);
    // Must stop the test here, because the next lines dereference the optional.
    ASSERT_TRUE(v.earliest);
    EXPECT_EQ(v.earliest->Subject, c.firstSubject);
    EXPECT_EQ(v.earliest->Role, c.firstRole);
    EXPECT_EQ(v.length, c.length);
  }

  // The first expiry of a verified chain, with its place in it.
  ChainVerdict soon = verifyChain(pems({soonLeaf.get(), soonInter.get()}), "tls.test", kNow, pki.trustFile());
  ASSERT_TRUE(soon.earliest);
  // Depth counts from the leaf at 0, so the intermediate directly above it is 1.
  EXPECT_EQ(soon.earliest->Depth, 1);
  EXPECT_EQ(soon.earliest->NotAfter, kNow + 5 * kDay + 3600);

  // Nothing to verify, and roots that cannot be read.
  EXPECT_EQ(verifyChain({}, "tls.test", kNow, pki.trustFile()).failure, "no certificate");
  // Text that does not parse as a certificate is treated like an empty chain rather than given a
  // message of its own.
  EXPECT_EQ(verifyChain({"not a certificate"}, "tls.test", kNow, pki.trustFile()).failure, "no certificate");
  // The chain itself is good, so the message can only come from the unreadable file, and it names
  // the path.
  EXPECT_EQ(verifyChain(pems({leaf.get(), &pki.inter}), "tls.test", kNow, pki.dir.file("missing.pem")).failure,
            "the trusted roots " + pki.dir.file("missing.pem") + " could not be read");
  // The system's roots do not know the test's own.
  EXPECT_EQ(verifyChain(pems({leaf.get(), &pki.inter}), "tls.test", kNow).failure,
            "the intermediate certificate \"CN=Test Intermediate" + org + "\" has an unknown issuer \"CN=Test Root" +
                org + "\"");
}

TEST(TlsChain, WarningWindowOverTheFirstExpiry) {
  const int64_t notAfter = 1801353600;  // 2027-01-31 00:00:00 UTC
  struct Case {
    ChainCert first;
    // `left` is the time remaining in seconds, while `warnDays` is in whole days.
    int64_t left, warnDays;
    std::string failure;  // empty: passes
  };
  // Remaining time is rounded down to days: 10 days and 5 seconds reads as 10. The window's edge
  // is exclusive, so with a 14-day window 13 days left warns and exactly 14 passes. A leaf is
  // called just "the certificate"; other roles are named by subject.
  const Case cases[] = {
      {{"CN=example.com", "leaf", 0, notAfter}, 10 * kDay + 5, 14, "the certificate expires in 10 days (2027-01-31)"},
      {{"CN=R3,O=Let's Encrypt", "intermediate", 1, notAfter}, 3 * kDay, 14,
       "the intermediate certificate \"CN=R3,O=Let's Encrypt\" expires in 3 days (2027-01-31)"},
      {{"CN=Old Root", "root", 2, notAfter}, 13 * kDay, 14,
       "the root certificate \"CN=Old Root\" expires in 13 days (2027-01-31)"},
      {{"CN=R3", "intermediate", 1, notAfter}, 14 * kDay, 14, ""},
      {{"CN=R3", "intermediate", 1, notAfter}, 3 * kDay, 2, ""},
  };
  for (const Case& c : cases) {
    // The clock is set back from the fixed expiry by the time left, which keeps the date in each
    // message at 2027-01-31.
    EXPECT_EQ(chainExpiryFailure(c.first, notAfter - c.left, c.warnDays).value_or(""), c.failure) << c.first.Subject;
  }
}

// The probe against a TLS server on loopback, the server's time taken from
// the wall clock (the certificates are made around it).
class TlsProbe : public testing::Test {
 protected:
  // Members are already built when this body runs, so the resolver is up before the name is added.
  TlsProbe() { dns.set("tls.test", {"127.0.0.1"}); }

  // Runs one check and blocks until its callback delivers the result. Private addresses are
  // allowed by default because tls.test resolves to loopback, which the guard would otherwise
  // refuse.
  ProbeResult check(int port, int64_t warnDays = 0, bool allowPrivate = true) {
    Monitor m;
    m.ID = "m1";
    m.Name = "Certificate";
    m.Kind = "tls";
    m.Target = "tls.test:" + std::to_string(port);
    m.TimeoutS = 5;
    m.WarnDays = warnDays;
    m.AllowPrivate = allowPrivate;
    const ProbeEnv env{loop, nullptr, [] { return std::chrono::system_clock::now(); },
                       vastra::netguard::kAttemptLimit, pki.trustFile()};
    // Captured by reference below; this is sound because the function does not return before the
    // callback has set the value.
    std::promise<ProbeResult> got;
    runCheck(env, m, [&got](ProbeResult r) { got.set_value(std::move(r)); });
    return got.get_future().get();
  }

  // Read once per test, so certificate times and expected dates share one base even as the probe's
  // own clock moves on. Declared first because `pki` is built from it.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  Pki pki{now};
  testsupport::DnsServer dns;
  // Takes its servers from `dns`, so it must be declared after it; it is then also destroyed
  // before it.
  platform::CurlLoop loop{platform::CurlLoopConfig{{dns.servers()}}};
};

TEST_F(TlsProbe, AnExpiredIntermediateFailsNamingIt) {
  auto expired = pki.authority("Expired Intermediate", now - kDay);
  auto leaf = pki.leaf(*expired, now - kDay, now + 90 * kDay);
  testsupport::TlsPeer peer(*leaf, {expired.get()});
  ProbeResult r = check(peer.port());
  EXPECT_EQ(r.failure.value_or(""), "the intermediate certificate \"CN=Expired Intermediate,O=Tolvern Tests\" "
                                    "expired on " + utcDate(now - kDay));
  // A failed verification still reports the chain, with `Verified` false and the certificate that
  // expires first.
  ASSERT_TRUE(r.chain);
  EXPECT_FALSE(r.chain->Verified);
  EXPECT_EQ(r.chain->First.Role, "intermediate");
  EXPECT_EQ(r.chain->First.NotAfter, now - kDay);
}

TEST_F(TlsProbe, AValidChainPassesAndReportsItsFirstExpiry) {
  // The extra hour absorbs the time the test takes: a few seconds later there are still 20 whole
  // days left, where exactly 20 days would already round down to 19.
  auto soon = pki.authority("Soon Intermediate", now + 20 * kDay + 3600);
  auto leaf = pki.leaf(*soon, now - kDay, now + 90 * kDay);
  testsupport::TlsPeer peer(*leaf, {soon.get()});

  ProbeResult r = check(peer.port());
  EXPECT_EQ(r.failure.value_or(""), "");
  ASSERT_TRUE(r.chain);
  EXPECT_TRUE(r.chain->Verified);
  // Two certificates are sent; the third is the root taken from the trust file.
  EXPECT_EQ(r.chain->Length, 3);
  EXPECT_EQ(r.chain->First.Subject, "CN=Soon Intermediate,O=Tolvern Tests");
  EXPECT_EQ(r.chain->First.Role, "intermediate");
  EXPECT_EQ(r.chain->First.Depth, 1);
  EXPECT_EQ(r.chain->First.NotAfter, now + 20 * kDay + 3600);
  // The host went out as the server name, although libcurl verifies nothing.
  for (int i = 0; i < 200 && peer.handshakes() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above gives the peer up to 200 waits of 10 ms, 2 seconds in all, because the client
  // may have its result before the peer has counted the handshake.
  EXPECT_EQ(peer.serverName(), "tls.test");

  // The warning window applies to the intermediate, not the leaf.
  EXPECT_EQ(check(peer.port(), 30).failure.value_or(""),
            "the intermediate certificate \"CN=Soon Intermediate,O=Tolvern Tests\" expires in 20 days (" +
                utcDate(now + 20 * kDay + 3600) + ")");
  // The address guard still comes first.
  ProbeResult guarded = check(peer.port(), 0, false);
  EXPECT_EQ(guarded.failure.value_or(""), "not allowed: that address is on an internal network");
  // Refused by address, the check has no chain to report, unlike one that fails verification.
  EXPECT_FALSE(guarded.chain);
}

}  // namespace
}  // namespace tolvern
