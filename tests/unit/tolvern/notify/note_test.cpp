// Tests of the note's renderings: subject, text, priority and tag over the
// statuses and severities that change them, the request of every webhook
// format, each written out literally, mentions and links in chat texts, the
// ntfy title as one valid header line; the text within a limit.
#include "tolvern/notify/note.h"

#include <gtest/gtest.h>

#include "platform/text.h"

namespace tolvern {
namespace {

// Status comes before kind, the reverse of the helper in channel_test.cpp; all the parameters are
// strings, so a swap still compiles. Title, message and time are fixed because the expected bodies
// below spell them out.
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
  // A test note shows this sentence in place of its own message, and without its link: the first
  // row passes a link and a critical severity, and neither changes the text or the priority.
  constexpr const char* kTest = "This is a test from Tolvern. If you can read this, the channel works.";
  struct Case {
    Note note;
    std::string subject, text;
    // Severity counts only while something is open: firing, declared and update give 5 for
    // "critical" and 4 otherwise, while acked, resolved and test stay at 3. The word must match
    // exactly, so "Critical" gives 4.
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
    // These notes carry no Tags of their own, yet each gets one: tags() derives it from the
    // status.
    EXPECT_EQ(c.note.tags(), std::vector<std::string>{c.tag});
  }
}

TEST(NoteRendering, TextWithinALimitKeepsTheLink) {
  const std::string m = "\u2026 [clipped]";  // 13 bytes
  const std::string link = "http://x/#alerts";  // 16 bytes, 17 with its line feed
  struct Case {
    std::string message, link;
    // In bytes, not characters: the clip mark alone takes 13, because its ellipsis is three bytes
    // in UTF-8.
    size_t limit;
    std::string want;
  };
  // The message gives way before the link. With a limit of 100, the link and its line feed take 17
  // and leave 83: 83 letters fit whole, while 84 are cut to 70 plus the 13 bytes of the mark.
  // Without a link, 101 letters become 87 plus the mark.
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
    // Checked apart from the exact text, so the limit also holds where the link is too long and
    // the cut falls inside it: 4 + 83 + 13 bytes.
    EXPECT_LE(got.size(), c.limit);
  }
  Note test = note("test", "alert");
  // A limit with room to spare changes nothing, and the limited form uses the fixed test sentence
  // as well.
  EXPECT_EQ(test.text(1000), test.text());
}

