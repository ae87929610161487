// The auth unit without HTTP: how credentials are read from a request, the
// login throttle's window and its count of attempts still under way (on the
// server's own clock), the session expiry boundary, and bcrypt's treatment of
// passwords the C interface would cut short.
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tolvern/access/access.h"
#include "tolvern/server/server.h"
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

TEST(Password, HashesAreCostTenBcryptAndZeroBytesNeverPass) {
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
}

class ServerTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tolvern-auth-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    auto st = OpenStore(dir_.string(), nullptr);
    ASSERT_TRUE(st) << st.error().message;
    Options opts;
    opts.Now = [this] { return Time(std::chrono::seconds(now_)); };
    server_ = std::make_unique<Server>(std::move(opts), *st);
  }
  void TearDown() override {
    server_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
  int64_t now_ = 1'800'000'000;
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, ThrottleWindowIsTheLastTenMinutes) {
  const std::string addr = "10.0.0.1";
  const int64_t first = now_;
  for (int i = 0; i < 10; ++i) {
    ASSERT_FALSE(server_->throttled(addr, now_)) << i;
    server_->noteFailure(addr, now_);
    now_ += i < 9 ? 1 : 0;
  }
  EXPECT_TRUE(server_->throttled(addr, now_));
  EXPECT_FALSE(server_->throttled("10.0.0.2", now_)) << "another address is unaffected";
  server_->endAttempt("10.0.0.2", now_);

  // A failure at t counts while now - 600 < t: the first one leaves the
  // window at first + 600 exactly, which frees one attempt.
  now_ = first + 599;
  EXPECT_TRUE(server_->throttled(addr, now_));
  now_ = first + 600;
  EXPECT_FALSE(server_->throttled(addr, now_));
  EXPECT_TRUE(server_->throttled(addr, now_)) << "the attempt under way takes the freed place";
  server_->endAttempt(addr, now_);
  EXPECT_FALSE(server_->throttled(addr, now_)) << "a finished attempt that did not fail gives its place back";
}

TEST_F(ServerTest, AttemptsUnderWayCountAgainstTheirAddress) {
  const std::string addr = "10.0.0.9";
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(server_->throttled(addr, now_)) << i;
  // Ten attempts are running and none has failed yet: an eleventh waits.
  EXPECT_TRUE(server_->throttled(addr, now_));
  for (int i = 0; i < 9; ++i) server_->noteFailure(addr, now_);
  server_->endAttempt(addr, now_);  // the tenth signed in
  EXPECT_FALSE(server_->throttled(addr, now_));
  server_->noteFailure(addr, now_);
  EXPECT_TRUE(server_->throttled(addr, now_));
}

// Thousands of addresses that fail once and never come back make the
// throttle drop the expired ones; an address still inside its window keeps
// every failure.
TEST_F(ServerTest, SweepingOldAddressesKeepsRecentFailures) {
  const int64_t first = now_;
  auto failOnceEach = [this](const std::string& prefix) {
    for (size_t i = 0; i < kLoginSweepMin; ++i) {
      const std::string addr = prefix + std::to_string(i);
      ASSERT_FALSE(server_->throttled(addr, now_)) << addr;
      server_->noteFailure(addr, now_);
    }
  };
  failOnceEach("192.0.2.");
  now_ = first + 300;
  for (int i = 0; i < 10; ++i) {
    ASSERT_FALSE(server_->throttled("10.0.0.1", now_));
    server_->noteFailure("10.0.0.1", now_);
  }
  now_ = first + 601;  // the first thousands have left the window
  failOnceEach("198.51.100.");
  EXPECT_TRUE(server_->throttled("10.0.0.1", now_));
  EXPECT_FALSE(server_->throttled("192.0.2.1", now_));
  now_ = first + 900;
  EXPECT_FALSE(server_->throttled("10.0.0.1", now_));
}

TEST_F(ServerTest, SessionValidWhileNowIsBeforeItsExpiry) {
  auto user = server_->createUser("Ann", "ann@example.com", "0123456789", "member", "");
  ASSERT_TRUE(user) << user.error().message;
  const std::string token = newToken();
  ASSERT_TRUE(server_->st().db().exec("INSERT INTO sessions(hash,user_id,expires) VALUES(?,?,?)", hashToken(token),
                                      user->ID, now_ + 1));
  const Request req = withHeaders({{"Cookie", std::string(kSessionCookie) + "=" + token}});
  auto found = server_->authenticate(req);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ID, user->ID);
  EXPECT_EQ(found->Topic, "u-" + user->ID);
  now_ += 1;
  EXPECT_FALSE(server_->authenticate(req)) << "expires equal to the current second";
  EXPECT_EQ(server_->st().db().execChanges("DELETE FROM sessions").value_or(-1), 1) << "the expired row is kept";
}

}  // namespace
}  // namespace tolvern
