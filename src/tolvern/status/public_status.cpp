// The status data, the history of public incidents and the badges, with
// their routes (public_status.h). The status data never answers with an
// error: what cannot be read is left out or read as empty.
#include "tolvern/status/public_status.h"

#include <algorithm>

#include "platform/gzip.h"
#include "platform/log.h"
#include "tolvern/status/badge.h"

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
  // The spans in force now or within the week ahead, read once.
  const std::vector<Occurrence> windows =
      deps_.maintenance != nullptr ? deps_.maintenance->windows(atS, atS + 7 * 86400) : std::vector<Occurrence>{};
  std::vector<bool> shown(windows.size(), false);
  for (const Monitor& m : listed && *listed ? **listed : none) {
    if (!m.Public || !m.Enabled) continue;
    MonitorState state;
    if (states) {
      if (auto it = states->find(m.ID); it != states->end()) state = it->second;
    }
    for (size_t i = 0; i < windows.size(); ++i) {
      if (!windows[i].covers(m.ID)) continue;
      shown[i] = true;
      if (windows[i].ongoing(atS)) state.Status = "maintenance";
    }
    PublicMonitor pub{m.Name, state.Status, -1, state.Since, {}, m.Group, {}};
    const bool timed = m.Kind != "heartbeat";
    for (const DayCount& d : deps_.monitors.dailyUptime(m.ID, 90, at)) {
      pub.Days.push_back({d.checks, d.fails});
      if (timed) pub.ResponseMs.push_back(averageMs(d.msSum, d.checks));
    }
    pub.Uptime = uptimeOf(pub.Days);
    out.Monitors.push_back(std::move(pub));
  }

  Listing<Incident> incidents = deps_.incidents.incidents();
  std::stable_sort(incidents.items.begin(), incidents.items.end(),
                   [](const Incident& a, const Incident& b) { return a.Created > b.Created; });
  // Resolved incidents stay listed for 14 calendar days; one resolved exactly
  // at the cut-off is still shown. Without a cut-off (a time the calendar
  // cannot give) none is dropped.
  const auto cutoff = localDaysBefore(static_cast<std::time_t>(atS), 14);
  for (const Incident& inc : incidents.items) {
    if (!inc.Public) continue;
    if (inc.Status == "resolved" && cutoff && inc.Resolved < *cutoff) continue;
    out.Incidents.push_back(publicIncident(inc));
  }
  for (size_t i = 0; i < windows.size(); ++i) {
    const Occurrence& o = windows[i];
    if (!shown[i] && !o.window->AllMonitors) continue;
    out.Maintenance.push_back(
        PublicMaintenance{o.window->Title, o.window->Description, o.span.Start, o.span.End, o.ongoing(atS)});
  }
  out.Overall = overallOf(out);
  return out;
}

PublicIncident PublicStatus::publicIncident(const Incident& inc) {
  return PublicIncident{inc.Title, inc.Status, inc.Severity, inc.Created, inc.Resolved,
                        publicUpdates(deps_.incidents.publicEntries(inc.ID))};
}

HistoryPage PublicStatus::history(int64_t page) {
  HistoryPage out;
  out.Page = page;
  Listing<Incident> incidents = deps_.incidents.incidents();
  std::vector<const Incident*> shown;
  for (const Incident& inc : incidents.items) {
    if (inc.Public) shown.push_back(&inc);
  }
  std::stable_sort(shown.begin(), shown.end(), [](const Incident* a, const Incident* b) { return a->Created > b->Created; });
  out.Total = static_cast<int64_t>(shown.size());
  out.Pages = (out.Total + kHistoryPageSize - 1) / kHistoryPageSize;
  // A page far past the end must not overflow the offset.
  if (page > out.Pages) return out;
  const int64_t first = (page - 1) * kHistoryPageSize;
  for (int64_t i = first; i < out.Total && i < first + kHistoryPageSize; ++i) {
    out.Incidents.push_back(publicIncident(*shown[static_cast<size_t>(i)]));
  }
  return out;
}

Reply PublicStatus::historyJSON(const Request& req, Response& res) {
  auto page = parseHistoryPage(req.query("page"));
  if (!page) return page.error();
  res.set("Cache-Control", "max-age=60");
  return Ordered(history(*page));
}

platform::Result<Monitor> PublicStatus::badgeMonitor(const Request& req) {
  const std::string id = req.pathValue("monitor");
  auto listed = deps_.monitors.monitors();
  if (!listed) return tl::unexpected(listed.error());
  for (const Monitor& m : **listed) {
    // A monitor that is not on the status page gives the answer of one that
    // does not exist, so that its id tells nothing.
    if (m.ID == id) {
      if (m.Public && m.Enabled) return m;
      break;
    }
  }
  return platform::notFound();
}

