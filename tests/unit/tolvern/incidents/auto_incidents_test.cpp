// Incidents the system declares when a monitor goes down, on a temporary
// store and a fake clock: the severity a monitor's gives, what a change
// leaves of the system's hold on its incident, and the life of one incident
// told step by step as the monitor area tells it (down, up, the periodic
// pass, a person's change), including a restart while it waits to resolve
// and a change of the system's that comes after a person's.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_store.h"
#include "tolvern/incidents/incident.h"
#include "tolvern/incidents/incidents.h"

namespace tolvern {
namespace {

constexpr int64_t kT0 = 1'800'000'000;

TEST(AutomaticIncidents, SeverityOfAMonitor) {
  const struct {
    const char* monitor;
    const char* incident;
  } cases[] = {{"critical", "sev1"}, {"warning", "sev2"}, {"info", "sev3"},
               {"", "sev2"},         {"page", "sev2"},    {"Critical", "sev2"}};
  for (const auto& c : cases) EXPECT_EQ(incidentSeverityOf(c.monitor), c.incident) << c.monitor;
}

TEST(AutomaticIncidents, WhatAChangeLeavesOfTheSystemsHold) {
  struct Case {
    const char* name;
    bool automatic;  // declared by the system
    std::function<void(IncidentPatch&)> patch;
    bool takenOver;
    int64_t resolveAt;  // after the change; before it, 500
  };
  const auto status = [](const char* s) { return [s](IncidentPatch& p) { p.Status = s; }; };
  const Case cases[] = {
      {"the system's own change", true,
       [](IncidentPatch& p) {
         p.Status = "monitoring";
         p.System = IncidentPatch::SystemChange{900};
       },
       false, 900},
      {"a person's status change", true, status("identified"), true, 0},
      {"a person's change to the status the system would set", true, status("monitoring"), true, 0},
      {"a note alone", true, [](IncidentPatch& p) { p.Note = "looking"; }, true, 0},
      {"a lead", true, [](IncidentPatch& p) { p.Lead = "u2"; }, true, 0},
      {"a rename", true, [](IncidentPatch& p) { p.Title = "Shop slow"; }, true, 0},
      {"a silent field", true, [](IncidentPatch& p) { p.Summary = "the database"; }, true, 0},
      {"the public flag", true, [](IncidentPatch& p) { p.Public = false; }, true, 0},
      {"nothing that differs", true,
       [](IncidentPatch& p) {
         p.Status = "investigating";
         p.Summary = "refused";
         p.Public = true;
       },
       false, 500},
      {"an incident a person declared", false, status("identified"), false, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Incident inc;
    inc.ID = "i1";
    inc.Title = "Shop is down";
    inc.Severity = "sev1";
    inc.Status = "investigating";
    inc.Summary = "refused";
    inc.Public = true;
    inc.Auto.ResolveAt = 500;
    if (c.automatic) inc.Auto.MonitorID = "m1";
    IncidentPatch p;
    c.patch(p);
    const Incident before = inc;
    auto entry = applyPatch(inc, p, kT0, [](std::string_view) { return std::string("Bo"); });
    ASSERT_TRUE(entry) << entry.error().message;
    settleAutomatic(inc, before, p, *entry);
    EXPECT_EQ(inc.Auto.TakenOver, c.takenOver);
    EXPECT_EQ(inc.Auto.ResolveAt, c.resolveAt);
  }
}

TEST(AutomaticIncidents, JSON) {
  Incident inc;
  inc.ID = "i1";
  inc.Auto = {"m1", true, 0};
  const std::string json = platform::json::encode(platform::json::Ordered(inc));
  EXPECT_TRUE(json.ends_with(R"("alertIds":[],"automatic":{"monitorId":"m1","takenOver":true,"resolveAt":0}})"))
      << json;
  auto back = platform::json::decodeAs<Incident>(json);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->Auto.MonitorID, "m1");
  EXPECT_TRUE(back->Auto.TakenOver);
  inc.Auto = {};
  EXPECT_EQ(platform::json::encode(platform::json::Ordered(inc)).find("automatic"), std::string::npos)
      << "an incident a person declared shows no hold";
}

// The incidents area alone, told what the monitor area would tell it.
class AutoIncidentFlow : public ::testing::Test {
 protected:
  enum class Op { down, up, pass, person, comment, restart };
  struct Step {
    Op op;
    int64_t at;  // seconds after kT0; the clock is set to it
    // The monitor's incidents afterwards, oldest first: "status" or "status
    // taken-over", and when the newest resolves itself (after kT0; -1: 0).
    std::vector<std::string> incidents;
    int64_t resolveAt = -1;
  };