// Each format puts the same note in a different place: slack and discord join subject and text
// into one JSON string, ntfy sends the text as the body and the rest as headers, and json gives
// the note's fields with the empty ones left out.
TEST(NoteRendering, WebhookFormats) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string format;
    Note note;
    std::string body, contentType;
    Headers headers;
  };
  // The last row shows that format names are matched exactly: "Slack" is not "slack" and gets the
  // json body.
  const Case cases[] = {
      {"slack",
       note("test", "alert"),
       R"({"text":"[Tolvern] Test notification\nThis is a test from Tolvern. If you can read this, the channel works."})",
       "application/json",
       {}},
      {"discord",
       note("firing", "alert", "warning", "http://x/#alerts"),
       R"({"content":"[Tolvern] Alert: disk full\ndb1 at 98%\nhttp://x/#alerts","allowed_mentions":{"parse":[]}})",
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
      {"json",
       [] {
         // Built in a lambda called on the spot, since note() takes neither tags nor a routing
         // severity. The expected body has the tags but no severity of either kind.
         Note n = note("acked", "alert");
         n.Tags = {"db", "team:web"};
         n.RoutingSeverity = "critical";  // for the rules only
         return n;
       }(),
       R"({"status":"acked","kind":"alert","title":"disk full","message":"db1 at 98%","time":1700000000,)"
       R"("tags":["db","team:web"]})",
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
    // Compared as a list, so the order Title, Priority, Tags is part of what is expected.
    EXPECT_EQ(got.headers, c.headers);
  }
}

// Mentions and links in titles and messages, as Slack and Discord receive
// them: Slack gets "&", "<" and ">" as its entities (the JSON writer then
// writes "&" as \u0026), Discord escaped brackets and no mention parsed.
TEST(NoteRendering, ChatTextsNeitherPingNorDisguiseLinks) {
  Note n = note("firing", "alert");
  n.Title = "@everyone @here <!channel> disk";
  n.Message = "<@123> <@&456> see <http://evil|good> or [good](http://evil) & C:\\x";
  // "&" has to be replaced without touching the entities just made: "<@&456>" becomes
  // "&lt;@&amp;456&gt;", with no "&amp;lt;" in it. Brackets and backslashes stay as they are.
  EXPECT_EQ(slackText(n.Message), "&lt;@123&gt; &lt;@&amp;456&gt; see &lt;http://evil|good&gt; or [good](http://evil) "
                                  "&amp; C:\\x");
  // Only a "]" directly before "(" is escaped, which is enough to break a masked link; backslashes
  // are doubled. Angle brackets stay, as the empty "parse" list in the body is what stops
  // mentions.
  EXPECT_EQ(discordText(n.Message), "<@123> <@&456> see <http://evil|good> or [good\\](http://evil) & C:\\\\x");
  // The backslash already in the text is doubled and the escape adds a third, so the first two
  // read as one literal backslash and the third still covers the bracket. "[ok] (z)" has a space
  // in between and stays unchanged.
  EXPECT_EQ(discordText("[x]\\](y) [ok] (z)"), "[x]\\\\\\](y) [ok] (z)") << "a backslash cannot undo the escape";
  EXPECT_EQ(webhookBody("slack", n).body,
            R"({"text":"[Tolvern] Alert: @everyone @here \u0026lt;!channel\u0026gt; disk\n)"
            R"(\u0026lt;@123\u0026gt; \u0026lt;@\u0026amp;456\u0026gt; see \u0026lt;http://evil|good\u0026gt; )"
            R"(or [good](http://evil) \u0026amp; C:\\x"})");
  // Backslashes pass two layers: the one in "C:\x" is doubled for Discord and again by the JSON
  // writer, giving four in the body.
  EXPECT_EQ(webhookBody("discord", n).body,
            R"({"content":"[Tolvern] Alert: @everyone @here \u003c!channel\u003e disk\n)"
            R"(\u003c@123\u003e \u003c@\u0026456\u003e see \u003chttp://evil|good\u003e )"
            R"(or [good\\](http://evil) \u0026 C:\\\\x","allowed_mentions":{"parse":[]}})");
  // Text without those characters reads as before.
  n.Title = "disk full";
  n.Message = "db1 at 98% (sda)";
  // The raw string needs its own delimiter x: the text ends in "(sda)" followed by a quote, which
  // would close a plain raw string early.
  EXPECT_EQ(webhookBody("slack", n).body, R"x({"text":"[Tolvern] Alert: disk full\ndb1 at 98% (sda)"})x");
}

