// Pattern registration and matching for the router.
#include "platform/router.h"

#include <algorithm>
#include <set>

namespace platform::http {
namespace {

// Has the shape of a wildcard, so isWildcard accepts it; code that means a named wildcard must
// rule it out as well.
constexpr std::string_view kRoot = "{$}";

bool isWildcard(std::string_view seg) { return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}'; }

// Splits "/a/b" into {"a","b"}; "/" gives {""}.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  // A path without a leading slash gives no segments and so matches no route, since each route has
  // at least one.
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    // Without a further slash this takes the rest. A trailing slash leaves an empty last segment:
    // "/a/" gives {"a",""}.
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool methodMatches(const std::string& routeMethod, std::string_view method) {
  return routeMethod == method || (routeMethod == "GET" && method == "HEAD");
}

// The methods a pattern answers, for overlap checks.
std::set<std::string> methodsOf(const std::string& m) {
  if (m == "GET") return {"GET", "HEAD"};
  return {m};
}

// Both segment lists could match one path.
bool overlap(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // A wildcard stands for exactly one segment, so paths of different lengths never meet.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    bool wa = isWildcard(a[i]) && a[i] != kRoot, wb = isWildcard(b[i]) && b[i] != kRoot;
    if (!wa && !wb && a[i] != b[i]) return false;
    // The root's only segment is empty and a wildcard needs a non-empty one, so "/{$}" and "/{id}"
    // share no path.
    if ((a[i] == kRoot) != (b[i] == kRoot)) return false;
  }
  return true;
}

// Every path `a` matches is matched by `b` too.
bool narrower(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Holds only for lists that overlap, as it compares neither lengths nor literals. "/users/me" is
  // narrower than "/users/{id}" but not the reverse; lists with wildcards in the same places are
  // narrower both ways.
  for (size_t i = 0; i < a.size(); ++i) {
    bool wa = isWildcard(a[i]) && a[i] != kRoot, wb = isWildcard(b[i]) && b[i] != kRoot;
    if (wa && !wb) return false;
  }
  return true;
}

}  // namespace

Status Router::handle(std::string_view pattern, Handler handler, RunOn runOn, WildcardCheck check, size_t maxBody) {
  auto space = pattern.find(' ');
  if (space == std::string_view::npos || space == 0)
    return invalid("route pattern " + std::string(pattern) + ": no method");
  Route r;
  r.pattern = std::string(pattern);
  r.method = std::string(pattern.substr(0, space));
  std::string_view path = pattern.substr(space + 1);
  if (path.empty() || path.front() != '/') return invalid("route pattern " + r.pattern + ": path must begin with /");
  if (path == "/{$}") {
    r.segments = {std::string(kRoot)};
  } else {
    std::set<std::string> names;
    for (auto seg : splitPath(path)) {
      if (seg.empty() || seg == kRoot)
        return invalid("route pattern " + r.pattern + ": empty segment or misplaced {$}");
      if (seg.find_first_of("{}") != std::string_view::npos) {
        if (!isWildcard(seg) || seg.size() == 2) return invalid("route pattern " + r.pattern + ": bad wildcard");
        if (!names.insert(std::string(seg)).second)
          return invalid("route pattern " + r.pattern + ": duplicate wildcard");
      }
      r.segments.emplace_back(seg);
    }
  }
  for (const auto& other : routes_) {
    auto ma = methodsOf(r.method), mb = methodsOf(other.method);
    bool sharedMethod = std::any_of(ma.begin(), ma.end(), [&](const std::string& m) { return mb.count(m) > 0; });
    if (!sharedMethod || !overlap(r.segments, other.segments)) continue;
    bool a = narrower(r.segments, other.segments), b = narrower(other.segments, r.segments);
    if (a && b) return invalid("route pattern " + r.pattern + " duplicates " + other.pattern);
    if (!a && !b) return invalid("route pattern " + r.pattern + " conflicts with " + other.pattern);
  }
  r.handler = std::move(handler);
  r.runOn = runOn;
  r.check = check;
  r.maxBody = maxBody;
  ownBodyLimits_ |= maxBody > 0;
  routes_.push_back(std::move(r));
  return {};
}

size_t Router::bodyLimit(std::string_view method, std::string_view path, size_t serverLimit) const {
  if (!ownBodyLimits_) return serverLimit;
  const Match m = match(method, path);
  return m.route != nullptr && m.route->maxBody > 0 ? m.route->maxBody : serverLimit;
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match m;
  std::vector<std::string> segs;
  for (auto s : splitPath(path)) segs.emplace_back(s);
  bool root = segs.size() == 1 && segs[0].empty();
  std::set<std::string> allowed;
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    bool pathOK;
    if (r.segments.size() == 1 && r.segments[0] == kRoot) {
      pathOK = root;
    } else {
      pathOK = r.segments.size() == segs.size();
      for (size_t i = 0; pathOK && i < segs.size(); ++i) {
        if (isWildcard(r.segments[i])) {
          // "/users/" therefore does not match "/users/{id}".
          pathOK = !segs[i].empty();
        } else {
          pathOK = r.segments[i] == segs[i];
        }
      }
    }
    if (!pathOK) continue;
    if (!methodMatches(r.method, method)) {
      // The path fits but the method does not. The route's methods count towards a 405 unless its
      // check refuses a wildcard value; a route without a check always counts.
      bool exists = true;
      for (size_t i = 0; exists && r.check && i < r.segments.size(); ++i) {
        const auto& seg = r.segments[i];
        if (isWildcard(seg) && seg != kRoot) exists = r.check(std::string_view(seg).substr(1, seg.size() - 2), segs[i]);
      }
      if (exists)
        for (const auto& x : methodsOf(r.method)) allowed.insert(x);
      continue;
    }
    // handle() let in only overlapping routes of which one is narrower, so the result does not
    // depend on the order of registration.
    if (best == nullptr || narrower(r.segments, best->segments)) best = &r;
  }
  if (best != nullptr) {
    // Points into routes_, so a later handle() that makes the vector grow would leave it dangling.
    m.route = best;
    m.status = 200;
    for (size_t i = 0; i < best->segments.size(); ++i) {
      const auto& s = best->segments[i];
      // The name goes without its braces, "{id}" as "id", and the values follow the order of the
      // path.
      if (isWildcard(s) && s != kRoot) m.params.emplace_back(s.substr(1, s.size() - 2), segs[i]);
    }
    return m;
  }
  // Reached only when no route took the request. The set has sorted the methods and dropped
  // repeats; if it is empty, the status stays 404.
  if (!allowed.empty()) {
    m.status = 405;
    for (const auto& x : allowed) {
      if (!m.allow.empty()) m.allow += ", ";
      m.allow += x;
    }
  }
  return m;
}

void notFoundReply(Response& res) {
  res.status = 404;
  res.set("Content-Type", "text/plain; charset=utf-8");
  res.body = "404 page not found\n";
}

void methodNotAllowedReply(Response& res, const std::string& allow) {
  res.status = 405;
  res.set("Allow", allow);
  res.set("Content-Type", "text/plain; charset=utf-8");
  res.body = "Method Not Allowed\n";
}

}  // namespace platform::http
