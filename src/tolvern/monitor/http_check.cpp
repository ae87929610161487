// The http check's settings, its response rules and the probe that follows
// redirects hop by hop (http_check.h).
#include "tolvern/monitor/http_check.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>
#include <vector>

#include "platform/http_client.h"
#include "platform/text.h"
#include "platform/url.h"
#include "tolvern/api/errors.h"
#include "tolvern/api/limits.h"

namespace tolvern {

namespace {

using platform::Status;
using platform::json::Value;

// The default User-Agent. HttpProbe::send leaves it out when the monitor's headers already name
// one, in whatever letter case.
constexpr std::string_view kUserAgent = "Tolvern-Monitor/1";

constexpr std::array<std::string_view, 7> kMethods = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};

// The headers the client writes itself: a second one would make the
// request's framing ambiguous, or ask for what the client does not do.
constexpr std::array<std::string_view, 10> kOwnedHeaders = {
    "Host", "Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive", "Proxy-Connection",
    "TE",   "Trailer",        "Upgrade",           "Expect"};

bool equalsASCIIFold(std::string_view a, std::string_view b) {
  return platform::asciiLower(a) == platform::asciiLower(b);
}

// Returns a pointer into `words` itself, so the table must outlive the result, and the caller gets
// the table's spelling rather than the one typed. Null when nothing matches.
template <size_t N>
const std::string_view* findFold(const std::array<std::string_view, N>& words, std::string_view w) {
  for (const auto& x : words) {
    if (equalsASCIIFold(x, w)) return &x;
  }
  return nullptr;
}

// The headers as given: a list of {"name", "value"}, or an object of names
// and values (repeats kept in order); nullopt for anything else.
std::optional<std::vector<HeaderField>> readHeaders(const Value& v) {
  std::vector<HeaderField> out;
  if (v.is_null()) return out;
  if (v.is_object()) {
    for (const auto& [name, value] : v.items()) {
      if (!value.is_string()) return std::nullopt;
      out.push_back({name, value.get<std::string>()});
    }
    return out;
  }
  if (!v.is_array()) return std::nullopt;
  for (const Value& item : v) {
    if (!item.is_object()) return std::nullopt;
    HeaderField h;
    if (!platform::json::decodeValue(item, h)) return std::nullopt;
    out.push_back(std::move(h));
  }
  return out;
}

// Checks one header for validateHTTPSettings. The name is checked before the value, so a header
// with both wrong is reported by its name.
Status checkHeader(const HeaderField& h) {
  const std::string quoted = platform::quote(h.name);
  if (h.name.size() > limits::kName || !platform::http::validHeaderName(h.name)) {
    return tl::unexpected(errors::badHeader(quoted, "is not a valid header name"));
  }
  // Authorization comes from the Auth fields or from credentials in a URL, and HttpProbe adds it
  // by origin. A custom header would go out on every hop, whatever the origin.
  if (equalsASCIIFold(h.name, "Authorization")) return errors::kHeaderAuthorization.unexpected();
  // The refusal uses the table's spelling: a header typed as "content-length" is reported as
  // "Content-Length".
  if (const auto* owned = findFold(kOwnedHeaders, h.name)) {
    return tl::unexpected(errors::badHeader(std::string(*owned), "is set by the client itself"));
  }
  if (!platform::http::validHeaderValue(h.value)) {
    return tl::unexpected(errors::badHeader(quoted, "holds a line break or a zero byte in its value"));
  }
  if (h.value.size() > kMaxHeaderValue) {
    return tl::unexpected(
        errors::badHeader(quoted, "has a value longer than " + std::to_string(kMaxHeaderValue) + " bytes"));
  }
  return {};
}

// RFC 6901 as validation needs it: empty (no assertion) or "/" tokens, "~"
// only in "~0" and "~1".
bool validPointer(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '~' && (i + 1 == p.size() || (p[i + 1] != '0' && p[i + 1] != '1'))) return false;
  }
  return true;
}

// Whether the target names a user or a password; false for a target that
// does not parse (its own rule refuses it).
bool targetHasCredentials(const std::string& target) {
  auto taken = platform::takeCredentials(target);
  return taken && taken->present;
}

}  // namespace

