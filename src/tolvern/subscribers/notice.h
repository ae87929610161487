// The subscribers area's rules that need no storage: which addresses can be
// subscribed, the keys of an incident's public entries (what a notice has
// covered), the notice of an incident's new public entries and of a
// maintenance window's event, the lines every mail of a notice ends with,
// and the two mails of subscribing. Every text is made of what the status
// page shows (status.h's ShownIncident) and of the window's public title and
// description: never a name, a summary or anything else kept inside. The
// area's class, which stores and sends them, is subscribers.h's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "tolvern/maintenance/maintenance.h"
#include "tolvern/status/status.h"
#include "tolvern/store/store.h"

namespace tolvern {

// The longest address accepted (RFC 5321's path limit less its brackets).
inline constexpr size_t kMaxAddress = 254;

// The address as it will be stored and mailed: `entered` trimmed of white
// space, with one "@" between a local part and a domain that has a dot,
// neither starting or ending with a dot, and nothing that could break a
// mail header or a list (blanks, controls, brackets, quotes, commas,
// semicolons, backslashes). Otherwise kSubscriberAddress.
platform::Result<std::string> subscriberAddress(std::string_view entered);

// One event the subscribers are told of, as stored before its mails go out.
struct Notice {
  std::string Source;  // the event's key: a notice of the same key is never made twice
  std::string Kind;    // "incident" or "maintenance"
  std::string Ref;     // the incident's id, or the window's id and its span's start ("id@start")
  std::string Event;   // "declared", "update", "resolved"; "scheduled", "started", "ended"
  std::string Title;   // the incident's or window's title
  std::string Subject;
  std::string Body;  // its paragraphs, separated by blank lines; what each mail adds is not in it
  int64_t At = 0;    // when it happened, Unix seconds
};

// The key of each public entry of an incident, in the entries' order: its
// time, its kind and its rank among the entries of that time and kind
// ("1700000000 update 1"). Appending entries leaves the keys of the earlier
// ones alone, and so does a change of what the page shows of an entry's
// text, so that a notice never tells an entry again.
std::vector<std::string> entryKeys(const std::vector<Event>& updates);

// The notice of the public entries `fresh` (indices into
// `inc.Shown.Updates`, in order, at least one) that no notice has covered:
// "resolved" when one of them is the status change to resolved and the
// incident is resolved, else "declared" when one is the declaration, else
// "update". Its body: the title and status, then each entry's time and
// text. The source key names the incident and its newest entry.
Notice incidentNotice(const ShownIncident& inc, const std::vector<size_t>& fresh);

// The notice of a maintenance window's event (maintenance.h): one per
// window, span and event ("scheduled", "started" or "ended"). Its body:
// the title and event, the span's times, the public description.
Notice maintenanceNotice(const MaintenanceEvent& e);

// The body of one subscriber's mail of a notice: the notice's body, the
// status page's address, then why they receive it and the link that ends
// it.
std::string noticeMailBody(std::string_view body, std::string_view page, std::string_view unsubscribeLink);

// A subject and a body.
struct MailText {
  std::string Subject;
  std::string Body;
};

// The mail with the confirmation link, and the one an address already
// subscribed gets instead (with its unsubscribe link): the same request
// answered alike, the owner of the address told what happened.
MailText confirmationMail(std::string_view page, std::string_view confirmLink);
MailText alreadySubscribedMail(std::string_view page, std::string_view unsubscribeLink);

// `text` on one line for a mail subject: every control character (line
// breaks too) becomes a blank, and it is clipped to kLine bytes.
std::string subjectLine(std::string_view text);

// "2026-03-10 08:00 UTC".
std::string utcMinute(int64_t unixSeconds);

}  // namespace tolvern
