// Tags: the short words that monitors give their alerts and that channel
// rules choose notes by. One rule for every place a tag is entered, so that
// a tag written on a monitor always meets the same tag written on a channel:
// 1 to 64 ASCII letters, digits, "-", "_", "." or ":", compared in lower
// case, at most kMaxTags to a list.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace tolvern {

inline constexpr size_t kMaxTags = 20;
inline constexpr size_t kMaxTagLength = 64;

// A tag as stored: trimmed and lower-cased; empty when the text is no tag.
std::string normalTag(std::string_view text);

// Corrects a list entered by a person in place (each tag trimmed and
// lower-cased, repeats dropped, order kept) or refuses it naming `field`:
// "tags may hold at most 20 tags", "tags: a tag is 1-64 letters, digits, -,
// _, . or : (not \"a b\")".
platform::Status prepareTags(std::string_view field, std::vector<std::string>& tags);

// The tags of a text sent by another system, which is never refused for
// them: the comma-separated pieces that are tags, normalised, repeats and
// the rest dropped, the first kMaxTags kept.
std::vector<std::string> tagsOf(std::string_view commaSeparated);

// Stored form: the tags joined by commas (which no tag holds), and back.
std::string joinTags(const std::vector<std::string>& tags);
std::vector<std::string> splitTags(std::string_view joined);

}  // namespace tolvern
