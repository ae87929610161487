// The checks of a tracker report in their order, the analytics secret, the
// report rate limit and the write-queue bound.
#include "tolvern/analytics/analytics.h"

#include <algorithm>

#include "platform/text.h"
#include "tolvern/analytics/website.h"
#include "tolvern/api/reply.h"
#include "tolvern/store/ids.h"

namespace tolvern {

namespace {

// The body of the "setting"/"analytics" document.
struct SecretSetting {
  std::string Secret;  // sealed when the server has a master key
};

void readJSON(platform::json::Reader& r, SecretSetting& s) { r.field("Secret", s.Secret); }

}  // namespace

// The checks run in an order that keeps the rate limit fair: only a report
// that would be stored counts against its address. The bot check comes
// before the website lookup, which it spares; both only drop.
std::optional<Hit> Analytics::accept(const platform::http::Request& req, Store& st, bool trustProxy, int64_t now) {
  if (req.bodyTooLarge || req.body.size() > kMaxReportBody) return std::nullopt;
  Report rep;
  if (!decodeReport(req.body, rep)) return std::nullopt;
  const std::string ua = req.header("User-Agent");
  if (isBot(ua)) return std::nullopt;
  auto site = getOf<Website>(st, "website", rep.Website);
  if (!site) return std::nullopt;
  const std::string host = platform::asciiLower(rep.Hostname);
  if (!hostAllowed(site->Domain, host)) return std::nullopt;
  const std::string addr = realIP(req, trustProxy);
  if (!hitAllowed(addr, now)) return std::nullopt;

  Hit h;
  h.Website = rep.Website;
  h.Time = now;
  h.Event = clip(rep.Event, 80);
  h.Path = clip(normalPath(rep.Path), 200);
  h.Referrer = referrerHost(rep.Referrer, host);
  h.Country = countryCode(req.header("CF-IPCountry"), req.header("CloudFront-Viewer-Country"));
  h.Lang = languageTag(rep.Language);
  // Decided on the stored event: a name of white space only is stored as a
  // page view, and a page view never keeps data.
  h.Data = eventData(h.Event, rep.Data);
  UALabels labels = parseUA(ua);
  h.Browser = std::move(labels.Browser);
  h.OS = std::move(labels.OS);
  h.Device = std::move(labels.Device);
  h.Visitor = visitorID(secret(st), rep.Website, addr, ua, now);
  return h;
}

// The lock is held while the document is read and a new secret stored, so
// that two first reports cannot make two secrets; once cached it guards a
// copy only.
std::string Analytics::secret(Store& st) {
  std::lock_guard lock(mu_);
  if (!secret_.empty()) return secret_;
  SecretSetting stored;
  if (st.get("setting", "analytics", stored)) secret_ = st.open(stored.Secret);
  if (secret_.empty()) {
    secret_ = newToken();
    platform::json::Ordered body{{"Secret", st.seal(secret_)}};
    (void)st.putBody("setting", "analytics", platform::json::encode(body));
  }
  return secret_;
}

bool Analytics::hitAllowed(const std::string& address, int64_t now) {
  std::lock_guard lock(mu_);
  if (tries_.size() > kMaxAddresses) tries_.clear();
  auto& times = tries_[address];
  std::erase_if(times, [now](int64_t t) { return now - t >= kRateWindow; });
  if (times.size() >= kRateLimit) return false;
  times.push_back(now);
  return true;
}

bool Analytics::reserve() {
  size_t n = queued_.load(std::memory_order_relaxed);
  do {
    if (n >= kMaxQueued) return false;
  } while (!queued_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  return true;
}

void Analytics::release() { queued_.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace tolvern
