// Time-based one-time codes for two-factor sign-in (RFC 6238 over RFC 4226:
// HMAC-SHA1, 30-second steps, 6 digits) and the single-use recovery codes
// that stand in for them. Pure functions of their inputs and the random
// source; storing secrets and used steps is the access area's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvern {

inline constexpr int64_t kTOTPStep = 30;
inline constexpr int kTOTPDigits = 6;
// A code of the step before or after the current one is accepted too, for
// clocks a little apart.
inline constexpr int64_t kTOTPSkew = 1;
inline constexpr size_t kRecoveryCodes = 10;

// RFC 4648 Base32 without padding, upper case, as authenticator apps read
// secrets; decoding ignores case, spaces and padding. nullopt when malformed.
std::string base32Encode(std::string_view bytes);
std::optional<std::string> base32Decode(std::string_view text);

// A new secret: 20 random bytes, in Base32.
std::string newTOTPSecret();

// The HOTP value of `key` (the secret's bytes) at `counter`, `digits` long
// with leading zeros.
std::string hotpCode(std::string_view key, uint64_t counter, int digits = kTOTPDigits);

// The code of the step holding Unix second `t`.
std::string totpCode(std::string_view key, int64_t t);

// The step `code` belongs to, within kTOTPSkew steps of `now`'s, when that
// step is after `lastUsed` (each code is usable once); nullopt otherwise. A
// code that is not six digits never matches. Compared in constant time.
std::optional<int64_t> matchTOTP(std::string_view key, std::string_view code, int64_t now, int64_t lastUsed);

// The otpauth:// address an authenticator app scans: issuer "Tolvern",
// the account's e-mail address as its label.
std::string otpauthURI(std::string_view base32Secret, std::string_view account);

// kRecoveryCodes new recovery codes, "xxxx-xxxx" of lower-case letters and
// digits without look-alikes; only their hashes (hashToken of the code
// normalised) are stored.
std::vector<std::string> newRecoveryCodes();
// A recovery code as typed, normalised for hashing: lower case, without
// spaces and dashes.
std::string normalRecoveryCode(std::string_view typed);

}  // namespace tolvern
