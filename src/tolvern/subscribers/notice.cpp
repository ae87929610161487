// The addresses, entry keys, notices and mail texts of the subscribers area
// (notice.h).
#include "tolvern/subscribers/notice.h"

#include <ctime>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "platform/text.h"
#include "tolvern/api/errors.h"
#include "tolvern/api/limits.h"

namespace tolvern {

namespace {

// A byte that may stand in an address: printable ASCII but for those that
// mean something in a header, a list or a quoted form, and the bytes of
// UTF-8 (an internationalised address).
bool addressByte(unsigned char c) {
  // The '@' passes here, so the caller has to check how many there are.
  if (c >= 0x80) return true;
  if (c <= 0x20 || c == 0x7f) return false;
  switch (c) {
    case '<':
    case '>':
    case '(':
    case ')':
    case '[':
    case ']':
    case '"':
    case ',':
    case ';':
    case ':':
    case '\\':
      return false;
    default:
      return true;
  }
}

// Holds for "a" and "a.b", but not for an empty part, ".a", "a." or "a..b". A single label passes,
// so the need for a dot in the domain is tested separately.
bool dotted(std::string_view part) {
  return !part.empty() && part.front() != '.' && part.back() != '.' && part.find("..") == std::string_view::npos;
}

// Whether an entry's text is the status change to resolved: "status X to
// resolved", alone or before the note that came with it.
bool resolvesIt(const Event& e) {
  if (e.Kind != "update" || !e.Text.starts_with("status ")) return false;
  const std::string_view text = e.Text;
  const size_t to = text.find(" to resolved");
  if (to == std::string_view::npos) return false;
  const size_t end = to + std::string_view(" to resolved").size();
  // The match must end the text or be followed by a colon or semicolon: "status monitoring to
  // resolved: fixed" counts, while "status monitoring to resolvedly" does not.
  return end == text.size() || text[end] == ':' || text[end] == ';';
}

// Paragraphs joined by blank lines, ending with a line feed.
std::string paragraphs(const std::vector<std::string>& parts) {
  std::string out;
  // The separator goes before a part, and only once something has been written, so the first
  // paragraph has no blank line above it.
  for (const std::string& p : parts) out += (out.empty() ? "" : "\n\n") + p;
  return out + "\n";
}

}  // namespace

// Surrounding space is trimmed before the length is measured, in bytes. Every refusal gives the
// same error, and an accepted address keeps its letter case.
platform::Result<std::string> subscriberAddress(std::string_view entered) {
  const std::string_view a = platform::trimSpace(entered);
  if (a.size() > kMaxAddress || !platform::isValidUTF8(a)) return errors::kSubscriberAddress.unexpected();
  const size_t at = a.find('@');
  // Exactly one '@' is allowed, which makes the split below unambiguous.
  if (at == std::string_view::npos || a.find('@', at + 1) != std::string_view::npos) {
    return errors::kSubscriberAddress.unexpected();
  }
  for (const char c : a) {
    if (c != '@' && !addressByte(static_cast<unsigned char>(c))) return errors::kSubscriberAddress.unexpected();
  }
  const std::string_view local = a.substr(0, at), domain = a.substr(at + 1);
  if (local.size() > 64 || !dotted(local) || !dotted(domain) || domain.find('.') == std::string_view::npos) {
    return errors::kSubscriberAddress.unexpected();
  }
  return std::string(a);
}

// The rank counts earlier entries with the same time and kind: two updates at 100 give "100 update
// 0" and "100 update 1". Appending entries leaves the existing keys alone, and so does editing a
// text, but reordering entries of equal time and kind swaps theirs.
std::vector<std::string> entryKeys(const std::vector<Event>& updates) {
  std::map<std::pair<int64_t, std::string>, int> seen;
  std::vector<std::string> out;
  out.reserve(updates.size());
  for (const Event& e : updates) {
    const int rank = seen[{e.Time, e.Kind}]++;
    out.push_back(fmt::format("{} {} {}", e.Time, e.Kind, rank));
  }
  return out;
}

// `fresh` holds indexes into the incident's updates. It must not be empty, and its last index is
// taken as the newest entry.
Notice incidentNotice(const ShownIncident& inc, const std::vector<size_t>& fresh) {
  const PublicIncident& shown = inc.Shown;
  Notice n;
  n.Kind = "incident";
  n.Ref = inc.ID;
  n.Title = shown.Title;
  n.Event = "update";
  bool declared = false, resolved = false;
  for (size_t i : fresh) {
    const Event& e = shown.Updates[i];
    declared = declared || e.Kind == "declared";
    resolved = resolved || resolvesIt(e);
  }
  // Resolution needs both a fresh entry that says so and a current status that agrees, so an
  // incident reopened since is not announced as resolved. It also wins over a declaration: one
  // declared and resolved within the same batch is told as resolved.
  if (resolved && shown.Status == "resolved") {
    n.Event = "resolved";
  } else if (declared) {
    n.Event = "declared";
  }
  const Event& newest = shown.Updates[fresh.back()];
  n.At = newest.Time;
  // The keys are computed over all updates, not just the fresh ones, because a rank depends on the
  // entries before it.
  n.Source = fmt::format("incident:{}:{}", inc.ID, entryKeys(shown.Updates)[fresh.back()]);

  static const std::map<std::string, std::string, std::less<>> kSubjects = {
      {"declared", "New incident: "}, {"update", "Update: "}, {"resolved", "Resolved: "}};
  // The lookup cannot throw, since Event was set above to one of the three keys; a new event name
  // needs a row in the map.
  n.Subject = subjectLine("[Status] " + kSubjects.at(n.Event) + shown.Title);

  std::vector<std::string> parts = {shown.Title + "\nStatus: " + shown.Status};
  for (size_t i : fresh) {
    const Event& e = shown.Updates[i];
    parts.push_back(utcMinute(e.Time) + "\n" + e.Text);
  }
  n.Body = paragraphs(parts);
  return n;
}

// The occurrence's window pointer is dereferenced at once, so it must not be null.
Notice maintenanceNotice(const MaintenanceEvent& e) {
  const MaintenanceWindow& w = *e.occurrence.window;
  const Span& span = e.occurrence.span;
  Notice n;
  n.Kind = "maintenance";
  // The start time tells the occurrences of one window apart: window "w1" starting at 1000 gives
  // "w1@1000". Source adds the event kind, so each event of an occurrence has its own.
  n.Ref = fmt::format("{}@{}", w.ID, span.Start);
  n.Event = e.Kind;
  n.Title = w.Title;
  n.At = e.At;
  n.Source = fmt::format("maintenance:{}:{}", n.Ref, e.Kind);
  n.Subject = subjectLine("[Status] Maintenance " + e.Kind + ": " + w.Title);
  std::vector<std::string> parts = {w.Title + "\n" + platform::upperFirst("maintenance " + e.Kind),
                                    "From " + utcMinute(span.Start) + " to " + utcMinute(span.End)};
  // A description of nothing but space adds no empty paragraph.
  if (const auto d = platform::trimSpace(w.Description); !d.empty()) parts.emplace_back(d);
  n.Body = paragraphs(parts);
  return n;
}

// The bodies built above end with a line feed, so the one added here leaves a blank line before
// the link. The "-- " line keeps its trailing space because mail programs recognise a signature by
// it.
std::string noticeMailBody(std::string_view body, std::string_view page, std::string_view unsubscribeLink) {
  return std::string(body) + "\nFollow it on the status page: " + std::string(page) +
         "\n\n-- \nYou receive this because you subscribed to the updates of " + std::string(page) +
         ".\nTo stop receiving them, open this link: " + std::string(unsubscribeLink) + "\n";
}

// The 24 hours are only wording here, so the text must be kept in step with the lifetime of the
// link.
MailText confirmationMail(std::string_view page, std::string_view confirmLink) {
  return {"[Status] Confirm your subscription",
          "Someone, probably you, asked for this address to be told by e-mail of incidents and maintenance on " +
              std::string(page) + ".\n\nTo confirm, open this link within 24 hours:\n" + std::string(confirmLink) +
              "\n\nIf you did not ask for it, ignore this message: nothing more will be sent.\n"};
}

MailText alreadySubscribedMail(std::string_view page, std::string_view unsubscribeLink) {
  return {"[Status] You are already subscribed",
          "Someone, probably you, asked again for this address to be told of incidents and maintenance on " +
              std::string(page) + ". It already is; nothing has changed.\n\nTo stop receiving the updates, open this " +
              "link:\n" + std::string(unsubscribeLink) + "\n"};
}

// A line feed in a title becomes a space, so it cannot break the subject header into a second
// line. The cast matters: where char is signed, UTF-8 bytes would compare as negative and be
// blanked too.
std::string subjectLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return platform::clipUTF8(out, limits::kLine);
}

// Seconds are cut off, not rounded: 08:00:59 is written as 08:00.
std::string utcMinute(int64_t unixSeconds) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
  return std::string(buf, n);
}

}  // namespace tolvern
