// Identifiers, tokens and token hashes over OpenSSL's random source and
// SHA-256. A failing random source or digest is not something a caller can
// mend: the process stops rather than hand out a guessable token.
#include "tolvern/store/ids.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace tolvern {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "%s failed\n", what);
  std::abort();
}

template <std::size_t N>
std::array<unsigned char, N> randomBytes() {
  std::array<unsigned char, N> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) die("random source");
  return bytes;
}

// Identifiers come from the same random source, drawn 4 KiB at a time per
// thread: a pass that pages thousands of people takes thousands of them, and
// one call to the source per identifier cost more than storing the page.
// Tokens are never drawn from this buffer.
class IDBytes {
 public:
  const unsigned char* take(std::size_t n) {
    if (n > buffer_.size()) die("random source");
    if (buffer_.size() - used_ < n) {
      if (RAND_bytes(buffer_.data(), static_cast<int>(buffer_.size())) != 1) die("random source");
      used_ = 0;
    }
    const unsigned char* out = buffer_.data() + used_;
    used_ += n;
    return out;
  }
  ~IDBytes() { OPENSSL_cleanse(buffer_.data(), buffer_.size()); }

 private:
  std::array<unsigned char, 4096> buffer_{};
  std::size_t used_ = buffer_.size();
};

std::string hex(const unsigned char* data, std::size_t size) {
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kHexDigits[data[i] >> 4]);
    out.push_back(kHexDigits[data[i] & 0x0f]);
  }
  return out;
}

// RFC 4648 section 5 without padding.
std::string base64Url(const unsigned char* data, std::size_t size) {
  std::string out;
  out.reserve((size * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const unsigned v = (unsigned{data[i]} << 16) | (unsigned{data[i + 1]} << 8) | data[i + 2];
    out.push_back(kUrlAlphabet[(v >> 18) & 63]);
    out.push_back(kUrlAlphabet[(v >> 12) & 63]);
    out.push_back(kUrlAlphabet[(v >> 6) & 63]);
    out.push_back(kUrlAlphabet[v & 63]);
  }
  const std::size_t rest = size - i;
  if (rest > 0) {
    const unsigned v = (unsigned{data[i]} << 16) | (rest == 2 ? unsigned{data[i + 1]} << 8 : 0U);
    out.push_back(kUrlAlphabet[(v >> 18) & 63]);
    out.push_back(kUrlAlphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kUrlAlphabet[(v >> 6) & 63]);
  }
  return out;
}

}  // namespace

std::string newID() {
  thread_local IDBytes bytes;
  constexpr std::size_t kSize = 9;
  return hex(bytes.take(kSize), kSize);
}

std::string newToken() {
  const auto bytes = randomBytes<32>();
  return base64Url(bytes.data(), bytes.size());
}

std::string hashToken(std::string_view token) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(token.data(), token.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) die("sha-256");
  return hex(digest.data(), size);
}

}  // namespace tolvern