void to_json(platform::json::Ordered& j, const HeaderField& h) {
  platform::json::Writer w(j);
  w.field("name", h.name).field("value", h.value);
}

void readJSON(platform::json::Reader& r, HeaderField& h) { r.field("name", h.name).field("value", h.value); }

// Normalises the fields in place while checking them, and stops at the first refusal. A refused
// monitor may therefore be partly rewritten and should not be stored.
Status validateHTTPSettings(Monitor& m) {
  m.Method = platform::asciiUpper(platform::trimSpace(m.Method));
  if (!m.Method.empty() && findFold(kMethods, m.Method) == nullptr) return errors::kHTTPMethod.unexpected();
  const bool head = m.Method == "HEAD";

  auto headers = readHeaders(m.Headers);
  if (!headers) return errors::kHeadersShape.unexpected();
  if (headers->size() > kMaxHeaders) return errors::kTooManyHeaders.unexpected();
  for (const HeaderField& h : *headers) {
    if (auto ok = checkHeader(h); !ok) return ok;
  }
  // Either accepted shape is stored as a list: {"X-A": "1"} becomes [{"name": "X-A", "value":
  // "1"}]. No headers at all is stored as null.
  m.Headers = headers->empty() ? Value() : Value(*headers);

  if (head && !m.Body.empty()) return errors::kHeadBody.unexpected();
  if (auto ok = limits::checkLength("body", m.Body, limits::kText); !ok) return ok;

  m.Auth = platform::asciiLower(platform::trimSpace(m.Auth));
  // Fields the chosen kind does not use are cleared, so that a stale user or secret does not stay
  // in the stored monitor after the kind changes.
  if (m.Auth.empty()) {
    m.AuthUser.clear();
    m.AuthSecret.clear();
  } else if (m.Auth == "basic") {
    // Basic needs a user but accepts an empty password. The pair is sent as "user:password" and
    // split at the first colon, so a colon in the user would move part of the name into the
    // password.
    if (m.AuthUser.empty()) return errors::kAuthUser.unexpected();
    if (m.AuthUser.find(':') != std::string::npos) return errors::kAuthUserColon.unexpected();
  } else if (m.Auth == "bearer") {
    m.AuthUser.clear();
    if (m.AuthSecret.empty()) return errors::kBearerToken.unexpected();
  } else {
    return errors::kAuthKind.unexpected();
  }
  // runHTTPCheck puts a bearer token into the header exactly as it stands, so the token has to
  // meet the same rule as a header value.
  if (!platform::http::validHeaderValue(m.AuthUser) || !platform::http::validHeaderValue(m.AuthSecret)) {
    return errors::kAuthSecretLine.unexpected();
  }
  // runHTTPCheck prefers credentials in the target to the Auth fields, so with both set the Auth
  // fields would have no effect.
  if (!m.Auth.empty() && targetHasCredentials(m.Target)) return errors::kAuthAndURLUser.unexpected();
  if (auto ok = limits::checkLengths(
          {{"authUser", m.AuthUser, limits::kName}, {"authSecret", m.AuthSecret, limits::kTarget}});
      !ok) {
    return ok;
  }

  // A response to HEAD carries no body, so a keyword or a JSON rule would have nothing to judge.
  if (head && !m.Keyword.empty()) return errors::kHeadKeyword.unexpected();
  if (m.JSONPointer.empty()) {
    m.JSONMatch.clear();
    m.JSONValue.clear();
  } else {
    if (head) return errors::kHeadJSON.unexpected();
    if (!validPointer(m.JSONPointer)) return errors::kJSONPointer.unexpected();
    m.JSONMatch = platform::asciiLower(platform::trimSpace(m.JSONMatch));
    // The default is written out, so a stored monitor with a pointer holds "equals" or "exists"
    // here, never an empty mode.
    if (m.JSONMatch.empty()) m.JSONMatch = "equals";
    if (m.JSONMatch != "equals" && m.JSONMatch != "exists") return errors::kJSONMatch.unexpected();
    if (m.JSONMatch == "exists") m.JSONValue.clear();
  }
  if (auto ok = limits::checkLengths(
          {{"jsonPointer", m.JSONPointer, limits::kKeyword}, {"jsonValue", m.JSONValue, limits::kKeyword}});
      !ok) {
    return ok;
  }

  if (m.MaxResponseMs < 0) return errors::kMaxResponseMs.unexpected();
  const int64_t timeoutMs = std::chrono::duration_cast<std::chrono::milliseconds>(m.timeout()).count();
  // A limit at or above the timeout could not be exceeded by an answer that arrives in time. With
  // a timeout of 10000 ms the highest limit accepted is 9999; 0 switches the rule off.
  if (m.MaxResponseMs >= timeoutMs) return tl::unexpected(errors::responseLimitOverTimeout(timeoutMs));
  return {};
}

