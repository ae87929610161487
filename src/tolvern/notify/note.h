// The notification record and its renderings: one Note about an alert or an
// incident, whatever it is delivered to, and how it reads as a mail subject,
// a plain text, a topic priority and tag, and the request of each webhook
// format in that format's escapes; the digest that folds many notes into
// one. Pure functions; delivery is notify.cpp's and delivery_queue.cpp's,
// and the choice of channels channel.cpp's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace tolvern {

struct Note {
  // The id of one queued delivery of the note, the same on every attempt,
  // so that a receiver can drop a repeat; empty outside the queue (a
  // channel test, a topic message).
  std::string ID;
  std::string Status;    // "firing", "acked", "resolved", "declared", "update", "test" or "digest"
  std::string Kind;      // "alert" or "incident"
  std::string Title;     // the alert's summary or the incident's title
  std::string Message;   // the longer text
  std::string Severity;  // "critical", "warning", ...; may be empty
  std::string Link;      // the console view; may be empty
  int64_t Time = 0;      // Unix seconds
  // The tags of the alert (its monitor's, or those its sender gave); none
  // for incidents. Channel rules choose by them; "tags" in the JSON.
  std::vector<std::string> Tags{};
  // The severity a channel rule compares, which the rendering may leave out:
  // an acknowledgement shows none, a sev3 incident none, yet both have one
  // to be chosen by. Empty: Severity. Not part of the JSON.
  std::string RoutingSeverity{};
  // A digest's: how many notes it folds, and the first kDigestListed of
  // them (status, kind, title, severity and time).
  int64_t Count = 0;
  std::vector<Note> Notes;

  // "[Tolvern] Test notification", "[Tolvern] Digest: title", "[Tolvern] Acknowledged: title",
  // "[Tolvern] Resolved: title", else "[Tolvern] Alert: title" (the kind
  // with its first letter upper-cased).
  [[nodiscard]] std::string subject() const;
  // The fixed test sentence for a test, else the message and, when there is
  // one, a line feed and the link.
  [[nodiscard]] std::string text() const;
  // The same within `limit` bytes: when it is longer, the message is clipped
  // with the marker (platform::clipUTF8) and the link still follows it.
  [[nodiscard]] std::string text(size_t limit) const;
  // 3 for resolved, acked and test; 5 for severity "critical"; else 4.
  [[nodiscard]] int priority() const;
  // Exactly one emoji short name, the topic message's tag (not Tags).
  [[nodiscard]] std::vector<std::string> tags() const;
};

// One person to page with a note, for a pass that pages many at once: their
// user id (whose personal topic gets the message) and e-mail address (empty:
// no mail), both kept alive by the caller until the page is staged.
struct Page {
  std::string_view userID;
  std::string_view email;
  const Note* note;
};

// The notes a digest lists by name; the rest it counts.
inline constexpr size_t kDigestListed = 100;

// One note for many that a channel could not take one by one: `count`
// notes, of which `listed` are the first (at most kDigestListed are kept).
// Its title counts them ("12 notifications"), its message gives the subject
// of each listed one a line and "and N more" for the rest, its severity is
// "critical" when any listed one is, its link the first listed one's, and
// its kind "incident" only when every listed one is an incident.
Note digestOf(const std::vector<Note>& listed, int64_t count, int64_t now);

// Id, severity, link, tags, count and notes are left out when empty; the
// routing severity is never written.
void to_json(platform::json::Ordered& j, const Note& n);
void readJSON(platform::json::Reader& r, Note& n);

// The request of one webhook format.
struct WebhookBody {
  std::string body;
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> headers;  // beyond Content-Type; only "ntfy" has any
};

// Slack's message text: "&", "<" and ">" as Slack's entities, so that
// "<!channel>", "<@U123>" and "<http://evil|good>" show as typed instead of
// pinging or hiding a link.
std::string slackText(std::string_view s);
// Discord's message text: the "]" of "](" and every backslash escaped with a
// backslash, so that a masked link "[good](http://evil)" shows as typed.
std::string discordText(std::string_view s);
// One line of text: each run of control characters (C0, DEL, C1) and line
// separators (U+2028, U+2029), with the blanks around it, becomes one space;
// invalid UTF-8 becomes U+FFFD.
std::string oneLine(std::string_view text);
// A valid header value for any text: its one line, as it is when that is
// ASCII, else as RFC 2047 encoded-words (UTF-8, Base64) of at most 75
// characters each, separated by spaces, which decoders drop between words.
std::string headerText(std::string_view text);

// "slack": {"text": subject, line feed, text} in Slack's escapes;
// "discord": {"content": the same in Discord's escapes, "allowed_mentions":
// {"parse": []}}; "ntfy": the text with Title (the subject as headerText),
// Priority and Tags headers; "json" and any other value: the note itself.
// JSON without a trailing line feed.
WebhookBody webhookBody(std::string_view format, const Note& note);

}  // namespace tolvern
