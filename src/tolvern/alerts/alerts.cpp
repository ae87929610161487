// The alert operations of the server: thin members over the lifecycle, for
// the monitors, the inbound endpoints, incidents and the alert routes.
#include "tolvern/server/server.h"

namespace tolvern {

platform::Result<Server::RaisedAlert> Server::RaiseAlert(std::string_view key, std::string_view source,
                                                         std::string_view summary, std::string_view detail,
                                                         std::string_view severity, std::string_view policyID) {
  auto raised = alerts_.raise(key, source, summary, detail, severity, policyID);
  if (!raised) return tl::unexpected(raised.error());
  return RaisedAlert{std::move(raised->alert), raised->created};
}

// Callers have nothing to do about a failure; the inbound endpoints, which
// do, use the lifecycle's own result.
void Server::ResolveAlertKey(std::string_view key, std::string_view actor) { (void)alerts_.resolveKey(key, actor); }

platform::Status Server::ResolveAlert(std::string_view id, std::string_view actor) {
  return alerts_.resolve(id, actor);
}

platform::Status Server::AckAlert(std::string_view id, std::string_view actor) { return alerts_.ack(id, actor); }

platform::Status Server::SnoozeAlert(std::string_view id, std::string_view actor, std::chrono::seconds duration) {
  return alerts_.snooze(id, actor, duration);
}

platform::Result<Alert> Server::getAlert(std::string_view id) { return alerts_.get(id); }

std::vector<Alert> Server::listAlerts(std::string_view status, int limit) { return alerts_.list(status, limit); }

}  // namespace tolvern
