// Alerts, escalation policies and on-call schedules.
#include "tolvern/server.h"

namespace tolvern {

// The five-second pass of the escalation worker. Until alerts exist there is
// nothing to escalate.
void Server::runEscalations(Time) {}

}  // namespace tolvern
