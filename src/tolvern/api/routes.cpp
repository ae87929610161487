// The route table: every pattern, its access level and its handler, in the
// order of registration. A duplicate or ambiguous pattern stops start-up.
#include <fmt/format.h>

#include "tolvern/api/reply.h"
#include "tolvern/resources/resources.h"
#include "tolvern/server/server.h"
#include "tolvern/topics/topics.h"
#include "web_files.h"

namespace tolvern {

using platform::http::Request;
using platform::http::Response;
using platform::http::RunOn;

namespace {

using PlainHandler = Reply (Server::*)(const Request&, Response&);
using UserHandler = Reply (Server::*)(const Request&, Response&, const User&);

// One row of the table. Rows are made only by the named constructors, whose
// types say which handler a row takes: an open row a plain handler, a user or
// administrator row a handler of the signed-in user, so a wrong row does not
// compile. `resources` stands for the four routes of a configuration kind,
// registered with the kind bound in.
class Route {
 public:
  static constexpr Route open(const char* pattern, PlainHandler h, RunOn runOn) {
    return Route(pattern, Access::open, h, nullptr, runOn, nullptr);
  }
  static constexpr Route user(const char* pattern, UserHandler h, RunOn runOn,
                              platform::http::WildcardCheck check = nullptr) {
    return Route(pattern, Access::user, nullptr, h, runOn, check);
  }
  static constexpr Route admin(const char* pattern, UserHandler h, RunOn runOn) {
    return Route(pattern, Access::admin, nullptr, h, runOn, nullptr);
  }
  // List for users; create, replace and delete for administrators.
  static constexpr Route resources(const char* plural) {
    Route r(plural, Access::user, nullptr, nullptr, RunOn::worker, nullptr);
    r.resources_ = true;
    return r;
  }

  const char* pattern;  // the plural name for a resources row
  Access access;
  PlainHandler plain;  // open rows only
  UserHandler user_;   // user and admin rows only
  RunOn runOn;         // io only for handlers that never block
  // Only for telling 404 from 405: a value no route of this pattern could
  // serve (an invalid or reserved topic name) makes the path unknown.
  platform::http::WildcardCheck check;
  bool resources_ = false;

