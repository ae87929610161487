// Incidents through the real executable: declaring from alerts raised
// through the alert API, the patch rules
// with their timeline entries and announcements on the topic "incidents",
// comments, the post-mortem template compared whole, listing, deleting,
// updates of one incident sent at the same time, and texts over their
// limits refused while an announcement over the topic limit arrives clipped.
#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "api_client.h"
#include "database.h"
#include "harness.h"

namespace e2e {
namespace {

using platform::json::Value;

constexpr const char* kURL = "http://ops.example";

class Incidents : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ready());
    Api session(server_, cookie(signIn(server_, kAdminEmail, kAdminPassword)));
    admin_ = std::make_unique<Api>(server_, bearer(newKey(session)));
    adminID_ = json(admin_->get("/api/v1/users"))[0]["id"].get<std::string>();
  }

  Value declare(const std::string& body) {
    auto r = admin_->post("/api/v1/incidents", body);
    EXPECT_EQ(r.status, 200) << body << ": " << r.body;
    return json(r);
  }
  Response patch(const std::string& id, const std::string& body) const {
    return admin_->call("PATCH", "/api/v1/incidents/" + id, body);
  }
  Value timeline(const std::string& id) const {
    Value inc = json(admin_->get("/api/v1/incidents/" + id));
    return inc.contains("timeline") ? inc["timeline"] : Value::array();
  }
  // Title and message of every notification on the topic "incidents".
  std::vector<std::pair<std::string, std::string>> announced() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Value& m : json(admin_->get("/api/v1/topics/incidents/messages")))
      out.emplace_back(m.value("title", ""), m.value("message", ""));
    return out;
  }
  Server server_{{.env = adminEnv({{"TOLVERN_URL", std::string(kURL) + "/"}})}};
  std::unique_ptr<Api> admin_;
  std::string adminID_;
};

TEST_F(Incidents, DeclareLinksTheAlertsThatExist) {
  // Three alerts raised as a script raises them; one already resolved, one
  // already linked to an earlier incident.
  std::map<std::string, std::string> ids;
  for (const char* key : {"a1", "a2", "a3"}) {
    auto r = admin_->post("/api/v1/alerts", std::string(R"({"key":")") + key + R"(","summary":"disk full"})");
    ASSERT_EQ(r.status, 200) << r.body;
    ids[key] = json(r)["id"];
  }
  ASSERT_EQ(admin_->post("/api/v1/alerts", R"({"key":"a2","status":"resolved"})").status, 200);
  const std::string older = declare(R"({"title":"Older","alertIds":[")" + ids["a2"] + R"("]})")["id"];

  // a1 given twice is linked once.
  Value inc = declare(R"({"title":"  Checkout errors ","alertIds":[")" + ids["a1"] + R"(","missing",")" +
                      ids["a2"] + R"(",")" + ids["a1"] + R"("]})");
  const std::string id = inc["id"];
  EXPECT_EQ(inc["title"], "Checkout errors");
  EXPECT_EQ(inc["severity"], "sev2");
  EXPECT_EQ(inc["status"], "investigating");
  EXPECT_EQ(inc["lead"], adminID_) << "the caller leads when no lead is named";
  EXPECT_EQ(inc["alertIds"], Value::array({ids["a1"], ids["a2"]}));
  EXPECT_FALSE(inc.contains("timeline"));

  const struct {
    const char* key;
    std::string incident;
    std::vector<std::string> entries;  // the alert's "incident" entries
  } alerts[] = {
      {"a1", id, {"linked to incident Checkout errors"}},
      {"a2", id, {"linked to incident Older", "linked to incident Checkout errors"}},
      {"a3", "", {}},
  };
  for (const auto& a : alerts) {
    Value alert = json(admin_->get("/api/v1/alerts/" + ids[a.key]));
    EXPECT_EQ(alert["incidentId"], a.incident) << a.key;
    std::vector<std::string> entries;
    for (const Value& e : alert.value("timeline", Value::array())) {
      if (e["kind"] != "incident") continue;
      EXPECT_EQ(e["actor"], "Admin");
      entries.push_back(e["text"]);
    }
    EXPECT_EQ(entries, a.entries) << a.key;
  }
  EXPECT_EQ(json(admin_->get("/api/v1/alerts/" + ids["a2"]))["status"], "resolved") << "linking changes no status";
  EXPECT_EQ(json(admin_->get("/api/v1/incidents/" + older))["alertIds"], Value::array({ids["a2"]}));

  Value got = json(admin_->get("/api/v1/incidents/" + id));
  EXPECT_EQ(got["alertIds"], inc["alertIds"]);
  Value entries = got["timeline"];
  ASSERT_EQ(entries.size(), 2u) << got;
  EXPECT_EQ(entries[0]["kind"], "declared");
  EXPECT_EQ(entries[0]["actor"], "Admin");
  EXPECT_EQ(entries[0]["text"], "declared sev2: Checkout errors");
  EXPECT_EQ(entries[1]["kind"], "role");
  EXPECT_EQ(entries[1]["text"], "lead: Admin");

  auto notes = announced();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1].first, "[Tolvern] Incident: Checkout errors");
  EXPECT_EQ(notes[1].second, "[SEV2] Checkout errors: incident declared\nhttp://ops.example/#incidents");
}

