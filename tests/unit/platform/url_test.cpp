// Tests of the URL helpers: hiding the credentials of a URL wherever it is
// shown and putting them back when a shown URL comes back, taking them out
// for sending, resolving a redirect's Location, and comparing origins. Each
// table holds the texts people type and peers send, with the answers written
// out.
#include "platform/url.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

struct TextCase {
  std::string in;
  std::string want;
};

TEST(RedactURL, HidesPasswordsAndLoneUserNamesOnly) {
  const TextCase cases[] = {
      {"https://user:pass@host/path?q=1", "https://user:***@host/path?q=1"},
      {"https://token@host/", "https://***@host/"},
      {"http://user:@h/", "http://user:***@h/"},
      {"http://:secret@h/", "http://:***@h/"},
      // The last "@" of the authority ends the user information, whatever
      // a parser makes of the rest.
      {"http://u:p@ss@example.com/x", "http://u:***@example.com/x"},
      {"HTTPS://U:P@H", "HTTPS://U:***@H"},
      {"http://u:p%40w@[::1]:8080/", "http://u:***@[::1]:8080/"},
      {"ws+unix://a:b@c", "ws+unix://a:***@c"},
      // An "@" after the authority is not user information.
      {"http://host/a@b", "http://host/a@b"},
      {"http://host?q=a:b@c", "http://host?q=a:b@c"},
      {"http://host#a:b@c", "http://host#a:b@c"},
      {"https://host:8443/", "https://host:8443/"},
      // Texts that are no URL with an authority.
      {"", ""},
      {"host:443", "host:443"},
      {"mailto:a:b@c", "mailto:a:b@c"},
      {"see user:pass@host", "see user:pass@host"},
      {"1http://a:b@c", "1http://a:b@c"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::redactURL(c.in), c.want) << c.in;
}

// Every URL of a free text, as failure texts and messages quote them.
TEST(RedactURL, EveryURLInsideAText) {
  const TextCase cases[] = {
      {"redirected to https://u:pw@h/x: timed out", "redirected to https://u:***@h/x: timed out"},
      // Quotation marks and angle brackets around a URL end it.
      {"a redirect to \"http://tok@h/\" left", "a redirect to \"http://***@h/\" left"},
      {"from http://a:b@one/ to <https://c:d@two/>", "from http://a:***@one/ to <https://c:***@two/>"},
      {"(http://a:b@h) and 1http://c:d@h", "(http://a:***@h) and 1http://c:***@h"},
      // The user information ends at the last "@" before the path, quotes
      // and other sub-delimiters included, as in redactURL.
      {"http://u:p'w@ss@h/a@b next", "http://u:***@h/a@b next"},
      {"at http://h/a@b, see user:pass@host", "at http://h/a@b, see user:pass@host"},
      {"://a:b@c and ftp://", "://a:b@c and ftp://"},
      {"no address here", "no address here"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::redactURLsIn(c.in), c.want) << c.in;
}

TEST(RedactURL, CredentialsComeBackOnlyForTheirOwnMask) {
  struct Case {
    std::string shown, stored, want;
  };
  const Case cases[] = {
      // Sent back as shown, or with the host, path or query edited.
      {"https://user:***@host/x", "https://user:pw@host/x", "https://user:pw@host/x"},
      {"https://user:***@other:81/y?z", "https://user:pw@host/x", "https://user:pw@other:81/y?z"},
      {"https://***@host/", "https://tok@host/", "https://tok@host/"},
      // Anything else is what the sender means.
      {"https://user:new@host/", "https://user:pw@host/", "https://user:new@host/"},
      {"https://other:***@host/", "https://user:pw@host/", "https://other:***@host/"},
      {"https://host/", "https://user:pw@host/", "https://host/"},
      {"https://user:***@host/", "https://host/", "https://user:***@host/"},
      {"https://***@host/", "https://user:pw@host/", "https://***@host/"},
      {"https://user:***@host/", "", "https://user:***@host/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::restoreURLCredentials(c.shown, c.stored), c.want) << c.shown << " over " << c.stored;
    // Whatever comes back shows as the shown text did.
    EXPECT_EQ(platform::redactURL(platform::restoreURLCredentials(c.shown, c.stored)), platform::redactURL(c.shown));
  }
}

TEST(TakeCredentials, DecodedAndOutOfTheURL) {
  struct Case {
    std::string in;
    std::optional<platform::URLCredentials> want;
  };
  const Case cases[] = {
      {"http://us%65r:p%40ss@h:8080/x?y", platform::URLCredentials{"http://h:8080/x?y", true, "user", "p@ss"}},
      {"https://tok@h/", platform::URLCredentials{"https://h/", true, "tok", ""}},
      {"https://:pw@h/", platform::URLCredentials{"https://h/", true, "", "pw"}},
      {"http://h/", platform::URLCredentials{"http://h/", false, "", ""}},
      {"http://h", platform::URLCredentials{"http://h", false, "", ""}},
      {"not a url", std::nullopt},
      {"http:///x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = platform::takeCredentials(c.in);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->url, c.want->url);
    EXPECT_EQ(got->present, c.want->present);
    EXPECT_EQ(got->user, c.want->user);
    EXPECT_EQ(got->password, c.want->password);
  }
}

TEST(ResolveURL, LocationsAsLibcurlFollowsThem) {
  const std::string base = "http://h:81/a/b?q";
  const TextCase cases[] = {
      {"/c", "http://h:81/c"},
      {"d", "http://h:81/a/d"},
      {"../e", "http://h:81/e"},
      {"?z", "http://h:81/a/b?z"},
      {"//other/x", "http://other/x"},
      {"https://x:8443/y", "https://x:8443/y"},
      {"/with space", "http://h:81/with%20space"},
      {"http://u:p@x/", "http://u:p@x/"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::resolveURL(base, c.in), c.want) << c.in;
  EXPECT_EQ(platform::resolveURL("not a url", "/x"), std::nullopt);
  EXPECT_EQ(platform::resolveURL(base, std::string("/a\0b", 4)), std::nullopt);
}

TEST(SameOrigin, SchemeHostAndPort) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"http://A:80/x", "http://a/y", true},     {"https://h/", "https://h:443/z?q", true},
      {"http://h/", "https://h/", false},        {"http://h:81/", "http://h:82/", false},
      {"http://h/", "http://h.example/", false}, {"http://h/", "not a url", false},
      {"http://u:p@h/", "http://h/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::sameOrigin(c.a, c.b), c.same) << c.a << " " << c.b;
}

}  // namespace
