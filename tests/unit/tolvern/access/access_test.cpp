// The access area without HTTP: how credentials are read from a request, the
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
