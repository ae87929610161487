// The HTTP/1.1 server on Beast and Asio with C++20 coroutines. This is the
// only file that includes Beast: the rest of the system sees http.h.
//
// Each I/O thread runs an I/O context of its own (its own epoll set, so the
// threads never contend on one), and the listener hands new connections to
// them in turn. Each connection is one coroutine on its thread. It reads a request
// under the header and body limits, routes it, runs the handler on the I/O
// thread (handlers that never block) or on the pool its route names (worker,
// password or slow), writes the reply, and waits for the next request under
// the idle limit. A
// stream response stays on the connection's thread, but once its header is
// out the coroutine ends: the stream goes on as callbacks (a wait for the
// client's leaving, a wait for the socket while a write is held up), woken
// through its thread's list of woken streams and ticked by its thread's one
// keepalive timer, so that an idle stream holds no coroutine frame, buffer or
// timer of its own.
#include "platform/http_server.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <span>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/due_heap.h"
#include "platform/log.h"
#include "platform/stream_impl.h"
#include "platform/text.h"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
// A connection's executor: its I/O context runs on one thread, which
// serialises everything the connection does.
using Exec = asio::io_context::executor_type;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// "Mon, 02 Jan 2006 15:04:05 GMT", cached per thread for the current second.
const std::string& httpDate() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    text = platform::httpDate(now);
    last = now;
  }
  return text;
}

// The content type of a body whose handler named none: HTML, plain text or
// bytes, judged by its first 512 bytes.
std::string detectContentType(std::string_view body) {
  auto head = body.substr(0, 512);
  size_t i = head.find_first_not_of(" \t\r\n\f");
  if (i != std::string_view::npos) {
    auto rest = head.substr(i);
    for (std::string_view sig : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<BODY", "<P", "<!--"}) {
      if (rest.size() < sig.size()) continue;
      bool same = true;
      for (size_t k = 0; k < sig.size() && same; ++k)
        same = std::toupper(static_cast<unsigned char>(rest[k])) == sig[k];
      if (same) return "text/html; charset=utf-8";
    }
  }
  for (unsigned char c : head) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// Header values never carry a line break into the reply: a value with CR or
// LF would let a handler's input split the response.
bool hasLineBreak(std::string_view s) {
  for (char c : s)
    if (c == '\r' || c == '\n') return true;
  return false;
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  size_t at = out.size();
  out.append(name);
  if (hasLineBreak(name) || name.find(':') != std::string_view::npos) {
    for (size_t i = at; i < out.size(); ++i)
      if (out[i] == '\r' || out[i] == '\n' || out[i] == ':') out[i] = '-';
  }
  out += ": ";
  at = out.size();
  out.append(value);
  if (hasLineBreak(value)) {
    for (size_t i = at; i < out.size(); ++i)
      if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
  out += "\r\n";
}

// The status line and header block of a reply, ending with the blank line.
std::string headerBlock(const Response& res, unsigned version, std::string_view extra) {
  std::string out;
  out.reserve(512);
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(res.status);
  out += ' ';
  out += bhttp::obsolete_reason(static_cast<bhttp::status>(res.status));
  out += "\r\n";
  for (const auto& [k, v] : res.headers.all()) appendField(out, k, v);
  if (!res.headers.has("Date")) appendField(out, "Date", httpDate());
  out += extra;
  out += "\r\n";
  return out;
}

std::string remoteText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

std::string lower(const std::string& s) { return platform::asciiLower(s); }

using RequestHeader = bhttp::request<bhttp::string_body>;

// A request whose framing or host the server cannot trust: a transfer coding
// list that does not end in chunked, or names chunked more than once (its
// body's end is unknown, and reading on would run the body as the next
// request), a transfer coding in HTTP/1.0 (which has none, so a peer of that
// version frames the body otherwise), no Host in HTTP/1.1, or more than one
// Host.
bool untrustworthy(const RequestHeader& msg) {
  std::string codings;
  int hosts = 0;
  for (const auto& f : msg) {
    if (f.name() == bhttp::field::transfer_encoding) {
      if (!codings.empty()) codings += ',';
      codings += f.value();
    } else if (f.name() == bhttp::field::host) {
      ++hosts;
    }
  }
  if (hosts > 1 || (hosts == 0 && msg.version() >= 11)) return true;
  if (msg.find(bhttp::field::transfer_encoding) == msg.end()) return false;
  if (msg.version() < 11) return true;
  int chunked = 0;
  bool lastChunked = false;
  for (std::string_view list = codings; !list.empty();) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.empty()) continue;
    lastChunked = beast::iequals(item, "chunked");
    if (lastChunked) ++chunked;
  }
  return !lastChunked || chunked > 1;
}

// Failures of a request's reading that leave nobody to answer: the client
// went, or the read ran out of time.
bool clientGoneError(const boost::system::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
         ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::bad_descriptor;
}

constexpr std::string_view k400 =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request";
constexpr std::string_view k431 =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";

// After the last reply the connection reads and drops what the client still
// sends, for this long at most, before closing: closing with request bytes
// unread would make the kernel reset the connection, and a client still
// sending its upload would lose the reply.
constexpr std::chrono::milliseconds kLingerTime{2000};

}  // namespace

struct Session;

using SteadyClock = std::chrono::steady_clock;
constexpr size_t kNoTickSlot = static_cast<size_t>(-1);  // a DueHeap's kNoSlot

// The state of a stream once its header is out, on its connection's thread.
struct StreamState {
  std::shared_ptr<StreamHandle> handle;
  struct StreamLoop* loop = nullptr;
  Session* session = nullptr;
  bool chunked = true;
  bool ended = false;
  bool writing = false;  // a write waits for the socket
  bool tickDue = false;  // a keepalive is owed
  // Keepalives: every `every` from the start (zero: none), the next at
  // `nextTick`; `tickSlot` is the place in the loop's heap.
  SteadyClock::duration every{0};
  SteadyClock::time_point nextTick{};
  size_t tickSlot = kNoTickSlot;
  // The write held up by the socket: its pieces, chunk framing included,
  // and how many bytes of them already went.
  std::vector<Chunk> out;
  size_t outSkip = 0;
};

// What the streams of one I/O thread share. Wakes from other threads go on
// one list that a single handler drains, however many came meanwhile, rather
// than a handler queued per stream; keepalives come from a heap of the
// streams by their next tick under one timer, rather than a timer each.
struct StreamLoop {
  explicit StreamLoop(asio::io_context& c) : ctx(c) {}

