// The incidents area: declaring (with the alerts that led to it), updating,
// commenting, announcing, the post-mortem template, the reads the status
// page and the metrics make, and the seven routes under "/api/v1/incidents".
// Incidents are documents of kind "incident"; their timelines are events of
// scope "incident", and what the status page may show of them events of
// scope "incident-public" (kPublicScope). The record and its rules are
// incident.h's.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/http.h"
#include "platform/result.h"
#include "tolvern/access/access.h"
#include "tolvern/alerts/alerts.h"
#include "tolvern/api/reply.h"
#include "tolvern/incidents/incident.h"
#include "tolvern/notify/note.h"
#include "tolvern/store/store.h"

namespace tolvern {

// What a declaration by the system sets beyond a person's.
struct DeclareExtras {
  bool Public = false;      // on the status page from the start
  std::string MonitorID{};  // declared for this monitor going down
};

class Incidents {
 public:
  struct Deps {
    Store& store;
    const platform::Clock& clock;
    Access& access;  // the names of leads and roles
    Alerts& alerts;  // the links of declared incidents to their alerts
    std::function<void(const Note&)> announce;  // to the topic "incidents" and every channel; must not block
    std::string link;                           // the console's incidents view; may be empty
  };
  explicit Incidents(Deps deps) : deps_(std::move(deps)) {}

  // Declares an incident and links the given alerts that exist (the others
  // are skipped); an empty severity is "sev2". A title over 1 KiB, a summary
  // over 64 KiB or a lead over 200 bytes is refused (api/limits.h).
  platform::Result<Incident> DeclareIncident(std::string_view title, std::string_view severity,
                                             std::string_view summary, std::string_view lead,
                                             std::string_view actor, const std::vector<std::string>& alertIDs,
                                             const DeclareExtras& extras = {});
  // Applies the patch, writes the "update" entry and announces it when
  // anything worth a line changed or a note was given, and writes the
  // public entry of a status change or of a note posted on the status page
  // (publicUpdateText). Updates of one incident take turns.
  platform::Result<Incident> UpdateIncident(std::string_view id, std::string_view actor, const IncidentPatch& patch);
  // A blank text or one over 64 KiB is refused. `onStatusPage` posts it on
  // the status page too.
  platform::Status CommentIncident(std::string_view id, std::string_view actor, std::string_view text,
                                   bool onStatusPage = false);
  // Announces through the area's announce hook.
  void announceIncident(const Incident& inc, std::string_view status, std::string_view text);
  [[nodiscard]] std::string postmortemTemplate(const Incident& inc);
  // Removes the document only: its timeline and its alerts' links stay.
  platform::Status deleteIncident(std::string_view id);

  // ---- incidents the system declares for monitors whose setting is "auto" ----
  // Each is told by the monitor area through the server, with the monitor's
  // lock held; what fails is logged, and a monitor's calls take turns with
  // each other and with runAutoResolve's change of its incident.

  // `m` went down with `failure` (the credentials of its URLs hidden),
  // raising the alert `alertID` (empty: none). Without an open
  // incident of the monitor it declares one: "NAME is down", the severity
  // of incidentSeverityOf, public when the monitor is, linked to the alert,
  // the failure text as its summary and its first entry after the
  // declaration. With one open it links the alert and adds the failure as an
  // entry, and sends an incident in "monitoring" back to "investigating"
  // unless it has been taken over.
  void MonitorDown(const IncidentMonitor& m, std::string_view failure, std::string_view alertID);
  // `m`, down since `downSince`, came back up at `at`: its open incident
  // moves to "monitoring" with an entry naming the downtime, to resolve
  // itself ResolveAfterS after `at`; one taken over only gets the entry.
  void MonitorUp(const IncidentMonitor& m, int64_t downSince, int64_t at);
  // The periodic pass: resolves each incident whose ResolveAt has come, when
  // it is still in "monitoring" and not taken over. The incidents waiting
  // for it are kept in memory, found in the stored ones at the first pass.
  void runAutoResolve(platform::Time now);

  // Every incident in identifier order, up to one that does not decode.
  Listing<Incident> incidents();
  // The timeline of one incident, oldest first.
  std::vector<Event> timeline(std::string_view id);
  // What the status page may show of one incident, oldest first, with the
  // actors (the status area empties them): its public entries, or for an
  // incident that has none (stored before they were kept) what
  // derivedPublicEntries gives of its timeline.
  std::vector<Event> publicEntries(std::string_view id);
  // The incidents not resolved; those that decode before a failure count.
  int64_t openCount();

  Reply listIncidents(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply declareHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply getIncident(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply updateIncidentHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply commentHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply postmortemHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply deleteIncidentHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);

 private:
  // Appends one public entry, with the incident's lock held. An incident
  // without any yet first gets those derivedPublicEntries gives of its
  // timeline, so that its earlier declaration and status changes stay shown.
  void addPublicEntry(std::string_view id, std::string_view kind, std::string_view actor, std::string_view text,
                      int64_t now);

  Deps deps_;
  IncidentLocks locks_;

  // The open incident the system declared for the monitor, the newest if
  // there are several; nullopt when there is none, or, logged, when the
  // incidents could not all be read.
  std::optional<Incident> openIncidentOf(std::string_view monitorID);
  // Links the alert to the incident and lists it there, unless it is listed.
  void addAlert(std::string_view incidentID, std::string_view alertID);
  // One of the system's status changes of the monitor's incident; false when
  // it was not made (taken over meanwhile, or a failure, logged).
  bool changeStatus(const Incident& inc, std::string_view status, std::string_view note, int64_t resolveAt);
  // Resolves the incident when runAutoResolve finds it due at `now`.
  void resolveIfDue(const std::string& id, int64_t now);

  // The calls about one monitor take turns, keyed by its id.
  IncidentLocks monitorLocks_;
  std::mutex dueMu_;  // guards due_ and dueLoaded_
  std::map<std::string, int64_t> due_;  // incident id to its ResolveAt
  bool dueLoaded_ = false;
};

}  // namespace tolvern
