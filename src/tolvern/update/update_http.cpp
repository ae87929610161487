// The update operations of Server: the status and install endpoints, the
// updater's configuration and the automatic loop, all handed to the area's
// `Updates`.
#include "tolvern/api/reply.h"
#include "tolvern/server/server.h"

namespace tolvern {

using platform::http::Request;
using platform::http::Response;

UpdateSettings Server::updateSettings() {
  return UpdateSettings{opts_.Version, opts_.AutoUpdate, opts_.UpdateServer, opts_.UpdateRepo, opts_.DataDir,
                        opts_.Restart, [this] { return now(); }, {}};
}

vastra::selfupdate::Config Server::updateConfig() const { return upd_.config(); }

void Server::RunAutoUpdate(const vastra::selfupdate::Context& ctx) { upd_.runAuto(ctx); }

void Server::startAutoUpdate() { upd_.startAuto(); }

Reply Server::updateStatus(const Request& req, Response&, const User&) {
  return platform::json::Ordered(upd_.status(req.query("fresh") == "1"));
}

// {"ok":true} once the pass has started; the console then follows it
// through the status.
Reply Server::updateApply(const Request&, Response&, const User&) { return upd_.apply(); }

}  // namespace tolvern
