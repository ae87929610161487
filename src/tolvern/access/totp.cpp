// One-time codes and recovery codes (totp.h).
#include "tolvern/access/totp.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "platform/text.h"

namespace tolvern {

namespace {

// Turns random bytes into secrets and recovery codes, and checks typed one-time codes against a
// secret. A secret leaves here as Base32 text and must go through base32Decode before hotpCode can
// use it as a key. matchTOTP recomputes the code of each step in its window through hotpCode.
// Nothing here keeps state, so the caller stores the step that matchTOTP returns and passes it
// back as `lastUsed`.
constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// No 0/o, 1/l/i: a code read from paper is typed right.
constexpr std::string_view kRecoveryAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";

template <size_t N>
std::array<unsigned char, N> randomBytes() {
  std::array<unsigned char, N> out{};
  // Aborts because `out` would otherwise go out as zeros or partly filled, and become a guessable
  // secret.
  if (RAND_bytes(out.data(), static_cast<int>(N)) != 1) {
    std::fprintf(stderr, "random source failed\n");
    std::abort();
  }
  return out;
}

std::string percentEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '@') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace

std::string base32Encode(std::string_view bytes) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    // At most four bits carry over between bytes, so the old bits shifted out of `buffer` are
    // already written. The byte 0xff gives 31, then its last three bits filled up to 28: "74".
    while (bits >= 5) {
      out += kBase32[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kBase32[(buffer << (5 - bits)) & 31];
  return out;
}

std::optional<std::string> base32Decode(std::string_view text) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == ' ' || c == '=' || c == '-') continue;
    const auto at = kBase32.find(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    if (at == std::string_view::npos) return std::nullopt;
    buffer = (buffer << 5) | static_cast<uint32_t>(at);
    bits += 5;
    // Bits left over at the end are the encoder's fill and are dropped: "74" gives 0xff and two
    // spare bits.
    if (bits >= 8) {
      out += static_cast<char>((buffer >> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  return out;
}

std::string newTOTPSecret() {
  const auto bytes = randomBytes<20>();
  return base32Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string hotpCode(std::string_view key, uint64_t counter, int digits) {
  std::array<unsigned char, 8> message{};
  // The counter is hashed as eight bytes, most significant first.
  for (int i = 7; i >= 0; --i) {
    message[static_cast<size_t>(i)] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int size = 0;
  if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), mac.data(), &size) ==
      nullptr) {
    return std::string(static_cast<size_t>(digits), '-');  // matches no code
  }
  // The offset is at most 15, so the four bytes read end at index 18, inside SHA-1's 20. Masking
  // the top bit keeps the number to 31 bits.
  const unsigned offset = mac[size - 1] & 0x0f;
  const uint32_t binary = (static_cast<uint32_t>(mac[offset] & 0x7f) << 24) |
                          (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                          (static_cast<uint32_t>(mac[offset + 2]) << 8) | static_cast<uint32_t>(mac[offset + 3]);
  uint32_t modulo = 1;
  // `digits` may be 9 at most, since 10^10 overflows `modulo`. With 6, a remainder of 1234 becomes
  // "001234".
  for (int i = 0; i < digits; ++i) modulo *= 10;
  std::string code = std::to_string(binary % modulo);
  return std::string(static_cast<size_t>(digits) - code.size(), '0') + code;
}

std::string totpCode(std::string_view key, int64_t t) {
  return hotpCode(key, static_cast<uint64_t>(t < 0 ? 0 : t / kTOTPStep));
}

std::optional<int64_t> matchTOTP(std::string_view key, std::string_view code, int64_t now, int64_t lastUsed) {
  const std::string_view c = platform::trimSpace(code);
  if (c.size() != static_cast<size_t>(kTOTPDigits)) return std::nullopt;
  for (char ch : c) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  const int64_t step = now / kTOTPStep;
  std::optional<int64_t> found;
  // Every step of the window is compared, whatever matched, so that the time
  // taken says nothing about which.
  for (int64_t s = step - kTOTPSkew; s <= step + kTOTPSkew; ++s) {
    if (s < 0) continue;
    // The comparison stands first so that `&&` cannot skip it. At `now` 65 the steps are 1 to 3,
    // and with `lastUsed` 2 only step 3 can match.
    if (platform::constantTimeEqual(hotpCode(key, static_cast<uint64_t>(s)), c) && s > lastUsed && !found) found = s;
  }
  return found;
}

std::string otpauthURI(std::string_view base32Secret, std::string_view account) {
  // The digits, period and algorithm must agree with kTOTPDigits, kTOTPStep and hotpCode, or the
  // app shows codes that never match.
  return "otpauth://totp/Tolvern:" + percentEncode(account) + "?secret=" + std::string(base32Secret) +
         "&issuer=Tolvern&algorithm=SHA1&digits=6&period=30";
}

std::vector<std::string> newRecoveryCodes() {
  std::vector<std::string> out;
  // Bytes past the last whole multiple of the alphabet are drawn again, so
  // that every letter is as likely.
  const unsigned limit = 256 / kRecoveryAlphabet.size() * kRecoveryAlphabet.size();
  for (size_t i = 0; i < kRecoveryCodes; ++i) {
    std::string code;
    while (code.size() < 9) {
      if (code.size() == 4) code += '-';
      const unsigned char b = randomBytes<1>()[0];
      // With 31 letters the limit is 248, so bytes 248 to 255 add nothing and the loop draws
      // again.
      if (b < limit) code += kRecoveryAlphabet[b % kRecoveryAlphabet.size()];
    }
    out.push_back(std::move(code));
  }
  return out;
}

// Codes are hashed in this form both when stored and when checked, so a change here makes stored
// hashes unreachable.
std::string normalRecoveryCode(std::string_view typed) {
  std::string out;
  for (unsigned char c : typed) {
    if (c == ' ' || c == '-') continue;
    out += static_cast<char>(std::tolower(c));
  }
  return out;
}

}  // namespace tolvern