namespace {

// The badge with its headers. A short cache time: README hosts fetch it
// through their own caches, and a status a minute old is still news.
Reply writeBadge(Response& res, const BadgeText& badge) {
  res.status = 200;
  res.set("Content-Type", "image/svg+xml; charset=utf-8");
  res.set("Cache-Control", "max-age=60");
  // Shown as an image on other sites; it runs nothing and loads nothing.
  res.set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
  res.body = badgeSVG(badge);
  return Reply::written();
}

// The days' checks and milliseconds added up.
DayCount totalOf(const std::vector<DayCount>& days) {
  DayCount sum;
  for (const DayCount& d : days) {
    sum.checks += d.checks;
    sum.fails += d.fails;
    sum.msSum += d.msSum;
  }
  return sum;
}

}  // namespace

Reply PublicStatus::statusBadgeSVG(const Request& req, Response& res) {
  auto m = badgeMonitor(req);
  if (!m) return m.error();
  // An unreadable state shows as pending, as on the status page.
  MonitorState state;
  if (auto stored = deps_.monitors.stateOf(m->ID); stored && *stored) state = **stored;
  return writeBadge(res, statusBadge(m->Name, state.Status));
}

Reply PublicStatus::uptimeBadgeSVG(const Request& req, Response& res) {
  auto days = parseBadgeDays(req.query("days"), 30);
  if (!days) return days.error();
  auto m = badgeMonitor(req);
  if (!m) return m.error();
  const DayCount sum = totalOf(deps_.monitors.dailyUptime(m->ID, *days, deps_.clock.now()));
  return writeBadge(res, uptimeBadge(m->Name, uptimeOf({{sum.checks, sum.fails}}), *days));
}

Reply PublicStatus::responseBadgeSVG(const Request& req, Response& res) {
  auto days = parseBadgeDays(req.query("days"), 30);
  if (!days) return days.error();
  auto m = badgeMonitor(req);
  if (!m) return m.error();
  int64_t average = -1;
  if (m->Kind != "heartbeat") {
    const DayCount sum = totalOf(deps_.monitors.dailyUptime(m->ID, *days, deps_.clock.now()));
    average = averageMs(sum.msSum, sum.checks);
  }
  return writeBadge(res, responseBadge(m->Name, average, *days));
}

// Runs on the connection's I/O thread: a reply already built is handed out
// at once; otherwise the request waits, holding no thread, for the build on
// the status area's own thread. Every reply shares the built bytes rather
// than copying them, so a thousand readers of one second hold one copy.
// Clients that accept gzip get the compressed form; either way the reply
// varies by Accept-Encoding, so that caches keep the two apart.
namespace {
// The built reply in the form the client takes.
void shareStatus(Response& res, const StatusCache::Body& body, bool gzip) {
  res.set("Content-Type", "application/json");
  if (gzip && !body->gzip.empty()) {
    res.set("Content-Encoding", "gzip");
    res.share(body, body->gzip);
  } else {
    res.share(body, body->json);
  }
}
}  // namespace

Reply PublicStatus::statusJSON(const Request& req, Response& res) {
  res.set("Cache-Control", "max-age=15");
  res.set("Vary", "Accept-Encoding");
  const bool gzip = platform::http::acceptsGzip(req.header("Accept-Encoding"));
  const int64_t second = deps_.clock.unixNow();
  // Nearly every request finds its second built: it is answered at once,
  // without the machinery of a later reply.
  if (StatusCache::Body body = cache_.ready(second)) {
    shareStatus(res, body, gzip);
    return Reply::written();
  }
  auto later = res.later();
  cache_.get(
      second,
      [later, gzip](StatusCache::Body body) {
        Response reply;
        shareStatus(reply, body, gzip);
        later->finish(std::move(reply));
      },
      [this](int64_t next) { buildStatus(next); });
  return Reply::written();
}

void PublicStatus::buildStatus(int64_t second) {
  tasks_.post([this, second] {
    Response built;
    writeJSON(built, 200, Ordered(statusData()));
    StatusReply reply{std::move(built.body), {}};
    // Built once a second and sent to every reader of that second: the
    // best level costs a few milliseconds here and saves bytes on each reply.
    if (auto packed = platform::http::gzip(reply.json, platform::http::GzipLevel::small)) {
      reply.gzip = std::move(*packed);
    } else {
      platform::logf("status: {}; the reply goes out uncompressed", packed.error().message);
    }
    cache_.built(second, std::make_shared<const StatusReply>(std::move(reply)),
                       [this](int64_t next) { buildStatus(next); });
  });
}

}  // namespace tolvern
