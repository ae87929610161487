// The configuration resources: channels, monitors, schedules, policies and
// websites share one set of routes (list, create, replace, delete under
// "/api/v1/" and the kind's plural name). What differs per kind is its record
// type, the prepare hook that checks and completes a record before it is
// stored, and, for channels, the redaction of the secret target in replies.
//
// The route table (api/routes.cpp) points the four routes of every kind at the
// four handlers here; each finds its kind by the collection segment of the
// path.
#include <cassert>
#include <type_traits>

#include "tolvern/analytics/website.h"
#include "tolvern/api/reply.h"
#include "tolvern/monitor/monitor.h"
#include "tolvern/notify/channel.h"
#include "tolvern/oncall/oncall_records.h"
#include "tolvern/server/server.h"
#include "tolvern/store/ids.h"

namespace tolvern {

using platform::http::Request;
using platform::http::Response;
using platform::json::Ordered;

namespace {

// ---- the prepare hooks ----

// A target equal to the mask is what the client was shown: the stored
// target stays. The plain target is checked, then sealed.
platform::Status prepareChannel(Server& s, Channel& c, const std::string& id) {
  c.ID = id;
  if (c.Target == kRedactionMask) {
    auto stored = getOf<Channel>(s.st(), "channel", id);
    if (!stored) return tl::unexpected(stored.error());
    c.Target = s.st().open(stored->Target);
  }
  if (auto ok = validateChannel(c); !ok) return ok;
  // seal leaves an empty or already sealed text as it is.
  c.Target = s.st().seal(c.Target);
  return {};
}

platform::Status prepareMonitorHook(Server&, Monitor& m, const std::string& id) {
  m.ID = id;
  return validateMonitor(m);
}

platform::Status prepareScheduleHook(Server& s, Schedule& sch, const std::string& id) {
  return prepareSchedule(sch, id, s.unixNow());
}

platform::Status preparePolicyHook(Server&, Policy& p, const std::string& id) { return preparePolicy(p, id); }

platform::Status prepareWebsiteHook(Server&, Website& w, const std::string& id) { return prepareWebsite(w, id); }

// ---- the generic steps, per record type ----

template <class T>
using PrepareHook = platform::Status (*)(Server&, T&, const std::string&);

// Redact is a function T(const T&), or nullptr for a kind shown as stored.
template <class T, PrepareHook<T> Prepare, auto Redact>
struct Steps {
  static Ordered shown(const T& rec) {
    if constexpr (std::is_null_pointer_v<decltype(Redact)>) {
      return Ordered(rec);
    } else {
      return Ordered(Redact(rec));
    }
  }

  // Every record up to the first stored body that does not decode; that
  // error, like a failed read, is dropped.
  static Ordered list(Server& s, std::string_view kind) {
    Ordered out = Ordered::array();
    for (const T& rec : listOf<T>(s.st(), kind).items) out.push_back(shown(rec));
    return out;
  }

  static platform::Status exists(Server& s, std::string_view kind, std::string_view id) {
    T rec{};
    return s.st().get(kind, id, rec);
  }

  // The record built from the body alone, prepared and stored. Errors come
  // back so that `fail` answers them: a refusal of the hook always as 400.
  static platform::Result<Ordered> save(Server& s, std::string_view kind, const Request& req, const std::string& id) {
    T rec{};
    if (!decode(req, rec)) return platform::invalid("invalid request");
    if (auto ok = Prepare(s, rec, id); !ok) return platform::invalid(ok.error().message);
    if (auto stored = s.st().put(kind, id, rec); !stored) return tl::unexpected(stored.error());
    return shown(rec);
  }
};

struct Resource {
  std::string_view plural;
  std::string_view kind;
  Ordered (*list)(Server&, std::string_view kind);
  platform::Status (*exists)(Server&, std::string_view kind, std::string_view id);
  platform::Result<Ordered> (*save)(Server&, std::string_view kind, const Request&, const std::string& id);
  // Rows that belong to a record of the kind, deleted before its document.
  void (Server::*deleteData)(const std::string& id);
};

template <class T, PrepareHook<T> Prepare, auto Redact = nullptr>
constexpr Resource resource(std::string_view plural, std::string_view kind,
                            void (Server::*deleteData)(const std::string&) = nullptr) {
  using S = Steps<T, Prepare, Redact>;
  return Resource{plural, kind, &S::list, &S::exists, &S::save, deleteData};
}

const Resource kResources[] = {
    resource<Channel, prepareChannel, redactChannel>("channels", "channel"),
    resource<Monitor, prepareMonitorHook>("monitors", "monitor", &Server::deleteMonitorData),
    resource<Schedule, prepareScheduleHook>("schedules", "schedule"),
    resource<Policy, preparePolicyHook>("policies", "policy"),
    resource<Website, prepareWebsiteHook>("websites", "website", &Server::deleteWebsiteData),
};

constexpr std::string_view kCollectionPrefix = "/api/v1/";

// The kind of a request to "/api/v1/{plural}" or "/api/v1/{plural}/{id}".
const Resource* resourceOf(const Request& req) {
  std::string_view path = req.path;
  if (!path.starts_with(kCollectionPrefix)) return nullptr;
  path.remove_prefix(kCollectionPrefix.size());
  const std::string_view plural = path.substr(0, path.find('/'));
  for (const auto& r : kResources) {
    if (r.plural == plural) return &r;
  }
  return nullptr;
}

// Only a route table row that names a collection of another kind gets here.
const Resource& mustResourceOf(const Request& req) {
  const Resource* r = resourceOf(req);
  assert(r != nullptr && "a resource route outside the five collections");
  return r != nullptr ? *r : kResources[0];
}

}  // namespace

void Server::listResource(const Request& req, Response& res, const User&) {
  const Resource& r = mustResourceOf(req);
  writeJSON(res, 200, r.list(*this, r.kind));
}

void Server::createResource(const Request& req, Response& res, const User&) {
  const Resource& r = mustResourceOf(req);
  auto saved = r.save(*this, r.kind, req, newID());
  if (!saved) return fail(res, saved.error());
  writeJSON(res, 200, *saved);
}

void Server::replaceResource(const Request& req, Response& res, const User&) {
  const Resource& r = mustResourceOf(req);
  const std::string id = req.pathValue("id");
  if (auto found = r.exists(*this, r.kind, id); !found) return fail(res, found.error());
  auto saved = r.save(*this, r.kind, req, id);
  if (!saved) return fail(res, saved.error());
  writeJSON(res, 200, *saved);
}

void Server::deleteResource(const Request& req, Response& res, const User&) {
  const Resource& r = mustResourceOf(req);
  const std::string id = req.pathValue("id");
  // The data goes first, also when the document does not exist.
  if (r.deleteData != nullptr) (this->*r.deleteData)(id);
  fail2(res, st_->del(r.kind, id));
}

}  // namespace tolvern
