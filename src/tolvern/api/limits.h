// The sizes of stored texts. Every text a record keeps has a limit in bytes,
// taken from the few classes below, so that no request (a body may hold
// 1 MiB) stores a text that every list, page and notification must then
// carry. Each record's validate or prepare function checks its own fields
// with checkLength, in its own area; the README lists them all. A text over
// its limit is refused with tooLong (api/errors.h), except where losing the
// text would be worse: inbound alerts are clipped (alerts.h) and
// notifications are clipped to the topic limit (notify.h).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "tolvern/api/errors.h"

namespace tolvern::limits {

// The names of records and the single words and identifiers they refer
// to (a severity, a source, a user or policy id, a heartbeat token): a name
// is read at a glance, and 200 bytes still hold 66 characters of any script.
inline constexpr size_t kName = 200;
// One-line descriptions, the alert key that is often made of one, and an
// incident title: a sentence or two, shown whole in lists and subjects.
inline constexpr size_t kLine = 1024;
// What a monitor checks or a channel delivers to, and a website's domain as
// entered: 2 KiB is the longest URL that every browser and proxy takes, and
// holds some fifty addresses of a mail channel.
inline constexpr size_t kTarget = 2048;
// A monitor's keyword: a phrase of a page, not a page.
inline constexpr size_t kKeyword = 1024;
// An alert's detail: a stack trace or a command's output, not a log file.
inline constexpr size_t kDetail = 16384;
// The texts people write about an incident (summary, post-mortem, the note
// of an update, a comment): pages of Markdown, and the size of one topic
// message, whose body is limited to the same 64 KiB.
inline constexpr size_t kText = 65536;

// Success when `value` fits in `limit` bytes; else the error naming `field`.
inline platform::Status checkLength(std::string_view field, std::string_view value, size_t limit) {
  if (value.size() <= limit) return {};
  return tl::unexpected(errors::tooLong(field, limit));
}

// One stored text and its limit.
struct Sized {
  std::string_view field;  // the JSON key
  std::string_view value;
  size_t limit;
};

// The first text over its limit gives the error.
inline platform::Status checkLengths(std::initializer_list<Sized> texts) {
  for (const Sized& t : texts) {
    if (auto ok = checkLength(t.field, t.value, t.limit); !ok) return ok;
  }
  return {};
}

// The same for every text of a list, each on its own.
inline platform::Status checkEach(std::string_view field, const std::vector<std::string>& values, size_t limit) {
  for (const auto& v : values) {
    if (auto ok = checkLength(field, v, limit); !ok) return ok;
  }
  return {};
}

}  // namespace tolvern::limits
