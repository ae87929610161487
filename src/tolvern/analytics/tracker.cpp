// The rules of a tracker report: decoding, checks, normalisation, labels and
// the visitor identifier.
#include "tolvern/analytics/tracker.h"

#include <re2/re2.h>

#include <array>
#include <chrono>
#include <cstdio>

#include "platform/text.h"
#include "platform/url.h"
#include "tolvern/store/ids.h"

namespace tolvern {

void readJSON(platform::json::Reader& r, Report& rep) {
  r.field("website", rep.Website)
      .field("hostname", rep.Hostname)
      .field("language", rep.Language)
      .field("path", rep.Path)
      .field("referrer", rep.Referrer)
      .field("event", rep.Event)
      .field("data", rep.Data);
}

bool decodeReport(std::string_view body, Report& out) {
  // Type errors in the text fields are left to the decoder; `data` is a free JSON value, so its
  // shape is tested separately on the next line. When that test fails `out` has already been
  // filled, so callers must go by the result.
  if (!platform::json::decodeInto(body, out)) return false;
  return out.Data.is_null() || out.Data.is_object();
}

namespace {

// The length of the valid UTF-8 sequence at the start of `s`, or 0 when it
// does not start with one (overlong forms, surrogates and values past
// U+10FFFF are invalid).
size_t validSequence(std::string_view s) {
  // Bytes are compared as unsigned because plain char may be signed, which would make every byte
  // from 0x80 up negative and break the range tests.
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // `s` must not be empty: the first byte is read without a length check, while later ones go
  // through `cont`, which also tests the size.
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  // The range starts at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms; they and stray
  // continuation bytes fall through to the final 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

template <size_t N>
bool containsAny(std::string_view text, const std::array<std::string_view, N>& parts) {
  for (auto p : parts)
    if (contains(text, p)) return true;
  return false;
}

}  // namespace

std::string clip(std::string_view text, size_t limit) {
  text = platform::trimSpace(text);
  // Text that fits is returned as it came, invalid UTF-8 included; only a cut text is filtered
  // below.
  if (text.size() <= limit) return std::string(text);
  // The limit counts bytes, so the cut can split a character: "aé" (61 C3 A9) at limit 2 leaves 61
  // C3, and the loop drops the lone C3. Trimming came first, so the result may end in a space.
  text = text.substr(0, limit);
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t n = validSequence(text);
    if (n == 0) {
      // Skipping a single byte lets the scan pick up again at the next valid sequence.
      text.remove_prefix(1);
      continue;
    }
    out.append(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

bool isBot(std::string_view userAgent) {
  static const RE2 kBots(
      "(?i)bot|crawl|spider|slurp|headless|lighthouse|preview|monitor|curl/|wget|python-requests|go-http-client|okhttp");
  return userAgent.empty() || RE2::PartialMatch(userAgent, kBots);
}

UALabels parseUA(std::string_view ua) {
  using Parts = std::array<std::string_view, 3>;
  UALabels l;
  // The order matters: Edge and Opera agents also contain "Chrome/", and Chrome's contains
  // "Safari/", so the more specific names are tested first.
  if (containsAny(ua, Parts{"Edg/", "EdgA/", "EdgiOS/"})) {
    l.Browser = "Edge";
  } else if (contains(ua, "OPR/") || contains(ua, "Opera")) {
    l.Browser = "Opera";
  } else if (contains(ua, "SamsungBrowser")) {
    l.Browser = "Samsung Internet";
  } else if (contains(ua, "Firefox/") || contains(ua, "FxiOS/")) {
    l.Browser = "Firefox";
  } else if (contains(ua, "Chrome/") || contains(ua, "CriOS/")) {
    l.Browser = "Chrome";
  } else if (contains(ua, "Safari/")) {
    l.Browser = "Safari";
  } else {
    l.Browser = "Other";
  }

  // Android agents also contain "Linux", and iPhone ones "like Mac OS X", so both are tested
  // before the systems they mention.
  if (contains(ua, "Windows")) {
    l.OS = "Windows";
  } else if (contains(ua, "Android")) {
    l.OS = "Android";
  } else if (containsAny(ua, Parts{"iPhone", "iPad", "iPod"})) {
    l.OS = "iOS";
  } else if (contains(ua, "Mac OS X") || contains(ua, "Macintosh")) {
    l.OS = "macOS";
  } else if (contains(ua, "CrOS")) {
    l.OS = "ChromeOS";
  } else if (contains(ua, "Linux") || contains(ua, "X11")) {
    l.OS = "Linux";
  } else {
    l.OS = "Other";
  }

  // Tablets come first because an iPad agent can also contain "Mobile". Android without "Mobile"
  // counts as a tablet.
  if (contains(ua, "iPad") || contains(ua, "Tablet") || (contains(ua, "Android") && !contains(ua, "Mobile"))) {
    l.Device = "Tablet";
  } else if (contains(ua, "Mobi") || contains(ua, "iPhone")) {
    l.Device = "Mobile";
  } else {
    l.Device = "Desktop";
  }
  return l;
}

bool hostAllowed(std::string_view domain, std::string_view hostname) {
  if (domain.empty()) return true;
  if (hostname == domain) return true;
  if (domain.starts_with("www.") && hostname == domain.substr(4)) return true;
  // The size test keeps the index below in range, and the dot demands a whole label: for
  // "example.com", "blog.example.com" passes but "notexample.com" has 't' at index 2 and fails.
  return hostname.size() > domain.size() && hostname.ends_with(domain) &&
         hostname[hostname.size() - domain.size() - 1] == '.';
}

std::string normalPath(std::string_view path) {
  path = path.substr(0, path.find('?'));
  std::string out;
  out.reserve(path.size() + 1);
  if (path.empty() || path.front() != '/') out.push_back('/');
  out.append(path);
  return out;
}

namespace {
std::string_view withoutWWW(std::string_view host) {
  if (host.starts_with("www.")) host.remove_prefix(4);
  return host;
}
}  // namespace

std::string referrerHost(std::string_view referrer, std::string_view hostname) {
  auto url = platform::parseURL(referrer);
  if (!url) return {};
  std::string host = platform::asciiLower(url->host);
  std::string_view bare = withoutWWW(host);
  if (bare == withoutWWW(hostname)) return {};
  return std::string(bare);
}

std::string countryCode(std::string_view cfIPCountry, std::string_view cloudFrontCountry) {
  std::string code = platform::asciiUpper(clip(cfIPCountry, 2));
  // The second header counts only when the first is blank; an "XX" in the first still gives an
  // empty result.
  if (code.empty()) code = platform::asciiUpper(clip(cloudFrontCountry, 2));
  if (code == "XX" || code == "T1") return {};
  return code;
}

std::string languageTag(std::string_view language) {
  std::string tag = platform::asciiLower(clip(language, 12));
  // A leading separator is not a cut point, since cutting there would leave nothing.
  if (auto cut = tag.find_first_of("-_"); cut != std::string::npos && cut > 0) tag.resize(cut);
  return tag;
}

std::string eventData(std::string_view event, const platform::json::Value& data) {
  if (event.empty() || !data.is_object() || data.empty()) return {};
  std::string text = platform::json::encode(data);
  // Oversized data is dropped whole, as cut JSON would no longer parse.
  if (text.size() > 1024) return {};
  return text;
}

std::string visitorID(std::string_view secret, std::string_view website, std::string_view address,
                      std::string_view userAgent, int64_t unixTime) {
  std::string joined;
  // The 16 spare bytes cover four separators and a ten-character date.
  joined.reserve(secret.size() + website.size() + address.size() + userAgent.size() + 16);
  joined.append(secret).append("|").append(utcDate(unixTime)).append("|").append(website);
  joined.append("|").append(address).append("|").append(userAgent);
  return hashToken(joined).substr(0, 16);
}

}  // namespace tolvern