TEST_F(Incidents, DeclarationErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"title":"  "})", "Give the incident a title"},
      {R"({"title":"x","severity":"SEV1"})", "Severity must be sev1, sev2 or sev3"},
      {R"({"title":"x","severity":"sev4"})", "Severity must be sev1, sev2 or sev3"},
      {R"({"title":5})", "Invalid request"},
      {"not json", "Invalid request"},
  };
  for (const auto& [body, message] : cases) {
    auto r = admin_->post("/api/v1/incidents", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(errorOf(r), message) << body;
  }
  EXPECT_EQ(json(admin_->get("/api/v1/incidents")), Value::array()) << "nothing was stored";
}

TEST_F(Incidents, PatchRulesEntriesAndAnnouncements) {
  const std::string id = declare(R"({"title":"Slow API","summary":"p99 up"})")["id"];
  ASSERT_EQ(announced().back().second, "[SEV2] Slow API: p99 up\nhttp://ops.example/#incidents");

  struct Step {
    const char* patch;
    int status;
    const char* result;     // the entry text, or the error; empty: no entry
    const char* announced;  // the topic title of the announcement; empty: none
    bool resolved = false;  // "resolved" is set after the step
  };
  const Step steps[] = {
      {R"({"status":"investigating"})", 200, "", ""},
      {R"({"status":"investigating","note":"still looking"})", 200, ": still looking", "[Tolvern] Incident: Slow API"},
      {R"({"severity":"sev1","status":"identified"})", 200, "severity sev2 to sev1; status investigating to identified",
       "[Tolvern] Incident: Slow API"},
      {R"({"severity":"sev4","status":"resolved"})", 400, "Severity must be sev1, sev2 or sev3", ""},
      {R"({"status":"closed"})", 400, "Status must be investigating, identified, monitoring or resolved", ""},
      {R"({"status":"resolved"})", 200, "status identified to resolved", "[Tolvern] Resolved: Slow API", true},
      {R"({"public":true,"summary":"cache"})", 200, "", "", true},
      {R"({"lead":"","comms":"nobody"})", 200, "lead: ; comms:", "[Tolvern] Resolved: Slow API", true},
      {R"({"status":"monitoring"})", 200, "status resolved to monitoring", "[Tolvern] Incident: Slow API"},
      {R"({"title":" Slow API everywhere "})", 200, "renamed", "[Tolvern] Incident: Slow API everywhere"},
      {R"({"title":7})", 400, "Invalid request", ""},
  };
  size_t entries = timeline(id).size(), notes = announced().size();
  for (const auto& s : steps) {
    SCOPED_TRACE(s.patch);
    auto r = patch(id, s.patch);
    ASSERT_EQ(r.status, s.status) << r.body;
    Value now = timeline(id);
    if (s.status != 200) {
      EXPECT_EQ(errorOf(r), s.result);
    } else {
      EXPECT_FALSE(json(r).contains("timeline"));
      EXPECT_EQ(json(r)["resolved"].get<int64_t>() > 0, s.resolved) << r.body;
    }
    if (*s.result != '\0' && s.status == 200) {
      ASSERT_EQ(now.size(), entries + 1);
      EXPECT_EQ(now.back()["kind"], "update");
      EXPECT_EQ(now.back()["text"], s.result);
    } else {
      EXPECT_EQ(now.size(), entries) << "no entry expected";
    }
    entries = now.size();
    auto after = announced();
    if (*s.announced != '\0') {
      ASSERT_EQ(after.size(), notes + 1);
      EXPECT_EQ(after.back().first, s.announced);
    } else {
      EXPECT_EQ(after.size(), notes) << "no announcement expected";
    }
    notes = after.size();
  }
  Value inc = json(admin_->get("/api/v1/incidents/" + id));
  EXPECT_EQ(inc["severity"], "sev1") << "the refused patch changed nothing";
  EXPECT_EQ(inc["status"], "monitoring");
  EXPECT_EQ(inc["title"], "Slow API everywhere");
  EXPECT_EQ(inc["summary"], "cache");
  EXPECT_EQ(inc["public"], true);

  EXPECT_EQ(patch("nope", "{}").status, 404);
  EXPECT_EQ(errorOf(patch("nope", "{}")), "not found");
}

