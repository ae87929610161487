// The incident operations and routes (incidents.h).
#include "tolvern/incidents/incidents.h"

#include <algorithm>

#include "platform/log.h"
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

// The kind names the stored incident documents, the scope their internal timeline. Both are part
// of what is stored: with another word here, existing incidents or timelines would no longer be
// found.
constexpr std::string_view kKind = "incident";
constexpr std::string_view kScope = "incident";

}  // namespace

// Checks everything before touching the store, links the alerts, stores the incident, then writes
// its entries and announces it. Used for a person's declaration and, through `extras`, for the
// system's.
platform::Result<Incident> Incidents::DeclareIncident(std::string_view title, std::string_view severity,
                                                   std::string_view summary, std::string_view lead,
                                                   std::string_view actor, const std::vector<std::string>& alertIDs,
                                                   const DeclareExtras& extras) {
  const std::string_view trimmed = platform::trimSpace(title);
  if (trimmed.empty()) return errors::kIncidentTitle.unexpected();
  // Replaced before the check, so an absent severity is accepted while an unknown word is refused.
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
  // The id is needed before the incident is stored, since the alerts are linked to it first.
  inc.ID = newID();
  inc.Title = std::string(trimmed);
  inc.Severity = std::string(severity);
  inc.Status = "investigating";
  inc.Lead = std::string(lead);
  inc.Summary = std::string(summary);
  inc.Created = now;
  inc.Public = extras.Public;
  // Empty for a person's declaration, and that emptiness is what marks the incident as not
  // automatic.
  inc.Auto.MonitorID = extras.MonitorID;

  // Views into `alertIDs`, which outlives this loop.
  std::vector<std::string_view> seen;
  for (const auto& alertID : alertIDs) {
    // An id given twice is linked, listed and noted once.
    if (std::find(seen.begin(), seen.end(), alertID) != seen.end()) continue;
    seen.push_back(alertID);
    // An alert that can't be linked is left out of the list and gets no entry; the declaration
    // still goes on.
    if (!deps_.alerts.linkAlert(alertID, inc.ID)) continue;
    inc.AlertIDs.push_back(alertID);
    deps_.store.addEvent("alert", alertID, "incident", actor, "linked to incident " + inc.Title, now);
  }
  // Stored after the linking, so that one write carries the final AlertIDs. The incident's own
  // entries and its announcement follow only when this succeeds.
  if (auto stored = deps_.store.put(kKind, inc.ID, inc); !stored) return tl::unexpected(stored.error());

  const std::string declared = "declared " + inc.Severity + ": " + inc.Title;
  deps_.store.addEvent(kScope, inc.ID, "declared", actor, declared, now);
  // Starting the public timeline here also tells addPublicEntry that nothing has to be derived for
  // this incident later.
  deps_.store.addEvent(kPublicScope, inc.ID, "declared", actor, declared, now);
  if (!inc.Lead.empty()) deps_.store.addEvent(kScope, inc.ID, "role", actor, "lead: " + deps_.access.userName(inc.Lead), now);
  announceIncident(inc, "declared", inc.Summary.empty() ? "incident declared" : inc.Summary);
  return inc;
}

// The single path for status changes, a person's and the system's alike: read under the lock,
// patch, settle the system's hold, store, then write the entries and announce. A refused patch or
// a failed write returns before any entry is written.
platform::Result<Incident> Incidents::UpdateIncident(std::string_view id, std::string_view actor,
                                                  const IncidentPatch& patch) {
  // Two updates of one incident take turns, so that neither writes back a
  // document that lacks the other's change. Deleting takes the same lock.
  auto held = locks_.lock(id);
  auto inc = getOf<Incident>(deps_.store, kKind, id);
  if (!inc) return tl::unexpected(inc.error());
  // A person's change since the system decided comes first.
  if (patch.System && inc->Auto.TakenOver) return inc;
  // settleAutomatic needs the untouched incident to see whether the patch changed anything, and
  // applyPatch works in place.
  const Incident before = *inc;
  const int64_t now = deps_.clock.unixNow();
  const std::string from = inc->Status;
  auto text = applyPatch(*inc, patch, now, [this](std::string_view user) { return deps_.access.userName(user); });
  if (!text) return tl::unexpected(text.error());
  settleAutomatic(*inc, before, patch, *text);
  // The patch and what it does to the system's hold go into one write, so the stored incident
  // never shows one without the other.
  if (auto stored = deps_.store.put(kKind, inc->ID, *inc); !stored) return tl::unexpected(stored.error());
  // Must come before the internal entry below. When addPublicEntry has to derive the older public
  // entries, it reads the internal timeline, and a status change already written there would
  // appear on the status page twice.
  if (const std::string shown = publicUpdateText(from, inc->Status, patch); !shown.empty()) {
    addPublicEntry(inc->ID, "update", actor, shown, now);
  }
  // A change of summary, post-mortem or public flag alone is stored above, but gets no entry and
  // no announcement.
  if (!text->empty()) {
    deps_.store.addEvent(kScope, inc->ID, "update", actor, *text, now);
    announceIncident(*inc, inc->Status == "resolved" ? "resolved" : "update", *text);
  }
  return inc;
}

