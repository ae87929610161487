// The note's JSON and its renderings.
#include "tolvern/notify/note.h"

#include "platform/text.h"

namespace tolvern {

namespace {

constexpr std::string_view kTestSentence = "This is a test from Tolvern. If you can read this, the channel works.";

}  // namespace

std::string Note::subject() const {
  if (Status == "test") return "[Tolvern] Test notification";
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

int Note::priority() const {
  if (Status == "resolved" || Status == "acked" || Status == "test") return 3;
  return Severity == "critical" ? 5 : 4;
}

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
  v.field("status", n.Status).field("kind", n.Kind).field("title", n.Title).field("message", n.Message);
  v.omitEmpty("severity", n.Severity).omitEmpty("link", n.Link).field("time", n.Time);
}
}  // namespace

void to_json(platform::json::Ordered& j, const Note& n) {
  platform::json::Writer w(j);
  noteFields(w, n);
}

void readJSON(platform::json::Reader& r, Note& n) { noteFields(r, n); }

WebhookBody webhookBody(std::string_view format, const Note& note) {
  using platform::json::Ordered;
  if (format == "slack")
    return {platform::json::encode(Ordered{{"text", note.subject() + "\n" + note.text()}}), "application/json", {}};
  if (format == "discord") {
    return {platform::json::encode(Ordered{{"content", note.subject() + "\n" + note.text()}}), "application/json", {}};
  }
  if (format == "ntfy") {
    return {note.text(),
            "text/plain",
            {{"Title", note.subject()}, {"Priority", std::to_string(note.priority())}, {"Tags", note.tags().front()}}};
  }
  return {platform::json::encode(Ordered(note)), "application/json", {}};
}

}  // namespace tolvern
