// The four probes. http is one request through the outbound HTTP client and
// one more per redirect it follows (http_check.h); tcp and tls are libcurl
// connections that stop once connected (tls after the handshake, with the
// certificate chain kept and verified here); dns is a lookup or a query of
// one record type by the loop's resolver. All of them end through one
// stopwatch.
#include "tolvern/monitor/probe.h"

#include <algorithm>

#include "platform/curl_loop.h"
#include "platform/http_client.h"
#include "platform/resolver.h"
#include "platform/text.h"
#include "tolvern/api/errors.h"
#include "tolvern/monitor/dns_check.h"
#include "tolvern/monitor/http_check.h"
#include "tolvern/monitor/state.h"
#include "vastra/netguard/netguard.h"

namespace tolvern {

namespace {

using platform::Result;
using platform::Status;
using Done = std::function<void(std::optional<std::string>)>;

// A colon in a host means an IPv6 address, and a URL needs brackets to tell its colons from the
// one before the port: "::1" becomes "[::1]".
std::string bracketed(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

// The guard and the trust store on one transfer.
class ProbeHooks : public platform::http::TransferHooks {
 public:
  explicit ProbeHooks(bool allowPrivate) : guard_(allowPrivate) {}
  // The trust store is set only once the guard has been applied, and a failure of either step is
  // returned as an error, so the caller learns that the transfer is not fully set up.
  Status prepare(CURL* easy) override {
    CURLcode rc = guard_.apply(easy);
    if (rc == CURLE_OK) rc = platform::useDefaultTrust(easy);
    if (rc != CURLE_OK) return platform::internal(curl_easy_strerror(rc));
    return {};
  }
  std::optional<std::string> explain(CURL* easy, CURLcode code) const override { return guard_.explain(easy, code); }

 private:
  vastra::netguard::CurlGuard guard_;
};

void checkHTTP(const ProbeEnv& env, const Monitor& m, Done done) {
  // A client per hop, since the guard's allowPrivate is decided per hop.
  runHTTPCheck(
      m,
      [&loop = env.loop, client = env.client](bool allowPrivate) -> std::shared_ptr<platform::http::Client> {
        if (client) return client;
        return std::make_shared<platform::http::LoopClient>(
            loop, [allowPrivate] { return std::make_unique<ProbeHooks>(allowPrivate); });
      },
      std::move(done));
}

// A connection that ends once it is made: TCP alone, or TCP and the TLS
// handshake with the peer's certificate chain. Nothing is sent. libcurl does
// not verify the chain (the probe does, to say why it fails), but it still
// sends the host as the server name.
class ConnectTransfer : public platform::CurlTransfer {
 public:
  // `done` gets the certificates the peer presented in PEM, the leaf first,
  // for tls (none for tcp), or the failure text.
  using Finished = std::function<void(Result<std::vector<std::string>>)>;

  ConnectTransfer(std::string url, std::chrono::milliseconds limit, bool allowPrivate, bool tls, Finished done)
      : url_(std::move(url)), limit_(limit), hooks_(allowPrivate), tls_(tls), done_(std::move(done)) {}

  const std::string& url() const override { return url_; }
  std::chrono::milliseconds limit() const override { return limit_; }

  Status prepare(CURL* easy) override {
    if (auto ok = hooks_.prepare(easy); !ok) return ok;
    curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
    if (tls_) {
      curl_easy_setopt(easy, CURLOPT_CERTINFO, 1L);
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    return {};
  }

  void finish(CURL* easy, CURLcode code, std::string_view detail) override {
    if (code != CURLE_OK) {
      auto why = hooks_.explain(easy, code);
      return done_(platform::invalid(why ? *why : platform::curlErrorText(code, detail)));
    }
    if (!tls_) return done_(std::vector<std::string>());
    curl_certinfo* chain = nullptr;
    std::vector<std::string> pems;
    if (curl_easy_getinfo(easy, CURLINFO_CERTINFO, &chain) == CURLE_OK && chain != nullptr) {
      for (int i = 0; i < chain->num_of_certs; ++i) {
        for (curl_slist* field = chain->certinfo[i]; field != nullptr; field = field->next) {
          std::string_view text(field->data);
          if (text.starts_with("Cert:")) pems.emplace_back(text.substr(5));
        }
      }
    }
    if (pems.empty()) return done_(platform::invalid("no certificate"));
    done_(std::move(pems));
  }

  void fail(platform::Error error) override { done_(tl::unexpected(std::move(error))); }

 private:
  std::string url_;
  std::chrono::milliseconds limit_;
  ProbeHooks hooks_;
  bool tls_;
  Finished done_;
};

// The candidates of a tcp target, dialled one after another in the
// resolver's order, each attempt within its own limit and the check's
// deadline; internal ones are skipped unless the monitor allows them.
struct TcpDial : std::enable_shared_from_this<TcpDial> {
  platform::CurlLoop& loop;
  std::vector<std::string> candidates;
  std::string port;
  bool allowPrivate = false;
  std::chrono::steady_clock::time_point deadline;
  std::chrono::milliseconds attemptLimit;
  Done done;
  size_t next = 0;
  bool skipped = false;
  std::optional<std::string> lastError;

  TcpDial(platform::CurlLoop& l, std::chrono::steady_clock::time_point d, std::chrono::milliseconds a)
      : loop(l), deadline(d), attemptLimit(a) {}

  void tryNext() {
    while (next < candidates.size()) {
      const std::string& ip = candidates[next++];
      auto parsed = vastra::netguard::ParseIP(ip);
      if (!allowPrivate && (!parsed || vastra::netguard::Blocked(*parsed))) {
        skipped = true;
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const auto limit = std::clamp(left, std::chrono::milliseconds(1), attemptLimit);
      loop.start(std::make_unique<ConnectTransfer>("http://" + bracketed(ip) + ":" + port + "/", limit, allowPrivate,
                                                   false, [self = shared_from_this()](Result<std::vector<std::string>> r) {
                                                     if (r) return self->done(std::nullopt);
                                                     self->lastError = r.error().message;
                                                     self->tryNext();
                                                   }));
      return;
    }
    if (skipped) return done(std::string(vastra::netguard::kRefused));
    if (lastError) return done(*lastError);
    done(std::string(vastra::netguard::kNoAddresses));
  }
};

void checkTCP(const ProbeEnv& env, const Monitor& m, Done done) {
  auto split = vastra::netguard::splitHostPort(m.Target);
  if (!split) return done(split.error());
  auto dial = std::make_shared<TcpDial>(env.loop, std::chrono::steady_clock::now() + m.timeout(), env.attemptLimit);
  dial->port = split->second;
  dial->allowPrivate = m.AllowPrivate;
  dial->done = std::move(done);
  if (vastra::netguard::ParseIP(split->first)) {
    dial->candidates.push_back(split->first);
    return dial->tryNext();
  }
  env.loop.lookup(split->first, m.timeout(), [dial](Result<platform::net::Addresses> r) {
    if (!r) return dial->done(r.error().message);
    dial->candidates = std::move(*r);
    dial->tryNext();
  });
}

// A tls check's outcome: the failure, and what it saw of the chain.
using TlsDone = std::function<void(std::optional<std::string>, std::optional<ChainExpiry>)>;

void checkTLS(const ProbeEnv& env, const Monitor& m, TlsDone done) {
  std::string host = m.Target, port = "443";
  if (auto split = vastra::netguard::splitHostPort(m.Target)) {
    std::tie(host, port) = *split;
  } else if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);  // "[::1]": an IPv6 address without a port
  }
  const std::string url = "https://" + bracketed(host) + ":" + port + "/";
  env.loop.start(std::make_unique<ConnectTransfer>(
      url, m.timeout(), m.AllowPrivate, true,
      [now = env.now, trust = env.trustFile, host, warnDays = m.warnDays(),
       done = std::move(done)](Result<std::vector<std::string>> r) {
        if (!r) return done(r.error().message, std::nullopt);
        const int64_t t = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
        ChainVerdict v = verifyChain(*r, host, t, trust);
        std::optional<ChainExpiry> seen;
        if (v.earliest) seen = ChainExpiry{"", 0, !v.failure, v.length, *v.earliest};
        if (v.failure) return done(v.failure, std::move(seen));
        if (!v.earliest) return done(std::string("no certificate"), std::nullopt);
        auto failure = chainExpiryFailure(*v.earliest, t, warnDays);
        done(std::move(failure), std::move(seen));
      }));
}

void checkDNS(const ProbeEnv& env, const Monitor& m, Done done) {
  auto judge = [type = m.DnsType, values = m.DnsValues, mode = m.DnsMatch,
                done = std::move(done)](Result<platform::net::Records> r) {
    if (!r) return done(r.error().message);
    done(dnsFailure(type, *r, values, mode));
  };
  // No type: the addresses, as a plain lookup gives them (the hosts file
  // included).
  if (m.DnsType.empty()) return env.loop.lookup(m.Target, m.timeout(), std::move(judge));
  auto type = platform::net::parseRecordType(m.DnsType);
  if (!type) return judge(platform::invalid(std::string(errors::kDnsType.message)));
  env.loop.records(m.Target, *type, m.timeout(), std::move(judge));
}

}  // namespace

std::optional<std::string> expiryFailure(std::chrono::seconds left, int64_t notAfter, int64_t warnDays) {
  // Exactly the warning window still passes. With warnDays 14 the limit is 1,209,600 seconds; one
  // second less fails, and the whole-day division reports it as 13 days. Less than a day left
  // shows as 0.
  if (left >= std::chrono::hours(24 * warnDays)) return std::nullopt;
  const int64_t days = left.count() / (24 * 3600);
  return "the certificate expires in " + std::to_string(days) + " days (" + utcDate(notAfter) + ")";
}

void runCheck(const ProbeEnv& env, const Monitor& m, std::function<void(ProbeResult)> done) {
  const auto started = std::chrono::steady_clock::now();
  if (m.Kind == "tls") {
    return checkTLS(env, m, [started, done = std::move(done)](std::optional<std::string> failure,
                                                              std::optional<ChainExpiry> chain) {
      done(ProbeResult{std::chrono::steady_clock::now() - started, std::move(failure), std::move(chain)});
    });
  }
  Done finish = [started, done = std::move(done)](std::optional<std::string> failure) {
    done(ProbeResult{std::chrono::steady_clock::now() - started, std::move(failure)});
  };
  if (m.Kind == "http") return checkHTTP(env, m, std::move(finish));
  if (m.Kind == "tcp") return checkTCP(env, m, std::move(finish));
  if (m.Kind == "dns") return checkDNS(env, m, std::move(finish));
  finish(std::nullopt);
}

}  // namespace tolvern
