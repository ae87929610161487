// The incident operations of the server: declaring (with the alerts that led
// to it), updating, commenting, announcing, the post-mortem template, and
// the seven routes under "/api/v1/incidents". Incidents are documents of kind
// "incident"; their timelines are events of scope "incident".
#include <algorithm>

#include "platform/text.h"
#include "tolvern/api/errors.h"
#include "tolvern/api/reply.h"
#include "tolvern/incidents/incident.h"
#include "tolvern/server/server.h"
#include "tolvern/store/ids.h"

namespace tolvern {

using platform::http::Request;
using platform::http::Response;

namespace {

// Both strings are keys of stored data: documents are put and fetched under the first, timeline
// events are added and read under the second. Changing either one would cut the operations below
// off from what is already stored.
constexpr std::string_view kKind = "incident";
constexpr std::string_view kScope = "incident";

}  // namespace

// An id for which the lookup gives nothing becomes an empty name, not an error, so a timeline
// entry can still be written for it; a lead entry then reads "lead: " with no name after it.
std::string Server::userName(std::string_view id) {
  auto user = userByID(id);
  return user ? user->Name : std::string();
}

// False covers both a statement that failed and one that matched no row; DeclareIncident skips the
// alert in either case.
bool Server::linkAlert(std::string_view alertID, std::string_view incidentID) {
  // One statement finds and links the alert: an id that names no alert
  // changes no row. Its status does not matter; a link elsewhere is replaced.
  auto changed = st_->db().execChanges("UPDATE alerts SET incident_id=? WHERE id=?", incidentID, alertID);
  return changed && *changed > 0;
}

// Title and severity are checked before anything is written, so a refused declaration links no
// alert and stores nothing. After that the order is links, document, timeline, announcement.
platform::Result<Incident> Server::DeclareIncident(std::string_view title, std::string_view severity,
                                                   std::string_view summary, std::string_view lead,
                                                   std::string_view actor, const std::vector<std::string>& alertIDs) {
  const std::string_view trimmed = platform::trimSpace(title);
  if (trimmed.empty()) return errors::kIncidentTitle.unexpected();
  // The default is filled in only for an empty severity and before the check, so an unknown word
  // is refused and not turned into "sev2".
  if (severity.empty()) severity = "sev2";
  if (!validSeverity(severity)) return errors::kSeverity.unexpected();

  // One clock reading serves the document and the events written here, so the creation time and
  // the first timeline entries agree.
  const int64_t now = unixNow();
  Incident inc;
  inc.ID = newID();
  inc.Title = std::string(trimmed);
  inc.Severity = std::string(severity);
  inc.Status = "investigating";
  inc.Lead = std::string(lead);
  inc.Summary = std::string(summary);
  inc.Created = now;

  // Linking comes before the put because the stored document carries the list of alerts that were
  // really linked. With ids "a" and "x", where "x" names no alert, AlertIDs ends as just "a" and
  // the declaration still goes through.
  for (const auto& alertID : alertIDs) {
    if (!linkAlert(alertID, inc.ID)) continue;
    inc.AlertIDs.push_back(alertID);
    st_->addEvent("alert", alertID, "incident", actor, "linked to incident " + inc.Title, now);
  }
  // A failed put returns here, before the "declared" entry and the announcement, so nobody is
  // notified of an incident that was not stored.
  if (auto stored = st_->put(kKind, inc.ID, inc); !stored) return tl::unexpected(stored.error());

  st_->addEvent(kScope, inc.ID, "declared", actor, "declared " + inc.Severity + ": " + inc.Title, now);
  if (!inc.Lead.empty()) st_->addEvent(kScope, inc.ID, "role", actor, "lead: " + userName(inc.Lead), now);
  announceIncident(inc, "declared", inc.Summary.empty() ? "incident declared" : inc.Summary);
  return inc;
}

// The lock is held until the function returns, so it also covers the timeline entry and the
// announcement: entries of successive updates are written in the order in which the updates were
// applied.
platform::Result<Incident> Server::UpdateIncident(std::string_view id, std::string_view actor,
                                                  const IncidentPatch& patch) {
  // Two updates of one incident take turns, so that neither writes back a
  // document that lacks the other's change. Deleting takes the same lock.
  auto held = incidentLocks_.lock(id);
  // The document has to be read after the lock is taken. A copy loaded earlier could lack what the
  // previous holder wrote, and the put below would erase it.
  auto inc = getOf<Incident>(*st_, kKind, id);
  if (!inc) return tl::unexpected(inc.error());
  const int64_t now = unixNow();
  auto text = applyPatch(*inc, patch, now, [this](std::string_view user) { return userName(user); });
  if (!text) return tl::unexpected(text.error());
  // The put does not depend on the text: whatever applyPatch changed without describing it is
  // still saved. The timeline entry and the announcement need a text that is not empty.
  if (auto stored = st_->put(kKind, inc->ID, *inc); !stored) return tl::unexpected(stored.error());
  if (!text->empty()) {
    st_->addEvent(kScope, inc->ID, "update", actor, *text, now);
    // The status is that of the incident after the patch, not a sign that this patch changed it: a
    // note added to an incident that is already resolved is announced as "resolved" too.
    announceIncident(*inc, inc->Status == "resolved" ? "resolved" : "update", *text);
  }
  return inc;
}

// Takes no incident lock, because it adds an event and never writes the document back. The
// incident is looked up before the text is checked, so an unknown id gives the lookup's error even
// when the text is blank.
platform::Status Server::CommentIncident(std::string_view id, std::string_view actor, std::string_view text) {
  auto inc = getOf<Incident>(*st_, kKind, id);
  if (!inc) return tl::unexpected(inc.error());
  if (platform::trimSpace(text).empty()) return errors::kWriteSomething.unexpected();
  st_->addEvent(kScope, inc->ID, "comment", actor, text, unixNow());
  return {};
}

// The note's time is read afresh here, so it can be slightly later than the time of the timeline
// entry it goes with.
void Server::announceIncident(const Incident& inc, std::string_view status, std::string_view text) {
  Note note;
  note.Status = std::string(status);
  note.Kind = "incident";
  note.Title = inc.Title;
  note.Message = announcementMessage(inc, text);
  note.Severity = noteSeverity(inc.Severity);
  note.Link = link("incidents");
  note.Time = unixNow();
  broadcast({"incidents"}, note);
}

// The timeline is read from the store because a stored incident does not carry one.
std::string Server::postmortemTemplate(const Incident& inc) {
  return renderPostmortem(inc, st_->events(kScope, inc.ID));
}

// Without the lock, an update that had already read the document could put it back after the
// delete.
platform::Status Server::deleteIncident(std::string_view id) {
  auto held = incidentLocks_.lock(id);
  return st_->del(kKind, id);
}

// ---- the routes ----

Reply Server::listIncidents(const Request&, Response&, const User&) {
  Listing<Incident> all = listOf<Incident>(*st_, kKind);
  if (!all.status) return all.status.error();
  // Newest first; incidents created in the same second keep the order in which the store listed
  // them.
  std::stable_sort(all.items.begin(), all.items.end(),
                   [](const Incident& a, const Incident& b) { return a.Created > b.Created; });
  return platform::json::Ordered(all.items);
}

Reply Server::declareHTTP(const Request& req, Response&, const User& user) {
  Declaration d;
  if (!decode(req, d)) return errors::kInvalidRequest.error();
  // Whoever declares becomes the lead unless the body names one. The lead is kept as a user id,
  // while the actor of the events is the user's name.
  if (d.Lead.empty()) d.Lead = user.ID;
  // Every refusal here is a 400 with its message.
  return DeclareIncident(d.Title, d.Severity, d.Summary, d.Lead, user.Name, d.AlertIDs);
}

Reply Server::getIncident(const Request& req, Response&, const User&) {
  auto inc = getOf<Incident>(*st_, kKind, req.pathValue("id"));
  if (inc) inc->Timeline = st_->events(kScope, inc->ID);
  return inc;
}

Reply Server::updateIncidentHTTP(const Request& req, Response&, const User& user) {
  IncidentPatch patch;
  if (!decode(req, patch)) return errors::kInvalidRequest.error();
  return UpdateIncident(req.pathValue("id"), user.Name, patch);
}

namespace {
struct CommentBody {
  std::string Text;
};
void readJSON(platform::json::Reader& r, CommentBody& b) { r.field("text", b.Text); }
}  // namespace

// Clearing the text leaves the refusal to CommentIncident, which gives its own message for an
// empty comment once the incident has been found.
Reply Server::commentHTTP(const Request& req, Response&, const User& user) {
  CommentBody body;
  // A body that does not decode counts as an empty comment.
  if (!decode(req, body)) body.Text.clear();
  return CommentIncident(req.pathValue("id"), user.Name, body.Text);
}

// The template is only returned; the incident's Postmortem field stays as it is until an update
// sets it.
Reply Server::postmortemHTTP(const Request& req, Response&, const User&) {
  auto inc = getOf<Incident>(*st_, kKind, req.pathValue("id"));
  if (!inc) return inc.error();
  return platform::json::Ordered{{"template", postmortemTemplate(*inc)}};
}

Reply Server::deleteIncidentHTTP(const Request& req, Response&, const User&) {
  return deleteIncident(req.pathValue("id"));
}

}  // namespace tolvern
