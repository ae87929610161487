// The outbound address guard: the blocked ranges, the connection rule, the
// TCP connection function and the guarded libcurl settings.
#include "vastra/netguard/netguard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vastra::netguard {

namespace {

using Clock = std::chrono::steady_clock;

// One network of the further ranges.
struct Net {
  // Parsed by ParseIP, so an IPv4 network sits here in mapped form with `v4` set, which is the
  // layout inNet compares against.
  IP base;
  int bits = 0;  // prefix length within the address's own family
};

// The families must agree before any byte is compared, because an IPv4 prefix counts from byte 12
// and an IPv6 prefix from byte 0.
bool inNet(const IP& ip, const Net& n) {
  if (ip.v4 != n.base.v4) return false;
  const int offset = ip.v4 ? 12 : 0;  // IPv4 lives in the last four bytes
  int bits = n.bits;
  for (int i = offset; i < 16 && bits > 0; ++i, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((ip.bytes[i] & mask) != (n.base.bytes[i] & mask)) return false;
  }
  return true;
}

// Expects a well-formed "address/bits" text: the parse result is dereferenced unchecked and
// std::stoi throws on a non-number. It runs during static initialization, so a new table entry
// must be a valid literal.
Net parseNet(std::string_view cidr) {
  const auto slash = cidr.find('/');
  Net n;
  n.base = *ParseIP(cidr.substr(0, slash));
  n.bits = std::stoi(std::string(cidr.substr(slash + 1)));
  return n;
}

// The further ranges, parsed once before anything else runs, in this order.
const std::vector<Net> kFurther = [] {
  std::vector<Net> nets;
  // These entries apply to the address itself, whatever it carries: an address under 64:ff9b::/96
  // is blocked even when its embedded IPv4 address is a public one.
  for (std::string_view cidr : {"0.0.0.0/8", "100.64.0.0/10", "192.0.0.0/24", "198.18.0.0/15", "240.0.0.0/4",
                                "64:ff9b::/96", "2001:db8::/32"}) {
    nets.push_back(parseNet(cidr));
  }
  return nets;
}();

// Takes the address as a number with the first octet in the top byte, as be32 builds it.
bool blockedV4(uint32_t a) {
  auto in = [a](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x7f000000, 8)      // loopback 127.0.0.0/8
         || in(0x0a000000, 8)   // private 10.0.0.0/8
         || in(0xac100000, 12)  // private 172.16.0.0/12
         || in(0xc0a80000, 16)  // private 192.168.0.0/16
         || in(0xa9fe0000, 16)  // link-local unicast 169.254.0.0/16
         || in(0xe0000000, 24)  // link-local multicast 224.0.0.0/24
         || in(0xe0000000, 4)   // multicast 224.0.0.0/4
         || a == 0;             // unspecified
}

bool blockedV6(const std::array<uint8_t, 16>& b) {
  static constexpr std::array<uint8_t, 16> kZero{};
  std::array<uint8_t, 16> one{};
  one[15] = 1;
  return b == one                                    // loopback ::1
         || (b[0] & 0xfe) == 0xfc                    // private fc00::/7
         || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)  // link-local unicast fe80::/10
         || (b[0] == 0xff && (b[1] & 0x0f) == 0x02)  // link-local multicast, any flags
         || b[0] == 0xff                             // multicast ff00::/8
         || b == kZero;                              // unspecified
}

// Reads four bytes in network order, so `at` may be 12 at most. Each byte is widened before
// shifting, since a byte of 0x80 or more shifted by 24 would not fit a signed int.
uint32_t be32(const std::array<uint8_t, 16>& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | uint32_t{b[at + 3]};
}

