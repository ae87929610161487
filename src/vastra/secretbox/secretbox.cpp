// Secret sealing with AES-256-GCM (OpenSSL EVP): master key generation and
// decoding, the "enc1:" sealed form, and its strict standard Base64.
#include "vastra/secretbox/secretbox.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

namespace vastra::secretbox {
namespace {

constexpr std::string_view kSealedPrefix = "enc1:";
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::string_view kDamaged = "damaged secret";
constexpr std::string_view kCannotDecrypt =
    "can't decrypt a stored secret: is TOLVERN_MASTER_KEY the key it was saved with?";
constexpr std::string_view kEmptyKey = "empty key";
constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

using Bytes = std::vector<unsigned char>;
using Key = std::array<unsigned char, kKeyBytes>;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Sealing and key generation cannot report failure; going on without a
// random nonce or a working cipher would be worse than stopping.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "secretbox: %s failed\n", what);
  std::abort();
}

void randomBytes(unsigned char* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) fatal("RAND_bytes");
}

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// UTF-8 encodings of the non-ASCII Unicode white space characters: U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
constexpr std::array<std::string_view, 19> kUnicodeSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// Byte length of the white space character that `s` starts with (or ends
// with, when `atEnd`), 0 when there is none.
std::size_t spaceLength(std::string_view s, bool atEnd) {
  if (s.empty()) return 0;
  if (isAsciiSpace(atEnd ? s.back() : s.front())) return 1;
  for (std::string_view enc : kUnicodeSpaces) {
    if (atEnd ? s.ends_with(enc) : s.starts_with(enc)) return enc.size();
  }
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  while (std::size_t n = spaceLength(s, false)) s.remove_prefix(n);
  while (std::size_t n = spaceLength(s, true)) s.remove_suffix(n);
  return s;
}

std::string base64Encode(const unsigned char* data, std::size_t n) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  for (std::size_t i = 0; i < n; i += 3) {
    std::size_t rest = n - i;
    unsigned group = static_cast<unsigned>(data[i]) << 16;
    if (rest > 1) group |= static_cast<unsigned>(data[i + 1]) << 8;
    if (rest > 2) group |= data[i + 2];
    out.push_back(kBase64Alphabet[(group >> 18) & 63]);
    out.push_back(kBase64Alphabet[(group >> 12) & 63]);
    out.push_back(rest > 1 ? kBase64Alphabet[(group >> 6) & 63] : '=');
    out.push_back(rest > 2 ? kBase64Alphabet[group & 63] : '=');
  }
  return out;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict standard Base64 with padding: whole groups of four, "=" only as one
// or two final characters, no other character (no white space, no line
// breaks, no URL-safe alphabet), and unused bits of the last group zero, so
// each byte sequence has exactly one accepted text.
std::optional<Bytes> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    std::size_t padding = 0;
    if (last && text[i + 3] == '=') padding = text[i + 2] == '=' ? 2 : 1;
    unsigned group = 0;
    for (std::size_t j = 0; j < 4 - padding; ++j) {
      int v = base64Value(text[i + j]);
      if (v < 0) return std::nullopt;
      group = (group << 6) | static_cast<unsigned>(v);
    }
    group <<= 6 * padding;
    if (padding == 2 && (group & 0xFFFF) != 0) return std::nullopt;
    if (padding == 1 && (group & 0xFF) != 0) return std::nullopt;
    out.push_back(static_cast<unsigned char>(group >> 16));
    if (padding < 2) out.push_back(static_cast<unsigned char>(group >> 8));
    if (padding < 1) out.push_back(static_cast<unsigned char>(group));
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Key> hexKey(std::string_view text) {
  if (text.size() != 2 * kKeyBytes) return std::nullopt;
  Key key{};
  for (std::size_t i = 0; i < kKeyBytes; ++i) {
    int hi = hexValue(text[2 * i]);
    int lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return key;
}

// The 32-byte key of a trimmed key text: its Base64 or hexadecimal form when
// that is exactly 32 bytes, else the SHA-256 digest of the text.
Key decodeKey(std::string_view text) {
  Key key{};
  if (std::optional<Bytes> bytes = base64Decode(text); bytes && bytes->size() == kKeyBytes) {
    std::copy(bytes->begin(), bytes->end(), key.begin());
    OPENSSL_cleanse(bytes->data(), bytes->size());
    return key;
  }
  if (std::optional<Key> hex = hexKey(text)) return *hex;
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), key.data(), &size, EVP_sha256(), nullptr) != 1 || size != kKeyBytes) {
    fatal("SHA-256");
  }
  return key;
}

}  // namespace

std::string GenerateKey() {
  Key key{};
  randomBytes(key.data(), key.size());
  std::string text = base64Encode(key.data(), key.size());
  OPENSSL_cleanse(key.data(), key.size());
  return text;
}

tl::expected<Box, std::string> New(std::string_view keyText) {
  std::string_view trimmed = trimSpace(keyText);
  if (trimmed.empty()) return tl::unexpected(std::string(kEmptyKey));
  Box box;
  box.key_ = decodeKey(trimmed);
  return box;
}

std::string Box::Seal(std::string_view plain) const {
  if (plain.empty() || plain.starts_with(kSealedPrefix)) return std::string(plain);
  if (plain.size() > INT_MAX - kTagBytes) fatal("sealing a text this long");
  Bytes sealed(kNonceBytes + plain.size() + kTagBytes);
  unsigned char* nonce = sealed.data();
  unsigned char* body = nonce + kNonceBytes;
  unsigned char* tag = body + plain.size();
  randomBytes(nonce, kNonceBytes);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), body + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), tag) != 1) {
    fatal("AES-256-GCM encryption");
  }
  return std::string(kSealedPrefix) + base64Encode(sealed.data(), sealed.size());
}

tl::expected<std::string, std::string> Box::Open(std::string_view text) const {
  if (!text.starts_with(kSealedPrefix)) return std::string(text);
  std::optional<Bytes> sealed = base64Decode(text.substr(kSealedPrefix.size()));
  if (!sealed || sealed->size() < kNonceBytes) return tl::unexpected(std::string(kDamaged));
  if (sealed->size() < kNonceBytes + kTagBytes || sealed->size() > INT_MAX) {
    return tl::unexpected(std::string(kCannotDecrypt));
  }

  const unsigned char* nonce = sealed->data();
  const unsigned char* body = nonce + kNonceBytes;
  std::size_t bodySize = sealed->size() - kNonceBytes - kTagBytes;
  // The tag is read from a copy: EVP_CTRL_GCM_SET_TAG takes a non-const pointer.
  std::array<unsigned char, kTagBytes> tag{};
  std::copy(body + bodySize, body + bodySize + kTagBytes, tag.begin());

  // GCM checks the tag only at EVP_DecryptFinal_ex: until that succeeds the
  // buffer holds unverified bytes and is never handed out.
  std::string plain(bodySize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int finalLen = 0;
  bool verified = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), out, &len, body, static_cast<int>(bodySize)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) == 1 &&
                  EVP_DecryptFinal_ex(ctx.get(), out + len, &finalLen) == 1;
  if (!verified) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return tl::unexpected(std::string(kCannotDecrypt));
  }
  return plain;
}

}  // namespace vastra::secretbox