 private:
  constexpr Route(const char* p, Access a, PlainHandler ph, UserHandler uh, RunOn r,
                  platform::http::WildcardCheck c)
      : pattern(p), access(a), plain(ph), user_(uh), runOn(r), check(c) {}
};

bool topicCheck(std::string_view, std::string_view value) { return validTopic(value); }

constexpr auto io = RunOn::io;
constexpr auto worker = RunOn::worker;
constexpr auto slow = RunOn::slow;

constexpr Route kRoutes[] = {
    Route::open("GET /{$}", &Server::consoleHTTP, io),
    Route::open("GET /status", &Server::statusPageHTTP, io),
    Route::open("GET /healthz", &Server::healthHTTP, io),
    Route::open("GET /script.js", &Server::serveTracker, io),
    Route::open("GET /status.json", &Server::statusJSON, io),
    Route::open("GET /metrics", &Server::metrics, worker),
    Route::open("GET /api/v1/state", &Server::getState, worker),
    Route::open("POST /api/v1/setup", &Server::setup, slow),
    Route::open("POST /api/v1/login", &Server::apiLogin, slow),
    Route::open("POST /api/v1/logout", &Server::logoutHTTP, worker),
    Route::user("POST /{topic}", &Server::publishHTTP, worker, topicCheck),
    Route::user("PUT /{topic}", &Server::publishHTTP, worker, topicCheck),
    Route::user("GET /{topic}/sse", &Server::subscribeHTTP, worker),
    Route::user("GET /{topic}/json", &Server::subscribeHTTP, worker),
    Route::user("GET /api/v1/topics/{topic}/messages", &Server::historyHTTP, worker),
    Route::user("GET /api/v1/users", &Server::listUsersHTTP, worker),
    Route::admin("POST /api/v1/users", &Server::createUserHTTP, slow),
    Route::admin("DELETE /api/v1/users/{id}", &Server::deleteUser, worker),
    Route::user("POST /api/v1/users/{id}/password", &Server::passwordHTTP, slow),
    Route::user("GET /api/v1/apikeys", &Server::listKeys, worker),
    Route::user("POST /api/v1/apikeys", &Server::createKeyHTTP, worker),
    Route::user("DELETE /api/v1/apikeys/{id}", &Server::deleteKey, worker),
    Route::resources("channels"),
    Route::resources("monitors"),
    Route::resources("schedules"),
    Route::resources("policies"),
    Route::resources("websites"),
    Route::admin("POST /api/v1/channels/{id}/test", &Server::testChannelHTTP, worker),
    Route::open("GET /api/v1/hb/{token}", &Server::heartbeatHTTP, worker),
    Route::open("POST /api/v1/hb/{token}", &Server::heartbeatHTTP, worker),
    Route::user("GET /api/v1/monitors/{id}/checks", &Server::checksHTTP, worker),
    Route::user("GET /api/v1/monitor-states", &Server::monitorStatesHTTP, worker),
    Route::user("GET /api/v1/alerts", &Server::listAlertsHTTP, worker),
    Route::user("POST /api/v1/alerts", &Server::inboundAlert, worker),
    Route::user("GET /api/v1/alerts/{id}", &Server::getAlertHTTP, worker),
    Route::user("POST /api/v1/alerts/{id}/ack", &Server::ackAlertHTTP, worker),
    Route::user("POST /api/v1/alerts/{id}/resolve", &Server::resolveAlertHTTP, worker),
    Route::user("POST /api/v1/alerts/{id}/snooze", &Server::snoozeAlertHTTP, worker),
    Route::user("POST /api/v1/integrations/alertmanager", &Server::alertmanager, worker),
    Route::user("GET /api/v1/oncall", &Server::onCallNow, worker),
    // The status may wait up to 8 s on the release server.
    Route::admin("GET /api/v1/system/update", &Server::updateStatus, slow),
    Route::admin("POST /api/v1/system/update", &Server::updateApply, worker),
    Route::user("GET /api/v1/incidents", &Server::listIncidents, worker),
    Route::user("POST /api/v1/incidents", &Server::declareHTTP, worker),
    Route::user("GET /api/v1/incidents/{id}", &Server::getIncident, worker),
    Route::user("PATCH /api/v1/incidents/{id}", &Server::updateIncidentHTTP, worker),
    Route::user("POST /api/v1/incidents/{id}/comments", &Server::commentHTTP, worker),
    Route::user("POST /api/v1/incidents/{id}/postmortem-template", &Server::postmortemHTTP, worker),
    Route::admin("DELETE /api/v1/incidents/{id}", &Server::deleteIncidentHTTP, worker),
    Route::open("POST /api/send", &Server::collect, worker),
    Route::open("OPTIONS /api/send", &Server::collect, io),
    // Dashboards read up to 90 days of hits: long work, kept off the workers.
    Route::user("GET /api/v1/websites/{id}/stats", &Server::websiteStatsHandler, slow),
    Route::user("GET /api/v1/website-summary", &Server::websiteSummary, slow),
};

using ResourceHandler = Reply (*)(Server&, const ResourceKind&, const Request&);

struct ResourceRoute {
  const char* method;
  const char* suffix;  // after "/api/v1/{plural}"
  Access access;
  ResourceHandler handler;
};

constexpr ResourceRoute kResourceRoutes[] = {
    {"GET", "", Access::user, &listResource},
    {"POST", "", Access::admin, &createResource},
    {"PUT", "/{id}", Access::admin, &replaceResource},
    {"DELETE", "/{id}", Access::admin, &deleteResource},
};

}  // namespace

platform::Result<std::shared_ptr<platform::http::Router>> Server::Handler() {
  auto router = std::make_shared<platform::http::Router>();
  auto add = [&](const std::string& pattern, platform::http::Handler h, RunOn runOn,
                 platform::http::WildcardCheck check) -> platform::Status {
    return router->handle(pattern, std::move(h), runOn, check);
  };
  for (const auto& r : kRoutes) {
    platform::Status added;
    if (r.resources_) {
      const ResourceKind* kind = resourceKind(r.pattern);
      if (kind == nullptr) return platform::invalid(std::string("no resource kind ") + r.pattern);
      for (const auto& rr : kResourceRoutes) {
        UserFn fn = [this, kind, h = rr.handler](const Request& req, Response&, const User&) {
          return h(*this, *kind, req);
        };
        added = add(fmt::format("{} /api/v1/{}{}", rr.method, r.pattern, rr.suffix), auth(rr.access, std::move(fn)),
                    r.runOn, nullptr);
        if (!added) break;
      }
    } else if (r.access == Access::open) {
      added = add(r.pattern, [this, fn = r.plain](const Request& req, Response& res) { answer(res, (this->*fn)(req, res)); },
                  r.runOn, r.check);
    } else {
      UserFn fn = [this, h = r.user_](const Request& req, Response& res, const User& u) { return (this->*h)(req, res, u); };
      added = add(r.pattern, auth(r.access, std::move(fn)), r.runOn, r.check);
    }
    if (!added) return tl::unexpected(added.error());
  }
  return router;
}

void Server::secureHeaders(const Request&, Response& res) {
  // Added first, before any handler runs; a handler may still override them.
  res.headers.add("X-Content-Type-Options", "nosniff");
  res.headers.add("Referrer-Policy", "no-referrer");
  res.headers.add("X-Frame-Options", "DENY");
  res.headers.add("Content-Security-Policy",
                  "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; "
                  "connect-src 'self'; img-src 'self' data:");
}

Reply Server::consoleHTTP(const Request&, Response& res) {
  servePage(res, web::console_html);
  return Reply::written();
}

Reply Server::statusPageHTTP(const Request&, Response& res) {
  servePage(res, web::status_html);
  return Reply::written();
}

Reply Server::healthHTTP(const Request&, Response& res) {
  res.status = 200;
  res.body = "ok";
  return Reply::written();
}

Reply Server::serveTracker(const Request&, Response& res) {
  res.status = 200;
  res.set("Content-Type", "application/javascript; charset=utf-8");
  res.set("Cache-Control", "public, max-age=3600");
  res.set("Access-Control-Allow-Origin", "*");
  res.body = std::string(web::script_js);
  return Reply::written();
}

}  // namespace tolvern
