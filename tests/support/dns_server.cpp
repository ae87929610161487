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
#include <system_error>

namespace testsupport {

namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;

// Network byte order, high byte first: 0x8180 goes out as 0x81, 0x80.
void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

}  // namespace

// Port 0 lets the kernel choose a free port, which getsockname then reads back. The thread starts
// last because run() polls both the socket and the pipe. A failed call throws.
DnsServer::DnsServer() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "dns server");
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { run(); });
}

// The byte in the pipe ends the endless poll in run(). The descriptors are closed only after the
// join, so the thread never polls a closed one.
DnsServer::~DnsServer() {
  (void)!::write(wake_[1], "x", 1);
  thread_.join();
  ::close(fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

// run() looks names up in lower case, so a name stored with capitals is never found.
void DnsServer::set(const std::string& name, std::vector<std::string> addresses) {
  std::lock_guard lock(mu_);
  names_[name] = std::move(addresses);
}

std::string DnsServer::servers() const { return "127.0.0.1:" + std::to_string(port_); }

void DnsServer::run() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if (!(fds[0].revents & POLLIN)) continue;
    unsigned char q[512];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    // A DNS header is 12 bytes; anything shorter, or a failed receive, gets no answer and is not
    // counted.
    if (n < 12) continue;
    // Counted before the answer goes out, so a client holding its answer finds it included. A and
    // AAAA lookups of one name count as two.
    ++questions_;
    // The question: labels, then type and class.
    size_t at = 12;
    std::string name;
    // Each label is a length byte followed by its text. For "a.example", at moves from 12 to 14 to
    // 22, where the zero label ends the name; qEnd is then 27.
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
    bool known;
    {
      // The addresses are copied so that set() is not held up while the answer is built and sent.
      std::lock_guard lock(mu_);
      auto it = names_.find(name);
      known = it != names_.end();
      if (known) answers = it->second;
    }
    std::string out(reinterpret_cast<char*>(q), 2);  // the id
    put16(out, known ? 0x8180 : 0x8183);             // a response, recursion available; NXDOMAIN when unknown
    put16(out, 1);                                   // one question
    std::string records;
    uint16_t count = 0;
    for (const auto& a : answers) {
      unsigned char bytes[16];
      const bool v4 = ::inet_pton(AF_INET, a.c_str(), bytes) == 1;
      // An address of the other family, or text that does not parse, is left out. A known name can
      // thus get a successful answer with no records, unlike NXDOMAIN.
      if (v4 ? type != kTypeA : (type != kTypeAAAA || ::inet_pton(AF_INET6, a.c_str(), bytes) != 1)) continue;
      // A compression pointer to offset 12, where the question's name starts because it directly
      // follows the header.
      put16(records, 0xc00c);  // the name of the question
      put16(records, type);
      put16(records, 1);  // IN
      put16(records, 0);
      put16(records, 0);  // TTL 0
      put16(records, v4 ? 4 : 16);
      records.append(reinterpret_cast<char*>(bytes), v4 ? 4 : 16);
      ++count;
    }
    put16(out, count);
    put16(out, 0);
    put16(out, 0);
    // Only the question is echoed; whatever the client sent after it is dropped, matching the zero
    // counts above.
    out.append(reinterpret_cast<char*>(q) + 12, qEnd - 12);
    out += records;
    ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
  }
}

}  // namespace testsupport