// The IPv4 address an IPv6 form carries, by which a packet can reach an IPv4
// host: IPv4-compatible ::a.b.c.d, IPv4-translated ::ffff:0:a.b.c.d, NAT64
// 64:ff9b::a.b.c.d, 6to4 2002:AABB:CCDD::/48 and Teredo 2001:0::/32 (whose
// client address is the last 32 bits inverted). The IPv4-mapped form is
// already IPv4 when parsed.
std::optional<uint32_t> carriedV4(const std::array<uint8_t, 16>& b) {
  auto zero = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
      if (b[i] != 0) return false;
    return true;
  };
  // This also matches :: and ::1, but Blocked has already refused those through blockedV6 before
  // it asks for a carried address.
  if (zero(0, 12)) return be32(b, 12);
  if (zero(0, 8) && b[8] == 0xff && b[9] == 0xff && b[10] == 0 && b[11] == 0) return be32(b, 12);
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zero(4, 12)) return be32(b, 12);
  // The IPv4 address follows the 16-bit prefix: 2002:a00:1:: holds 0a 00 00 01 in bytes 2 to 5,
  // which is 10.0.0.1.
  if (b[0] == 0x20 && b[1] == 0x02) return be32(b, 2);
  // Inverting recovers the client address: an ending of f5ff:fffe becomes 0a00:0001, which is
  // 10.0.0.1.
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0) return ~be32(b, 12);
  return std::nullopt;
}

std::string errnoText(int err) { return std::strerror(err); }

// Lets system text continue a sentence after a prefix: "Connection refused" becomes "connection
// refused". Only an ASCII capital in first place changes.
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string joinHostPort(const IP& ip, uint16_t port) {
  std::string out;
  if (!ip.v4) out += '[';
  out += ip.str();
  if (!ip.v4) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}

// One TCP connection attempt with a limit and an optional cancellation fd.
tl::expected<int, std::string> tcpConnect(const IP& ip, uint16_t port, std::chrono::milliseconds limit, int cancelFd) {
  const std::string what = "dial tcp " + joinHostPort(ip, port) + ": ";
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (ip.v4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    // The stored bytes are already in network order, so they are copied as they are, while the
    // port needs htons.
    std::memcpy(&sin->sin_addr, ip.bytes.data() + 12, 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    std::memcpy(&sin6->sin6_addr, ip.bytes.data(), 16);
    len = sizeof(sockaddr_in6);
  }
  // Non-blocking mode makes connect return at once, so that the wait below can watch the time
  // limit and the cancellation descriptor.
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return tl::unexpected(what + "socket: " + lowerFirst(errnoText(errno)));
  // Closes the socket on each failure after its creation. Callers build the text from errno before
  // the call, so ::close cannot change the error reported.
  auto failWith = [fd, &what](const std::string& text) {
    ::close(fd);
    return tl::unexpected(what + text);
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return failWith("connect: " + lowerFirst(errnoText(errno)));
    // Fixed once, before the loop, so polls interrupted by signals cannot stretch the limit.
    const auto deadline = Clock::now() + limit;
    for (;;) {
      pollfd fds[2] = {{fd, POLLOUT, 0}, {cancelFd, POLLIN, 0}};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // A poll that times out returns 0 with no events, so the loop comes round again and ends
      // here. A remainder under one millisecond truncates to 0 and also counts as expired.
      if (left <= 0) return failWith("i/o timeout");
      const int n = ::poll(fds, cancelFd >= 0 ? 2 : 1, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failWith("poll: " + lowerFirst(errnoText(errno)));
      // Looked at before the socket, so a cancellation wins when both become ready in the same
      // poll.
      if (cancelFd >= 0 && (fds[1].revents & POLLIN)) return failWith("operation was canceled");
      if (fds[0].revents != 0) break;
    }
    int err = 0;
    socklen_t errLen = sizeof err;
    // A finished attempt wakes poll whether it succeeded or failed; SO_ERROR tells which, and
    // holds the reason for a failure.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) err = errno;
    if (err != 0) return failWith("connect: " + lowerFirst(errnoText(err)));
  }
  // The caller is promised a blocking socket, so the mode needed for the timed wait is undone,
  // with the other flags kept.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return failWith("fcntl: " + lowerFirst(errnoText(errno)));
  }
  return fd;
}

}  // namespace

