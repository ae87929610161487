// The badges' texts, colours and SVG (badge.h).
#include "tolvern/status/badge.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "platform/text.h"

namespace tolvern {

namespace {

// The advance of the printable ASCII characters (space to tilde) in 11 px
// Verdana, in tenths of a pixel.
constexpr int kAdvance[95] = {
    39, 43, 50, 90, 70, 118, 80, 30, 50, 50, 70, 90, 40, 50, 40, 50,   // space to /
    70, 70, 70, 70, 70, 70, 70, 70, 70, 70,                           // 0 to 9
    50, 50, 90, 90, 90, 60, 110,                                      // : to @
    75, 75, 77, 85, 70, 63, 85, 83, 46, 50, 76, 61, 93, 82, 87, 66,   // A to P
    87, 77, 75, 68, 81, 75, 109, 75, 68, 75,                          // Q to Z
    50, 50, 50, 90, 70, 70,                                           // [ to `
    66, 69, 57, 69, 66, 39, 69, 70, 30, 38, 65, 30, 107, 70, 67, 69,  // a to p
    69, 47, 57, 43, 70, 65, 90, 65, 65, 58,                           // q to z
    70, 50, 70, 90,                                                   // { to ~
};

// The code points of valid UTF-8, with control characters (C0, DEL, C1)
// made U+FFFD: XML 1.0 allows none of the C0 ones in a document.
std::vector<char32_t> codePoints(std::string_view text) {
  // Repairing the bytes first lets the loop trust each lead byte for the length of its sequence;
  // the loop itself does no validation.
  const std::string valid = platform::toValidUTF8(text);
  std::vector<char32_t> out;
  for (size_t i = 0; i < valid.size();) {
    const auto b = static_cast<unsigned char>(valid[i]);
    // The lead byte alone gives the length, and its low bits start the value. For "é", bytes C3
    // A9, len is 2, c starts as 3, and (3 << 6) | 0x29 gives U+00E9.
    const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    for (size_t k = 1; k < len && i + k < valid.size(); ++k) c = (c << 6) | (valid[i + k] & 0x3F);
    // Tab and line feed fall below 0x20 and are replaced too, so a badge's text stays on one line.
    // U+FFFE and U+FFFF are not XML characters either. Each replacement is one for one, so the
    // count of code points holds.
    if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0xFFFE || c == 0xFFFF) c = 0xFFFD;
    out.push_back(c);
    i += len;
  }
  return out;
}

// The inverse of the decoding in codePoints. U+2026 takes the three-byte branch and becomes E2 80
// A6. It checks no range, so callers must pass real code points, as codePoints yields.
void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The text for XML character data and attribute values alike.
std::string escaped(const std::vector<char32_t>& text) {
  std::string out;
  for (char32_t c : text) {
    switch (c) {
      // Both kinds of quote are escaped because the title is written inside a double-quoted
      // attribute as well as in an element.
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: appendUTF8(out, c);
    }
  }
  return out;
}

// Estimates the width in whole pixels without a font at hand. Summing in tenths and rounding once
// at the end keeps the error from growing with the length: "up" is 70 + 69 = 139 tenths, so 14
// pixels.
int widthOf(const std::vector<char32_t>& text) {
  int tenths = 0;
  for (char32_t c : text) {
    if (c >= 0x20 && c <= 0x7E) {
      // The range test above keeps the index within 0 to 94, the bounds of the table.
      tenths += kAdvance[c - 0x20];
    } else if (c >= 0x1100 && (c <= 0x115F || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
                               (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFF60) || c >= 0x1F300)) {
      tenths += 110;  // wide: CJK, Hangul, full-width forms, emoji
    } else {
      // Everything else, such as accented letters, the ellipsis and U+FFFD, counts as wide as a
      // digit.
      tenths += 70;
    }
  }
  return (tenths + 9) / 10;
}

// Counted in code points, not bytes, and including the ellipsis that marks a cut.
constexpr size_t kMaxLabel = 40;

std::string daysText(int days) { return days == 1 ? "1 day" : std::to_string(days) + " days"; }

}  // namespace

// Any status other than exactly "up" or "down" is shown as given, in the neutral colour.
BadgeText statusBadge(std::string_view name, std::string_view status) {
  BadgeText b{std::string(name), std::string(status), badge_colour::kNone, ""};
  if (status == "up") b.colour = badge_colour::kGood;
  if (status == "down") b.colour = badge_colour::kBad;
  b.title = b.label + ": " + b.value;
  return b;
}

