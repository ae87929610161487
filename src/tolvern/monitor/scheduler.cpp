// The monitor worker: the pass over due monitors and the rows a monitor owns.
#include "tolvern/server/server.h"

namespace tolvern {

// The one-second pass of the monitor worker. Until monitors can be defined
// there is nothing due.
void Server::runDueMonitors(Time) {}

void Server::deleteMonitorData(const std::string& id) {
  ResolveAlertKey("monitor:" + id, "monitor deleted");
  (void)st_->db().exec("DELETE FROM mstate WHERE monitor_id=?", id);
  (void)st_->db().exec("DELETE FROM checks WHERE monitor_id=?", id);
  (void)st_->db().exec("DELETE FROM daily WHERE monitor_id=?", id);
}

}  // namespace tolvern