  // Incidents the system declared for "m1", oldest first.
  std::vector<Incident> ofMonitor() {
    std::vector<Incident> out;
    for (Incident& inc : incidents_->incidents().items) {
      if (inc.Auto.MonitorID == monitor_.ID) out.push_back(std::move(inc));
    }
    std::sort(out.begin(), out.end(), [](const Incident& a, const Incident& b) { return a.Created < b.Created; });
    return out;
  }
  std::vector<std::string> shown() {
    std::vector<std::string> out;
    for (const Incident& inc : ofMonitor()) out.push_back(inc.Status + (inc.Auto.TakenOver ? " taken-over" : ""));
    return out;
  }
  std::string newestID() {
    auto all = ofMonitor();
    return all.empty() ? "" : all.back().ID;
  }
  void raiseAlert() {
    auto r = alerts_.RaiseAlert("monitor:m1", "monitor", "Shop is down", "", "critical", "");
    ASSERT_TRUE(r);
    alertID_ = r->alert.ID;
  }

  void run(const std::vector<Step>& steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step& s = steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      clock_ = kT0 + s.at;
      switch (s.op) {
        case Op::down:
          raiseAlert();
          downSince_ = kT0 + s.at;
          incidents_->MonitorDown(monitor_, "connection refused", alertID_);
          break;
        case Op::up:
          (void)alerts_.ResolveAlertKey("monitor:m1", "monitor");
          incidents_->MonitorUp(monitor_, downSince_, kT0 + s.at);
          break;
        case Op::pass:
          incidents_->runAutoResolve(clock_.clock.now());
          break;
        case Op::person: {
          IncidentPatch p;
          p.Status = "identified";
          ASSERT_TRUE(incidents_->UpdateIncident(newestID(), "Bo Person", p));
          break;
        }
        case Op::comment:
          ASSERT_TRUE(incidents_->CommentIncident(newestID(), "Bo Person", "looking at it"));
          break;
        case Op::restart:
          // A new area over the same store: what waits to resolve is found again.
          incidents_.reset();
          incidents_ = make();
          break;
      }
      EXPECT_EQ(shown(), s.incidents);
      if (!s.incidents.empty()) {
        EXPECT_EQ(ofMonitor().back().Auto.ResolveAt, s.resolveAt < 0 ? 0 : kT0 + s.resolveAt);
      }
    }
  }

  // Kind and text of each entry of the newest incident.
  std::vector<std::string> entries() {
    std::vector<std::string> out;
    for (const Event& e : incidents_->timeline(newestID())) {
      const bool byPerson = e.Kind == "comment" || e.Text.find("to identified") != std::string::npos;
      EXPECT_EQ(e.Actor, byPerson ? "Bo Person" : "system") << e.Text;
      out.push_back(e.Kind + " " + e.Text);
    }
    return out;
  }

  std::unique_ptr<Incidents> make() {
    return std::make_unique<Incidents>(Incidents::Deps{*store_, clock_, access_, alerts_,
                                                       [this](const Note& n) { announced_.push_back(n); }, ""});
  }

