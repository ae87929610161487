// The gzip content coding: which Accept-Encoding values take it, and that a
// compressed body inflates back to the bytes it was made from.
#include "platform/gzip.h"

#include <gtest/gtest.h>

#include <string>

#include "support/gunzip.h"

namespace platform::http {
namespace {

// Names match whole and in either case, so "gzipped" does not count. A weight of zero refuses
// however it is written, 0.001 is enough to accept, and a weight that is empty or not a number
// refuses.
TEST(Gzip, AcceptEncodingTakesGzip) {
  const std::pair<const char*, bool> cases[] = {
      {"", false},
      {"gzip", true},
      {"GZip", true},
      {"x-gzip", true},
      {"gzip, deflate, br", true},
      {"deflate, br", false},
      {"br;q=1.0, gzip;q=0.8", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"gzip;q=0.001", true},
      {"gzip;Q=0.5", true},
      {"gzip;q=", false},
      {"gzip;q=high", false},
      {"*", true},
      {"*;q=0", false},
      {"*, gzip;q=0", false},  // named, gzip's own weight decides
      {"gzip;q=0, *", false},
      {"identity", false},
      {" , ,gzip ", true},
      {"gzipped", false},
  };
  for (const auto& [header, want] : cases) EXPECT_EQ(acceptsGzip(header), want) << '"' << header << '"';
}

TEST(Gzip, InflatesToTheSameBytes) {
  std::string json = "{\"monitors\":[";
  for (int i = 0; i < 2000; ++i) json += "[1440," + std::to_string(i % 3) + "],";
  json += "\"\\u0000\xff\"]}";
  for (const GzipLevel level : {GzipLevel::fast, GzipLevel::small}) {
    for (const std::string& data : {std::string(), std::string("x"), json}) {
      auto packed = gzip(data, level);
      ASSERT_TRUE(packed) << packed.error().message;
      EXPECT_EQ(gunzip(*packed), data);
    }
  }
  auto packed = gzip(json);
  ASSERT_TRUE(packed);
  // The text is 18024 bytes, 2000 entries of 9 plus 24 around them, so the packed form must stay
  // under 1802.
  EXPECT_LT(packed->size(), json.size() / 10) << "repetitive JSON compresses well";
  auto smaller = gzip(json, GzipLevel::small);
  ASSERT_TRUE(smaller);
  // The comparison is strict, so it holds only while the default level differs from small.
  EXPECT_LT(smaller->size(), packed->size()) << "the best level packs it tighter";
}

}  // namespace
}  // namespace platform::http
