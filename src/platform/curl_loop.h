// The outbound engine: libcurl's multi interface and a c-ares resolver on one
// event-loop thread. Every outbound HTTP request and mail is a transfer
// handed to the loop; a transfer waiting on a slow peer costs a socket and
// some memory, never a thread, so hundreds in flight are one loop's work.
// Host names are resolved by the loop (c-ares) and handed to libcurl as its
// address list, so libcurl's own resolver threads are not used either. At
// most a set number of transfers run at once (each holds a socket or two);
// the rest wait their turn in the order they were handed over, so that no
// flood of outbound work can use up the process's descriptors. A transfer
// gets a fresh connection, closed at its end, unless it names a pool of kept
// connections (CurlTransfer::pool): at most kKeptConnections are kept idle
// across all pools, each for at most kKeptFor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "platform/resolver.h"
#include "platform/result.h"

namespace platform {

// One libcurl transfer run by the loop. Every method is called on the loop
// thread; exactly one of fail() and finish() is called, once.
class CurlTransfer {
 public:
  virtual ~CurlTransfer() = default;
  // The address the transfer goes to; its host is resolved before start.
  [[nodiscard]] virtual const std::string& url() const = 0;
  // The time allowed from the hand-over to the end, the wait for a free
  // place and the resolution included; zero: no limit of the loop's.
  [[nodiscard]] virtual std::chrono::milliseconds limit() const = 0;
  // The pool of kept connections the transfer may take one from and leave
  // its own in, for the next transfer of the same pool to the same peer;
  // empty (the default): a fresh connection, closed at its end. Transfers of
  // one pool must be alike in every setting that decides where a connection
  // may go (an address guard's): a connection opened under one is never
  // used by another pool.
  [[nodiscard]] virtual std::string_view pool() const { return {}; }
  // Sets the transfer's own options (the loop has set the URL, the address
  // list, NOSIGNAL, its error buffer, FORBID_REUSE and the socket option
  // and close callbacks, which the transfer must leave alone; for a transfer
  // of a pool, its connection sharing, after prepare()). A failure ends it
  // through fail().
  virtual Status prepare(CURL* easy) = 0;
  // The transfer ended; `detail` is libcurl's error text, empty when none.
  virtual void finish(CURL* easy, CURLcode code, std::string_view detail) = 0;
  // The transfer never ran to an end: its limit passed while it waited for
  // a place, the lookup failed, prepare() failed, or the loop is shutting
  // down.
  virtual void fail(Error error) = 0;
};

struct CurlLoopConfig {
  net::ResolverConfig resolver;
  // Transfers that may run at once; the others wait in the order handed
  // over. Zero: kDefaultMaxTransfers, or a quarter of the soft limit of open
  // files (RLIMIT_NOFILE, read when the loop is made) when that is less,
  // since a transfer may hold two sockets while it connects.
  size_t maxTransfers = 0;
};

inline constexpr size_t kDefaultMaxTransfers = 256;
// Idle connections kept for the pools, all together, and for how long.
inline constexpr long kKeptConnections = 128;
inline constexpr std::chrono::seconds kKeptFor{60};

// What maxTransfers 0 stands for under a soft limit of `openFiles`: the
// default, or a quarter of the limit when that is less, at least 1.
size_t defaultMaxTransfers(uint64_t openFiles);

class CurlLoop {
 public:
  explicit CurlLoop(CurlLoopConfig config = {});
  // Stops the loop, as stop() does.
  ~CurlLoop();
  CurlLoop(const CurlLoop&) = delete;
  CurlLoop& operator=(const CurlLoop&) = delete;

  // Hands a transfer to the loop and returns at once; the thread starts with
  // the first one. It runs as soon as fewer than maxTransfers run, after
  // every transfer handed over before it.
  void start(std::unique_ptr<CurlTransfer> transfer);
  // Runs `fn` on the loop thread soon; it must not block. Dropped once the
  // loop is shutting down.
  void post(std::function<void()> fn);
  // Looks `host` up with the loop's resolver and returns at once; a lookup
  // takes no place among the transfers (the resolver's few sockets serve
  // every lookup). `done` is
  // called once, on the loop thread: with the addresses (possibly none), the
  // resolver's error, "lookup HOST: i/o timeout" once `limit` has passed, or
  // "shutting down". It must not block.
  void lookup(std::string host, std::chrono::milliseconds limit,
              std::function<void(Result<net::Addresses>)> done);
  // Asks the loop's resolver for the records of `type` (AsyncResolver::query)
  // and returns at once; `done` as for lookup, with the records as text.
  void records(std::string host, net::RecordType type, std::chrono::milliseconds limit,
               std::function<void(Result<net::Records>)> done);

  // Stops the loop at once, whatever its peers do: every transfer in flight
  // or waiting for a place fails now with "shutting down" (its callback runs
  // on the loop thread before this returns), and so does every one handed
  // over later. Only the first call has an effect.
  void stop();

  // Transfers and lookups handed over and not yet ended, those waiting for a
  // place included.
  [[nodiscard]] size_t inFlight() const;
  // Transfers running now (past their wait for a place, not yet ended).
  [[nodiscard]] size_t running() const;
  // The number of transfers that may run at once.
  [[nodiscard]] size_t maxTransfers() const;
  // True once stop() has been called.
  [[nodiscard]] bool stopping() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// libcurl's global initialisation, once per process; every user of libcurl
// calls it before its first handle.
void curlGlobalInit();

// Points the transfer's certificate checks at OpenSSL's default trust store:
// the file and folder named by SSL_CERT_FILE and SSL_CERT_DIR when they are
// set, else OpenSSL's own locations (those that exist).
CURLcode useDefaultTrust(CURL* easy);

// The text of a libcurl failure: its detail when it has one, else the code's
// message, with the first letter in lower case as the system's messages are
// (an abbreviation such as "SSL" keeps its capitals).
std::string curlErrorText(CURLcode code, std::string_view detail);

}  // namespace platform
