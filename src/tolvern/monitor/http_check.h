// The http check beyond one GET: the request a monitor sends (method,
// headers, body, basic or bearer authentication), the redirects it follows,
// and what the answer must show (the status, a keyword present or absent, a
// value at a JSON pointer, a response time). validateHTTPSettings checks and
// completes these settings before a monitor is stored; runHTTPCheck is the
// probe, given a client per hop by probe.cpp; the rules a response is judged
// by are functions of their own, so that their tables are tested apart from
// the network.
//
// Credentials go only where they were meant for: the authentication of the
// monitor, and a user and password in its target, are sent as one
// Authorization header to the target's origin (scheme, host and port) and
// to no other a redirect leads to, and so are the Cookie headers. A target's
// credentials never reach libcurl's URL, so no error text can carry them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/result.h"
#include "tolvern/monitor/monitor.h"

namespace platform::http {
class Client;
}

namespace tolvern {

// One request header as a monitor stores it.
struct HeaderField {
  std::string name;
  std::string value;
};
void to_json(platform::json::Ordered& j, const HeaderField& h);
void readJSON(platform::json::Reader& r, HeaderField& h);

// Redirects followed at most; the next one fails the check.
inline constexpr int kMaxRedirects = 10;
// Request headers a monitor may set, and the size of each value.
inline constexpr size_t kMaxHeaders = 50;
inline constexpr size_t kMaxHeaderValue = 2048;
// The part of a body searched for the keyword and read as JSON.
inline constexpr size_t kBodyWindow = size_t{1} << 20;

// Checks and completes the http settings of `m` in place, in this order:
// the method (any letter case, stored in capitals; empty is GET); the
// headers (an object of names and values becomes the stored list; a name
// must be a token and not one the client owns: Host, Content-Length,
// Transfer-Encoding, Connection, Keep-Alive, Proxy-Connection, TE, Trailer,
// Upgrade, Expect; Authorization goes through auth; a value holds no CR, LF
// or NUL and at most 2 KiB; 50 at most); the body (none with HEAD, 64 KiB);
// auth ("basic" needs a user without a colon, "bearer" a token; with no
// auth the user and secret are cleared, with bearer the user; not beside a
// user or password in the target); keyword and jsonPointer (not with HEAD);
// jsonPointer (RFC 6901: "/" and its tokens, "~" only as "~0" or "~1");
// jsonMatch ("equals" when empty, or "exists"; cleared with the pointer,
// and the value with it unless it is "equals"); maxResponseMs (0, or above
// 0 and below the check's time limit). The first failing rule gives the
// error.
platform::Status validateHTTPSettings(Monitor& m);
// Resets every setting above to its default, for a monitor of another kind.
void clearHTTPSettings(Monitor& m);

// The failure of a body (the first kBodyWindow bytes of it) against the
// keyword: "the page doesn't contain %q", or with keywordAbsent "the page
// contains %q"; compared byte for byte, or without regard to ASCII letter
// case with keywordIgnoreCase. nullopt when it passes or there is no
// keyword.
std::optional<std::string> keywordFailure(std::string_view body, const Monitor& m);

// The failure of a body against the JSON assertion; nullopt when it passes
// or there is none. `cut`: the body went on past what was read. "exists"
// passes for any value at the pointer, null included; "equals" compares a
// string with jsonValue as text, and any other value with jsonValue read as
// JSON (numbers by value, objects whatever the order of their members).
std::optional<std::string> jsonFailure(std::string_view body, bool cut, const Monitor& m);

// "response time 1234 ms over the limit of 1000 ms" when `ms` passes a
// limit above 0; nullopt otherwise.
std::optional<std::string> responseTimeFailure(int64_t ms, int64_t limitMs);

// Whether an answer with `status` is a redirect the check follows (301,
// 302, 303, 307, 308, given a Location).
bool isRedirect(int status);
// The method of the request that follows a redirect: 303 turns every method
// but HEAD into GET, 301 and 302 turn POST into GET, and the others keep it.
// A request whose method changes sends no body.
std::string methodAfterRedirect(int status, const std::string& method);

// The client of one hop: through the address guard with `allowPrivate`, or
// the server's own client.
using ClientFor = std::function<std::shared_ptr<platform::http::Client>(bool allowPrivate)>;

// Runs the check of `m` (its secret opened) and returns at once; `done` gets
// the failure text or nullopt, once, on the thread of the client. The whole
// check, every hop included, stays within m.timeout(). allowPrivate reaches
// internal addresses for the target's own host only: a hop to any other
// host goes through the guard as if it were off, so that what a target
// answers cannot send the check inside the network.
void runHTTPCheck(const Monitor& m, const ClientFor& clientFor, std::function<void(std::optional<std::string>)> done);

}  // namespace tolvern
