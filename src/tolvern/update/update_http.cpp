// The update operations of Server: the status and install endpoints, the
// updater's configuration and the automatic loop, all handed to the area's
// `Updates`.
#include "tolvern/api/reply.h"
#include "tolvern/server.h"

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

void Server::updateStatus(const Request& req, Response& res, const User&) {
  writeJSON(res, 200, upd_.status(req.query("fresh") == "1"));
}

void Server::updateApply(const Request&, Response& res, const User&) {
  if (auto started = upd_.apply(); !started) return fail(res, started.error());
  writeJSON(res, 202, okReply());
}

}  // namespace tolvern
