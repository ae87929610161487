// URL reading with libcurl's own parser, so that what a URL is checked
// against (a webhook, an http monitor, a website's domain, the outbound
// address guard) and what libcurl later connects to never disagree about the
// host or the port; the resolution of a redirect's Location the way libcurl
// follows one; and the credentials a URL may carry (user:password@), taken
// out for sending and hidden wherever the URL is shown.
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

// `reference` (a Location header: absolute, or relative to `base`) as an
// absolute URL, resolved as libcurl resolves a redirect; nullopt when either
// does not parse.
std::optional<std::string> resolveURL(std::string_view base, std::string_view reference);

// Whether two absolute URLs have the same scheme, host (letter case aside)
// and port; false when either does not parse.
bool sameOrigin(std::string_view a, std::string_view b);

// What a URL shows in place of its password.
inline constexpr std::string_view kPasswordMask = "***";

// `text` with the user information of a URL at its start hidden: the
// password replaced by kPasswordMask ("https://user:***@host/path"), and a
// user name alone, which may itself be a token, replaced by it
// ("https://***@host/"). Everything else, and a text that does not start
// with "scheme://" or names no user, comes back as it is. Text based, so
// that a URL that does not parse is hidden all the same: the user
// information is everything before the last "@" ahead of the first "/", "?"
// or "#" after the "//".
std::string redactURL(std::string_view text);

// `text` with the user information of every URL in it hidden as redactURL
// hides it, wherever the URL starts: a failure text or a message that quotes
// an address. A URL ends at white space, a double quotation mark or an
// angle bracket, its user information at the last "@" before the path.
std::string redactURLsIn(std::string_view text);

// `shown` with `stored`'s user information put back when `shown` carries
// exactly what redactURL shows of it (a reply's URL sent back unchanged, or
// with only its host, path or query edited); otherwise `shown` as it is.
std::string restoreURLCredentials(std::string_view shown, std::string_view stored);

// A URL's user and password (percent-decoded) and the URL without them.
struct URLCredentials {
  std::string url;  // as libcurl writes it back; `text` itself when it has no user information
  bool present = false;  // the URL named a user (possibly empty) or a password
  std::string user;
  std::string password;
};

// nullopt when `text` does not parse as a URL.
std::optional<URLCredentials> takeCredentials(std::string_view text);

}  // namespace platform
