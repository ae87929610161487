// The configuration resources: channels, monitors, schedules, policies and
// websites, each a kind with the same four routes under "/api/v1/" and its
// plural name. The route table registers the four rows of a kind with the
// kind bound in (api/routes.cpp), so a handler never reads the kind from the
// path.
#pragma once

#include <string_view>

#include "platform/http.h"
#include "tolvern/api/reply.h"

namespace tolvern {

class Server;
struct ResourceKind;

// The kind of that plural name ("channels"); null when there is none.
const ResourceKind* resourceKind(std::string_view plural);

// GET /api/v1/{plural}: every record of the kind.
Reply listResource(Server& s, const ResourceKind& kind, const platform::http::Request& req);
// POST /api/v1/{plural}: a new record from the body.
Reply createResource(Server& s, const ResourceKind& kind, const platform::http::Request& req);
// PUT /api/v1/{plural}/{id}: replaces an existing record.
Reply replaceResource(Server& s, const ResourceKind& kind, const platform::http::Request& req);
// DELETE /api/v1/{plural}/{id}: the record and the data that belongs to it.
Reply deleteResource(Server& s, const ResourceKind& kind, const platform::http::Request& req);

}  // namespace tolvern
