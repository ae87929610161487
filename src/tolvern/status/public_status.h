// The status area: what the public and an outside collector may see. GET
// /status.json, the one data source of the public status page (the public,
// enabled monitors with their state and 90 daily pairs, the public
// incidents that are open or were resolved within 14 days, and one verdict),
// built at most once a second on the area's own thread; and GET /metrics, a
// handful of gauges in the Prometheus text format behind a bearer token of
// its own. The reply records and the pieces they are built from are
// status.h's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/http.h"
#include "platform/tasks.h"
#include "tolvern/alerts/alerts.h"
#include "tolvern/api/reply.h"
#include "tolvern/incidents/incidents.h"
#include "tolvern/monitor/monitors.h"
#include "tolvern/status/status.h"

namespace tolvern {

class PublicStatus {
 public:
  struct Deps {
    const platform::Clock& clock;
    Monitors& monitors;
    Incidents& incidents;
    Alerts& alerts;  // the counts of the metrics
    std::string metricsToken;  // empty: no metrics
  };
  explicit PublicStatus(Deps deps) : deps_(std::move(deps)) {}
  ~PublicStatus() { tasks_.stop(); }
  PublicStatus(const PublicStatus&) = delete;
  PublicStatus& operator=(const PublicStatus&) = delete;

  // The status data read afresh; what cannot be read is left out.
  StatusData statusData();
  // The published incidents the status data lists at `at` (Unix seconds):
  // public, and open or resolved within 14 days, newest declaration first,
  // read afresh; what cannot be read is left out.
  std::vector<ShownIncident> shownIncidents(int64_t at);
  // Builds the reply of `second` on the status thread and hands it to the
  // cache's waiters.
  void buildStatus(int64_t second);
  // The gauges, read afresh; failed reads count as nothing.
  MetricsData metricsData();

  // Ends the status thread, after the build under way.
  void stop() { tasks_.stop(); }

  // GET /status.json, never an error.
  Reply statusJSON(const platform::http::Request& req, platform::http::Response& res);
  // GET /metrics behind the metrics token.
  Reply metrics(const platform::http::Request& req, platform::http::Response& res);

 private:
  Deps deps_;
  StatusCache cache_;
  // The one thread that builds the status reply, at most once a second.
  platform::JobQueue tasks_;
};

}  // namespace tolvern
