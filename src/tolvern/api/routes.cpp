// The route table: every pattern, its access level and its handler, in the
// order of registration. A duplicate or ambiguous pattern stops start-up.
#include "tolvern/api/routes.h"

#include <fmt/format.h>

#include <concepts>
#include <type_traits>

#include "web_files.h"

namespace tolvern {

using platform::http::Request;
using platform::http::Response;
using platform::http::RunOn;

namespace {

using Level = Access::Level;
using PlainFn = Reply (*)(const Areas&, const Request&, Response&);
using UserFn = Reply (*)(const Areas&, const Request&, Response&, const User&);

// The area of a handler's class.
template <class C>
C& areaOf(const Areas& a) {
  if constexpr (std::is_same_v<C, Access>) return a.access;
  if constexpr (std::is_same_v<C, Topics>) return a.topics;
  if constexpr (std::is_same_v<C, Notify>) return a.notify;
  if constexpr (std::is_same_v<C, Alerts>) return a.alerts;
  if constexpr (std::is_same_v<C, Escalation>) return a.escalation;
  if constexpr (std::is_same_v<C, Monitors>) return a.monitors;
  if constexpr (std::is_same_v<C, Incidents>) return a.incidents;
  if constexpr (std::is_same_v<C, PublicStatus>) return a.status;
  if constexpr (std::is_same_v<C, Analytics>) return a.analytics;
  if constexpr (std::is_same_v<C, Updates>) return a.updates;
  if constexpr (std::is_same_v<C, Resources>) return a.resources;
  if constexpr (std::is_same_v<C, Backups>) return a.backups;
  if constexpr (std::is_same_v<C, Maintenance>) return a.maintenance;
}

template <class T>
struct MemberOf;
template <class C, class R, class... Args>
struct MemberOf<R (C::*)(Args...)> {
  using type = C;
};

template <auto H>
using ClassOf = typename MemberOf<decltype(H)>::type;

// A handler of the signature an open row takes: a member of an area, or a
// free function, of the request alone.
template <auto H>
concept PlainHandler =
    (std::is_member_function_pointer_v<decltype(H)> &&
     std::is_invocable_r_v<Reply, decltype(H), ClassOf<H>&, const Request&, Response&>) ||
    (std::is_pointer_v<decltype(H)> && std::is_invocable_r_v<Reply, decltype(H), const Request&, Response&>);
// A handler of the signed-in user: a member of an area.
template <auto H>
concept UserHandler = std::is_member_function_pointer_v<decltype(H)> &&
                      std::is_invocable_r_v<Reply, decltype(H), ClassOf<H>&, const Request&, Response&, const User&>;

template <auto H>
Reply callPlain(const Areas& a, const Request& q, Response& r) {
  if constexpr (std::is_member_function_pointer_v<decltype(H)>) {
    return (areaOf<ClassOf<H>>(a).*H)(q, r);
  } else {
    return H(q, r);
  }
}

template <auto H>
Reply callUser(const Areas& a, const Request& q, Response& r, const User& u) {
  return (areaOf<ClassOf<H>>(a).*H)(q, r, u);
}

// One row of the table. Rows are made only by the named constructors, whose
// template argument is the handler (a member of the area it belongs to): an
// open row takes a handler of the request alone, a user or administrator row
// a handler of the signed-in user, so a wrong row does not compile.
// `resources` stands for the four routes of a configuration kind, registered
// with the kind bound in.
class Route {
 public:
  template <auto H>
    requires PlainHandler<H>
  static constexpr Route open(const char* pattern, RunOn runOn) {
    return Route(pattern, Level::open, &callPlain<H>, nullptr, runOn, nullptr);
  }
  template <auto H>
    requires UserHandler<H>
  static constexpr Route user(const char* pattern, RunOn runOn, platform::http::WildcardCheck check = nullptr) {
    return Route(pattern, Level::user, nullptr, &callUser<H>, runOn, check);
  }
  // Also for a session that must still turn two-factor sign-in on.
  template <auto H>
    requires UserHandler<H>
  static constexpr Route enrol(const char* pattern, RunOn runOn) {
    return Route(pattern, Level::enrol, nullptr, &callUser<H>, runOn, nullptr);
  }
  template <auto H>
    requires UserHandler<H>
  static constexpr Route admin(const char* pattern, RunOn runOn) {
    return Route(pattern, Level::admin, nullptr, &callUser<H>, runOn, nullptr);
  }
  // The row with request bodies read up to `bytes` instead of the server's
  // 1 MiB.
  constexpr Route bodyUpTo(size_t bytes) const {
    Route r = *this;
    r.maxBody = bytes;
    return r;
  }
  // List for users; create, replace and delete for administrators.
  static constexpr Route resources(const char* plural) {
    Route r(plural, Level::user, nullptr, nullptr, RunOn::worker, nullptr);
    r.resources_ = true;
    return r;
  }

