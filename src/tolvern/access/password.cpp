// Password hashing with bcrypt ("$2b$", cost 10) through libxcrypt. Every
// call spends one bcrypt time, so callers run on the worker pool; the 32 KiB
// working area of libxcrypt lives on the heap, never on a thread's stack.
#include <crypt.h>

#include <memory>

#include "platform/text.h"
#include "tolvern/access/access.h"
#include "tolvern/api/errors.h"

namespace tolvern {

namespace {

constexpr int kCost = 10;

// The whole password reaches bcrypt only when it holds no zero byte: the C
// interface would end it there, so that "\0" followed by anything would
// match the hash of the empty text.
bool hasZeroByte(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// crypt_rn of `password` under `setting`; empty on failure.
std::string cryptWith(std::string_view password, const char* setting) {
  auto data = std::make_unique<crypt_data>();
  std::string pw(password);
  const char* out = crypt_rn(pw.c_str(), setting, data.get(), static_cast<int>(sizeof(crypt_data)));
  // A failing method answers null or a "*" failure token.
  if (out == nullptr || out[0] == '*') return {};
  return out;
}

}  // namespace

const std::string_view kDecoyHash = "$2b$10$LdO2ucNp0k9dytyWAE0KMubdnJgjEJCwT0do90uRpXuVlre85vF/q";

platform::Result<std::string> hashPassword(std::string_view password) {
  if (hasZeroByte(password)) return errors::kPasswordZeroByte.unexpected();
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // Null random bytes: libxcrypt draws the salt from the system's source.
  if (crypt_gensalt_rn("$2b$", kCost, nullptr, 0, setting, sizeof setting) == nullptr) {
    return platform::internal("bcrypt: cannot make a salt");
  }
  std::string hash = cryptWith(password, setting);
  if (hash.empty()) return platform::internal("bcrypt: hashing failed");
  return hash;
}

bool checkPassword(std::string_view hash, std::string_view password) {
  std::string setting(hash);
  // bcrypt reads the first 72 bytes and no more, so a longer password would
  // match every password it begins with; no stored password is longer
  // (setting one is refused), so a longer one never matches.
  const bool unusable = hasZeroByte(password) || password.size() > kMaxPassword;
  // The hashing and the comparison still run for a password that cannot
  // match, so that it costs the same time.
  std::string computed = cryptWith(hasZeroByte(password) ? std::string_view{} : password, setting.c_str());
  const bool same = !computed.empty() && platform::constantTimeEqual(computed, hash);
  return same && !unusable;
}

}  // namespace tolvern
