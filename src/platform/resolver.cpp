// The c-ares resolver: one channel per resolver, driven by its owner's loop.
#include "platform/resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace platform::net {

namespace {

// Per try and server; two tries, so a lookup never outlasts a request limit.
constexpr int kTryMs = 2000;
constexpr int kTries = 2;

// Fits c-ares's texts to the lower-case style of Error messages; only an ASCII capital in the
// first place changes.
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Result<Addresses> answer(const std::string& host, int status, const ares_addrinfo* info) {
  // The name exists but has no addresses, which is a success, unlike ARES_ENOTFOUND below.
  if (status == ARES_ENODATA) return Addresses{};
  if (status == ARES_ENOTFOUND) return invalid("lookup " + host + ": no such host");
  if (status == ARES_ETIMEOUT) return invalid("lookup " + host + ": i/o timeout");
  if (status != ARES_SUCCESS) return invalid("lookup " + host + ": " + lowerFirst(ares_strerror(status)));
  Addresses out;
  for (const ares_addrinfo_node* n = info ? info->nodes : nullptr; n != nullptr; n = n->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (n->ai_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(n->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (n->ai_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(n->ai_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    // Drops an address already listed and keeps its first place, so the resolver's order stays.
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
  }
  return out;
}

// What a lookup carries through c-ares as its void pointer: the callback, and the name for the
// error text.
struct Pending {
  std::string host;
  AsyncResolver::Done done;
};

// Takes back the Pending that lookup() released, so it is freed on every path, dropped lookups
// included.
void onAnswer(void* arg, int status, int, ares_addrinfo* info) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(arg));
  // A dropped lookup must not call `done`, whose captures may be gone: when lookupHost returns
  // early, its `got` is destroyed before the resolver.
  if (status != ARES_EDESTRUCTION && status != ARES_ECANCELLED) p->done(answer(p->host, status, info));
  if (info != nullptr) ares_freeaddrinfo(info);
}

}  // namespace

struct AsyncResolver::Impl {
  ares_channel channel = nullptr;
};

Result<std::unique_ptr<AsyncResolver>> AsyncResolver::create(const ResolverConfig& config) {
  static std::once_flag once;
  static int initStatus = ARES_SUCCESS;
  // Runs once per process, whichever thread comes first; the stored status lets later calls report
  // the same failure.
  std::call_once(once, [] { initStatus = ares_library_init(ARES_LIB_INIT_ALL); });
  if (initStatus != ARES_SUCCESS) return internal(std::string("c-ares: ") + ares_strerror(initStatus));

  auto r = std::make_unique<AsyncResolver>(Made{});
  ares_options opts{};
  opts.timeout = kTryMs;
  opts.tries = kTries;
  // The mask names the two fields that are set; c-ares takes its other settings from the system or
  // its defaults.
  int rc = ares_init_options(&r->impl_->channel, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
  if (rc != ARES_SUCCESS) return internal(std::string("c-ares: ") + ares_strerror(rc));
  if (!config.servers.empty()) {
    // Replaces the servers found in the system's settings.
    rc = ares_set_servers_ports_csv(r->impl_->channel, config.servers.c_str());
    if (rc != ARES_SUCCESS) return invalid("name servers " + config.servers + ": " + lowerFirst(ares_strerror(rc)));
  }
  return r;
}

AsyncResolver::AsyncResolver(Made) : impl_(std::make_unique<Impl>()) {}

AsyncResolver::~AsyncResolver() {
  // Ends running lookups with ARES_EDESTRUCTION, so onAnswer runs for them in here. The channel is
  // null when its set-up failed.
  if (impl_ && impl_->channel != nullptr) ares_destroy(impl_->channel);
}

void AsyncResolver::lookup(const std::string& host, Done done) {
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  auto p = std::make_unique<Pending>(Pending{host, std::move(done)});
  // c-ares owns the Pending from here on. onAnswer may free it before this call returns, so
  // nothing may use it afterwards.
  ares_getaddrinfo(impl_->channel, host.c_str(), nullptr, &hints, &onAnswer, p.release());
}

std::vector<Watch> AsyncResolver::watches() const {
  ares_socket_t socks[ARES_GETSOCK_MAXNUM];
  const int bits = ares_getsock(impl_->channel, socks, ARES_GETSOCK_MAXNUM);
  std::vector<Watch> out;
  for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
    // The mask has a read and a write bit for each place in `socks`; a place with neither bit
    // holds no socket.
    const bool r = ARES_GETSOCK_READABLE(bits, i), w = ARES_GETSOCK_WRITABLE(bits, i);
    if (r || w) out.push_back({socks[i], r, w});
  }
  return out;
}

void AsyncResolver::process(const std::vector<Watch>& ready) {
  for (const Watch& w : ready) {
    ares_process_fd(impl_->channel, w.read ? w.fd : ARES_SOCKET_BAD, w.write ? w.fd : ARES_SOCKET_BAD);
  }
  // Needed even when no socket is ready, as a silent server is noticed only here.
  ares_process_fd(impl_->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // timeouts
}

std::optional<std::chrono::milliseconds> AsyncResolver::timeout() const {
  timeval tv{};
  if (ares_timeout(impl_->channel, nullptr, &tv) == nullptr) return std::nullopt;
  // Rounds up, so that the wait does not end just before the timeout is due: 1 s and 500 us give
  // 1001 ms.
  return std::chrono::milliseconds(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000);
}

Result<Addresses> lookupHost(const std::string& host, const ResolverConfig& config, std::chrono::milliseconds limit,
                             int cancelFd) {
  auto resolver = AsyncResolver::create(config);
  if (!resolver) return tl::unexpected(resolver.error());
  std::optional<Result<Addresses>> got;
  (*resolver)->lookup(host, [&got](Result<Addresses> r) { got = std::move(r); });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // An answer given during lookup() has already filled `got`, and the loop is skipped.
  while (!got) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return invalid("lookup " + host + ": i/o timeout");
    if (auto t = (*resolver)->timeout()) left = std::min(left, *t);
    std::vector<Watch> ws = (*resolver)->watches();
    std::vector<pollfd> fds;
    for (const Watch& w : ws) {
      fds.push_back({w.fd, static_cast<short>((w.read ? POLLIN : 0) | (w.write ? POLLOUT : 0)), 0});
    }
    // Comes last, so that fds[i] still belongs to ws[i] and back() is the cancellation fd.
    if (cancelFd >= 0) fds.push_back({cancelFd, POLLIN, 0});
    // Waits at least 1 ms, so that a c-ares timeout of 0 does not make the loop spin. A signal is
    // no failure: the round goes on and the next one works out the time left anew.
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(1, left.count()))) < 0 && errno != EINTR) {
      return internal("lookup " + host + ": poll failed");
    }
    if (cancelFd >= 0 && (fds.back().revents & POLLIN)) return invalid("lookup " + host + ": operation was canceled");
    std::vector<Watch> ready;
    for (size_t i = 0; i < ws.size(); ++i) {
      const short ev = fds[i].revents;
      if (ev == 0) continue;
      // An error or a hang-up counts as readable, so that c-ares reads the socket and finds the
      // failure; otherwise poll would report it again at once.
      ready.push_back({ws[i].fd, (ev & (POLLIN | POLLERR | POLLHUP)) != 0, (ev & POLLOUT) != 0});
    }
    (*resolver)->process(ready);
  }
  return std::move(*got);
}

}  // namespace platform::net