// Leaves the incident document as it is: a comment neither takes an automatic incident over nor
// announces anything. The incident is read first, so an unknown id is reported before an empty
// text.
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

// The caller must hold the incident's lock in locks_, since looking for entries and filling them
// in are separate steps. An incident without public entries first gets those derived from its
// internal timeline, with their own times and actors, and then the new one; otherwise the new
// entry alone would hide the earlier history from publicEntries.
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
  // Empty for sev3, while the routing severity below is then "info", so that channel rules still
  // have a word to choose by.
  note.Severity = noteSeverity(inc.Severity);
  note.RoutingSeverity = routingSeverity(inc.Severity);
  note.Link = deps_.link;
  note.Time = deps_.clock.unixNow();
  deps_.announce(note);
}

std::string Incidents::postmortemTemplate(const Incident& inc) {
  return renderPostmortem(inc, deps_.store.events(kScope, inc.ID));
}

// Without the lock, an update that had already read the incident could store it again after the
// deletion.
platform::Status Incidents::deleteIncident(std::string_view id) {
  auto held = locks_.lock(id);
  return deps_.store.del(kKind, id);
}

Listing<Incident> Incidents::incidents() { return listOf<Incident>(deps_.store, kKind); }

std::vector<Event> Incidents::timeline(std::string_view id) { return deps_.store.events(kScope, id); }

// Derives on the fly and stores nothing, so reading needs no lock; addPublicEntry does the lasting
// fill when something new is published.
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

// ---- incidents the system declares ----

void Incidents::MonitorDown(const IncidentMonitor& m, std::string_view failure, std::string_view alertID) {
  // Held from the search to the declaration, so that two reports on one monitor can't both find no
  // open incident and declare two. Locks are taken in one order: the monitor's first, then the
  // incident's, which addAlert and UpdateIncident take inside.
  auto held = monitorLocks_.lock(m.ID);
  const std::string text = failure.empty() ? std::string("down") : std::string(failure);
  const std::vector<std::string> alerts = alertID.empty() ? std::vector<std::string>{}
                                                          : std::vector<std::string>{std::string(alertID)};
  auto open = openIncidentOf(m.ID);
  if (!open) {
    // A failure text over the summary's limit is clipped, never refused.
    const std::string summary = platform::clipUTF8(text, limits::kText);
    auto declared = DeclareIncident(m.Name + " is down", incidentSeverityOf(m.Severity), summary, "", kSystemActor,
                                    alerts, {.Public = m.Public, .MonitorID = m.ID});
    if (!declared) {
      platform::logf("monitor {}: incident not declared: {}", platform::quote(m.Name), declared.error().message);
      return;
    }
    // The failure is also kept as a monitor entry, a kind that derivedPublicEntries passes over.
    deps_.store.addEvent(kScope, declared->ID, kMonitorEntry, kSystemActor, summary, deps_.clock.unixNow());
    return;
  }
  // `open` is a copy and lacks this alert afterwards. That does no harm, because changeStatus
  // takes just the id and title from it and UpdateIncident reads the incident afresh.
  if (!alertID.empty()) addAlert(open->ID, alertID);
  // The 0 cancels the planned resolution. An entry left in due_ may still come up, but
  // resolveIfDue then finds the status changed and does nothing.
  if (!open->Auto.TakenOver && open->Status == "monitoring") changeStatus(*open, "investigating", "down again", 0);
  deps_.store.addEvent(kScope, open->ID, kMonitorEntry, kSystemActor,
                       platform::clipUTF8("down again: " + text, limits::kText), deps_.clock.unixNow());
}