  // From any thread: the session's stream has work.
  void wake(std::weak_ptr<Session> s);
  // On the thread: pumps every stream woken since the last drain.
  void drain();

  // On the thread: the keepalives.
  void addTick(StreamState* st) {
    ticks.push(st);
    arm();
  }
  void removeTick(StreamState* st) { ticks.remove(st); }
  void onTimer();
  void arm();

  asio::io_context& ctx;
  std::mutex mu;  // guards woken and drainPosted
  std::vector<std::weak_ptr<Session>> woken;
  bool drainPosted = false;
  std::vector<std::weak_ptr<Session>> draining;  // the batch being drained, on the thread
  size_t drainAt = 0;                            // the next of `draining` to pump
  static constexpr size_t kDrainBatch = 128;

  DueHeap<StreamState, &StreamState::nextTick, &StreamState::tickSlot> ticks;
  static_assert(decltype(ticks)::kNoSlot == kNoTickSlot);
  std::vector<std::shared_ptr<Session>> due;  // the streams of one timer run, on the thread
  // Made on the thread with the first keepalive; reset before the I/O
  // context goes (Impl's destructor).
  std::optional<asio::steady_timer> timer;
  SteadyClock::time_point armedFor{};  // the expiry the timer waits for; epoch: none
};

// Runs `fn` on the worker pool and resumes the awaiting coroutine on its own
// executor afterwards: one hand-over each way.
template <class Fn>
auto onWorker(asio::thread_pool& pool, Fn& fn) {
  return asio::async_initiate<const decltype(asio::use_awaitable)&, void()>(
      [&pool, &fn](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        asio::post(pool, [&fn, ex, h = std::move(handler)]() mutable {
          fn();
          asio::post(ex, std::move(h));
        });
      },
      asio::use_awaitable);
}

struct Server::Impl {
  ServerConfig cfg;
  std::shared_ptr<const Router> router;
  // Declared before the I/O context so that sessions destroyed with it can
  // still unregister themselves.
  std::mutex mu;  // guards sessions
  std::condition_variable drained;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  // One per I/O thread, in the order of `contexts`; declared before them for
  // the same reason (a stream destroyed with its context leaves the heap).
  std::vector<std::unique_ptr<StreamLoop>> streamLoops;
  std::vector<std::unique_ptr<asio::io_context>> contexts;  // one per I/O thread
  size_t nextContext = 0;
  asio::thread_pool workers;
  asio::thread_pool passwords;
  asio::thread_pool slow;
  tcp::acceptor acceptor;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  std::atomic<bool> stopping{false};
  // Bytes held by the requests being read, all connections together.
  std::atomic<int64_t> reading{0};
  std::atomic<bool> shedding{false};  // a pass of shedRequests runs
  LogLimit overBudget{std::chrono::minutes(1)};
  LogLimit acceptErrors{std::chrono::seconds(10)};
  // Bytes held by replies waiting for their clients: each connection's own,
  // and each shared body once, however many connections write it.
  std::atomic<int64_t> unsent{0};
  struct SharedUse {
    int64_t bytes = 0;
    int64_t users = 0;
  };
  std::mutex sharedMu;                                    // guards sharedUses
  std::unordered_map<const char*, SharedUse> sharedUses;  // by the first byte
  std::atomic<bool> sheddingReplies{false};               // a pass of shedReplies runs
  LogLimit overWriteBudget{std::chrono::minutes(1)};

  Impl(ServerConfig c, std::shared_ptr<const Router> r)
      : cfg(std::move(c)),
        router(std::move(r)),
        contexts(makeContexts(std::max(1, cfg.ioThreads))),
        workers(static_cast<size_t>(std::max(1, cfg.workerThreads))),
        passwords(static_cast<size_t>(std::max(1, cfg.passwordThreads))),
        slow(static_cast<size_t>(std::max(1, cfg.slowThreads))),
        acceptor(*contexts[0]) {
    for (auto& c : contexts) streamLoops.push_back(std::make_unique<StreamLoop>(*c));
  }
  ~Impl() {
    // The keepalive timers belong to the contexts, which go before the loops.
    for (auto& l : streamLoops) l->timer.reset();
  }

  StreamLoop& loopOf(const asio::io_context& ctx) {
    for (size_t i = 0; i < contexts.size(); ++i)
      if (contexts[i].get() == &ctx) return *streamLoops[i];
    assert(false && "a session's context is one of the server's");
    return *streamLoops[0];
  }

  static std::vector<std::unique_ptr<asio::io_context>> makeContexts(int n) {
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (int i = 0; i < n; ++i) out.push_back(std::make_unique<asio::io_context>(1));
    return out;
  }
  asio::io_context& main() { return *contexts[0]; }

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> sweepLoop();
  void stopSessions(bool hard, std::chrono::milliseconds wait);
  void forEachSession(const std::function<void(const std::shared_ptr<Session>&)>& fn);
  void stopThreads();
  void shedRequests();
  void shedReplies();

  // Counts one more connection writing the shared `bytes`; gives what this
  // adds to `unsent` (all of it for the first, nothing for the others).
  int64_t holdShared(std::string_view bytes) {
    std::lock_guard lock(sharedMu);
    auto& use = sharedUses[bytes.data()];
    if (use.users++ > 0) return 0;
    use.bytes = static_cast<int64_t>(bytes.size());
    return use.bytes;
  }
  // The reverse of holdShared: gives what leaves `unsent`.
  int64_t releaseShared(const char* first) {
    std::lock_guard lock(sharedMu);
    auto it = sharedUses.find(first);
    if (it == sharedUses.end() || --it->second.users > 0) return 0;
    int64_t bytes = it->second.bytes;
    sharedUses.erase(it);
    return bytes;
  }
};

enum class Phase { idle, reading, handling, streaming, closing };

// What a write holds while it waits for its client: bytes of the
// connection's own, and the shared body among its buffers, if any.
struct Held {
  int64_t own = 0;
  std::string_view shared;
};