TEST_F(Incidents, Comments) {
  const std::string id = declare(R"({"title":"Mail delays"})")["id"];
  const size_t notes = announced().size();
  const struct {
    const char* body;
    int status;
    const char* error;
  } cases[] = {
      {R"({"text":"  "})", 400, "Write something"},
      {"garbage", 400, "Write something"},
      {R"({"text":" queue drained "})", 200, ""},
  };
  for (const auto& c : cases) {
    auto r = admin_->post("/api/v1/incidents/" + id + "/comments", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, "{\"ok\":true}\n");
    } else {
      EXPECT_EQ(errorOf(r), c.error) << c.body;
    }
  }
  Value entries = timeline(id);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2]["kind"], "comment");
  EXPECT_EQ(entries[2]["actor"], "Admin");
  EXPECT_EQ(entries[2]["text"], " queue drained ") << "kept as written";
  EXPECT_EQ(announced().size(), notes) << "comments are not announced";
  EXPECT_EQ(admin_->post("/api/v1/incidents/nope/comments", R"({"text":"x"})").status, 404);
}

TEST_F(Incidents, PostmortemTemplateWhole) {
  const std::string done = declare(R"({"title":"Checkout errors","severity":"sev1"})")["id"];
  ASSERT_EQ(admin_->post("/api/v1/incidents/" + done + "/comments", R"({"text":"rolled back"})").status, 200);
  ASSERT_EQ(patch(done, R"({"status":"resolved"})").status, 200);
  const std::string open = declare(R"({"title":"Queue backlog","severity":"sev3"})")["id"];

  // Fixed times: declared on Tue, 03 Mar 2026 14:05:09 UTC, each entry a
  // minute after the one before, resolved 1h23m later.
  Database db(server_);
  for (const auto& id : {done, open}) {
    db.exec("UPDATE docs SET body=json_set(body, '$.created', 1772546709) WHERE kind='incident' AND id='" + id + "'");
    // The internal timeline's entries, numbered apart from the public ones.
    db.exec("UPDATE events SET time = 1772546709 + 60 * ((SELECT COUNT(*) FROM events e WHERE e.scope='incident' AND "
            "e.ref='" + id + "' AND e.id < events.id)) WHERE scope='incident' AND ref='" + id + "'");
  }
  db.exec("UPDATE docs SET body=json_set(body, '$.resolved', 1772551689) WHERE id='" + done + "'");

  const std::string head = "## Summary\n\n\n## Impact\n\n\n## Root cause\n\n\n## Timeline\n\n";
  const std::string tail = "\n## What went well\n\n\n## What went badly\n\n\n## Action items\n\n";
  const std::pair<std::string, std::string> cases[] = {
      {done,
       "# Post-mortem: Checkout errors\n\nSeverity: sev1\nStarted: Tue, 03 Mar 2026 14:05:09 UTC\n"
       "Resolved: Tue, 03 Mar 2026 15:28:09 UTC (1h23m0s)\n\n" +
           head +
           "- 14:05:09  declared sev1: Checkout errors\n- 14:06:09  lead: Admin\n- 14:07:09  rolled back\n"
           "- 14:08:09  status investigating to resolved\n" +
           tail},
      {open,
       "# Post-mortem: Queue backlog\n\nSeverity: sev3\nStarted: Tue, 03 Mar 2026 14:05:09 UTC\n\n" + head +
           "- 14:05:09  declared sev3: Queue backlog\n- 14:06:09  lead: Admin\n" + tail},
  };
  for (const auto& [id, want] : cases) {
    auto r = admin_->post("/api/v1/incidents/" + id + "/postmortem-template", "");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json(r)["template"], want);
  }
  EXPECT_EQ(admin_->post("/api/v1/incidents/nope/postmortem-template", "").status, 404);
}

