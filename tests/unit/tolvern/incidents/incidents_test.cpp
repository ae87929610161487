// The incident rules that need no server: how a patch changes an incident
// and what its timeline entry says, what the status page may read of a
// change and of an incident stored before its public entries were kept, the
// announcement's message and the record's JSON; and through the area's
// operations on a temporary store, the sizes of an incident's texts and the
// public timeline that each kind of change writes.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/temp_store.h"
#include "tolvern/incidents/incident.h"
#include "tolvern/incidents/incidents.h"

namespace tolvern {
namespace {

// The fixed "now" of these tests. It is the value handed to applyPatch and the start of the fake
// clock, so times derived from it can be written as literals: kNow - 600 is the 1799999400 in the
// JSON test.
constexpr int64_t kNow = 1'800'000'000;

// The incident the pure tests start from. Its severity, status, lead and title are the "from" side
// of the expected texts, such as "severity sev2 to sev1", so a change here breaks those cases.
// Comms, summary, postmortem and the public flag are left at their defaults, which the JSON test
// spells out.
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

// The name lookup given to applyPatch. An id it doesn't know gives an empty name, and that is how
// a case can have a role stored with no name in its entry text.
std::string nameOf(std::string_view id) { return id == "u1" ? "Ann" : id == "u2" ? "Bo" : ""; }

// Runs each request body through the decoder and then applyPatch, and checks both results: the
// returned entry text and the incident changed in place.
TEST(IncidentPatch, ChangesAndEntryText) {
  struct Case {
    const char* name;
    std::function<void(Incident&)> before;  // from base()
    const char* patch;                      // the request body
    // Applied to a copy of the incident that "before" has already changed, so it states just what
    // the patch itself should alter. It isn't run for a refused case.
    std::function<void(Incident&)> after;   // from the incident before
    const char* entry;                      // the entry text, or the error
    // Defaults to false so accepted cases can leave it out. When true, "entry" is the error
    // message and the incident must stay as it was.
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
         // The resolved time is the "now" passed to applyPatch, not a clock read inside it.
         i.Status = "resolved";
         i.Resolved = kNow;
       },
       "status investigating to resolved"},
      {"reopening clears it",
       [](Incident& i) {
         // Starts with a resolved time that isn't zero, so that its return to 0 can be seen. Zero
         // is the value of an incident that isn't resolved.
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
         // The body names status first, yet the entry puts severity first: the order of the parts
         // is applyPatch's own and doesn't follow the request.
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
         // The incident keeps the user ids while the entry shows the names they had at the time of
         // the change.
         i.Lead = "u2";
         i.Comms = "u1";
       },
       "lead: Bo; comms: Ann"},
      {"cleared lead and unknown comms", none, R"({"lead":"","comms":"nobody"})",
       [](Incident& i) {
         // An empty lead is a real change here because base() has one, so it clears the role and
         // is written. The id "nobody" is stored as given, without a check that such a user
         // exists. The entry ends at "comms:", with no blank left where the name would be.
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
         // These fields change the record but add nothing to the entry, so an empty text doesn't
         // prove that a patch changed nothing.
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
    // Copied after "before" has run and before the patch is applied; taken any later, the copy
    // would already hold the result it is meant to check.
    Incident want = inc;
    if (!c.refused) c.after(want);

    // Goes through the JSON decoder and doesn't build the patch by hand, so the cases also cover
    // how a null or a missing key is read: both leave the field alone.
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
    // Comparing the encoded records checks the fields the JSON carries at once, including those a
    // case doesn't mention. It runs for refusals too: the "sev4" case also holds a valid status
    // and title, and a patch applied halfway would show here.
    EXPECT_EQ(platform::json::encode(platform::json::Ordered(inc)), platform::json::encode(platform::json::Ordered(want)));
  }
}

// The public text is made from the two statuses and the note alone. Equal statuses mean no status
// change, so a posted note then stands by itself, without the ": " that the internal entry puts
// before it. An empty result means there is nothing to publish.
TEST(PublicEntries, TheTextOfAnUpdate) {
  struct Case {
    const char* from;
    const char* to;
    const char* note;
    bool notePublic;
    const char* want;
  };
  const Case cases[] = {
      {"investigating", "identified", "", false, "status investigating to identified"},
      {"investigating", "identified", "db", false, "status investigating to identified"},
      {"investigating", "identified", "db", true, "status investigating to identified: db"},
      {"investigating", "identified", "  db \n", true, "status investigating to identified: db"},
      {"monitoring", "monitoring", "a fix is out", true, "a fix is out"},
      {"monitoring", "monitoring", "a fix is out", false, ""},
      {"monitoring", "monitoring", "   ", true, ""},
      {"monitoring", "monitoring", "", false, ""},
  };
  for (const auto& c : cases) {
    IncidentPatch p;
    // Set even when the case has no note, so an empty note and one of blanks are both seen to
    // count as none, whatever the flag says.
    p.Note = c.note;
    p.NotePublic = c.notePublic;
    EXPECT_EQ(publicUpdateText(c.from, c.to, p), c.want) << c.from << " " << c.to << " " << c.note;
  }
}

// What an incident stored before its public entries were kept shows: its
// declaration and the status changes of its updates, none of the names, notes
// or other changes that the same texts carry.
TEST(PublicEntries, DerivedFromAnOlderTimeline) {
  // The times number the rows, so the expected output tells which ones came through: 1, 3, 4 and
  // 12. Row 4 has its status change as a second part after "; ". In rows 6 and 7 the same words
  // follow a colon and so are a note, and in row 8 they stand where a lead's name goes. Row 10 is
  // a comment, row 11 names an unknown status, and row 13 lacks the blank after the colon.
  const std::vector<Event> timeline = {
      {1, "declared", "Ann", "declared sev1: Checkout errors"},
      {2, "role", "Ann", "lead: Bob Member"},
      {3, "update", "Ann", "status investigating to identified; lead: Bob Member; comms: Bob Member: handing over"},
      {4, "update", "Ann", "severity sev1 to sev2; status identified to monitoring: db"},
      {5, "update", "Ann", "severity sev2 to sev3"},
      {6, "update", "Ann", "severity sev2 to sev3: status identified to resolved"},
      {7, "update", "Ann", ": status monitoring to resolved"},
      {8, "update", "Ann", "lead: status monitoring to resolved"},
      {9, "update", "Ann", "renamed: status x"},
      {10, "comment", "Bo", "status monitoring to resolved"},
      {11, "update", "Ann", "status monitoring to closed"},
      {12, "update", "Ann", "status monitoring to resolved"},
      {13, "update", "Ann", "status resolved to investigating:Bob"},
  };
  // A derived entry keeps the time, kind and actor of its source; just the text is cut down to the
  // status change.
  EXPECT_EQ(platform::json::encode(platform::json::Ordered(derivedPublicEntries(timeline))),
            R"([{"time":1,"kind":"declared","actor":"Ann","text":"declared sev1: Checkout errors"},)"
            R"({"time":3,"kind":"update","actor":"Ann","text":"status investigating to identified"},)"
            R"({"time":4,"kind":"update","actor":"Ann","text":"status identified to monitoring"},)"
            R"({"time":12,"kind":"update","actor":"Ann","text":"status monitoring to resolved"}])");
}

// Pins the order of the keys as well as their values. An empty alert list is written as [], while
// the two timelines are left out when empty and follow the alert ids when they hold entries.
TEST(Incident, JSONAndMessage) {
  Incident inc = base();
  EXPECT_EQ(platform::json::encode(platform::json::Ordered(inc)),
            R"({"id":"inc1","title":"Checkout errors","severity":"sev2","status":"investigating","lead":"u1",)"
            R"("comms":"","summary":"","postmortem":"","public":false,"created":1799999400,"resolved":0,)"
            R"("alertIds":[]})");
  inc.Timeline.push_back(Event{5, "comment", "Ann", "hi"});
  EXPECT_TRUE(platform::json::encode(platform::json::Ordered(inc))
                  .ends_with(R"("alertIds":[],"timeline":[{"time":5,"kind":"comment","actor":"Ann","text":"hi"}]})"));
  inc.PublicTimeline.push_back(Event{6, "update", "Ann", "ho"});
  EXPECT_TRUE(platform::json::encode(platform::json::Ordered(inc))
                  .ends_with(R"("text":"hi"}],"publicTimeline":[{"time":6,"kind":"update","actor":"Ann","text":"ho"}]})"));

  inc.Severity = "sev1";
  EXPECT_EQ(announcementMessage(inc, "incident declared"), "[SEV1] Checkout errors: incident declared");
  EXPECT_EQ(noteSeverity("sev1"), "critical");
  EXPECT_EQ(noteSeverity("sev2"), "warning");
  // The least severity is where the two mappings part: it gives an empty severity here and "info"
  // from routingSeverity below.
  EXPECT_EQ(noteSeverity("sev3"), "");
  // The channels' rules choose by a severity for every incident.
  EXPECT_EQ(routingSeverity("sev1"), "critical");
  EXPECT_EQ(routingSeverity("sev2"), "warning");
  EXPECT_EQ(routingSeverity("sev3"), "info");
}

using platform::json::Value;

// A real incidents area over a temporary store, with its announcements collected in a list. The
// members are built in the order they are declared, and incidents_ is handed the store, clock,
// access and alerts, so it has to come after them.
class IncidentLimits : public ::testing::Test {
 protected:
  // Counts the stored documents directly, not through the area, so an incident left behind by a
  // refused declaration would be noticed.
  int64_t incidentCount() { return testsupport::count(store_->db(), "SELECT COUNT(*) FROM docs WHERE kind='incident'"); }
  // The raw stored text, or empty when there is none. Compared before and after a refusal, it
  // shows a change to any part of the record.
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
  // Puts the value under test in one field and leaves the others valid. The title falls back to
  // "t" because a blank title is refused before sizes are looked at. The empty severity is
  // accepted.
  const auto declare = [this](const std::string& field, const std::string& value) {
    return incidents_.DeclareIncident(field == "title" ? value : "t", "", field == "summary" ? value : "",
                                      field == "lead" ? value : "", "Ann", {});
  };
  // Sets just the named field; the rest stay absent from the patch, so a refusal can come from
  // that field alone.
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
    // The operation is shown by its number: 0 declare, 1 update, 2 comment. It is needed because
    // "title", "summary" and "lead" are tested under two operations.
    SCOPED_TRACE(std::string(c.field) + " of " + std::to_string(static_cast<int>(c.op)));
    // One 'a' is one byte, so the string's length is its size in bytes: for a title, 1024 is taken
    // and 1025 refused.
    const std::string fits(c.limit, 'a');
    const std::string over(c.limit + 1, 'a');
    const std::string refusal = std::string(c.field) + " is longer than " + std::to_string(c.limit) + " bytes";
    // A new incident for each case, made before the counts below are taken so that it is part of
    // them and not mistaken for something the refused call stored.
    auto existing = incidents_.DeclareIncident("before", "", "", "", "Ann", {});
    ASSERT_TRUE(existing);
    const std::string id = existing->ID;
    const int64_t incidents = incidentCount();
    const std::string body = storedBody(id);
    const size_t entries = store_->events("incident", id).size();
    // Drops whatever the declaration above announced, so the list can be expected empty after the
    // refusal.
    announced_.clear();

