// The rule of tags, the correction of an entered list and the stored form
// (tags.h).
#include "tolvern/api/tags.h"

#include <algorithm>

#include "platform/text.h"
#include "tolvern/api/errors.h"

namespace tolvern {

namespace {

// Only lower-case letters are listed because normalTag folds case before testing. A comma is not a
// tag byte, which is what lets joinTags use it as the separator.
bool tagByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == ':';
}

void addOnce(std::vector<std::string>& out, std::string tag) {
  if (std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(std::move(tag));
}

}  // namespace

// Trims and lower-cases before measuring, so blanks around a tag don't count towards its length: "
// Web-1 " gives "web-1", while "a b" gives "" for its inner blank.
std::string normalTag(std::string_view text) {
  std::string tag = platform::asciiLower(platform::trimSpace(text));
  if (tag.empty() || tag.size() > kMaxTagLength || !std::all_of(tag.begin(), tag.end(), tagByte)) return "";
  return tag;
}

// Builds the corrected list aside, so a refusal leaves `tags` as entered. An empty entry is
// refused, not skipped.
platform::Status prepareTags(std::string_view field, std::vector<std::string>& tags) {
  std::vector<std::string> out;
  for (const std::string& given : tags) {
    std::string tag = normalTag(given);
    if (tag.empty()) {
      // The refused text is shown, within reason: a tag is short.
      return tl::unexpected(errors::badTag(field, platform::quote(platform::clipUTF8(given, kMaxTagLength))));
    }
    addOnce(out, std::move(tag));
  }
  // Counted after repeats are dropped: 25 entries of which 6 are repeats leave 19 and pass.
  if (out.size() > kMaxTags) {
    return tl::unexpected(errors::tooManyTags(field, kMaxTags));
  }
  tags = std::move(out);
  return {};
}

std::vector<std::string> tagsOf(std::string_view commaSeparated) {
  std::vector<std::string> out;
  for (const std::string& piece : splitTags(commaSeparated)) {
    if (out.size() == kMaxTags) break;
    if (std::string tag = normalTag(piece); !tag.empty()) addOnce(out, std::move(tag));
  }
  return out;
}

std::string joinTags(const std::vector<std::string>& tags) {
  std::string out;
  for (const std::string& t : tags) {
    if (!out.empty()) out += ',';
    out += t;
  }
  return out;
}

// Empty pieces are dropped: "a,,b," gives "a" and "b".
std::vector<std::string> splitTags(std::string_view joined) {
  std::vector<std::string> out;
  while (!joined.empty()) {
    const size_t comma = joined.find(',');
    // Without a comma left, `comma` is npos and substr takes the whole rest.
    if (std::string_view piece = joined.substr(0, comma); !piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    joined.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace tolvern