struct Session : std::enable_shared_from_this<Session> {
  Server::Impl* srv;  // outlives every session
  Exec strand;
  tcp::socket stream;
  // Deadline of the read in progress, in steady-clock nanoseconds (0: none).
  // The server's sweeper closes connections past it, so that a request costs
  // no timer syscall.
  std::atomic<int64_t> deadline{0};
  beast::flat_buffer buffer;
  std::string remote;
  std::atomic<Phase> phase{Phase::reading};
  std::optional<asio::steady_timer> wakeTimer;
  bool clientGone = false;
  // What this connection's request being read holds, as counted in
  // Impl::reading; written on the connection's thread only.
  std::atomic<int64_t> held{0};
  std::atomic<bool> shed{false};  // closed for the read budget
  // Deadline of the write waiting for its client, in steady-clock
  // nanoseconds (0: none), pushed on by every byte the socket takes; swept
  // like `deadline`, then checked by writeExpired.
  std::atomic<int64_t> writeDeadline{0};
  // On the connection's thread: whether a write waits, the bytes the socket
  // has taken in all, and how many of them the client had acknowledged when
  // its progress was last looked at.
  bool writeWaits = false;
  int64_t socketTook = 0;
  int64_t ackedAt = 0;
  // What the write waiting for its client holds, as counted in Impl::unsent:
  // the connection's own bytes, and the shared body it writes (by its first
  // byte; counted there once for all its writers).
  std::atomic<int64_t> unsentOwn{0};
  std::atomic<const char*> unsentShared{nullptr};
  std::atomic<bool> shedReply{false};  // closed for the write budget
  // Set once a stream's header is out; the stream lives on in callbacks.
  std::unique_ptr<StreamState> streamState;

  Session(Server::Impl* s, tcp::socket socket, Exec st) : srv(s), strand(std::move(st)), stream(std::move(socket)) {
    boost::system::error_code ec;
    stream.non_blocking(true, ec);
    auto ep = stream.remote_endpoint(ec);
    remote = ec ? std::string("unknown") : remoteText(ep);
  }

  ~Session() {
    if (streamState && streamState->tickSlot != kNoTickSlot) streamState->loop->removeTick(streamState.get());
    hold(0);
    releaseReply();
    std::lock_guard lock(srv->mu);
    srv->sessions.erase(this);
    srv->drained.notify_all();
  }

  // `self` keeps the session alive for as long as the coroutine runs.
  asio::awaitable<void> run(std::shared_ptr<Session> self);
  using Parser = bhttp::request_parser<bhttp::string_body>;
  asio::awaitable<boost::system::error_code> parse(Parser& parser, bool headerOnly);
  // The most of a body the request's route reads.
  size_t bodyLimitOf(const Parser::value_type& msg) const {
    std::string_view target = msg.target();
    return srv->router->bodyLimit(msg.method_string(), unescape(target.substr(0, target.find('?')), false),
                                  srv->cfg.maxBody);
  }
  asio::awaitable<bool> writeAll(std::span<const asio::const_buffer> bufs, Held held = {});
  asio::awaitable<bool> handle(Parser& parser, bool tooLarge);
  asio::awaitable<bool> writePlain(Response& res, bool head, bool keepAlive, unsigned version);
  // The stream's header, then the stream itself as callbacks (below); true
  // when the stream goes on without the calling coroutine.
  asio::awaitable<bool> startStream(Response& res, bool head, unsigned version);
  // Writes what the stream has, until it has nothing or a write is held up;
  // ends it once it is closed, its client gone or the server stopping.
  void pump();
  // Writes the pieces (slot 0 kept for the chunk-size line) in one gathered
  // write; false when the write is held up or failed (and the stream ended).
  bool writePieces(std::vector<Chunk>& pieces);
  void streamWritable(const boost::system::error_code& ec);
  void watchStreamClient();
  void endStream(bool finished);
  asio::awaitable<void> closeStream(std::shared_ptr<Session> self, bool terminator);
  asio::awaitable<std::optional<Response>> awaitLater(std::shared_ptr<LaterState> later);
  asio::awaitable<void> replyAndClose(std::string_view reply);
  asio::awaitable<void> lingerClose();

  // Records what the request being read holds now; past the server's read
  // budget the connections holding the most are shed.
  void hold(int64_t bytes) {
    int64_t delta = bytes - held.exchange(bytes);
    if (delta == 0) return;
    int64_t total = srv->reading.fetch_add(delta) + delta;
    auto budget = static_cast<int64_t>(srv->cfg.readBudget);
    if (total > budget) srv->shedRequests();
  }

  // Records what a write waiting for its client holds; past the server's
  // write budget the connections holding the most are closed.
  void holdReply(const Held& h) {
    int64_t added = h.own;
    unsentOwn = h.own;
    if (!h.shared.empty()) {
      unsentShared = h.shared.data();
      added += srv->holdShared(h.shared);
    }
    if (added == 0) return;
    int64_t total = srv->unsent.fetch_add(added) + added;
    if (total > static_cast<int64_t>(srv->cfg.writeBudget)) srv->shedReplies();
  }
  void releaseReply() {
    int64_t released = unsentOwn.exchange(0);
    if (const char* first = unsentShared.exchange(nullptr)) released += srv->releaseShared(first);
    if (released != 0) srv->unsent.fetch_sub(released);
  }

  // The bytes the client has acknowledged: what the socket took less what
  // still sits in its send queue; -1 when the kernel does not say.
  int64_t acked() {
    int queued = 0;
    if (::ioctl(stream.native_handle(), SIOCOUTQ, &queued) != 0) return -1;
    return socketTook - queued;
  }
  void expiresWriteAfter(std::chrono::milliseconds d) {
    writeDeadline = (std::chrono::steady_clock::now() + d).time_since_epoch().count();
  }
  // On the connection's thread, once the sweeper found the write deadline
  // passed: a write that waits on a socket whose queue the client has not
  // drained by a byte since closes the connection. A client that took bytes
  // out of the kernel's queue made progress even though the socket took
  // nothing new (it takes more only once much of its queue is free),
  // and gets the deadline anew.
  void writeExpired() {
    if (!writeWaits || writeDeadline.load() != 0) return;  // the write ended or moved on meanwhile
    if (int64_t now = acked(); now > ackedAt) {
      ackedAt = now;
      expiresWriteAfter(srv->cfg.writeTimeout);
      return;
    }
    stopNow(true);
  }

  void expiresAfter(std::chrono::milliseconds d) {
    deadline = (std::chrono::steady_clock::now() + d).time_since_epoch().count();
  }

  // Called on the connection's thread when the server stops.
  void stopNow(bool hard) {
    auto p = phase.load();
    boost::system::error_code ec;
    if (hard || p == Phase::idle || p == Phase::closing) {
      stream.shutdown(tcp::socket::shutdown_both, ec);
      stream.close(ec);
    }
    if (wakeTimer) wakeTimer->cancel();
    if (streamState) pump();  // it ends now, or once its held-up write is done
  }
};

