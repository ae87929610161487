// The channel record's JSON, its validation, the rule that chooses its notes
// and its redaction.
#include "tolvern/notify/channel.h"

#include <algorithm>

#include "platform/text.h"
#include "platform/url.h"
#include "tolvern/api/errors.h"
#include "tolvern/api/limits.h"
#include "tolvern/api/tags.h"

namespace tolvern {

namespace {
// The fields of a ChannelRule, in the order of its JSON.
template <class V, class R>
void ruleFields(V& v, R& r) {
  v.field("minSeverity", r.MinSeverity).field("tags", r.Tags).field("incidents", r.Incidents);
}
// The fields of a Channel, in the order of its JSON; written and read alike.
template <class V, class R>
void channelFields(V& v, R& c) {
  v.field("id", c.ID).field("name", c.Name).field("kind", c.Kind).field("target", c.Target);
  v.field("format", c.Format).field("allowPrivate", c.AllowPrivate).field("enabled", c.Enabled);
  v.field("rule", c.Rule);
  v.field("maxPerMinute", c.MaxPerMinute);
}
}  // namespace

void to_json(platform::json::Ordered& j, const ChannelRule& r) {
  platform::json::Writer w(j);
  ruleFields(w, r);
}

void readJSON(platform::json::Reader& r, ChannelRule& rule) { ruleFields(r, rule); }

void to_json(platform::json::Ordered& j, const Channel& c) {
  platform::json::Writer w(j);
  channelFields(w, c);
}

void readJSON(platform::json::Reader& r, Channel& c) { channelFields(r, c); }

namespace {

// One address of a mail channel: something with "@" that cannot break a
// mail header.
bool plausibleAddress(std::string_view a) {
  return a.find('@') != std::string_view::npos && a.find_first_of(" \r\n<>") == std::string_view::npos;
}

// 1 for info, 2 for warning, 3 for critical; every other word, and none,
// counts as warning, the severity of an alert raised without one.
int severityRank(std::string_view severity) {
  if (severity == "info") return 1;
  if (severity == "critical") return 3;
  return 2;
}

platform::Status validateRule(ChannelRule& r) {
  if (!r.MinSeverity.empty() && r.MinSeverity != "info" && r.MinSeverity != "warning" &&
      r.MinSeverity != "critical") {
    return errors::kRuleSeverity.unexpected();
  }
  return prepareTags("rule.tags", r.Tags);
}

}  // namespace

bool receives(const Channel& c, const Note& note) {
  if (!c.Enabled) return false;
  const ChannelRule& rule = c.Rule;
  const bool incident = note.Kind == "incident";
  if (incident && !rule.Incidents) return false;
  if (!rule.MinSeverity.empty()) {
    const std::string& severity = note.RoutingSeverity.empty() ? note.Severity : note.RoutingSeverity;
    if (severityRank(severity) < severityRank(rule.MinSeverity)) return false;
  }
  if (incident || rule.Tags.empty()) return true;
  return std::any_of(note.Tags.begin(), note.Tags.end(), [&](const std::string& tag) {
    return std::find(rule.Tags.begin(), rule.Tags.end(), tag) != rule.Tags.end();
  });
}

platform::Status validateChannel(Channel& c) {
  c.Name = std::string(platform::trimSpace(c.Name));
  c.Target = std::string(platform::trimSpace(c.Target));
  if (c.Kind == "email") {
    std::string_view rest = c.Target;
    for (;;) {
      const size_t comma = rest.find(',');
      if (!plausibleAddress(platform::trimSpace(rest.substr(0, comma)))) {
        return errors::kEmailTargets.unexpected();
      }
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
    c.Format.clear();
    c.AllowPrivate = false;
  } else if (c.Kind == "webhook") {
    if (!platform::isHTTPURL(c.Target)) return errors::kWebhookURL.unexpected();
    if (c.Format.empty()) c.Format = "json";
    if (c.Format != "json" && c.Format != "slack" && c.Format != "discord" && c.Format != "ntfy") {
      return errors::kWebhookFormat.unexpected();
    }
  } else {
    return errors::kChannelKind.unexpected();
  }
  if (c.Name.empty()) c.Name = c.Kind;
  if (auto ok = validateRule(c.Rule); !ok) return ok;
  if (c.MaxPerMinute < 0 || c.MaxPerMinute > kMaxPerMinuteLimit) return errors::kMaxPerMinute.unexpected();
  // The plain target counts, not its sealed form; kind and format are words
  // of their sets already.
  return limits::checkLengths({{"name", c.Name, limits::kName}, {"target", c.Target, limits::kTarget}});
}

Channel redactChannel(const Channel& c) {
  Channel shown = c;
  shown.Target = std::string(kRedactionMask);
  return shown;
}

}  // namespace tolvern
