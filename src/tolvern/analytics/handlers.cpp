// The analytics operations of the server: collecting tracker reports into
// `hits`, the statistics routes, and deleting a website's hits.
//
// A report never holds a worker for its insert: the handler checks it, hands
// the row to the next group commit of the pool's writer and returns; the 204
// follows the commit as a later reply. The hits waiting for a commit are
// bounded (Analytics::kMaxQueued), and a report that finds the queue full is
// dropped like any other refused report: the sender gets 204 whatever
// happened.
#include <optional>

#include "tolvern/analytics/stats.h"
#include "tolvern/analytics/tracker.h"
#include "tolvern/analytics/website.h"
#include "tolvern/api/reply.h"
#include "tolvern/server.h"

namespace tolvern {

using platform::http::Request;
using platform::http::Response;

namespace {

constexpr std::string_view kInsertHit =
    "INSERT INTO hits(website,time,visitor,event,path,referrer,browser,os,device,country,lang,data) "
    "VALUES(?,?,?,?,?,?,?,?,?,?,?,?)";

}  // namespace

// The checks run in the order that keeps the rate limit fair: only a report
// that would be stored counts against its address. The bot check comes before
// the website lookup, which it spares; both only drop.
std::optional<Hit> Server::hitOf(const Request& req) {
  if (req.bodyTooLarge || req.body.size() > kMaxReportBody) return std::nullopt;
  Report rep;
  if (!decodeReport(req.body, rep)) return std::nullopt;
  const std::string ua = req.header("User-Agent");
  if (isBot(ua)) return std::nullopt;
  auto site = getOf<Website>(st(), "website", rep.Website);
  if (!site) return std::nullopt;
  const std::string host = lowerASCII(rep.Hostname);
  if (!hostAllowed(site->Domain, host)) return std::nullopt;
  const std::string addr = realIP(req, opts_.TrustProxy);
  const int64_t now = unixNow();
  if (!analytics_.hitAllowed(addr, now)) return std::nullopt;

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
  h.Visitor = visitorID(analytics_.secret(st()), rep.Website, addr, ua, now);
  return h;
}

void Server::collect(const Request& req, Response& res) {
  res.set("Access-Control-Allow-Origin", "*");
  res.set("Access-Control-Allow-Methods", "POST, OPTIONS");
  res.set("Access-Control-Allow-Headers", "Content-Type");
  res.status = 204;
  if (req.method == "OPTIONS") return;
  // The place is taken first, so that a report dropped for a full queue does
  // not count against its address.
  if (!analytics_.reserve()) return;
  auto hit = hitOf(req);
  if (!hit) {
    analytics_.release();
    return;
  }
  auto later = res.later();
  auto committed = [this, later](platform::Result<std::int64_t>) {
    // A failed insert loses this report only; the sender is not told.
    analytics_.release();
    Response reply;
    reply.status = 204;
    later->finish(std::move(reply));
  };
  const Hit& h = *hit;
  st().db().execGroupedThen(std::move(committed), kInsertHit, h.Website, h.Time, h.Visitor, h.Event, h.Path,
                            h.Referrer, h.Browser, h.OS, h.Device, h.Country, h.Lang, h.Data);
}

void Server::websiteStatsHandler(const Request& req, Response& res, const User&) {
  const std::string id = req.pathValue("id");
  if (!st().getBody("website", id)) {
    return writeJSON(res, 404, platform::json::Ordered{{"error", "No such website."}});
  }
  writeJSON(res, 200, platform::json::Ordered(websiteStats(st().db(), id, req.query("range"), unixNow())));
}

void Server::websiteSummary(const Request&, Response& res, const User&) {
  platform::json::Ordered out = platform::json::Ordered::object();
  for (const auto& [site, summary] : siteSummaries(st().db(), unixNow())) out[site] = summary;
  writeJSON(res, 200, out);
}

void Server::deleteWebsiteData(const std::string& id) { (void)st_->db().exec("DELETE FROM hits WHERE website=?", id); }

}  // namespace tolvern