asio::awaitable<void> Session::run(std::shared_ptr<Session> self) {
  (void)self;
  bool first = true;
  for (;;) {
    if (!first && buffer.size() == 0) {
      // Between requests: wait for the first byte under the idle limit.
      phase = Phase::idle;
      if (srv->stopping) break;
      expiresAfter(srv->cfg.idleTimeout);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kTuple);
      if (ec) break;
      buffer.commit(n);
    }
    first = false;
    phase = Phase::reading;
    Parser parser;
    if (shed) break;
    parser.header_limit(1 << 20);
    // The body's limit depends on the route, known once the header is.
    parser.body_limit(boost::none);
    expiresAfter(srv->cfg.headerTimeout);
    auto ec = co_await parse(parser, true);
    bool tooLarge = false;
    if (ec) {
      if (ec == bhttp::error::header_limit || shed) {
        co_await replyAndClose(k431);
      } else if (!clientGoneError(ec)) {
        co_await replyAndClose(k400);
      }
      break;
    }
    if (untrustworthy(parser.get())) {
      co_await replyAndClose(k400);
      break;
    }
    if (!parser.is_done()) {
      const size_t limit = bodyLimitOf(parser.get());
      if (auto declared = parser.content_length(); declared && *declared > limit) {
        // The declared length alone is over the limit: the body is not read.
        tooLarge = true;
      } else {
        parser.body_limit(limit);
      }
    }
    if (!tooLarge && !parser.is_done()) {
      auto expect = parser.get()[bhttp::field::expect];
      if (beast::iequals(expect, "100-continue")) {
        static constexpr std::string_view k100 = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!co_await writeAll(std::array{asio::const_buffer(asio::buffer(k100))})) break;
      }
      expiresAfter(srv->cfg.bodyTimeout);
      auto bec = co_await parse(parser, false);
      if (bec == bhttp::error::body_limit) {
        tooLarge = true;
      } else if (bec) {
        // A malformed chunk, or a body cut short by the client's half-close.
        if (shed) {
          co_await replyAndClose(k431);
        } else if (!clientGoneError(bec)) {
          co_await replyAndClose(k400);
        }
        break;
      }
    }
    deadline = 0;
    phase = Phase::handling;
    hold(0);
    bool again = co_await handle(parser, tooLarge);
    if (!again || srv->stopping) break;
    // A large request's buffer is not kept for the next one.
    if (buffer.size() == 0 && buffer.capacity() > 64 * 1024) buffer = beast::flat_buffer{};
  }
  // A stream goes on without this coroutine, and closes the connection when
  // it ends.
  if (streamState) co_return;
  co_await lingerClose();
}

// Writes a fixed reply of the connection's own (the request could not be
// read); the connection closes after it.
asio::awaitable<void> Session::replyAndClose(std::string_view reply) {
  expiresAfter(std::chrono::seconds(10));
  co_await writeAll(std::array{asio::const_buffer(asio::buffer(reply))});
}

asio::awaitable<void> Session::lingerClose() {
  buffer = beast::flat_buffer{};
  hold(0);
  boost::system::error_code ec;
  stream.shutdown(tcp::socket::shutdown_send, ec);
  // A stopping server closes at once (its sweeper no longer runs): stopNow
  // has either closed this connection already or runs after this check.
  if (!ec && stream.is_open() && !srv->stopping) {
    phase = Phase::closing;
    expiresAfter(kLingerTime);
    std::array<char, 16384> sink;
    for (;;) {
      auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
      if (rec) break;
    }
    deadline = 0;
  }
  stream.close(ec);
}

// Feeds the parser from what is buffered and reads from the socket only when
// it needs more, so a request that arrived whole costs no extra wait. Stops
// at the end of the header or of the whole message.
asio::awaitable<boost::system::error_code> Session::parse(Parser& parser, bool headerOnly) {
  parser.eager(!headerOnly);
  for (;;) {
    if (shed) co_return boost::system::error_code(asio::error::operation_aborted);
    if (headerOnly ? parser.is_header_done() : parser.is_done()) co_return boost::system::error_code{};
    if (buffer.size() > 0) {
      boost::system::error_code ec;
      size_t used = 0;
      try {
        used = parser.put(buffer.data(), ec);
      } catch (const std::length_error&) {
        // One header line longer than a field can hold (64 KiB).
        co_return boost::system::error_code(bhttp::error::header_limit);
      }
      buffer.consume(used);
      if (ec && ec != bhttp::error::need_more) co_return ec;
      if (!ec && used > 0) continue;
    }
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(8192), kTuple);
    if (ec == asio::error::eof) {
      // Nothing of a request yet: the client closed between requests.
      if (!parser.got_some()) co_return boost::system::error_code(bhttp::error::end_of_stream);
      boost::system::error_code pec;
      parser.put_eof(pec);
      co_return pec ? pec : boost::system::error_code(bhttp::error::end_of_stream);
    }
    if (ec) co_return ec;
    buffer.commit(n);
    hold(static_cast<int64_t>(buffer.capacity() + parser.get().body().capacity()));
  }
}

// Writes everything: first straight from this thread (the socket never
// blocks), and only what the socket did not take waits for it, counted
// against the write budget as `held` and under the write deadline, which
// every byte the socket takes pushes on.
asio::awaitable<bool> Session::writeAll(std::span<const asio::const_buffer> bufs, Held held) {
  boost::system::error_code ec;
  size_t total = asio::buffer_size(bufs);
  size_t n = stream.write_some(bufs, ec);
  if (!ec && n == total) {
    socketTook += static_cast<int64_t>(n);
    co_return true;
  }
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
  std::vector<asio::const_buffer> rest;
  auto drop = [&rest](size_t taken) {
    std::vector<asio::const_buffer> left;
    for (auto b : rest) {
      if (taken >= b.size()) {
        taken -= b.size();
        continue;
      }
      left.push_back(b + taken);
      taken = 0;
    }
    rest = std::move(left);
  };
  rest.assign(bufs.begin(), bufs.end());
  drop(n);
  socketTook += static_cast<int64_t>(n);
  holdReply(held);
  writeWaits = true;
  bool ok = true;
  while (!rest.empty()) {
    ackedAt = acked();
    expiresWriteAfter(srv->cfg.writeTimeout);
    auto [wec, wn] = co_await stream.async_write_some(rest, kTuple);
    if (wec) {
      ok = false;
      break;
    }
    socketTook += static_cast<int64_t>(wn);
    drop(wn);
  }
  writeWaits = false;
  writeDeadline = 0;
  releaseReply();
  co_return ok;
}

