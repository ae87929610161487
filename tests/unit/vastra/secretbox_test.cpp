// Tests of secret sealing: key text forms (Base64, hexadecimal, pass phrase),
// known GCM answers for the sealed format, round trips, the "enc1:" prefix
// rules, and that damaged or foreign sealed texts never open.
#include "vastra/secretbox/secretbox.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace vastra::secretbox {
namespace {

using namespace std::string_literals;

// Expected when the text after the prefix is not strict Base64, or decodes to fewer than the 12
// bytes of a nonce.
constexpr std::string_view kDamaged = "damaged secret";
// Expected once at least 12 bytes decode but authentication fails: another key, an altered tag, or
// no room for a whole tag.
constexpr std::string_view kCannotDecrypt =
    "can't decrypt a stored secret: is TOLVERN_MASTER_KEY the key it was saved with?";
// The order matters: base64ToHex takes a character's position here as its 6-bit value, so sorting
// or regrouping the characters would break it.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The key bytes e0 e1 ... ff in both accepted forms.
constexpr std::string_view kKeyHex = "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
constexpr std::string_view kKeyBase64 = "4OHi4+Tl5ufo6err7O3u7/Dx8vP09fb3+Pn6+/z9/v8=";
constexpr std::string_view kZeroKeyHex = "0000000000000000000000000000000000000000000000000000000000000000";

// Returns a usable Box even when the key is refused, so callers can chain on the result.
// ADD_FAILURE records the failure without returning, which a function with a return value needs,
// since the ASSERT macros only work in void functions.
Box makeBox(std::string_view key) {
  tl::expected<Box, std::string> box = New(key);
  if (!box) {
    ADD_FAILURE() << "New(" << key << "): " << box.error();
    return *New("fallback pass phrase");
  }
  return *box;
}

// Whether `opener` opens what `sealer` seals, i.e. both hold the same key.
bool sameKey(const Box& sealer, const Box& opener) {
  // The key is compared through its effect: GCM authentication makes Open fail under a different
  // key. The probe must be neither empty nor start with "enc1:", because Seal returns such texts
  // unchanged, and an unsealed text would come back from Open under any key.
  tl::expected<std::string, std::string> got = opener.Open(sealer.Seal("probe"));
  return got && *got == "probe";
}

// Test-side oracle: standard Base64 (assumed valid) to lower-case hexadecimal.
std::string base64ToHex(std::string_view text) {
  // `count` is the number of bits in `bits` not yet written out. Four characters bring 24 bits and
  // give three bytes: count goes 6, then 12 to 4, 10 to 2, and 8 to 0.
  std::string hex;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    // The bits left over at the padding are fewer than 8 and are dropped: 43 characters carry 258
    // bits, which is 32 bytes and 2 spare bits.
    if (c == '=') break;
    bits = (bits << 6) | static_cast<unsigned>(kAlphabet.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      static constexpr char kDigits[] = "0123456789abcdef";
      // The mask is needed because `bits` still holds earlier characters above the current byte.
      unsigned byte = (bits >> count) & 0xFF;
      hex += kDigits[byte >> 4];
      hex += kDigits[byte & 15];
    }
  }
  return hex;
}

TEST(GenerateKey, FortyFourCharacterBase64UsedDirectly) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    std::string key = GenerateKey();
    ASSERT_EQ(key.size(), 44u);
    EXPECT_EQ(key.back(), '=');
    // Position 43 is the last of the 44, so the one character outside the alphabet is the closing
    // "=".
    EXPECT_EQ(key.find_first_not_of(kAlphabet), 43u) << key;
    EXPECT_EQ(base64ToHex(key).size(), 64u);
    // Had the generated text been hashed as a pass phrase instead of decoded, its hexadecimal form
    // would give a different key.
    EXPECT_TRUE(sameKey(makeBox(key), makeBox(base64ToHex(key)))) << key;
    seen.insert(key);
  }
  // The set drops duplicates, so a size of 8 means that no key came twice.
  EXPECT_EQ(seen.size(), 8u);
}

