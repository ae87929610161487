// Chain verification with OpenSSL's X509_verify_cert, the texts of its
// refusals, the first expiry of a chain, the cached trust store, and the
// `tls_expiry` table (tls_chain.h).
#include "tolvern/monitor/tls_chain.h"

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include "platform/sqlite.h"
#include "platform/text.h"
#include "tolvern/monitor/probe.h"

namespace tolvern {

namespace {

// X509_free drops one reference, not necessarily the certificate itself: one that a stack also
// holds lives on until that stack is freed too.
struct FreeX509 {
  void operator()(X509* x) const { X509_free(x); }
};
// sk_X509_pop_free frees the stack and drops a reference on each certificate in it. Whoever pushes
// a certificate that something else owns must therefore take an extra reference first or right
// after, as verifyChain does.
struct FreeStack {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct FreeStoreCtx {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct FreeStore {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using X509Ptr = std::unique_ptr<X509, FreeX509>;
using StackPtr = std::unique_ptr<STACK_OF(X509), FreeStack>;

// The age is measured for each file apart and on the steady clock, so setting the server's clock
// neither expires the stores nor keeps them longer.
constexpr auto kTrustFor = std::chrono::hours(1);
constexpr size_t kSubjectLimit = 200;

// The trust store of `file` (the system's when empty), shared by every
// verification and read again once it is an hour old. nullptr when the
// store cannot be made or the file cannot be read.
std::shared_ptr<X509_STORE> trustStore(const std::string& file) {
  struct Cached {
    std::shared_ptr<X509_STORE> store;
    std::chrono::steady_clock::time_point read;
  };
  static std::mutex mu;
  static std::map<std::string, Cached> cache;
  // Held through the loading as well, so that checks arriving together on a stale store wait for
  // one read instead of each reading the file.
  std::lock_guard lock(mu);
  const auto now = std::chrono::steady_clock::now();
  // This makes an entry with a null store for a file not seen before. If the load fails, the entry
  // stays null and the next call tries again.
  Cached& c = cache[file];
  if (c.store && now - c.read < kTrustFor) return c.store;
  // The new store is filled aside and replaces the cached one only once it has loaded. A
  // verification still using the old store keeps it alive through its own shared_ptr.
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), FreeStore{});
  if (!store) return nullptr;
  // The default paths honour SSL_CERT_FILE and SSL_CERT_DIR.
  const int loaded =
      file.empty() ? X509_STORE_set_default_paths(store.get()) : X509_STORE_load_file(store.get(), file.c_str());
  if (loaded != 1) return nullptr;
  c = {store, now};
  return store;
}

// Returns 0 for a date that is absent or cannot be parsed. The null test has to come first,
// because ASN1_TIME_to_tm takes a null time to mean the current time.
int64_t unixOf(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  // timegm reads the fields as UTC, which certificate times are in; mktime would shift them by the
  // server's time zone.
  return static_cast<int64_t>(::timegm(&tm));
}

// Prints the name into a memory BIO and copies it out. The text may come from a server's
// certificate and hold arbitrary bytes, so it is made valid UTF-8 first and clipped after that.
std::string nameText(const X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return "";
  // RFC 2253 with UTF-8 kept as it is.
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  // BIO_get_mem_data lends a pointer into the BIO's own buffer, so the string must be built before
  // BIO_free. An empty name can give a null pointer or no size, which the two conditions turn into
  // an empty string.
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string out(data != nullptr && size > 0 ? data : "", size > 0 ? static_cast<size_t>(size) : 0);
  BIO_free(bio);
  return platform::clipUTF8(platform::toValidUTF8(out), kSubjectLimit);
}

// With 0 the signature itself is not checked, only whether the names and key identifiers fit. An
// error gives a negative result and counts as no.
bool selfIssued(X509* c) { return X509_self_signed(c, 0) == 1; }

// Depth decides before the issuer does: a self-signed certificate that a server presents at depth
// 0 is still the "leaf", and one further up is the "root" only when it issued itself.
std::string roleOf(X509* c, int depth) {
  if (depth == 0) return "leaf";
  return selfIssued(c) ? "root" : "intermediate";
}

// The subject and the date are lent by the certificate; they are copied here, so the ChainCert may
// outlive it.
ChainCert certOf(X509* c, int depth) {
  return ChainCert{nameText(X509_get_subject_name(c)), roleOf(c, depth), depth, unixOf(X509_get0_notAfter(c))};
}

// How a failure text names a certificate of the chain: the leaf is "the
// certificate", as in the other texts of the check.
std::string named(X509* c, int depth) {
  const std::string role = roleOf(c, depth);
  return (role == "leaf" ? std::string("the certificate ") : "the " + role + " certificate ") +
         platform::quote(nameText(X509_get_subject_name(c)));
}

// The place in the stack serves as the depth, so the stack must run from the leaf upward. The
// strict comparison keeps the lower depth on a tie: expiries of 900, 500 and 500 give the
// certificate at depth 1. An empty or null stack gives nullopt, as sk_X509_num returns 0 or -1.
std::optional<ChainCert> earliestOf(STACK_OF(X509) * chain) {
  std::optional<ChainCert> first;
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    ChainCert c = certOf(sk_X509_value(chain, i), i);
    if (!first || c.NotAfter < first->NotAfter) first = std::move(c);
  }
  return first;
}

// The host names and addresses the leaf is valid for: its alternative
// names, or its common name when it has none.
std::string namesOf(X509* leaf) {
  std::vector<std::string> names;
  // The decoded list belongs to this function and is freed below. It is null when the extension is
  // absent or does not parse, and then neither the loop nor the free does anything.
  auto* alt = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; alt != nullptr && i < sk_GENERAL_NAME_num(alt); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(alt, i);
    if (g->type == GEN_DNS) {
      const ASN1_STRING* s = g->d.dNSName;
      // ASN.1 strings carry their length and need not end in a zero byte, so the length is passed
      // along.
      names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                         static_cast<size_t>(ASN1_STRING_length(s)));
    } else if (g->type == GEN_IPADD) {
      const ASN1_STRING* s = g->d.iPAddress;
      char text[INET6_ADDRSTRLEN] = {};
      // An address entry holds raw network bytes, 4 for IPv4 and 16 for IPv6. An entry of another
      // length is left out of the text.
      const int family = ASN1_STRING_length(s) == 4 ? AF_INET : ASN1_STRING_length(s) == 16 ? AF_INET6 : 0;
      if (family != 0 && ::inet_ntop(family, ASN1_STRING_get0_data(s), text, sizeof text) != nullptr) {
        names.emplace_back(text);
      }
    }
  }
  GENERAL_NAMES_free(alt);
  // Also reached when the alternative names hold only other kinds, such as e-mail addresses. The
  // -1 below starts the search at the first entry of the subject.
  if (names.empty()) {
    const X509_NAME* subject = X509_get_subject_name(leaf);
    const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (at >= 0) {
      const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
      names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                         static_cast<size_t>(ASN1_STRING_length(s)));
    }
  }
  if (names.empty()) return "it names no host";
  constexpr size_t kShown = 10;
  std::string out = "it names ";
  for (size_t i = 0; i < names.size() && i < kShown; ++i) {
    out += (i > 0 ? ", " : "") + platform::clipUTF8(platform::toValidUTF8(names[i]), kSubjectLimit);
  }
  // With 13 names the text lists ten and ends in " and 3 more".
  if (names.size() > kShown) out += " and " + std::to_string(names.size() - kShown) + " more";
  return out;
}

