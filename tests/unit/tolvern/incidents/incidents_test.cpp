// The incident rules that need no server: how a patch changes an incident
// and what its timeline entry says, the announcement's message and the
// record's JSON.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tolvern/incidents/incident.h"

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
}

}  // namespace
}  // namespace tolvern
