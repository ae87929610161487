// The configuration resources: channels, monitors, schedules, policies,
// websites and maintenance windows share one set of routes (list, create, replace, delete under
// "/api/v1/" and the kind's plural name). What differs per kind is its record
// type, the prepare hook that checks and completes a record before it is
// stored, and the redaction of secrets in replies: a channel's target, and a
// monitor's authentication secret and the password in its target.
//
// The route table (api/routes.cpp) registers the four routes of every kind
// with the kind bound in. The same table of kinds gives the configuration
// document its kinds (config.cpp).
#include "tolvern/resources/resources.h"

#include <type_traits>

#include "platform/url.h"
#include "tolvern/analytics/website.h"
#include "tolvern/api/errors.h"
#include "tolvern/api/reply.h"
#include "tolvern/maintenance/window.h"
#include "tolvern/monitor/monitor.h"
#include "tolvern/notify/channel.h"
#include "tolvern/oncall/policy.h"
#include "tolvern/oncall/schedule.h"
#include "tolvern/resources/kinds.h"
#include "tolvern/store/ids.h"

namespace tolvern {

using platform::http::Request;
using platform::json::Ordered;

namespace {

// ---- the prepare hooks ----

// A target equal to the mask is what the client was shown: the stored
// target stays. The plain target is checked, then sealed.
platform::Status prepareChannel(const PrepareContext& s, Channel& c, const std::string& id) {
  c.ID = id;
  if (c.Target == kRedactionMask) {
    auto stored = getOf<Channel>(s.store, "channel", id);
    if (!stored) return tl::unexpected(stored.error());
    c.Target = s.store.open(stored->Target);
  }
  if (auto ok = validateChannel(c); !ok) return ok;
  // seal leaves an empty or already sealed text as it is.
  c.Target = s.store.seal(c.Target);
  return {};
}

// A monitor about to be stored, given the one stored under its id (null when
// none): a secret equal to the mask, and a target whose credentials are
// shown as a reply shows them, keep what is stored; the plain record is
// validated; the secret is stored sealed. `imported`: a secret left out
// (empty) keeps the stored one too, and one sealed with this server's key
// (an export's) is opened.
platform::Status prepareMonitor(const PrepareContext& s, Monitor& m, const std::string& id, const Monitor* stored,
                                bool imported) {
  m.ID = id;
  if (stored != nullptr) m.Target = platform::restoreURLCredentials(m.Target, stored->Target);
  const bool storedSecret = stored != nullptr && !stored->AuthSecret.empty();
  // The secret as it came sealed; empty when it came plain.
  std::string sealed;
  if (m.AuthSecret == kRedactionMask || (imported && m.AuthSecret.empty())) {
    if (!storedSecret && m.AuthSecret == kRedactionMask) return errors::kNoStoredSecret.unexpected();
    sealed = storedSecret ? stored->AuthSecret : "";
    m.AuthSecret.clear();
  } else if (imported) {
    sealed = m.AuthSecret;
  }
  if (!sealed.empty()) {
    m.AuthSecret = s.store.open(sealed);
    // open() gives an unsealed text back as it is, and the empty text for
    // one that does not open with this server's key.
    if (m.AuthSecret.empty()) return errors::kSecretElsewhere.unexpected();
    if (m.AuthSecret == sealed) sealed.clear();
  }
  if (auto ok = validateMonitor(m); !ok) return ok;
  // Sealing again would give another text for the same secret: a monitor
  // that holds it already keeps its sealed text, and one that came sealed
  // stays as it came, so that nothing unchanged reads as changed.
  if (m.AuthSecret.empty()) return {};
  if (storedSecret && s.store.open(stored->AuthSecret) == m.AuthSecret) {
    m.AuthSecret = stored->AuthSecret;
  } else if (!sealed.empty()) {
    m.AuthSecret = sealed;
  } else {
    m.AuthSecret = s.store.seal(m.AuthSecret);
  }
  return {};
}

platform::Status prepareMonitorHook(const PrepareContext& s, Monitor& m, const std::string& id) {
  auto stored = getOf<Monitor>(s.store, "monitor", id);
  return prepareMonitor(s, m, id, stored ? &*stored : nullptr, false);
}

platform::Status importMonitor(const PrepareContext& s, Monitor& m, const std::string& id, const Monitor* stored) {
  return prepareMonitor(s, m, id, stored, true);
}

// The monitor as every reply shows it: the secret as the mask, the target
// without its password.
Monitor redactMonitor(const Monitor& m) {
  Monitor shown = m;
  shown.Target = platform::redactURL(m.Target);
  if (!shown.AuthSecret.empty()) shown.AuthSecret = std::string(kRedactionMask);
  return shown;
}

platform::Status prepareScheduleHook(const PrepareContext& s, Schedule& sch, const std::string& id) {
  return prepareSchedule(sch, id, s.clock.unixNow());
}

platform::Status preparePolicyHook(const PrepareContext&, Policy& p, const std::string& id) {
  return preparePolicy(p, id);
}

platform::Status prepareWebsiteHook(const PrepareContext&, Website& w, const std::string& id) {
  return prepareWebsite(w, id);
}

// The creation time stays that of the window stored under the id.
platform::Status prepareWindowHook(const PrepareContext& s, MaintenanceWindow& w, const std::string& id) {
  auto stored = getOf<MaintenanceWindow>(s.store, "maintenance", id);
  return prepareWindow(w, id, s.clock.unixNow(), stored ? &*stored : nullptr);
}

platform::Status importWindow(const PrepareContext& s, MaintenanceWindow& w, const std::string& id,
                              const MaintenanceWindow* stored) {
  return prepareWindow(w, id, s.clock.unixNow(), stored);
}

// ---- the generic steps, per record type ----

template <class T>
using PrepareHook = platform::Status (*)(const PrepareContext&, T&, const std::string&);

// A kind's import hook when it needs nothing but its prepare hook.
template <class T, PrepareHook<T> Prepare>
platform::Status importWithPrepare(const PrepareContext& c, T& rec, const std::string& id, const T*) {
  return Prepare(c, rec, id);
}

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
  static Ordered list(Resources::Deps& s, std::string_view kind) {
    Ordered out = Ordered::array();
    for (const T& rec : listOf<T>(s.store, kind).items) out.push_back(shown(rec));
    return out;
  }

