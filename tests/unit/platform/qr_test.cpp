// QR codes as SVG: the size of the smallest symbol with its quiet zone, the
// finder pattern's corner where it belongs, and a text too long to encode.
#include "platform/qr.h"

#include <gtest/gtest.h>

namespace {

TEST(QR, DrawsTheSymbolWithItsQuietZone) {
  auto svg = platform::qrSVG("HELLO");
  ASSERT_TRUE(svg) << svg.error().message;
  // Version 1: 21 modules and four on each side.
  EXPECT_NE(svg->find("viewBox=\"0 0 29 29\""), std::string::npos) << *svg;
  EXPECT_EQ(svg->rfind("<svg", 0), 0u);
  EXPECT_NE(svg->find("M4 4h1v1h-1z"), std::string::npos) << "the finder pattern's corner is dark";
  EXPECT_EQ(svg->find("M3 3h1v1h-1z"), std::string::npos) << "the quiet zone is light";
  auto longer = platform::qrSVG("otpauth://totp/Tolvern:ann@example.com?secret=MZXW6YTBOIMZXW6YTBOIMZXW6YTBOI&"
                                "issuer=Tolvern&algorithm=SHA1&digits=6&period=30");
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->find("viewBox=\"0 0 29 29\""), std::string::npos) << "a longer text needs a larger symbol";
  EXPECT_FALSE(platform::qrSVG(std::string(8000, 'x'))) << "beyond the largest symbol";
}

}  // namespace
