// The incident record and the rules of its lifecycle that need no storage:
// the patch (which fields change, the change texts of the timeline entry),
// what the status page may read of a change, the announcement's message,
// the post-mortem template, and the locks that make updates of one incident
// take turns. The area's class, which loads,
// stores and announces incidents, is incidents.h's.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"
#include "tolvern/store/store.h"

namespace tolvern {

// The system's hold on an incident it declared when a monitor went down.
struct Automatic {
  std::string MonitorID;  // the monitor; kept when the monitor is deleted
  // A person has changed the incident since (settleAutomatic): the system
  // adds its entries but changes its status no more.
  bool TakenOver = false;
  // When it resolves itself (Unix seconds), the monitor having stayed up
  // since it moved to "monitoring"; 0 when it does not.
  int64_t ResolveAt = 0;

  // An incident a person declared has none.
  [[nodiscard]] bool empty() const { return MonitorID.empty(); }
};

void to_json(platform::json::Ordered& j, const Automatic& a);
void readJSON(platform::json::Reader& r, Automatic& a);

struct Incident {
  std::string ID;
  std::string Title;
  std::string Severity;  // "sev1", "sev2" or "sev3"
  std::string Status;    // "investigating", "identified", "monitoring" or "resolved"
  std::string Lead;      // user id; may be empty
  std::string Comms;     // user id; may be empty
  std::string Summary;
  std::string Postmortem;
  bool Public = false;
  int64_t Created = 0;
  int64_t Resolved = 0;  // when the status last became "resolved"; 0 while not resolved
  std::vector<std::string> AlertIDs;
  Automatic Auto;  // "automatic"; empty, and left out, when a person declared it
  std::vector<Event> Timeline;  // only on a fetch of one incident; never stored
  // What the status page shows of it (publicEntries); only on a fetch of
  // one incident; never stored.
  std::vector<Event> PublicTimeline;
};

// "timeline" and "publicTimeline" are left out when empty; "alertIds" is [] when there are none.
void to_json(platform::json::Ordered& j, const Incident& inc);
void readJSON(platform::json::Reader& r, Incident& inc);

// The body of an update: an absent or null field leaves the incident's value
// alone. An empty note means no note.
struct IncidentPatch {
  // Set by the system's own change of an incident it declared, never read
  // from a body: it does nothing to an incident taken over, and gives the
  // incident its ResolveAt.
  struct SystemChange {
    int64_t ResolveAt = 0;
  };
  std::optional<SystemChange> System;
  std::optional<std::string> Title;
  std::optional<std::string> Severity;
  std::optional<std::string> Status;
  std::optional<std::string> Lead;
  std::optional<std::string> Comms;
  std::optional<std::string> Summary;
  std::optional<std::string> Postmortem;
  std::optional<bool> Public;
  std::string Note;
  // The note is also posted on the status page ("notePublic"); without it a
  // note stays internal. ("public" is the incident's own flag.)
  bool NotePublic = false;
};

void readJSON(platform::json::Reader& r, IncidentPatch& p);

// The body of a declaration.
struct Declaration {
  std::string Title;
  std::string Severity;
  std::string Summary;
  std::string Lead;
  std::vector<std::string> AlertIDs;
};

void readJSON(platform::json::Reader& r, Declaration& d);

bool validSeverity(std::string_view severity);
bool validIncidentStatus(std::string_view status);

// The severity of the incident's notifications: "critical" for sev1,
// "warning" for sev2, none for sev3.
std::string noteSeverity(std::string_view severity);
// The severity the channels' rules choose the incident's notes by: as
// noteSeverity, and "info" for sev3.
std::string routingSeverity(std::string_view severity);

// "[SEV1] title: text".
std::string announcementMessage(const Incident& inc, std::string_view text);

// The display name of a user id; empty when the id names no user.
using NameOf = std::function<std::string(std::string_view userID)>;

// ---- incidents the system declares when a monitor goes down ----

// The actor of the system's own entries: no person's name.
inline constexpr std::string_view kSystemActor = "system";
// The kind of the entries that say what the monitor did (its failure texts,
// its recoveries), which stay off the status page.
inline constexpr std::string_view kMonitorEntry = "monitor";

// The monitor of an automatic incident, as the monitor area describes it.
struct IncidentMonitor {
  std::string ID;
  std::string Name;
  std::string Severity;  // the monitor's: "critical", "warning", "info" or another word
  bool Public = false;
  int64_t ResolveAfterS = 600;  // up this long in "monitoring", it resolves itself
};

// The incident severity of a monitor's: critical is sev1, warning sev2,
// info sev3, and any other word sev2 (what a declaration without one gets).
std::string incidentSeverityOf(std::string_view monitorSeverity);

// What a change leaves of the system's hold on an incident it declared
// (Auto set), `before` being the incident before the change and `entry`
// the text of its timeline entry: a change by the system (patch.System) sets
// when it resolves itself; any other that changes a field or writes an
// entry takes it over for good (TakenOver, and no ResolveAt). An incident a
// person declared is left alone.
void settleAutomatic(Incident& inc, const Incident& before, const IncidentPatch& patch, std::string_view entry);

// Applies `patch` to `inc` at time `now` and gives the text of the timeline
// entry: the change texts joined by "; ", then ": " and the note when there
// is one, trimmed; empty when there is nothing to write. A severity or status
// outside its set, or a text over its limit (api/limits.h: title 1 KiB, lead
// and comms 200 bytes, summary, post-mortem and note 64 KiB), refuses the
// whole patch and leaves `inc` as it was.
platform::Result<std::string> applyPatch(Incident& inc, const IncidentPatch& patch, int64_t now, const NameOf& nameOf);

// The timeline entries the status page may show, kept under their own scope
// (kPublicScope) beside the internal timeline: the declaration, status
// changes, and the notes and comments posted on the status page, each of
// kind "declared" or "update" (a comment, too, is an update there). Their texts
// are the system's words and what a person chose to publish, never a name
// the system adds (roles, renames and the actor stay internal).
inline constexpr std::string_view kPublicScope = "incident-public";

// The public entry of an update that moved the status from `from` to `to`:
// "status FROM to TO", then ": " and the note when the patch posts it on the
// status page; the note alone when only it is posted; empty when there is
// nothing public to say (a change of severity, roles or title, or a note
// that stays internal).
std::string publicUpdateText(std::string_view from, std::string_view to, const IncidentPatch& patch);

// What the status page shows of an incident whose public entries were never
// written (stored before they were kept apart): its "declared" entries as
// they are, and of each "update" entry only its status change ("status A to
// B", which the change list puts first or right after the severity's);
// every other entry and every other part of a text is left out.
std::vector<Event> derivedPublicEntries(const std::vector<Event>& timeline);

// The Markdown starting point of a post-mortem (times in UTC), with one line
// per timeline entry, oldest first.
std::string renderPostmortem(const Incident& inc, const std::vector<Event>& timeline);

// Serialises the read-change-write of one incident: two updates of the same
// incident take turns, so that neither undoes the other's fields; updates of
// different incidents do not wait for each other. A guard holds the lock of
// one id until it goes.
class IncidentLocks {
 public:
  class Guard {
   public:
    Guard(IncidentLocks& locks, std::string id);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    IncidentLocks& locks_;
    std::string id_;
  };

  [[nodiscard]] Guard lock(std::string_view id) { return Guard(*this, std::string(id)); }

 private:
  std::mutex mu_;  // guards held_
  std::condition_variable freed_;
  std::set<std::string, std::less<>> held_;
};

}  // namespace tolvern
