// URL reading through libcurl's URL interface (curl_url), which needs no
// global initialisation and keeps no state between calls.
#include "platform/url.h"

#include <memory>

#include <curl/curl.h>

namespace platform {

namespace {

struct URLFree {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
struct TextFree {
  void operator()(char* s) const noexcept { curl_free(s); }
};

std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(u, which, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, TextFree> owned(raw);
  return std::string(owned.get());
}

// Whether the URL as written names a host: "scheme://" and a non-empty host
// before the path. libcurl repairs "http:/host/x" and "http:///host/x" into
// URLs with a host; a stored address must have one of its own, or what is
// shown and what is connected to would differ.
bool namesHost(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || text.substr(colon + 1, 2) != "//") return false;
  std::string_view authority = text.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  const std::string_view host =
      authority.starts_with('[') ? authority.substr(0, authority.find(']') + 1) : authority.substr(0, authority.find(':'));
  return !host.empty() && host != "[]";
}

}  // namespace

std::optional<URLParts> parseURL(std::string_view text, bool anyScheme) {
  // libcurl reads a C string: a zero byte would hide the rest of the text.
  if (text.find('\0') != std::string_view::npos || !namesHost(text)) return std::nullopt;
  std::unique_ptr<CURLU, URLFree> u(curl_url());
  if (!u) return std::nullopt;
  const std::string owned(text);
  if (curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), anyScheme ? CURLU_NON_SUPPORT_SCHEME : 0) != CURLUE_OK) {
    return std::nullopt;
  }
  auto scheme = part(u.get(), CURLUPART_SCHEME);
  auto host = part(u.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  auto port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return URLParts{std::move(*scheme), std::move(*host), port.value_or("")};
}

bool isHTTPURL(std::string_view text) {
  auto url = parseURL(text);
  return url && (url->scheme == "http" || url->scheme == "https");
}

}  // namespace platform
