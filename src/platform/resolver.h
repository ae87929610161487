// Host name resolution with c-ares: an asynchronous resolver that an event
// loop drives (its sockets and timeouts join the loop's own wait, so no
// lookup holds a thread), and a blocking lookup with a limit and a
// cancellation fd for callers that run on a task of their own. Both read the
// system's hosts file and resolver settings unless given name servers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace platform::net {

struct ResolverConfig {
  // Name servers as c-ares takes them ("127.0.0.1:5353,[::1]:53"); empty: the
  // system's.
  std::string servers;
};

// The addresses of a name in the resolver's order, as text ("10.0.0.1",
// "::1"). A name that exists without addresses gives an empty list; a name
// that does not exist fails with "lookup NAME: no such host".
using Addresses = std::vector<std::string>;

// One socket the resolver waits on.
struct Watch {
  int fd = -1;
  bool read = false;
  bool write = false;
};

// Not thread-safe: one thread makes lookups and drives them.
class AsyncResolver {
 public:
  using Done = std::function<void(Result<Addresses>)>;

  static Result<std::unique_ptr<AsyncResolver>> create(const ResolverConfig& config);
  // Made only by create(), which reports a failed set-up as an error.
  struct Made {};
  explicit AsyncResolver(Made);
  ~AsyncResolver();
  AsyncResolver(const AsyncResolver&) = delete;
  AsyncResolver& operator=(const AsyncResolver&) = delete;

  // Starts a lookup; `done` is called once from process() (or at once for an
  // answer from the hosts file). Lookups still running when the resolver is
  // destroyed are dropped without a call.
  void lookup(const std::string& host, Done done);

  [[nodiscard]] std::vector<Watch> watches() const;
  // After the wait: handles the sockets that are ready and the timeouts.
  void process(const std::vector<Watch>& ready);
  // How long the wait may last at most; nullopt when nothing is pending.
  [[nodiscard]] std::optional<std::chrono::milliseconds> timeout() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A blocking lookup that ends at `limit` ("lookup NAME: i/o timeout") or as
// soon as `cancelFd` is readable ("lookup NAME: operation was canceled").
Result<Addresses> lookupHost(const std::string& host, const ResolverConfig& config, std::chrono::milliseconds limit,
                             int cancelFd = -1);

}  // namespace platform::net
