// The access area without HTTP: how credentials are read from a request,
// where a request comes from (its origin and the name it was sent to), the
// login throttle's window and its count of attempts still under way, the key
// cache against changes made while a lookup runs, the session expiry
// boundary, a key delete the database refuses, and bcrypt's treatment of
// passwords the C interface would cut short.
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tolvern/access/access.h"
#include "tolvern/access/key_cache.h"
#include "tolvern/access/throttle.h"
#include "support/temp_store.h"
#include "tolvern/store/ids.h"

namespace tolvern {
namespace {

namespace fs = std::filesystem;
using platform::http::Request;

Request withHeaders(std::vector<std::pair<std::string, std::string>> headers) {
  Request req;
  req.method = "GET";
  req.path = "/api/v1/users";
  req.remoteAddr = "127.0.0.1:5000";
  for (auto& [k, v] : headers) req.headers.add(k, v);
  return req;
}

TEST(Credentials, KeyFromAuthorizationHeader) {
  struct Case {
    const char* header;
    const char* key;
  };
  const Case cases[] = {
      {"Bearer tv_abc", "tv_abc"},
      {"Bearer   tv_abc  ", "tv_abc"},
      {"bearer tv_abc", ""},                     // letter case of "Bearer" matters
      {"BEARER tv_abc", ""},                     //
      {"Bearertv_abc", ""},                      // one blank is part of the prefix
      {"Basic dXNlcjp0dl9hYmM=", "tv_abc"},      // user:tv_abc
      {"basic OnR2X2FiYw==", "tv_abc"},          // empty user name; the scheme's case is free
      {"Basic YW55Ym9keTp0djphOmI=", "tv:a:b"},  // the password keeps its colons
      {"Basic dXNlcg==", ""},                    // no colon
      {"Basic dXNlcjp0dl9hYmM", ""},             // padding missing
      {"Basic ****", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(presentedKey(withHeaders({{"Authorization", c.header}})), c.key) << c.header;
  }
}

TEST(Credentials, SessionCookie) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {{{"Cookie", "tolvern_session=abc"}}, "abc"},
      {{{"Cookie", "a=1; tolvern_session=abc; b=2"}}, "abc"},
      {{{"Cookie", "tolvern_session=\"abc\""}}, "abc"},
      {{{"Cookie", "tolvern_session="}}, ""},
      {{{"Cookie", "a=1"}, {"cookie", "tolvern_session=second"}}, "second"},
      {{{"Cookie", "tolvern_session=first; tolvern_session=second"}}, "first"},
      {{{"Cookie", "Tolvern_Session=abc"}}, std::nullopt},  // names are case-sensitive
      {{{"Cookie", "tolvern_sessionx=abc"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& [k, v] : c.headers) shown += k + ": " + v + " | ";
    EXPECT_EQ(cookieValue(withHeaders(c.headers), kSessionCookie), c.value) << shown;
  }
}

// Where a request comes from, by its Sec-Fetch-Site, Origin and Host, with
// and without a public URL.
TEST(Origin, OwnOriginBySecFetchSiteThenOrigin) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* url;  // the public URL
    bool own;
  };
  const Case cases[] = {
      {"no browser headers", {{"Host", "127.0.0.1:8090"}}, "", true},
      {"same-origin", {{"Host", "127.0.0.1:8090"}, {"Sec-Fetch-Site", "same-origin"}}, "", true},
      {"typed into the address bar", {{"Host", "127.0.0.1:8090"}, {"Sec-Fetch-Site", "none"}}, "", true},
      {"same-site: another port or a sibling subdomain",
       {{"Host", "127.0.0.1:8090"}, {"Sec-Fetch-Site", "same-site"}, {"Origin", "http://127.0.0.1:8090"}},
       "",
       false},
      {"cross-site", {{"Host", "127.0.0.1:8090"}, {"Sec-Fetch-Site", "cross-site"}}, "", false},
      {"an unknown value", {{"Host", "127.0.0.1:8090"}, {"Sec-Fetch-Site", "same-ish"}}, "", false},
      {"Sec-Fetch-Site decides over Origin",
       {{"Host", "127.0.0.1:8090"}, {"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://evil.example"}},
       "",
       true},
      {"Origin of the Host", {{"Host", "127.0.0.1:8090"}, {"Origin", "http://127.0.0.1:8090"}}, "", true},
      {"Origin in other letter case", {{"Host", "Ops.Example.com"}, {"Origin", "https://ops.example.COM"}}, "", true},
      {"default port left out", {{"Host", "ops.example.com"}, {"Origin", "http://ops.example.com:80"}}, "", true},
      {"another port", {{"Host", "127.0.0.1:8090"}, {"Origin", "http://127.0.0.1:8091"}}, "", false},
      {"another loopback address", {{"Host", "127.0.0.1:8090"}, {"Origin", "http://127.0.0.2:8090"}}, "", false},
      {"a sibling subdomain", {{"Host", "ops.example.com"}, {"Origin", "https://blog.example.com"}}, "", false},
      {"a port where the Host has none", {{"Host", "ops.example.com"}, {"Origin", "https://ops.example.com:8443"}},
       "",
       false},
      {"an opaque origin", {{"Host", "127.0.0.1:8090"}, {"Origin", "null"}}, "", false},
      {"IPv6 loopback", {{"Host", "[::1]:8090"}, {"Origin", "http://[::1]:8090"}}, "", true},
      {"the public URL behind a proxy", {{"Host", "tolvern:8090"}, {"Origin", "https://ops.example.com"}},
       "https://ops.example.com",
       true},
      {"the public URL's host on another scheme", {{"Host", "tolvern:8090"}, {"Origin", "http://ops.example.com"}},
       "https://ops.example.com",
       false},
      {"another site, public URL set", {{"Host", "tolvern:8090"}, {"Origin", "https://evil.example"}},
       "https://ops.example.com",
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fromOwnOrigin(withHeaders(c.headers), c.url), c.own) << c.name;
  }
}

TEST(Origin, OwnHostOnlyWithAPublicURL) {
  struct Case {
    const char* host;
    const char* origin;
    const char* url;
    bool own;
  };
  const Case cases[] = {
      {"rebind.evil.example:8090", "", "", true},  // no public URL: nothing to compare with
      {"ops.example.com", "", "https://ops.example.com", true},
      {"OPS.example.com.:443", "", "https://ops.example.com", true},
      {"ops.example.com:8090", "", "http://ops.example.com:8090/tolvern", true},
      {"localhost:8090", "", "https://ops.example.com", true},
      {"127.0.0.1:8090", "", "https://ops.example.com", true},
      {"127.9.9.9", "", "https://ops.example.com", true},
      {"[::1]:8090", "", "https://ops.example.com", true},
      {"rebind.evil.example:8090", "", "https://ops.example.com", false},
      {"rebind.evil.example:8090", "http://rebind.evil.example:8090", "https://ops.example.com", false},
      {"128.0.0.1:8090", "", "https://ops.example.com", false},
      {"10.0.0.5:8090", "", "https://ops.example.com", false},
      {"ops.example.com.evil.example", "", "https://ops.example.com", false},
      {"", "", "https://ops.example.com", false},
      // A proxy that sends its own name as Host: the browser's Origin tells.
      {"tolvern:8090", "https://ops.example.com", "https://ops.example.com", true},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers{{"Host", c.host}};
    if (*c.origin) headers.emplace_back("Origin", c.origin);
    EXPECT_EQ(onOwnHost(withHeaders(headers), c.url), c.own) << c.host << " " << c.origin << " " << c.url;
  }
}

TEST(Password, HashesAreCostTenBcryptAndCutShortPasswordsNeverPass) {
  auto hash = hashPassword("correct horse");
  ASSERT_TRUE(hash) << hash.error().message;
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_EQ(hash->rfind("$2b$10$", 0), 0u) << *hash;
  EXPECT_TRUE(checkPassword(*hash, "correct horse"));
  EXPECT_FALSE(checkPassword(*hash, "correct hors"));
  EXPECT_FALSE(checkPassword(*hash, std::string("correct horse\0tail", 18)));
  EXPECT_FALSE(checkPassword("not a hash", "correct horse"));
  EXPECT_EQ(kDecoyHash.size(), 60u);
  EXPECT_EQ(kDecoyHash.rfind("$2b$10$", 0), 0u);

  // Through the C interface "\0" and anything after it would hash as the
  // empty password, which any "\0..." would then match.
  auto zero = hashPassword(std::string("\0abcdefghij", 11));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message, "a password cannot contain a zero byte");

