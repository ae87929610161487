// The route table: every pattern, its access level and its handler, in the
// order of registration. A duplicate or ambiguous pattern stops start-up.
#include "tolvern/api/reply.h"
#include "tolvern/topics/topics.h"
#include "tolvern/server/server.h"
#include "web_files.h"

namespace tolvern {

using platform::http::Request;
using platform::http::Response;
using platform::http::RunOn;

namespace {

using PlainHandler = void (Server::*)(const Request&, Response&);
using UserHandler = Server::UserHandler;

struct Route {
  const char* pattern;
  Access access;
  PlainHandler plain;  // for open routes
  UserHandler user;    // for user and admin routes, behind the access check
  RunOn runOn;         // io only for handlers that never block
  // Only for telling 404 from 405: a value no route of this pattern could
  // serve (an invalid or reserved topic name) makes the path unknown.
  platform::http::WildcardCheck check = nullptr;
};

bool topicCheck(std::string_view, std::string_view value) { return validTopic(value); }

constexpr Route kRoutes[] = {
    {"GET /{$}", Access::open, &Server::consoleHTTP, nullptr, RunOn::io},
    {"GET /status", Access::open, &Server::statusPageHTTP, nullptr, RunOn::io},
    {"GET /healthz", Access::open, &Server::healthHTTP, nullptr, RunOn::io},
    {"GET /script.js", Access::open, &Server::serveTracker, nullptr, RunOn::io},
    {"GET /metrics", Access::open, &Server::metrics, nullptr, RunOn::worker},
    {"GET /api/v1/state", Access::open, &Server::getState, nullptr, RunOn::worker},
    {"POST /api/v1/setup", Access::open, &Server::setup, nullptr, RunOn::slow},
    {"POST /api/v1/login", Access::open, &Server::apiLogin, nullptr, RunOn::slow},
    {"POST /api/v1/logout", Access::open, &Server::logoutHTTP, nullptr, RunOn::worker},
    {"POST /{topic}", Access::user, nullptr, &Server::publishHTTP, RunOn::worker, topicCheck},
    {"PUT /{topic}", Access::user, nullptr, &Server::publishHTTP, RunOn::worker, topicCheck},
    {"GET /{topic}/sse", Access::user, nullptr, &Server::subscribeHTTP, RunOn::worker},
    {"GET /{topic}/json", Access::user, nullptr, &Server::subscribeHTTP, RunOn::worker},
    {"GET /api/v1/topics/{topic}/messages", Access::user, nullptr, &Server::historyHTTP, RunOn::worker},
    {"GET /api/v1/users", Access::user, nullptr, &Server::listUsersHTTP, RunOn::worker},
    {"POST /api/v1/users", Access::admin, nullptr, &Server::createUserHTTP, RunOn::slow},
    {"DELETE /api/v1/users/{id}", Access::admin, nullptr, &Server::deleteUser, RunOn::worker},
    {"POST /api/v1/users/{id}/password", Access::user, nullptr, &Server::passwordHTTP, RunOn::slow},
    {"GET /api/v1/apikeys", Access::user, nullptr, &Server::listKeys, RunOn::worker},
    {"POST /api/v1/apikeys", Access::user, nullptr, &Server::createKeyHTTP, RunOn::worker},
    {"DELETE /api/v1/apikeys/{id}", Access::user, nullptr, &Server::deleteKey, RunOn::worker},
    {"GET /api/v1/channels", Access::user, nullptr, &Server::listResource, RunOn::worker},
    {"POST /api/v1/channels", Access::admin, nullptr, &Server::createResource, RunOn::worker},
    {"PUT /api/v1/channels/{id}", Access::admin, nullptr, &Server::replaceResource, RunOn::worker},
    {"DELETE /api/v1/channels/{id}", Access::admin, nullptr, &Server::deleteResource, RunOn::worker},
    {"GET /api/v1/monitors", Access::user, nullptr, &Server::listResource, RunOn::worker},
    {"POST /api/v1/monitors", Access::admin, nullptr, &Server::createResource, RunOn::worker},
    {"PUT /api/v1/monitors/{id}", Access::admin, nullptr, &Server::replaceResource, RunOn::worker},
    {"DELETE /api/v1/monitors/{id}", Access::admin, nullptr, &Server::deleteResource, RunOn::worker},
    {"GET /api/v1/schedules", Access::user, nullptr, &Server::listResource, RunOn::worker},
    {"POST /api/v1/schedules", Access::admin, nullptr, &Server::createResource, RunOn::worker},
    {"PUT /api/v1/schedules/{id}", Access::admin, nullptr, &Server::replaceResource, RunOn::worker},
    {"DELETE /api/v1/schedules/{id}", Access::admin, nullptr, &Server::deleteResource, RunOn::worker},
    {"GET /api/v1/policies", Access::user, nullptr, &Server::listResource, RunOn::worker},
    {"POST /api/v1/policies", Access::admin, nullptr, &Server::createResource, RunOn::worker},
    {"PUT /api/v1/policies/{id}", Access::admin, nullptr, &Server::replaceResource, RunOn::worker},
    {"DELETE /api/v1/policies/{id}", Access::admin, nullptr, &Server::deleteResource, RunOn::worker},
    {"GET /api/v1/websites", Access::user, nullptr, &Server::listResource, RunOn::worker},
    {"POST /api/v1/websites", Access::admin, nullptr, &Server::createResource, RunOn::worker},
    {"PUT /api/v1/websites/{id}", Access::admin, nullptr, &Server::replaceResource, RunOn::worker},
    {"DELETE /api/v1/websites/{id}", Access::admin, nullptr, &Server::deleteResource, RunOn::worker},
    {"GET /api/v1/incidents", Access::user, nullptr, &Server::listIncidentsHTTP, RunOn::worker},
    {"POST /api/v1/incidents", Access::user, nullptr, &Server::declareHTTP, RunOn::worker},
    {"GET /api/v1/incidents/{id}", Access::user, nullptr, &Server::getIncidentHTTP, RunOn::worker},
    {"PATCH /api/v1/incidents/{id}", Access::user, nullptr, &Server::updateIncidentHTTP, RunOn::worker},
    {"POST /api/v1/incidents/{id}/comments", Access::user, nullptr, &Server::commentHTTP, RunOn::worker},
    {"POST /api/v1/incidents/{id}/postmortem-template", Access::user, nullptr, &Server::postmortemHTTP, RunOn::worker},
    {"DELETE /api/v1/incidents/{id}", Access::admin, nullptr, &Server::deleteIncidentHTTP, RunOn::worker},
    {"POST /api/v1/channels/{id}/test", Access::admin, nullptr, &Server::testChannelHTTP, RunOn::slow},
};

}  // namespace

platform::Result<std::shared_ptr<platform::http::Router>> Server::Handler() {
  auto router = std::make_shared<platform::http::Router>();
  for (const auto& r : kRoutes) {
    platform::http::Handler h;
    if (r.access == Access::open) {
      h = [this, fn = r.plain](const Request& req, Response& res) { (this->*fn)(req, res); };
    } else {
      h = auth(r.access, r.user);
    }
    if (auto added = router->handle(r.pattern, std::move(h), r.runOn, r.check); !added)
      return tl::unexpected(added.error());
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

void Server::consoleHTTP(const Request&, Response& res) { servePage(res, web::console_html); }

void Server::statusPageHTTP(const Request&, Response& res) { servePage(res, web::status_html); }

void Server::healthHTTP(const Request&, Response& res) {
  res.status = 200;
  res.body = "ok";
}

void Server::serveTracker(const Request&, Response& res) {
  res.status = 200;
  res.set("Content-Type", "application/javascript; charset=utf-8");
  res.set("Cache-Control", "public, max-age=3600");
  res.set("Access-Control-Allow-Origin", "*");
  res.body = std::string(web::script_js);
}

}  // namespace tolvern