std::string IP::str() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (v4) {
    ::inet_ntop(AF_INET, bytes.data() + 12, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  }
  return buf;
}

std::optional<IP> ParseIP(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not guarantee.
  const std::string s(text);
  IP ip;
  in_addr a4{};
  if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip.v4 = true;
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes.data() + 12, &a4, 4);
    return ip;
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, s.c_str(), &a6) != 1) return std::nullopt;
  std::memcpy(ip.bytes.data(), &a6, 16);
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  ip.v4 = std::memcmp(ip.bytes.data(), kMapped, 12) == 0;
  return ip;
}

std::optional<IP> FromSockaddr(const sockaddr* addr) {
  if (addr == nullptr) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, buf, sizeof buf);
  } else if (addr->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, buf, sizeof buf);
  } else {
    return std::nullopt;
  }
  // Going through text and ParseIP gives socket addresses the same reduction of mapped addresses
  // to IPv4 as literals get.
  return ParseIP(buf);
}

bool Blocked(const IP& ip) {
  if (ip.v4) {
    if (blockedV4(be32(ip.bytes, 12))) return true;
  } else if (blockedV6(ip.bytes)) {
    return true;
  } else if (auto inner = carriedV4(ip.bytes)) {
    // The carried address is judged by the whole IPv4 rule, the further
    // ranges included, as its mapped form would be.
    IP v4;
    // With `v4` set the nested call takes the IPv4 branch, so the recursion goes one level deep
    // and no further.
    v4.v4 = true;
    v4.bytes[10] = v4.bytes[11] = 0xff;
    // Writes the top byte first: 0x0a000001 is shifted by 24, 16, 8 and 0 to give 10, 0, 0, 1.
    for (int i = 0; i < 4; ++i) v4.bytes[12 + i] = static_cast<uint8_t>(*inner >> (24 - 8 * i));
    if (Blocked(v4)) return true;
  }
  for (const Net& n : kFurther) {
    if (inNet(ip, n)) return true;
  }
  return false;
}

bool Blocked(const sockaddr* addr) {
  auto ip = FromSockaddr(addr);
  // An address that cannot be read, a null pointer included, counts as blocked.
  return !ip || Blocked(*ip);
}

tl::expected<int, std::string> connectFirst(const std::vector<IP>& candidates, uint16_t port, bool allowPrivate,
                                            const Connector& connect) {
  bool refused = false;
  std::optional<std::string> lastError;
  for (const IP& ip : candidates) {
    // The check is made on the same IP value that is handed to `connect`, with no second lookup in
    // between.
    if (!allowPrivate && Blocked(ip)) {
      refused = true;
      continue;
    }
    auto conn = connect(ip, port);
    if (conn) return conn;
    // Overwritten by each failure, so only the last attempt's error can be returned.
    lastError = std::move(conn.error());
  }
  if (refused) return tl::unexpected(std::string(kRefused));
  if (lastError) return tl::unexpected(std::move(*lastError));
  return tl::unexpected(std::string(kNoAddresses));
}

tl::expected<std::pair<std::string, std::string>, std::string> splitHostPort(std::string_view hostPort) {
  const std::string whole(hostPort);
  auto fail = [&whole](const char* why) { return tl::unexpected("address " + whole + ": " + why); };
  std::string_view host, port;
  if (!hostPort.empty() && hostPort.front() == '[') {
    const auto close = hostPort.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == hostPort.size()) return fail("missing port in address");
    if (hostPort[close + 1] != ':') {
      // Text between the bracket and a later colon changes the error: "[::1]x" is missing a port,
      // while "[::1]x:80" has too many colons.
      return fail(hostPort.find(':', close + 1) == std::string_view::npos ? "missing port in address"
                                                                          : "too many colons in address");
    }
    host = hostPort.substr(1, close - 1);
    port = hostPort.substr(close + 2);
    if (port.find(':') != std::string_view::npos) return fail("too many colons in address");
  } else {
    // Splitting at the last colon leaves any earlier one in the host, so an unbracketed "::1:80"
    // is rejected. An empty port, as in "host:", passes here and is turned down by Dial.
    const auto colon = hostPort.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (host.find_first_of("[]") != std::string_view::npos || port.find_first_of("[]") != std::string_view::npos) {
    return fail("unexpected '[' or ']' in address");
  }
  return std::pair{std::string(host), std::string(port)};
}

