// The stalling peer: one poll loop over the listener, its connections (read
// and dropped) and a wake pipe.
#include "stalled_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <system_error>

namespace testsupport {

// Accepts loopback connections, sends each the greeting, then discards what arrives and counts
// connections. Everything is set up before the thread starts; from then on the loop alone owns the
// open connections, and test threads read only the port and two atomic counters. The loop runs
// until the destructor writes to the wake pipe.
StalledPeer::StalledPeer(std::string greeting) : greeting_(std::move(greeting)) {
  auto fail = [](const char* what) { throw std::system_error(errno, std::generic_category(), what); };
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener_ < 0) fail("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    fail("listen");
  port_ = ntohs(a.sin_port);
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) fail("pipe2");
  thread_ = std::thread([this] { run(); });
}

StalledPeer::~StalledPeer() {
  (void)!::write(wake_[1], "x", 1);
  // The loop uses the listener and the pipe until it ends, so they are closed after the join.
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void StalledPeer::run() {
  std::vector<int> conns;
  for (;;) {
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (int fd : conns) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;
    // Closes first: a client's close that came before its next connection
    // is counted before that connection is.
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      char sink[4096];
      // One read per pass is enough, since poll reports the descriptor again while data remains.
      ssize_t n = ::recv(fds[i].fd, sink, sizeof sink, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {  // the other side went
        ::close(fds[i].fd);
        // Erasing from conns does not disturb this loop, which walks the separate fds array.
        std::erase(conns, fds[i].fd);
      }
    }
    if (fds[1].revents != 0) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        (void)!::send(fd, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
        conns.push_back(fd);
        ++accepted_;
        // Only this thread writes the value, so a separate load and store lose nothing. When one
        // of 2 connections closes and another opens, the size goes 2, 1, 2 and the peak stays 2.
        most_ = std::max(most_.load(), conns.size());
      }
    }
  }
  for (int fd : conns) ::close(fd);
}

}  // namespace testsupport
