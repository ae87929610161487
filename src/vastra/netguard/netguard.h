// The outbound address guard: which IP addresses count as the server's own
// machine or an internal network, a TCP connection function that refuses
// them, and the libcurl settings of the guarded HTTP client, which apply the
// same decision to the very address libcurl dials (so a name that resolves
// differently between a check and the connection cannot get through).
// Self-contained: depends on libcurl and tl::expected only.
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <tl/expected.hpp>

namespace vastra::netguard {

// The one refusal, whatever the address and however it was reached.
inline constexpr std::string_view kRefused = "not allowed: that address is on an internal network";
// A host name that resolved to nothing.
inline constexpr std::string_view kNoAddresses = "no addresses";

// Each connection attempt of Dial and of the guarded client.
inline constexpr std::chrono::milliseconds kAttemptLimit{10'000};
// A whole request of the guarded client, body included.
inline constexpr std::chrono::milliseconds kRequestLimit{15'000};
// The TLS handshake of the guarded client.
inline constexpr std::chrono::milliseconds kHandshakeLimit{10'000};

// An IPv4 or IPv6 address; IPv4 is held in its IPv4-mapped IPv6 form.
struct IP {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;  // written as a.b.c.d (also when it came as ::ffff:a.b.c.d)

  // "10.0.0.1", "2001:db8::1"
  [[nodiscard]] std::string str() const;
};

// A literal IPv4 or IPv6 address (no brackets, no zone); nullopt otherwise.
std::optional<IP> ParseIP(std::string_view text);
// The address of an AF_INET or AF_INET6 socket address; nullopt for others.
std::optional<IP> FromSockaddr(const sockaddr* addr);

// True for loopback, private, link-local (unicast and multicast), multicast,
// unspecified and the further reserved ranges, after an IPv4-mapped address
// has been reduced to IPv4. An IPv6 form that carries an IPv4 address
// (IPv4-compatible, IPv4-translated, NAT64, 6to4, Teredo) is blocked when the
// address it carries is.
bool Blocked(const IP& ip);
// An address of any other family than AF_INET and AF_INET6 is blocked.
bool Blocked(const sockaddr* addr);

// Resolves a host name to its addresses in the resolver's order, or gives the
// resolver's error text. Cancellation is the resolver's own affair.
using Resolver = std::function<tl::expected<std::vector<IP>, std::string>(const std::string& host)>;

// One connection attempt to one address: an open socket or the error text.
using Connector = std::function<tl::expected<int, std::string>(const IP& ip, uint16_t port)>;

// The connection rule over resolved candidates: walks them in order, skips
// blocked ones unless `allowPrivate`, returns the first connection made.
// When none connected: the refusal if anything was skipped (even when other
// candidates failed otherwise), else the last attempt's error, else
// kNoAddresses.
tl::expected<int, std::string> connectFirst(const std::vector<IP>& candidates, uint16_t port, bool allowPrivate,
                                            const Connector& connect);

struct DialOptions {
  bool allowPrivate = false;
  std::chrono::milliseconds attemptLimit = kAttemptLimit;
  // Readable once the caller gives up: an attempt in progress ends with
  // "operation was canceled". -1: never.
  int cancelFd = -1;
};

// A TCP connection to "host:port" ("[::1]:80" for IPv6) by the connection
// rule: a literal address is the only candidate, a name is resolved with
// `resolve`. The socket is in blocking mode and close-on-exec; the caller
// closes it.
tl::expected<int, std::string> Dial(std::string_view hostPort, const DialOptions& options, const Resolver& resolve);

// Go's SplitHostPort: "host:port" or "[v6]:port"; the splitting error text
// for anything else.
tl::expected<std::pair<std::string, std::string>, std::string> splitHostPort(std::string_view hostPort);

// The settings of the guarded HTTP client on one libcurl easy handle: every
// socket is opened by the guard for the address libcurl is about to dial and
// refused when that address is blocked; redirects are not followed; no
// connection is reused or kept; no proxy; only http and https; the request
// limit, and the limit on connecting, TLS handshake included. One guard per
// transfer: it records whether anything was refused, and must outlive the
// transfer. A caller that keeps connections for later transfers after all
// keeps them apart by the allow-private setting they were opened under, so
// that no connection the guard let through for one setting serves the other.
class CurlGuard {
 public:
  using BlockedFn = bool (*)(const sockaddr*);

  // `blocked` replaces Blocked; for tests that need a reachable address that
  // counts as allowed.
  explicit CurlGuard(bool allowPrivate, BlockedFn blocked = nullptr);
  CurlGuard(const CurlGuard&) = delete;
  CurlGuard& operator=(const CurlGuard&) = delete;

  // Sets the options; the first libcurl failure is returned.
  CURLcode apply(CURL* easy);

  // The refusal, when the transfer failed without ever connecting and some
  // address was refused; nullopt otherwise.
  [[nodiscard]] std::optional<std::string> explain(CURL* easy, CURLcode code) const;

  // Whether some address has been refused so far.
  [[nodiscard]] bool refusedAny() const { return refused_.load(); }

 private:
  static curl_socket_t openSocket(void* self, curlsocktype purpose, curl_sockaddr* address);

  bool allowPrivate_;
  BlockedFn blocked_;
  std::atomic<bool> refused_{false};
};

}  // namespace vastra::netguard