// Takes the values from a default-constructed Monitor, so the defaults are defined in one place. A
// new http setting has to be added to this list too. Target, Expect, Keyword and AllowPrivate are
// left as they are.
void clearHTTPSettings(Monitor& m) {
  const Monitor defaults;
  m.Method = defaults.Method;
  m.Headers = defaults.Headers;
  m.Body = defaults.Body;
  m.Auth = defaults.Auth;
  m.AuthUser = defaults.AuthUser;
  m.AuthSecret = defaults.AuthSecret;
  m.FollowRedirects = defaults.FollowRedirects;
  m.KeywordIgnoreCase = defaults.KeywordIgnoreCase;
  m.KeywordAbsent = defaults.KeywordAbsent;
  m.JSONPointer = defaults.JSONPointer;
  m.JSONMatch = defaults.JSONMatch;
  m.JSONValue = defaults.JSONValue;
  m.MaxResponseMs = defaults.MaxResponseMs;
}

std::optional<std::string> keywordFailure(std::string_view body, const Monitor& m) {
  if (m.Keyword.empty()) return std::nullopt;
  bool found = false;
  if (m.KeywordIgnoreCase) {
    // Folds ASCII letters and nothing else: "ERROR" matches "error", but "É" does not match "é".
    // Comparing in place avoids a lower-case copy of the body.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    found = std::search(body.begin(), body.end(), m.Keyword.begin(), m.Keyword.end(),
                        [&](char a, char b) { return lower(a) == lower(b); }) != body.end();
  } else {
    found = body.find(m.Keyword) != std::string_view::npos;
  }
  if (m.KeywordAbsent && found) return "the page contains " + platform::quote(m.Keyword);
  if (!m.KeywordAbsent && !found) return "the page doesn't contain " + platform::quote(m.Keyword);
  return std::nullopt;
}

// `cut` changes only the wording when parsing fails: a body that filled the reading window may
// have been valid JSON further on.
std::optional<std::string> jsonFailure(std::string_view body, bool cut, const Monitor& m) {
  if (m.JSONPointer.empty()) return std::nullopt;
  auto doc = platform::json::parseFirst(body);
  if (!doc) return cut ? "the body is not JSON (only its first MiB is read)" : "the body is not JSON";
  // The pointer's syntax was checked when the monitor was saved; the
  // library's exceptions stay here all the same.
  try {
    const Value::json_pointer pointer(m.JSONPointer);
    if (!doc->contains(pointer)) return "the JSON has no value at " + m.JSONPointer;
    // A null at the pointer counts as a value, so "exists" passes for it.
    if (m.JSONMatch == "exists") return std::nullopt;
    const Value& got = doc->at(pointer);
    bool equal = false;
    // A string is compared with the expected text as typed, without quotes: up matches "up" in the
    // document, while an expected value typed with its quotes does not.
    if (got.is_string()) {
      equal = got.get_ref<const std::string&>() == m.JSONValue;
    } else {
      // Other values are compared as JSON, not as text, so 1.0 equals 1 and the order of an
      // object's keys does not matter. Expected text that is not JSON is discarded without an
      // exception and equals nothing, which makes the check fail.
      const nlohmann::json want = nlohmann::json::parse(m.JSONValue, nullptr, /*allow_exceptions=*/false);
      equal = !want.is_discarded() && want == nlohmann::json(got);
    }
    if (equal) return std::nullopt;
    return "the value at " + m.JSONPointer + " is " + platform::clipUTF8(platform::json::encode(got), limits::kName) +
           ", expected " + platform::quote(m.JSONValue);
  } catch (const nlohmann::json::exception& e) {
    return "the JSON pointer " + platform::quote(m.JSONPointer) + " cannot be read: " + e.what();
  }
}

