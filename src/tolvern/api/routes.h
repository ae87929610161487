// The route table's entry point: the areas whose handlers it names, the
// complete request handler built over them, the security headers every
// reply carries, and the handlers of the pages compiled into the executable.
#pragma once

#include <memory>

#include "platform/http.h"
#include "platform/result.h"
#include "platform/router.h"
#include "tolvern/access/access.h"
#include "tolvern/alerts/alerts.h"
#include "tolvern/analytics/analytics.h"
#include "tolvern/api/reply.h"
#include "tolvern/backup/backups.h"
#include "tolvern/incidents/incidents.h"
#include "tolvern/maintenance/maintenance.h"
#include "tolvern/monitor/monitors.h"
#include "tolvern/notify/notify.h"
#include "tolvern/oncall/escalation.h"
#include "tolvern/resources/resources.h"
#include "tolvern/status/public_status.h"
#include "tolvern/topics/topics.h"
#include "tolvern/update/update.h"

namespace tolvern {

// Every area a route calls; they outlive the router.
struct Areas {
  Access& access;
  Topics& topics;
  Notify& notify;
  Alerts& alerts;
  Escalation& escalation;
  Monitors& monitors;
  Incidents& incidents;
  PublicStatus& status;
  Analytics& analytics;
  Updates& updates;
  Resources& resources;
  Backups& backups;
  Maintenance& maintenance;
};

// The complete request handler. Fails on a duplicate or ambiguous pattern.
[[nodiscard]] platform::Result<std::shared_ptr<platform::http::Router>> Handler(const Areas& areas);

// Runs before routing on every request: the security headers.
void secureHeaders(const platform::http::Request& req, platform::http::Response& res);

// The pages compiled into the executable, and the health check.
Reply consoleHTTP(const platform::http::Request& req, platform::http::Response& res);
Reply statusPageHTTP(const platform::http::Request& req, platform::http::Response& res);
Reply healthHTTP(const platform::http::Request& req, platform::http::Response& res);
Reply serveTracker(const platform::http::Request& req, platform::http::Response& res);

}  // namespace tolvern
