// The outbound HTTP client: a request, its response, the Client interface
// the application sends through, and LoopClient, which runs each request as
// a transfer on a CurlLoop. A caller may adjust every transfer through
// TransferHooks (the address guard does), and the client never follows
// redirects by itself: a redirect is the response.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "platform/curl_loop.h"
#include "platform/http.h"
#include "platform/result.h"

namespace platform::http {

struct ClientRequest {
  // Any method; GET, HEAD, DELETE and OPTIONS without a body send none (no
  // Content-Length, no Content-Type), every other sends its body, empty or
  // not.
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string body = {};
  // The whole exchange, name lookup included; zero: no limit of its own.
  std::chrono::milliseconds timeout{0};
  // Bytes of the response body to read; the connection is closed once they
  // have come, and at once after the headers when zero.
  size_t keepBody = 0;
  // Whether a body whose reading fails after the headers (the peer closes
  // early, the limit passes) still gives the response, with the part that
  // came; otherwise that failure is the result.
  bool partialBody = false;
  // The pool of kept connections the request may use (CurlTransfer::pool):
  // requests of one pool to one peer go one after the other over a
  // connection it keeps open. Empty: a fresh connection, closed after.
  std::string pool = {};
};

struct ClientResponse {
  int status = 0;
  std::string statusLine;  // as the peer wrote it after the version: "302 Found"
  Headers headers;         // of the final response
  std::string body;        // at most keepBody bytes
};

using ClientDone = std::function<void(Result<ClientResponse>)>;

class Client {
 public:
  virtual ~Client() = default;
  // Starts the request and returns at once; `done` is called exactly once,
  // on whatever thread the client completes on, and must not block.
  virtual void send(ClientRequest request, ClientDone done) = 0;
};

// Adjusts one transfer: options on its easy handle before it starts, and the
// explanation of its failure. One object per transfer, alive until it ends.
class TransferHooks {
 public:
  virtual ~TransferHooks() = default;
  virtual Status prepare(CURL* easy) = 0;
  // The error text for a failed transfer; nullopt: libcurl's own.
  [[nodiscard]] virtual std::optional<std::string> explain(CURL* easy, CURLcode code) const = 0;
};

class LoopClient : public Client {
 public:
  using MakeHooks = std::function<std::unique_ptr<TransferHooks>()>;

  // The loop must outlive the client's transfers.
  explicit LoopClient(CurlLoop& loop, MakeHooks hooks = {}) : loop_(loop), hooks_(std::move(hooks)) {}
  void send(ClientRequest request, ClientDone done) override;

 private:
  CurlLoop& loop_;
  MakeHooks hooks_;
};

// Whether `value` may be sent as a header value: no CR, LF or NUL.
bool validHeaderValue(std::string_view value);
// Whether `name` may be sent as a header name: an HTTP token (letters,
// digits and !#$%&'*+-.^_`|~), not empty.
bool validHeaderName(std::string_view name);

}  // namespace platform::http
