// The JSON writer and reader rules shared by every reply, request and stored
// document.
//
// Writing: records are converted by a `to_json(Ordered&, const T&)` found by
// argument-dependent lookup, fields in declared order; maps come out with
// sorted keys (std::map); an absent list (std::optional without a value) is
// null and an empty one []. `encode` writes compact JSON with "<", ">", "&",
// U+2028 and U+2029 escaped as \u003c \u003e \u0026 \u2028 \u2029, and any
// invalid UTF-8 inside a string as U+FFFD; it never throws.
//
// Reading: `decodeInto` reads only the first JSON value of a text (an empty
// text fails), matches object members to fields without regard to letter case
// (the last matching member wins), ignores unknown members, leaves a field
// unchanged for null, and fails on a value of the wrong type. Records provide
// `void readJSON(platform::json::Reader&, T&)` found by argument-dependent
// lookup, naming each field once: `r.field("intervalS", m.IntervalS);`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace platform::json {

using Ordered = nlohmann::ordered_json;
using Value = nlohmann::json;

// Compact encoding under the writer rules above, without a trailing line feed.
std::string encode(const Ordered& value);

// Parses the first JSON value of `text`; whatever follows it is not read.
// Invalid UTF-8 inside strings is read as U+FFFD.
Result<Value> parseFirst(std::string_view text);

// Reads the members of one JSON object into typed fields.
class Reader;

}  // namespace platform::json
