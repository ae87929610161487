// Downloads for the updater: one blocking libcurl transfer per request, on the
// caller's thread (a pass runs on a thread of its own), with the byte limit,
// the progress calls and the address rule applied to every hop of a redirect
// chain. Redirects are followed here, not by libcurl, so that each target is
// checked before anything is sent to it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include <curl/curl.h>

#include "vastra/selfupdate/selfupdate.h"

namespace vastra::selfupdate {

// --- Context ---

struct Context::State {
  // Guards `cancelled`. The deadline is written in withTimeout alone, before the context is handed
  // out, which is why remaining may read it without the lock.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool cancelled = false;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// cancel changes the state through this pointer, so it can be a const method.
Context::Context() : state_(std::make_shared<State>()) {}

Context Context::withTimeout(std::chrono::milliseconds limit) {
  Context c;
  // The limit starts to run here, not at the first request, and on the steady clock, so setting
  // the system time does not move it.
  c.state_->deadline = std::chrono::steady_clock::now() + limit;
  return c;
}

void Context::cancel() const {
  {
    // The flag changes under the lock so that a sleeper in sleepFor, between testing it and
    // blocking, cannot miss the wake-up that follows.
    std::lock_guard lock(state_->mu);
    state_->cancelled = true;
  }
  state_->cv.notify_all();
}

// Nothing clears `cancelled` and the deadline does not move, so once this returns true it stays
// true.
bool Context::done() const {
  std::lock_guard lock(state_->mu);
  return state_->cancelled || (state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline);
}

// No value means no deadline, and 0 means it has passed. A cancelled context still reports its
// time, so callers have to ask done as well.
std::optional<std::chrono::milliseconds> Context::remaining() const {
  if (!state_->deadline) return std::nullopt;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*state_->deadline - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

// Returns true when the context has ended and false when the wait ran its full length. With 1000
// ms asked for and 400 ms left to the deadline, it wakes after about 400 ms and returns true.
bool Context::sleepFor(std::chrono::milliseconds d) const {
  auto until = std::chrono::steady_clock::now() + d;
  std::unique_lock lock(state_->mu);
  if (state_->deadline) until = std::min(until, *state_->deadline);
  // The predicate keeps spurious wake-ups from ending the wait early, and returns at once when the
  // context was cancelled before the call.
  state_->cv.wait_until(lock, until, [&] { return state_->cancelled; });
  return state_->cancelled || (state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline);
}

namespace {

constexpr int kMaxRedirects = 10;
// Five minutes, taken when the client's Timeout is zero or negative.
constexpr std::chrono::milliseconds kDefaultTimeout{300'000};

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// The function-local static makes curl_global_init run once; threads that arrive during that first
// call wait for it to finish.
void curlInit() { static CurlGlobal once; }

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct UrlParts {
  std::string scheme, host;
};

// Uses libcurl's own parser, so the address rule reads a URL as the transfer will. Scheme and host
// come back in lower case for the plain comparisons made on them. A text without a scheme gives no
// value.
std::optional<UrlParts> parseURL(const std::string& url) {
  curlInit();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts parts;
  for (auto [part, into] : {std::pair{CURLUPART_SCHEME, &parts.scheme}, std::pair{CURLUPART_HOST, &parts.host}}) {
    char* text = nullptr;
    if (curl_url_get(u.get(), part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
    *into = lower(text);
    // curl_url_get allocates a new string for each part, and the caller has to release it with
    // curl_free.
    curl_free(text);
  }
  return parts;
}

bool loopbackSockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    // The address is in network byte order; after ntohl its first byte is the top one, and the
    // whole 127 block counts as loopback.
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    // A v4-mapped address keeps the IPv4 address in its last four bytes, so byte 12 is the one
    // that must be 127.
    return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

// Judges the host as written, in lower case as parseURL returns it. "localhost" is accepted by
// name here, and onOpenSocket then checks the address it resolved to. inet_pton takes just the
// full four-part dotted form, so shortened spellings are refused.
bool loopbackHost(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  in_addr a{};
  return ::inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// What one transfer collects.
struct Transfer {
  // The pointers are borrowed from get, whose arguments and handle outlive the transfer.
  const Context* ctx = nullptr;
  int64_t limit = 0;
  const ByteProgress* onProgress = nullptr;
  CURL* easy = nullptr;
  bool plainHTTP = false;  // the connection must go to a loopback address
  std::string body;
  std::string statusLine;  // "404 Not Found"
  // Stays 0 until the first body chunk arrives or, for a reply without a body, until the transfer
  // ends.
  long code = 0;
  bool tooLarge = false;
  bool notOK = false;  // a status other than 200: the body is not read
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // "HTTP/1.1 404 Not Found" leaves "404 Not Found". An interim response has a status line too;
  // the later one overwrites it.
  if (line.rfind("HTTP/", 0) == 0) {
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    t->statusLine = std::string(rest);
  }
  // Any other count would make libcurl abort the transfer.
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // The headers are complete when the first body chunk comes, so the status is known here.
  if (t->code == 0) curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->code);
  if (t->code != 200) {
    // The returned error stops the transfer, and this flag tells get that the stop was deliberate,
    // so that it goes on to the redirect and status handling.
    t->notOK = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (n == 0) return 0;
  curl_off_t total = -1;
  curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
  // A declared length within the limit is taken at its word for the memory
  // to set aside, so a 300 MiB archive is not copied as it grows.
  if (t->body.empty() && total > 0 && total <= t->limit) t->body.reserve(static_cast<size_t>(total));
  // Tested before the append, so the body never grows past the limit, even when the declared
  // length is missing or wrong. With a limit of 100 and 90 bytes held, a chunk of 10 is taken and
  // one of 11 refused.
  if (static_cast<int64_t>(t->body.size() + n) > t->limit) {
    t->tooLarge = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->body.append(data, n);
  if (t->onProgress && *t->onProgress) {
    (*t->onProgress)(static_cast<int64_t>(t->body.size()), total > 0 ? static_cast<int64_t>(total) : -1);
  }
  return n;
}

// A nonzero result makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which get reports as
// "cancelled". libcurl also calls this while no data arrives, so a stalled transfer can be
// cancelled too.
int onXfer(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->done() ? 1 : 0;
}

// Plain http is allowed only to loopback; this holds for the very address
// libcurl connects to, whatever the name resolved to.
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  if (t->plainHTTP && !loopbackSockaddr(&addr->addr)) return CURL_SOCKET_BAD;
  // The socket is close-on-exec so that a program started meanwhile, such as the one verifyRuns
  // spawns, does not inherit it.
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

}  // namespace

// A text that does not parse gets the same refusal as a forbidden address.
Status allowedURL(const std::string& url) {
  auto parts = parseURL(url);
  if (parts && (parts->scheme == "https" || (parts->scheme == "http" && loopbackHost(parts->host)))) return {};
  return tl::unexpected("not downloading from " + url +
                        ": only https, or plain http to a loopback address, may deliver an update");
}

// Each turn of the loop is one request with its own handle and Transfer, so no body, status or
// flag carries over from one hop to the next. The context's deadline and the client's timeout both
// bound the whole chain.
Result<std::string> get(const Context& ctx, const Client& client, const std::string& address, int64_t limit,
                        const ByteProgress& onProgress) {
  curlInit();
  const auto timeout = client.Timeout.count() > 0 ? client.Timeout : kDefaultTimeout;
  // One limit for the request, its redirects included.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string url = address;
  for (int hop = 0;; ++hop) {
    if (auto ok = allowedURL(url); !ok) return tl::unexpected(ok.error());
    if (ctx.done()) return tl::unexpected(url + ": cancelled");
    Easy easy(curl_easy_init(), curl_easy_cleanup);
    if (!easy) return tl::unexpected(std::string("curl_easy_init failed"));
    CURL* c = easy.get();
    Transfer t;
    t.ctx = &ctx;
    t.limit = limit;
    t.onProgress = &onProgress;
    t.easy = c;
    // The result is used without a test because allowedURL has just parsed the same text.
    t.plainHTTP = parseURL(url)->scheme == "http";
    auto limitMs = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (auto left = ctx.remaining()) limitMs = std::min(limitMs, *left);
    // libcurl takes a timeout of 0 as no limit at all, so time that has run out is passed on as 1
    // ms.
    limitMs = std::max(std::chrono::milliseconds(1), limitMs);
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // The empty text turns proxies off, those from environment variables included. Through a
    // proxy, onOpenSocket would see the proxy's address instead of the server's.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Keeps libcurl from using signals for its timeouts, which would not suit a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limitMs.count()));
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 65536L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    // libcurl calls onXfer only while this option is 0; otherwise cancelling would go unnoticed
    // during a transfer.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onXfer);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);

    CURLcode rc = curl_easy_perform(c);
    // onBody is not called for a reply without a body, as many redirects are, so the status is
    // fetched here.
    if (t.code == 0) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.code);
    // Comes before the test of `rc`, since the refusal in onBody also surfaces as a write error
    // and would hide the real reason.
    if (t.tooLarge) return tl::unexpected(address + " is larger than " + std::to_string(limit) + " bytes");
    if (rc != CURLE_OK && !t.notOK) {
      if (rc == CURLE_ABORTED_BY_CALLBACK) return tl::unexpected(url + ": cancelled");
      std::string detail = *errorBuffer ? errorBuffer : curl_easy_strerror(rc);
      if (!detail.empty()) detail[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(detail[0])));
      return tl::unexpected("GET " + url + ": " + detail);
    }
    // A 3xx reply that names no target falls through to the status error below.
    if (t.code >= 300 && t.code < 400) {
      char* next = nullptr;
      curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
      if (next != nullptr && *next != '\0') {
        // Hop 0 is the first request, so ten redirects are followed and the eleventh is refused.
        if (hop + 1 > kMaxRedirects) {
          return tl::unexpected("GET " + url + ": stopped after " + std::to_string(kMaxRedirects) + " redirects");
        }
        // `next` belongs to the handle, which is destroyed on `continue`, so the text is copied
        // first. The next turn checks it with allowedURL before connecting.
        url = next;
        continue;
      }
    }
    if (t.code != 200) {
      return tl::unexpected(address + ": " + (t.statusLine.empty() ? std::to_string(t.code) : t.statusLine));
    }
    // The move has to be written out: a member of a local object is not moved implicitly on
    // return.
    return std::move(t.body);
  }
}

}  // namespace vastra::selfupdate
