// URL reading through libcurl's URL interface (curl_url), which needs no
// global initialisation and keeps no state between calls, and the text rules
// of a URL's user information.
#include "platform/url.h"

#include <algorithm>
#include <memory>

#include "platform/text.h"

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

// Where the user information of `text` lies: from just after "scheme://" to
// its "@" (excluded); nullopt when the text names none.
struct UserInfoSpan {
  size_t begin = 0;
  size_t end = 0;
};

bool schemeChar(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return letter || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
}

std::optional<UserInfoSpan> userInfoOf(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || text.substr(colon + 1, 2) != "//") return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    if (!schemeChar(text[i], i == 0)) return std::nullopt;
  }
  const size_t from = colon + 3;
  const std::string_view authority = text.substr(from, text.find_first_of("/?#", from) - from);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return UserInfoSpan{from, from + at};
}

std::string maskUserInfo(std::string_view info) {
  const auto colon = info.find(':');
  if (colon == std::string_view::npos) return std::string(kPasswordMask);
  return std::string(info.substr(0, colon + 1)) + std::string(kPasswordMask);
}

std::unique_ptr<CURLU, URLFree> parsed(std::string_view text, unsigned flags) {
  if (text.find('\0') != std::string_view::npos) return nullptr;
  std::unique_ptr<CURLU, URLFree> u(curl_url());
  if (!u) return nullptr;
  const std::string owned(text);
  if (curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), flags) != CURLUE_OK) return nullptr;
  return u;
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

namespace platform {

std::optional<std::string> resolveURL(std::string_view base, std::string_view reference) {
  auto u = parsed(base, 0);
  if (!u || reference.find('\0') != std::string_view::npos) return std::nullopt;
  // A handle that holds a URL takes a new one as relative to it; the flags
  // are those libcurl follows a Location with.
  const std::string ref(reference);
  if (curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return std::nullopt;
  }
  return part(u.get(), CURLUPART_URL);
}

bool sameOrigin(std::string_view a, std::string_view b) {
  auto x = parseURL(a), y = parseURL(b);
  return x && y && x->scheme == y->scheme && equalFold(x->host, y->host) && x->port == y->port;
}

std::string redactURL(std::string_view text) {
  auto span = userInfoOf(text);
  if (!span) return std::string(text);
  return std::string(text.substr(0, span->begin)) + maskUserInfo(text.substr(span->begin, span->end - span->begin)) +
         std::string(text.substr(span->end));
}

std::string redactURLsIn(std::string_view text) {
  std::string out;
  size_t done = 0;  // the text before it is in `out`
  size_t sep = text.find("://");
  while (sep != std::string_view::npos) {
    // The scheme: the letters, digits, "+", "-" and "." before "://",
    // starting with a letter.
    size_t begin = sep;
    while (begin > done && schemeChar(text[begin - 1], false)) --begin;
    while (begin < sep && !schemeChar(text[begin], true)) ++begin;
    if (begin == sep) {
      sep = text.find("://", sep + 3);
      continue;
    }
    // Characters a URL never holds unencoded end it.
    const size_t end = std::min(text.find_first_of(" \t\r\n\"<>", sep), text.size());
    out += text.substr(done, begin - done);
    out += redactURL(text.substr(begin, end - begin));
    done = end;
    sep = text.find("://", end);
  }
  out += text.substr(done);
  return out;
}

std::string restoreURLCredentials(std::string_view shown, std::string_view stored) {
  auto from = userInfoOf(stored), to = userInfoOf(shown);
  if (!from || !to) return std::string(shown);
  const std::string_view info = stored.substr(from->begin, from->end - from->begin);
  if (shown.substr(to->begin, to->end - to->begin) != maskUserInfo(info)) return std::string(shown);
  return std::string(shown.substr(0, to->begin)) + std::string(info) + std::string(shown.substr(to->end));
}

std::optional<URLCredentials> takeCredentials(std::string_view text) {
  if (!namesHost(text)) return std::nullopt;
  auto u = parsed(text, CURLU_NON_SUPPORT_SCHEME);
  if (!u) return std::nullopt;
  URLCredentials out;
  auto user = part(u.get(), CURLUPART_USER, CURLU_URLDECODE);
  auto password = part(u.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
  if (!user && !password) {
    out.url = std::string(text);
    return out;
  }
  out.present = true;
  out.user = user.value_or("");
  out.password = password.value_or("");
  if (curl_url_set(u.get(), CURLUPART_USER, nullptr, 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  auto url = part(u.get(), CURLUPART_URL);
  if (!url) return std::nullopt;
  out.url = std::move(*url);
  return out;
}

}  // namespace platform
