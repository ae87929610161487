// The Atom document as written: a feed of one incident compared byte for
// byte, the escaping of texts that are not XML, and the ids.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tolvern/subscribers/feed.h"

namespace tolvern {
namespace {

TEST(Feed, OneIncidentAsWritten) {
  // The title holds characters that XML has to escape, and the second update holds a line break,
  // so both show in the expected document.
  const ShownIncident inc{
      "inc1", PublicIncident{"Checkout <errors> & \"more\"",
                             "identified",
                             "sev1",
                             1'800'000'000,
                             0,
                             {{1'800'000'000, "declared", "", "declared sev1: Checkout"},
                              {1'800'000'060, "update", "", "status investigating to identified:\na bad deploy"}}}};
  Feed feed{"urn:uuid:feed",
            "Service status",
            "https://status.example.com/status",
            "https://status.example.com/status.atom",
            {incidentEntry(inc)}};
  // The feed takes its time from the newest update, 1'800'000'060 or 08:01:00, and not from the
  // moment of reading passed here. The line break in that update becomes a br, and the HTML is
  // then escaped as the text of the content element. The entry id is computed with uuidURN, as its
  // form has a test of its own.
  EXPECT_EQ(atomFeed(feed, 1'900'000'000),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<feed xmlns=\"http://www.w3.org/2005/Atom\">\n"
            "  <id>urn:uuid:feed</id>\n"
            "  <title>Service status</title>\n"
            "  <updated>2027-01-15T08:01:00Z</updated>\n"
            "  <author><name>Service status</name></author>\n"
            "  <link rel=\"self\" type=\"application/atom+xml\" href=\"https://status.example.com/status.atom\"/>\n"
            "  <link rel=\"alternate\" type=\"text/html\" href=\"https://status.example.com/status\"/>\n"
            "  <entry>\n"
            "    <id>" +
                uuidURN("incident inc1") +
                "</id>\n"
                "    <title>Identified: Checkout &lt;errors&gt; &amp; &quot;more&quot;</title>\n"
                "    <published>2027-01-15T08:00:00Z</published>\n"
                "    <updated>2027-01-15T08:01:00Z</updated>\n"
                "    <category term=\"incident\"/>\n"
                "    <link rel=\"alternate\" type=\"text/html\" href=\"https://status.example.com/status\"/>\n"
                "    <content type=\"html\">&lt;p&gt;Status: identified&lt;/p&gt;"
                "&lt;p&gt;2027-01-15 08:00 UTC&lt;br&gt;declared sev1: Checkout&lt;/p&gt;"
                "&lt;p&gt;2027-01-15 08:01 UTC&lt;br&gt;status investigating to identified:&lt;br&gt;a bad "
                "deploy&lt;/p&gt;</content>\n"
                "  </entry>\n"
                "</feed>\n");
  // Without a public address there are no links, and an empty feed is as
  // new as the moment it is read.
  const std::string bare = atomFeed(Feed{"urn:uuid:feed", "Service status", "", "", {}}, 1'800'000'000);
  EXPECT_EQ(bare.find("<link"), std::string::npos);
  EXPECT_NE(bare.find("<updated>2027-01-15T08:00:00Z</updated>"), std::string::npos);
}

TEST(Feed, TextsThatAreNotXMLAreMadeSo) {
  // XML 1.0 has no way to write most control characters, so the bell and the zero byte are
  // dropped. A return is written as &#13; because a parser would otherwise turn it into a line
  // feed. The zero byte case gives its length, 4 + 1 + 4 = 9, or the string would end at the zero.
  const std::pair<std::string, std::string> cases[] = {
      {"a & b < c > d", "a &amp; b &lt; c &gt; d"},
      {"\"quoted\" 'single'", "&quot;quoted&quot; &apos;single&apos;"},
      {"tab\tline\nreturn\r", "tab\tline\nreturn&#13;"},
      {"bell\x07 nul", "bell nul"},
      {std::string("zero\0byte", 9), "zerobyte"},
      {"bad \xff\xfe bytes", "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes"},  // each byte one U+FFFD
      {"\xEF\xBF\xBE\xEF\xBF\xBF", ""},                              // U+FFFE and U+FFFF
      {"Zürich ✓ 😀", "Zürich ✓ 😀"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(xmlText(text), want) << text;
}

TEST(Feed, IdsArePermanentVersion8UUIDs) {
  // The fixed 8 is the version of the UUID, and the digit from 8, 9, a or b holds its variant
  // bits.
  const std::regex shape("urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-8[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const char* name : {"incident inc1", "incident inc2", "maintenance w1@1800000000", ""}) {
    EXPECT_TRUE(std::regex_match(uuidURN(name), shape)) << uuidURN(name);
  }
  // A feed reader knows an entry by its id, so the same name has to give the same id each time, or
  // old entries would appear as new.
  EXPECT_EQ(uuidURN("incident inc1"), uuidURN("incident inc1"));
  EXPECT_NE(uuidURN("incident inc1"), uuidURN("incident inc2"));
  EXPECT_EQ(atomTime(0), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace tolvern
