// The badges of a public monitor (GET /badge/{monitor}/status.svg,
// uptime.svg and response.svg): what each one says and in which colour, and
// the SVG that draws it in the flat two-part look that READMEs put side by
// side (a grey label, a coloured value, 20 pixels high). Nothing here reads
// storage; the handlers are public_status.h's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvern {

// The colours of a badge's value.
namespace badge_colour {
inline constexpr std::string_view kGood = "#4c1";
inline constexpr std::string_view kFair = "#97ca00";
inline constexpr std::string_view kWarn = "#dfb317";
inline constexpr std::string_view kPoor = "#fe7d37";
inline constexpr std::string_view kBad = "#e05d44";
inline constexpr std::string_view kNone = "#9f9f9f";
}  // namespace badge_colour

// What one badge shows: the label (the monitor's name), the value, the
// value's colour, and the sentence a screen reader and a tooltip give.
struct BadgeText {
  std::string label;
  std::string value;
  std::string_view colour;
  std::string title;
};

// "up" green, "down" red, anything else ("pending") grey.
BadgeText statusBadge(std::string_view name, std::string_view status);
// The uptime in percent over `days` (-1: no checks), cut, not rounded, to
// two decimals so that a failure never shows as 100%; 100 exactly is
// "100%". Green from 99.9, lighter green from 99, yellow from 95, orange
// from 90, red below.
BadgeText uptimeBadge(std::string_view name, double uptime, int days);
// The average response in milliseconds over `days` (-1: no checks, or a
// heartbeat, which times nothing). Green up to 200 ms, lighter green up to
// 500, yellow up to 1,000, orange up to 2,000, red above.
BadgeText responseBadge(std::string_view name, int64_t averageMs, int days);

// The width in pixels that the badge gives a text in 11 px Verdana (an
// estimate from the letters' widths; the drawn text is fitted to it).
int badgeTextWidth(std::string_view text);

// The SVG of a badge. Every text is escaped for XML; bytes that are not
// valid UTF-8 and control characters become U+FFFD, so that any name gives
// a well-formed document. A label over 40 characters is cut with an
// ellipsis.
std::string badgeSVG(const BadgeText& badge);

}  // namespace tolvern
