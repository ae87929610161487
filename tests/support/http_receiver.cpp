// The loopback webhook receiver: one poll loop over the listeners, their
// connections and a wake pipe.
#include "http_receiver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace testsupport {

namespace {

// A single background thread owns the connections and does the socket work, while test threads
// change replies and read results through the shared maps and the request list, which mu_ guards.
// Each pass of the loop rebuilds its poll set, accepts, reads, and sends answers that have come
// due. A request goes from a connection's input buffer through reply lookup to the recorded list,
// and only then is it answered. A byte in the wake pipe makes a blocked poll notice a new listener
// or the stop flag.
[[noreturn]] void throwErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

}  // namespace

// The lengths are compared first, so a name that is only a prefix does not match. A missing header
// and an empty one both give "".
std::string Recorded::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return "";
}

HttpReceiver::HttpReceiver() {
  // The pipe must exist before the thread starts, because run() polls it at once. Being
  // non-blocking lets run() drain it until read fails.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throwErrno("pipe2");
  thread_ = std::thread([this] { run(); });
}

HttpReceiver::~HttpReceiver() {
  {
    // The flag is set before the wake byte is written, so the pass that the byte causes finds it.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  (void)!::write(wake_[1], "x", 1);
  // The listeners and the pipe are closed only after the join, since the loop may still be polling
  // them.
  thread_.join();
  for (auto& [fd, _] : listeners_) ::close(fd);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string HttpReceiver::url(int port, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

int HttpReceiver::listen(Reply reply, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throwErrno("socket");
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof a;
  // With port 0 the kernel picks a free port, and getsockname writes it back into the address.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 512) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throwErrno("bind/listen");
  }
  port = ntohs(a.sin_port);
  {
    std::lock_guard lock(mu_);
    // The loop polls a copy of this map's descriptors, so the wake byte that follows is what
    // brings the new one in. Clients that connect before then wait in the backlog.
    listeners_[fd] = {port, std::move(reply)};
  }
  (void)!::write(wake_[1], "x", 1);
  return port;
}

void HttpReceiver::route(int port, const std::string& path, Reply reply) {
  std::lock_guard lock(mu_);
  routes_[{port, path}] = std::move(reply);
}

void HttpReceiver::clearRoutes(int port) {
  std::lock_guard lock(mu_);
  std::erase_if(routes_, [&](const auto& r) { return r.first.first == port; });
}

std::vector<Recorded> HttpReceiver::requests() const {
  std::lock_guard lock(mu_);
  return got_;
}

std::vector<Recorded> HttpReceiver::requestsTo(int port) const {
  std::lock_guard lock(mu_);
  std::vector<Recorded> out;
  for (const auto& r : got_) {
    if (r.port == port) out.push_back(r);
  }
  return out;
}

size_t HttpReceiver::connections(int port) const {
  std::lock_guard lock(mu_);
  auto it = accepted_.find(port);
  return it == accepted_.end() ? 0 : it->second;
}

bool HttpReceiver::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // got_ is never emptied, so n counts from construction, not from this call. The result is false
  // when the time runs out first.
  return cv_.wait_for(lock, timeout, [&] { return got_.size() >= n; });
}

void HttpReceiver::run() {
  std::vector<Conn> conns;
  for (;;) {
    // The order is the wake pipe, then the listeners, then the connections; the index arithmetic
    // below relies on it.
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
    std::vector<std::pair<int, int>> listening;  // fd, port
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
      for (const auto& [fd, entry] : listeners_) listening.emplace_back(fd, entry.first);
    }
    for (const auto& [fd, _] : listening) fds.push_back({fd, POLLIN, 0});
    // The answers that wait for their time set the wait.
    int timeout = -1;
    const auto now = std::chrono::steady_clock::now();
    for (auto& c : conns) {
      fds.push_back({c.fd, POLLIN, 0});
      if (c.out.empty()) continue;
      // Rounding up keeps poll from returning just before the answer is due and spinning: 2.3 ms
      // left becomes 3. An overdue answer gives 0, and the smallest value over the connections
      // wins.
      const auto left =
          static_cast<int>(std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(c.at - now).count()));
      timeout = timeout < 0 ? left : std::min(timeout, left);
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      char buf[64];
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    for (size_t i = 0; i < listening.size(); ++i) {
      if (!(fds[1 + i].revents & POLLIN)) continue;
      for (;;) {
        int cfd = ::accept4(listening[i].first, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (cfd < 0) break;
        conns.push_back({cfd, listening[i].second, "", false});
        std::lock_guard lock(mu_);
        ++accepted_[listening[i].second];
      }
    }
    const size_t base = 1 + listening.size();
    // With 2 listeners and 3 older connections, fds holds 6 entries, base is 3 and polled is 3.
    // New connections sit at index 3 and up in conns and wait for the next pass.
    const size_t polled = fds.size() - base;  // connections accepted above were not polled yet
    for (size_t i = 0; i < polled; ++i) {
      // Hang-ups and errors count too, so that serve() reads, sees the end and closes the
      // descriptor.
      if (fds[base + i].revents != 0) serve(conns[i]);
    }
    for (auto& c : conns) {
      // serve() may have closed a connection whose delayed answer was still pending, hence the
      // descriptor check.
      if (c.fd >= 0 && !c.out.empty() && std::chrono::steady_clock::now() >= c.at) send(c);
    }
    // Closed connections are removed only here, because the loop above needs conns and fds to stay
    // in step.
    std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });
  }
  for (auto& c : conns) ::close(c.fd);
}

