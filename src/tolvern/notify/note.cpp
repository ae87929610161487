// The note's JSON and its renderings.
#include "tolvern/notify/note.h"

#include <algorithm>

#include "platform/text.h"

namespace tolvern {

namespace {

constexpr std::string_view kTestSentence = "This is a test from Tolvern. If you can read this, the channel works.";

}  // namespace

std::string Note::subject() const {
  if (Status == "test") return "[Tolvern] Test notification";
  if (Status == "digest") return "[Tolvern] Digest: " + Title;
  if (Status == "acked") return "[Tolvern] Acknowledged: " + Title;
  if (Status == "resolved") return "[Tolvern] Resolved: " + Title;
  std::string kind = Kind;
  if (!kind.empty() && kind[0] >= 'a' && kind[0] <= 'z') kind[0] = static_cast<char>(kind[0] - 'a' + 'A');
  return "[Tolvern] " + kind + ": " + Title;
}

std::string Note::text() const {
  if (Status == "test") return std::string(kTestSentence);
  return Link.empty() ? Message : Message + "\n" + Link;
}

std::string Note::text(size_t limit) const {
  std::string whole = text();
  if (whole.size() <= limit || Status == "test" || Link.empty()) return platform::clipUTF8(whole, limit);
  // The message gives way, so that the link to the whole story stays.
  const std::string tail = "\n" + Link;
  if (tail.size() >= limit) return platform::clipUTF8(whole, limit);
  return platform::clipUTF8(Message, limit - tail.size()) + tail;
}

// Status outranks severity: a resolved "critical" note gives 3, while a firing one gives 5.
int Note::priority() const {
  if (Status == "resolved" || Status == "acked" || Status == "test") return 3;
  return Severity == "critical" ? 5 : 4;
}

// Every branch must return at least one element, because webhookBody calls front() on the result
// unchecked.
std::vector<std::string> Note::tags() const {
  if (Status == "test") return {"test_tube"};
  if (Status == "acked") return {"eyes"};
  if (Status == "resolved") return {"white_check_mark"};
  return {"rotating_light"};
}

namespace {
// The fields of a Note, in the order of its JSON; written and read alike.
template <class V, class R>
void noteFields(V& v, R& n) {
  v.omitEmpty("id", n.ID);
  v.field("status", n.Status).field("kind", n.Kind).field("title", n.Title).field("message", n.Message);
  v.omitEmpty("severity", n.Severity).omitEmpty("link", n.Link).field("time", n.Time).omitEmpty("tags", n.Tags);
  v.omitZero("count", n.Count).omitEmpty("notes", n.Notes);
}
}  // namespace

Note digestOf(const std::vector<Note>& listed, int64_t count, int64_t now) {
  Note d;
  d.Status = "digest";
  d.Kind = "incident";
  d.Title = std::to_string(count) + (count == 1 ? " notification" : " notifications");
  d.Time = now;
  d.Count = count;
  const size_t shown = std::min(listed.size(), kDigestListed);
  for (size_t i = 0; i < shown; ++i) {
    const Note& n = listed[i];
    if (!d.Message.empty()) d.Message += '\n';
    d.Message += n.subject();
    if (n.Kind != "incident") d.Kind = "alert";
    if (d.Severity != "critical" && (d.Severity.empty() || n.Severity == "critical")) d.Severity = n.Severity;
    if (d.Link.empty()) d.Link = n.Link;
    Note entry;
    entry.Status = n.Status;
    entry.Kind = n.Kind;
    entry.Title = n.Title;
    entry.Severity = n.Severity;
    entry.Time = n.Time;
    d.Notes.push_back(std::move(entry));
  }
  if (shown == 0) d.Kind = "alert";
  if (count > static_cast<int64_t>(shown)) {
    if (!d.Message.empty()) d.Message += '\n';
    d.Message += "and " + std::to_string(count - static_cast<int64_t>(shown)) + " more";
  }
  return d;
}

void to_json(platform::json::Ordered& j, const Note& n) {
  platform::json::Writer w(j);
  noteFields(w, n);
}

void readJSON(platform::json::Reader& r, Note& n) { noteFields(r, n); }

std::string slackText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string discordText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A masked link needs "](": its bracket escaped, and every backslash, so
    // that none in the text can undo the escape.
    if (s[i] == '\\' || (s[i] == ']' && i + 1 < s.size() && s[i + 1] == '(')) out += '\\';
    out += s[i];
  }
  return out;
}

