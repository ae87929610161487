// GET /status.json: the one data source of the public status page. It needs
// no sign-in and shows only what operators published: the public, enabled
// monitors with their state and 90 daily pairs, the public incidents that are
// open or were resolved within 14 days, and one verdict. It never answers
// with an error: what cannot be read is left out or read as empty.
#include "tolvern/status/status.h"

#include <algorithm>

#include "platform/gzip.h"
#include "platform/log.h"
#include "tolvern/incidents/incident.h"
#include "tolvern/monitor/monitor.h"
#include "tolvern/monitor/state.h"
#include "tolvern/server/server.h"

namespace tolvern {

using platform::http::Request;
using platform::http::Response;
using platform::json::Ordered;

void to_json(Ordered& j, const PublicMonitor& m) {
  j = Ordered::object();
  j["name"] = m.Name;
  j["status"] = m.Status;
  j["uptime"] = m.Uptime;
  j["since"] = m.Since;
  j["days"] = m.Days;
}

void to_json(Ordered& j, const PublicIncident& i) {
  j = Ordered::object();
  j["title"] = i.Title;
  j["status"] = i.Status;
  j["severity"] = i.Severity;
  j["created"] = i.Created;
  j["resolved"] = i.Resolved;
  j["updates"] = i.Updates;
}

void to_json(Ordered& j, const StatusData& d) {
  j = Ordered::object();
  j["monitors"] = d.Monitors;
  j["incidents"] = d.Incidents;
  j["overall"] = d.Overall;
  j["today"] = d.Today;
}

double uptimeOf(const std::vector<std::array<int64_t, 2>>& days) {
  int64_t checks = 0, fails = 0;
  for (const auto& [c, f] : days) {
    checks += c;
    fails += f;
  }
  if (checks < 1) return -1;
  return static_cast<double>(checks - fails) * 100 / static_cast<double>(checks);
}

std::string overallOf(const StatusData& data) {
  for (const auto& m : data.Monitors) {
    if (m.Status == "down") return "outage";
  }
  for (const auto& i : data.Incidents) {
    if (i.Status != "resolved") return "degraded";
  }
  return "operational";
}

std::vector<Event> publicUpdates(const std::vector<Event>& timeline) {
  std::vector<Event> out;
  for (const Event& e : timeline) {
    if (e.Kind != "declared" && e.Kind != "update") continue;
    out.push_back(Event{e.Time, e.Kind, "", e.Text});
  }
  return out;
}

void StatusCache::get(int64_t second, Done done, const Start& start) {
  std::unique_lock lock(mu_);
  if (body_ && second_ == second) {
    Body body = body_;
    lock.unlock();
    return done(std::move(body));
  }
  waiters_.push_back(Waiter{second, std::move(done)});
  if (building_) return;
  building_ = true;
  lock.unlock();
  start(second);
}

void StatusCache::built(int64_t second, Body body, const Start& start) {
  std::vector<Waiter> served;
  int64_t next = std::numeric_limits<int64_t>::min();
  {
    std::lock_guard lock(mu_);
    body_ = body;
    second_ = second;
    std::vector<Waiter> later;
    for (auto& w : waiters_) {
      if (w.second <= second) {
        served.push_back(std::move(w));
      } else {
        next = std::max(next, w.second);
        later.push_back(std::move(w));
      }
    }
    waiters_ = std::move(later);
    building_ = !waiters_.empty();
  }
  for (auto& w : served) w.done(body);
  if (next != std::numeric_limits<int64_t>::min()) start(next);
}

StatusData Server::statusData() {
  StatusData out;
  // One moment for the whole reply, so that "today" and the last of the
  // days agree even when a build spans midnight.
  const Time at = now();
  const int64_t atS = std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count();
  out.Today = utcDate(atS);

  // The monitor area's list, each stored body decoded once, and every state
  // in one read; a failed read shows no monitor, a missing state the
  // defaults.
  auto listed = monitors_.monitors(*st_);
  const std::vector<Monitor> none;
  auto states = monitorData_.readAll();
  for (const Monitor& m : listed && *listed ? **listed : none) {
    if (!m.Public || !m.Enabled) continue;
    MonitorState state;
    if (states) {
      if (auto it = states->find(m.ID); it != states->end()) state = it->second;
    }
    PublicMonitor pub{m.Name, state.Status, -1, state.Since, {}};
    for (const DayCount& d : dailyUptime(m.ID, 90, at)) pub.Days.push_back({d.checks, d.fails});
    pub.Uptime = uptimeOf(pub.Days);
    out.Monitors.push_back(std::move(pub));
  }

  Listing<Incident> incidents = listOf<Incident>(*st_, "incident");
  std::stable_sort(incidents.items.begin(), incidents.items.end(),
                   [](const Incident& a, const Incident& b) { return a.Created > b.Created; });
  // Resolved incidents stay listed for 14 calendar days; one resolved exactly
  // at the cut-off is still shown. Without a cut-off (a time the calendar
  // cannot give) none is dropped.
  const auto cutoff = localDaysBefore(static_cast<std::time_t>(atS), 14);
  for (const Incident& inc : incidents.items) {
    if (!inc.Public) continue;
    if (inc.Status == "resolved" && cutoff && inc.Resolved < *cutoff) continue;
    out.Incidents.push_back(PublicIncident{inc.Title, inc.Status, inc.Severity, inc.Created, inc.Resolved,
                                           publicUpdates(st_->events("incident", inc.ID))});
  }
  out.Overall = overallOf(out);
  return out;
}

// Runs on the connection's I/O thread: a reply already built is copied out
// at once; otherwise the request waits, holding no thread, for the build on
// the status area's own thread. Clients that accept gzip get the compressed
// copy; either way the reply varies by Accept-Encoding, so that caches keep
// the two apart.
Reply Server::statusJSON(const Request& req, Response& res) {
  res.set("Cache-Control", "max-age=15");
  res.set("Vary", "Accept-Encoding");
  const bool gzip = platform::http::acceptsGzip(req.header("Accept-Encoding"));
  auto later = res.later();
  statusCache_.get(
      unixNow(),
      [later, gzip](StatusCache::Body body) {
        Response reply;
        reply.set("Content-Type", "application/json");
        if (gzip && !body->gzip.empty()) {
          reply.set("Content-Encoding", "gzip");
          reply.body = body->gzip;
        } else {
          reply.body = body->json;
        }
        later->finish(std::move(reply));
      },
      [this](int64_t second) { buildStatus(second); });
  return Reply::written();
}

void Server::buildStatus(int64_t second) {
  statusTasks_.post([this, second] {
    Response built;
    writeJSON(built, 200, Ordered(statusData()));
    StatusReply reply{std::move(built.body), {}};
    if (auto packed = platform::http::gzip(reply.json)) {
      reply.gzip = std::move(*packed);
    } else {
      platform::logf("status: {}; the reply goes out uncompressed", packed.error().message);
    }
    statusCache_.built(second, std::make_shared<const StatusReply>(std::move(reply)),
                       [this](int64_t next) { buildStatus(next); });
  });
}

}  // namespace tolvern
