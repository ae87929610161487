// The topic message record: one message of a topic and its JSON, as stored,
// replayed, listed and published.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/json.h"

namespace tolvern {

// One message of a topic. Its JSON members come out in this order; "title"
// and "tags" only when not empty, "event" always.
struct Message {
  std::string ID;     // 18 lower-case hexadecimal characters
  int64_t Time = 0;   // publication time, Unix seconds
  std::string Event;  // "message" in publish replies and stream frames; empty in history
  std::string Topic;
  std::string Title;
  std::string Body;  // JSON "message": the body exactly as received
  int Priority = 3;  // 1 (min) to 5 (urgent)
  std::vector<std::string> Tags;
};

void to_json(platform::json::Ordered& j, const Message& m);
void readJSON(platform::json::Reader& r, Message& m);

}  // namespace tolvern