// A negative uptime stands for no data and keeps the neutral colour; NaN fails the comparison too
// and ends the same way.
BadgeText uptimeBadge(std::string_view name, double uptime, int days) {
  BadgeText b{std::string(name), "no data", badge_colour::kNone, ""};
  if (uptime >= 0) {
    if (uptime >= 100) {
      b.value = "100%";
    } else {
      // A hair of tolerance, so that 9,999 of 10,000 (99.98999… in binary)
      // still reads 99.99; under 100 never reads 100.
      const double cut = std::min(std::floor(uptime * 100 + 1e-6), 9999.0) / 100;
      b.value = fmt::format("{:.2f}%", cut);
    }
    using namespace badge_colour;
    // Judged on the uncut figure. As the text is cut down and not rounded, the two agree at the
    // limits: 94.996 reads 94.99% and is kPoor, where rounding would show 95.00%.
    b.colour = uptime >= 99.9 ? kGood : uptime >= 99 ? kFair : uptime >= 95 ? kWarn : uptime >= 90 ? kPoor : kBad;
  }
  b.title = b.label + ": uptime " + b.value + " over " + daysText(days);
  return b;
}

// A negative average stands for no data, while 0 is a real measurement. The upper limits are
// inclusive: 200 ms is kGood, 201 ms is kFair.
BadgeText responseBadge(std::string_view name, int64_t averageMs, int days) {
  BadgeText b{std::string(name), "no data", badge_colour::kNone, ""};
  if (averageMs >= 0) {
    b.value = std::to_string(averageMs) + " ms";
    using namespace badge_colour;
    b.colour = averageMs <= 200    ? kGood
               : averageMs <= 500  ? kFair
               : averageMs <= 1000 ? kWarn
               : averageMs <= 2000 ? kPoor
                                   : kBad;
  }
  b.title = b.label + ": average response " + b.value + " over " + daysText(days);
  return b;
}

// Measures the text alone, without the padding or the label's cut that badgeSVG applies.
int badgeTextWidth(std::string_view text) { return widthOf(codePoints(text)); }

std::string badgeSVG(const BadgeText& badge) {
  std::vector<char32_t> label = codePoints(badge.label);
  if (label.size() > kMaxLabel) {
    // A label of 41 code points keeps 39 and gains the ellipsis, making 40; one of exactly 40 is
    // left whole. Cutting code points never splits a UTF-8 sequence.
    label.resize(kMaxLabel - 1);
    label.push_back(U'\u2026');
  }
  const std::vector<char32_t> value = codePoints(badge.value);
  // Each part is its text and 10 pixels either side.
  const int labelText = widthOf(label), valueText = widthOf(value);
  // For "api" and "up" the texts are 17 and 14 pixels, the parts 37 and 34, and the badge 71. The
  // texts are then centred at 18.5 and 54.
  const int labelW = labelText + 20, valueW = valueText + 20, width = labelW + valueW;
  // Escaping comes after cutting and measuring, so "&amp;" counts as one character and no entity
  // is cut in half. The title is built from the full name, so a shortened label can still be read
  // there.
  const std::string l = escaped(label), v = escaped(value), title = escaped(codePoints(badge.title));
  // The colour is one of badge_colour's constants, never a text from outside.
  return fmt::format(
      R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="20" role="img" aria-label="{title}">)svg"
      R"svg(<title>{title}</title>)svg"
      R"svg(<linearGradient id="s" x2="0" y2="100%"><stop offset="0" stop-color="#bbb" stop-opacity=".1"/>)svg"
      R"svg(<stop offset="1" stop-opacity=".1"/></linearGradient>)svg"
      R"svg(<clipPath id="r"><rect width="{w}" height="20" rx="3" fill="#fff"/></clipPath>)svg"
      R"svg(<g clip-path="url(#r)"><rect width="{lw}" height="20" fill="#555"/>)svg"
      R"svg(<rect x="{lw}" width="{vw}" height="20" fill="{colour}"/><rect width="{w}" height="20" fill="url(#s)"/></g>)svg"
      R"svg(<g fill="#fff" text-anchor="middle" font-family="Verdana,Geneva,DejaVu Sans,sans-serif" font-size="11">)svg"
      R"svg(<text x="{lx}" y="15" fill="#010101" fill-opacity=".3" textLength="{lt}" lengthAdjust="spacingAndGlyphs">{l}</text>)svg"
      R"svg(<text x="{lx}" y="14" textLength="{lt}" lengthAdjust="spacingAndGlyphs">{l}</text>)svg"
      R"svg(<text x="{vx}" y="15" fill="#010101" fill-opacity=".3" textLength="{vt}" lengthAdjust="spacingAndGlyphs">{v}</text>)svg"
      R"svg(<text x="{vx}" y="14" textLength="{vt}" lengthAdjust="spacingAndGlyphs">{v}</text>)svg"
      R"svg(</g></svg>)svg"
      "\n",
      fmt::arg("w", width), fmt::arg("lw", labelW), fmt::arg("vw", valueW), fmt::arg("colour", badge.colour),
      fmt::arg("lx", labelW / 2.0), fmt::arg("vx", labelW + valueW / 2.0), fmt::arg("lt", labelText),
      fmt::arg("vt", valueText), fmt::arg("l", l), fmt::arg("v", v), fmt::arg("title", title));
}

}  // namespace tolvern
