// The checks of a tracker report in their order, the analytics secret, the
// report rate limit, the write-queue bound, and the routes (analytics.h).
#include "tolvern/analytics/analytics.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "platform/log.h"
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
  // A browser that asks not to be tracked is not, whatever script it runs.
  if (platform::trimSpace(req.header("DNT")) == "1" || platform::trimSpace(req.header("Sec-GPC")) == "1") {
    return std::nullopt;
  }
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
  auto it = tries_.find(address);
  if (it == tries_.end()) {
    while (tries_.size() >= kMaxAddresses) {
      tries_.erase(byAge_.front());
      byAge_.pop_front();
    }
    it = tries_.emplace(address, Tries{}).first;
    it->second.age = byAge_.insert(byAge_.end(), address);
  } else {
    // Seen now, refused or not: an address held at its limit stays remembered.
    byAge_.splice(byAge_.end(), byAge_, it->second.age);
  }
  auto& times = it->second.times;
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

Reply Analytics::websiteStatsHandler(const Request& req, Response& res, const User&) {
  std::string id = req.pathValue("id");
  if (!deps_.store.getBody("website", id)) return errors::kNoSuchWebsite.error();
  // The figures are worked out by one of the dashboards' threads; the reply
  // waits for them without holding this one.
  auto later = res.later();
  dashboards_.post([this, later, id = std::move(id), range = req.query("range")] {
    Response reply;
    answer(reply, platform::json::Ordered(websiteStats(deps_.store.db(), id, range, deps_.clock.unixNow())));
    later->finish(std::move(reply));
  });
  return Reply::written();
}

Reply Analytics::websiteSummary(const Request&, Response& res, const User&) {
  // A read of every website's last day: one of the dashboards' computations.
  auto later = res.later();
  dashboards_.post([this, later] {
    std::vector<std::string> sites;
    for (const Website& w : listOf<Website>(deps_.store, "website").items) sites.push_back(w.ID);
    platform::json::Ordered out = platform::json::Ordered::object();
    for (const auto& [site, summary] : siteSummaries(deps_.store.db(), sites, deps_.clock.unixNow())) {
      out[site] = summary;
    }
    Response reply;
    answer(reply, out);
    later->finish(std::move(reply));
  });
  return Reply::written();
}

void Analytics::deleteWebsiteData(const std::string& id) {
  (void)deps_.store.db().exec("DELETE FROM hits WHERE website=?", id);
  (void)deps_.store.db().exec("DELETE FROM hit_days WHERE website=?", id);
  (void)deps_.store.db().exec("DELETE FROM hit_day_values WHERE website=?", id);
}

void Analytics::prune(platform::Time now, int days) {
  auto cut = localDaysBefore(platform::unixSeconds(now), days);
  if (!cut) return;
  (void)deps_.store.db().exec("DELETE FROM hits WHERE time < ?1", *cut);
  // A day that starts before the cut has lost hits, or all of them.
  (void)deps_.store.db().exec("DELETE FROM hit_days WHERE day < ?1", *cut);
  (void)deps_.store.db().exec("DELETE FROM hit_day_values WHERE day < ?1", *cut);
}

std::vector<int64_t> Analytics::daysToRollUp(const std::string& website, int64_t now) {
  std::vector<int64_t> out;
  auto& db = deps_.store.db();
  // From day to day with hits, each found through the (website, time) index.
  std::optional<int64_t> next;
  auto firstFrom = [&](int64_t t) {
    next.reset();
    auto read = db.query(
        "SELECT time FROM hits WHERE website=? AND time>=? ORDER BY time LIMIT 1",
        [&](const platform::sqlite::Row& row) { next = row.int64(0); }, website, t);
    if (!read) next.reset();
  };
  firstFrom(std::numeric_limits<int64_t>::min());
  while (next) {
    const int64_t day = dayOf(*next);
    if (day + 86400 + kRollUpGrace > now) break;
    bool rolled = false;
    auto read = db.query(
        "SELECT 1 FROM hit_days WHERE website=? AND day=?", [&](const platform::sqlite::Row&) { rolled = true; },
        website, day);
    if (!read) break;
    if (!rolled) out.push_back(day);
    firstFrom(day + 86400);
  }
  return out;
}

size_t Analytics::rollUp(platform::Time now, const platform::StopSignal& stop) {
  const int64_t nowS = platform::unixSeconds(now);
  std::vector<std::pair<int64_t, std::string>> work;  // (day, website)
  for (const Website& w : listOf<Website>(deps_.store, "website").items) {
    for (int64_t day : daysToRollUp(w.ID, nowS)) work.emplace_back(day, w.ID);
  }
  std::sort(work.begin(), work.end());
  // Many days at once (after a long stop, or on an upgraded data folder)
  // take a while: say so, and how far it is every tenth.
  const bool many = work.size() > 30;
  if (many) platform::logf("analytics: rolling up {} days of hits", work.size());
  size_t done = 0;
  for (size_t i = 0; i < work.size() && !stop.closed(); ++i) {
    const auto& [day, website] = work[i];
    auto rolled = rollUpDay(deps_.store.db(), website, day);
    if (!rolled) {
      platform::logf("analytics: the day {} of website {} was not rolled up: {}", platform::utcDate(day), website,
                     rolled.error().message);
      break;  // the next pass tries again
    }
    if (*rolled) ++done;
    if (many && (i + 1) % (work.size() / 10) == 0) {
      platform::logf("analytics: rolled up {} of {} days", i + 1, work.size());
    }
  }
  return done;
}

}  // namespace tolvern
