// The status data and its route (public_status.h). The route never answers
// with an error: what cannot be read is left out or read as empty.
#include "tolvern/status/public_status.h"

#include <algorithm>

#include "platform/gzip.h"
#include "platform/log.h"

namespace tolvern {

using platform::http::Request;
using platform::http::Response;
using platform::json::Ordered;

StatusData PublicStatus::statusData() {
  StatusData out;
  // One moment for the whole reply, so that "today" and the last of the
  // days agree even when a build spans midnight.
  const platform::Time at = deps_.clock.now();
  const int64_t atS = platform::unixSeconds(at);
  out.Today = utcDate(atS);

  // The monitor area's list, each stored body decoded once, and every state
  // in one read; a failed read shows no monitor, a missing state the
  // defaults.
  auto listed = deps_.monitors.monitors();
  const std::vector<Monitor> none;
  auto states = deps_.monitors.states();
  for (const Monitor& m : listed && *listed ? **listed : none) {
    if (!m.Public || !m.Enabled) continue;
    MonitorState state;
    if (states) {
      if (auto it = states->find(m.ID); it != states->end()) state = it->second;
    }
    PublicMonitor pub{m.Name, state.Status, -1, state.Since, {}};
    for (const DayCount& d : deps_.monitors.dailyUptime(m.ID, 90, at)) pub.Days.push_back({d.checks, d.fails});
    pub.Uptime = uptimeOf(pub.Days);
    out.Monitors.push_back(std::move(pub));
  }

  for (ShownIncident& shown : shownIncidents(atS)) out.Incidents.push_back(std::move(shown.Shown));
  out.Overall = overallOf(out);
  return out;
}

std::vector<ShownIncident> PublicStatus::shownIncidents(int64_t at) {
  Listing<Incident> incidents = deps_.incidents.incidents();
  std::stable_sort(incidents.items.begin(), incidents.items.end(),
                   [](const Incident& a, const Incident& b) { return a.Created > b.Created; });
  // Resolved incidents stay listed for 14 calendar days; one resolved exactly
  // at the cut-off is still shown. Without a cut-off (a time the calendar
  // cannot give) none is dropped.
  const auto cutoff = localDaysBefore(static_cast<std::time_t>(at), 14);
  std::vector<ShownIncident> out;
  for (const Incident& inc : incidents.items) {
    if (!inc.Public) continue;
    if (inc.Status == "resolved" && cutoff && inc.Resolved < *cutoff) continue;
    out.push_back(ShownIncident{inc.ID, PublicIncident{inc.Title, inc.Status, inc.Severity, inc.Created, inc.Resolved,
                                                       publicUpdates(deps_.incidents.timeline(inc.ID))}});
  }
  return out;
}

// Runs on the connection's I/O thread: a reply already built is handed out
// at once; otherwise the request waits, holding no thread, for the build on
// the status area's own thread. Every reply shares the built bytes rather
// than copying them, so a thousand readers of one second hold one copy.
// Clients that accept gzip get the compressed form; either way the reply
// varies by Accept-Encoding, so that caches keep the two apart.
Reply PublicStatus::statusJSON(const Request& req, Response& res) {
  res.set("Cache-Control", "max-age=15");
  res.set("Vary", "Accept-Encoding");
  const bool gzip = platform::http::acceptsGzip(req.header("Accept-Encoding"));
  auto later = res.later();
  cache_.get(
      deps_.clock.unixNow(),
      [later, gzip](StatusCache::Body body) {
        Response reply;
        reply.set("Content-Type", "application/json");
        if (gzip && !body->gzip.empty()) {
          reply.set("Content-Encoding", "gzip");
          reply.share(body, body->gzip);
        } else {
          reply.share(body, body->json);
        }
        later->finish(std::move(reply));
      },
      [this](int64_t second) { buildStatus(second); });
  return Reply::written();
}

void PublicStatus::buildStatus(int64_t second) {
  tasks_.post([this, second] {
    Response built;
    writeJSON(built, 200, Ordered(statusData()));
    StatusReply reply{std::move(built.body), {}};
    if (auto packed = platform::http::gzip(reply.json)) {
      reply.gzip = std::move(*packed);
    } else {
      platform::logf("status: {}; the reply goes out uncompressed", packed.error().message);
    }
    cache_.built(second, std::make_shared<const StatusReply>(std::move(reply)),
                       [this](int64_t next) { buildStatus(next); });
  });
}

}  // namespace tolvern
