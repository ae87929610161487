// The channel rule as one table of (rule, note) -> delivered or not, over
// every part of a rule and every kind of note a broadcast carries; the
// validation of rules with the message that names the field; and the rule's
// JSON, with a channel stored before rules existed reading as "everything".
#include "tolvern/notify/channel.h"

#include <gtest/gtest.h>

namespace tolvern {
namespace {

// A note as the alerts and incidents areas make them: an acknowledgement
// shows no severity but keeps its alert's for the rules; a sev3 incident
// shows none and is chosen as info.
Note note(std::string kind, std::string status, std::string shown, std::string routing,
          std::vector<std::string> tags = {}) {
  Note n;
  n.Kind = std::move(kind);
  n.Status = std::move(status);
  n.Title = "t";
  n.Severity = std::move(shown);
  n.RoutingSeverity = std::move(routing);
  n.Tags = std::move(tags);
  return n;
}

// Target stays empty here. The delivery table calls receives() on such a channel as it is, while
// the tests that validate or encode one set a target first. ID and Name are the same letter, and
// the JSON test spells both out.
Channel withRule(ChannelRule rule, bool enabled = true) {
  Channel c;
  c.ID = c.Name = "c";
  c.Kind = "webhook";
  c.Enabled = enabled;
  c.Rule = std::move(rule);
  return c;
}

// Each row puts one note against one rule, so a change to a single part of the rule shows up as
// named rows. The parts combine with "and": severity, tags and incidents must all let a note
// through, as the rules with several parts show further down.
TEST(ChannelRules, WhichNotesEachRuleDelivers) {
  const Note critDB = note("alert", "firing", "critical", "critical", {"db", "eu"});
  const Note warnWeb = note("alert", "firing", "warning", "warning", {"web"});
  const Note infoWeb = note("alert", "firing", "info", "info", {"web"});
  // Shown and routing severity differ on purpose: the rule has to read the routing one, or a
  // channel for critical alerts would announce the alert and then miss its acknowledgement.
  const Note ackCritDB = note("alert", "acked", "", "critical", {"db"});
  // Carries no tags, so it also serves as the untagged alert that a rule with tags turns away.
  const Note resolvedInfo = note("alert", "resolved", "info", "info");
  // "page" is none of the three known words. The rows expect it to rank as warning: it passes a
  // minimum of warning and fails one of critical.
  const Note freeWord = note("alert", "firing", "page", "page", {"db"});
  const Note noSeverity = note("alert", "firing", "", "");         // a producer that names none
  const Note shownOnly = note("alert", "firing", "critical", "");  // routing falls back to the shown one
  const Note sev1 = note("incident", "declared", "critical", "critical");
  const Note sev3 = note("incident", "update", "", "info");

  // The default rule has no minimum, no tags and lets incidents in, so it delivers everything. The
  // rules below name only the parts they narrow; the rest keep these defaults, which is why the
  // critical rule still delivers a sev1 incident.
  const ChannelRule all{};
  const ChannelRule critical{.MinSeverity = "critical"};
  const ChannelRule warning{.MinSeverity = "warning"};
  const ChannelRule info{.MinSeverity = "info"};
  const ChannelRule db{.Tags = {"db"}};
  // One tag in common is enough. critDB carries db and eu and passes through eu alone; ackCritDB
  // carries only db and is refused.
  const ChannelRule webOrEU{.Tags = {"web", "eu"}};
  const ChannelRule alertsOnly{.Incidents = false};
  // Its refusals each fail on a different part: shownOnly is critical but untagged, freeWord is
  // tagged db but ranks as warning, and sev1 is critical but an incident.
  const ChannelRule criticalDBAlerts{.MinSeverity = "critical", .Tags = {"db"}, .Incidents = false};
  // Incidents skip the tag check but not the severity one: sev1 comes without a web tag, while
  // sev3 is refused because it routes as info.
  const ChannelRule warningWeb{.MinSeverity = "warning", .Tags = {"web"}};

  // Rows hold references to the rules and notes above, so several rows share one object and the
  // table must not outlive them.
  const struct {
    const char* name;
    const ChannelRule& rule;
    const Note& note;
    bool delivered;
  } cases[] = {
      {"everything: a critical alert", all, critDB, true},
      {"everything: an info alert", all, infoWeb, true},
      {"everything: an untagged alert", all, resolvedInfo, true},
      {"everything: an incident", all, sev3, true},

      {"critical: critical", critical, critDB, true},
      {"critical: warning", critical, warnWeb, false},
      {"critical: info", critical, infoWeb, false},
      {"critical: its acknowledgement, which shows no severity", critical, ackCritDB, true},
      {"critical: a free word counts as warning", critical, freeWord, false},
      {"critical: no severity counts as warning", critical, noSeverity, false},
      {"critical: the shown severity when no other is given", critical, shownOnly, true},
      {"critical: a sev1 incident", critical, sev1, true},
      {"critical: a sev3 incident", critical, sev3, false},
      {"warning: warning", warning, warnWeb, true},
      {"warning: a free word", warning, freeWord, true},
      {"warning: no severity", warning, noSeverity, true},
      {"warning: info", warning, infoWeb, false},
      {"warning: resolved info", warning, resolvedInfo, false},
      {"info: info", info, infoWeb, true},
      {"info: a sev3 incident", info, sev3, true},

      {"db: tagged db among others", db, critDB, true},
      {"db: tagged web", db, warnWeb, false},
      {"db: untagged", db, resolvedInfo, false},
      {"db: the acknowledgement of a db alert", db, ackCritDB, true},
      {"db: incidents carry no tags and still come", db, sev1, true},
      {"web or eu: eu", webOrEU, critDB, true},
      {"web or eu: web", webOrEU, infoWeb, true},
      {"web or eu: db only", webOrEU, ackCritDB, false},

      {"alerts only: an alert", alertsOnly, infoWeb, true},
      {"alerts only: a sev1 incident", alertsOnly, sev1, false},

      {"critical db alerts: critical db", criticalDBAlerts, critDB, true},
      {"critical db alerts: critical untagged", criticalDBAlerts, shownOnly, false},
      {"critical db alerts: a db alert of a free word", criticalDBAlerts, freeWord, false},
      {"critical db alerts: a sev1 incident", criticalDBAlerts, sev1, false},
      {"warning web: warning web", warningWeb, warnWeb, true},
      {"warning web: info web", warningWeb, infoWeb, false},
      {"warning web: critical db", warningWeb, critDB, false},
      {"warning web: a sev3 incident is info", warningWeb, sev3, false},
      {"warning web: a sev1 incident", warningWeb, sev1, true},
  };
  for (const auto& c : cases) {
    // withRule builds a fresh enabled channel for each row, so only the rule and the note decide
    // the outcome. The enabled flag is checked once, after the table.
    EXPECT_EQ(receives(withRule(c.rule), c.note), c.delivered) << c.name;
  }
  // A disabled channel receives nothing, whatever its rule lets through.
  EXPECT_FALSE(receives(withRule(all, false), critDB));
}

// validateChannel both judges the channel and rewrites its tags in place, so an accepted row is
// checked on the channel itself and a refused one on the message returned.
TEST(ChannelRules, ValidationNamesTheField) {
  const struct {
    const char* name;
    ChannelRule rule;
    std::string error;              // empty: accepted
    std::vector<std::string> tags;  // as stored when accepted
  } cases[] = {
      {"the default", {}, "", {}},
      {"each minimum", {.MinSeverity = "warning"}, "", {}},
      {"another word",
       {.MinSeverity = "page"},
       "rule.minSeverity must be info, warning or critical, or empty for any",
       {}},
      {"letter case counts for the severity",
       {.MinSeverity = "Critical"},
       "rule.minSeverity must be info, warning or critical, or empty for any",
       {}},
      {"tags trimmed, lower-cased, once each",
       {.Tags = {" DB ", "db", "team:web", "a.b-c_d"}},
       "",
       {"db", "team:web", "a.b-c_d"}},
      {"a blank inside a tag",
       {.Tags = {"db", "a b"}},
       "rule.tags: a tag is 1-64 letters, digits, -, _, . or : (not \"a b\")",
       {}},
      {"an empty tag", {.Tags = {""}}, "rule.tags: a tag is 1-64 letters, digits, -, _, . or : (not \"\")", {}},
      {"a comma", {.Tags = {"a,b"}}, "rule.tags: a tag is 1-64 letters, digits, -, _, . or : (not \"a,b\")", {}},
      {"65 bytes",
       {.Tags = {std::string(65, 'x')}},
       "rule.tags: a tag is 1-64 letters, digits, -, _, . or : (not \"" + std::string(51, 'x') + "\u2026 [clipped]\")",
       {}},
      {"64 bytes", {.Tags = {std::string(64, 'x')}}, "", {std::string(64, 'x')}},
  };
  for (const auto& c : cases) {
    Channel ch = withRule(c.rule);
    // withRule leaves the target empty, so it is filled before validating; the errors expected
    // below then concern the rule alone.
    ch.Target = "https://hooks.example/x";
    auto got = validateChannel(ch);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      // Read from ch, not from the result: " DB " and "db" have become a single "db", and the tags
      // keep the order in which they first appeared.
      EXPECT_EQ(ch.Rule.Tags, c.tags) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      // The whole message is compared, the quoted tag included. For the tag of 65 bytes the quote
      // is itself cut: 51 letters and the 13 bytes of the mark make 64.
      EXPECT_EQ(got.error().message, c.error) << c.name;
    }
  }

