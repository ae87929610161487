// Tests of website analytics without HTTP: the user-agent labels, the bot
// pattern, clipping, the host, path, referrer, country, language and data
// rules of a report, the daily visitor identifier, the rate limit and the
// write-queue bound, the secret in the store, the visit and bounce count,
// and the series' buckets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/temp_store.h"
#include "tolvern/analytics/analytics.h"
#include "tolvern/analytics/stats.h"
#include "tolvern/analytics/tracker.h"
#include "vastra/secretbox/secretbox.h"

namespace tolvern {
namespace {

// Agents name other browsers and systems besides their own, so the rows pin the order in which
// parseUA has to look. The Edge, Opera and Samsung rows also contain "Chrome" and "Safari", and
// the Chrome rows contain "Safari", so the most specific token must win. Likewise the iPhone and
// iPad rows say "like Mac OS X" and most Android rows say "Linux". The iPad row carries "Mobile"
// as well, yet has to come out as Tablet.
TEST(Tracker, UserAgentLabels) {
  struct Case {
    const char* ua;
    const char* browser;
    const char* os;
    const char* device;
  };
  const Case cases[] = {
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
       "Safari/537.36",
       "Chrome", "Windows", "Desktop"},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
       "Safari/537.36",
       "Chrome", "macOS", "Desktop"},
      {"Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Mobile "
       "Safari/537.36",
       "Chrome", "Android", "Mobile"},
      {"Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0", "Firefox", "Linux",
       "Desktop"},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10.15; rv:121.0) Gecko/20100101 Firefox/121.0", "Firefox", "macOS",
       "Desktop"},
      {"Mozilla/5.0 (Android 14; Mobile; rv:121.0) Gecko/121.0 Firefox/121.0", "Firefox", "Android", "Mobile"},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "Version/17.2 Mobile/15E148 Safari/604.1",
       "Safari", "iOS", "Mobile"},
      {"Mozilla/5.0 (iPad; CPU OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 "
       "Mobile/15E148 Safari/604.1",
       "Safari", "iOS", "Tablet"},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "CriOS/120.0.6099.119 Mobile/15E148 Safari/604.1",
       "Chrome", "iOS", "Mobile"},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "FxiOS/121.0 Mobile/15E148 Safari/605.1.15",
       "Firefox", "iOS", "Mobile"},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 "
       "Safari/605.1.15",
       "Safari", "macOS", "Desktop"},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
       "Safari/537.36 Edg/120.0.0.0",
       "Edge", "Windows", "Desktop"},
      {"Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Mobile "
       "Safari/537.36 EdgA/120.0.0.0",
       "Edge", "Android", "Mobile"},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
       "Safari/537.36 OPR/106.0.0.0",
       "Opera", "Windows", "Desktop"},
      {"Mozilla/5.0 (Linux; Android 13; SM-S918B) AppleWebKit/537.36 (KHTML, like Gecko) SamsungBrowser/23.0 "
       "Chrome/115.0.0.0 Mobile Safari/537.36",
       "Samsung Internet", "Android", "Mobile"},
      // Android tablets say "Android" without "Mobile".
      {"Mozilla/5.0 (Linux; Android 13; SM-X700) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
       "Safari/537.36",
       "Chrome", "Android", "Tablet"},
      {"Mozilla/5.0 (Android 13; Tablet; rv:121.0) Gecko/121.0 Firefox/121.0", "Firefox", "Android", "Tablet"},
      // ChromeOS's agent also says X11 and Linux; its own row comes first.
      {"Mozilla/5.0 (X11; CrOS x86_64 14541.0.0) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
       "Safari/537.36",
       "Chrome", "ChromeOS", "Desktop"},
      {"Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)", "Other", "Other", "Desktop"},
      {"Mozilla/5.0 (Linux; Android 6.0.1; Nexus 5X Build/MMB29P) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/120.0.0.0 Mobile Safari/537.36 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
       "Chrome", "Android", "Mobile"},
  };
  for (const auto& c : cases) {
    // Labelling is separate from screening: the plain Googlebot row gets Other, Other and Desktop,
    // and the one posing as a phone gets Chrome on Android. Keeping bots out of the counts is the
    // task of isBot, tested below.
    auto l = parseUA(c.ua);
    EXPECT_EQ(l.Browser, c.browser) << c.ua;
    EXPECT_EQ(l.OS, c.os) << c.ua;
    EXPECT_EQ(l.Device, c.device) << c.ua;
  }
}