// Down since 880 and up at 1000 with ResolveAfterS 600 gives a text for 120 seconds and a resolve
// time of 1600. A `downSince` later than `at` counts as 0 seconds.
void Incidents::MonitorUp(const IncidentMonitor& m, int64_t downSince, int64_t at) {
  auto held = monitorLocks_.lock(m.ID);
  auto open = openIncidentOf(m.ID);
  if (!open) return;
  const std::string text = "up again after " + platform::formatSeconds(std::max<int64_t>(at - downSince, 0));
  // When the status change succeeds, UpdateIncident has already written the text as the note of
  // its entry. In the other cases (taken over, or the change failed) it is recorded here, so the
  // recovery still shows in the timeline.
  if (open->Auto.TakenOver || !changeStatus(*open, "monitoring", text, at + m.ResolveAfterS)) {
    deps_.store.addEvent(kScope, open->ID, kMonitorEntry, kSystemActor, text, deps_.clock.unixNow());
    return;
  }
  // Noted after the stored change. A later recovery overwrites the time, so the wait starts anew.
  std::lock_guard lock(dueMu_);
  due_[open->ID] = at + m.ResolveAfterS;
}

// Takes the ids whose time has come out of due_ and resolves them after letting go of dueMu_. The
// map is just a reminder; the stored incident decides in resolveIfDue.
void Incidents::runAutoResolve(platform::Time now) {
  const int64_t t = platform::unixSeconds(now);
  std::vector<std::string> due;
  {
    std::lock_guard lock(dueMu_);
    // Filled from the store on the first call that can read it, which brings back the times set
    // before a restart. A failed read leaves dueLoaded_ false, so the next call tries again.
    if (!dueLoaded_) {
      Listing<Incident> all = incidents();
      if (!all.status) {
        platform::logf("incidents: not read, none resolves itself yet: {}", all.status.error().message);
        return;
      }
      for (const Incident& inc : all.items) {
        if (!inc.Auto.empty() && !inc.Auto.TakenOver && inc.Status == "monitoring" && inc.Auto.ResolveAt > 0) {
          due_[inc.ID] = inc.Auto.ResolveAt;
        }
      }
      dueLoaded_ = true;
    }
    for (auto it = due_.begin(); it != due_.end();) {
      if (it->second > t) {
        ++it;
        continue;
      }
      // The id is copied out before erase, which invalidates the iterator and returns the next
      // one.
      due.push_back(it->first);
      it = due_.erase(it);
    }
  }
  // Must run without dueMu_: resolveIfDue may take it again, and it waits for the monitor's lock,
  // which MonitorUp holds while it waits for dueMu_. Keeping dueMu_ here could block both for
  // good.
  for (const std::string& id : due) resolveIfDue(id, t);
}

// Reads the incident twice: first to learn which monitor's lock to take, then again under that
// lock, since the status or the resolve time may have changed while waiting.
void Incidents::resolveIfDue(const std::string& id, int64_t now) {
  auto read = getOf<Incident>(deps_.store, kKind, id);
  if (!read || read->Auto.empty()) return;
  // Taking turns with the monitor's own news, so that a failure that came
  // meanwhile is seen.
  auto held = monitorLocks_.lock(read->Auto.MonitorID);
  auto inc = getOf<Incident>(deps_.store, kKind, id);
  if (!inc || inc->Auto.TakenOver || inc->Status != "monitoring" || inc->Auto.ResolveAt <= 0) return;
  // The monitor went down and came up again after the id was taken from due_, so the stored time
  // is later now. The id goes back with that time; dropped, the incident would stay in
  // "monitoring".
  if (inc->Auto.ResolveAt > now) {
    std::lock_guard lock(dueMu_);
    due_[id] = inc->Auto.ResolveAt;
    return;
  }
  changeStatus(*inc, "resolved", "the monitor stayed up", 0);
}

// Incidents a person has taken over are found too, so that a new failure is added to them and no
// second incident is declared. Of several open ones the latest created is chosen, and on equal
// times the first listed.
std::optional<Incident> Incidents::openIncidentOf(std::string_view monitorID) {
  Listing<Incident> all = incidents();
  if (!all.status) {
    platform::logf("incidents: not read, the monitor's incident is not changed: {}", all.status.error().message);
    return std::nullopt;
  }
  std::optional<Incident> found;
  for (Incident& inc : all.items) {
    if (inc.Auto.MonitorID != monitorID || inc.Status == "resolved") continue;
    if (!found || inc.Created > found->Created) found = std::move(inc);
  }
  return found;
}

