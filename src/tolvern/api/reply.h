// The request and reply helpers every handler uses, so that all routes answer
// in one shape: success as a JSON value, failure as {"error": text}.
#pragma once

#include <string>
#include <string_view>

#include "platform/http.h"
#include "platform/json.h"
#include "platform/result.h"

namespace tolvern {

// Request bodies read as JSON are limited to 1 MiB.
inline constexpr size_t kMaxJSONBody = size_t{1} << 20;

// {"ok":true}
const platform::json::Ordered& okReply();

// Writes `value` as JSON with one line feed after it.
void writeJSON(platform::http::Response& res, int status, const platform::json::Ordered& value);
// 400 {"error": message} with the first letter upper-cased.
void bad(platform::http::Response& res, std::string_view message);
// 404 {"error":"not found"} for the not-found error; other errors by kind:
// 401, 403 and 429 for the access check and the throttle, 409 for a clash
// with work under way, 400 otherwise.
void fail(platform::http::Response& res, const platform::Error& err);
// The ok reply without an error, else `fail`.
void fail2(platform::http::Response& res, const platform::Status& status);
// Serves a page compiled into the executable.
void servePage(platform::http::Response& res, std::string_view page);

// Reads the request body as one JSON value into `target`; false when the body
// is empty, longer than 1 MiB, not JSON or of the wrong shape.
template <class T>
bool decode(const platform::http::Request& req, T& target) {
  if (req.bodyTooLarge || req.body.size() > kMaxJSONBody) return false;
  return platform::json::decodeInto(req.body, target).has_value();
}

// The client's address: from the forwarding headers only when `trustProxy`,
// else the host part of the connection's remote address.
std::string realIP(const platform::http::Request& req, bool trustProxy);

}  // namespace tolvern