asio::awaitable<bool> Session::handle(Parser& parser, bool tooLarge) {
  auto& msg = parser.get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  auto q = req.target.find('?');
  // The one decoding of the path: routing, access rules, handlers and logs
  // all read this, never the target as sent.
  req.path = unescape(std::string_view(req.target).substr(0, q), false);
  if (q != std::string::npos) req.rawQuery = req.target.substr(q + 1);
  for (const auto& f : msg) req.headers.add(f.name_string(), f.value());
  req.bodyTooLarge = tooLarge;
  if (!tooLarge) req.body = std::move(msg.body());
  req.remoteAddr = remote;
  bool head = req.method == "HEAD";
  unsigned version = msg.version();
  bool keepAlive = msg.keep_alive() && !tooLarge;

  Response res;
  if (srv->cfg.before) srv->cfg.before(req, res);
  auto m = srv->router->match(req.method, req.path);
  if (m.status == 404) {
    notFoundReply(res);
  } else if (m.status == 405) {
    methodNotAllowedReply(res, m.allow);
  } else {
    req.params = std::move(m.params);
    const Handler& h = m.route->handler;
    auto call = [&] {
      auto internalError = [&](std::string_view what) {
        logf("http: panic serving {}: {}", remote, what);
        res = Response{};
        if (srv->cfg.before) srv->cfg.before(req, res);
        res.status = 500;
        res.set("Content-Type", "text/plain; charset=utf-8");
        res.body = "Internal Server Error\n";
        keepAlive = false;
      };
      try {
        h(req, res);
      } catch (const std::exception& e) {
        internalError(e.what());
      } catch (...) {
        internalError("unknown exception");
      }
    };
    switch (m.route->runOn) {
      case RunOn::io:
        call();
        break;
      case RunOn::worker:
        co_await onWorker(srv->workers, call);
        break;
      case RunOn::password:
        co_await onWorker(srv->passwords, call);
        break;
      case RunOn::slow:
        co_await onWorker(srv->slow, call);
        break;
    }
    if (auto later = res.laterState()) {
      auto given = co_await awaitLater(later);
      if (!given) co_return false;  // the server closed the connection meanwhile
      // The fields set before the handler passed the reply on come first;
      // the later reply's replace those of the same name.
      Headers merged;
      for (const auto& [name, value] : res.headers.all())
        if (!given->headers.has(name)) merged.add(name, value);
      for (const auto& [name, value] : given->headers.all()) merged.add(name, value);
      res = std::move(*given);
      res.headers = std::move(merged);
    }
  }

  if (res.streamHandle()) {
    bool closing = false;
    auto queued = res.streamHandle()->take(closing);
    if (closing || head) {
      // The handler finished its stream before returning: the whole body is
      // known, so it goes out as a plain response.
      for (auto& c : queued) res.body += c;
      auto handle = res.streamHandle();
      bool ok = co_await writePlain(res, head, keepAlive, version);
      handle->finish();
      co_return ok&& keepAlive;
    }
    for (auto& c : queued) res.body += c;  // written first, after the headers
    // A stream may stay open for days: what the request held goes now.
    req = Request{};
    (void)parser.release();
    co_await startStream(res, head, version);
    co_return false;
  }
  // A reply may wait long for a slow client: the request it answers goes
  // first.
  req = Request{};
  (void)parser.release();
  bool ok = co_await writePlain(res, head, keepAlive, version);
  co_return ok&& keepAlive;
}

