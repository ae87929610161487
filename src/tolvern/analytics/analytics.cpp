// The checks of a tracker report in their order, the analytics secret, the
// report rate limit, the write-queue bound, and the routes (analytics.h).
#include "tolvern/analytics/analytics.h"

#include <algorithm>

#include "platform/text.h"
#include "tolvern/analytics/stats.h"
#include "tolvern/analytics/website.h"
#include "tolvern/api/errors.h"
#include "tolvern/api/reply.h"
#include "tolvern/store/ids.h"

namespace tolvern {

using platform::http::Request;
using platform::http::Response;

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
std::optional<Hit> Analytics::accept(const platform::http::Request& req, int64_t now) {
  if (req.bodyTooLarge || req.body.size() > kMaxReportBody) return std::nullopt;
  Report rep;
  if (!decodeReport(req.body, rep)) return std::nullopt;
  const std::string ua = req.header("User-Agent");
  if (isBot(ua)) return std::nullopt;
  auto site = getOf<Website>(deps_.store, "website", rep.Website);
  if (!site) return std::nullopt;
  const std::string host = platform::asciiLower(rep.Hostname);
  if (!hostAllowed(site->Domain, host)) return std::nullopt;
  const std::string addr = realIP(req, deps_.trustProxy);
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
  h.Visitor = visitorID(secret(), rep.Website, addr, ua, now);
  return h;
}

// The lock is held while the document is read and a new secret stored, so
// that two first reports cannot make two secrets; once cached it guards a
// copy only.
std::string Analytics::secret() {
  std::lock_guard lock(mu_);
  if (!secret_.empty()) return secret_;
  SecretSetting stored;
  if (deps_.store.get("setting", "analytics", stored)) secret_ = deps_.store.open(stored.Secret);
  if (secret_.empty()) {
    secret_ = newToken();
    platform::json::Ordered body{{"Secret", deps_.store.seal(secret_)}};
    (void)deps_.store.putBody("setting", "analytics", platform::json::encode(body));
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

// ---- the routes ----

namespace {

constexpr std::string_view kInsertHit =
    "INSERT INTO hits(website,time,visitor,event,path,referrer,browser,os,device,country,lang,data) "
    "VALUES(?,?,?,?,?,?,?,?,?,?,?,?)";

}  // namespace

Reply Analytics::collect(const Request& req, Response& res) {
  res.set("Access-Control-Allow-Origin", "*");
  res.set("Access-Control-Allow-Methods", "POST, OPTIONS");
  res.set("Access-Control-Allow-Headers", "Content-Type");
  res.status = 204;
  if (req.method == "OPTIONS") return Reply::written();
  // The place is taken first, so that a report dropped for a full queue does
  // not count against its address.
  if (!reserve()) return Reply::written();
  auto hit = accept(req, deps_.clock.unixNow());
  if (!hit) {
    release();
    return Reply::written();
  }
  auto later = res.later();
  auto committed = [this, later](platform::Result<std::int64_t>) {
    // A failed insert loses this report only; the sender is not told.
    release();
    Response reply;
    reply.status = 204;
    later->finish(std::move(reply));
  };
  const Hit& h = *hit;
  deps_.store.db().execGroupedThen(std::move(committed), kInsertHit, h.Website, h.Time, h.Visitor, h.Event, h.Path,
                            h.Referrer, h.Browser, h.OS, h.Device, h.Country, h.Lang, h.Data);
  return Reply::written();
}

Reply Analytics::websiteStatsHandler(const Request& req, Response&, const User&) {
  const std::string id = req.pathValue("id");
  if (!deps_.store.getBody("website", id)) return errors::kNoSuchWebsite.error();
  return platform::json::Ordered(websiteStats(deps_.store.db(), id, req.query("range"), deps_.clock.unixNow()));
}

Reply Analytics::websiteSummary(const Request&, Response&, const User&) {
  platform::json::Ordered out = platform::json::Ordered::object();
  for (const auto& [site, summary] : siteSummaries(deps_.store.db(), deps_.clock.unixNow())) out[site] = summary;
  return out;
}

void Analytics::deleteWebsiteData(const std::string& id) { (void)deps_.store.db().exec("DELETE FROM hits WHERE website=?", id); }

void Analytics::prune(platform::Time now, int days) {
  if (auto cut = localDaysBefore(platform::unixSeconds(now), days)) {
    (void)deps_.store.db().exec("DELETE FROM hits WHERE time < ?1", *cut);
  }
}

}  // namespace tolvern
