// Release versions: "v" and three decimal numbers; anything else (a
// development build, a prerelease suffix) is not a release and never takes
// part in an update.
#include <charconv>

#include "vastra/selfupdate/selfupdate.h"

namespace vastra::selfupdate {

std::optional<Version> parseVersion(std::string_view text) {
  if (text.empty() || text[0] != 'v') return std::nullopt;
  if (text.find_first_of("-+") != std::string_view::npos) return std::nullopt;
  text.remove_prefix(1);
  uint64_t parts[3];
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    std::string_view part = i < 2 ? text.substr(0, dot) : text;
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    if (part.empty()) return std::nullopt;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[i]);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    if (i < 2) text.remove_prefix(dot + 1);
  }
  return Version{parts[0], parts[1], parts[2]};
}

bool newerThan(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major > b.major;
  if (a.minor != b.minor) return a.minor > b.minor;
  return a.patch > b.patch;
}

}  // namespace vastra::selfupdate
