// The server's escalation and on-call members: the five-second pass, one
// step, and who is on call now and next.
#include "tolvern/api/reply.h"
#include "tolvern/oncall/oncall_records.h"
#include "tolvern/server/server.h"

namespace tolvern {

void Server::runEscalations(Time now) {
  escalate(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
}

void Server::escalate(int64_t now) { (void)escalation_.escalate(now); }

void Server::runStep(std::string_view id, int64_t now) { escalation_.runStep(id, now); }

Reply Server::onCallNow(const platform::http::Request&, platform::http::Response&, const User&) {
  // A schedule that does not decode ends the list there: the rows read so far.
  Listing<Schedule> schedules = listOf<Schedule>(*st_, "schedule");
  const int64_t now = unixNow();
  auto nameOf = [this](const std::string& id) -> std::string {
    if (id.empty()) return "";
    auto u = userByID(id);
    return u ? u->Name : "";
  };
  platform::json::Ordered rows = platform::json::Ordered::array();
  for (const Schedule& s : schedules.items) {
    const std::string current = s.OnCall(now);
    rows.push_back(platform::json::Ordered{{"schedule", s.Name},
                                           {"id", s.ID},
                                           {"userId", current},
                                           {"user", nameOf(current)},
                                           {"next", nameOf(s.OnCall(s.oneShiftAfter(now)))}});
  }
  return rows;
}

}  // namespace tolvern
