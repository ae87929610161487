// The application's view of HTTP: a request, a response and a stream, free of
// Beast and Asio so that handlers compile in seconds. The server
// (http_server.h) fills a Request, runs the matched handler and writes the
// Response; a handler that opens a stream gets a Stream that other threads may
// feed while the connection waits without holding a thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

// Header fields in arrival order; names compare without regard to ASCII case.
class Headers {
 public:
  // The first value of `name`, or "" when absent.
  [[nodiscard]] std::string get(std::string_view name) const;
  [[nodiscard]] bool has(std::string_view name) const;
  // Replaces every value of `name` with one.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void erase(std::string_view name);
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;    // "GET", "POST", ...
  std::string target;    // as sent: path and query, still escaped
  std::string path;      // the path decoded once when read: "/api/v1/users"
  std::string rawQuery;  // after "?", undecoded
  Headers headers;
  std::string body;
  bool bodyTooLarge = false;  // the body exceeded the server's limit and was not read whole
  std::string remoteAddr;     // "host:port", IPv6 hosts in brackets: "[::1]:41234"
  // Values of the matched pattern's wildcards, by name.
  std::vector<std::pair<std::string, std::string>> params;

  [[nodiscard]] std::string header(std::string_view name) const { return headers.get(name); }
  // The first value of a query parameter, decoded; "" when absent.
  [[nodiscard]] std::string query(std::string_view name) const;
  [[nodiscard]] bool hasQuery(std::string_view name) const;
  // The value of the wildcard {name} of the matched pattern.
  [[nodiscard]] std::string pathValue(std::string_view name) const;
};

// A piece of a stream's body: bytes of its own, or a view of bytes that an
// owner keeps alive. A message that many streams carry is encoded once and
// each stream writes it from where it lies, holding a reference, not a copy.
class Chunk {
 public:
  Chunk() = default;
  // A text is a chunk of its own bytes.
  Chunk(std::string own) : own_(std::move(own)) {}  // NOLINT(google-explicit-constructor)
  Chunk(const char* own) : own_(own) {}             // NOLINT(google-explicit-constructor)
  // `bytes` stay valid for as long as `owner` lives; the chunk keeps it.
  Chunk(std::shared_ptr<const void> owner, std::string_view bytes) : owner_(std::move(owner)), shared_(bytes) {}

  [[nodiscard]] std::string_view bytes() const { return owner_ ? shared_ : std::string_view(own_); }
  [[nodiscard]] size_t size() const { return bytes().size(); }
  [[nodiscard]] bool empty() const { return size() == 0; }
  // Whether the bytes are another's, written by other streams too.
  [[nodiscard]] bool shared() const { return owner_ != nullptr; }

 private:
  std::string own_;
  std::shared_ptr<const void> owner_;
  std::string_view shared_;
};

// A response body written part by part. Every method is thread-safe and never
// blocks: chunks are queued and the connection writes and flushes each one as
// soon as the socket takes it.
class Stream {
 public:
  virtual ~Stream() = default;
  // Queues a chunk; false once the stream has ended.
  virtual bool send(std::string chunk) = 0;
  // Tells the connection that the stream's pull source may have chunks.
  virtual void wake() = 0;
  // Ends the response once the queued chunks are written.
  virtual void close() = 0;
  // True once the stream has ended: closed, the client gone, a write failed
  // or the server stopping.
  [[nodiscard]] virtual bool ended() const = 0;
};

struct StreamOptions {
  // Called on the connection's thread whenever the queue has been written
  // out, after a wake() and before waiting again; returns the next chunk or
  // nothing. Must not block. The chunks pulled at once go out in one
  // gathered write.
  std::function<std::optional<Chunk>()> pull;
  // When set, `tick` is called every `tickEvery` and its chunk written.
  std::chrono::milliseconds tickEvery{0};
  std::function<std::string()> tick;
  // Called once, on the connection's thread, when the stream ends for any
  // reason. Must not block.
  std::function<void()> onEnd;
};

class StreamHandle;
class LaterState;
class Response;

// A reply given after the handler has returned: the handler passes it on to
// whatever finishes the work it started (a group commit, say) and returns at
// once, and the connection waits for the reply without holding a thread.
class Later {
 public:
  virtual ~Later() = default;
  // Sends `res` as the reply, from any thread; never blocks. Only the first
  // call counts. A Later destroyed unfinished answers 500.
  virtual void finish(Response res) = 0;
};

class Response {
 public:
  int status = 200;
  Headers headers;
  std::string body;

  void set(std::string_view name, std::string_view value) { headers.set(name, value); }

  // Makes `bytes` the body in place of `body`, written straight from where
  // they are: a reply that many connections send at once (the status data, an
  // embedded page) is held once, not copied into each. `owner` keeps the bytes
  // alive until the last connection has written them; bytes that live as long
  // as the process (compiled into it) need none. `body` is emptied and no
  // longer read.
  void share(std::shared_ptr<const void> owner, std::string_view bytes);
  // The body as it is written: the shared bytes when there are any, else
  // `body`.
  [[nodiscard]] std::string_view bodyBytes() const { return shared_ ? *shared_ : std::string_view(body); }
  [[nodiscard]] bool shared() const { return shared_.has_value(); }

  // Turns this response into a stream: the status and headers are sent when
  // the handler returns, followed by chunks as they are queued. The returned
  // stream accepts chunks at once; they are written after the headers.
  std::shared_ptr<Stream> stream(StreamOptions options);

  // Turns this response into a later one: the reply is the response the
  // returned Later is finished with, its header fields added to those set
  // here (a field of the same name replaces the one set here).
  std::shared_ptr<Later> later();

  [[nodiscard]] const std::shared_ptr<StreamHandle>& streamHandle() const { return stream_; }
  [[nodiscard]] const std::shared_ptr<LaterState>& laterState() const { return later_; }

 private:
  std::shared_ptr<StreamHandle> stream_;
  std::shared_ptr<LaterState> later_;
  std::shared_ptr<const void> owner_;
  std::optional<std::string_view> shared_;
};

using Handler = std::function<void(const Request&, Response&)>;

// Percent-decoding of a path segment or query component; `plusAsSpace` for
// query components. Invalid escapes are kept as they are.
std::string unescape(std::string_view s, bool plusAsSpace);

}  // namespace platform::http
