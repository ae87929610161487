// The HTTP/1.1 server: a few I/O threads run the listener and every
// connection as coroutines; handlers marked for a pool (worker, password,
// slow) run on that pool's threads, so a handler that blocks never holds up
// another connection, nor a handler of another pool. Streams wait on a
// timer and cost no thread while idle.
//
// Limits: request headers must arrive within `headerTimeout` (from the first
// byte of a request, or from accepting the connection), a kept-alive
// connection may idle for `idleTimeout`, a request body must arrive within
// `bodyTimeout`. A reply, or a stream's chunk, whose client takes no byte of
// it for `writeTimeout` closes the connection, and what all replies waiting
// for their clients hold together is bounded by `writeBudget`.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/http.h"
#include "platform/result.h"
#include "platform/router.h"

namespace platform::http {

struct ServerConfig {
  std::string listen = ":8090";  // "host:port"; an empty host listens on every address
  int ioThreads = 2;
  int workerThreads = 4;    // for RunOn::worker
  int passwordThreads = 4;  // for RunOn::password
  int slowThreads = 2;      // for RunOn::slow
  std::chrono::milliseconds headerTimeout = std::chrono::seconds(10);
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(120);
  std::chrono::milliseconds bodyTimeout = std::chrono::seconds(60);
  // Bodies longer than this are not read; the request arrives with
  // bodyTooLarge set and the connection closes after the reply. A route may
  // have a limit of its own instead (Router::handle).
  size_t maxBody = size_t{1} << 20;
  // What all requests still being read may hold together (their buffered
  // header and body bytes). Past it the connections holding the most are
  // answered 431 and closed until the rest hold three quarters of it.
  size_t readBudget = size_t{256} << 20;
  // A write that the client takes no byte of for this long closes the
  // connection: a plain reply, a stream's chunk and its keepalive frames
  // alike. Every byte taken starts the wait anew.
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(30);
  // What all replies waiting for their clients may hold together: their own
  // bytes, and each shared body once however many connections write it.
  // Past it the connections holding the most are closed until the rest hold
  // three quarters of it.
  size_t writeBudget = size_t{128} << 20;
  // Runs before routing on every request, the router's own 404 and 405
  // included: the place for headers that every response carries.
  std::function<void(const Request&, Response&)> before;
};

class Server {
 public:
  Server(ServerConfig config, std::shared_ptr<const Router> router);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; the error reads like "listen tcp :8090: bind: address
  // already in use".
  Status listen();
  // Starts the I/O threads and accepting; returns at once.
  void serve();
  // Stops accepting, closes idle connections and ends streams, waits up to
  // `deadline` for requests in progress, then closes whatever is left and
  // stops every thread.
  void shutdown(std::chrono::milliseconds deadline);
  // Closes the listener and every connection at once, without waiting for
  // requests in progress, and stops every thread.
  void close();

  [[nodiscard]] int ioThreads() const;
  [[nodiscard]] int workerThreads() const;
  [[nodiscard]] int passwordThreads() const;
  [[nodiscard]] int slowThreads() const;

  struct Impl;  // opaque: the Beast side lives in http_server.cpp

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::http