namespace {

// The length of the control character or line separator at `s[i]`, 0 for
// any other: C0 controls and DEL, C1 controls (U+0080 to U+009F, NEL among
// them), U+2028 and U+2029.
size_t controlAt(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  if (b(0) < 0x20 || b(0) == 0x7f) return 1;
  if (b(0) == 0xc2 && b(1) >= 0x80 && b(1) <= 0x9f) return 2;
  if (b(0) == 0xe2 && b(1) == 0x80 && (b(2) == 0xa8 || b(2) == 0xa9)) return 3;
  return 0;
}

// The length of the UTF-8 sequence that starts with byte `lead` (valid
// UTF-8 is given).
size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xf0) return 4;
  if (lead >= 0xe0) return 3;
  return 2;
}

}  // namespace

std::string oneLine(std::string_view text) {
  const std::string s = platform::toValidUTF8(text);
  std::string out;
  out.reserve(s.size());
  bool folding = false;
  for (size_t i = 0; i < s.size();) {
    if (const size_t n = controlAt(s, i); n > 0) {
      folding = true;
      i += n;
      continue;
    }
    if (folding) {
      // The run of controls and the blanks around it: one space.
      if (s[i] == ' ') {
        ++i;
        continue;
      }
      while (!out.empty() && out.back() == ' ') out.pop_back();
      if (!out.empty()) out += ' ';
      folding = false;
    }
    out += s[i++];
  }
  return out;
}

std::string headerText(std::string_view text) {
  const std::string line = oneLine(text);
  const bool ascii =
      std::all_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Plain ASCII goes as it is, unless it would itself read as an
  // encoded-word.
  if (ascii && line.find("=?") == std::string::npos) return line;
  // "=?UTF-8?B?" and "?=" leave 63 of an encoded-word's 75 characters: 60
  // Base64 characters, 45 bytes, of whole characters.
  constexpr size_t kWordBytes = 45;
  std::string out;
  for (size_t i = 0; i < line.size();) {
    size_t end = i;
    while (end < line.size()) {
      const size_t n = sequenceLength(static_cast<unsigned char>(line[end]));
      if (end + n - i > kWordBytes) break;
      end += n;
    }
    if (!out.empty()) out += ' ';
    out += "=?UTF-8?B?" + platform::base64Encode(std::string_view(line).substr(i, end - i)) + "?=";
    i = end;
  }
  return out;
}

WebhookBody webhookBody(std::string_view format, const Note& note) {
  using platform::json::Ordered;
  const std::string text = note.subject() + "\n" + note.text();
  if (format == "slack") return {platform::json::encode(Ordered{{"text", slackText(text)}}), "application/json", {}};
  if (format == "discord") {
    // No mention in the text pings anyone: @everyone, @here, <@id> and
    // <@&role> show as written.
    Ordered body{{"content", discordText(text)}, {"allowed_mentions", Ordered{{"parse", Ordered::array()}}}};
    return {platform::json::encode(body), "application/json", {}};
  }
  if (format == "ntfy") {
    return {note.text(),
            "text/plain",
            {{"Title", headerText(note.subject())},
             {"Priority", std::to_string(note.priority())},
             {"Tags", note.tags().front()}}};
  }
  return {platform::json::encode(Ordered(note)), "application/json", {}};
}

}  // namespace tolvern
