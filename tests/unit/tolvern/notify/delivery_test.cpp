// The delivery queue's rules as a table: which outcomes of an attempt are
// tried again and after how long (the schedule, Retry-After in both its
// forms), which are final, and the attempt record's JSON.
#include <gtest/gtest.h>

#include "platform/text.h"
#include "tolvern/notify/delivery.h"

namespace tolvern {
namespace {

// Unix seconds, 14 November 2023 22:13:20 UTC. It is handed to judge and parseRetryAfter as their
// "now", so the expected delays do not depend on the real clock.
constexpr int64_t kNow = 1700000000;

TEST(RetryRules, TheScheduleGrowsAndStaysAtAnHour) {
  // Entry i is the wait after failure i + 1; from the seventh failure on, the wait stays at 3600
  // seconds.
  const std::vector<int64_t> want = {10, 30, 60, 300, 900, 1800, 3600, 3600, 3600};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(retryDelay(static_cast<int64_t>(i) + 1), want[i]) << i + 1;
  // Together they fit the window many times over: a day of retries.
  int64_t waited = 0, attempts = 0;
  while (waited + retryDelay(attempts + 1) <= kRetryWindow) waited += retryDelay(++attempts);
  // The first seven waits add up to 6700 seconds and 22 more of an hour bring that to 85900. A
  // 30th would reach 89500, past the 86400 of a day.
  EXPECT_EQ(attempts, 29);
}

TEST(RetryRules, WhatIsTriedAgainAndWhen) {
  // A date ahead gives the seconds left until it, here 90. One already passed gives 1, not a zero
  // or negative delay.
  const std::string later = platform::httpDate(kNow + 90);
  const std::string past = platform::httpDate(kNow - 90);
  struct Case {
    const char* name;
    // The rows fill it in order: whether it was mail, the HTTP status (0 when there was no HTTP
    // answer), the error text and the Retry-After value. With status 0 the text has to tell a
    // passing network fault from a refusal that would only repeat.
    Sent sent;
    // Counts the attempt being judged, so 1 picks the first wait of the schedule (10) and 3 the
    // third (60).
    int64_t failures;
    bool retry;
    int64_t delay;  // when retried
  };
  // The same digits mean opposite things in the two protocols: an SMTP 4xx is temporary and
  // retried, an HTTP 4xx other than 429 is final in these rows. Retry-After only moves a retry and
  // never creates one: the 400 that carries "60" stays final, and the unreadable "soon" falls back
  // to the schedule's 30 for a second failure.
  const Case cases[] = {
      {"delivered", {false, 204, "", ""}, 1, false, 0},
      {"connection refused", {false, 0, "couldn't connect to server", ""}, 1, true, 10},
      {"time limit, third failure", {false, 0, "operation timed out after 15000 milliseconds", ""}, 3, true, 60},
      {"name lookup", {false, 0, "could not resolve host: hooks.example", ""}, 2, true, 30},
      {"the address guard", {false, 0, "not allowed: that address is on an internal network", ""}, 1, false, 0},
      {"a request that cannot be made", {false, 0, "invalid header field value for \"X\"", ""}, 1, false, 0},
      {"unknown kind", {false, 0, "unknown channel kind", ""}, 1, false, 0},
      {"500", {false, 500, "the webhook answered 500 Internal Server Error", ""}, 1, true, 10},
      {"503 on the fifth", {false, 503, "the webhook answered 503 Service Unavailable", ""}, 5, true, 900},
      {"503 with Retry-After seconds", {false, 503, "the webhook answered 503", "120"}, 1, true, 120},
      {"429 without Retry-After", {false, 429, "the webhook answered 429 Too Many Requests", ""}, 4, true, 300},
      {"429 with Retry-After seconds", {false, 429, "the webhook answered 429", " 45 "}, 1, true, 45},
      {"429 with Retry-After 0", {false, 429, "the webhook answered 429", "0"}, 1, true, 1},
      {"429 with an HTTP date", {false, 429, "the webhook answered 429", later}, 1, true, 90},
      {"429 with a date passed", {false, 429, "the webhook answered 429", past}, 1, true, 1},
      {"429 with a bad Retry-After", {false, 429, "the webhook answered 429", "soon"}, 2, true, 30},
      {"400", {false, 400, "the webhook answered 400 Bad Request", "60"}, 1, false, 0},
      {"404", {false, 404, "the webhook answered 404 Not Found", ""}, 1, false, 0},
      {"410", {false, 410, "the webhook answered 410 Gone", ""}, 1, false, 0},
      {"302", {false, 302, "the webhook answered 302 Found", ""}, 1, false, 0},
      {"mail: connection refused", {true, 0, "couldn't connect to server", ""}, 1, true, 10},
      {"mail: 421", {true, 0, "421 4.7.0 try again later", ""}, 2, true, 30},
      {"mail: 451 with a dash", {true, 0, "451-4.3.0 busy", ""}, 1, true, 10},
      {"mail: 550", {true, 0, "550 5.1.1 <a@example.com>: mailbox unavailable", ""}, 1, false, 0},
      {"mail: not set up", {true, 0, "no SMTP server configured (TOLVERN_SMTP_HOST)", ""}, 1, false, 0},
      {"mail: a line break", {true, 0, "invalid header", ""}, 1, false, 0},
      {"mail: no TLS", {true, 0, "unencrypted connection", ""}, 1, false, 0},
  };
  for (const auto& c : cases) {
    const Verdict v = judge(c.sent, c.failures, kNow);
    EXPECT_EQ(v.retry, c.retry) << c.name;
    // The delay of a final verdict is not checked; the 0 in those rows only fills the field.
    if (c.retry) {
      EXPECT_EQ(v.delay, c.delay) << c.name;
    }
  }
}

TEST(RetryRules, RetryAfterForms) {
  struct Case {
    std::string value;
    // Seconds to wait, counted from kNow; empty when the value cannot be read, in which case judge
    // uses the schedule.
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"120", 120},
      {"0", 1},
      {"-5", std::nullopt},
      {"", std::nullopt},
      {"1.5", std::nullopt},
      {"Wed, 15 Nov 2023 00:13:40 GMT", 7220},  // 2 h 20 s after kNow
      {"Wed, 15 Nov 2023 00:13:40 UTC", std::nullopt},
      {"Wednesday, 15-Nov-23 00:13:40 GMT", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRetryAfter(c.value, kNow), c.want) << c.value;
}

TEST(RetryRules, AttemptJSON) {
  // RetryAt is a point in time, not a delay: kNow + 10 is written as 1700000010.
  Attempt a{kNow, "0123456789abcdef01", "retrying", 503, "the webhook answered 503", 12, kNow + 10};
  EXPECT_EQ(platform::json::encode(platform::json::Ordered(a)),
            R"({"time":1700000000,"delivery":"0123456789abcdef01","outcome":"retrying","status":503,)"
            R"("error":"the webhook answered 503","durationMs":12,"retryAt":1700000010})");
  a.Outcome = "delivered";
  a.RetryAt = 0;
  // A RetryAt of 0 means no retry is due, and the member is then left out, not written as 0.
  EXPECT_EQ(platform::json::encode(platform::json::Ordered(a)).find("retryAt"), std::string::npos);
}

}  // namespace
}  // namespace tolvern
