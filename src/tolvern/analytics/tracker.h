// The tracker's report and the rules that turn one into a row of `hits`: the
// host, bot and size checks, the normalised path, referrer host, country and
// language, the browser, system and device labels, and the anonymous daily
// visitor identifier. Every function here is pure; collecting (the route,
// the rate limit, the secret and the insert) is in analytics.h and
// handlers.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/text.h"

namespace tolvern {

// What the tracking script posts to /api/send. Members are matched without
// regard to letter case; unknown ones are ignored.
struct Report {
  std::string Website;   // the website's identifier
  std::string Hostname;  // the page's host name
  std::string Language;  // the browser's language, or ""
  std::string Path;      // the page path, with "#fragment" when the tag asks for it
  std::string Referrer;  // the document's referrer on the first view, else ""
  std::string Event;     // the event name; empty for a page view
  platform::json::Value Data;  // the event's data: an object, or null
};

void readJSON(platform::json::Reader& r, Report& rep);

// One row of `hits`. It never holds an address or a user agent.
struct Hit {
  std::string Website;
  int64_t Time = 0;  // server time of receipt, Unix seconds
  std::string Visitor;
  std::string Event;
  std::string Path;
  std::string Referrer;
  std::string Browser;
  std::string OS;
  std::string Device;
  std::string Country;
  std::string Lang;
  std::string Data;
};

// Reports longer than this are dropped unread.
inline constexpr size_t kMaxReportBody = 4096;

// The report in the body, or false when it is not a JSON object of the
// report's shape ("data" must be an object or null).
bool decodeReport(std::string_view body, Report& out);

// The text without white space at its ends; when longer than `limit` bytes,
// its first `limit` bytes without the invalid UTF-8 a cut leaves.
std::string clip(std::string_view text, size_t limit);

// True for a user agent that is empty or names a robot, crawler, headless
// browser, monitor or scripting client.
bool isBot(std::string_view userAgent);

// The browser, operating-system and device labels of a user agent.
struct UALabels {
  std::string Browser;  // Edge, Opera, Samsung Internet, Firefox, Chrome, Safari, Other
  std::string OS;       // Windows, Android, iOS, macOS, ChromeOS, Linux, Other
  std::string Device;   // Tablet, Mobile, Desktop
};
UALabels parseUA(std::string_view userAgent);

// Whether a page on `hostname` (already lower case) may report to a website
// of `domain`: any host when the domain is empty, else the domain itself or
// one of its subdomains; a domain saved with "www." also takes the domain
// without it (and the other way round, as a subdomain).
bool hostAllowed(std::string_view domain, std::string_view hostname);

// The path without its query, always beginning with "/"; a fragment stays.
std::string normalPath(std::string_view path);

// The referring host in lower case without port and "www.", or empty when
// there is none, it does not read as a URL, or it is the reporting host
// itself (`hostname`, lower case).
std::string referrerHost(std::string_view referrer, std::string_view hostname);

// The two-letter country code from the proxy headers (Cloudflare's first,
// then CloudFront's), upper case; empty for none, unknown ("XX") or Tor ("T1").
std::string countryCode(std::string_view cfIPCountry, std::string_view cloudFrontCountry);

// The primary language subtag in lower case ("en-US" gives "en").
std::string languageTag(std::string_view language);

// The event's data as compact JSON, or empty: for page views, for empty
// data, and for data longer than 1,024 bytes once encoded.
std::string eventData(std::string_view event, const platform::json::Value& data);

// The anonymous visitor of a day: the first 8 bytes, in hexadecimal, of the
// SHA-256 of the secret, the UTC date of `unixTime`, the website, the
// address and the user agent, joined by "|". It changes at UTC midnight.
std::string visitorID(std::string_view secret, std::string_view website, std::string_view address,
                      std::string_view userAgent, int64_t unixTime);

// The UTC date of a Unix time, year-month-day.
using platform::utcDate;

}  // namespace tolvern