asio::awaitable<bool> Session::writePlain(Response& res, bool head, bool keepAlive, unsigned version) {
  // A 204 has no body (whatever the handler left in it) and must not say how
  // long it is.
  const bool noContent = res.status == 204;
  const std::string_view body = res.bodyBytes();
  std::string extra;
  if (!res.headers.has("Content-Type") && !body.empty() && !noContent) {
    extra += "Content-Type: " + detectContentType(body) + "\r\n";
  }
  if (noContent) {
    head = true;
  } else {
    extra += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  bool alive = keepAlive && !srv->stopping;
  if (version == 10 && alive) extra += "Connection: keep-alive\r\n";
  if (version != 10 && !alive) extra += "Connection: close\r\n";
  std::string header = headerBlock(res, version, extra);
  std::array<asio::const_buffer, 2> bufs{asio::buffer(header), asio::buffer(body.data(), body.size())};
  // A shared body is the same bytes for every connection that writes it.
  Held held{static_cast<int64_t>(header.capacity() + res.body.capacity()),
            res.shared() && !head ? body : std::string_view{}};
  co_return co_await writeAll(
      head ? std::span<const asio::const_buffer>(bufs).first(1) : std::span<const asio::const_buffer>(bufs), held);
}

// Waits, on a timer that the reply's arrival cancels, for a later reply.
// Nothing when the connection is closed first (the server stopping).
asio::awaitable<std::optional<Response>> Session::awaitLater(std::shared_ptr<LaterState> later) {
  wakeTimer.emplace(strand);
  wakeTimer->expires_at(std::chrono::steady_clock::time_point::max());
  std::weak_ptr<Session> weak = weak_from_this();
  later->attach([weak, st = strand] {
    asio::post(st, [weak] {
      if (auto s = weak.lock(); s && s->wakeTimer) s->wakeTimer->cancel();
    });
  });
  for (;;) {
    if (auto given = later->take()) {
      wakeTimer.reset();
      co_return given;
    }
    if (!stream.is_open()) break;
    co_await wakeTimer->async_wait(kTuple);
  }
  wakeTimer.reset();
  co_return std::nullopt;
}

namespace {

// The pieces of one gathered write at most: the chunk-size line, the pulled
// chunks, the closing line break, within what one write call takes (Asio
// passes 64 buffers to the kernel).
constexpr size_t kMaxPieces = 64;
// A write gathers pulled chunks up to this many bytes.
constexpr size_t kMaxGather = 64 * 1024;

// The buffers of `pieces` past their first `skip` bytes; gives how many.
size_t gather(const std::vector<Chunk>& pieces, size_t skip, std::array<asio::const_buffer, kMaxPieces>& bufs) {
  size_t n = 0;
  for (const Chunk& c : pieces) {
    std::string_view b = c.bytes();
    if (skip >= b.size()) {
      skip -= b.size();
      continue;
    }
    b.remove_prefix(skip);
    skip = 0;
    if (n == bufs.size()) break;
    bufs[n++] = asio::buffer(b.data(), b.size());
  }
  return n;
}

size_t totalSize(const std::vector<Chunk>& pieces) {
  size_t total = 0;
  for (const Chunk& c : pieces) total += c.size();
  return total;
}

// The pieces of the write being made on this thread; reused, so that a
// write that the socket takes at once allocates nothing.
thread_local std::vector<Chunk> tlPieces;

}  // namespace

asio::awaitable<bool> Session::startStream(Response& res, bool head, unsigned version) {
  auto handle = res.streamHandle();
  phase = Phase::streaming;

  // HTTP/1.0 has no chunks: its body ends where the connection does.
  const bool chunked = version != 10;
  std::string header =
      headerBlock(res, version, chunked ? "Transfer-Encoding: chunked\r\nConnection: close\r\n" : "Connection: close\r\n");
  bool wrote = co_await writeAll(std::array{asio::const_buffer(asio::buffer(header))},
                                 Held{static_cast<int64_t>(header.capacity() + res.body.capacity()), {}});
  if (!wrote || head) {
    handle->finish();
    co_return false;
  }
  // An idle stream keeps only what it needs: the read buffer goes (the
  // stream is the connection's last reply), and the coroutine frames with
  // the request, the response and the header text go when this returns.
  buffer = beast::flat_buffer{};

  streamState = std::make_unique<StreamState>();
  StreamState& st = *streamState;
  st.handle = handle;
  st.loop = &srv->loopOf(strand.context());
  st.session = this;
  st.chunked = chunked;
  const auto& opts = handle->options();
  if (opts.tickEvery.count() > 0 && opts.tick) {
    st.every = opts.tickEvery;
    st.nextTick = SteadyClock::now() + st.every;
    st.loop->addTick(&st);
  }
  handle->attach([loop = st.loop, weak = weak_from_this()] { loop->wake(weak); });
  watchStreamClient();

  if (!res.body.empty()) {
    auto& pieces = tlPieces;
    pieces.clear();
    pieces.emplace_back();
    pieces.emplace_back(std::move(res.body));
    if (!writePieces(pieces)) co_return true;
  }
  pump();
  co_return true;
}

void Session::pump() {
  StreamState& st = *streamState;
  if (st.ended || st.writing) return;  // a held-up write pumps again when it is done
  const auto& opts = st.handle->options();
  auto& pieces = tlPieces;
  for (;;) {
    if (!stream.is_open()) {
      endStream(false);
      return;
    }
    pieces.clear();
    pieces.emplace_back();  // the chunk-size line
    bool closing = false;
    size_t bytes = 0;
    for (auto& c : st.handle->take(closing)) {
      if (c.empty()) continue;
      bytes += c.size();
      pieces.emplace_back(std::move(c));
    }
    if (pieces.size() == 1 && opts.pull) {
      while (pieces.size() < kMaxPieces - 1 && bytes < kMaxGather) {
        auto c = opts.pull();
        if (!c) break;
        if (c->empty()) continue;
        bytes += c->size();
        pieces.push_back(std::move(*c));
      }
    }
    if (bytes > 0) {
      if (!writePieces(pieces)) return;
      continue;
    }
    if (closing) {
      endStream(true);
      return;
    }
    if (clientGone || srv->stopping) {
      endStream(false);
      return;
    }
    if (st.handle->consumeSignal()) continue;
    if (st.tickDue) {
      st.tickDue = false;
      pieces.emplace_back(opts.tick());
      if (!writePieces(pieces)) return;
      continue;
    }
    pieces.clear();
    return;  // idle until a wake, a tick or the client's leaving
  }
}

bool Session::writePieces(std::vector<Chunk>& pieces) {
  StreamState& st = *streamState;
  size_t payload = totalSize(pieces);
  if (payload == 0) return true;
  if (st.chunked) {
    char size[24];
    int len = std::snprintf(size, sizeof size, "%zx\r\n", payload);
    pieces[0] = Chunk(std::string(size, static_cast<size_t>(len)));
    pieces.emplace_back("\r\n");
  }
  const size_t total = totalSize(pieces);
  std::array<asio::const_buffer, kMaxPieces> bufs;
  const size_t n = gather(pieces, 0, bufs);
  boost::system::error_code ec;
  size_t wrote = stream.write_some(std::span<const asio::const_buffer>(bufs.data(), n), ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
    pieces.clear();
    endStream(false);
    return false;
  }
  socketTook += static_cast<int64_t>(wrote);
  if (wrote == total) {
    pieces.clear();
    return true;
  }
  // Held up: the rest waits for the socket, counted against the write
  // budget as the connection's own (shared frames included, as if copied).
  st.out.assign(std::make_move_iterator(pieces.begin()), std::make_move_iterator(pieces.end()));
  pieces.clear();
  st.outSkip = wrote;
  st.writing = true;
  holdReply(Held{static_cast<int64_t>(total - wrote), {}});
  writeWaits = true;
  ackedAt = acked();
  expiresWriteAfter(srv->cfg.writeTimeout);
  stream.async_wait(tcp::socket::wait_write,
                    [self = shared_from_this()](const boost::system::error_code& e) { self->streamWritable(e); });
  return false;
}

void Session::streamWritable(const boost::system::error_code& ec) {
  StreamState& st = *streamState;
  auto done = [&] {
    st.out.clear();
    st.outSkip = 0;
    st.writing = false;
    writeWaits = false;
    writeDeadline = 0;
    releaseReply();
  };
  if (st.ended) {
    done();
    return;
  }
  boost::system::error_code wec = ec;
  size_t wrote = 0;
  if (!wec) {
    std::array<asio::const_buffer, kMaxPieces> bufs;
    const size_t n = gather(st.out, st.outSkip, bufs);
    wrote = stream.write_some(std::span<const asio::const_buffer>(bufs.data(), n), wec);
    if (wec == asio::error::would_block || wec == asio::error::try_again) wec = {};
  }
  if (wec) {
    done();
    endStream(false);
    return;
  }
  socketTook += static_cast<int64_t>(wrote);
  st.outSkip += wrote;
  if (st.outSkip < totalSize(st.out)) {
    ackedAt = acked();
    expiresWriteAfter(srv->cfg.writeTimeout);
    stream.async_wait(tcp::socket::wait_write,
                      [self = shared_from_this()](const boost::system::error_code& e) { self->streamWritable(e); });
    return;
  }
  done();
  pump();
}

// What a streaming client sends is read and dropped; its end (or an error)
// is the client's leaving.
void Session::watchStreamClient() {
  stream.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
    StreamState& st = *self->streamState;
    if (st.ended) return;
    if (!ec) {
      std::array<char, 256> sink;
      for (;;) {
        boost::system::error_code rec;
        size_t n = self->stream.read_some(asio::buffer(sink), rec);
        if (rec == asio::error::would_block || rec == asio::error::try_again) {
          self->watchStreamClient();
          return;
        }
        if (rec || n == 0) break;
      }
    }
    self->clientGone = true;
    self->pump();
  });
}

