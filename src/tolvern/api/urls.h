// URL reading shared by the records that hold an address: webhook channels
// and http monitors, which the server later fetches with libcurl, and the
// domains of analytics websites. URLs are read with libcurl's own parser, so
// that what a record is checked against and what is later connected to never
// disagree about the host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvern {

struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // without port; an IPv6 address without brackets
};

// The parts of an absolute URL of any scheme; nullopt when the text is not
// one or has no host as written ("http:/host" and "http:///host" have none,
// though libcurl would find one).
std::optional<URLParts> parseURL(std::string_view text);

// True for an http:// or https:// URL with a host.
bool isHTTPURL(std::string_view text);

}  // namespace tolvern