  // Twenty tags are the most; repeats count once.
  ChannelRule many;
  for (int i = 0; i < 20; ++i) many.Tags.push_back(std::string("t").append(std::to_string(i)));
  // The 21st entry, but lower-cased it repeats "t0". The channel is accepted only if the limit is
  // applied after repeats are removed: 21 go in and 20 are stored.
  many.Tags.push_back("T0");
  Channel ch = withRule(many);
  ch.Target = "https://hooks.example/x";
  ASSERT_TRUE(validateChannel(ch));
  EXPECT_EQ(ch.Rule.Tags.size(), 20u);
  // The channel now holds the 20 stored tags, so this one is the 21st distinct tag and tips it
  // over the limit.
  ch.Rule.Tags.push_back("t20");
  auto over = validateChannel(ch);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "rule.tags may hold at most 20 tags");
}

TEST(ChannelRules, JSONAndChannelsWithoutARule) {
  // Each part of the rule differs from its default, so a part lost in encoding or decoding would
  // come back as the default and fail a check below.
  Channel c = withRule({.MinSeverity = "critical", .Tags = {"db"}, .Incidents = false});
  c.Target = "x";
  c.Format = "json";
  // Compared as text, so the order of the members counts too, and values such as false and 0 must
  // be written out, not left out.
  EXPECT_EQ(platform::json::encode(platform::json::Ordered(c)),
            R"({"id":"c","name":"c","kind":"webhook","target":"x","format":"json","allowPrivate":false,)"
            R"("enabled":true,"rule":{"minSeverity":"critical","tags":["db"],"incidents":false},"maxPerMinute":0})");
  auto back = platform::json::decodeAs<Channel>(platform::json::encode(platform::json::Ordered(c)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Rule.MinSeverity, "critical");
  EXPECT_EQ(back->Rule.Tags, std::vector<std::string>{"db"});
  EXPECT_FALSE(back->Rule.Incidents);

  // A channel stored before rules, or sent without one, receives
  // everything; so does one whose rule leaves a part out.
  for (const char* stored : {R"({"id":"old","kind":"webhook","target":"x","enabled":true})",
                             R"({"id":"old","kind":"webhook","target":"x","enabled":true,"rule":{}})",
                             R"({"id":"old","kind":"webhook","target":"x","enabled":true,"rule":null})"}) {
    auto old = platform::json::decodeAs<Channel>(stored);
    ASSERT_TRUE(old) << stored;
    EXPECT_EQ(old->Rule.MinSeverity, "") << stored;
    EXPECT_TRUE(old->Rule.Tags.empty()) << stored;
    // The part most easily broken: its default is true, so a decoder that read a missing member as
    // false would quietly cut older channels off from incidents.
    EXPECT_TRUE(old->Rule.Incidents) << stored;
    // An incident routed as info is a strict probe: a rule without incidents, or with a minimum of
    // warning, would hold it back. The channel must also have read its enabled flag from the
    // stored JSON.
    EXPECT_TRUE(receives(*old, note("incident", "declared", "", "info"))) << stored;
  }
}

}  // namespace
}  // namespace tolvern