TEST_F(Incidents, ListNewestFirstAndDelete) {
  std::vector<std::string> ids;
  for (const char* title : {"one", "two", "three"}) ids.push_back(declare(std::string(R"({"title":")") + title + "\"}")["id"]);
  Database db(server_);
  // "two" is the newest; "one" and "three" share a second and keep id order.
  db.exec("UPDATE docs SET body=json_set(body, '$.created', 100) WHERE id IN ('" + ids[0] + "','" + ids[2] + "')");
  db.exec("UPDATE docs SET body=json_set(body, '$.created', 200) WHERE id='" + ids[1] + "'");
  std::vector<std::string> sameSecond = {ids[0], ids[2]};
  std::sort(sameSecond.begin(), sameSecond.end());

  std::vector<std::string> listed;
  for (const Value& inc : json(admin_->get("/api/v1/incidents"))) {
    EXPECT_FALSE(inc.contains("timeline"));
    listed.push_back(inc["id"]);
  }
  EXPECT_EQ(listed, (std::vector<std::string>{ids[1], sameSecond[0], sameSecond[1]}));

  // Deleting needs an administrator.
  ASSERT_EQ(admin_->post("/api/v1/users", R"({"name":"Mo","email":"mo@example.com","password":"member-password"})")
                .status,
            200);
  Api member(server_, cookie(signIn(server_, "mo@example.com", "member-password")));
  EXPECT_EQ(member.call("DELETE", "/api/v1/incidents/" + ids[1]).status, 403);

  auto r = admin_->call("DELETE", "/api/v1/incidents/" + ids[1]);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_EQ(admin_->get("/api/v1/incidents/" + ids[1]).status, 404);
  EXPECT_EQ(admin_->call("DELETE", "/api/v1/incidents/" + ids[1]).status, 404);
  EXPECT_EQ(json(admin_->get("/api/v1/incidents")).size(), 2u);
  EXPECT_EQ(db.texts("SELECT COUNT(*) FROM events WHERE scope='incident' AND ref='" + ids[1] + "'"),
            std::vector<std::string>{"2"})
      << "the timeline outlives the incident";
  EXPECT_EQ(db.texts("SELECT COUNT(*) FROM events WHERE scope='incident-public' AND ref='" + ids[1] + "'"),
            std::vector<std::string>{"1"})
      << "and so does its public one";
}

