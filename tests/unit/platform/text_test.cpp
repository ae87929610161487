// Tests of the text helpers: each table holds inputs whose answers the
// system's users see in messages, options and settings.
#include "platform/text.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace {

using platform::quote;

struct TextCase {
  std::string in;
  std::string want;
};

TEST(Quote, EscapesWhatIsNotPrintable) {
  const TextCase cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
      {"h\u00e9llo \u4e16\u754c \U0001F642", "\"h\u00e9llo \u4e16\u754c \U0001F642\""},
      {"e\u0301", "\"e\u0301\""},                         // combining mark is printable
      {"\uFFFD", "\"\uFFFD\""},                           // a real U+FFFD is kept
      {"a\u00a0b\u3000c", R"("a\u00a0b\u3000c")"},        // spaces other than ASCII space
      {"\u200b\u2028\u00ad", R"("\u200b\u2028\u00ad")"},  // format and separator characters
      {"\uE000", R"("\ue000")"},                          // private use
      {"\U000E0001\U0010FFFF", R"("\U000e0001\U0010ffff")"},
      {"\xff", R"("\xff")"},
      {"\xe2\x82", R"("\xe2\x82")"},          // truncated sequence, byte by byte
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong slash
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(ParseDuration, AcceptsSignedSumsOfUnits) {
  using std::chrono::nanoseconds;
  constexpr int64_t kSecond = 1'000'000'000;
  const struct {
    std::string in;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"5s", 5 * kSecond},
      {"+5s", 5 * kSecond},
      {"-5s", -5 * kSecond},
      {"30m", 1800 * kSecond},
      {"1h30m", 5400 * kSecond},
      {"1.5h", 5400 * kSecond},
      {"-1.5h", -5400 * kSecond},
      {".5s", kSecond / 2},
      {"5.s", 5 * kSecond},
      {"300ms", 300'000'000},
      {"1us", 1000},
      {"1\u00b5s", 1000},
      {"1\u03bcs", 1000},
      {"1ns", 1},
      {"1s1s", 2 * kSecond},
      {"1h1m1s1ms1us1ns", 3661 * kSecond + 1'001'001},
      {"0.000000001s", 1},
      {"1.0000000000000000000001s", kSecond},  // digits beyond precision are dropped
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"2562047h47m16.854775807s", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    const auto got = platform::parseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message;
    EXPECT_EQ(*got, nanoseconds{c.want}) << c.in;
  }
}

TEST(ParseDuration, RejectsWithTheUsualMessages) {
  const TextCase cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"5", R"(time: missing unit in duration "5")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"1.5.5s", R"(time: missing unit in duration "1.5.5s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"1h-1m", R"(time: unknown unit "h-" in duration "1h-1m")"},
      {"1e3s", R"(time: unknown unit "e" in duration "1e3s")"},
      {"1\xff", R"(time: unknown unit "\xff" in duration "1\xff")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      // Each term fits; their sum would wrap around in 64 bits.
      {"9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "9223372036854775808ns9223372036854775808ns")"},
  };
  for (const auto& c : cases) {
    const auto got = platform::parseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message, c.want);
  }
}

TEST(ParseInt64, SyntaxAndRange) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const struct {
    std::string in;
    std::optional<int64_t> exact;  // parseInt64
    int64_t saturated;             // parseInt64Saturating
    bool ok;
  } cases[] = {
      {"0", 0, 0, true},
      {"42", 42, 42, true},
      {"+42", 42, 42, true},
      {"-42", -42, -42, true},
      {"007", 7, 7, true},
      {"9223372036854775807", kMax, kMax, true},
      {"-9223372036854775808", kMin, kMin, true},
      {"9223372036854775808", std::nullopt, kMax, true},
      {"-9223372036854775809", std::nullopt, kMin, true},
      {"123456789012345678901234567890", std::nullopt, kMax, true},
      {"99999999999999999999x", std::nullopt, kMax, true},  // overflow is seen before the x
      {"9223372036854775808x", std::nullopt, 0, false},     // still fits while reading: syntax
      {"", std::nullopt, 0, false},
      {"+", std::nullopt, 0, false},
      {"-", std::nullopt, 0, false},
      {"+-1", std::nullopt, 0, false},
      {" 1", std::nullopt, 0, false},
      {"1 ", std::nullopt, 0, false},
      {"1_000", std::nullopt, 0, false},
      {"0x10", std::nullopt, 0, false},
      {"1e3", std::nullopt, 0, false},
      {"\u0661", std::nullopt, 0, false},  // Arabic-Indic digit one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::parseInt64(c.in), c.exact) << c.in;
    bool ok = !c.ok;
    EXPECT_EQ(platform::parseInt64Saturating(c.in, &ok), c.saturated) << c.in;
    EXPECT_EQ(ok, c.ok) << c.in;
  }
}

