// QR codes as SVG through libqrencode (qr.h).
#include "platform/qr.h"

#include <qrencode.h>

#include <memory>
#include <string>

namespace platform {

Result<std::string> qrSVG(std::string_view text) {
  const std::string input(text);
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString8bit(input.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
  if (!code) return internal("the text cannot be drawn as a QR code");
  constexpr int kQuiet = 4;
  const int width = code->width;
  const std::string size = std::to_string(width + 2 * kQuiet);
  // Appended piece by piece: g++ 12 at -O3 takes chains of "+" on strings
  // for overlapping copies (-Wrestrict) and refuses them under -Werror.
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 ";
  svg.append(size).append(" ").append(size).append("\" shape-rendering=\"crispEdges\"><rect width=\"");
  svg.append(size).append("\" height=\"").append(size).append("\" fill=\"#fff\"/><path fill=\"#000\" d=\"");
  // One path: a unit square per dark module (the low bit of its byte).
  for (int y = 0; y < width; ++y) {
    for (int x = 0; x < width; ++x) {
      if (code->data[y * width + x] & 1) {
        svg.append("M").append(std::to_string(x + kQuiet)).append(" ").append(std::to_string(y + kQuiet));
        svg.append("h1v1h-1z");
      }
    }
  }
  svg += "\"/></svg>";
  return svg;
}

}  // namespace platform