std::optional<std::string> responseTimeFailure(int64_t ms, int64_t limitMs) {
  // The limit itself still passes: with a limit of 500, 500 ms is fine and 501 ms fails.
  if (limitMs <= 0 || ms <= limitMs) return std::nullopt;
  return "response time " + std::to_string(ms) + " ms over the limit of " + std::to_string(limitMs) + " ms";
}

// Just the statuses that send the client to another URL. 300 and 304 are not among them, so they
// are judged by the expected range like an ordinary answer.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A POST answered with 301 or 302 continues as GET, while a PUT stays a PUT. 303 turns everything
// but HEAD into GET; 307 and 308 keep the method, and follow then keeps the body as well.
std::string methodAfterRedirect(int status, const std::string& method) {
  if (status == 303 && method != "HEAD") return "GET";
  if ((status == 301 || status == 302) && method == "POST") return "GET";
  return method;
}

namespace {

using Done = std::function<void(std::optional<std::string>)>;
using Clock = std::chrono::steady_clock;

// One check, hop by hop. Alive while a request of it is in flight (each
// callback holds it).
struct HttpProbe : std::enable_shared_from_this<HttpProbe> {
  // A copy, so the probe does not depend on the caller's monitor while requests are in flight.
  Monitor m;
  StatusRange range;
  ClientFor clientFor;
  Done done;
  // Set once for the whole chain: the response time judged at the end includes every redirect, and
  // the deadline is counted from here.
  Clock::time_point started = Clock::now();
  Clock::time_point deadline;
  std::string targetHost;     // where allowPrivate reaches internal addresses
  std::string origin;         // the target without its credentials: where they may go
  std::string authorization;  // the Authorization header for the origin; empty for none
  std::string url;            // of this hop
  std::string method;
  std::string body;
  int hops = 0;

  // The failure of this hop: a later hop names where it went.
  void fail(const std::string& why) {
    if (hops == 0) return done(why);
    done("redirected to " + platform::redactURL(url) + ": " + why);
  }

  void send() {
    platform::http::ClientRequest req;
    req.method = method;
    req.url = url;
    req.body = body;
    // Decided anew for each hop, since a redirect can leave the origin and a later one can return
    // to it.
    const bool home = platform::sameOrigin(url, origin);
    bool agent = false;
    for (auto& [name, value] : m.headerList()) {
      if (!home && equalsASCIIFold(name, "Cookie")) continue;
      agent = agent || equalsASCIIFold(name, "User-Agent");
      req.headers.emplace_back(std::move(name), std::move(value));
    }
    if (!agent) req.headers.emplace(req.headers.begin(), "User-Agent", std::string(kUserAgent));
    if (home && !authorization.empty()) req.headers.emplace_back("Authorization", authorization);
    // The hops share one time budget: if 7 of 10 seconds have gone, this hop gets 3. The floor of
    // 1 ms keeps a spent budget from becoming a zero or negative timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    req.timeout = std::max(left, std::chrono::milliseconds(1));
    // The body is kept only when a keyword or JSON rule will read it.
    const bool wantBody = !m.Keyword.empty() || !m.JSONPointer.empty();
    req.keepBody = wantBody ? kBodyWindow : 0;
    req.partialBody = true;  // a read that fails midway ends the reading; what came is judged
    // The operator's allowPrivate covers the host they typed, not one a
    // redirect names.
    auto here = platform::parseURL(url);
    const bool allowPrivate = m.AllowPrivate && here && platform::equalFold(here->host, targetHost);
    clientFor(allowPrivate)
        ->send(std::move(req), [self = shared_from_this()](platform::Result<platform::http::ClientResponse> r) {
          self->answered(std::move(r));
        });
  }

