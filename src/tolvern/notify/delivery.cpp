// The delivery queue's rules: retry decisions, Retry-After, the attempt
// record's JSON (delivery.h).
#include "tolvern/notify/delivery.h"

#include <ctime>

#include "platform/text.h"
#include "tolvern/api/errors.h"
#include "vastra/netguard/netguard.h"

namespace tolvern {

std::string_view outcomeName(Outcome o) {
  switch (o) {
    case Outcome::delivered:
      return "delivered";
    case Outcome::retrying:
      return "retrying";
    case Outcome::failed:
      return "failed";
    case Outcome::gaveUp:
      return "gave up";
    case Outcome::folded:
      return "folded";
  }
  return "failed";
}

int64_t retryDelay(int64_t failures) {
  if (failures < 1) failures = 1;
  const auto last = static_cast<int64_t>(kRetryDelays.size());
  return kRetryDelays[static_cast<size_t>(std::min(failures, last) - 1)];
}

namespace {

// "Sun, 06 Nov 1994 08:49:37 GMT" as Unix seconds.
std::optional<int64_t> parseIMFDate(std::string_view v) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (v.size() != 29 || v[3] != ',' || v.substr(25) != " GMT") return std::nullopt;
  auto number = [&](size_t at, size_t n) -> std::optional<int> {
    int out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (v[i] < '0' || v[i] > '9') return std::nullopt;
      out = out * 10 + (v[i] - '0');
    }
    return out;
  };
  std::tm tm{};
  auto day = number(5, 2), year = number(12, 4), hour = number(17, 2), minute = number(20, 2), second = number(23, 2);
  if (!day || !year || !hour || !minute || !second || v[19] != ':' || v[22] != ':') return std::nullopt;
  int month = -1;
  for (int i = 0; i < 12; ++i) {
    if (v.substr(8, 3) == kMonths[i]) month = i;
  }
  if (month < 0) return std::nullopt;
  tm.tm_mday = *day;
  tm.tm_mon = month;
  tm.tm_year = *year - 1900;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  return static_cast<int64_t>(::timegm(&tm));
}

// A mail server's reply line begins with its three-digit code.
bool smtpReply(std::string_view error, char klass) {
  return error.size() >= 4 && error[0] == klass && error[1] >= '0' && error[1] <= '9' && error[2] >= '0' &&
         error[2] <= '9' && (error[3] == ' ' || error[3] == '-');
}

}  // namespace

std::optional<int64_t> parseRetryAfter(std::string_view value, int64_t now) {
  value = platform::trimSpace(value);
  if (value.empty()) return std::nullopt;
  if (auto seconds = platform::parseInt64(value)) {
    if (*seconds < 0) return std::nullopt;
    return std::max<int64_t>(*seconds, 1);
  }
  if (auto at = parseIMFDate(value)) return std::max<int64_t>(*at - now, 1);
  return std::nullopt;
}

Verdict judge(const Sent& sent, int64_t failures, int64_t now) {
  const Verdict again{true, retryDelay(failures)};
  if (sent.error.empty()) return {};
  if (sent.mail) {
    if (smtpReply(sent.error, '4')) return again;
    if (smtpReply(sent.error, '5')) return {};
    // Mail that cannot be sent as set up is not tried again.
    if (sent.error == errors::kNoSMTP.message || sent.error == "invalid header" ||
        sent.error == "unencrypted connection") {
      return {};
    }
    return again;
  }
  if (sent.status > 0) {
    if (sent.status != 429 && sent.status < 500) return {};
    if (auto asked = parseRetryAfter(sent.retryAfter, now)) return {true, *asked};
    return again;
  }
  // No answer: the connection, the lookup, TLS or the time limit, unless the
  // request was refused before it left.
  if (sent.error == vastra::netguard::kRefused || sent.error.starts_with("invalid header") ||
      sent.error == errors::kUnknownChannelKind.message) {
    return {};
  }
  return again;
}

namespace {
// The fields of an Attempt, in the order of its JSON; written and read alike.
template <class V, class R>
void attemptFields(V& v, R& a) {
  v.field("time", a.Time).field("delivery", a.Delivery).field("outcome", a.Outcome).field("status", a.Status);
  v.field("error", a.Error).field("durationMs", a.DurationMs).omitZero("retryAt", a.RetryAt);
}
}  // namespace

void to_json(platform::json::Ordered& j, const Attempt& a) {
  platform::json::Writer w(j);
  attemptFields(w, a);
}

void readJSON(platform::json::Reader& r, Attempt& a) { attemptFields(r, a); }

}  // namespace tolvern