  const char* pattern;  // the plural name for a resources row
  Level access;
  PlainFn plain;   // open rows only
  UserFn user_;    // user and admin rows only
  RunOn runOn;     // io only for handlers that never block
  // Only for telling 404 from 405: a value no route of this pattern could
  // serve (an invalid or reserved topic name) makes the path unknown.
  platform::http::WildcardCheck check;
  size_t maxBody = 0;  // 0: the server's limit
  bool resources_ = false;

 private:
  constexpr Route(const char* p, Level a, PlainFn ph, UserFn uh, RunOn r, platform::http::WildcardCheck c)
      : pattern(p), access(a), plain(ph), user_(uh), runOn(r), check(c) {}
};

bool topicCheck(std::string_view, std::string_view value) { return validTopic(value); }

constexpr auto io = RunOn::io;
constexpr auto worker = RunOn::worker;
constexpr auto password = RunOn::password;
constexpr auto slow = RunOn::slow;

constexpr Route kRoutes[] = {
    Route::open<&consoleHTTP>("GET /{$}", io),
    Route::open<&statusPageHTTP>("GET /status", io),
    Route::open<&healthHTTP>("GET /healthz", io),
    Route::open<&serveTracker>("GET /script.js", io),
    Route::open<&PublicStatus::statusJSON>("GET /status.json", io),
    Route::open<&PublicStatus::metrics>("GET /metrics", worker),
    Route::open<&PublicStatus::historyJSON>("GET /status/history.json", worker),
    Route::open<&PublicStatus::statusBadgeSVG>("GET /badge/{monitor}/status.svg", worker),
    Route::open<&PublicStatus::uptimeBadgeSVG>("GET /badge/{monitor}/uptime.svg", worker),
    Route::open<&PublicStatus::responseBadgeSVG>("GET /badge/{monitor}/response.svg", worker),
    Route::open<&Access::getState>("GET /api/v1/state", worker),
    Route::open<&Access::setup>("POST /api/v1/setup", password),
    Route::open<&Access::apiLogin>("POST /api/v1/login", password),
    Route::open<&Access::logoutHTTP>("POST /api/v1/logout", worker),
    Route::user<&Topics::publishHTTP>("POST /{topic}", worker, topicCheck),
    Route::user<&Topics::publishHTTP>("PUT /{topic}", worker, topicCheck),
    Route::user<&Topics::subscribeHTTP>("GET /{topic}/sse", worker),
    Route::user<&Topics::subscribeHTTP>("GET /{topic}/json", worker),
    Route::user<&Topics::historyHTTP>("GET /api/v1/topics/{topic}/messages", worker),
    Route::user<&Access::listUsersHTTP>("GET /api/v1/users", worker),
    Route::admin<&Access::createUserHTTP>("POST /api/v1/users", password),
    Route::admin<&Access::deleteUser>("DELETE /api/v1/users/{id}", worker),
    Route::user<&Access::passwordHTTP>("POST /api/v1/users/{id}/password", password),
    Route::user<&Access::listKeys>("GET /api/v1/apikeys", worker),
    Route::user<&Access::createKeyHTTP>("POST /api/v1/apikeys", worker),
    Route::user<&Access::deleteKey>("DELETE /api/v1/apikeys/{id}", worker),
    // Two-factor sign-in: the enrolment is open to a session that must turn
    // it on before anything else.
    Route::enrol<&Access::totpStatusHTTP>("GET /api/v1/account/totp", worker),
    Route::enrol<&Access::startTOTPHTTP>("POST /api/v1/account/totp", worker),
    Route::enrol<&Access::confirmTOTPHTTP>("POST /api/v1/account/totp/confirm", worker),
    Route::user<&Access::disableTOTPHTTP>("POST /api/v1/account/totp/disable", worker),
    Route::admin<&Access::resetTOTPHTTP>("DELETE /api/v1/users/{id}/totp", worker),
    Route::admin<&Access::accessSettings>("GET /api/v1/settings/access", worker),
    Route::admin<&Access::setAccessSettings>("PUT /api/v1/settings/access", worker),
    Route::user<&Access::listSessionsHTTP>("GET /api/v1/account/sessions", worker),
    Route::user<&Access::endSessionHTTP>("DELETE /api/v1/account/sessions/{id}", worker),
    Route::resources("channels"),
    Route::resources("monitors"),
    Route::resources("schedules"),
    Route::resources("policies"),
    Route::resources("websites"),
    Route::resources("maintenance"),
    Route::user<&Maintenance::calendarHTTP>("GET /api/v1/maintenance-calendar", worker),
    Route::admin<&Notify::testChannelHTTP>("POST /api/v1/channels/{id}/test", worker),
    Route::user<&Notify::deliveriesHTTP>("GET /api/v1/channels/{id}/deliveries", worker),
    Route::admin<&Resources::exportConfigHTTP>("GET /api/v1/config", worker),
    Route::admin<&Resources::importConfigHTTP>("POST /api/v1/config", worker),
    // The copy takes as long as the database is large; its pieces are read
    // on the backup area's own thread.
    Route::admin<&Backups::backupHTTP>("GET /api/v1/backup", slow),
    Route::open<&Monitors::heartbeatHTTP>("GET /api/v1/hb/{token}", worker),
    Route::open<&Monitors::heartbeatHTTP>("POST /api/v1/hb/{token}", worker),
    // A job's start, failure or exit status; the body of any ping is read
    // up to the server's 1 MiB and kept clipped to 10 KiB.
    Route::open<&Monitors::heartbeatHTTP>("GET /api/v1/hb/{token}/{signal}", worker),
    Route::open<&Monitors::heartbeatHTTP>("POST /api/v1/hb/{token}/{signal}", worker),
    Route::user<&Monitors::checksHTTP>("GET /api/v1/monitors/{id}/checks", worker),
    Route::user<&Monitors::heartbeatRunHTTP>("GET /api/v1/monitors/{id}/heartbeat", worker),
    Route::user<&Monitors::certificateHTTP>("GET /api/v1/monitors/{id}/certificate", worker),
    Route::user<&Monitors::monitorStatesHTTP>("GET /api/v1/monitor-states", worker),
    Route::user<&Alerts::listAlertsHTTP>("GET /api/v1/alerts", worker),
    Route::user<&Alerts::inboundAlert>("POST /api/v1/alerts", worker),
    Route::user<&Alerts::getAlertHTTP>("GET /api/v1/alerts/{id}", worker),
    Route::user<&Alerts::ackAlertHTTP>("POST /api/v1/alerts/{id}/ack", worker),
    Route::user<&Alerts::resolveAlertHTTP>("POST /api/v1/alerts/{id}/resolve", worker),
    Route::user<&Alerts::snoozeAlertHTTP>("POST /api/v1/alerts/{id}/snooze", worker),
    Route::user<&Alerts::alertmanager>("POST /api/v1/integrations/alertmanager", worker).bodyUpTo(kMaxAlertmanagerBody),
    Route::user<&Escalation::onCallNow>("GET /api/v1/oncall", worker),
    // The status may wait up to 8 s on the release server.
    Route::admin<&Updates::updateStatus>("GET /api/v1/system/update", slow),
    Route::admin<&Updates::updateApply>("POST /api/v1/system/update", worker),
    Route::user<&Incidents::listIncidents>("GET /api/v1/incidents", worker),
    Route::user<&Incidents::declareHTTP>("POST /api/v1/incidents", worker),
    Route::user<&Incidents::getIncident>("GET /api/v1/incidents/{id}", worker),
    Route::user<&Incidents::updateIncidentHTTP>("PATCH /api/v1/incidents/{id}", worker),
    Route::user<&Incidents::commentHTTP>("POST /api/v1/incidents/{id}/comments", worker),
    Route::user<&Incidents::postmortemHTTP>("POST /api/v1/incidents/{id}/postmortem-template", worker),
    Route::admin<&Incidents::deleteIncidentHTTP>("DELETE /api/v1/incidents/{id}", worker),
    Route::open<&Analytics::collect>("POST /api/send", worker),
    Route::open<&Analytics::collect>("OPTIONS /api/send", io),
    // The statistics are worked out on the analytics area's own threads, two
    // at a time; their routes only look the website up and wait as later
    // replies.
    Route::user<&Analytics::websiteStatsHandler>("GET /api/v1/websites/{id}/stats", worker),
    Route::user<&Analytics::websiteSummary>("GET /api/v1/website-summary", worker),
};

using ResourceHandler = Reply (Resources::*)(const ResourceKind&, const Request&);

struct ResourceRoute {
  const char* method;
  const char* suffix;  // after "/api/v1/{plural}"
  Level access;
  ResourceHandler handler;
};

constexpr ResourceRoute kResourceRoutes[] = {
    {"GET", "", Level::user, &Resources::listResource},
    {"POST", "", Level::admin, &Resources::createResource},
    {"PUT", "/{id}", Level::admin, &Resources::replaceResource},
    {"DELETE", "/{id}", Level::admin, &Resources::deleteResource},
};

}  // namespace

platform::Result<std::shared_ptr<platform::http::Router>> Handler(const Areas& areas) {
  auto router = std::make_shared<platform::http::Router>();
  auto add = [&](const std::string& pattern, platform::http::Handler h, RunOn runOn,
                 platform::http::WildcardCheck check, size_t maxBody = 0) -> platform::Status {
    return router->handle(pattern, std::move(h), runOn, check, maxBody);
  };
  for (const auto& r : kRoutes) {
    platform::Status added;
    if (r.resources_) {
      const ResourceKind* kind = resourceKind(r.pattern);
      if (kind == nullptr) return platform::invalid(std::string("no resource kind ") + r.pattern);
      for (const auto& rr : kResourceRoutes) {
        Access::UserFn fn = [&resources = areas.resources, kind, h = rr.handler](const Request& req, Response&,
                                                                                  const User&) {
          return (resources.*h)(*kind, req);
        };
        added = add(fmt::format("{} /api/v1/{}{}", rr.method, r.pattern, rr.suffix),
                    areas.access.auth(rr.access, std::move(fn)), r.runOn, nullptr);
        if (!added) break;
      }
    } else if (r.access == Level::open) {
      added = add(
          r.pattern, [areas, fn = r.plain](const Request& req, Response& res) { answer(res, fn(areas, req, res)); },
          r.runOn, r.check, r.maxBody);
    } else {
      Access::UserFn fn = [areas, h = r.user_](const Request& req, Response& res, const User& u) {
        return h(areas, req, res, u);
      };
      added = add(r.pattern, areas.access.auth(r.access, std::move(fn)), r.runOn, r.check, r.maxBody);
    }
    if (!added) return tl::unexpected(added.error());
  }
  return router;
}

void secureHeaders(const Request&, Response& res) {
  // Added first, before any handler runs; a handler may still override them.
  res.headers.add("X-Content-Type-Options", "nosniff");
  res.headers.add("Referrer-Policy", "no-referrer");
  res.headers.add("X-Frame-Options", "DENY");
  res.headers.add("Content-Security-Policy",
                  "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; "
                  "connect-src 'self'; img-src 'self' data:");
}

Reply consoleHTTP(const Request&, Response& res) {
  servePage(res, web::console_html);
  return Reply::written();
}

Reply statusPageHTTP(const Request&, Response& res) {
  servePage(res, web::status_html);
  return Reply::written();
}

Reply healthHTTP(const Request&, Response& res) {
  res.status = 200;
  res.body = "ok";
  return Reply::written();
}

Reply serveTracker(const Request&, Response& res) {
  res.status = 200;
  res.set("Content-Type", "application/javascript; charset=utf-8");
  res.set("Cache-Control", "public, max-age=3600");
  res.set("Access-Control-Allow-Origin", "*");
  res.share(nullptr, web::script_js);
  return Reply::written();
}

}  // namespace tolvern