  static platform::Status exists(Resources::Deps& s, std::string_view kind, std::string_view id) {
    T rec{};
    return s.store.get(kind, id, rec);
  }

  // The record built from the body alone, prepared and stored. Errors come
  // back so that `fail` answers them: a refusal of the hook always as 400.
  static platform::Result<Ordered> save(Resources::Deps& s, std::string_view kind, const Request& req, const std::string& id) {
    T rec{};
    if (!decode(req, rec)) return errors::kInvalidRequest.unexpected();
    if (auto ok = Prepare(PrepareContext{s.store, s.clock}, rec, id); !ok) return platform::invalid(ok.error().message);
    if (auto stored = s.store.put(kind, id, rec); !stored) return tl::unexpected(stored.error());
    return shown(rec);
  }
};


void deleteMonitorData(Resources::Deps& s, const std::string& id) { s.monitors.deleteMonitorData(id); }
void deleteWebsiteData(Resources::Deps& s, const std::string& id) { s.analytics.deleteWebsiteData(id); }

// `secret`: the member of a sealed secret (see ResourceKind).
template <class T, PrepareHook<T> Prepare, auto Redact = nullptr, ImportHook<T> Import = importWithPrepare<T, Prepare>>
constexpr ResourceKind resource(std::string_view plural, std::string_view kind,
                                void (*deleteData)(Resources::Deps&, const std::string&) = nullptr,
                                std::string_view secret = {}) {
  using S = Steps<T, Prepare, Redact>;
  using C = ConfigSteps<T, Import>;
  return ResourceKind{plural, kind, &S::list, &S::exists, &S::save, deleteData, &C::exportAll, &C::importItem, secret};
}

const ResourceKind kResources[] = {
    resource<Channel, prepareChannel, redactChannel, importChannel>("channels", "channel", nullptr, "target"),
    resource<Monitor, prepareMonitorHook, redactMonitor, importMonitor>("monitors", "monitor", &deleteMonitorData,
                                                                        "authSecret"),
    resource<Schedule, prepareScheduleHook>("schedules", "schedule"),
    resource<Policy, preparePolicyHook>("policies", "policy"),
    resource<Website, prepareWebsiteHook>("websites", "website", &deleteWebsiteData),
    resource<MaintenanceWindow, prepareWindowHook, nullptr, importWindow>("maintenance", "maintenance"),
};

}  // namespace

std::span<const ResourceKind> resourceKinds() { return kResources; }

const ResourceKind* resourceKind(std::string_view plural) {
  for (const auto& r : kResources) {
    if (r.plural == plural) return &r;
  }
  return nullptr;
}

Reply Resources::listResource(const ResourceKind& r, const Request&) { return r.list(deps_, r.kind); }

Reply Resources::createResource(const ResourceKind& r, const Request& req) { return r.save(deps_, r.kind, req, newID()); }

Reply Resources::replaceResource(const ResourceKind& r, const Request& req) {
  Deps& s = deps_;
  const std::string id = req.pathValue("id");
  if (auto found = r.exists(s, r.kind, id); !found) return found.error();
  return r.save(s, r.kind, req, id);
}

Reply Resources::deleteResource(const ResourceKind& r, const Request& req) {
  Deps& s = deps_;
  const std::string id = req.pathValue("id");
  // The data goes first, also when the document does not exist.
  if (r.deleteData != nullptr) r.deleteData(s, id);
  return s.store.del(r.kind, id);
}

}  // namespace tolvern
