// The analytics routes of the server: collecting tracker reports into
// `hits`, the statistics, and deleting a website's hits.
//
// A report never holds a worker for its insert: `collect` checks it
// (Analytics::accept), hands the row to the next group commit of the pool's
// writer and returns; the 204 follows the commit as a later reply. The hits
// waiting for a commit are bounded (Analytics::kMaxQueued), and a report that
// finds the queue full is dropped like any other refused report: the sender
// gets 204 whatever happened.
#include "tolvern/analytics/stats.h"
#include "tolvern/api/errors.h"
#include "tolvern/server/server.h"

namespace tolvern {

using platform::http::Request;
using platform::http::Response;

namespace {

constexpr std::string_view kInsertHit =
    "INSERT INTO hits(website,time,visitor,event,path,referrer,browser,os,device,country,lang,data) "
    "VALUES(?,?,?,?,?,?,?,?,?,?,?,?)";

}  // namespace

Reply Server::collect(const Request& req, Response& res) {
  res.set("Access-Control-Allow-Origin", "*");
  res.set("Access-Control-Allow-Methods", "POST, OPTIONS");
  res.set("Access-Control-Allow-Headers", "Content-Type");
  res.status = 204;
  if (req.method == "OPTIONS") return Reply::written();
  // The place is taken first, so that a report dropped for a full queue does
  // not count against its address.
  if (!analytics_.reserve()) return Reply::written();
  auto hit = analytics_.accept(req, st(), opts_.TrustProxy, unixNow());
  if (!hit) {
    analytics_.release();
    return Reply::written();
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
  return Reply::written();
}

Reply Server::websiteStatsHandler(const Request& req, Response&, const User&) {
  const std::string id = req.pathValue("id");
  if (!st().getBody("website", id)) return errors::kNoSuchWebsite.error();
  return platform::json::Ordered(websiteStats(st().db(), id, req.query("range"), unixNow()));
}

Reply Server::websiteSummary(const Request&, Response&, const User&) {
  platform::json::Ordered out = platform::json::Ordered::object();
  for (const auto& [site, summary] : siteSummaries(st().db(), unixNow())) out[site] = summary;
  return out;
}

void Server::deleteWebsiteData(const std::string& id) { (void)st_->db().exec("DELETE FROM hits WHERE website=?", id); }

}  // namespace tolvern