TEST(TrimSpace, AsciiAndUnicodeWhiteSpace) {
  const TextCase cases[] = {
      {"", ""},
      {" \t\n ", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r a\r\n", "a"},
      {"\u0085\u00a0a\u3000", "a"},
      {"\u1680\u2000\u200a x \u2028\u2029\u202f\u205f", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is not white space
      {"\xa0x\xa0", "\xa0x\xa0"},          // lone continuation bytes are not spaces
      {"\xc2 x \xe2\x80", "\xc2 x \xe2\x80"},
      {"\xff \xff", "\xff \xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::trimSpace(c.in), c.want) << quote(c.in);
}

TEST(UpperFirst, OnlyTheFirstCodePoint) {
  const TextCase cases[] = {
      {"", ""},
      {"a", "A"},
      {"invalid request", "Invalid request"},
      {"Already", "Already"},
      {"\u00e9tat ok", "\u00c9tat ok"},
      {"\u03c9mega \u03c9", "\u03a9mega \u03c9"},
      {"\u01c6emal", "\u01c4emal"},
      {"\u00dfx", "\u00dfx"},  // no single upper-case letter
      {"1st", "1st"},
      {"\xff"
       "abc",
       "\xff"
       "abc"},
      {"\xc3", "\xc3"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::upperFirst(c.in), c.want) << quote(c.in);
}

TEST(ValidUTF8, OneReplacementPerMaximalInvalidSubpart) {
  const std::string r = "\uFFFD";
  const TextCase cases[] = {
      {"", ""},
      {"h\u00e9llo \u20ac \U0010FFFF", "h\u00e9llo \u20ac \U0010FFFF"},
      {"\xff", r},
      {"a\x80"
       "b",
       "a" + r + "b"},
      {"a\xe2\x82"
       "b",
       "a" + r + "b"},                         // one for the broken sequence
      {"\xe2\x82\xe2\x82\xac", r + "\u20ac"},  // the byte that broke it starts the next
      {"\xc0\x80", r + r},                     // overlong: C0 never starts a sequence
      {"\xe0\x80\x80", r + r + r},
      {"\xed\xa0\x80", r + r + r},          // surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xf0\x9f\x98", r},                  // truncated at the end
      {"x\xf0\x9f\x98\x80y", "x\U0001F600y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::toValidUTF8(c.in), c.want) << quote(c.in);
    EXPECT_EQ(platform::isValidUTF8(c.in), c.in == c.want) << quote(c.in);
  }
}

TEST(ClipUTF8, CutsOnACharacterBoundaryAndEndsWithTheMarker) {
  const std::string m = "\u2026 [clipped]";  // 13 bytes
  ASSERT_EQ(platform::kClipMarker, m);
  const std::string euro = "\u20ac";  // 3 bytes
  const std::string face = "\U0001F600";  // 4 bytes
  const struct {
    std::string in;
    size_t limit;
    std::string want;
  } cases[] = {
      {"", 0, ""},
      {"abc", 3, "abc"},                        // at the limit: unchanged
      {std::string(20, 'a'), 20, std::string(20, 'a')},
      {std::string(21, 'a'), 20, std::string(7, 'a') + m},  // one over: 20 bytes with the marker
      {"aaaaaa" + euro + "bbbb", 20, "aaaaaa" + euro + "bbbb"},
      // the cut at 7 would fall inside the euro sign (bytes 6 to 8): it goes whole
      {"aaaaaa" + euro + "bbbbbbbbbbbbb", 20, "aaaaaa" + m},
      {"aaaaaaa" + euro + "bbbbbbbbbbbb", 20, "aaaaaaa" + m},  // the cut falls just before it
      {"aaaa" + face + "bbbbbbbbbbbbbb", 20, "aaaa" + m},       // inside a 4-byte character, at its last byte
      {"aaaaa" + face + "bbbbbbbbbbbbb", 20, "aaaaa" + m},      // at its second byte
      // bytes that are not UTF-8 are cut where the limit falls
      {"aaaaaa\x80\x80\x80\x80"
       "bbbbbbbbbbbbb",
       20, "aaaaaa\x80" + m},
      // a limit below the marker's size: the head alone
      {"abcdefghij", 5, "abcde"},
      {"ab" + euro + "cdefghij", 4, "ab"},
  };
  for (const auto& c : cases) {
    const std::string got = platform::clipUTF8(c.in, c.limit);
    EXPECT_EQ(got, c.want) << quote(c.in) << " at " << c.limit;
    EXPECT_LE(got.size(), c.limit) << quote(c.in);
  }
  // Clipping a long text of every width of character keeps it valid UTF-8 at
  // every limit.
  std::string mixed;
  for (int i = 0; i < 20; ++i) mixed += "a\u00e9" + euro + face;
  for (size_t limit = 13; limit < mixed.size(); ++limit) {
    const std::string got = platform::clipUTF8(mixed, limit);
    EXPECT_TRUE(platform::isValidUTF8(got)) << limit;
    EXPECT_TRUE(got.ends_with(m)) << limit;
    EXPECT_GE(got.size(), limit - 3) << "at most the bytes of one character are given up";
    EXPECT_EQ(got.substr(0, got.size() - m.size()), mixed.substr(0, got.size() - m.size()));
  }
  EXPECT_EQ(platform::clipUTF8("abcdefghij", 8, "~"), "abcdefg~");
}

TEST(EqualFold, SimpleCaseFolding) {
  const struct {
    std::string a;
    std::string b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"Go", "GO", true},
      {"intervalS", "INTERVALs", true},
      {"abc", "abd", false},
      {"abc", "abcd", false},
      {"@", "`", false},  // 0x40 and 0x60 differ only in the case bit but are not letters
      {"[", "{", false},
      {"k", "\u212a", true},       // Kelvin sign
      {"S", "\u017f", true},       // long s
      {"\u03c3", "\u03c2", true},  // sigma and final sigma
      {"\u03a3", "\u03c2", true},
      {"\u00b5", "\u039c", true},  // micro sign and capital mu
      {"\u00df", "\u1e9e", true},  // sharp s and its capital
      {"\u00df", "ss", false},     // only simple folding
      {"i", "\u0130", false},      // dotted capital I has no simple folding
      {"\u0131", "I", false},      // nor has dotless i
      {"\u01c5", "\u01c6", true},  // title case
      {"\u13a0", "\uab70", true},  // Cherokee
      {"a\u00e9b", "A\u00c9B", true},
      {"\u00e9", "e", false},
      {"\xff", "\xfe", true},  // invalid bytes read as U+FFFD
      {"\xff", "\uFFFD", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::equalFold(c.a, c.b), c.want) << quote(c.a) << " " << quote(c.b);
    EXPECT_EQ(platform::equalFold(c.b, c.a), c.want) << quote(c.b) << " " << quote(c.a);
  }
}

TEST(ConstantTimeEqual, ComparesEveryByte) {
  EXPECT_TRUE(platform::constantTimeEqual("", ""));
  EXPECT_TRUE(platform::constantTimeEqual("secret", "secret"));
  EXPECT_FALSE(platform::constantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(platform::constantTimeEqual("secret", "secre"));
  EXPECT_FALSE(platform::constantTimeEqual("", "x"));
  EXPECT_FALSE(platform::constantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(SplitHostPort, BracketsColonsAndTheirMessages) {
  struct Case {
    const char* in;
    const char* host;  // nullptr: fails with `error`
    const char* port;
    const char* error;
  };
  const Case cases[] = {
      {"example.com:80", "example.com", "80", ""},
      {"[::1]:22", "::1", "22", ""},
      {":8090", "", "8090", ""},
      {"[]:1", "", "1", ""},
      {"example.com", nullptr, nullptr, "address example.com: missing port in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"::1:22", nullptr, nullptr, "address ::1:22: too many colons in address"},
      {"[::1]:22:33", nullptr, nullptr, "address [::1]:22:33: too many colons in address"},
      {"[::1]x:22", nullptr, nullptr, "address [::1]x:22: too many colons in address"},
      {"[::1:22", nullptr, nullptr, "address [::1:22: missing ']' in address"},
      {"a]:1", nullptr, nullptr, "address a]:1: unexpected '[' or ']' in address"},
      {"a:[1]", nullptr, nullptr, "address a:[1]: unexpected '[' or ']' in address"},
  };
  for (const auto& c : cases) {
    auto got = platform::splitHostPort(c.in);
    if (c.host == nullptr) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(got) << c.in << ": " << got.error().message;
    EXPECT_EQ(got->first, c.host) << c.in;
    EXPECT_EQ(got->second, c.port) << c.in;
  }
}

TEST(Base64, TheStandardVectorsBothWays) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(platform::base64Encode(plain), encoded) << encoded;
    EXPECT_EQ(platform::base64Decode(encoded), std::optional<std::string>(plain)) << encoded;
  }
}

TEST(FormatSeconds, UnitsFromTheLargestThatIsNotZero) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0s"},       {45, "45s"},       {60, "1m0s"},    {61, "1m1s"},     {330, "5m30s"},
      {1800, "30m0s"}, {3600, "1h0m0s"},  {3720, "1h2m0s"}, {5400, "1h30m0s"}, {7200, "2h0m0s"},
      {86400, "24h0m0s"}, {-65, "-1m5s"},
  };
  for (const auto& [seconds, want] : cases) EXPECT_EQ(platform::formatSeconds(seconds), want) << seconds;
}

TEST(HTTPDate, GMTWithEnglishNames) {
  EXPECT_EQ(platform::httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(platform::httpDate(1136214245), "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(platform::httpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
}

}  // namespace
