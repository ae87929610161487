// URL reading with libcurl's own parser, so that what a URL is checked
// against (a webhook, an http monitor, a website's domain, the outbound
// address guard) and what libcurl later connects to never disagree about the
// host or the port.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // without port; an IPv6 address without brackets
  std::string port;    // the scheme's default when the URL names none; empty when it has none
};

// The parts of an absolute URL; nullopt when the text is not one or has no
// host. Only the schemes libcurl supports, unless `anyScheme`.
std::optional<URLParts> parseURL(std::string_view text, bool anyScheme = true);

// True for an http:// or https:// URL with a host.
bool isHTTPURL(std::string_view text);

}  // namespace platform
