// The status area: what the public and an outside collector may see. GET
// /status.json, the one data source of the public status page (the public,
// enabled monitors with their group, state, 90 daily pairs and average
// responses, the public incidents that are open or were resolved within 14
// days with their public entries, and one verdict), built at most once a
// second on the area's own thread; GET /status/history.json, every public
// incident a page at a time; the badges of a public monitor under
// /badge/{monitor}/; and GET /metrics, a handful of gauges in the
// Prometheus text format behind a bearer token of its own. The reply
// records and the pieces they are built from are status.h's, the badges'
// texts and drawing badge.h's.
//
// Maintenance on the page: a window is shown (title, description, start,
// end) while in force and from seven days before each span, when it covers
// every monitor or at least one published one; a published monitor that a
// window in force covers shows "maintenance" instead of its state.
#pragma once

#include <cstdint>
#include <string>

#include "platform/clock.h"
#include "platform/http.h"
#include "platform/tasks.h"
#include "tolvern/alerts/alerts.h"
#include "tolvern/api/reply.h"
#include "tolvern/incidents/incidents.h"
#include "tolvern/maintenance/maintenance.h"
#include "tolvern/monitor/monitors.h"
#include "tolvern/notify/notify.h"
#include "tolvern/status/status.h"

namespace tolvern {

class PublicStatus {
 public:
  struct Deps {
    const platform::Clock& clock;
    Monitors& monitors;
    Incidents& incidents;
    Alerts& alerts;  // the counts of the metrics
    Notify& notify;  // the deliveries of the metrics
    std::string metricsToken;  // empty: no metrics
    Maintenance* maintenance = nullptr;  // absent: no window is shown
  };
  explicit PublicStatus(Deps deps) : deps_(std::move(deps)) {}
  ~PublicStatus() { tasks_.stop(); }
  PublicStatus(const PublicStatus&) = delete;
  PublicStatus& operator=(const PublicStatus&) = delete;

  // The status data read afresh; what cannot be read is left out.
  StatusData statusData();
  // Builds the reply of `second` on the status thread and hands it to the
  // cache's waiters.
  void buildStatus(int64_t second);
  // One page of the public incidents, newest declaration first; a page
  // past the last is empty. What cannot be read is left out.
  HistoryPage history(int64_t page);
  // The gauges, read afresh; failed reads count as nothing.
  MetricsData metricsData();

  // Ends the status thread, after the build under way.
  void stop() { tasks_.stop(); }

  // GET /status.json, never an error.
  Reply statusJSON(const platform::http::Request& req, platform::http::Response& res);
  // GET /metrics behind the metrics token.
  Reply metrics(const platform::http::Request& req, platform::http::Response& res);
  // GET /status/history.json?page=N (from 1, the default).
  Reply historyJSON(const platform::http::Request& req, platform::http::Response& res);
  // GET /badge/{monitor}/status.svg, uptime.svg and response.svg (the last
  // two over ?days=1..90, 30 by default), {monitor} being the monitor's id:
  // for a public, enabled monitor only; any other id, known or not, is the
  // same 404.
  Reply statusBadgeSVG(const platform::http::Request& req, platform::http::Response& res);
  Reply uptimeBadgeSVG(const platform::http::Request& req, platform::http::Response& res);
  Reply responseBadgeSVG(const platform::http::Request& req, platform::http::Response& res);

 private:
  // The record the public sees of a public incident.
  PublicIncident publicIncident(const Incident& inc);
  // The public, enabled monitor of a badge's path; not found otherwise.
  platform::Result<Monitor> badgeMonitor(const platform::http::Request& req);

  Deps deps_;
  StatusCache cache_;
  // The one thread that builds the status reply, at most once a second.
  platform::JobQueue tasks_;
};

}  // namespace tolvern