// The text of a refusal of X509_verify_cert.
std::string refusal(X509_STORE_CTX* ctx, X509* leaf, const std::string& host) {
  const int err = X509_STORE_CTX_get_error(ctx);
  const int depth = std::max(0, X509_STORE_CTX_get_error_depth(ctx));
  X509* c = X509_STORE_CTX_get_current_cert(ctx);
  // OpenSSL may report an error without a current certificate; the text then speaks of the leaf.
  if (c == nullptr) c = leaf;
  // Comparing pointers works because the chain holds the same X509 object that was passed in as
  // the leaf. Depth 0 then makes named() say "the certificate".
  const int at = c == leaf ? 0 : depth;
  switch (err) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return named(c, at) + " expired on " + platform::utcDate(unixOf(X509_get0_notAfter(c)));
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return named(c, at) + " is not valid before " + platform::utcDate(unixOf(X509_get0_notBefore(c)));
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return named(c, at) + " is self-signed and not trusted";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return named(c, at) + " has an unknown issuer " + platform::quote(nameText(X509_get_issuer_name(c)));
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return named(leaf, 0) + " is not valid for " + host + " (" + namesOf(leaf) + ")";
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return named(c, at) + " has a signature that does not verify";
    case X509_V_ERR_INVALID_CA:
      return named(c, at) + " is not a certificate authority";
    case X509_V_ERR_INVALID_PURPOSE:
      return named(c, at) + " is not meant for TLS servers";
    default:
      return named(c, at) + " does not verify: " + platform::lowerFirst(X509_verify_cert_error_string(err));
  }
}

// The BIO reads the string's bytes in place, so `pem` must stay alive until BIO_free. One
// certificate is read, the first in the text; null means that none could be.
X509Ptr readPEM(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return nullptr;
  X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

}  // namespace

