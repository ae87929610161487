// The test name server: one UDP socket, one thread, answers built by hand.
#include "dns_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace testsupport {

namespace {

// Serves DNS answers over loopback UDP from two in-memory tables, one of plain addresses and one
// of records keyed by name and type. The constructor binds the socket and starts a thread in
// run(), which reads a datagram, looks the name up in both tables and sends back one reply built
// in strings. set() and setRecords() may be called while it serves, because they and the lookup
// share mu_. The destructor stops the thread through a pipe.
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;

void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

uint16_t typeCode(const std::string& type) {
  if (type == "A") return kTypeA;
  if (type == "NS") return 2;
  if (type == "CNAME") return 5;
  if (type == "MX") return 15;
  if (type == "TXT") return 16;
  if (type == "AAAA") return kTypeAAAA;
  throw std::invalid_argument("dns server: record type " + type);
}

// A name in labels, uncompressed.
std::string encodeName(const std::string& name) {
  std::string out;
  size_t start = 0;
  // "mail.test" becomes 4 "mail" 4 "test" 0. An empty name yields just the closing zero, and a
  // final dot adds no extra label.
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out += static_cast<char>(dot - start);
    out += name.substr(start, dot - start);
    start = dot + 1;
  }
  out += '\0';
  return out;
}

// The data of one record of `type` written as setRecords takes it.
std::string encodeData(uint16_t type, const std::string& value) {
  std::string out;
  unsigned char bytes[16];
  switch (type) {
    case kTypeA:
      if (::inet_pton(AF_INET, value.c_str(), bytes) != 1) throw std::invalid_argument("dns server: A " + value);
      return std::string(reinterpret_cast<char*>(bytes), 4);
    case kTypeAAAA:
      if (::inet_pton(AF_INET6, value.c_str(), bytes) != 1) throw std::invalid_argument("dns server: AAAA " + value);
      return std::string(reinterpret_cast<char*>(bytes), 16);
    // "10 mx.test" becomes the bytes 00 0a followed by the encoded name; std::stoi throws if no
    // number leads.
    case 15: {
      const size_t space = value.find(' ');
      put16(out, static_cast<uint16_t>(std::stoi(value.substr(0, space))));
      return out + encodeName(value.substr(space + 1));
    }
    case 16:
      // 300 bytes are cut into strings of 255 and 45. The at == 0 test lets an empty value in
      // once, so it still gets one string of length zero.
      for (size_t at = 0; at < value.size() || at == 0; at += 255) {
        const std::string piece = value.substr(at, 255);
        out += static_cast<char>(piece.size());
        out += piece;
        if (value.empty()) break;
      }
      return out;
    default:
      return encodeName(value);
  }
}

}  // namespace

DnsServer::DnsServer() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 in the zeroed address lets the kernel pick a free one, which getsockname writes back
  // into a.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "dns server");
  }
  port_ = ntohs(a.sin_port);
  // Started last, since run() uses fd_ and wake_ as soon as it begins.
  thread_ = std::thread([this] { run(); });
}

DnsServer::~DnsServer() {
  (void)!::write(wake_[1], "x", 1);
  // The byte in the pipe ends the poll; joining before the closes keeps run() from using a closed
  // descriptor.
  thread_.join();
  ::close(fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void DnsServer::set(const std::string& name, std::vector<std::string> addresses) {
  std::lock_guard lock(mu_);
  // Questions are lower-cased before the lookup, so a name stored with capitals is never found.
  names_[name] = std::move(addresses);
}

void DnsServer::setRecords(const std::string& name, const std::string& type, std::vector<std::string> values) {
  const uint16_t code = typeCode(type);
  // An exception leaving the thread function would end the whole process. Throwing here also
  // leaves the earlier records in place.
  for (const auto& v : values) (void)encodeData(code, v);  // refused here rather than on the server's thread
  std::lock_guard lock(mu_);
  records_[{name, code}] = std::move(values);
}

std::string DnsServer::servers() const { return "127.0.0.1:" + std::to_string(port_); }

void DnsServer::run() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // After EINTR both revents are still 0, so the loop simply polls again.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if (!(fds[0].revents & POLLIN)) continue;
    unsigned char q[512];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    // A DNS header is 12 bytes; anything shorter is dropped uncounted.
    if (n < 12) continue;
    ++questions_;
    // The question: labels, then type and class.
    size_t at = 12;
    std::string name;
    // For "a.test" at moves from 12 to 14 to 19, the zero label, which puts qEnd at 24.
    while (at < static_cast<size_t>(n) && q[at] != 0) {
      const size_t len = q[at];
      if (at + 1 + len > static_cast<size_t>(n)) break;
      if (!name.empty()) name += '.';
      for (size_t i = 0; i < len; ++i) name += static_cast<char>(std::tolower(q[at + 1 + i]));
      at += 1 + len;
    }
    const size_t qEnd = at + 5;  // the zero label, type, class
    if (qEnd > static_cast<size_t>(n)) continue;
    const uint16_t type = static_cast<uint16_t>((q[at + 1] << 8) | q[at + 2]);

    std::vector<std::string> answers;
    std::vector<std::string> typed;  // the records set by type for this question
    bool known;
    {
      std::lock_guard lock(mu_);
      auto it = names_.find(name);
      known = it != names_.end();
      if (known) answers = it->second;
      // A record of another type still makes the name known, so the reply is an empty success
      // instead of NXDOMAIN.
      for (const auto& [key, values] : records_) {
        if (key.first != name) continue;
        known = true;
        if (key.second == type) typed = values;
      }
    }
    std::string out(reinterpret_cast<char*>(q), 2);  // the id
    put16(out, known ? 0x8180 : 0x8183);             // a response, recursion available; NXDOMAIN when unknown
    put16(out, 1);                                   // one question
    std::string records;
    // The header carries the count ahead of the records, so these are gathered in a string of
    // their own first.
    uint16_t count = 0;
    for (const auto& a : answers) {
      unsigned char bytes[16];
      const bool v4 = ::inet_pton(AF_INET, a.c_str(), bytes) == 1;
      // Skips addresses of the family not asked for; for AAAA the second inet_pton also fills
      // bytes.
      if (v4 ? type != kTypeA : (type != kTypeAAAA || ::inet_pton(AF_INET6, a.c_str(), bytes) != 1)) continue;
      // A compression pointer: the two top bits mark it, and the rest is offset 12, where the
      // echoed question starts.
      put16(records, 0xc00c);  // the name of the question
      put16(records, type);
      put16(records, 1);  // IN
      put16(records, 0);
      put16(records, 0);  // TTL 0
      put16(records, v4 ? 4 : 16);
      records.append(reinterpret_cast<char*>(bytes), v4 ? 4 : 16);
      ++count;
    }
    for (const auto& v : typed) {
      const std::string data = encodeData(type, v);
      put16(records, 0xc00c);
      put16(records, type);
      put16(records, 1);
      put16(records, 0);
      put16(records, 0);
      put16(records, static_cast<uint16_t>(data.size()));
      records += data;
      ++count;
    }
    put16(out, count);
    put16(out, 0);
    put16(out, 0);
    // Echoes the question in its original letter case and leaves out whatever followed it in the
    // query, matching the two zero counts above.
    out.append(reinterpret_cast<char*>(q) + 12, qEnd - 12);
    out += records;
    ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
  }
}

}  // namespace testsupport
