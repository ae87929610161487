// Tests of the note's renderings: subject, text, priority and tag over the
// statuses and severities that change them, and the request of every webhook
// format, each written out literally; the text within a limit.
#include "tolvern/notify/note.h"

#include <gtest/gtest.h>

namespace tolvern {
namespace {

Note note(std::string status, std::string kind, std::string severity = "", std::string link = "") {
  Note n;
  n.Status = std::move(status);
  n.Kind = std::move(kind);
  n.Title = "disk full";
  n.Message = "db1 at 98%";
  n.Severity = std::move(severity);
  n.Link = std::move(link);
  n.Time = 1700000000;
  return n;
}

TEST(NoteRendering, ByStatusAndSeverity) {
  constexpr const char* kTest = "This is a test from Tolvern. If you can read this, the channel works.";
  struct Case {
    Note note;
    std::string subject, text;
    int priority;
    std::string tag;
  };
  const Case cases[] = {
      {note("test", "alert", "critical", "http://x/#alerts"), "[Tolvern] Test notification", kTest, 3, "test_tube"},
      {note("firing", "alert", "critical", "http://x/#alerts"), "[Tolvern] Alert: disk full",
       "db1 at 98%\nhttp://x/#alerts", 5, "rotating_light"},
      {note("firing", "alert", "warning"), "[Tolvern] Alert: disk full", "db1 at 98%", 4, "rotating_light"},
      {note("firing", "alert", "Critical"), "[Tolvern] Alert: disk full", "db1 at 98%", 4, "rotating_light"},
      {note("acked", "alert", "critical"), "[Tolvern] Acknowledged: disk full", "db1 at 98%", 3, "eyes"},
      {note("resolved", "incident", "critical"), "[Tolvern] Resolved: disk full", "db1 at 98%", 3, "white_check_mark"},
      {note("declared", "incident", "", "http://x/#incidents"), "[Tolvern] Incident: disk full",
       "db1 at 98%\nhttp://x/#incidents", 4, "rotating_light"},
      {note("update", "incident", "critical"), "[Tolvern] Incident: disk full", "db1 at 98%", 5, "rotating_light"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note.Status + " " + c.note.Kind + " " + c.note.Severity);
    EXPECT_EQ(c.note.subject(), c.subject);
    EXPECT_EQ(c.note.text(), c.text);
    EXPECT_EQ(c.note.priority(), c.priority);
    EXPECT_EQ(c.note.tags(), std::vector<std::string>{c.tag});
  }
}

TEST(NoteRendering, TextWithinALimitKeepsTheLink) {
  const std::string m = "\u2026 [clipped]";  // 13 bytes
  const std::string link = "http://x/#alerts";  // 16 bytes, 17 with its line feed
  struct Case {
    std::string message, link;
    size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {std::string(83, 'a'), link, 100, std::string(83, 'a') + "\n" + link},  // exactly the limit
      {std::string(84, 'a'), link, 100, std::string(70, 'a') + m + "\n" + link},
      {std::string(101, 'a'), "", 100, std::string(87, 'a') + m},
      {std::string(100, 'a'), "", 100, std::string(100, 'a')},
      // a link that leaves no room for the message: the whole text clipped
      {"abc", std::string(120, 'l'), 100, "abc\n" + std::string(83, 'l') + m},
  };
  for (const auto& c : cases) {
    Note n = note("firing", "alert", "", c.link);
    n.Message = c.message;
    const std::string got = n.text(c.limit);
    EXPECT_EQ(got, c.want) << c.message.size() << " + " << c.link.size();
    EXPECT_LE(got.size(), c.limit);
  }
  Note test = note("test", "alert");
  EXPECT_EQ(test.text(1000), test.text());
}

TEST(NoteRendering, WebhookFormats) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string format;
    Note note;
    std::string body, contentType;
    Headers headers;
  };
  const Case cases[] = {
      {"slack",
       note("test", "alert"),
       R"({"text":"[Tolvern] Test notification\nThis is a test from Tolvern. If you can read this, the channel works."})",
       "application/json",
       {}},
      {"discord",
       note("firing", "alert", "warning", "http://x/#alerts"),
       R"({"content":"[Tolvern] Alert: disk full\ndb1 at 98%\nhttp://x/#alerts"})",
       "application/json",
       {}},
      {"ntfy",
       note("acked", "alert", "critical"),
       "db1 at 98%",
       "text/plain",
       {{"Title", "[Tolvern] Acknowledged: disk full"}, {"Priority", "3"}, {"Tags", "eyes"}}},
      {"ntfy",
       note("firing", "alert", "critical"),
       "db1 at 98%",
       "text/plain",
       {{"Title", "[Tolvern] Alert: disk full"}, {"Priority", "5"}, {"Tags", "rotating_light"}}},
      {"json",
       note("firing", "alert"),
       R"({"status":"firing","kind":"alert","title":"disk full","message":"db1 at 98%","time":1700000000})",
       "application/json",
       {}},
      {"json",
       note("resolved", "incident", "minor", "http://x/#incidents"),
       R"({"status":"resolved","kind":"incident","title":"disk full","message":"db1 at 98%","severity":"minor",)"
       R"("link":"http://x/#incidents","time":1700000000})",
       "application/json",
       {}},
      {"Slack",
       note("firing", "alert"),
       R"({"status":"firing","kind":"alert","title":"disk full","message":"db1 at 98%","time":1700000000})",
       "application/json",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format + " " + c.note.Status);
    WebhookBody got = webhookBody(c.format, c.note);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.contentType, c.contentType);
    EXPECT_EQ(got.headers, c.headers);
  }
}

}  // namespace
}  // namespace tolvern
