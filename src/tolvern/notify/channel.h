// The notification channel record: a list of e-mail addresses or a webhook
// in one of four payload formats, and the rule that chooses which broadcast
// notes it receives. Channels are configuration documents of kind "channel"
// managed through the generic resource routes; their target is stored sealed
// and never shown in a reply.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"
#include "tolvern/notify/note.h"

namespace tolvern {

// What a channel receives of the broadcast notes. The default, every note,
// is what a channel without a rule gets. Each part narrows it: a minimum
// severity (of the alert or incident, ranked info < warning < critical,
// any other word counting as warning), tags (an alert note passes when its
// alert carries any of them; incident notes carry none, so tags do not
// narrow them), and whether incident notes come at all.
struct ChannelRule {
  std::string MinSeverity{};      // "", "info", "warning" or "critical"; empty: any
  std::vector<std::string> Tags{};  // any of them (api/tags.h); empty: any alert
  bool Incidents = true;          // false: alert notes only
};

void to_json(platform::json::Ordered& j, const ChannelRule& r);
void readJSON(platform::json::Reader& r, ChannelRule& rule);

struct Channel {
  std::string ID;
  std::string Name;           // trimmed; the kind when empty
  std::string Kind;           // "email" or "webhook"
  std::string Target;         // addresses separated by commas, or the webhook URL
  std::string Format;         // webhook payload: "json", "slack", "discord" or "ntfy"; empty for e-mail
  bool AllowPrivate = false;  // webhook only: may reach internal addresses
  bool Enabled = false;       // only enabled channels receive broadcasts
  ChannelRule Rule{};         // which of the broadcast notes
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
// is refused, and so is a rule with another minimum severity or with tags
// that break their rule (api/tags.h; they are lower-cased and repeats
// dropped).
platform::Status validateChannel(Channel& c);

// Whether a broadcast of the note reaches the channel: it is enabled and its
// rule lets the note through. Notes carry what the rule reads (kind,
// severity for rules, tags).
bool receives(const Channel& c, const Note& note);

// The channel as it may be shown: its target replaced by the mask.
Channel redactChannel(const Channel& c);

}  // namespace tolvern
