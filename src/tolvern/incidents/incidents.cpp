// The incident operations and routes (incidents.h).
#include "tolvern/incidents/incidents.h"

#include <algorithm>

#include "platform/text.h"
#include "tolvern/api/errors.h"
#include "tolvern/api/limits.h"
#include "tolvern/api/reply.h"
#include "tolvern/incidents/incident.h"
#include "tolvern/store/ids.h"

namespace tolvern {

using platform::http::Request;
using platform::http::Response;

namespace {

constexpr std::string_view kKind = "incident";
constexpr std::string_view kScope = "incident";

}  // namespace

platform::Result<Incident> Incidents::DeclareIncident(std::string_view title, std::string_view severity,
                                                   std::string_view summary, std::string_view lead,
                                                   std::string_view actor, const std::vector<std::string>& alertIDs) {
  const std::string_view trimmed = platform::trimSpace(title);
  if (trimmed.empty()) return errors::kIncidentTitle.unexpected();
  if (severity.empty()) severity = "sev2";
  if (!validSeverity(severity)) return errors::kSeverity.unexpected();
  if (auto ok = limits::checkLengths({{"title", trimmed, limits::kLine},
                                      {"summary", summary, limits::kText},
                                      {"lead", lead, limits::kName}});
      !ok) {
    return tl::unexpected(ok.error());
  }

  const int64_t now = deps_.clock.unixNow();
  Incident inc;
  inc.ID = newID();
  inc.Title = std::string(trimmed);
  inc.Severity = std::string(severity);
  inc.Status = "investigating";
  inc.Lead = std::string(lead);
  inc.Summary = std::string(summary);
  inc.Created = now;

  std::vector<std::string_view> seen;
  for (const auto& alertID : alertIDs) {
    // An id given twice is linked, listed and noted once.
    if (std::find(seen.begin(), seen.end(), alertID) != seen.end()) continue;
    seen.push_back(alertID);
    if (!deps_.alerts.linkAlert(alertID, inc.ID)) continue;
    inc.AlertIDs.push_back(alertID);
    deps_.store.addEvent("alert", alertID, "incident", actor, "linked to incident " + inc.Title, now);
  }
  if (auto stored = deps_.store.put(kKind, inc.ID, inc); !stored) return tl::unexpected(stored.error());

  const std::string declared = "declared " + inc.Severity + ": " + inc.Title;
  deps_.store.addEvent(kScope, inc.ID, "declared", actor, declared, now);
  deps_.store.addEvent(kPublicScope, inc.ID, "declared", actor, declared, now);
  if (!inc.Lead.empty()) deps_.store.addEvent(kScope, inc.ID, "role", actor, "lead: " + deps_.access.userName(inc.Lead), now);
  announceIncident(inc, "declared", inc.Summary.empty() ? "incident declared" : inc.Summary);
  return inc;
}

platform::Result<Incident> Incidents::UpdateIncident(std::string_view id, std::string_view actor,
                                                  const IncidentPatch& patch) {
  // Two updates of one incident take turns, so that neither writes back a
  // document that lacks the other's change. Deleting takes the same lock.
  auto held = locks_.lock(id);
  auto inc = getOf<Incident>(deps_.store, kKind, id);
  if (!inc) return tl::unexpected(inc.error());
  const int64_t now = deps_.clock.unixNow();
  const std::string from = inc->Status;
  auto text = applyPatch(*inc, patch, now, [this](std::string_view user) { return deps_.access.userName(user); });
  if (!text) return tl::unexpected(text.error());
  if (auto stored = deps_.store.put(kKind, inc->ID, *inc); !stored) return tl::unexpected(stored.error());
  if (const std::string shown = publicUpdateText(from, inc->Status, patch); !shown.empty()) {
    addPublicEntry(inc->ID, "update", actor, shown, now);
  }
  if (!text->empty()) {
    deps_.store.addEvent(kScope, inc->ID, "update", actor, *text, now);
    announceIncident(*inc, inc->Status == "resolved" ? "resolved" : "update", *text);
  }
  return inc;
}

platform::Status Incidents::CommentIncident(std::string_view id, std::string_view actor, std::string_view text,
                                            bool onStatusPage) {
  auto inc = getOf<Incident>(deps_.store, kKind, id);
  if (!inc) return tl::unexpected(inc.error());
  if (platform::trimSpace(text).empty()) return errors::kWriteSomething.unexpected();
  if (auto ok = limits::checkLength("text", text, limits::kText); !ok) return ok;
  const int64_t now = deps_.clock.unixNow();
  if (onStatusPage) {
    // The public timeline's first entries are filled in under the lock that
    // updates take, so that neither writes them twice.
    // On the status page it is one more update; the public reads no
    // difference between a note and a comment.
    auto held = locks_.lock(id);
    addPublicEntry(inc->ID, "update", actor, text, now);
  }
  deps_.store.addEvent(kScope, inc->ID, "comment", actor, text, now);
  return {};
}

void Incidents::addPublicEntry(std::string_view id, std::string_view kind, std::string_view actor,
                               std::string_view text, int64_t now) {
  if (deps_.store.events(kPublicScope, id).empty()) {
    for (const Event& e : derivedPublicEntries(deps_.store.events(kScope, id))) {
      deps_.store.addEvent(kPublicScope, id, e.Kind, e.Actor, e.Text, e.Time);
    }
  }
  deps_.store.addEvent(kPublicScope, id, kind, actor, text, now);
}

void Incidents::announceIncident(const Incident& inc, std::string_view status, std::string_view text) {
  Note note;
  note.Status = std::string(status);
  note.Kind = "incident";
  note.Title = inc.Title;
  note.Message = announcementMessage(inc, text);
  note.Severity = noteSeverity(inc.Severity);
  note.Link = deps_.link;
  note.Time = deps_.clock.unixNow();
  deps_.announce(note);
}

std::string Incidents::postmortemTemplate(const Incident& inc) {
  return renderPostmortem(inc, deps_.store.events(kScope, inc.ID));
}

platform::Status Incidents::deleteIncident(std::string_view id) {
  auto held = locks_.lock(id);
  return deps_.store.del(kKind, id);
}

Listing<Incident> Incidents::incidents() { return listOf<Incident>(deps_.store, kKind); }

std::vector<Event> Incidents::timeline(std::string_view id) { return deps_.store.events(kScope, id); }

std::vector<Event> Incidents::publicEntries(std::string_view id) {
  std::vector<Event> kept = deps_.store.events(kPublicScope, id);
  if (!kept.empty()) return kept;
  return derivedPublicEntries(deps_.store.events(kScope, id));
}

int64_t Incidents::openCount() {
  int64_t n = 0;
  for (const Incident& inc : incidents().items) {
    if (inc.Status != "resolved") ++n;
  }
  return n;
}

// ---- the routes ----

// Newest first, as far as a reply's room goes (kMaxListBytes).
Reply Incidents::listIncidents(const Request&, Response& res, const User&) {
  Listing<Incident> all = listOf<Incident>(deps_.store, kKind);
  if (!all.status) return all.status.error();
  std::stable_sort(all.items.begin(), all.items.end(),
                   [](const Incident& a, const Incident& b) { return a.Created > b.Created; });
  return ListReply().addAll(all.items).write(res);
}

Reply Incidents::declareHTTP(const Request& req, Response&, const User& user) {
  Declaration d;
  if (!decode(req, d)) return errors::kInvalidRequest.error();
  if (d.Lead.empty()) d.Lead = user.ID;
  // Every refusal here is a 400 with its message.
  return DeclareIncident(d.Title, d.Severity, d.Summary, d.Lead, user.Name, d.AlertIDs);
}

Reply Incidents::getIncident(const Request& req, Response&, const User&) {
  auto inc = getOf<Incident>(deps_.store, kKind, req.pathValue("id"));
  if (inc) {
    inc->Timeline = deps_.store.events(kScope, inc->ID);
    inc->PublicTimeline = publicEntries(inc->ID);
  }
  return inc;
}

Reply Incidents::updateIncidentHTTP(const Request& req, Response&, const User& user) {
  IncidentPatch patch;
  if (!decode(req, patch)) return errors::kInvalidRequest.error();
  return UpdateIncident(req.pathValue("id"), user.Name, patch);
}

namespace {
struct CommentBody {
  std::string Text;
  bool Public = false;  // posted on the status page too
};
void readJSON(platform::json::Reader& r, CommentBody& b) { r.field("text", b.Text).field("public", b.Public); }
}  // namespace

Reply Incidents::commentHTTP(const Request& req, Response&, const User& user) {
  CommentBody body;
  // A body that does not decode counts as an empty comment.
  if (!decode(req, body)) body = CommentBody{};
  return CommentIncident(req.pathValue("id"), user.Name, body.Text, body.Public);
}

Reply Incidents::postmortemHTTP(const Request& req, Response&, const User&) {
  auto inc = getOf<Incident>(deps_.store, kKind, req.pathValue("id"));
  if (!inc) return inc.error();
  return platform::json::Ordered{{"template", postmortemTemplate(*inc)}};
}

Reply Incidents::deleteIncidentHTTP(const Request& req, Response&, const User&) {
  return deleteIncident(req.pathValue("id"));
}

}  // namespace tolvern