  // bcrypt reads 72 bytes: what follows them must not be ignored into a match.
  const std::string longest(72, 'p');
  auto full = hashPassword(longest);
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_TRUE(checkPassword(*full, longest));
  EXPECT_FALSE(checkPassword(*full, longest + "anything"));
}

class AccessTest : public testing::Test {
 protected:
  testsupport::TempStore store_{"tolvern-auth"};
  testsupport::FakeClock now_{1'800'000'000};
  Access access_{{*store_, now_}};
};

// The throttle on a clock the test moves, with a short wait for attempts
// under way.
class ThrottleTest : public testing::Test {
 protected:
  int64_t now_ = 1'800'000'000;
  LoginThrottle throttle_{std::chrono::milliseconds(200)};
};

TEST_F(ThrottleTest, ThrottleWindowIsTheLastTenMinutes) {
  const std::string addr = "10.0.0.1";
  const int64_t first = now_;
  for (int i = 0; i < 10; ++i) {
    ASSERT_FALSE(throttle_.throttled(addr, now_, now_)) << i;
    throttle_.noteFailure(addr, now_, now_);
    now_ += i < 9 ? 1 : 0;
  }
  EXPECT_TRUE(throttle_.throttled(addr, now_, now_));
  EXPECT_FALSE(throttle_.throttled("10.0.0.2", now_, now_)) << "another address is unaffected";
  throttle_.endAttempt("10.0.0.2", now_);

  // A failure at t counts while now - 600 < t: the first one leaves the
  // window at first + 600 exactly, which frees one attempt.
  now_ = first + 599;
  EXPECT_TRUE(throttle_.throttled(addr, now_, now_));
  now_ = first + 600;
  EXPECT_FALSE(throttle_.throttled(addr, now_, now_));
  throttle_.noteFailure(addr, now_, now_);
  EXPECT_TRUE(throttle_.throttled(addr, now_, now_)) << "the freed place is taken by the new failure";
}

// Ten attempts under way and none failed yet: an eleventh waits for them and
// is judged on how they ended; if none ends in time, on the failures
// recorded.
TEST_F(ThrottleTest, AnAttemptBeyondTheLimitWaitsForThoseUnderWay) {
  struct Case {
    const char* name;
    int failing;  // of the ten under way, these fail and the rest sign in
    bool ending;  // they end while the eleventh waits
    bool refused;
  };
  const Case cases[] = {
      {"all ten fail", 10, true, true},
      {"nine fail, one signs in", 9, true, false},
      {"none ends in time", 0, false, false},
  };
  for (const auto& c : cases) {
    const std::string addr = std::string("10.0.0.") + c.name;
    for (int i = 0; i < 10; ++i) ASSERT_FALSE(throttle_.throttled(addr, now_, now_)) << c.name;
    auto eleventh = std::async(std::launch::async, [&] { return throttle_.throttled(addr, now_, now_); });
    if (c.ending) {
      ASSERT_EQ(eleventh.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << c.name;
      for (int i = 0; i < 10; ++i) {
        if (i < c.failing) {
          throttle_.noteFailure(addr, now_, now_);
        } else {
          throttle_.endAttempt(addr, now_);
        }
      }
    }
    EXPECT_EQ(eleventh.get(), c.refused) << c.name;
  }
}

// Thousands of addresses that fail once and never come back make the
// throttle drop the expired ones; an address still inside its window keeps
// every failure.
TEST_F(ThrottleTest, SweepingOldAddressesKeepsRecentFailures) {
  const int64_t first = now_;
  auto failOnceEach = [this](const std::string& prefix) {
    for (size_t i = 0; i < kLoginSweepMin; ++i) {
      const std::string addr = prefix + std::to_string(i);
      ASSERT_FALSE(throttle_.throttled(addr, now_, now_)) << addr;
      throttle_.noteFailure(addr, now_, now_);
    }
  };
  failOnceEach("192.0.2.");
  now_ = first + 300;
  for (int i = 0; i < 10; ++i) {
    ASSERT_FALSE(throttle_.throttled("10.0.0.1", now_, now_));
    throttle_.noteFailure("10.0.0.1", now_, now_);
  }
  now_ = first + 601;  // the first thousands have left the window
  failOnceEach("198.51.100.");
  EXPECT_TRUE(throttle_.throttled("10.0.0.1", now_, now_));
  EXPECT_FALSE(throttle_.throttled("192.0.2.1", now_, now_));
  now_ = first + 900;
  EXPECT_FALSE(throttle_.throttled("10.0.0.1", now_, now_));
}

// A cached owner is served without a lookup while fresh; a lookup that was
// under way when a key or user changed does not put what it read back.
TEST(KeyCache, ForgetWinsOverALookupUnderWay) {
  KeyCache cache;
  int lookups = 0;
  const User ann{"u1", "Ann", "ann@example.com", "member", "", 0, "u-u1", ""};
  auto found = [&]() -> platform::Result<User> {
    ++lookups;
    return ann;
  };
  ASSERT_TRUE(cache.get("h1", found));
  EXPECT_EQ(cache.get("h1", found)->ID, "u1");
  EXPECT_EQ(lookups, 1) << "the second request was served from the cache";

  cache.forget();
  // The lookup reads the old owner, then the key is deleted before it returns.
  auto racing = [&]() -> platform::Result<User> {
    ++lookups;
    cache.forget();
    return ann;
  };
  EXPECT_TRUE(cache.get("h1", racing)) << "the caller still gets what it read";
  EXPECT_EQ(lookups, 2);
  EXPECT_TRUE(cache.get("h1", found));
  EXPECT_EQ(lookups, 3) << "a lookup overtaken by forget must not be remembered";

  auto missing = [&]() -> platform::Result<User> {
    ++lookups;
    return platform::notFound();
  };
  EXPECT_FALSE(cache.get("h2", missing));
  EXPECT_FALSE(cache.get("h2", missing));
  EXPECT_EQ(lookups, 5) << "an unknown key is never remembered";
}

TEST_F(AccessTest, SessionValidWhileNowIsBeforeItsExpiry) {
  auto user = access_.createUser("Ann", "ann@example.com", "0123456789", "member", "");
  ASSERT_TRUE(user) << user.error().message;
  const std::string token = newToken();
  ASSERT_TRUE(store_->db().exec("INSERT INTO sessions(hash,user_id,expires) VALUES(?,?,?)", hashToken(token),
                                      user->ID, now_.seconds + 1));
  const Request req = withHeaders({{"Cookie", std::string(kSessionCookie) + "=" + token}});
  auto found = access_.authenticate(req);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ID, user->ID);
  EXPECT_EQ(found->Topic, "u-" + user->ID);
  now_ += 1;
  EXPECT_FALSE(access_.authenticate(req)) << "expires equal to the current second";
  EXPECT_EQ(store_->db().execChanges("DELETE FROM sessions").value_or(-1), 1) << "the expired row is kept";
}

// A delete of a key that the database refuses answers its error, and the
// key keeps working until a delete goes through.
TEST_F(AccessTest, DeletingAKeyTheDatabaseRefusesAnswersTheError) {
  auto user = access_.createUser("Ann", "ann@example.com", "0123456789", "member", "");
  ASSERT_TRUE(user) << user.error().message;
  auto key = access_.createAPIKey(user->ID, "ci");
  ASSERT_TRUE(key) << key.error().message;
  const Request withKey = withHeaders({{"Authorization", "Bearer " + key->token}});
  ASSERT_TRUE(access_.authenticate(withKey));
  ASSERT_TRUE(store_->db().exec("CREATE TRIGGER keep_keys BEFORE DELETE ON apikeys "
                                "BEGIN SELECT RAISE(ABORT, 'attempt to write a readonly database'); END"));

  auto refused = access_.deleteAPIKey(user->ID, key->id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "attempt to write a readonly database");
  Request del;
  del.method = "DELETE";
  del.path = "/api/v1/apikeys/" + key->id;
  del.params = {{"id", key->id}};
  platform::http::Response res;
  answer(res, access_.deleteKey(del, res, *user));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "{\"error\":\"Attempt to write a readonly database\"}\n");
  EXPECT_TRUE(access_.authenticate(withKey)) << "the key was not deleted";

  ASSERT_TRUE(store_->db().exec("DROP TRIGGER keep_keys"));
  platform::http::Response done;
  answer(done, access_.deleteKey(del, done, *user));
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, "{\"ok\":true}\n");
  EXPECT_FALSE(access_.authenticate(withKey));
  EXPECT_TRUE(access_.deleteAPIKey(user->ID, key->id)) << "a key that is gone is no error";
}

}  // namespace
}  // namespace tolvern
