// Accounts and access: sessions, the access check, users and API keys.
#include "tolvern/auth.h"

#include "tolvern/api/reply.h"
#include "tolvern/server.h"

namespace tolvern {

using platform::http::Request;
using platform::http::Response;

void to_json(platform::json::Ordered& j, const User& u) {
  j = platform::json::Ordered{{"id", u.ID},       {"name", u.Name},       {"email", u.Email}, {"role", u.Role},
                              {"phone", u.Phone}, {"created", u.Created}, {"topic", u.Topic}};
}

// Until sessions and API keys exist nobody can be authenticated: every
// protected route answers 401.
platform::http::Handler Server::auth(Access, UserHandler) {
  return [](const Request&, Response& res) {
    res.set("WWW-Authenticate", "Basic realm=\"tolvern\"");
    writeJSON(res, 401, platform::json::Ordered{{"error", "sign in or send an API key"}});
  };
}

}  // namespace tolvern
