// Text helpers with the exact behaviour the system's users and peers already
// know from its command line, logs and API: quoting as in log and error
// messages ("channel %q: %v"), durations such as "1h30m", decimal integers,
// white-space trimming, letter case, UTF-8 repair and clipping, host:port addresses,
// Base64 and HTTP dates. Application-blind.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.h"

namespace platform {

// Double-quoted form of `s` with \a \b \f \n \r \t \v \\ \" escapes; printable
// Unicode is kept, other characters are written as \xHH (control characters
// and bytes that are not valid UTF-8), \uHHHH or \UHHHHHHHH.
std::string quote(std::string_view s);

// A possibly signed sequence of decimal numbers, each with an optional
// fraction and a unit ("300ms", "-1.5h", "2h45m"); units are ns, us, µs (U+00B5
// or U+03BC), ms, s, m and h; "0" alone needs no unit. Fails with
// `time: invalid duration "x"`, `time: missing unit in duration "x"` or
// `time: unknown unit "u" in duration "x"`, also on overflow of 64-bit
// nanoseconds.
Result<std::chrono::nanoseconds> parseDuration(std::string_view s);

// Decimal integer with an optional sign, nothing else (no spaces, no
// underscores); nullopt when it does not parse or does not fit 64 bits.
std::optional<int64_t> parseInt64(std::string_view s);

// As parseInt64, but a number out of range gives the nearest limit with *ok
// true; text that is not a number gives 0 with *ok false. A run of digits long
// enough to overflow counts as out of range even if other characters follow it.
int64_t parseInt64Saturating(std::string_view s, bool* ok);

// `s` without leading and trailing white space (ASCII and the other Unicode
// White_Space characters).
std::string_view trimSpace(std::string_view s);

// `s` with its first code point in upper case; the rest, and text that does not
// start with valid UTF-8, unchanged.
std::string upperFirst(std::string_view s);

// `s` with ASCII letters in lower case; every other byte unchanged.
std::string asciiLower(std::string_view s);
// `s` with ASCII letters in upper case; every other byte unchanged.
std::string asciiUpper(std::string_view s);
// `s` with its first byte in lower case when it is an ASCII letter: system
// error texts ("No such file") as the system's messages write them.
std::string lowerFirst(std::string_view s);

// The host and port of "host:port" or "[host]:port" (the host without the
// brackets; either part may be empty). Fails as Go's net.SplitHostPort does:
// "address X: missing port in address", "address X: too many colons in
// address", "address X: missing ']' in address", "address X: unexpected '['
// or ']' in address".
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostPort);

// Standard Base64 with padding; line breaks are ignored. nullopt when
// malformed.
std::optional<std::string> base64Decode(std::string_view in);
// Standard Base64 with padding, on one line.
std::string base64Encode(std::string_view in);

// The moment as HTTP writes it: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate(int64_t unixSeconds);

// The UTC calendar day of a Unix time, written year-month-day ("2026-12-21").
std::string utcDate(int64_t unixSeconds);

// A whole number of seconds written as hours, minutes and seconds with unit
// letters, leaving out units above the largest non-zero one: "45s", "5m30s",
// "1h2m0s", "0s", "-1m5s".
std::string formatSeconds(int64_t seconds);

// What a clipped text ends with: an ellipsis and a word, so that a reader
// sees that something was cut off.
inline constexpr std::string_view kClipMarker = "\u2026 [clipped]";

// `s` when it fits in `limit` bytes; else its longest head that ends on a
// UTF-8 character boundary and leaves room for `marker`, followed by the
// marker, `limit` bytes at most in all. A limit below the marker's size gives
// the head alone. Only a character that is valid UTF-8 counts as one: the
// cut never splits one, but may fall anywhere within bytes that are not.
std::string clipUTF8(std::string_view s, size_t limit, std::string_view marker = kClipMarker);

// Each maximal invalid UTF-8 subpart of `s` replaced by one U+FFFD, the rule
// the JSON writer applies inside strings.
std::string toValidUTF8(std::string_view s);
bool isValidUTF8(std::string_view s);

// Equal under Unicode simple case folding ("Go" and "GO", "k" and the Kelvin
// sign); a byte that is not valid UTF-8 compares as U+FFFD.
bool equalFold(std::string_view a, std::string_view b);

// Compares secrets in time that depends only on their length; texts of
// different length are unequal at once.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace platform
