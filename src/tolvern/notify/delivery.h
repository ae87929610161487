// The rules of the delivery queue, apart from its storage and its thread:
// which outcomes of an attempt are tried again and after how long, the
// peer's Retry-After, the retry window, and the records the queue shows of
// its work (one attempt, one channel's figures). Pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace tolvern {

// The deliveries one channel has in flight at once; the mails of pages have
// as many. The rest of a channel's queue waits its turn in the database.
inline constexpr size_t kChannelInFlight = 4;

// The wait before the next attempt after the n-th failed one (n from 1),
// in seconds: the last one repeats.
inline constexpr std::array<int64_t, 7> kRetryDelays = {10, 30, 60, 300, 900, 1800, 3600};
// A delivery is tried for this long after it was queued, then given up.
inline constexpr int64_t kRetryWindow = 24 * 3600;
// The attempts kept per channel for the console.
inline constexpr size_t kAttemptsKept = 100;

// What became of one attempt, as the console and the metrics name it.
enum class Outcome { delivered, retrying, failed, gaveUp, folded };
inline constexpr std::array<Outcome, 5> kOutcomes = {Outcome::delivered, Outcome::retrying, Outcome::failed,
                                                     Outcome::gaveUp, Outcome::folded};
// "delivered", "retrying", "failed", "gave up", "folded".
std::string_view outcomeName(Outcome o);

// What one attempt came to, as its sender saw it.
struct Sent {
  bool mail = false;       // a mail rather than a webhook
  int status = 0;          // a webhook's HTTP status; 0 when no answer came
  std::string error;       // empty when delivered
  std::string retryAfter;  // the answer's Retry-After header, as sent
};

// Whether a failed attempt is tried again, and when at the earliest.
struct Verdict {
  bool retry = false;
  int64_t delay = 0;  // seconds, when retried
};

// The wait after the `failures`-th failed attempt (1 and up).
int64_t retryDelay(int64_t failures);

// A Retry-After value, delay-seconds or an HTTP date (IMF-fixdate), as the
// seconds to wait from `now`, at least 1; nullopt when it is neither.
std::optional<int64_t> parseRetryAfter(std::string_view value, int64_t now);

// Tried again: a webhook's connection errors and timeouts (no answer, bar
// the address guard's refusal and a request that could not be made), 429
// and 5xx answers (after Retry-After when the peer gave one, else the
// schedule); a mail's connection errors and its server's 4xx replies. Not
// tried again: every other answer (3xx, the other 4xx) and every other
// refusal (a mail server's 5xx, mail not set up). `failures` counts this
// attempt.
Verdict judge(const Sent& sent, int64_t failures, int64_t now);

// One attempt as the console shows it.
struct Attempt {
  int64_t Time = 0;  // Unix seconds, when it ended
  std::string Delivery;
  std::string Outcome;  // outcomeName
  int64_t Status = 0;   // the HTTP status; 0 without one
  std::string Error;    // empty when delivered
  int64_t DurationMs = 0;
  int64_t RetryAt = 0;  // Unix seconds, when retrying
};
void to_json(platform::json::Ordered& j, const Attempt& a);
void readJSON(platform::json::Reader& r, Attempt& a);

// One channel's deliveries for the metrics: its name, what waits in its
// queue, and the attempts since the server started by outcome (in the
// order of kOutcomes).
struct ChannelDeliveries {
  std::string Channel;
  int64_t Queued = 0;
  std::array<uint64_t, kOutcomes.size()> Counts{};
};

}  // namespace tolvern
