// The incident rules that need no server: how a patch changes an incident
// and what its timeline entry says, the announcement's message and the
// record's JSON; and the sizes of an incident's texts through the area's
// operations on a temporary store.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/temp_store.h"
#include "tolvern/incidents/incident.h"
#include "tolvern/incidents/incidents.h"

namespace tolvern {
namespace {

constexpr int64_t kNow = 1'800'000'000;

Incident base() {
  Incident inc;
  inc.ID = "inc1";
  inc.Title = "Checkout errors";
  inc.Severity = "sev2";
  inc.Status = "investigating";
  inc.Lead = "u1";
  inc.Created = kNow - 600;
  return inc;
}

std::string nameOf(std::string_view id) { return id == "u1" ? "Ann" : id == "u2" ? "Bo" : ""; }

TEST(IncidentPatch, ChangesAndEntryText) {
  struct Case {
    const char* name;
    std::function<void(Incident&)> before;  // from base()
    const char* patch;                      // the request body
    std::function<void(Incident&)> after;   // from the incident before
    const char* entry;                      // the entry text, or the error
    bool refused = false;
  };
  const auto none = [](Incident&) {};
  const Case cases[] = {
      {"empty patch", none, "{}", none, ""},
      {"nulls are absent", none, R"({"status":null,"severity":null,"title":null,"public":null})", none, ""},
      {"same status", none, R"({"status":"investigating"})", none, ""},
      {"same status with a note", none, R"({"status":"investigating","note":"still looking"})", none,
       ": still looking"},
      {"resolving sets the time", none, R"({"status":"resolved"})",
       [](Incident& i) {
         i.Status = "resolved";
         i.Resolved = kNow;
       },
       "status investigating to resolved"},
      {"reopening clears it",
       [](Incident& i) {
         i.Status = "resolved";
         i.Resolved = kNow - 60;
       },
       R"({"status":"monitoring"})",
       [](Incident& i) {
         i.Status = "monitoring";
         i.Resolved = 0;
       },
       "status resolved to monitoring"},
      {"severity first, then status", none, R"({"status":"identified","severity":"sev1"})",
       [](Incident& i) {
         i.Severity = "sev1";
         i.Status = "identified";
       },
       "severity sev2 to sev1; status investigating to identified"},
      {"unknown severity refuses the whole patch", none, R"({"severity":"sev4","status":"resolved","title":"x"})",
       none, "severity must be sev1, sev2 or sev3", true},
      {"severity in upper case", none, R"({"severity":"SEV1"})", none, "severity must be sev1, sev2 or sev3", true},
      {"unknown status", none, R"({"status":"closed","summary":"s"})", none,
       "status must be investigating, identified, monitoring or resolved", true},
      {"roles by display name", none, R"({"lead":"u2","comms":"u1"})",
       [](Incident& i) {
         i.Lead = "u2";
         i.Comms = "u1";
       },
       "lead: Bo; comms: Ann"},
      {"cleared lead and unknown comms", none, R"({"lead":"","comms":"nobody"})",
       [](Incident& i) {
         i.Lead = "";
         i.Comms = "nobody";
       },
       "lead: ; comms:"},
      {"rename trims", none, R"({"title":"  Checkout down  ","note":"wider"})",
       [](Incident& i) { i.Title = "Checkout down"; }, "renamed: wider"},
      {"blank title is ignored", none, R"({"title":"   "})", none, ""},
      {"same title", none, R"({"title":"Checkout errors"})", none, ""},
      {"same title with blanks around it", none, R"({"title":" Checkout errors\t","note":"n"})", none, ": n"},
      {"silent fields", none, R"({"summary":"db","postmortem":"pm","public":true})",
       [](Incident& i) {
         i.Summary = "db";
         i.Postmortem = "pm";
         i.Public = true;
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Incident inc = base();
    c.before(inc);
    Incident want = inc;
    if (!c.refused) c.after(want);

    auto patch = platform::json::decodeAs<IncidentPatch>(c.patch);
    ASSERT_TRUE(patch) << patch.error().message;
    auto text = applyPatch(inc, *patch, kNow, nameOf);
    if (c.refused) {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().message, c.entry);
    } else {
      ASSERT_TRUE(text) << text.error().message;
      EXPECT_EQ(*text, c.entry);
    }
    EXPECT_EQ(platform::json::encode(platform::json::Ordered(inc)), platform::json::encode(platform::json::Ordered(want)));
  }
}

TEST(Incident, JSONAndMessage) {
  Incident inc = base();
  EXPECT_EQ(platform::json::encode(platform::json::Ordered(inc)),
            R"({"id":"inc1","title":"Checkout errors","severity":"sev2","status":"investigating","lead":"u1",)"
            R"("comms":"","summary":"","postmortem":"","public":false,"created":1799999400,"resolved":0,)"
            R"("alertIds":[]})");
  inc.Timeline.push_back(Event{5, "comment", "Ann", "hi"});
  EXPECT_TRUE(platform::json::encode(platform::json::Ordered(inc))
                  .ends_with(R"("alertIds":[],"timeline":[{"time":5,"kind":"comment","actor":"Ann","text":"hi"}]})"));

  inc.Severity = "sev1";
  EXPECT_EQ(announcementMessage(inc, "incident declared"), "[SEV1] Checkout errors: incident declared");
  EXPECT_EQ(noteSeverity("sev1"), "critical");
  EXPECT_EQ(noteSeverity("sev2"), "warning");
  EXPECT_EQ(noteSeverity("sev3"), "");
  // The channels' rules choose by a severity for every incident.
  EXPECT_EQ(routingSeverity("sev1"), "critical");
  EXPECT_EQ(routingSeverity("sev2"), "warning");
  EXPECT_EQ(routingSeverity("sev3"), "info");
}

using platform::json::Value;

class IncidentLimits : public ::testing::Test {
 protected:
  int64_t incidentCount() { return testsupport::count(store_->db(), "SELECT COUNT(*) FROM docs WHERE kind='incident'"); }
  std::string storedBody(const std::string& id) {
    auto body = store_->getBody("incident", id);
    return body ? *body : "";
  }

  testsupport::TempStore store_{"tolvern-incident-limits"};
  testsupport::FakeClock clock_{kNow};
  Access access_{{*store_, clock_}};
  Alerts alerts_{{*store_, clock_, [](const Note&) {}, ""}};
  std::vector<Note> announced_;
  Incidents incidents_{{*store_, clock_, access_, alerts_, [this](const Note& n) { announced_.push_back(n); }, ""}};
};

// Every text of an incident at its limit is taken, and one byte more is
// refused with the field's name and limit, storing and announcing nothing.
TEST_F(IncidentLimits, EveryTextAtItsLimitIsTakenAndOneByteMoreRefused) {
  enum class Op { declare, update, comment };
  const struct {
    Op op;
    const char* field;
    size_t limit;
  } cases[] = {
      {Op::declare, "title", 1024},      {Op::declare, "summary", 65536},  {Op::declare, "lead", 200},
      {Op::update, "title", 1024},       {Op::update, "summary", 65536},   {Op::update, "postmortem", 65536},
      {Op::update, "lead", 200},         {Op::update, "comms", 200},       {Op::update, "note", 65536},
      {Op::comment, "text", 65536},
  };
  const auto declare = [this](const std::string& field, const std::string& value) {
    return incidents_.DeclareIncident(field == "title" ? value : "t", "", field == "summary" ? value : "",
                                      field == "lead" ? value : "", "Ann", {});
  };
  const auto update = [this](const std::string& id, const std::string& field, const std::string& value) {
    IncidentPatch p;
    if (field == "title") p.Title = value;
    if (field == "summary") p.Summary = value;
    if (field == "postmortem") p.Postmortem = value;
    if (field == "lead") p.Lead = value;
    if (field == "comms") p.Comms = value;
    if (field == "note") p.Note = value;
    return incidents_.UpdateIncident(id, "Ann", p);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " of " + std::to_string(static_cast<int>(c.op)));
    const std::string fits(c.limit, 'a');
    const std::string over(c.limit + 1, 'a');
    const std::string refusal = std::string(c.field) + " is longer than " + std::to_string(c.limit) + " bytes";
    auto existing = incidents_.DeclareIncident("before", "", "", "", "Ann", {});
    ASSERT_TRUE(existing);
    const std::string id = existing->ID;
    const int64_t incidents = incidentCount();
    const std::string body = storedBody(id);
    const size_t entries = store_->events("incident", id).size();
    announced_.clear();

    platform::Status refused;
    if (c.op == Op::declare) {
      refused = declare(c.field, over).map([](const Incident&) {});
    } else if (c.op == Op::update) {
      refused = update(id, c.field, over).map([](const Incident&) {});
    } else {
      refused = incidents_.CommentIncident(id, "Ann", over);
    }
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, refusal);
    EXPECT_EQ(refused.error().kind, platform::ErrorKind::invalid) << "answered 400";
    EXPECT_EQ(incidentCount(), incidents);
    EXPECT_EQ(storedBody(id), body);
    EXPECT_EQ(store_->events("incident", id).size(), entries);
    EXPECT_TRUE(announced_.empty());

    if (c.op == Op::declare) {
      auto made = declare(c.field, fits);
      ASSERT_TRUE(made) << made.error().message;
      const Value stored = platform::json::parseFirst(storedBody(made->ID)).value_or(Value());
      EXPECT_EQ(stored[c.field], fits);
    } else if (c.op == Op::update) {
      auto changed = update(id, c.field, fits);
      ASSERT_TRUE(changed) << changed.error().message;
      if (std::string(c.field) == "note") {
        EXPECT_EQ(store_->events("incident", id).back().Text, ": " + fits);
      } else {
        const Value stored = platform::json::parseFirst(storedBody(id)).value_or(Value());
        EXPECT_EQ(stored[c.field], fits);
      }
    } else {
      ASSERT_TRUE(incidents_.CommentIncident(id, "Ann", fits));
      EXPECT_EQ(store_->events("incident", id).back().Text, fits);
    }
  }
}

// A refusal of the system's own comes before a text's size.
TEST_F(IncidentLimits, TheExistingRefusalsComeFirst) {
  const std::string longText(70000, 'a');
  auto blank = incidents_.DeclareIncident(" ", "", longText, "", "Ann", {});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "give the incident a title");
  auto severity = incidents_.DeclareIncident("t", "sev4", longText, "", "Ann", {});
  ASSERT_FALSE(severity);
  EXPECT_EQ(severity.error().message, "severity must be sev1, sev2 or sev3");
  auto inc = incidents_.DeclareIncident("t", "", "", "", "Ann", {});
  ASSERT_TRUE(inc);
  IncidentPatch p;
  p.Status = "closed";
  p.Note = longText;
  auto status = incidents_.UpdateIncident(inc->ID, "Ann", p);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "status must be investigating, identified, monitoring or resolved");
  auto missing = incidents_.CommentIncident("nope", "Ann", longText);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotFound());
}

}  // namespace
}  // namespace tolvern