TEST_F(Incidents, SimultaneousPatchesAllApply) {
  const std::string id = declare(R"({"title":"Race"})")["id"];
  const char* statuses[] = {"identified", "monitoring"};
  for (int round = 0; round < 6; ++round) {
    const std::string n = std::to_string(round);
    const std::string severity = round % 2 == 0 ? "sev1" : "sev3";
    const std::string lead = round % 2 == 0 ? "" : adminID_;
    const std::string comms = round % 2 == 0 ? adminID_ : "";
    const std::vector<std::string> bodies = {
        R"({"severity":")" + severity + "\"}",
        R"({"status":")" + std::string(statuses[round % 2]) + "\"}",
        R"({"lead":")" + lead + "\"}",
        R"({"comms":")" + comms + "\"}",
        R"({"title":"Race )" + n + "\"}",
        R"({"summary":"s)" + n + "\"}",
        R"({"postmortem":"p)" + n + "\"}",
        std::string(R"({"public":)") + (round % 2 == 0 ? "true" : "false") + "}",
    };
    const size_t before = timeline(id).size();
    std::atomic<int> ok{0};
    std::vector<std::thread> senders;
    for (const auto& body : bodies)
      senders.emplace_back([&, body] { ok += patch(id, body).status == 200 ? 1 : 0; });
    for (auto& t : senders) t.join();
    ASSERT_EQ(ok.load(), static_cast<int>(bodies.size()));

    Value inc = json(admin_->get("/api/v1/incidents/" + id));
    SCOPED_TRACE("round " + n);
    EXPECT_EQ(inc["severity"], severity);
    EXPECT_EQ(inc["status"], statuses[round % 2]);
    EXPECT_EQ(inc["lead"], lead);
    EXPECT_EQ(inc["comms"], comms);
    EXPECT_EQ(inc["title"], "Race " + n);
    EXPECT_EQ(inc["summary"], "s" + n);
    EXPECT_EQ(inc["postmortem"], "p" + n);
    EXPECT_EQ(inc["public"], round % 2 == 0);
    EXPECT_EQ(inc["timeline"].size(), before + 5) << "one entry per change text, none lost";
  }
}

TEST_F(Incidents, TextsOverTheirLimitsAreRefusedAndALongAnnouncementArrivesClipped) {
  using platform::json::Ordered;
  const std::string title(1024, 't');
  const std::string summary(65536, 's');
  const struct {
    const char* path;  // under /api/v1/incidents, after the id of an incident when it starts with "/"
    const char* method;
    Ordered body;
    const char* error;
  } refused[] = {
      {"", "POST", {{"title", title + "t"}}, "Title is longer than 1024 bytes"},
      {"", "POST", {{"title", "x"}, {"summary", summary + "s"}}, "Summary is longer than 65536 bytes"},
      {"/", "PATCH", {{"postmortem", std::string(65537, 'p')}}, "Postmortem is longer than 65536 bytes"},
      {"/", "PATCH", {{"status", "identified"}, {"note", std::string(65537, 'n')}}, "Note is longer than 65536 bytes"},
      {"/comments", "POST", {{"text", std::string(65537, 'c')}}, "Text is longer than 65536 bytes"},
  };
  const std::string id = declare(R"({"title":"Before"})")["id"];
  const Value before = json(admin_->get("/api/v1/incidents/" + id));
  const size_t notes = announced().size();
  for (const auto& c : refused) {
    std::string path = "/api/v1/incidents";
    if (*c.path == '/') path += "/" + id + (std::string(c.path) == "/" ? "" : c.path);
    auto r = admin_->call(c.method, path, platform::json::encode(c.body));
    EXPECT_EQ(r.status, 400) << c.error;
    EXPECT_EQ(errorOf(r), c.error);
  }
  EXPECT_EQ(json(admin_->get("/api/v1/incidents")).size(), 1u) << "no refused declaration was stored";
  EXPECT_EQ(json(admin_->get("/api/v1/incidents/" + id)), before) << "nor a refused patch or comment";
  EXPECT_EQ(announced().size(), notes);

  // Texts at their limits are taken; the announcement of the declaration
  // ("[SEV2] title: summary" and the link) is longer than a topic message
  // may be, and reaches the topic clipped, never dropped.
  const Value inc = declare(platform::json::encode(Ordered{{"title", title}, {"summary", summary}}));
  EXPECT_EQ(inc["title"], title);
  EXPECT_EQ(inc["summary"], summary);
  ASSERT_EQ(announced().size(), notes + 1);
  const std::string message = announced().back().second;
  const std::string tail = "\u2026 [clipped]\n" + std::string(kURL) + "/#incidents";
  EXPECT_EQ(message.size(), 65536u);
  EXPECT_EQ(message, "[SEV2] " + title + ": " + std::string(65536 - 7 - 1024 - 2 - tail.size(), 's') + tail);
  EXPECT_EQ(admin_->post("/api/v1/incidents/" + inc["id"].get<std::string>() + "/comments",
                         platform::json::encode(Ordered{{"text", std::string(65536, 'c')}}))
                .status,
            200);
}

}  // namespace
}  // namespace e2e