void Session::endStream(bool finished) {
  StreamState& st = *streamState;
  if (st.ended) return;
  st.ended = true;
  if (st.tickSlot != kNoTickSlot) st.loop->removeTick(&st);
  st.handle->finish();
  if (clientGone) {
    // The client sent its last byte and read everything it will: nothing
    // to write or linger for. Closed at once, thousands of subscribers that
    // leave together hold no closing coroutine (and its read buffer) each.
    boost::system::error_code ec;
    stream.shutdown(tcp::socket::shutdown_both, ec);
    stream.close(ec);
    return;
  }
  asio::co_spawn(strand, closeStream(shared_from_this(), finished && st.chunked), asio::detached);
}

asio::awaitable<void> Session::closeStream(std::shared_ptr<Session> self, bool terminator) {
  (void)self;
  if (terminator) co_await writeAll(std::array{asio::const_buffer(asio::buffer("0\r\n\r\n", 5))});
  co_await lingerClose();
}

void StreamLoop::wake(std::weak_ptr<Session> s) {
  {
    std::lock_guard lock(mu);
    woken.push_back(std::move(s));
    if (std::exchange(drainPosted, true)) return;
  }
  asio::post(ctx, [this] { drain(); });
}

// A run pumps kDrainBatch streams at most, then queues the next run behind
// whatever else waits for the thread (a publisher's reply, a new request),
// so that a fan-out to thousands of streams never holds them up for its
// whole length. The runs go on while streams are woken; the last one finds
// none and lets the next wake queue a run again.
void StreamLoop::drain() {
  if (drainAt == draining.size()) {
    draining.clear();
    drainAt = 0;
    std::lock_guard lock(mu);
    draining.swap(woken);
    if (draining.empty()) {
      drainPosted = false;
      return;
    }
  }
  for (size_t end = std::min(draining.size(), drainAt + kDrainBatch); drainAt < end;) {
    auto s = draining[drainAt++].lock();
    if (s && s->streamState) s->pump();
  }
  asio::post(ctx, [this] { drain(); });
}

// Waits for the earliest tick unless the timer already waits for one as
// early: a new stream, whose first tick is the latest, re-arms nothing.
void StreamLoop::arm() {
  if (ticks.empty()) return;
  const auto first = ticks.top()->nextTick;
  if (armedFor != SteadyClock::time_point{} && armedFor <= first) return;
  if (!timer) timer.emplace(ctx);
  armedFor = first;
  timer->expires_at(first);
  timer->async_wait([this](const boost::system::error_code& ec) {
    if (!ec) onTimer();
  });
}

void StreamLoop::onTimer() {
  armedFor = {};
  const auto now = SteadyClock::now();
  while (!ticks.empty() && ticks.top()->nextTick <= now) {
    StreamState* st = ticks.top();
    while (st->nextTick <= now) st->nextTick += st->every;
    ticks.update(st);
    st->tickDue = true;
    if (auto s = st->session->weak_from_this().lock()) due.push_back(std::move(s));
  }
  for (const auto& s : due) s->pump();
  due.clear();
  arm();
}

void Server::Impl::forEachSession(const std::function<void(const std::shared_ptr<Session>&)>& fn) {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(mu);
    for (auto& [p, w] : sessions)
      if (auto s = w.lock()) live.push_back(std::move(s));
  }
  for (auto& s : live) fn(s);
}

asio::awaitable<void> Server::Impl::acceptLoop() {
  for (;;) {
    auto st = contexts[nextContext++ % contexts.size()]->get_executor();
    auto [ec, socket] = co_await acceptor.async_accept(st, kTuple);
    if (ec) {
      if (stopping || ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
        rlimit lim{};
        ::getrlimit(RLIMIT_NOFILE, &lim);
        acceptErrors("http: accept: {}; {} files may be open, new connections wait", lower(ec.message()),
                     static_cast<uint64_t>(lim.rlim_cur));
      } else {
        acceptErrors("http: accept: {}", lower(ec.message()));
      }
      // Out of descriptors and the like: pause briefly rather than spin.
      asio::steady_timer t(main(), std::chrono::milliseconds(50));
      co_await t.async_wait(kTuple);
      continue;
    }
    boost::system::error_code nec;
    socket.set_option(tcp::no_delay(true), nec);
    auto s = std::make_shared<Session>(this, std::move(socket), st);
    {
      std::lock_guard lock(mu);
      sessions.emplace(s.get(), s);
    }
    asio::co_spawn(st, s->run(s), asio::detached);
  }
}

// Closes connections whose read or write has run past its deadline. One
// coarse timer for all connections instead of a timer per read or write.
asio::awaitable<void> Server::Impl::sweepLoop() {
  asio::steady_timer t(main());
  while (!stopping) {
    t.expires_after(std::chrono::milliseconds(200));
    co_await t.async_wait(kTuple);
    int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    forEachSession([now](const std::shared_ptr<Session>& s) {
      auto expired = [now](std::atomic<int64_t>& deadline) {
        int64_t d = deadline.load();
        return d != 0 && d < now && deadline.compare_exchange_strong(d, 0);
      };
      if (expired(s->deadline)) {
        asio::post(s->strand, [s] { s->stopNow(true); });
      } else if (expired(s->writeDeadline)) {
        asio::post(s->strand, [s] { s->writeExpired(); });
      }
    });
  }
}

// Closes the connections whose requests being read hold the most, until the
// rest hold three quarters of the budget. One pass at a time; a connection
// is picked once.
void Server::Impl::shedRequests() {
  if (shedding.exchange(true)) return;
  struct Holder {
    std::shared_ptr<Session> session;
    int64_t bytes;
  };
  std::vector<Holder> holders;
  forEachSession([&](const std::shared_ptr<Session>& s) {
    if (int64_t b = s->held.load(); b > 0 && !s->shed.load()) holders.push_back({s, b});
  });
  std::sort(holders.begin(), holders.end(), [](const Holder& a, const Holder& b) { return a.bytes > b.bytes; });
  int64_t excess = reading.load() - static_cast<int64_t>(cfg.readBudget) * 3 / 4;
  size_t closed = 0;
  for (const auto& h : holders) {
    if (excess <= 0) break;
    h.session->shed = true;
    excess -= h.bytes;
    ++closed;
    asio::post(h.session->strand, [s = h.session] {
      boost::system::error_code ec;
      s->stream.cancel(ec);  // the read in progress ends; the connection answers 431
    });
  }
  if (closed > 0) {
    overBudget("http: requests being read hold more than {} MiB together; closing the connections that hold the most",
               cfg.readBudget >> 20);
  }
  shedding = false;
}

