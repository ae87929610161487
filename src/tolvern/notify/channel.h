// The notification channel record: a list of e-mail addresses or a webhook
// in one of four payload formats. Channels are configuration documents of
// kind "channel" managed through the generic resource routes; their target
// is stored sealed and never shown in a reply.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/result.h"

namespace tolvern {

struct Channel {
  std::string ID;
  std::string Name;           // trimmed; the kind when empty
  std::string Kind;           // "email" or "webhook"
  std::string Target;         // addresses separated by commas, or the webhook URL
  std::string Format;         // webhook payload: "json", "slack", "discord" or "ntfy"; empty for e-mail
  bool AllowPrivate = false;  // webhook only: may reach internal addresses
  bool Enabled = false;       // only enabled channels receive broadcasts
  // The most notes the channel is sent one by one in a minute of the
  // server's clock; those beyond wait and go together in one digest at the
  // next minute. 0: no limit.
  int64_t MaxPerMinute = 0;
};

// The highest maxPerMinute a channel may set.
inline constexpr int64_t kMaxPerMinuteLimit = 10000;

void to_json(platform::json::Ordered& j, const Channel& c);
void readJSON(platform::json::Reader& r, Channel& c);

// What every reply shows in place of a channel's target: eight U+2022.
inline constexpr std::string_view kRedactionMask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

// Checks a channel with a plain target and corrects it in place: trims the
// name and target, defaults the name and the webhook format, and clears what
// an e-mail channel does not use. A name over 200 bytes, a target over
// 2 KiB (api/limits.h) or a maxPerMinute outside 0 to kMaxPerMinuteLimit
// is refused.
platform::Status validateChannel(Channel& c);

// The channel as it may be shown: its target replaced by the mask.
Channel redactChannel(const Channel& c);

}  // namespace tolvern
