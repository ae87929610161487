// One-time codes against the test vectors of RFC 6238 and RFC 4648, the
// window of accepted steps with each code usable once, and recovery codes.
#include "tolvern/access/totp.h"

#include <gtest/gtest.h>

#include <set>

namespace tolvern {
namespace {

// Exercises the one-time code helpers as plain functions: there is no store and no clock, so each
// moment is passed in as Unix seconds. The key is raw bytes for the code functions and base32 text
// for the otpauth link, with the base32 pair converting between them. The matcher returns the step
// it accepted, and its caller has to hand that back as the last used step for a code to count
// once.
TEST(TOTP, TheRFCsTestVectors) {
  // RFC 6238, appendix B: SHA-1 with the 20 ASCII bytes "1234567890" twice.
  const std::string key = "12345678901234567890";
  const struct {
    int64_t t;
    const char* eight;
  } cases[] = {
      {59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
      {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hotpCode(key, static_cast<uint64_t>(c.t / 30), 8), c.eight) << c.t;
    // Six digits are the tail of the eight, since both are one number taken modulo a power of ten:
    // 94287082 gives 287082.
    EXPECT_EQ(totpCode(key, c.t), std::string(c.eight).substr(2)) << c.t;
  }
  // RFC 4648, section 10.
  const std::pair<const char*, const char*> base32[] = {
      {"", ""},           {"f", "MY"},           {"fo", "MZXQ"},          {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"},
  };
  for (const auto& [plain, coded] : base32) {
    EXPECT_EQ(base32Encode(plain), coded);
    // The "?" stands for a failed decode, so the empty row can't pass by failing.
    EXPECT_EQ(base32Decode(coded).value_or("?"), plain);
  }
  EXPECT_EQ(base32Decode("mzxw 6ytb oi======").value_or("?"), "foobar") << "case, spaces and padding";
  EXPECT_FALSE(base32Decode("MZXW1"));
  EXPECT_EQ(base32Decode(newTOTPSecret())->size(), 20u);
}

TEST(TOTP, OneStepOfSkewAndEachCodeOnce) {
  const std::string key = "12345678901234567890";
  const int64_t now = 1111111111;  // step 37037037
  const int64_t step = now / 30;
  const struct {
    const char* name;
    int64_t codeAt;  // the moment whose code is typed
    // A match must lie above this step; 0 means none was used yet.
    int64_t lastUsed;
    std::optional<int64_t> want;
  } cases[] = {
      {"this step", now, 0, step},
      {"the step before", now - 30, 0, step - 1},
      {"the step after", now + 30, 0, step + 1},
      {"two steps before", now - 60, 0, std::nullopt},
      {"two steps after", now + 60, 0, std::nullopt},
      {"used already", now, step, std::nullopt},
      {"an earlier step after a later one was used", now - 30, step, std::nullopt},
      {"the step after one used", now + 30, step, step + 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchTOTP(key, totpCode(key, c.codeAt), now, c.lastUsed), c.want) << c.name;
  }
  // Six blanks have the right length but hold no digits.
  for (const char* bad : {"", "12345", "1234567", "12a456", "      "}) {
    EXPECT_FALSE(matchTOTP(key, bad, now, 0)) << bad;
  }
  // Appended, not "+": g++ 12 at -O3 warns of overlapping copies in the chain.
  std::string padded = " ";
  padded.append(totpCode(key, now)).append(" ");
  EXPECT_EQ(matchTOTP(key, padded, now, 0), step) << "surrounding spaces";
  EXPECT_EQ(otpauthURI("MZXW6YTBOI", "ann+ops@example.com"),
            "otpauth://totp/Tolvern:ann%2Bops@example.com?secret=MZXW6YTBOI&issuer=Tolvern&algorithm=SHA1&digits=6&"
            "period=30");
}

TEST(TOTP, RecoveryCodes) {
  const auto codes = newRecoveryCodes();
  ASSERT_EQ(codes.size(), kRecoveryCodes);
  std::set<std::string> distinct(codes.begin(), codes.end());
  EXPECT_EQ(distinct.size(), codes.size());
  for (const auto& c : codes) {
    ASSERT_EQ(c.size(), 9u) << c;
    EXPECT_EQ(c[4], '-');
    EXPECT_EQ(c.find_first_of("01ilo"), std::string::npos) << c;
    // Four characters, a dash and four more make 9; normalising drops the dash and leaves 8.
    EXPECT_EQ(normalRecoveryCode(c).size(), 8u);
  }
  EXPECT_EQ(normalRecoveryCode(" AbCd-eFgH "), "abcdefgh");
}

}  // namespace
}  // namespace tolvern
