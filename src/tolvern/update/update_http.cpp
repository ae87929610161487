// The update routes (update.h): the status and the start of an
// installation.
#include "tolvern/update/update.h"

#include "tolvern/api/reply.h"

namespace tolvern {

using platform::http::Request;
using platform::http::Response;

Reply Updates::updateStatus(const Request& req, Response&, const User&) {
  return platform::json::Ordered(status(req.query("fresh") == "1"));
}

// {"ok":true} once the pass has started; the console then follows it
// through the status.
Reply Updates::updateApply(const Request&, Response&, const User&) { return apply(); }

}  // namespace tolvern
