// The HTTP server in-process on a loopback port: worker handlers never hold
// up I/O handlers, oversized bodies are flagged (past the server's limit or a
// route's own), HEAD carries no body, streams deliver queued, pulled and tick
// chunks, end on close, on the client leaving and on shutdown; a client that takes nothing of a reply is
// closed after the write deadline, and replies waiting for their clients stay
// within the write budget, a shared body counted once.
#include "platform/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace platform::http {
namespace {

using namespace std::chrono_literals;

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A blocking loopback client that reads with deadlines. A `stalled` one
// keeps its kernel buffers small (a small receive buffer and segments), so
// that while it reads nothing the server's write waits after a few hundred
// KiB instead of handing megabytes to the kernel.
class Client {
 public:
  explicit Client(int port, bool stalled = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (stalled) {
      int rcvbuf = 4096, mss = 536;
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
      ::setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(std::string_view s) {
    ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
  }
  // Reads until `marker` arrives (gives all read so far) or the deadline.
  std::string readUntil(std::string_view marker, std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (buf_.find(marker) == std::string::npos && fill(deadline)) {
    }
    auto at = buf_.find(marker);
    size_t n = at == std::string::npos ? buf_.size() : at + marker.size();
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }
  // True when the server closed the connection before the deadline.
  bool closedWithin(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fill(deadline)) {
    }
    return eof_;
  }
  // Reads until `bytes` wait untaken, one read every `pause`, each taking
  // what has arrived (at most 256 KiB); false when the connection ends
  // first or nothing comes for 5 s.
  bool readSlowly(size_t bytes, std::chrono::milliseconds pause) {
    while (buf_.size() < bytes) {
      std::this_thread::sleep_for(pause);
      if (!fill(std::chrono::steady_clock::now() + 5s, 256 * 1024)) return false;
    }
    return true;
  }
  // Reads until a reply with `body` bytes after its header has arrived;
  // false when the connection ends first or nothing comes for the timeout.
  bool replyOf(size_t body, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto at = buf_.find("\r\n\r\n");
      if (at != std::string::npos && buf_.size() - at - 4 >= body) return true;
      if (!fill(deadline)) return false;
    }
  }
  // Everything read so far and not yet taken by readUntil.
  const std::string& received() const { return buf_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline, size_t most = 65536) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || eof_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    std::string tmp(most, '\0');
    ssize_t n = ::recv(fd_, tmp.data(), tmp.size(), 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp.data(), static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buf_;
};

// A server on a free port with the given routes, stopped at the end.
struct Running {
  int port = freePort();
  std::unique_ptr<Server> server;
  explicit Running(std::shared_ptr<Router> router, ServerConfig cfg = {}) {
    cfg.listen = "127.0.0.1:" + std::to_string(port);
    cfg.ioThreads = 1;
    cfg.workerThreads = 2;
    cfg.before = [](const Request&, Response& res) { res.set("X-Always", "1"); };
    server = std::make_unique<Server>(cfg, std::move(router));
    auto ok = server->listen();
    EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error().message);
    server->serve();
  }
  ~Running() { server->shutdown(2s); }
};

TEST(HttpServer, WorkerHandlersNeverHoldUpIOHandlers) {
  std::promise<void> release;
  auto released = release.get_future().share();
  auto router = std::make_shared<Router>();
  ASSERT_TRUE(router->handle("GET /slow", [released](const Request&, Response& res) {
    released.wait_for(10s);
    res.body = "slow";
  }));
  ASSERT_TRUE(router->handle(
      "GET /fast", [](const Request&, Response& res) { res.body = "fast"; }, RunOn::io));
  Running srv(router);
  Client slow(srv.port), fast(srv.port);
  slow.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  fast.send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string f = fast.readUntil("fast");
  EXPECT_NE(f.find("200 OK"), std::string::npos) << f;
  EXPECT_NE(f.find("X-Always: 1"), std::string::npos) << f;
  release.set_value();
  EXPECT_NE(slow.readUntil("slow").find("200 OK"), std::string::npos);
}

// Each pool runs its own routes: with every slow and worker thread held, a
// password route still answers at once, and the slow pool runs no more at
// a time than its threads.
TEST(HttpServer, APasswordRouteNeverWaitsBehindSlowOrWorkerRoutes) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> slowStarted{0}, workStarted{0};
  auto router = std::make_shared<Router>();
  ASSERT_TRUE(router->handle(
      "GET /slow",
      [&, released](const Request&, Response& res) {
        ++slowStarted;
        released.wait_for(10s);
        res.body = "slow done";
      },
      RunOn::slow));
  ASSERT_TRUE(router->handle("GET /work", [&, released](const Request&, Response& res) {
    ++workStarted;
    released.wait_for(10s);
    res.body = "work done";
  }));
  ASSERT_TRUE(router->handle(
      "POST /login", [](const Request&, Response& res) { res.body = "signed in"; }, RunOn::password));
  ServerConfig cfg;
  cfg.slowThreads = 2;
  cfg.passwordThreads = 1;
  Running srv(router, cfg);  // two workers
  std::vector<std::unique_ptr<Client>> held;
  for (const char* path : {"/slow", "/slow", "/slow", "/work", "/work"}) {
    held.push_back(std::make_unique<Client>(srv.port));
    held.back()->send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  const auto until = std::chrono::steady_clock::now() + 10s;
  while ((slowStarted < 2 || workStarted < 2) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(workStarted, 2);
  Client login(srv.port);
  login.send("POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  EXPECT_NE(login.readUntil("signed in").find("200 OK"), std::string::npos);
  EXPECT_EQ(slowStarted, 2) << "the third slow request waits for a slow thread";
  release.set_value();
  for (size_t i = 0; i < held.size(); ++i) {
    EXPECT_NE(held[i]->readUntil(" done").find("200 OK"), std::string::npos) << i;
  }
  EXPECT_EQ(slowStarted, 3);
}

TEST(HttpServer, BodiesHeadAndExpectContinue) {
  auto router = std::make_shared<Router>();
  ASSERT_TRUE(router->handle("POST /echo", [](const Request& req, Response& res) {
    res.body = req.bodyTooLarge ? "too large" : "got " + std::to_string(req.body.size());
  }));
  ASSERT_TRUE(router->handle("GET /page", [](const Request&, Response& res) { res.body = "<html>hi</html>"; }));
  ASSERT_TRUE(router->handle("GET /none", [](const Request&, Response& res) {
    res.status = 204;
    res.body = "left over";
  }));
  ServerConfig cfg;
  cfg.maxBody = 10;
  Running srv(router, cfg);
  {
    Client c(srv.port);
    c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789");
    EXPECT_NE(c.readUntil("got 10").find("got 10"), std::string::npos);
    c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n0123456789A");
    std::string r = c.readUntil("too large");
    EXPECT_NE(r.find("too large"), std::string::npos) << r;
    EXPECT_NE(r.find("Connection: close"), std::string::npos) << r;
    EXPECT_TRUE(c.closedWithin(2s));
  }
  {
    Client c(srv.port);
    c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_NE(c.readUntil("100 Continue\r\n\r\n").find("HTTP/1.1 100 Continue"), std::string::npos);
    c.send("abc");
    EXPECT_NE(c.readUntil("got 3").find("got 3"), std::string::npos);
  }
  {
    Client c(srv.port);
    c.send("HEAD /page HTTP/1.1\r\nHost: x\r\n\r\nGET /page HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string head = c.readUntil("\r\n\r\n");
    EXPECT_NE(head.find("Content-Length: 15"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: text/html; charset=utf-8"), std::string::npos) << head;
    std::string get = c.readUntil("</html>");
    EXPECT_EQ(get.rfind("HTTP/1.1 200 OK", 0), 0u) << "the HEAD reply carried a body: " << get;
  }
  {
    // A 204 carries neither a body nor a length, and the connection goes on.
    Client c(srv.port);
    c.send("GET /none HTTP/1.1\r\nHost: x\r\n\r\nGET /page HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string none = c.readUntil("\r\n\r\n");
    EXPECT_EQ(none.rfind("HTTP/1.1 204", 0), 0u) << none;
    EXPECT_EQ(none.find("Content-Length"), std::string::npos) << none;
    EXPECT_EQ(none.find("Content-Type"), std::string::npos) << none;
    std::string next = c.readUntil("</html>");
    EXPECT_EQ(next.rfind("HTTP/1.1 200 OK", 0), 0u) << "the 204 carried a body: " << next;
  }
}

// A route's own body limit replaces the server's, larger or smaller, for a
// declared length and for chunks alike; other routes keep the server's.
TEST(HttpServer, ARouteHasABodyLimitOfItsOwn) {
  auto router = std::make_shared<Router>();
  auto echo = [](const Request& req, Response& res) {
    res.body = req.bodyTooLarge ? "too large" : "got " + std::to_string(req.body.size());
  };
  ASSERT_TRUE(router->handle("POST /echo", echo));
  ASSERT_TRUE(router->handle("POST /big/{id}", echo, RunOn::worker, nullptr, 20));
  ASSERT_TRUE(router->handle("POST /small", echo, RunOn::io, nullptr, 4));
  ServerConfig cfg;
  cfg.maxBody = 10;
  Running srv(router, cfg);
  auto chunked = [](size_t n) {
    return "Transfer-Encoding: chunked\r\n\r\n" + fmt::format("{:x}\r\n", n) + std::string(n, 'x') + "\r\n0\r\n\r\n";
  };
  auto sized = [](size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n\r\n" + std::string(n, 'x'); };
  const struct {
    const char* target;
    std::string rest;  // the header's end and the body
    const char* want;
  } cases[] = {
      {"/echo", sized(10), "got 10"},
      {"/echo", sized(11), "too large"},
      {"/big/1", sized(20), "got 20"},
      {"/big/%31", sized(20), "got 20"},  // the limit of the route the decoded path reaches
      {"/big/1?x=1", sized(21), "too large"},
      {"/big/1", chunked(20), "got 20"},
      {"/big/1", chunked(21), "too large"},
      {"/small", sized(4), "got 4"},
      {"/small", sized(5), "too large"},
      {"/small", chunked(5), "too large"},
      {"/missing", sized(11), "404 page not found"},
  };
  for (const auto& c : cases) {
    Client client(srv.port);
    client.send(std::string("POST ") + c.target + " HTTP/1.1\r\nHost: x\r\n" + c.rest);
    std::string r = client.readUntil(c.want);
    EXPECT_NE(r.find(c.want), std::string::npos) << c.target << " " << c.rest.size() << ": " << r;
  }
  Router plain;
  ASSERT_TRUE(plain.handle("POST /a", echo));
  EXPECT_EQ(plain.bodyLimit("POST", "/a", 7), 7u);
  EXPECT_EQ(router->bodyLimit("POST", "/big/x", 7), 20u);
  EXPECT_EQ(router->bodyLimit("GET", "/big/x", 7), 7u) << "a 405 reads as the server's";
}

TEST(HttpServer, LaterRepliesComeFromAnotherThreadWithoutHoldingAWorker) {
  // The handlers pass their replies to a finisher thread and return: with
  // two workers, a third request is served while the first two still wait.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Later>> pending;
  auto router = std::make_shared<Router>();
  ASSERT_TRUE(router->handle("GET /later", [&](const Request& req, Response& res) {
    res.set("X-Handler", "set before");
    res.set("X-Replaced", "old");
    auto later = res.later();
    if (req.query("drop") == "1") return;  // dropped unfinished: 500
    std::lock_guard lock(mu);
    pending.push_back(std::move(later));
    cv.notify_all();
  }));
  Running srv(router);
  auto waitFor = [&](size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return pending.size() >= n; });
  };

  Client a(srv.port), b(srv.port), c(srv.port);
  a.send("GET /later HTTP/1.1\r\nHost: x\r\n\r\n");
  b.send("GET /later HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(waitFor(2));
  c.send("GET /later HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(waitFor(3));  // no worker waits with a later reply
  std::thread finisher([&] {
    for (auto& later : pending) {
      Response r;
      r.status = 201;
      r.set("X-Replaced", "new");
      r.body = "done";
      later->finish(r);
      later->finish(Response{});  // only the first counts
    }
  });
  finisher.join();
  for (Client* each : {&a, &b, &c}) {
    std::string got = each->readUntil("done");
    EXPECT_EQ(got.rfind("HTTP/1.1 201 Created", 0), 0u) << got;
    EXPECT_NE(got.find("X-Always: 1"), std::string::npos) << got;
    EXPECT_NE(got.find("X-Handler: set before"), std::string::npos) << got;
    EXPECT_NE(got.find("X-Replaced: new"), std::string::npos) << got;
    EXPECT_EQ(got.find("X-Replaced: old"), std::string::npos) << got;
  }
  // The connection goes on after a later reply; a dropped Later answers 500.
  a.send("GET /later?drop=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string dropped = a.readUntil("Internal Server Error\n");
  EXPECT_EQ(dropped.rfind("HTTP/1.1 500", 0), 0u) << dropped;
}

TEST(HttpServer, HeaderTimeoutClosesASlowClient) {
  auto router = std::make_shared<Router>();
  ASSERT_TRUE(router->handle("GET /x", [](const Request&, Response&) {}));
  ServerConfig cfg;
  cfg.headerTimeout = 300ms;
  Running srv(router, cfg);
  Client c(srv.port);
  c.send("GET /x HTTP/1.1\r\nHost:");
  EXPECT_TRUE(c.closedWithin(5s));
}

// Browsers open sockets they may never use and close them without a byte,
// at the start or between two requests of a kept-alive connection; the
// server goes on serving.
TEST(HttpServer, ConnectionsClosedBeforeARequestAreAPlainEnd) {
  auto router = std::make_shared<Router>();
  ASSERT_TRUE(router->handle("GET /x", [](const Request&, Response& res) { res.body = "x"; }));
  Running srv(router);
  for (int i = 0; i < 3; ++i) {
    Client idle(srv.port);
    ASSERT_TRUE(idle.connected());
  }
  {
    Client kept(srv.port);
    kept.send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_NE(kept.readUntil("\r\n\r\nx").find("200 OK"), std::string::npos);
  }
  Client after(srv.port);
  after.send("GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_NE(after.readUntil("\r\n\r\nx").find("200 OK"), std::string::npos);
}

// A stream fed from another thread: queued chunks, a pull source, ticks.
struct Feed {
  std::mutex mu;
  std::deque<std::string> items;
  std::shared_ptr<Stream> stream;
  std::atomic<int> ended{0};
};

std::shared_ptr<Router> streamRouter(const std::shared_ptr<Feed>& feed, std::chrono::milliseconds tick) {
  auto router = std::make_shared<Router>();
  EXPECT_TRUE(router->handle("GET /stream", [feed, tick](const Request& req, Response& res) {
    res.set("Content-Type", "text/event-stream");
    StreamOptions o;
    o.pull = [feed]() -> std::optional<std::string> {
      std::lock_guard lock(feed->mu);
      if (feed->items.empty()) return std::nullopt;
      auto s = feed->items.front();
      feed->items.pop_front();
      return s;
    };
    o.tickEvery = tick;
    o.tick = [] { return std::string(": keepalive\n\n"); };
    o.onEnd = [feed] { ++feed->ended; };
    auto s = res.stream(std::move(o));
    s->send("replayed\n");
    if (req.query("poll") == "1") s->close();
    std::lock_guard lock(feed->mu);
    feed->stream = s;
  }));
  return router;
}

std::shared_ptr<Stream> waitForStream(Feed& feed) {
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(feed.mu);
      if (feed.stream) return feed.stream;
    }
    std::this_thread::sleep_for(5ms);
  }
  return nullptr;
}

TEST(HttpServer, StreamDeliversQueuedPulledAndTickChunks) {
  auto feed = std::make_shared<Feed>();
  Running srv(streamRouter(feed, 200ms));
  Client c(srv.port);
  c.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head = c.readUntil("replayed\n");
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
  auto s = waitForStream(*feed);
  ASSERT_NE(s, nullptr);
  {
    std::lock_guard lock(feed->mu);
    feed->items.push_back("pulled one\n");
  }
  s->wake();
  EXPECT_NE(c.readUntil("pulled one\n").find("pulled one"), std::string::npos);
  EXPECT_TRUE(s->send("sent\n"));
  EXPECT_NE(c.readUntil("sent\n").find("sent"), std::string::npos);
  EXPECT_NE(c.readUntil(": keepalive").find(": keepalive"), std::string::npos);
  s->close();
  EXPECT_NE(c.readUntil("0\r\n\r\n").find("0\r\n\r\n"), std::string::npos);
  EXPECT_TRUE(c.closedWithin(2s));
  EXPECT_TRUE(s->ended());
  EXPECT_EQ(feed->ended.load(), 1);
  EXPECT_FALSE(s->send("late"));
}

TEST(HttpServer, StreamClosedByTheHandlerIsAPlainReply) {
  auto feed = std::make_shared<Feed>();
  Running srv(streamRouter(feed, 0ms));
  Client c(srv.port);
  c.send("GET /stream?poll=1 HTTP/1.1\r\nHost: x\r\n\r\nGET /stream?poll=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string first = c.readUntil("replayed\n");
  EXPECT_NE(first.find("Content-Length: 9"), std::string::npos) << first;
  EXPECT_NE(c.readUntil("replayed\n").find("200 OK"), std::string::npos) << "keep-alive lost after a poll";
}

TEST(HttpServer, StreamEndsWhenTheClientLeavesAndOnShutdown) {
  auto feed = std::make_shared<Feed>();
  auto router = streamRouter(feed, 0ms);
  auto srv = std::make_unique<Running>(router);
  {
    Client c(srv->port);
    c.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    c.readUntil("replayed\n");
    ASSERT_NE(waitForStream(*feed), nullptr);
  }
  for (int i = 0; i < 400 && feed->ended.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(feed->ended.load(), 1) << "the stream outlived its client";

  feed->stream.reset();
  Client c(srv->port);
  c.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  c.readUntil("replayed\n");
  ASSERT_NE(waitForStream(*feed), nullptr);
  auto start = std::chrono::steady_clock::now();
  srv.reset();  // graceful shutdown with a 2 s deadline
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << "shutdown waited for an open stream";
  EXPECT_EQ(feed->ended.load(), 2);
  EXPECT_TRUE(c.closedWithin(1s));
}

// The body of a chunked response, and whether its last chunk came.
std::pair<std::string, bool> dechunk(std::string_view raw) {
  std::string body;
  auto at = raw.find("\r\n\r\n");
  if (at == std::string_view::npos) return {body, false};
  raw.remove_prefix(at + 4);
  for (;;) {
    auto line = raw.find("\r\n");
    if (line == std::string_view::npos) return {body, false};
    size_t size = std::stoul(std::string(raw.substr(0, line)), nullptr, 16);
    if (raw.size() < line + 2 + size + 2) return {body, false};
    body.append(raw.substr(line + 2, size));
    EXPECT_EQ(raw.substr(line + 2 + size, 2), "\r\n");
    raw.remove_prefix(line + 2 + size + 2);
    if (size == 0) return {body, true};
  }
}

// Pieces of a stream go out in order whatever they are (queued, pulled, its
// own bytes or another's) and however many one write gathers, across writes
// the socket holds up; the owners of shared pieces are let go once written.
TEST(HttpServer, StreamPiecesKeepTheirOrderThroughHeldUpWrites) {
  struct Pieces {
    std::mutex mu;
    std::vector<std::weak_ptr<const std::string>> owners;
    int pulled = 0;
    std::shared_ptr<Stream> stream;
  };
  auto pieces = std::make_shared<Pieces>();
  constexpr int kQueued = 150, kPulled = 600;
  // Two pieces larger than the kernel's buffers, so that the socket takes
  // them a part at a time.
  auto ownPiece = [](int i) {
    size_t n = i == 100 ? size_t{5} << 20 : static_cast<size_t>(i % 7) * 600;
    return "own " + std::to_string(i) + std::string(n, 'o') + ";";
  };
  auto sharedPiece = [](int i) {
    size_t n = i == 301 ? size_t{6} << 20 : static_cast<size_t>(i % 5) * 1800;
    return "shared " + std::to_string(i) + std::string(n, 's') + ";";
  };
  std::string expected;
  for (int i = 0; i < kQueued; ++i) expected += "queued " + std::to_string(i) + ";";
  for (int i = 0; i < kPulled; ++i) expected += i % 2 ? sharedPiece(i) : ownPiece(i);

  auto router = std::make_shared<Router>();
  ASSERT_TRUE(router->handle("GET /pieces", [&, pieces](const Request&, Response& res) {
    StreamOptions o;
    o.pull = [&, pieces]() -> std::optional<Chunk> {
      std::lock_guard lock(pieces->mu);
      if (pieces->pulled == kPulled) {
        pieces->stream->close();
        return std::nullopt;
      }
      int i = pieces->pulled++;
      if (i % 2 == 0) return ownPiece(i);
      // The piece lies inside a larger text that only the chunk holds.
      auto owner = std::make_shared<const std::string>("<<" + sharedPiece(i) + ">>");
      pieces->owners.push_back(owner);
      return Chunk(owner, std::string_view(*owner).substr(2, owner->size() - 4));
    };
    auto s = res.stream(std::move(o));
    for (int i = 0; i < kQueued; ++i) s->send("queued " + std::to_string(i) + ";");
    std::lock_guard lock(pieces->mu);
    pieces->stream = s;
  }));
  Running srv(router);
  Client c(srv.port, /*stalled=*/true);
  c.send("GET /pieces HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(300ms);  // the kernel's buffers fill and the server's write waits
  std::string all = c.readUntil("\r\n0\r\n\r\n", 30s);
  auto [got, ended] = dechunk(all);
  EXPECT_TRUE(ended) << "no last chunk after " << got.size() << " of " << expected.size() << " bytes";
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the pieces came out of order";
  std::lock_guard lock(pieces->mu);
  EXPECT_EQ(pieces->owners.size(), static_cast<size_t>(kPulled / 2));
  size_t kept = std::count_if(pieces->owners.begin(), pieces->owners.end(), [](const auto& w) { return !w.expired(); });
  EXPECT_EQ(kept, 0u) << "written pieces were kept";
}

// Every stream of a thread ticks at its own rate from the thread's one
// timer; a stream that ends leaves the others ticking.
TEST(HttpServer, StreamsTickEachAtItsOwnRate) {
  std::atomic<int> ended{0};
  auto router = std::make_shared<Router>();
  ASSERT_TRUE(router->handle("GET /tick", [&ended](const Request& req, Response& res) {
    StreamOptions o;
    o.tickEvery = std::chrono::milliseconds(std::stoi(req.query("every")));
    o.tick = [] { return std::string("tick\n"); };
    o.onEnd = [&ended] { ++ended; };
    res.stream(std::move(o));
  }));
  Running srv(router);  // one I/O thread: every stream below shares its timer
  auto open = [&](int every) {
    auto c = std::make_unique<Client>(srv.port);
    c->send("GET /tick?every=" + std::to_string(every) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    c->readUntil("\r\n\r\n");
    return c;
  };
  auto count = [](const std::string& text) {
    size_t n = 0;
    for (size_t at = text.find("tick\n"); at != std::string::npos; at = text.find("tick\n", at + 1)) ++n;
    return n;
  };
  auto slow = open(3'600'000), leaving = open(45), fast = open(30), medium = open(90);
  EXPECT_NE(leaving->readUntil("tick\n").find("tick"), std::string::npos);
  leaving.reset();
  for (int i = 0; i < 400 && ended.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ended.load(), 1) << "the stream whose client left did not end";
  std::string fastText;
  for (int i = 0; i < 8; ++i) fastText += fast->readUntil("tick\n");
  EXPECT_EQ(count(fastText), 8u);
  const size_t mediumTicks = count(medium->readUntil("never", 50ms));
  EXPECT_GE(mediumTicks, 1u);
  EXPECT_LT(mediumTicks, 8u) << "a slower stream ticked as often as a fast one";
  EXPECT_EQ(count(slow->readUntil("never", 50ms)), 0u);
}

// A shared body is written as it is, HEAD and all, and stays alive for as
// long as a connection still writes it, however soon the handler lets go.
TEST(HttpServer, SharedBodiesAreWrittenFromTheSharedBytes) {
  auto router = std::make_shared<Router>();
  auto text = std::make_shared<const std::string>(std::string(3 << 20, 's') + "end");
  std::weak_ptr<const std::string> watched = text;
  ASSERT_TRUE(router->handle("GET /shared", [&text](const Request&, Response& res) {
    res.body = "replaced";
    res.share(text, std::string_view(*text).substr(1));
  }));
  ASSERT_TRUE(router->handle("GET /page", [](const Request&, Response& res) { res.share(nullptr, "<p>static</p>"); }));
  Running srv(router);
  {
    Client c(srv.port);
    c.send("HEAD /shared HTTP/1.1\r\nHost: x\r\n\r\nGET /page HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string head = c.readUntil("\r\n\r\n");
    EXPECT_NE(head.find("Content-Length: " + std::to_string((3 << 20) + 2)), std::string::npos) << head;
    std::string page = c.readUntil("</p>");
    EXPECT_EQ(page.rfind("HTTP/1.1 200 OK", 0), 0u) << "the HEAD reply carried a body: " << page.substr(0, 100);
    EXPECT_NE(page.find("Content-Type: text/html; charset=utf-8"), std::string::npos) << page;
  }
  Client stalled(srv.port, /*stalled=*/true);
  stalled.send("GET /shared HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(200ms);
  text.reset();  // the connection still writing holds the bytes
  EXPECT_FALSE(watched.expired());
  ASSERT_TRUE(stalled.replyOf((3 << 20) + 2));
  EXPECT_EQ(stalled.received().substr(stalled.received().size() - 5), "ssend");
  for (int i = 0; i < 200 && !watched.expired(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(watched.expired()) << "the written body was kept";
}

// A client that takes no byte of a reply for the write deadline is closed:
// a plain reply and a stream whose only writes are its keepalive frames
// alike. One that takes a little at a time is not, however long the whole
// reply takes.
TEST(HttpServer, WriteDeadlineClosesAClientThatTakesNothing) {
  const std::string big(8 << 20, 'b');
  std::atomic<int> ended{0};
  auto router = std::make_shared<Router>();
  ASSERT_TRUE(router->handle("GET /big", [&big](const Request&, Response& res) { res.body = big; }));
  ASSERT_TRUE(router->handle("GET /ticks", [&ended](const Request&, Response& res) {
    StreamOptions o;
    o.tickEvery = 20ms;
    o.tick = [] { return ": " + std::string(64 * 1024, 'k') + "\n\n"; };
    o.onEnd = [&ended] { ++ended; };
    res.stream(std::move(o));
  }));
  ServerConfig cfg;
  cfg.writeTimeout = 300ms;
  Running srv(router, cfg);

  Client plain(srv.port, /*stalled=*/true), ticks(srv.port, /*stalled=*/true);
  plain.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  ticks.send("GET /ticks HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 400 && ended.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ended.load(), 1) << "a stream whose client reads nothing outlived the write deadline";
  std::this_thread::sleep_for(500ms);  // past the plain reply's deadline and a sweep
  // Reading now finds what the kernel took before the close, then the end.
  EXPECT_TRUE(plain.closedWithin(5s)) << "a reply whose client reads nothing outlived the write deadline";
  EXPECT_LT(plain.received().size(), big.size());
  EXPECT_TRUE(ticks.closedWithin(5s));

  Client slow(srv.port);
  slow.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  auto start = std::chrono::steady_clock::now();
  slow.readUntil("\r\n\r\n");
  EXPECT_TRUE(slow.readSlowly(big.size(), 100ms)) << "closed after " << slow.received().size() << " bytes";
  EXPECT_GT(std::chrono::steady_clock::now() - start, cfg.writeTimeout) << "the reply never waited for its client";
  slow.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(slow.readUntil("\r\n\r\n").find("200 OK"), std::string::npos) << "keep-alive lost after a slow reply";
}

// Replies waiting for their clients share one budget: a body that many
// connections share counts once, and past the budget the connections
// holding the most of their own are closed, until the rest hold three
// quarters of it; the server says so once.
TEST(HttpServer, WriteBudgetClosesTheConnectionsHoldingTheMost) {
  constexpr size_t kMiB = size_t{1} << 20;
  auto shared = std::make_shared<const std::string>(4 * kMiB, 's');
  const std::string own(4 * kMiB, 'o');
  auto router = std::make_shared<Router>();
  ASSERT_TRUE(router->handle("GET /shared", [shared](const Request&, Response& res) { res.share(shared, *shared); }));
  ASSERT_TRUE(router->handle("GET /own", [&own](const Request&, Response& res) { res.body = own; }));
  ServerConfig cfg;
  cfg.writeBudget = 18 * kMiB;  // the shared body once and four of the others
  testing::internal::CaptureStderr();
  std::string log;
  {
    Running srv(router, cfg);
    // Ten connections writing one shared body hold 4 MiB, not 40.
    std::vector<std::unique_ptr<Client>> readers, holders;
    for (int i = 0; i < 10; ++i) {
      readers.push_back(std::make_unique<Client>(srv.port, /*stalled=*/true));
      readers.back()->send("GET /shared HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    // Three of the others fit beside them; the fourth passes the budget,
    // and two go to bring the rest to three quarters of it.
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(100ms);
      holders.push_back(std::make_unique<Client>(srv.port, /*stalled=*/true));
      holders.back()->send("GET /own HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    std::this_thread::sleep_for(300ms);
    int closed = 0;
    for (auto& h : holders) closed += h->replyOf(own.size()) ? 0 : 1;
    EXPECT_EQ(closed, 2) << "of the connections holding 4 MiB each";
    for (auto& r : readers) EXPECT_TRUE(r->replyOf(shared->size())) << "a reader of the shared body was closed";
  }
  log = testing::internal::GetCapturedStderr();
  std::string line = "replies waiting for their clients hold more than 18 MiB together";
  size_t count = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
  EXPECT_EQ(count, 1u) << log;
}

}  // namespace
}  // namespace platform::http