// An empty agent counts as a bot, since browsers send one. Matching ignores case, as "UPTIME
// MONITOR" shows, and finds its words anywhere in the text, so an agent that otherwise looks like
// a browser, such as the HeadlessChrome row, is still caught.
TEST(Tracker, Bots) {
  struct Case {
    const char* ua;
    bool bot;
  };
  const Case cases[] = {
      {"", true},
      {"Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)", true},
      {"Mozilla/5.0 (compatible; bingbot/2.0)", true},
      {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/120.0.0.0", true},
      {"Mozilla/5.0 (compatible; Yahoo! Slurp)", true},
      {"Mozilla/5.0 Chrome-Lighthouse", true},
      {"Tolvern-Monitor/1", true},  // the server's own probes
      {"UPTIME MONITOR", true},
      {"curl/8.5.0", true},
      {"Wget/1.21.3", true},
      {"python-requests/2.31.0", true},
      {"Go-http-client/1.1", true},
      {"okhttp/4.12.0", true},
      {"facebookexternalhit/1.1 Preview", true},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
       "Safari/537.36",
       false},
      {"curly", false},  // only "curl/" names the tool
  };
  for (const auto& c : cases) EXPECT_EQ(isBot(c.ua), c.bot) << c.ua;
}

// The limit counts bytes, not characters, and a cut must not leave half a character behind. "xé€"
// is 1 + 2 + 3 = 6 bytes; with limit 4 the cut keeps "x", "é" and the first byte of "€", and that
// stray byte is then dropped, leaving 3 bytes. Surrounding blanks go as well.
TEST(Tracker, Clip) {
  struct Case {
    std::string text;
    size_t limit;
    std::string want;
  };
  // The literals with \xff are written in two pieces because a hex escape takes in every hex digit
  // that follows: "\xffab" would be read as one oversized escape instead of a byte and two
  // letters.
  const Case cases[] = {
      {"  abc \t", 10, "abc"},
      {"abcdef", 3, "abc"},
      {"a\xc3\xa9", 2, "a"},                          // "é" cut in half disappears
      {"x\xc3\xa9\xe2\x82\xac", 4, "x\xc3\xa9"},      // so does a third of "€"
      {"\xc3\xa9", 2, "\xc3\xa9"},                    // a whole character stays
      {"\xff" "ab", 5, "\xff" "ab"},                  // within the limit nothing changes
      {"\xff" "abcdef", 3, "ab"},                     // a cut text loses its invalid bytes
      {"", 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clip(c.text, c.limit), c.want) << c.text << " " << c.limit;
}

TEST(Tracker, HostPathAndReferrer) {
  struct HostCase {
    const char* domain;
    const char* hostname;
    bool ok;
  };
  // A subdomain matches only at a dot, which is why "badexample.com" fails although it ends in
  // "example.com", and the domain has to be the end of the name, which rules out
  // "example.com.evil.net". An empty domain sets no restriction, so even an empty hostname passes.
  const HostCase hosts[] = {
      {"example.com", "example.com", true},       {"example.com", "EXAMPLE.Com", true},
      {"example.com", "www.example.com", true},   {"example.com", "a.b.example.com", true},
      {"example.com", "badexample.com", false},   {"example.com", "", false},
      {"example.com", "example.com.evil.net", false}, {"example.com", "xample.com", false},
      {"", "anything.net", true},                 {"", "", true},
      // A domain saved with "www." takes the bare domain too, and its own
      // subdomains, but no other subdomain of the bare one.
      {"www.example.org", "example.org", true},   {"www.example.org", "www.example.org", true},
      {"www.example.org", "a.www.example.org", true}, {"www.example.org", "shop.example.org", false},
      {"www.example.org", "wwwexample.org", false}, {"www.example.org", "example.org.evil.net", false},
  };
  // The hostname is lowered here before the call, so the "EXAMPLE.Com" row tests the two steps
  // together. It does not show that hostAllowed itself ignores case; a caller should lower the
  // name first.
  for (const auto& c : hosts) EXPECT_EQ(hostAllowed(c.domain, platform::asciiLower(c.hostname)), c.ok) << c.hostname;

  struct PathCase {
    const char* path;
    const char* want;
  };
  // Everything from the first "?" on is dropped, and a missing leading slash is added. A fragment
  // is kept unless it follows the query: "/a#top" stays whole, while "/a?b#c" becomes "/a".
  const PathCase paths[] = {
      {"page?x=1", "/page"}, {"", "/"},          {"/a/b?q", "/a/b"}, {"/a#top", "/a#top"},
      {"?q=1", "/"},         {"/a?b#c", "/a"},   {"#x", "/#x"},      {"/", "/"},
  };
  for (const auto& c : paths) EXPECT_EQ(normalPath(c.path), c.want) << c.path;

  struct RefCase {
    const char* referrer;
    const char* hostname;
    const char* want;
  };
  const RefCase refs[] = {
      {"https://www.Google.com:443/search?q=x", "example.com", "google.com"},
      {"https://News.Ycombinator.com/item?id=1", "example.com", "news.ycombinator.com"},
      {"https://example.com/other", "example.com", ""},
      {"https://www.example.com/", "example.com", ""},
      {"https://EXAMPLE.com/", "www.example.com", ""},
      {"http://blog.example.com/", "example.com", "blog.example.com"},
      {"android-app://com.google.android.gm/", "example.com", "com.google.android.gm"},
      {"", "example.com", ""},
      {"not a url", "example.com", ""},
      {"/relative/path", "example.com", ""},
  };
  for (const auto& c : refs) EXPECT_EQ(referrerHost(c.referrer, c.hostname), c.want) << c.referrer;
}

TEST(Tracker, CountryLanguageAndData) {
  struct CountryCase {
    const char* cf;
    const char* cloudFront;
    const char* want;
  };
  // The first value wins unless it is blank: "  " falls through to "ca", but "XX" does not fall
  // through to "FR"; it means no country, as does "t1". What remains is cut to two letters and put
  // in upper case, so "GBR" gives "GB".
  const CountryCase countries[] = {
      {"de", "", "DE"}, {"XX", "FR", ""}, {"t1", "", ""}, {"", "us", "US"},
      {"GBR", "", "GB"}, {"", "", ""},    {"  ", "ca", "CA"}, {"x", "", "X"},
  };
  for (const auto& c : countries) EXPECT_EQ(countryCode(c.cf, c.cloudFront), c.want) << c.cf << "/" << c.cloudFront;

  struct LangCase {
    const char* lang;
    const char* want;
  };
  // The tag ends at the first "-" or "_", is lowered and holds at most 12 characters. A separator
  // in first place does not cut, otherwise "-x-abc" would become empty.
  const LangCase langs[] = {
      {"en-US", "en"}, {"pt_BR", "pt"},         {"-x-abc", "-x-abc"}, {"DE", "de"},
      {"", ""},        {"zh-Hant-TW", "zh"},    {"abcdefghijklmnop", "abcdefghijkl"},
  };
  for (const auto& c : langs) EXPECT_EQ(languageTag(c.lang), c.want) << c.lang;

  using platform::json::Value;
  // The expected text keeps the keys in the order they were sent, which is not alphabetical, and
  // has "<" and ">" escaped, so stored data cannot open a tag if it ends up inside HTML.
  const Value plan = Value::parse(R"({"plan":"pro","n":2,"tag":"<b>"})");
  EXPECT_EQ(eventData("signup", plan), R"({"plan":"pro","n":2,"tag":"\u003cb\u003e"})");
  EXPECT_EQ(eventData("", plan), "") << "a page view keeps no data";
  // An empty object and a null value both give the empty string, so an event without data has one
  // stored form rather than "{}" or "null".
  EXPECT_EQ(eventData("signup", Value::object()), "");
  EXPECT_EQ(eventData("signup", Value()), "");
  // 1,100 letters and 8 bytes of JSON around them make 1,108 bytes, over the limit of 1,024. The
  // data is then dropped whole, because JSON cut short would no longer parse.
  Value big = Value::object();
  big["x"] = std::string(1100, 'a');
  EXPECT_EQ(eventData("big", big), "");
  Value fits = Value::object();
  // The 8 bytes taken off are the two braces, four quotes, the colon and the key's single letter.
  // The limit itself is still allowed; one more letter would be too much.
  fits["x"] = std::string(1024 - 8, 'a');  // {"x":"…"} is exactly 1,024 bytes
  EXPECT_EQ(eventData("fits", fits).size(), 1024u);
}

TEST(Tracker, DecodeReport) {
  struct Case {
    const char* body;
    bool ok;
  };
  // Key names match in any case and unknown keys are skipped, so a sender with extra fields still
  // gets through. Types are strict, though: "website" must be a string, and "data" an object or
  // null. A body that is valid JSON but not an object is refused too.
  const Case cases[] = {
      {R"({"website":"w","hostname":"h","path":"/","event":"e","data":{"a":1}})", true},
      {R"({"WEBSITE":"w","Path":"/x","unknown":[1,2]})", true},
      {R"({"website":"w","data":null})", true},
      {R"({"website":"w","data":[1]})", false},
      {R"({"website":"w","data":"text"})", false},
      {R"({"website":1})", false},
      {R"([])", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // A new Report for each row, so that fields filled by one body cannot carry over into the
    // next.
    Report r;
    EXPECT_EQ(decodeReport(c.body, r), c.ok) << c.body;
  }
  Report r;
  ASSERT_TRUE(decodeReport(R"({"WEBSITE":"w","Path":"/x"})", r));
  EXPECT_EQ(r.Website, "w");
  EXPECT_EQ(r.Path, "/x");
}

// The identifier depends on the secret, the UTC date, the website, the address and the agent. The
// same visitor therefore keeps one identifier through a UTC day, and gets an unrelated one the
// next day or on another website.
TEST(Tracker, VisitorIDChangesAtUTCMidnightAndPerWebsite) {
  const int64_t dayStart = 1797811200;   // 2026-12-21 00:00:00 UTC
  const int64_t lastSecond = 1797897599;  // 2026-12-21 23:59:59 UTC
  const int64_t nextDay = lastSecond + 1;
  const std::string ua = "Mozilla/5.0 (X11; Linux x86_64)";
  // The fixed value below pins the exact input, including the order of the parts and the "|"
  // between them. A change to either would give every visitor a new identifier in the middle of a
  // day and count them twice.
  const std::string id = visitorID("secret", "site1", "203.0.113.7", ua, dayStart);
  // sha256("secret|2026-12-21|site1|203.0.113.7|" + ua), its first 8 bytes.
  EXPECT_EQ(id, "967c9ba75795e58f");
  EXPECT_EQ(visitorID("secret", "site1", "203.0.113.7", ua, lastSecond), id);
  // From here on each call changes one input and leaves the rest alone, so a failure points to the
  // part that has dropped out of the hash. Even a trailing space in the agent matters.
  EXPECT_NE(visitorID("secret", "site1", "203.0.113.7", ua, nextDay), id);
  EXPECT_NE(visitorID("secret", "site2", "203.0.113.7", ua, dayStart), id);
  EXPECT_NE(visitorID("other", "site1", "203.0.113.7", ua, dayStart), id);
  EXPECT_NE(visitorID("secret", "site1", "203.0.113.8", ua, dayStart), id);
  EXPECT_NE(visitorID("secret", "site1", "203.0.113.7", ua + " ", dayStart), id);
  EXPECT_EQ(utcDate(0), "1970-01-01");
  // A leap day in a century year: 2000 divides by 400 and so has a 29 February, which a rule that
  // skips every century would miss.
  EXPECT_EQ(utcDate(951782400), "2000-02-29");
  EXPECT_EQ(utcDate(nextDay), "2026-12-22");
}

// The analytics area on a store of its own, for the rules that need none.
struct Area {
  // The store and the clock stand above the analytics member because it is built from both.
  // Members are built in the order they are declared and destroyed in reverse, so moving it up
  // would hand it objects that do not exist yet.
  testsupport::TempStore store{"tolvern-analytics"};
  const platform::Clock clock;
  Analytics analytics{{*store, clock}};
};

// The time is an argument, so a whole minute passes without waiting. The limit is used up in two
// halves, 60 reports at t and 60 at t+30, to tell a moving window from one that empties all at
// once.
TEST(Analytics, RateLimitPerAddressInAMovingMinute) {
  Area area;
  Analytics& a = area.analytics;
  const int64_t t = 1'800'000'000;
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(a.hitAllowed("10.0.0.1", t)) << i;
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(a.hitAllowed("10.0.0.1", t + 30)) << i;
  EXPECT_FALSE(a.hitAllowed("10.0.0.1", t + 30)) << "the 121st in a minute";
  EXPECT_TRUE(a.hitAllowed("10.0.0.2", t + 30)) << "another address has its own budget";
  EXPECT_FALSE(a.hitAllowed("10.0.0.1", t + 59)) << "a refused report is not counted, but the window is full";
  // At t+60 the first 60 have left the window: 60 places are free again.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(a.hitAllowed("10.0.0.1", t + 60)) << i;
  // The 60 reports from t+30 are still in the window, and with the 60 just admitted they make 120
  // again. Had the refusals at t+30 and t+59 been counted, fewer than 60 would have fitted at
  // t+60.
  EXPECT_FALSE(a.hitAllowed("10.0.0.1", t + 60));

  // With the address bound reached, a new address takes the place of the
  // one seen longest ago; every other keeps its limit.
  Area other;
  Analytics& b = other.analytics;
  // The leading letter keeps the two batches apart: "b0" is a new address even though "a0" has
  // been seen.
  const auto name = [](char c, size_t i) { return std::string(1, c) + std::to_string(i); };
  for (size_t i = 0; i < Analytics::kRateLimit; ++i) ASSERT_TRUE(b.hitAllowed("first", t));
  for (size_t i = 0; i < Analytics::kRateLimit; ++i) ASSERT_TRUE(b.hitAllowed("held", t));
  // With "first" and "held" already in the table, this many more fill it exactly. "first" is now
  // the one seen longest ago and "held" comes next.
  for (size_t i = 0; i < Analytics::kMaxAddresses - 2; ++i) ASSERT_TRUE(b.hitAllowed(name('a', i), t));
  EXPECT_FALSE(b.hitAllowed("held", t)) << "the bound is reached, not passed";
  EXPECT_TRUE(b.hitAllowed("newcomer", t));
  EXPECT_FALSE(b.hitAllowed("held", t)) << "a newcomer forgets one address, not every limit";
  // Admitted because it starts again with an empty count. Its return pushes out another address in
  // turn, "a0", and not "held", which the two refused calls above have made recent.
  EXPECT_TRUE(b.hitAllowed("first", t)) << "the address seen longest ago was forgotten";
  // A refused report counts as seen: an address held at its limit while
  // a table's worth of new ones arrives stays remembered.
  for (size_t i = 0; i < Analytics::kMaxAddresses; ++i) {
    ASSERT_TRUE(b.hitAllowed(name('b', i), t));
    // Each refused call renews the place of "held", so at most 1,000 newcomers arrive between two
    // of them. Without these calls the loop would bring in enough new addresses to push it out,
    // and the last check would find its limit forgotten.
    if (i % 1000 == 0) {
      ASSERT_FALSE(b.hitAllowed("held", t)) << i;
    }
  }
  EXPECT_FALSE(b.hitAllowed("held", t));
}

TEST(Analytics, WriteQueueIsBounded) {
  Area area;
  Analytics& a = area.analytics;
  for (size_t i = 0; i < Analytics::kMaxQueued; ++i) ASSERT_TRUE(a.reserve()) << i;
  EXPECT_FALSE(a.reserve());
  // One release gives back one place, not the whole queue: the next reserve succeeds and the one
  // after it fails. Each successful reserve thus needs its own release, or the queue shrinks for
  // good.
  a.release();
  EXPECT_TRUE(a.reserve());
  EXPECT_FALSE(a.reserve());
}

// Each test gets its own directory, and each open within a test works on that same directory. This
// lets a test close a store and open it again, under the same or another key, as a restart of the
// server would.
class StoreTest : public testing::Test {
 protected:
  std::shared_ptr<Store> open(const char* key) {
    auto box = vastra::secretbox::New(key);
    EXPECT_TRUE(box);
    auto st = OpenStore(dir_.path.string(), &*box);
    EXPECT_TRUE(st) << st.error().message;
    return *st;
  }
  // Reads the document straight from the store, not through Analytics, so a test sees the secret
  // in the form in which it was written. A missing document gives an empty string.
  std::string storedSecret(Store& st) {
    auto body = st.getBody("setting", "analytics");
    if (!body) return "";
    return platform::json::Value::parse(*body).value("Secret", "");
  }
  testsupport::TempDir dir_{"tolvern-analytics"};
  const platform::Clock clock_;
};

TEST_F(StoreTest, SecretIsMadeOnceStoredSealedAndKept) {
  // Each block lets go of its store before the next one opens the same directory; only this value
  // is carried across, for the comparison under the second key.
  std::string first;
  {
    auto st = open("key one");
    Analytics a({*st, clock_});
    first = a.secret();
    EXPECT_EQ(first.size(), 43u);
    EXPECT_EQ(a.secret(), first);
    const std::string stored = storedSecret(*st);
    // rfind with position 0 can match only at the very start, so this asks whether the value
    // begins with "enc1:", the mark of a sealed value. The next check makes sure the secret is not
    // also there in the clear.
    EXPECT_EQ(stored.rfind("enc1:", 0), 0u) << stored;
    EXPECT_EQ(stored.find(first), std::string::npos);
    EXPECT_EQ(Analytics({*st, clock_}).secret(), first) << "a restart reads the stored secret";
  }
  {
    // Under another master key the stored secret does not open: a new one
    // replaces it.
    auto st = open("key two");
    const std::string second = Analytics({*st, clock_}).secret();
    EXPECT_EQ(second.size(), 43u);
    EXPECT_NE(second, first);
    // A second instance has nothing in memory, so an equal answer proves that the replacement was
    // written back. Were it only kept in memory, each restart would make a new secret and with it
    // new visitor identifiers.
    EXPECT_EQ(Analytics({*st, clock_}).secret(), second);
  }
  {
    // A value stored without sealing is taken as it is.
    auto st = open("key two");
    ASSERT_TRUE(st->putBody("setting", "analytics", R"({"Secret":"plain secret"})"));
    EXPECT_EQ(Analytics({*st, clock_}).secret(), "plain secret");
  }
}

TEST_F(StoreTest, OnlyReportsThatWouldBeStoredCountAgainstTheLimit) {
  auto st = open("key");
  // The website has to exist first, because a report's hostname is checked against the domain
  // saved here.
  ASSERT_TRUE(st->putBody("website", "w", R"({"id":"w","name":"n","domain":"example.com"})"));
  // All requests share one remote address and therefore one budget. The host is pasted into the
  // JSON unescaped, so it must not contain quotes or backslashes. An empty agent leaves the header
  // out altogether.
  const auto request = [](const std::string& host, const std::string& ua) {
    platform::http::Request req;
    req.method = "POST";
    req.remoteAddr = "192.0.2.1:40000";
    req.body = R"({"website":"w","hostname":")" + host + R"(","path":"/"})";
    if (!ua.empty()) req.headers.add("User-Agent", ua);
    return req;
  };
  const auto browser = request("example.com", "Mozilla/5.0 (X11; Linux x86_64) Firefox/121.0");
  Analytics a({*st, clock_});
  const int64_t t = 1'800'000'000;
  // A browser that asks not to be tracked, by either header, is not, and
  // its reports count against nothing.
  for (const char* header : {"DNT", "Sec-GPC"}) {
    auto asked = browser;
    asked.headers.add(header, "1");
    // 200 tries are more than the limit of a minute, so if these reports were counted, the budget
    // of the address would be gone before the loop that needs all of it.
    for (int i = 0; i < 200; ++i) ASSERT_FALSE(a.accept(asked, t)) << header;
    auto notAsked = browser;
    notAsked.headers.add(header, "0");
    // Uses an instance of its own because this report is accepted and so counts. Sent to the
    // shared one, it would take a place for each header, and the full run of kRateLimit reports
    // below would fail.
    EXPECT_TRUE(Analytics({*st, clock_}).accept(notAsked, t)) << header << ": 0";
  }
  // Three refusals, each for a different reason: a bot's agent, a hostname outside the website's
  // domain, and no agent at all.
  for (int i = 0; i < 200; ++i) {
    ASSERT_FALSE(a.accept(request("example.com", "Googlebot/2.1"), t));
    ASSERT_FALSE(a.accept(request("other.net", "Mozilla/5.0"), t));
    ASSERT_FALSE(a.accept(request("example.com", ""), t));
  }
  // All kRateLimit reports pass, which shows that none of the 1,000 refused ones before them took
  // a place. It holds only because every call uses the same t.
  for (size_t i = 0; i < Analytics::kRateLimit; ++i) ASSERT_TRUE(a.accept(browser, t)) << i;
  EXPECT_FALSE(a.accept(browser, t));
  auto forwarded = browser;
  forwarded.headers.add("X-Forwarded-For", "203.0.113.9");
  EXPECT_FALSE(a.accept(forwarded, t)) << "an untrusted proxy header changes nothing";
  // Behind a trusted proxy the same address, over its limit too, is not
  // the one the forwarded report counts against.
  Analytics trusting({*st, clock_, true});
  // The limit for the direct address is used up first, so that the last check can pass only if the
  // forwarded report is counted under the address in its header.
  for (size_t i = 0; i < Analytics::kRateLimit; ++i) ASSERT_TRUE(trusting.accept(browser, t)) << i;
  EXPECT_FALSE(trusting.accept(browser, t));
  EXPECT_TRUE(trusting.accept(forwarded, t)) << "a trusted one names another address";
}

TEST(Stats, VisitsAndBounces) {
  struct View {
    const char* visitor;
    int64_t time;
  };
  struct Case {
    std::vector<View> views;  // ordered by visitor, then time
    int64_t visits;
    double rate;
  };
  // A bounce is a visit with a single view, and the rate is in percent; without visits there is no
  // ratio, so it is -1. In the last row "a" makes one visit of two views and, after a long gap,
  // one of a single view, and "b" makes one of a single view: 2 bounces in 3 visits, 66.7. There
  // the time also drops from 9000 to 1, so a change of visitor must start a visit whatever the
  // gap.
  const Case cases[] = {
      {{}, 0, -1},
      {{{"a", 0}, {"a", 1800}, {"a", 3601}}, 2, 50},  // a gap of 1,801 s starts a new visit
      {{{"a", 0}, {"a", 1800}, {"a", 3600}}, 1, 0},   // exactly 1,800 s goes on
      {{{"a", 0}, {"b", 0}}, 2, 100},
      {{{"a", 0}, {"a", 10}, {"b", 20}}, 2, 50},
      {{{"a", 0}, {"b", 5}, {"b", 4000}}, 3, 100},
      {{{"a", 0}, {"a", 5}, {"a", 9000}, {"b", 1}}, 3, 200.0 / 3},
  };
  for (const auto& c : cases) {
    VisitCounter v;
    // Views go in one by one, and the counter compares each with the one before it, hence the
    // required order. No closing call follows, so the results must include the visit still open at
    // the end.
    for (const auto& view : c.views) v.add(view.visitor, view.time);
    EXPECT_EQ(v.visits(), c.visits) << c.views.size();
    EXPECT_DOUBLE_EQ(v.bounceRate(), c.rate) << c.views.size();
  }
}

TEST(Stats, RangesAndSeriesBuckets) {
  struct Case {
    const char* range;
    const char* name;
    size_t points;
  };
  // There is one point more than the range has whole buckets, since both the bucket holding the
  // start and the one holding the end are included: seven days give 8 points. An unknown or empty
  // range falls back to "7d", and the match is case-sensitive, so "24H" falls back as well.
  const Case cases[] = {
      {"24h", "24h", 25}, {"7d", "7d", 8}, {"30d", "30d", 31}, {"90d", "90d", 91},
      {"1y", "7d", 8},    {"", "7d", 8},   {"24H", "7d", 8},
  };
  // Off a bucket boundary and exactly on one.
  for (int64_t now : {int64_t{1'800'001'234}, int64_t{1'800'000'000} / 86400 * 86400}) {
    for (const auto& c : cases) {
      const StatsRange& r = statsRange(c.range);
      EXPECT_EQ(r.Name, c.name);
      auto points = fillSeries({}, now - r.Seconds, now, r.Bucket);
      ASSERT_EQ(points.size(), c.points) << c.range << " at " << now;
      // Integer division rounds down to the start of a bucket, so the first point may lie before
      // the range start and the last one at or before now.
      EXPECT_EQ(points.front().T, (now - r.Seconds) / r.Bucket * r.Bucket);
      EXPECT_EQ(points.back().T, now / r.Bucket * r.Bucket);
      // Equal steps mean that buckets without views are present too; a chart would otherwise draw
      // a line straight across the quiet hours.
      for (size_t i = 1; i < points.size(); ++i) EXPECT_EQ(points[i].T - points[i - 1].T, r.Bucket);
    }
  }
  // The first bucket holds the range start; rows land in their buckets.
  const int64_t now = 10 * 3600 + 5;
  // Now is 36,005, so the range starts at 25,205, which lies in the bucket of 25,200, that is 7 *
  // 3600. Rows are keyed by bucket start, and the hours 8 and 9, which have none, must come out as
  // zeros.
  auto points = fillSeries({{7 * 3600, {7 * 3600, 4, 2}}, {10 * 3600, {10 * 3600, 1, 1}}}, now - 3 * 3600, now, 3600);
  ASSERT_EQ(points.size(), 4u);
  const int64_t want[][3] = {{7 * 3600, 4, 2}, {8 * 3600, 0, 0}, {9 * 3600, 0, 0}, {10 * 3600, 1, 1}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(points[i].T, want[i][0]);
    EXPECT_EQ(points[i].Views, want[i][1]);
    EXPECT_EQ(points[i].Visitors, want[i][2]);
  }
}

}  // namespace
}  // namespace tolvern