tl::expected<int, std::string> Dial(std::string_view hostPort, const DialOptions& options, const Resolver& resolve) {
  auto split = splitHostPort(hostPort);
  if (!split) return tl::unexpected(split.error());
  const auto& [host, portText] = *split;
  unsigned long port = 0;
  // The order matters: at most five digits are confirmed before std::stoul runs, so it can neither
  // throw nor overflow. 65535 passes, 65536 does not, and a service name such as "http" is an
  // unknown port.
  const bool numeric = !portText.empty() && portText.size() <= 5 &&
                       portText.find_first_not_of("0123456789") == std::string::npos &&
                       (port = std::stoul(portText)) <= 65535;
  if (!numeric) return tl::unexpected("dial tcp " + std::string(hostPort) + ": unknown port");

  std::vector<IP> candidates;
  if (auto literal = ParseIP(host)) {
    candidates.push_back(*literal);
  } else {
    auto resolved = resolve(host);
    if (!resolved) return tl::unexpected(resolved.error());
    candidates = std::move(*resolved);
  }
  // The lambda may hold `options` by reference because connectFirst finishes all its calls before
  // returning.
  return connectFirst(
      candidates, static_cast<uint16_t>(port), options.allowPrivate,
      [&options](const IP& ip, uint16_t p) { return tcpConnect(ip, p, options.attemptLimit, options.cancelFd); });
}

CurlGuard::CurlGuard(bool allowPrivate, BlockedFn blocked)
    : allowPrivate_(allowPrivate), blocked_(blocked != nullptr ? blocked : static_cast<BlockedFn>(&Blocked)) {}

// libcurl calls this as a plain C callback and passes back the guard registered by apply as
// `self`.
curl_socket_t CurlGuard::openSocket(void* self, curlsocktype, curl_sockaddr* address) {
  auto* guard = static_cast<CurlGuard*>(self);
  if (!guard->allowPrivate_ && guard->blocked_(&address->addr)) {
    guard->refused_.store(true);
    // libcurl treats this as a failed attempt at one address and may go on to the next, which is
    // checked here in turn.
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Forbidding reuse belongs to the guard: a connection taken from libcurl's pool would never pass
// through openSocket. The transfer should start only after CURLE_OK, since a failed option may be
// one the guard depends on.
CURLcode CurlGuard::apply(CURL* easy) {
  using Ms = long;
  CURLcode rc = CURLE_OK;
  // Later options are still set after a failure, but the first error code is the one kept.
  auto set = [&rc](CURLcode r) {
    if (rc == CURLE_OK) rc = r;
  };
  set(curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &CurlGuard::openSocket));
  set(curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this));
  set(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L));
  set(curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L));
  set(curl_easy_setopt(easy, CURLOPT_PROXY, ""));
  set(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<Ms>(kRequestLimit.count())));
  // libcurl's connect limit runs from the start of the transfer to the end
  // of the TLS handshake, across all addresses tried: so each attempt and
  // the handshake each stay within their 10 seconds.
  set(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<Ms>(kHandshakeLimit.count())));
  return rc;
}

std::optional<std::string> CurlGuard::explain(CURL* easy, CURLcode code) const {
  if (code == CURLE_OK || !refused_.load()) return std::nullopt;
  // Stays 0 when no connection was made. If one address was refused and another connected but
  // failed its TLS handshake, the time is positive and the refusal is not reported.
  curl_off_t connectedAfter = 0;
  if (curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connectedAfter) == CURLE_OK && connectedAfter > 0) {
    return std::nullopt;  // an allowed address connected: its own failure stands
  }
  return std::string(kRefused);
}

}  // namespace vastra::netguard