// Works in two stages. The presented certificates give a first expiry and length, which every
// refusal after that point still returns; a successful verification replaces them with those of
// the chain OpenSSL built. Entries that do not parse are skipped, so the first readable
// certificate is taken as the leaf.
ChainVerdict verifyChain(const std::vector<std::string>& pems, const std::string& hostIn, int64_t now,
                         const std::string& trustFile) {
  ChainVerdict out;
  std::vector<X509Ptr> certs;
  for (const auto& pem : pems) {
    if (auto c = readPEM(pem)) certs.push_back(std::move(c));
  }
  if (certs.empty()) {
    out.failure = "no certificate";
    return out;
  }
  StackPtr presented(sk_X509_new_null());
  for (const auto& c : certs) {
    // `certs` and the stack each drop a reference when they go, hence the extra one, taken only
    // when the push succeeded.
    if (presented && sk_X509_push(presented.get(), c.get()) > 0) X509_up_ref(c.get());
  }
  out.earliest = earliestOf(presented.get());
  out.length = sk_X509_num(presented.get());

  auto store = trustStore(trustFile);
  if (!store) {
    out.failure =
        "the trusted roots " + (trustFile.empty() ? std::string("of the system") : trustFile) + " could not be read";
    return out;
  }
  std::string host = hostIn;
  // "[::1]" becomes "::1", the form that inet_pton and the address check below accept.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  X509* leaf = certs[0].get();
  // These only help to build a path from the leaf to a root; being presented does not make them
  // trusted.
  StackPtr untrusted(sk_X509_new_null());
  for (size_t i = 1; i < certs.size(); ++i) {
    if (untrusted && sk_X509_push(untrusted.get(), certs[i].get()) > 0) X509_up_ref(certs[i].get());
  }
  // The context borrows the leaf, the untrusted stack and the store. Being declared after them, it
  // is destroyed before them.
  std::unique_ptr<X509_STORE_CTX, FreeStoreCtx> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get()) != 1 ||
      X509_STORE_CTX_set_default(ctx.get(), "ssl_server") != 1) {
    out.failure = "the chain could not be verified";
    return out;
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Validity dates are judged at `now` rather than at the system's own time.
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(now));
  unsigned char ip[16];
  // An address has to match an address entry of the leaf and a name a DNS entry, so the two go to
  // different checks. The buffer has room for an IPv6 address and its content is not used.
  const bool literal = ::inet_pton(AF_INET, host.c_str(), ip) == 1 || ::inet_pton(AF_INET6, host.c_str(), ip) == 1;
  if (literal) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    // "*.example.com" still matches a host under it, while a pattern such as "w*.example.com" does
    // not.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
  if (X509_verify_cert(ctx.get()) != 1) {
    out.failure = refusal(ctx.get(), leaf, host);
    return out;
  }
  // The chain is lent by the context and may differ from what was presented: a server sending a
  // leaf and one intermediate gives 2 above, and 3 here once the root from the store is added.
  STACK_OF(X509)* verified = X509_STORE_CTX_get0_chain(ctx.get());
  if (auto first = earliestOf(verified)) {
    out.earliest = std::move(first);
    out.length = sk_X509_num(verified);
  }
  return out;
}

std::optional<std::string> chainExpiryFailure(const ChainCert& c, int64_t now, int64_t warnDays) {
  // The duration turns negative once the certificate has expired.
  auto text = expiryFailure(std::chrono::seconds(c.NotAfter - now), c.NotAfter, warnDays);
  if (!text || c.Depth == 0) return text;
  // The text of expiryFailure must begin with exactly these 16 characters, since they are cut off
  // and replaced by the role and subject. A change to that wording has to be made here too.
  const std::string prefix = "the certificate ";
  return "the " + c.Role + " certificate " + platform::quote(c.Subject) + " " + text->substr(prefix.size());
}

void to_json(platform::json::Ordered& j, const ChainExpiry& e) {
  platform::json::Writer w(j);
  w.field("monitorId", e.MonitorID).field("checked", e.Checked).field("verified", e.Verified).field("length", e.Length);
  w.field("subject", e.First.Subject).field("role", e.First.Role).field("depth", e.First.Depth);
  w.field("notAfter", e.First.NotAfter);
}

platform::Status ChainData::save(const ChainExpiry& e) {
  auto done = db_.execGrouped(
      "INSERT INTO tls_expiry (monitor_id, checked, verified, length, subject, role, depth, not_after) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (monitor_id) DO UPDATE SET checked=excluded.checked, "
      "verified=excluded.verified, length=excluded.length, subject=excluded.subject, role=excluded.role, "
      "depth=excluded.depth, not_after=excluded.not_after",
      e.MonitorID, e.Checked, int64_t{e.Verified ? 1 : 0}, e.Length, e.First.Subject, e.First.Role, e.First.Depth,
      e.First.NotAfter);
  if (!done) return tl::unexpected(done.error());
  return {};
}

std::optional<ChainExpiry> ChainData::read(const std::string& monitorID) {
  std::optional<ChainExpiry> out;
  (void)db_.query(
      "SELECT checked, verified, length, subject, role, depth, not_after FROM tls_expiry WHERE monitor_id=?",
      [&](const platform::sqlite::Row& row) {
        // The column numbers follow the order of the SELECT list, so the two must change together.
        out = ChainExpiry{monitorID, row.int64(0), row.boolean(1), row.int64(2),
                          ChainCert{row.text(3), row.text(4), row.int64(5), row.int64(6)}};
      },
      monitorID);
  return out;
}

void ChainData::erase(const std::string& monitorID) {
  (void)db_.exec("DELETE FROM tls_expiry WHERE monitor_id=?", monitorID);
}

}  // namespace tolvern
