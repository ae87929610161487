// The router: patterns of a method and a path, matched segment by segment.
//
// "{name}" matches exactly one non-empty segment and hands its value to the
// handler; "/{$}" matches only the root path itself. A GET pattern also
// answers HEAD. When several patterns match, the most specific wins (a literal
// segment beats a wildcard at the first place they differ). Trailing slashes
// are significant. No match answers 404; a path that matches only under other
// methods answers 405 with an Allow header. Duplicate or ambiguous patterns
// are refused when they are registered. A route may take request bodies up
// to a limit of its own instead of the server's (ServerConfig::maxBody).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"
#include "platform/result.h"

namespace platform::http {

// Where a handler runs: `io` for handlers that never block (answered on the
// connection's I/O thread), `worker` for handlers that touch the database or
// otherwise block briefly, `password` for the handlers that hash or check a
// password, `slow` for other long work (a wait on an outside server). Each
// has a pool of its own. Workers are few, as many as the database has
// connections, so they never queue for one. The password pool has a thread
// per core and runs nothing else, so a flood of password checks never holds
// up the database routes, and no slow or heavy work ever holds up a sign-in.
// The slow pool is small, so slow work queues behind itself alone. A reply
// that waits on an outside peer, or on a computation of an area's own
// threads, holds no thread at all: it is a Later that the answer finishes.
enum class RunOn { io, worker, password, slow };

// Tells whether a wildcard value names something the route could serve at
// all. It only decides between 404 and 405: a path whose wildcard values a
// route refuses outright does not exist under that route's methods.
using WildcardCheck = bool (*)(std::string_view name, std::string_view value);

class Router {
 public:
  struct Route {
    std::string pattern;  // as registered, "GET /api/v1/users/{id}"
    std::string method;
    std::vector<std::string> segments;  // literal text, or "{name}"
    Handler handler;
    RunOn runOn = RunOn::worker;
    WildcardCheck check = nullptr;
    size_t maxBody = 0;  // bytes of a request body read; 0: the server's limit
  };

  struct Match {
    const Route* route = nullptr;  // null for 404 and 405
    int status = 404;              // 200 when a route matched
    std::string allow;             // for 405: "GET, HEAD, POST"
    std::vector<std::pair<std::string, std::string>> params;
  };

  // Registers `pattern` ("METHOD /path"). Refuses a malformed pattern, a
  // duplicate, and one that overlaps another without either being more
  // specific. `maxBody`, when not 0, replaces the server's limit on the
  // bodies of this route's requests.
  Status handle(std::string_view pattern, Handler handler, RunOn runOn = RunOn::worker, WildcardCheck check = nullptr,
                size_t maxBody = 0);

  // Matches a request by method and its decoded path (Request::path), split
  // at every slash: an escaped slash in the target separates segments like
  // any other, so that the router and every rule reading the path agree.
  [[nodiscard]] Match match(std::string_view method, std::string_view path) const;

  // The body limit of the route a request would reach: its own, or
  // `serverLimit` (no route matched, or the route has none). Matches only
  // when some route has a limit of its own.
  [[nodiscard]] size_t bodyLimit(std::string_view method, std::string_view path, size_t serverLimit) const;

  [[nodiscard]] const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
  bool ownBodyLimits_ = false;  // some route has a body limit of its own
};

// The 404 and 405 answers of the router, plain text.
void notFoundReply(Response& res);
void methodNotAllowedReply(Response& res, const std::string& allow);

}  // namespace platform::http