  testsupport::TempStore store_{"tolvern-auto-incidents"};
  testsupport::FakeClock clock_{kT0};
  Access access_{{*store_, clock_}};
  Alerts alerts_{{*store_, clock_, [](const Note&) {}, ""}};
  std::vector<Note> announced_;
  std::unique_ptr<Incidents> incidents_ = make();
  const IncidentMonitor monitor_{"m1", "Shop", "critical", true, 600};
  std::string alertID_;
  int64_t downSince_ = 0;
};

// Down opens one incident; a flap adds to it; up moves it to monitoring;
// staying up resolves it; the next fall opens another.
TEST_F(AutoIncidentFlow, FlapsRecoversAndResolvesItself) {
  run({
      {Op::down, 0, {"investigating"}},
      {Op::up, 120, {"monitoring"}, 720},
      {Op::pass, 719, {"monitoring"}, 720},
      // A failure within the time: back to investigating, no second incident.
      {Op::down, 700, {"investigating"}},
      {Op::pass, 720, {"investigating"}},
      {Op::up, 760, {"monitoring"}, 1360},
      // A comment is no change of the incident.
      {Op::comment, 800, {"monitoring"}, 1360},
      {Op::pass, 1359, {"monitoring"}, 1360},
      {Op::pass, 1360, {"resolved"}, -1},
  });
  const Incident inc = ofMonitor().back();
  EXPECT_EQ(inc.Title, "Shop is down");
  EXPECT_EQ(inc.Severity, "sev1");
  EXPECT_TRUE(inc.Public);
  EXPECT_EQ(inc.Summary, "connection refused");
  EXPECT_EQ(inc.Lead, "");
  EXPECT_EQ(inc.Resolved, kT0 + 1360);
  // Both falls' alerts are linked to it, and say so.
  EXPECT_EQ(inc.AlertIDs.size(), 2u);
  for (const std::string& id : inc.AlertIDs) {
    auto alert = alerts_.getWithTimeline(id);
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->IncidentID, inc.ID);
    std::vector<std::string> said;
    for (const Event& e : alert->Timeline) said.push_back(e.Actor + ": " + e.Text);
    EXPECT_EQ(said, (std::vector<std::string>{"monitor: Shop is down", "system: linked to incident Shop is down",
                                              "monitor: resolved"}));
  }
  EXPECT_EQ(entries(), (std::vector<std::string>{
                           "declared declared sev1: Shop is down",
                           "monitor connection refused",
                           "update status investigating to monitoring: up again after 2m0s",
                           "update status monitoring to investigating: down again",
                           "monitor down again: connection refused",
                           "update status investigating to monitoring: up again after 1m0s",
                           "comment looking at it",
                           "update status monitoring to resolved: the monitor stayed up",
                       }));
  std::vector<std::string> notes;
  for (const Note& n : announced_) notes.push_back(n.Status + " " + n.Message);
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "declared [SEV1] Shop is down: connection refused",
                       "update [SEV1] Shop is down: status investigating to monitoring: up again after 2m0s",
                       "update [SEV1] Shop is down: status monitoring to investigating: down again",
                       "update [SEV1] Shop is down: status investigating to monitoring: up again after 1m0s",
                       "resolved [SEV1] Shop is down: status monitoring to resolved: the monitor stayed up",
                   }));

  // Resolved, it is history: the next fall declares another.
  run({{Op::down, 2000, {"resolved", "investigating"}}});
}

// A person's change takes the incident over: the system still writes what
// the monitor does, but changes its status no more and never resolves it.
TEST_F(AutoIncidentFlow, APersonsChangeStopsTheAutomaticResolution) {
  run({
      {Op::down, 0, {"investigating"}},
      {Op::up, 60, {"monitoring"}, 660},
      {Op::person, 100, {"identified taken-over"}},
      {Op::pass, 700, {"identified taken-over"}},
      {Op::down, 800, {"identified taken-over"}},
      {Op::up, 830, {"identified taken-over"}},
      {Op::pass, 5000, {"identified taken-over"}},
  });
  EXPECT_EQ(entries(), (std::vector<std::string>{
                           "declared declared sev1: Shop is down",
                           "monitor connection refused",
                           "update status investigating to monitoring: up again after 1m0s",
                           "update status monitoring to identified",
                           "monitor down again: connection refused",
                           "monitor up again after 30s",
                       }));
}

// A change the system decided on before a person's, arriving after it, is
// dropped whole: no status, no entry, no announcement.
TEST_F(AutoIncidentFlow, TheSystemsLateChangeYieldsToAPersons) {
  run({{Op::down, 0, {"investigating"}}, {Op::person, 10, {"identified taken-over"}}});
  const size_t entries = incidents_->timeline(newestID()).size(), notes = announced_.size();
  IncidentPatch late;
  late.Status = "monitoring";
  late.Note = "up again after 10s";
  late.System = IncidentPatch::SystemChange{kT0 + 610};
  auto got = incidents_->UpdateIncident(newestID(), kSystemActor, late);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Status, "identified");
  EXPECT_EQ(shown(), std::vector<std::string>{"identified taken-over"});
  EXPECT_EQ(ofMonitor().back().Auto.ResolveAt, 0);
  EXPECT_EQ(incidents_->timeline(newestID()).size(), entries);
  EXPECT_EQ(announced_.size(), notes);
}

// Taken over while still down: the recovery leaves the status to people.
TEST_F(AutoIncidentFlow, TakenOverWhileDown) {
  run({
      {Op::down, 0, {"investigating"}},
      {Op::person, 10, {"identified taken-over"}},
      {Op::up, 60, {"identified taken-over"}},
      {Op::pass, 5000, {"identified taken-over"}},
  });
}

// A server restarted while an incident waits to resolve finds it again in
// the stored incidents, at the time it was given.
TEST_F(AutoIncidentFlow, ARestartKeepsTheResolutionTime) {
  run({
      {Op::down, 0, {"investigating"}},
      {Op::up, 60, {"monitoring"}, 660},
      {Op::restart, 100, {"monitoring"}, 660},
      {Op::pass, 659, {"monitoring"}, 660},
      {Op::pass, 661, {"resolved"}},
  });
}

}  // namespace
}  // namespace tolvern
