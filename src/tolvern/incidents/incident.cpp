// The incident record's JSON, the patch rules, the public entries of a
// change, the announcement's message, the post-mortem template and the
// per-incident update lock.
#include "tolvern/incidents/incident.h"

#include <ctime>

#include <fmt/format.h>

#include "platform/text.h"
#include "tolvern/api/errors.h"
#include "tolvern/api/limits.h"

namespace tolvern {

namespace {
// The fields of an Incident, in the order of its JSON; written and read alike.
template <class V, class I>
void incidentFields(V& v, I& inc) {
  // One list serves the Writer and the Reader, so a key changed here changes both directions at
  // once. settleAutomatic compares incidents through this JSON as well: a field missing here could
  // be changed by a person without the incident counting as taken over.
  v.field("id", inc.ID).field("title", inc.Title).field("severity", inc.Severity).field("status", inc.Status);
  v.field("lead", inc.Lead).field("comms", inc.Comms).field("summary", inc.Summary);
  v.field("postmortem", inc.Postmortem).field("public", inc.Public);
  v.field("created", inc.Created).field("resolved", inc.Resolved).field("alertIds", inc.AlertIDs);
  v.omitEmpty("automatic", inc.Auto);
  v.omitEmpty("timeline", inc.Timeline);
  v.omitEmpty("publicTimeline", inc.PublicTimeline);
}
}  // namespace

// Written and read by two separate lists, unlike Incident: a key changed here must be changed in
// the readJSON below too, or stored values no longer come back.
void to_json(platform::json::Ordered& j, const Automatic& a) {
  platform::json::Writer w(j);
  w.field("monitorId", a.MonitorID).field("takenOver", a.TakenOver).field("resolveAt", a.ResolveAt);
}

void readJSON(platform::json::Reader& r, Automatic& a) {
  r.field("monitorId", a.MonitorID).field("takenOver", a.TakenOver).field("resolveAt", a.ResolveAt);
}

void to_json(platform::json::Ordered& j, const Incident& inc) {
  platform::json::Writer w(j);
  incidentFields(w, inc);
}

void readJSON(platform::json::Reader& r, Incident& inc) { incidentFields(r, inc); }

// System has no key here, so a change that arrives as a body counts as a person's in
// settleAutomatic.
void readJSON(platform::json::Reader& r, IncidentPatch& p) {
  r.field("title", p.Title).field("severity", p.Severity).field("status", p.Status);
  r.field("lead", p.Lead).field("comms", p.Comms).field("summary", p.Summary);
  r.field("postmortem", p.Postmortem).field("public", p.Public).field("note", p.Note);
  r.field("notePublic", p.NotePublic);
}

void readJSON(platform::json::Reader& r, Declaration& d) {
  r.field("title", d.Title).field("severity", d.Severity).field("summary", d.Summary);
  r.field("lead", d.Lead).field("alertIds", d.AlertIDs);
}

// Exact and case-sensitive. Besides checking input, this is the test changeAt uses to recognise a
// severity inside a timeline text, so a word added here is recognised there too.
bool validSeverity(std::string_view severity) {
  return severity == "sev1" || severity == "sev2" || severity == "sev3";
}

bool validIncidentStatus(std::string_view status) {
  return status == "investigating" || status == "identified" || status == "monitoring" || status == "resolved";
}

std::string noteSeverity(std::string_view severity) {
  if (severity == "sev1") return "critical";
  if (severity == "sev2") return "warning";
  return "";
}

// Rests on noteSeverity giving "" for whatever is neither sev1 nor sev2, so an unknown word routes
// as "info" too.
std::string routingSeverity(std::string_view severity) {
  std::string shown = noteSeverity(severity);
  return shown.empty() ? "info" : shown;
}

// Severity "sev1", title "Checkout" and text "incident declared" give "[SEV1] Checkout: incident
// declared".
std::string announcementMessage(const Incident& inc, std::string_view text) {
  return fmt::format("[{}] {}: {}", platform::asciiUpper(inc.Severity), inc.Title, text);
}

std::string incidentSeverityOf(std::string_view monitorSeverity) {
  if (monitorSeverity == "critical") return "sev1";
  if (monitorSeverity == "info") return "sev3";
  return "sev2";
}

// Runs after applyPatch, on the patched incident and a copy taken before it. `inc.Auto` must still
// be as it was in `before`, since the comparison below covers it as well.
void settleAutomatic(Incident& inc, const Incident& before, const IncidentPatch& patch, std::string_view entry) {
  if (inc.Auto.empty()) return;
  // The value is taken even when it is 0, which is how the system cancels an earlier resolve time,
  // as when the monitor fails again.
  if (patch.System) {
    inc.Auto.ResolveAt = patch.System->ResolveAt;
    return;
  }
  // Compared whole, so that any field a person sets counts, the silent ones
  // (summary, post-mortem, public) too.
  if (entry.empty() && platform::json::encode(platform::json::Ordered(inc)) ==
                           platform::json::encode(platform::json::Ordered(before))) {
    return;
  }
  // Nothing here sets TakenOver back, and clearing ResolveAt keeps resolveIfDue from closing an
  // incident a person now handles.
  inc.Auto.TakenOver = true;
  inc.Auto.ResolveAt = 0;
}

// Collects a change text for each visible field that really differs, checks the lengths, and moves
// the copy into `inc` as the last step. Summary, post-mortem and the public flag change without a
// text, so a patch of those alone succeeds with an empty result.
platform::Result<std::string> applyPatch(Incident& inc, const IncidentPatch& patch, int64_t now, const NameOf& nameOf) {
  // Changes go to a copy first: a refused patch leaves nothing half done.
  Incident next = inc;
  std::vector<std::string> changes;
  // A role that is cleared has no name to look up; its text is then just "lead: ", whose trailing
  // blank goes with the final trim when nothing follows.
  const auto nameOrEmpty = [&](const std::string& id) { return id.empty() ? std::string() : nameOf(id); };

  // A value equal to the stored one is neither checked nor reported. Severity must stay the first
  // change and status the second: derivedPublicEntries finds the status change by that order.
  if (patch.Severity && *patch.Severity != next.Severity) {
    if (!validSeverity(*patch.Severity)) return errors::kSeverity.unexpected();
    changes.push_back("severity " + next.Severity + " to " + *patch.Severity);
    next.Severity = *patch.Severity;
  }
  if (patch.Status && *patch.Status != next.Status) {
    if (!validIncidentStatus(*patch.Status)) return errors::kIncidentStatus.unexpected();
    // Written before the assignment below, because it needs the old status.
    changes.push_back("status " + next.Status + " to " + *patch.Status);
    next.Status = *patch.Status;
    // Reopening clears the resolution time.
    next.Resolved = next.Status == "resolved" ? now : 0;
  }
  if (patch.Lead && *patch.Lead != next.Lead) {
    next.Lead = *patch.Lead;
    changes.push_back("lead: " + nameOrEmpty(next.Lead));
  }
  if (patch.Comms && *patch.Comms != next.Comms) {
    next.Comms = *patch.Comms;
    changes.push_back("comms: " + nameOrEmpty(next.Comms));
  }
  if (patch.Title) {
    const std::string_view trimmed = platform::trimSpace(*patch.Title);
    // Compared trimmed, as it would be stored: the same title with blanks
    // around it is no rename.
    if (!trimmed.empty() && trimmed != next.Title) {
      next.Title = std::string(trimmed);
      changes.emplace_back("renamed");
    }
  }
  if (patch.Summary) next.Summary = *patch.Summary;
  if (patch.Postmortem) next.Postmortem = *patch.Postmortem;
  if (patch.Public) next.Public = *patch.Public;
  // The texts the patch brings, not those stored before the limits were.
  const auto given = [](const std::optional<std::string>& v) { return v ? std::string_view(*v) : std::string_view(); };
  // The title is measured trimmed, as it would be stored. An absent field reads as an empty text
  // and so has length 0.
  if (auto ok = limits::checkLengths({{"title", platform::trimSpace(given(patch.Title)), limits::kLine},
                                      {"summary", given(patch.Summary), limits::kText},
                                      {"postmortem", given(patch.Postmortem), limits::kText},
                                      {"lead", given(patch.Lead), limits::kName},
                                      {"comms", given(patch.Comms), limits::kName},
                                      {"note", patch.Note, limits::kText}});
      !ok) {
    return tl::unexpected(ok.error());
  }

  std::string text;
  for (const auto& change : changes) {
    if (!text.empty()) text += "; ";
    text += change;
  }
  if (!patch.Note.empty()) text += ": " + patch.Note;
  inc = std::move(next);
  return std::string(platform::trimSpace(text));
}

// Compares the status before and after, so a patch that repeats the current status says nothing
// about it. From "monitoring" to "resolved" with the posted note " fixed " gives "status
// monitoring to resolved: fixed".
std::string publicUpdateText(std::string_view from, std::string_view to, const IncidentPatch& patch) {
  std::string text;
  if (from != to) text = "status " + std::string(from) + " to " + std::string(to);
  const std::string_view note = platform::trimSpace(patch.Note);
  if (patch.NotePublic && !note.empty()) {
    if (!text.empty()) text += ": ";
    text += note;
  }
  return text;
}

namespace {

// The change text "WHAT A to B" at the start of `text` with A and B both
// accepted by `valid`, ending the text or followed by "; " or ": ": its
// length, or 0.
template <class Valid>
size_t changeAt(std::string_view text, std::string_view what, Valid valid) {
  // With `what` as "severity ", the text "severity sev3 to sev1; status ..." has " to " at 13, the
  // new value from 17, and ";" at 21, so the result is 21. Both values must pass `valid`, so free
  // text that merely begins alike gives 0.
  if (!text.starts_with(what)) return 0;
  const size_t to = text.find(" to ", what.size());
  if (to == std::string_view::npos || !valid(text.substr(what.size(), to - what.size()))) return 0;
  const size_t next = text.find_first_of(";:", to + 4);
  const size_t end = next == std::string_view::npos ? text.size() : next;
  if (!valid(text.substr(to + 4, end - to - 4))) return 0;
  // A separator counts only with a blank after it; a text that stops right at the ";" or ":" is
  // refused.
  if (end < text.size() && (end + 1 >= text.size() || text[end + 1] != ' ')) return 0;
  return end;
}

}  // namespace

// Rebuilds public entries from the texts applyPatch wrote, so the two must keep the same wording.
// From "severity sev3 to sev1; status investigating to identified: note" it keeps "status
// investigating to identified"; the note is cut off because nothing tells whether it was meant for
// the public.
std::vector<Event> derivedPublicEntries(const std::vector<Event>& timeline) {
  std::vector<Event> out;
  for (const Event& e : timeline) {
    if (e.Kind == "declared") {
      out.push_back(e);
      continue;
    }
    if (e.Kind != "update") continue;
    std::string_view text = e.Text;
    // The severity's change comes first when there is one; its values are
    // the three words, so its end is certain.
    if (const size_t severity = changeAt(text, "severity ", validSeverity)) {
      // After a severity change, only "; " can introduce a status change. At the end of the text
      // or before ": " there is none, and what follows is a note, which must not be searched.
      if (text.substr(severity, 2) != "; ") continue;
      text.remove_prefix(severity + 2);
    }
    // The status must stand at the very start. A note alone is stored with ": " before it, so a
    // note that reads like a status change does not match.
    if (const size_t status = changeAt(text, "status ", validIncidentStatus)) {
      out.push_back(Event{e.Time, e.Kind, e.Actor, std::string(text.substr(0, status))});
    }
  }
  return out;
}

namespace {

std::tm utc(int64_t unixSeconds) {
  const auto t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  // gmtime_r fills the caller's struct; gmtime would share one static buffer between threads.
  gmtime_r(&t, &tm);
  return tm;
}

// "Tue, 03 Mar 2026 14:05:09 UTC": the HTTP date with the zone named as
// people read it.
std::string rfc1123(int64_t unixSeconds) {
  std::string text = platform::httpDate(unixSeconds);
  // An HTTP date ends in "GMT", so exactly the last three characters are replaced.
  text.replace(text.size() - 3, 3, "UTC");
  return text;
}

}  // namespace

// Gives headings to fill in, plus the facts already known. The resolved line, with the time taken
// since the declaration, appears only when a resolution time is set.
std::string renderPostmortem(const Incident& inc, const std::vector<Event>& timeline) {
  std::string out = fmt::format("# Post-mortem: {}\n\nSeverity: {}\nStarted: {}\n", inc.Title, inc.Severity,
                                rfc1123(inc.Created));
  if (inc.Resolved > 0) {
    out += fmt::format("Resolved: {} ({})\n", rfc1123(inc.Resolved), platform::formatSeconds(inc.Resolved - inc.Created));
  }
  out += "\n## Summary\n\n\n## Impact\n\n\n## Root cause\n\n\n## Timeline\n\n";
  for (const Event& e : timeline) {
    const std::tm tm = utc(e.Time);
    // Only the time of day is shown, without the date: an entry at Unix second 3661 is listed as
    // 01:01:01.
    out += fmt::format("- {:02d}:{:02d}:{:02d}  {}\n", tm.tm_hour, tm.tm_min, tm.tm_sec, e.Text);
  }
  out += "\n## What went well\n\n\n## What went badly\n\n\n## Action items\n\n";
  return out;
}

// Waits until no other guard holds the id, then enters it in held_, both under mu_, so two waiters
// can't take it together. The lock is not recursive: a thread that asks again for an id it already
// holds waits forever.
IncidentLocks::Guard::Guard(IncidentLocks& locks, std::string id) : locks_(locks), id_(std::move(id)) {
  std::unique_lock lock(locks_.mu_);
  locks_.freed_.wait(lock, [&] { return !locks_.held_.contains(id_); });
  locks_.held_.insert(id_);
}

IncidentLocks::Guard::~Guard() {
  {
    std::lock_guard lock(locks_.mu_);
    locks_.held_.erase(id_);
  }
  // Waiters for different ids share one condition variable, so all are woken and each checks its
  // own id; waking one could pick a waiter for another id and leave the right one asleep. mu_ is
  // released first so that they can go on at once.
  locks_.freed_.notify_all();
}

}  // namespace tolvern