    // The calls return different types on success. Mapping the incident away leaves a plain
    // status, so one set of checks serves the three operations.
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
      // A body that is missing or can't be parsed becomes an empty value, so the comparison below
      // fails with a message and the test doesn't read a result that isn't there.
      const Value stored = platform::json::parseFirst(storedBody(made->ID)).value_or(Value());
      EXPECT_EQ(stored[c.field], fits);
    } else if (c.op == Op::update) {
      auto changed = update(id, c.field, fits);
      ASSERT_TRUE(changed) << changed.error().message;
      // A note isn't a field of the incident; it is found in the last timeline entry. With no
      // change beside it, the entry is ": " and the note, so the stored text is two bytes longer
      // than the limit on the note itself.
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
  // Above the 65536 bytes allowed for a summary, a note and a comment, so each call below has two
  // reasons to be refused and the message shows which was checked first.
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
  // An unknown id is reported as not found even though the text is too long as well.
  auto missing = incidents_.CommentIncident("nope", "Ann", longText);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotFound());
}

// Each kind of change, with and without a note posted on the status page,
// against what the incident's public timeline gains: the declaration and
// status changes always, a note or comment only when posted, never a role,
// a rename, a severity change or a name the system adds.
class PublicTimeline : public IncidentLimits {
 protected:
  // Gives the ids used as lead and comms real names. Without these users the internal entries
  // would carry no name, and the checks that none reaches the public timeline would prove nothing.
  void SetUp() override {
    ASSERT_TRUE(store_->db().exec(
        "INSERT INTO users (id, name, email, hash, role, created) VALUES "
        "('u-ann', 'Ann Admin', 'ann@example.com', 'h', 'admin', 1), ('u-bob', 'Bob Member', 'bob@example.com', 'h', "
        "'user', 1)"));
  }
  // Kind and text of the entries as the area returns them, whether stored as public or derived
  // from an older timeline.
  std::vector<std::string> publicTexts(const std::string& id) {
    std::vector<std::string> out;
    for (const Event& e : incidents_.publicEntries(id)) out.push_back(e.Kind + " " + e.Text);
    return out;
  }
};

TEST_F(PublicTimeline, EachKindOfChangeAndItsFlag) {
  struct Case {
    const char* name;
    // Takes the id when called, because the table is built before the incident of its case is
    // declared.
    std::function<platform::Status(const std::string& id)> change;
    std::vector<std::string> added;  // the public entries it adds
  };
  // Turns a request body into a change to run later. The body is kept as a pointer, which holds
  // because the cases pass string literals. A body that doesn't decode comes back as a failed
  // status and so fails its case.
  const auto patch = [this](const char* body) {
    return [this, body](const std::string& id) -> platform::Status {
      auto p = platform::json::decodeAs<IncidentPatch>(body);
      if (!p) return tl::unexpected(p.error());
      return incidents_.UpdateIncident(id, "Ann Admin", *p).map([](const Incident&) {});
    };
  };
  // The same for comments. A posted comment appears publicly as kind "update", not "comment".
  const auto comment = [this](const char* text, bool onStatusPage) {
    return [this, text, onStatusPage](const std::string& id) {
      return incidents_.CommentIncident(id, "Ann Admin", text, onStatusPage);
    };
  };
  const Case cases[] = {
      {"status alone", patch(R"({"status":"identified"})"), {"update status investigating to identified"}},
      {"status with an internal note", patch(R"({"status":"identified","note":"Bob Member is on it"})"),
       {"update status investigating to identified"}},
      {"status with a public note", patch(R"({"status":"identified","note":"A fix is rolling out","notePublic":true})"),
       {"update status investigating to identified: A fix is rolling out"}},
      {"a public note alone", patch(R"({"note":"Still looking","notePublic":true})"), {"update Still looking"}},
      {"an internal note alone", patch(R"({"note":"ask Bob Member"})"), {}},
      {"roles with a public note", patch(R"({"lead":"u-bob","comms":"u-bob","note":"handing over","notePublic":true})"),
       {"update handing over"}},
      {"roles alone", patch(R"({"lead":"u-bob","comms":"u-ann"})"), {}},
      {"a rename", patch(R"({"title":"Checkout down for Bob Member"})"), {}},
      {"severity alone", patch(R"({"severity":"sev1"})"), {}},
      {"severity and status", patch(R"({"severity":"sev1","status":"monitoring"})"),
       {"update status investigating to monitoring"}},
      {"made public", patch(R"({"public":true})"), {}},
      {"a flag without a note", patch(R"({"notePublic":true})"), {}},
      {"an internal comment", comment("Bob Member restarted it", false), {}},
      {"a public comment", comment("We restarted the service", true), {"update We restarted the service"}},
      {"resolved", patch(R"({"status":"resolved"})"), {"update status investigating to resolved"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared with a lead so that there is a name to keep off the public timeline from the start,
    // and anew for each case so that no entries carry over.
    auto inc = incidents_.DeclareIncident("Checkout errors", "sev2", "", "u-bob", "Ann Admin", {});
    ASSERT_TRUE(inc) << inc.error().message;
    std::vector<std::string> want = {"declared declared sev2: Checkout errors"};
    EXPECT_EQ(publicTexts(inc->ID), want) << "the declaration, not the lead";
    ASSERT_TRUE(c.change(inc->ID));
    want.insert(want.end(), c.added.begin(), c.added.end());
    // Compares the whole list, so an entry too many fails as surely as one that is missing.
    EXPECT_EQ(publicTexts(inc->ID), want);
    for (const Event& e : incidents_.publicEntries(inc->ID)) {
      EXPECT_EQ(e.Actor, "Ann Admin") << "who wrote it stays on the entry for the console";
    }
  }
}

// An incident stored before its public entries were kept shows what its
// own timeline gives of its declaration and status changes; its first public
// entry brings those along, once.
TEST_F(PublicTimeline, AnOlderIncidentKeepsItsDeclarationAndStatusChanges) {
  // Written straight to the store along with its events. Going through DeclareIncident would store
  // public entries too, and the incident would no longer be an older one.
  Incident old = base();
  old.Status = "identified";
  old.Public = true;
  ASSERT_TRUE(store_->put("incident", old.ID, old));
  store_->addEvent("incident", old.ID, "declared", "Ann Admin", "declared sev2: Checkout errors", kNow - 600);
  store_->addEvent("incident", old.ID, "role", "Ann Admin", "lead: Bob Member", kNow - 600);
  // One entry that mixes a status change with names and a note: the public text must stop at the
  // first "; ".
  store_->addEvent("incident", old.ID, "update", "Ann Admin",
                   "status investigating to identified; lead: Bob Member; comms: Bob Member: handing over", kNow - 300);
  store_->addEvent("incident", old.ID, "comment", "Bob Member", "on it", kNow - 200);
  const std::vector<std::string> before = {"declared declared sev2: Checkout errors",
                                           "update status investigating to identified"};
  // At this point nothing has been stored under the public scope, so these two are worked out from
  // the internal timeline on reading.
  EXPECT_EQ(publicTexts(old.ID), before);

  // The first public entry. Once it is stored, the public timeline is no longer empty, so the two
  // older entries have to be stored ahead of it or they would vanish from view.
  ASSERT_TRUE(incidents_.CommentIncident(old.ID, "Ann Admin", "We found the cause", true));
  std::vector<std::string> want = before;
  want.push_back("update We found the cause");
  EXPECT_EQ(publicTexts(old.ID), want);
  IncidentPatch p;
  p.Status = "resolved";
  // The note isn't marked public, so the entry gains the status change without it.
  p.Note = "thanks Bob Member";
  ASSERT_TRUE(incidents_.UpdateIncident(old.ID, "Ann Admin", p));
  want.push_back("update status identified to resolved");
  EXPECT_EQ(publicTexts(old.ID), want) << "the older entries are brought along once";
  // Counted in the store itself: two entries brought along, the comment and the resolution make
  // four. Copying the older ones again on the second change would give six.
  EXPECT_EQ(store_->events(std::string(kPublicScope), old.ID).size(), want.size());
}

}  // namespace
}  // namespace tolvern