  void answered(platform::Result<platform::http::ClientResponse> r) {
    if (!r) return fail(r.error().message);
    const std::string location = r->headers.get("Location");
    // A redirect without a Location, or with following switched off, is judged as the final
    // answer, so a monitor can expect a 301 itself.
    if (m.FollowRedirects && isRedirect(r->status) && !location.empty()) return follow(r->status, location);
    judge(*r);
  }

  void follow(int status, const std::string& location) {
    // Checked before the hop is counted, so exactly kMaxRedirects redirects are followed and the
    // next one fails.
    if (hops == kMaxRedirects) return fail("more than " + std::to_string(kMaxRedirects) + " redirects");
    // Location may be relative, so it is resolved against the URL of the current hop, not against
    // the monitor's target.
    auto next = platform::resolveURL(url, location);
    auto taken = next && platform::isHTTPURL(*next) ? platform::takeCredentials(*next) : std::nullopt;
    if (!taken) {
      return fail("a redirect to " + platform::quote(platform::redactURL(location)) +
                  ", which is not an http:// or https:// URL");
    }
    // From here on fail names the new URL. The refusals above come before this step, so they are
    // reported against the hop that sent the redirect.
    ++hops;
    url = std::move(taken->url);
    if (taken->present) {
      // Credentials in a Location are for the place it names.
      origin = url;
      authorization = "Basic " + platform::base64Encode(taken->user + ":" + taken->password);
    }
    const std::string nextMethod = methodAfterRedirect(status, method);
    // A request that has become a GET must not repeat the original payload.
    if (nextMethod != method) body.clear();
    method = nextMethod;
    send();
  }

  void judge(const platform::http::ClientResponse& res) {
    // Taken before the rules run, so searching or parsing a large body does not count as response
    // time.
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    // Both ends of the range are included. The rules run in the order status, keyword, JSON, time,
    // and the first to fail gives the reported reason.
    if (res.status < range.lo || res.status > range.hi) {
      return fail("status " + std::to_string(res.status) + ", expected " + std::to_string(range.lo) + "-" +
                  std::to_string(range.hi));
    }
    if (auto why = keywordFailure(res.body, m)) return fail(*why);
    if (auto why = jsonFailure(res.body, res.body.size() >= kBodyWindow, m)) return fail(*why);
    if (auto why = responseTimeFailure(ms, m.MaxResponseMs)) return fail(*why);
    done(std::nullopt);
  }
};

}  // namespace

void runHTTPCheck(const Monitor& m, const ClientFor& clientFor, Done done) {
  auto range = parseRange(m.Expect);
  if (!range) return done(range.error().message);
  auto taken = platform::takeCredentials(m.Target);
  if (!taken) return done("the target is not a URL");
  auto probe = std::make_shared<HttpProbe>();
  probe->m = m;
  probe->range = *range;
  probe->clientFor = clientFor;
  probe->done = std::move(done);
  probe->deadline = probe->started + m.timeout();
  auto parts = platform::parseURL(taken->url);
  if (!parts) return done("the target is not a URL");
  probe->targetHost = parts->host;
  // The URL is used without its credentials, which travel in the Authorization header alone and so
  // stay out of the failure texts that quote the URL.
  probe->url = taken->url;
  probe->origin = taken->url;
  probe->method = m.Method.empty() ? "GET" : m.Method;
  probe->body = m.Body;
  if (taken->present) {
    probe->authorization = "Basic " + platform::base64Encode(taken->user + ":" + taken->password);
  } else if (m.Auth == "basic") {
    probe->authorization = "Basic " + platform::base64Encode(m.AuthUser + ":" + m.AuthSecret);
  } else if (m.Auth == "bearer") {
    probe->authorization = "Bearer " + m.AuthSecret;
  }
  // The request's callback holds the probe from here on, so it outlives this function. send calls
  // shared_from_this, which is why the probe has to be owned by a shared_ptr.
  probe->send();
}

}  // namespace tolvern