// The ntfy Title header is always one line of printable ASCII: line breaks
// and control characters fold to a space, anything else that is not ASCII
// (or would read as an encoded-word) goes as RFC 2047 encoded-words.
TEST(NoteRendering, NtfyTitleIsOneValidHeaderLine) {
  struct Case {
    std::string title, header;
  };
  // Some titles are split right after a hex escape because such an escape takes in as many hex
  // digits as follow: joined, "\x7f" and "end" would read as one longer escape. When a title needs
  // encoding the whole subject is encoded, plain prefix included. In the long title that prefix
  // takes 17 bytes and nine characters of three bytes bring the first word to 44; a tenth would
  // pass 45.
  const Case cases[] = {
      {"disk full", "[Tolvern] Alert: disk full"},
      {"disk\r\n  full\xe2\x80\xa8now\t\x01\x7f" "end\n", "[Tolvern] Alert: disk full now end"},
      {"\xc2\x85" "db1 \xc2\x9b down", "[Tolvern] Alert: db1 down"},
      {"\xc3\x9c" "berlauf \xe2\x80\x93 Platte voll",
       "=?UTF-8?B?W1RvbHZlcm5dIEFsZXJ0OiDDnGJlcmxhdWYg4oCTIFBsYXR0ZSB2b2xs?="},
      // 45 bytes to a word, whole characters only.
      {"\xe3\x83\x87\xe3\x82\xa3\xe3\x82\xb9\xe3\x82\xaf\xe3\x81\x8c\xe3\x81\x84\xe3\x81\xa3\xe3\x81\xb1\xe3\x81\x84"
       "\xe3\x81\xa7\xe3\x81\x99\xe3\x80\x81\xe3\x82\xb5\xe3\x83\xbc\xe3\x83\x90\xe3\x83\xbc\xe3\x82\x92\xe7\xa2\xba"
       "\xe8\xaa\x8d\xe3\x81\x97\xe3\x81\xa6\xe3\x81\x8f\xe3\x81\xa0\xe3\x81\x95\xe3\x81\x84",
       "=?UTF-8?B?W1RvbHZlcm5dIEFsZXJ0OiDjg4fjgqPjgrnjgq/jgYzjgYTjgaPjgbHjgYQ=?= "
       "=?UTF-8?B?44Gn44GZ44CB44K144O844OQ44O844KS56K66KqN44GX44Gm44GP44Gg44GV?= =?UTF-8?B?44GE?="},
      {"=?UTF-8?B?SGk=?=", "=?UTF-8?B?W1RvbHZlcm5dIEFsZXJ0OiA9P1VURi04P0I/U0drPT89?="},
      {"bad \xff byte", "=?UTF-8?B?W1RvbHZlcm5dIEFsZXJ0OiBiYWQg77+9IGJ5dGU=?="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    Note n = note("firing", "alert");
    n.Title = c.title;
    WebhookBody got = webhookBody("ntfy", n);
    // Stops here if a header is missing, since the next lines read the first one.
    ASSERT_EQ(got.headers.size(), 3u);
    EXPECT_EQ(got.headers[0].first, "Title");
    const std::string& value = got.headers[0].second;
    EXPECT_EQ(value, c.header);
    // A byte above 0x7f is negative where char is signed and fails the lower bound, and fails the
    // upper bound where it is not. The casts print it as a number from 0 to 255.
    for (char ch : value) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << static_cast<int>(static_cast<unsigned char>(ch));
    // Decoded word by word, the header is the subject's one line.
    if (value.starts_with("=?")) {
      // The words are joined without the spaces between them, as RFC 2047 has readers ignore white
      // space between neighbouring encoded-words.
      std::string decoded;
      size_t at = 0;
      while (at < value.size()) {
        size_t end = value.find(' ', at);
        // The last word has no space after it and runs to the end; the step past it then ends the
        // loop.
        if (end == std::string::npos) end = value.size();
        const std::string word = value.substr(at, end - at);
        // RFC 2047 allows 75 characters to a word. 45 bytes make 60 of base64, and the 12 around
        // them give 72.
        EXPECT_LE(word.size(), 75u);
        ASSERT_TRUE(word.starts_with("=?UTF-8?B?") && word.ends_with("?="));
        // "=?UTF-8?B?" is 10 characters and "?=" is 2, hence the 12 taken off.
        auto bytes = platform::base64Decode(word.substr(10, word.size() - 12));
        ASSERT_TRUE(bytes);
        // Checked word by word because a character split across two words would come out whole
        // again once they are joined.
        EXPECT_TRUE(platform::isValidUTF8(*bytes)) << "a word holds whole characters";
        decoded += *bytes;
        at = end + 1;
      }
      // Compared with oneLine(), not the raw subject: in the last row the stray byte has become
      // the replacement character U+FFFD.
      EXPECT_EQ(decoded, oneLine(n.subject()));
    }
  }
}

}  // namespace
}  // namespace tolvern