// Closes the connections whose replies waiting for their clients hold the
// most, until the rest hold three quarters of the write budget. A shared
// body counts once in the total; each of its writers is charged an equal
// share of it, so that a hundred connections writing one status reply weigh
// what one connection writing its own copy would. One pass at a time; a
// connection is picked once.
void Server::Impl::shedReplies() {
  if (sheddingReplies.exchange(true)) return;
  std::unordered_map<const char*, SharedUse> uses;
  {
    std::lock_guard lock(sharedMu);
    uses = sharedUses;
  }
  struct Holder {
    std::shared_ptr<Session> session;
    int64_t bytes;
  };
  std::vector<Holder> holders;
  int64_t closing = 0;  // held by connections picked before, not yet gone
  forEachSession([&](const std::shared_ptr<Session>& s) {
    int64_t b = s->unsentOwn.load();
    if (const char* first = s->unsentShared.load()) {
      if (auto it = uses.find(first); it != uses.end() && it->second.users > 0)
        b += it->second.bytes / it->second.users;
    }
    if (b <= 0) return;
    if (s->shedReply.load()) {
      closing += b;
    } else {
      holders.push_back({s, b});
    }
  });
  std::sort(holders.begin(), holders.end(), [](const Holder& a, const Holder& b) { return a.bytes > b.bytes; });
  int64_t excess = unsent.load() - closing - static_cast<int64_t>(cfg.writeBudget) * 3 / 4;
  size_t closed = 0;
  for (const auto& h : holders) {
    if (excess <= 0) break;
    h.session->shedReply = true;
    excess -= h.bytes;
    ++closed;
    asio::post(h.session->strand, [s = h.session] { s->stopNow(true); });
  }
  if (closed > 0) {
    overWriteBudget(
        "http: replies waiting for their clients hold more than {} MiB together; closing the connections that hold "
        "the most",
        cfg.writeBudget >> 20);
  }
  sheddingReplies = false;
}

void Server::Impl::stopThreads() {
  guards.clear();
  for (auto& c : contexts) c->stop();
  for (auto& t : threads)
    if (t.joinable()) t.join();
  threads.clear();
  workers.join();
  passwords.join();
  slow.join();
}

Server::Server(ServerConfig config, std::shared_ptr<const Router> router)
    : impl_(std::make_shared<Impl>(std::move(config), std::move(router))) {}

Server::~Server() {
  if (!impl_->threads.empty()) close();
}

int Server::ioThreads() const { return std::max(1, impl_->cfg.ioThreads); }
int Server::workerThreads() const { return std::max(1, impl_->cfg.workerThreads); }
int Server::passwordThreads() const { return std::max(1, impl_->cfg.passwordThreads); }
int Server::slowThreads() const { return std::max(1, impl_->cfg.slowThreads); }

Status Server::listen() {
  const std::string& addr = impl_->cfg.listen;
  auto fail = [&](const std::string& what, const boost::system::error_code& ec) {
    return platform::invalid("listen tcp " + addr + ": " + what + lower(ec.message()));
  };
  auto colon = addr.rfind(':');
  if (colon == std::string::npos)
    return platform::invalid("listen tcp " + addr + ": address " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  tcp::endpoint ep;
  boost::system::error_code ec;
  if (host.empty()) {
    tcp::resolver res(impl_->main());
    auto r = res.resolve("::", port, tcp::resolver::passive | tcp::resolver::numeric_host, ec);
    if (ec || r.empty()) return fail("lookup port " + port + ": ", ec);
    ep = r.begin()->endpoint();
  } else {
    tcp::resolver res(impl_->main());
    auto r = res.resolve(host, port, tcp::resolver::passive, ec);
    if (ec || r.empty()) return fail("lookup " + host + ": ", ec);
    ep = r.begin()->endpoint();
    for (const auto& e : r)
      if (e.endpoint().address().is_v4()) {
        ep = e.endpoint();
        break;
      }
  }
  auto& acc = impl_->acceptor;
  acc.open(ep.protocol(), ec);
  if (ec && host.empty()) {
    // No IPv6 on this machine: every IPv4 address instead.
    ep = tcp::endpoint(tcp::v4(), ep.port());
    acc.open(ep.protocol(), ec);
  }
  if (ec) return fail("socket: ", ec);
  if (ep.protocol() == tcp::v6() && host.empty()) acc.set_option(asio::ip::v6_only(false), ec);
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) return fail("bind: ", ec);
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen: ", ec);
  return {};
}

void Server::serve() {
  auto& im = *impl_;
  for (auto& c : im.contexts) im.guards.emplace_back(c->get_executor());
  asio::co_spawn(im.main(), im.acceptLoop(), asio::detached);
  asio::co_spawn(im.main(), im.sweepLoop(), asio::detached);
  for (auto& c : im.contexts) im.threads.emplace_back([ctx = c.get()] { ctx->run(); });
}

// Stops accepting and asks every connection to stop (`hard`: close now;
// otherwise only the idle ones close and streams end), then waits up to
// `wait` for them to go.
void Server::Impl::stopSessions(bool hard, std::chrono::milliseconds wait) {
  stopping = true;
  asio::post(main(), [this] {
    boost::system::error_code ec;
    acceptor.close(ec);
  });
  forEachSession([hard](const std::shared_ptr<Session>& s) { asio::post(s->strand, [s, hard] { s->stopNow(hard); }); });
  std::unique_lock lock(mu);
  drained.wait_for(lock, wait, [this] { return sessions.empty(); });
}

void Server::shutdown(std::chrono::milliseconds deadline) {
  if (impl_->threads.empty()) return;
  impl_->stopSessions(false, deadline);
  close();
}

void Server::close() {
  if (impl_->threads.empty()) return;
  // The closes run on the connections' threads: give them a moment before
  // the threads stop.
  impl_->stopSessions(true, std::chrono::seconds(2));
  impl_->stopThreads();
}

}  // namespace platform::http