void HttpReceiver::serve(Conn& c) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(c.fd, buf, sizeof buf);
    if (n > 0) {
      c.in.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {  // the peer left
      ::close(c.fd);
      c.fd = -1;
      return;
    }
    break;
  }
  // Every whole request that has come; a connection kept open may carry
  // the next one once the last is answered.
  while (!c.answered && c.out.empty()) {
    const auto end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) return;

    Recorded r;
    r.port = c.port;
    size_t lineEnd = c.in.find("\r\n");
    std::string first = c.in.substr(0, lineEnd);
    auto sp1 = first.find(' ');
    auto sp2 = first.find(' ', sp1 + 1);
    r.method = first.substr(0, sp1);
    // For "POST /hook?x=1 HTTP/1.1" the spaces are at 4 and 14, so the target is the 9 characters
    // from 5.
    r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t contentLength = 0;
    for (size_t at = lineEnd + 2; at < end;) {
      size_t next = c.in.find("\r\n", at);
      std::string line = c.in.substr(at, next - at);
      at = next + 2;
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon), value = trim(line.substr(colon + 1));
      if (::strcasecmp(name.c_str(), "Content-Length") == 0) contentLength = std::stoul(value);
      r.headers.emplace_back(std::move(name), std::move(value));
    }
    // Nothing has been taken from the buffer yet, so the next read starts parsing this request
    // again from its first line.
    if (c.in.size() < end + 4 + contentLength) return;  // the body is not whole yet
    r.body = c.in.substr(end + 4, contentLength);
    // Bytes after the body belong to the next request and stay in the buffer.
    c.in.erase(0, end + 4 + contentLength);
    r.at = std::chrono::steady_clock::now();

    Reply reply;
    {
      std::lock_guard lock(mu_);
      if (auto it = routes_.find({c.port, r.target.substr(0, r.target.find('?'))}); it != routes_.end()) {
        // The reply is copied under the lock, since a test may replace the route while this answer
        // is being built.
        reply = it->second;
      } else {
        for (const auto& [fd, entry] : listeners_) {
          if (entry.first == c.port) reply = entry.second;
        }
      }
      if (!reply.authorization.empty() && r.header("Authorization") != reply.authorization) {
        // The whole reply is replaced, so the configured body, delay, hang and keepAlive do not
        // apply to a refused request.
        reply = Reply{.status = "401 Unauthorized", .headers = {{"WWW-Authenticate", "Basic realm=\"test\""}}};
      }
      // Recording comes before sending, so a client that has its answer can rely on requests()
      // holding the request.
      got_.push_back(std::move(r));
    }
    cv_.notify_all();
    c.answered = !reply.keepAlive;
    c.keep = reply.keepAlive;
    if (reply.hang) {
      // This also overrides keepAlive: later input is read but no longer parsed, and the
      // connection stays open until the peer leaves or the receiver stops.
      c.answered = true;
      return;
    }
    c.out = "HTTP/1.1 " + reply.status + "\r\n";
    for (const auto& [k, v] : reply.headers) c.out += k + ": " + v + "\r\n";
    c.out += "Content-Length: " + std::to_string(reply.body.size()) +
             (reply.keepAlive ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n") + reply.body;
    c.at = std::chrono::steady_clock::now() + reply.delay;
    // Sending now empties c.out, which lets the loop go on to a further request already in the
    // buffer.
    if (reply.delay.count() == 0) send(c);
  }
}

// Runs on the one loop thread, so a client that does not read holds up the other connections, for
// up to 10 s per wait. An answer that cannot be finished is dropped, not retried.
void HttpReceiver::send(Conn& c) {
  const std::string out = std::move(c.out);
  c.out.clear();
  size_t sent = 0;
  while (sent < out.size()) {
    pollfd p{c.fd, POLLOUT, 0};
    // Large bodies (release archives) go to a client that may be busy for a
    // moment on a loaded machine.
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::send(c.fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  // Only the sending side is shut: the client sees the end of the answer, and serve() closes the
  // descriptor once the client closes its own side.
  if (!c.keep) ::shutdown(c.fd, SHUT_WR);
}

}  // namespace testsupport
