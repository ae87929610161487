// The route table: every pattern, its access level and its handler, in the
// order of registration. A duplicate or ambiguous pattern stops start-up.
#include "tolvern/api/reply.h"
#include "tolvern/server.h"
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
};

constexpr Route kRoutes[] = {
    {"GET /{$}", Access::open, &Server::consoleHTTP, nullptr, RunOn::io},
    {"GET /status", Access::open, &Server::statusPageHTTP, nullptr, RunOn::io},
    {"GET /healthz", Access::open, &Server::healthHTTP, nullptr, RunOn::io},
    {"GET /script.js", Access::open, &Server::serveTracker, nullptr, RunOn::io},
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
    if (auto added = router->handle(r.pattern, std::move(h), r.runOn); !added) return tl::unexpected(added.error());
  }
  return router;
}

void Server::secureHeaders(const Request&, Response& res) {
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  res.set("X-Frame-Options", "DENY");
  res.set("Content-Security-Policy",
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
