// The escalation worker: the pass over open alerts and their policies.
#include "tolvern/server/server.h"

namespace tolvern {

// The five-second pass of the escalation worker. Until alerts exist there is
// nothing to escalate.
void Server::runEscalations(Time) {}

}  // namespace tolvern
