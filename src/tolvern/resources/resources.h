// The configuration resources: channels, monitors, schedules, policies,
// websites and maintenance windows, each a kind with the same four routes under "/api/v1/" and its
// plural name. The route table registers the four rows of a kind with the
// kind bound in (api/routes.cpp), so a handler never reads the kind from the
// path. The same kinds make up the configuration document (config.h), which
// /api/v1/config exports and imports.
#pragma once

#include <string_view>

#include "platform/clock.h"
#include "platform/http.h"
#include "tolvern/access/user.h"
#include "tolvern/analytics/analytics.h"
#include "tolvern/api/reply.h"
#include "tolvern/monitor/monitors.h"
#include "tolvern/store/store.h"

namespace tolvern {

struct ResourceKind;

// The kind of that plural name ("channels"); null when there is none.
const ResourceKind* resourceKind(std::string_view plural);

class Resources {
 public:
  struct Deps {
    Store& store;
    const platform::Clock& clock;
    Monitors& monitors;    // a monitor's data goes with it
    Analytics& analytics;  // a website's hits go with it
  };
  explicit Resources(Deps deps) : deps_(deps) {}

  // GET /api/v1/{plural}: every record of the kind.
  Reply listResource(const ResourceKind& kind, const platform::http::Request& req);
  // POST /api/v1/{plural}: a new record from the body.
  Reply createResource(const ResourceKind& kind, const platform::http::Request& req);
  // PUT /api/v1/{plural}/{id}: replaces an existing record.
  Reply replaceResource(const ResourceKind& kind, const platform::http::Request& req);
  // DELETE /api/v1/{plural}/{id}: the record and the data that belongs to it.
  Reply deleteResource(const ResourceKind& kind, const platform::http::Request& req);

  // GET /api/v1/config: the configuration document (config.cpp);
  // ?secrets=omit leaves the channels' targets out.
  Reply exportConfigHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  // POST /api/v1/config: imports the document in the body, or with
  // ?dryRun=1 only reports what the import would do. Invalid items answer 400
  // with the report, each of them named.
  Reply importConfigHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);

 private:
  Deps deps_;
};

}  // namespace tolvern
