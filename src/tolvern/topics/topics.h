// Topics: the Message record and the rules of publishing (topic names,
// priorities, tags, the body limit) and of following a topic (replay and
// history limits, the keepalive interval). The operations themselves are
// members of Server (topics/topics.cpp); live delivery goes through the hub
// (topics/hub.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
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

// The largest body a publish accepts, in bytes.
inline constexpr size_t kMaxMessageBody = 65536;
// At most this many stored messages are replayed at the start of a stream,
// and returned by the history route.
inline constexpr int kReplayLimit = 500;
inline constexpr int kHistoryLimit = 200;
// A stream reads its replay from the database this many messages at a time,
// as it drains: with bodies of 64 KiB at most, a stream that is not read
// holds about half a MiB of replay, however long the replay.
inline constexpr int kReplayPage = 8;

// Where a replay goes on: the stored messages of its topic after (time,
// rowid) in that order, `left` of them at most. A rowid of -1 takes the
// whole second `time`.
struct ReplayCursor {
  int64_t time = 0;
  int64_t rowid = -1;
  int left = 0;
};
// How often an idle stream sends a keepalive frame, unless
// TOLVERN_KEEPALIVE_INTERVAL says otherwise (see keepaliveInterval).
inline constexpr std::chrono::seconds kKeepalive{30};

// 1 to 64 ASCII letters, digits, "-" or "_", and none of the reserved names
// "api", "status", "hb", "metrics", "static", "healthz" (exact case).
bool validTopic(std::string_view name);

// "1"/"min" 1, "2"/"low" 2, "4"/"high" 4, "5"/"max"/"urgent" 5, without regard
// to surrounding white space and letter case; anything else 3.
int parsePriority(std::string_view text);

// The comma-separated pieces, trimmed, empty ones dropped; case, order and
// duplicates kept.
std::vector<std::string> parseTags(std::string_view text);

// The keepalive period of streams: TOLVERN_KEEPALIVE_INTERVAL as a duration
// ("200ms", "1m") when it is set and positive (at least 10 ms), else 30 s. The
// variable exists for tests, which cannot wait half a minute for a frame.
std::chrono::milliseconds keepaliveInterval();

}  // namespace tolvern