TEST(New, KeyForms) {
  struct Case {
    std::string what;
    std::string keyText;
    std::string_view equivalentHex;  // the 32 key bytes the text must yield
  };
  // Blanks, Unicode ones included, are trimmed at both ends only. A line break inside the text
  // stays, so that text no longer counts as Base64 and is hashed as a pass phrase.
  const std::vector<Case> cases = {
      {"base64", std::string(kKeyBase64), kKeyHex},
      {"upper-case hex", "E0E1E2E3E4E5E6E7E8E9EAEBECEDEEEFF0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF", kKeyHex},
      {"base64 with blanks", " \t" + std::string(kKeyBase64) + "\r\n", kKeyHex},
      {"hex with unicode blanks", "\u00a0\u3000" + std::string(kKeyHex) + "\u2028\u0085", kKeyHex},
      // Not a 32-byte standard Base64 or hex form: hashed with SHA-256.
      {"pass phrase", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"padded pass phrase", "\v abc \u00a0", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"base64 without =", "4OHi4+Tl5ufo6err7O3u7/Dx8vP09fb3+Pn6+/z9/v8",
       "0e24e9528936335bae4a77e0633a110d1a54597533bc017eaa98707a472d912a"},
      {"url-safe base64", "4OHi4-Tl5ufo6err7O3u7_Dx8vP09fb3-Pn6-_z9_v8=",
       "7e4bf33963f76bb5fb25a54453440d33a5d1b9e7d418120c72cf4d79ee9944aa"},
      {"base64 with a line break", "4OHi4+Tl5ufo6err7O3u\n7/Dx8vP09fb3+Pn6+/z9/v8=",
       "ade12f012ee7be93ad39dd16dd77158fdddfb59d8ea607b0caff07acfe4645b1"},
      {"base64 with unused bits set", "4OHi4+Tl5ufo6err7O3u7/Dx8vP09fb3+Pn6+/z9/v9=",
       "cf7985b70859cc05fe798c4f500812e494f19f5e95e957d8ffe1d7f3b921d746"},
      {"base64 of 31 bytes", "4OHi4+Tl5ufo6err7O3u7/Dx8vP09fb3+Pn6+/z9/g==",
       "fd192d171fb1ecddd98b6ff1e136684d1543e5f4e02446dcea8cd7af0be4c0ae"},
      {"hex of 31 bytes", "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfe",
       "531c34119bdcbe32f848de17e3c1b631807b4fb02bd80058f0b9509de40d3992"},
      {"64 characters, one not hex", "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfefg",
       "fee36132bfa149351f281497d47c9edd37924f92af252814e265a29219a9fe86"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Box box = makeBox(c.keyText);
    Box expected = makeBox(c.equivalentHex);
    // Opening is tried both ways, so each box has to seal as well as open with the expected key.
    EXPECT_TRUE(sameKey(box, expected));
    EXPECT_TRUE(sameKey(expected, box));
  }
  // Dropping the "=" switches from decoding to hashing and so yields another key. This also shows
  // that sameKey can answer false.
  EXPECT_FALSE(sameKey(makeBox(kKeyBase64), makeBox("4OHi4+Tl5ufo6err7O3u7/Dx8vP09fb3+Pn6+/z9/v8")));
}

// A key of nothing but blanks is empty after trimming and must be refused, not hashed into a key
// that looks valid.
TEST(New, EmptyKey) {
  for (std::string key : {""s, "   "s, "\t\r\n\v\f"s, "\u00a0\u3000\u2000\u200a"s}) {
    tl::expected<Box, std::string> box = New(key);
    ASSERT_FALSE(box) << key;
    EXPECT_EQ(box.error(), "empty key");
  }
}

// Known GCM answers (all-zero key and nonce, no associated data) pin the
// sealed layout: prefix, nonce, ciphertext, tag.
TEST(Open, KnownAnswers) {
  // A round trip would pass with any layout that Seal and Open share; fixed texts would not. The
  // first row decodes to 28 bytes, 12 of nonce and 16 of tag around an empty text; the second to
  // 44, with 16 of ciphertext between them.
  struct Case {
    std::string sealed;
    std::string plain;
  };
  const std::vector<Case> cases = {
      {"enc1:AAAAAAAAAAAAAAAAUw+K+8dFNrmpY7TxxMtziw==", ""},
      {"enc1:AAAAAAAAAAAAAAAAzqdAPU1ga24HTsXTuvOdGNDRyKeZmWvwJluYtdSKuRk=", std::string(16, '\0')},
  };
  Box box = makeBox(kZeroKeyHex);
  for (const Case& c : cases) {
    tl::expected<std::string, std::string> got = box.Open(c.sealed);
    ASSERT_TRUE(got) << c.sealed << ": " << got.error();
    EXPECT_EQ(*got, c.plain);
  }
}

TEST(Open, Failures) {
  struct Case {
    std::string text;
    std::string_view error;
  };
  // The two errors part at 12 decoded bytes: 16 characters ending in one "=" give 11 bytes and
  // count as damaged, while 16 without padding give 12 and reach decryption.
  const std::vector<Case> cases = {
      {"enc1:", kDamaged},
      {"enc1:@@@@", kDamaged},
      {"enc1:AAA", kDamaged},
      {"enc1:AAAAAAAAAAAAAAA=", kDamaged},  // 11 bytes
      {"enc1:AAAAAAAAAAAAAAAAUw+K+8dFNrmpY7TxxMtziw", kDamaged},
      {"enc1:AAAAAAAAAAAAAAAAUw+K+8dFNrmpY7TxxMtziw===", kDamaged},
      {"enc1:AAAAAAAAAAAAAAAAUw-K-8dFNrmpY7TxxMtziw==", kDamaged},
      {"enc1:AAAAAAAAAAAAAAAAUw+K+8dF\nNrmpY7TxxMtziw==", kDamaged},
      {"enc1: AAAAAAAAAAAAAAAAUw+K+8dFNrmpY7TxxMtziw==", kDamaged},
      {"enc1:AAAAAAAAAAAAAAAAUw+K+8dFNrmpY7TxxMtziw==\n", kDamaged},
      {"enc1:AAAAAAAAAAAAAAAAUw+K+8dFNrmpY7TxxMtziw==AAAA", kDamaged},
      {"enc1:AAAAAAAAAAAAAAAA", kCannotDecrypt},                          // 12 bytes: nonce only
      {"enc1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", kCannotDecrypt},      // 27 bytes
      {"enc1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", kCannotDecrypt},  // 28 bytes, wrong tag
      {"enc1:AAAAAAAAAAAAAAAAUw+K+8dFNrmpY7TxxMtzig==", kCannotDecrypt},  // tag altered
  };
  Box box = makeBox(kZeroKeyHex);
  for (const Case& c : cases) {
    tl::expected<std::string, std::string> got = box.Open(c.text);
    // The streamed *got is evaluated only when the assertion fails, which is when `got` holds a
    // value.
    ASSERT_FALSE(got) << c.text << " opened to " << *got;
    EXPECT_EQ(got.error(), c.error) << c.text;
  }
}

TEST(Open, UnsealedTextComesBackUnchanged) {
  Box box = makeBox("phrase");
  // The prefix counts only in lower case, with its colon and at the very start. The s suffix keeps
  // the zero byte inside "a\0b", which a plain literal would cut off.
  for (std::string text : {"hello"s, ""s, "enc1"s, "ENC1:AAAA"s, "enc:AAAA"s, " enc1:AAAA"s, "a\0b"s}) {
    tl::expected<std::string, std::string> got = box.Open(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, text);
  }
}

TEST(Seal, RoundTripsWithFreshNonces) {
  Box box = makeBox(GenerateKey());
  for (std::string plain :
       {"x"s, "abc"s, "hello, world"s, "a\0b\xff\xfe"s, "enc1"s, "\u00e9t\u00e9 \U0001F600"s, std::string(5000, 'z')}) {
    std::string first = box.Seal(plain);
    std::string second = box.Seal(plain);
    ASSERT_TRUE(first.starts_with("enc1:"));
    // Prefix, then nonce, text and tag in padded Base64; adding 2 before the division by 3 rounds
    // up. For "x" that is 29 bytes, 10 groups, 40 characters and 45 in all.
    EXPECT_EQ(first.size(), 5 + (12 + plain.size() + 16 + 2) / 3 * 4);
    // Equal texts must seal differently, since a nonce used twice under one key breaks GCM.
    EXPECT_NE(first, second);
    EXPECT_EQ(box.Open(first), plain);
    EXPECT_EQ(box.Open(second), plain);
    // Sealing a sealed text changes nothing, so a value that passes through Seal twice still opens
    // with one Open.
    EXPECT_EQ(box.Seal(first), first);
  }
}

TEST(Seal, EmptyAndSealedTextsUnchanged) {
  Box box = makeBox("phrase");
  // Seal goes by the prefix alone and does not look at what follows, so even text that is not
  // Base64 comes back as it was.
  for (std::string text : {""s, "enc1:"s, "enc1:not base64 at all"s, "enc1:AAAAAAAAAAAAAAAA"s}) {
    EXPECT_EQ(box.Seal(text), text);
  }
}

TEST(Open, OtherKeyCannotDecrypt) {
  struct Case {
    std::string sealKey;
    std::string openKey;
  };
  const std::vector<Case> cases = {
      {GenerateKey(), GenerateKey()},
      {"one pass phrase", "another pass phrase"},
      {std::string(kKeyBase64), std::string(kZeroKeyHex)},
  };
  for (const Case& c : cases) {
    std::string sealed = makeBox(c.sealKey).Seal("secret");
    tl::expected<std::string, std::string> got = makeBox(c.openKey).Open(sealed);
    ASSERT_FALSE(got) << c.sealKey << " / " << c.openKey;
    EXPECT_EQ(got.error(), kCannotDecrypt);
  }
}

// Every single-character change anywhere after the prefix, with lengths that
// end in "==", "=" and no padding, fails with one of the two errors.
TEST(Open, AnyChangedCharacterFails) {
  Box box = makeBox(GenerateKey());
  const std::string replacements = std::string(kAlphabet) + "=-_ \n.";
  // With nonce and tag these make 31, 32 and 33 bytes, hence the three kinds of ending.
  for (std::string plain : {"abc"s, "abcd"s, "abcde"s}) {
    std::string sealed = box.Seal(plain);
    // Starts after the 5 characters of "enc1:", because a changed prefix would make the text an
    // unsealed one, which Open returns without error.
    for (std::size_t i = 5; i < sealed.size(); ++i) {
      for (char r : replacements) {
        if (r == sealed[i]) continue;
        std::string altered = sealed;
        altered[i] = r;
        tl::expected<std::string, std::string> got = box.Open(altered);
        ASSERT_FALSE(got) << altered << " opened to " << *got;
        // Which error comes depends on the place. The last character before the padding has unused
        // bits, and a change there would decode to the same bytes if the decoder did not insist on
        // zeros.
        ASSERT_TRUE(got.error() == kDamaged || got.error() == kCannotDecrypt) << got.error();
      }
    }
  }
}

}  // namespace
}  // namespace vastra::secretbox
