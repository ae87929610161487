// Sealing of stored secrets with AES-256-GCM under one master key.
//
// A sealed text is "enc1:" followed by the standard Base64 (with padding) of
// a fresh 12-byte nonce and the GCM ciphertext with its 16-byte tag. A text
// without the prefix is a plain value and opens as itself. Self-contained:
// depends on OpenSSL only.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace vastra::secretbox {

// A new master key text: 32 random bytes in standard Base64 with padding
// (44 characters).
std::string GenerateKey();

// One cipher keyed with the 32-byte master key. Immutable, so Seal and Open
// may run on many threads at once.
class Box {
 public:
  // The sealed form of `plain`; the empty text and an already sealed text
  // come back unchanged.
  [[nodiscard]] std::string Seal(std::string_view plain) const;

  // The plain text of `text`: "damaged secret" when the Base64 is invalid or
  // too short, the "can't decrypt a stored secret: ..." message when it does
  // not verify under this key.
  [[nodiscard]] tl::expected<std::string, std::string> Open(std::string_view text) const;

 private:
  // Only New makes a box, so no box ever holds an all-zero key.
  Box() = default;
  friend tl::expected<Box, std::string> New(std::string_view keyText);
  std::array<unsigned char, 32> key_{};
};

// A box for a master key text (surrounding white space removed; "empty key"
// when nothing remains). Base64 or hexadecimal forms of 32 bytes are used as
// they are; any other text is hashed with SHA-256.
tl::expected<Box, std::string> New(std::string_view keyText);

}  // namespace vastra::secretbox
