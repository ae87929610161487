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
                                             std::string_view actor, const std::vector<std::string>& alertIDs);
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
};

}  // namespace tolvern
