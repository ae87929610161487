// Where a request comes from (access.h): whether a browser sent it from a
// page of the server's own origin, and whether it was sent to one of the
// server's own names. The access check refuses cookie-authenticated writes
// from other origins; first-run setup and sign-in also refuse names that
// are not the server's own, which a DNS-rebinding page would use.
#include <arpa/inet.h>

#include "platform/text.h"
#include "platform/url.h"
#include "tolvern/access/access.h"
#include "tolvern/api/errors.h"

namespace tolvern {

using platform::http::Request;

namespace {

// A host name as compared: lower case, a final dot dropped.
std::string normalName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return platform::asciiLower(name);
}

// A Host header's name and port: the port empty when it names none, an IPv6
// address without its brackets.
std::pair<std::string, std::string> hostAndPort(std::string_view host) {
  std::string name(host), port;
  if (auto split = platform::splitHostPort(host)) {
    name = split->first;
    port = split->second;
  } else if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  return {normalName(name), port};
}

std::string defaultPort(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }


bool isLoopback(const std::string& name) {
  if (name == "localhost" || name == "::1") return true;
  in_addr v4{};
  return ::inet_pton(AF_INET, name.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace

bool fromOwnOrigin(const Request& req, std::string_view publicURL) {
  const std::string site = platform::asciiLower(platform::trimSpace(req.header("Sec-Fetch-Site")));
  if (!site.empty()) return site == "same-origin" || site == "none";
  const std::string origin(platform::trimSpace(req.header("Origin")));
  if (origin.empty()) return true;
  auto from = platform::parseURL(origin);
  if (!from) return false;  // "null" (a sandboxed or opaque page) among them
  const auto [host, port] = hostAndPort(req.header("Host"));
  if (normalName(from->host) == host && from->port == (port.empty() ? defaultPort(from->scheme) : port)) return true;
  if (publicURL.empty()) return false;
  auto own = platform::parseURL(publicURL);
  return own && own->scheme == from->scheme && normalName(own->host) == normalName(from->host) &&
         own->port == from->port;
}

bool onOwnHost(const Request& req, std::string_view publicURL) {
  if (publicURL.empty()) return true;
  auto own = platform::parseURL(publicURL);
  if (!own) return true;  // start-up accepts only URLs that parse; nothing to compare with
  const std::string ownHost = normalName(own->host);
  const std::string host = hostAndPort(req.header("Host")).first;
  if (host == ownHost || isLoopback(host)) return true;
  auto from = platform::parseURL(platform::trimSpace(req.header("Origin")));
  return from && normalName(from->host) == ownHost;
}

std::optional<platform::Error> Access::signInRefusal(const Request& req) const {
  if (!fromOwnOrigin(req, deps_.url)) return errors::kCrossOrigin.error();
  if (!onOwnHost(req, deps_.url)) return errors::kSignInHost.error();
  return std::nullopt;
}

}  // namespace tolvern
