// Monitors: definitions, the scheduler, probes and results.
#include "tolvern/server.h"

namespace tolvern {

// The one-second pass of the monitor worker. Until monitors can be defined
// there is nothing due.
void Server::runDueMonitors(Time) {}

}  // namespace tolvern
