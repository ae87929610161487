// The Atom feed's document and its pieces (feed.h).
#include "tolvern/subscribers/feed.h"

#include <openssl/sha.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "platform/text.h"
#include "tolvern/subscribers/notice.h"

namespace tolvern {

namespace {

// The code point starting at `s[i]` of valid UTF-8, and its length.
char32_t codePoint(std::string_view s, size_t i, size_t& len) {
  // The caller must pass the index of a lead byte in valid UTF-8, since the continuation bytes are
  // read without a bounds check.
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
  // The bytes E2 82 AC start as 0x2 and become 0x20AC after two shifts of six bits.
  char32_t cp = b & (0x3F >> (len - 1));
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// Surrogates need no test, because valid UTF-8 cannot encode them.
bool xmlChar(char32_t c) {
  if (c < 0x20) return c == 0x9 || c == 0xA || c == 0xD;
  return c != 0xFFFE && c != 0xFFFF;
}

// HTML of one paragraph: escaped, line feeds as line breaks.
std::string paragraphHTML(std::string_view text) {
  std::string out = "<p>";
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\n':
        out += "<br>";
        break;
      // Dropping the carriage return makes a CR LF pair give a single line break.
      case '\r':
        break;
      default:
        out += c;
    }
  }
  return out + "</p>";
}

}  // namespace

// The text is repaired first because codePoint relies on valid UTF-8. Characters without an escape
// are copied as their original bytes.
std::string xmlText(std::string_view text) {
  const std::string valid = platform::toValidUTF8(text);
  std::string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    size_t len = 1;
    const char32_t c = codePoint(valid, i, len);
    if (xmlChar(c)) {
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        case '\'':
          out += "&apos;";
          break;
        // A carriage return would be read back as a line feed.
        case '\r':
          out += "&#13;";
          break;
        default:
          out.append(valid, i, len);
      }
    }
    // A dropped character must advance the index too, or the loop would never end.
    i += len;
  }
  return out;
}

std::string atomTime(int64_t unixSeconds) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

// The result depends on the name alone, so the same name gives the same identifier in every run.
std::string uuidURN(std::string_view name) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), d);
  // Only the high four bits are replaced: 0x3C becomes 0x8C.
  d[6] = static_cast<unsigned char>((d[6] & 0x0F) | 0x80);  // version 8
  // The top two bits become 10, so 0xFF turns into 0xBF and the byte always lies between 0x80 and
  // 0xBF.
  d[8] = static_cast<unsigned char>((d[8] & 0x3F) | 0x80);  // the RFC's variant
  std::string hex;
  // Half of the 32 digest bytes are used. The hyphens before bytes 4, 6, 8 and 10 give the usual
  // groups of 8, 4, 4, 4 and 12 digits.
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", d[i]);
  }
  return "urn:uuid:" + hex;
}

FeedEntry incidentEntry(const ShownIncident& inc) {
  const PublicIncident& p = inc.Shown;
  FeedEntry e;
  // Only the incident's identifier goes into the name, so a new title or status keeps the entry's
  // identity. Changing the prefix would make feed readers take every old incident for a new entry.
  e.ID = uuidURN("incident " + inc.ID);
  e.Title = platform::upperFirst(p.Status) + ": " + p.Title;
  e.Category = "incident";
  e.Published = p.Created;
  // A Resolved of 0 loses to Created here; the loop below then raises the time to that of the
  // latest update, whatever their order.
  e.Updated = std::max(p.Created, p.Resolved);
  e.Paragraphs.push_back("Status: " + p.Status);
  for (const Event& u : p.Updates) {
    e.Updated = std::max(e.Updated, u.Time);
    e.Paragraphs.push_back(utcMinute(u.Time) + "\n" + u.Text);
  }
  return e;
}

std::string atomFeed(const Feed& feed, int64_t now) {
  // With entries the maximum starts at 0 rather than now, so rendering an unchanged feed again
  // gives the same updated time.
  int64_t updated = feed.Entries.empty() ? now : 0;
  for (const FeedEntry& e : feed.Entries) updated = std::max(updated, e.Updated);

  std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<feed xmlns=\"http://www.w3.org/2005/Atom\">\n";
  out += "  <id>" + xmlText(feed.ID) + "</id>\n";
  out += "  <title>" + xmlText(feed.Title) + "</title>\n";
  out += "  <updated>" + atomTime(updated) + "</updated>\n";
  // Atom wants an author for every entry; the page speaks for them all.
  out += "  <author><name>" + xmlText(feed.Title) + "</name></author>\n";
  if (!feed.Self.empty()) {
    out += "  <link rel=\"self\" type=\"application/atom+xml\" href=\"" + xmlText(feed.Self) + "\"/>\n";
  }
  if (!feed.Page.empty()) out += "  <link rel=\"alternate\" type=\"text/html\" href=\"" + xmlText(feed.Page) + "\"/>\n";
  for (const FeedEntry& e : feed.Entries) {
    out += "  <entry>\n";
    out += "    <id>" + xmlText(e.ID) + "</id>\n";
    out += "    <title>" + xmlText(e.Title) + "</title>\n";
    out += "    <published>" + atomTime(e.Published) + "</published>\n";
    out += "    <updated>" + atomTime(e.Updated) + "</updated>\n";
    out += "    <category term=\"" + xmlText(e.Category) + "\"/>\n";
    if (!feed.Page.empty())
      out += "    <link rel=\"alternate\" type=\"text/html\" href=\"" + xmlText(feed.Page) + "\"/>\n";
    // The content is escaped twice, once as HTML and once as XML. The text "a<b" becomes "a&lt;b"
    // in the paragraph and "a&amp;lt;b" in the document, so a reader that undoes the XML layer
    // gets HTML that shows "a<b".
    std::string html;
    for (const std::string& p : e.Paragraphs) html += paragraphHTML(p);
    out += "    <content type=\"html\">" + xmlText(html) + "</content>\n";
    out += "  </entry>\n";
  }
  return out + "</feed>\n";
}

}  // namespace tolvern