// Writes the list directly and not through UpdateIncident, so linking an alert neither announces
// anything nor touches the system's hold. It takes the incident's lock itself, so the caller must
// not hold it.
void Incidents::addAlert(std::string_view incidentID, std::string_view alertID) {
  auto held = locks_.lock(incidentID);
  auto inc = getOf<Incident>(deps_.store, kKind, incidentID);
  if (!inc) return;
  // An alert already listed is not linked or noted again.
  if (std::find(inc->AlertIDs.begin(), inc->AlertIDs.end(), alertID) != inc->AlertIDs.end()) return;
  if (!deps_.alerts.linkAlert(alertID, inc->ID)) return;
  inc->AlertIDs.emplace_back(alertID);
  if (auto stored = deps_.store.put(kKind, inc->ID, *inc); !stored) {
    platform::logf("incident {}: alert not listed: {}", platform::quote(inc->Title), stored.error().message);
    return;
  }
  deps_.store.addEvent("alert", alertID, "incident", kSystemActor, "linked to incident " + inc->Title,
                       deps_.clock.unixNow());
}

// Setting System makes UpdateIncident treat this as the system's change, which leaves the incident
// in the system's hands and stores `resolveAt`.
bool Incidents::changeStatus(const Incident& inc, std::string_view status, std::string_view note, int64_t resolveAt) {
  IncidentPatch patch;
  patch.Status = std::string(status);
  patch.Note = std::string(note);
  patch.System = IncidentPatch::SystemChange{resolveAt};
  auto changed = UpdateIncident(inc.ID, kSystemActor, patch);
  if (!changed) {
    platform::logf("incident {}: not moved to {}: {}", platform::quote(inc.Title), status, changed.error().message);
    return false;
  }
  // Success alone is not enough: for an incident taken over meanwhile, UpdateIncident returns it
  // unchanged and without an error. The caller then learns that its note was not written.
  return changed->Status == status && !changed->Auto.TakenOver;
}

// ---- the routes ----

// Newest first, as far as a reply's room goes (kMaxListBytes).
Reply Incidents::listIncidents(const Request&, Response& res, const User&) {
  Listing<Incident> all = listOf<Incident>(deps_.store, kKind);
  if (!all.status) return all.status.error();
  // Stable, so incidents created in the same second keep the order the store lists them in.
  std::stable_sort(all.items.begin(), all.items.end(),
                   [](const Incident& a, const Incident& b) { return a.Created > b.Created; });
  return ListReply().addAll(all.items).write(res);
}

Reply Incidents::declareHTTP(const Request& req, Response&, const User& user) {
  Declaration d;
  if (!decode(req, d)) return errors::kInvalidRequest.error();
  // A person who names no lead becomes the lead; incidents declared by MonitorDown start without
  // one.
  if (d.Lead.empty()) d.Lead = user.ID;
  // Every refusal here is a 400 with its message.
  return DeclareIncident(d.Title, d.Severity, d.Summary, d.Lead, user.Name, d.AlertIDs);
}

Reply Incidents::getIncident(const Request& req, Response&, const User&) {
  auto inc = getOf<Incident>(deps_.store, kKind, req.pathValue("id"));
  if (inc) {
    // Filled into the copy that is returned and not written back.
    inc->Timeline = deps_.store.events(kScope, inc->ID);
    inc->PublicTimeline = publicEntries(inc->ID);
  }
  return inc;
}

Reply Incidents::updateIncidentHTTP(const Request& req, Response&, const User& user) {
  IncidentPatch patch;
  if (!decode(req, patch)) return errors::kInvalidRequest.error();
  // The decoded patch carries no System, so any real change made here takes an automatic incident
  // over.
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
  // For an incident that exists, the empty text is then refused by CommentIncident with its usual
  // message.
  return CommentIncident(req.pathValue("id"), user.Name, body.Text, body.Public);
}

// Renders the template from the incident and its internal timeline on each request. Nothing is
// saved; the post-mortem is stored when an update brings its text.
Reply Incidents::postmortemHTTP(const Request& req, Response&, const User&) {
  auto inc = getOf<Incident>(deps_.store, kKind, req.pathValue("id"));
  if (!inc) return inc.error();
  return platform::json::Ordered{{"template", postmortemTemplate(*inc)}};
}

Reply Incidents::deleteIncidentHTTP(const Request& req, Response&, const User&) {
  return deleteIncident(req.pathValue("id"));
}

}  // namespace tolvern
