// A webhook receiver for tests and benchmarks: any number of HTTP listeners on
// 127.0.0.1, all served by one thread, each answering every request with its
// own canned reply (or never answering, or answering after a delay, or
// refusing a request without the right credentials), or with the reply set
// for the request's path, and recording what arrived: method, target,
// headers, body and when.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct Reply {
  std::string status = "200 OK";  // after "HTTP/1.1 "
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string body = {};
  bool hang = false;  // read the request, then never answer
  // When set, a request whose Authorization header is not exactly this gets
  // "401 Unauthorized" (with a WWW-Authenticate challenge) instead.
  std::string authorization = {};
  std::chrono::milliseconds delay{0};  // answer this long after the request is whole
  bool keepAlive = false;  // leave the connection open for the next request, as HTTP/1.1 has it
};

struct Recorded {
  int port = 0;
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::steady_clock::time_point at;

  // The first value of a header, names compared without regard to case.
  [[nodiscard]] std::string header(std::string_view name) const;
};

class HttpReceiver {
 public:
  HttpReceiver();
  ~HttpReceiver();
  HttpReceiver(const HttpReceiver&) = delete;
  HttpReceiver& operator=(const HttpReceiver&) = delete;

  // A new listener on 127.0.0.1 with a port of its own, or on `port` when
  // given (one that refused connections until now); gives the port.
  int listen(Reply reply, int port = 0);
  // From now on, requests to `path` (the target without its query) on the
  // listener of `port` get `reply`; other paths keep the listener's reply.
  void route(int port, const std::string& path, Reply reply);
  // Forgets every path reply of the listener.
  void clearRoutes(int port);
  // "http://127.0.0.1:PORT" followed by `path`.
  static std::string url(int port, const std::string& path = "/");

  [[nodiscard]] std::vector<Recorded> requests() const;
  [[nodiscard]] std::vector<Recorded> requestsTo(int port) const;
  // Connections accepted on `port`, whether or not a request followed.
  [[nodiscard]] size_t connections(int port) const;
  // Waits until at least `n` requests have arrived (all listeners together).
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Conn {
    int fd = -1;
    int port = 0;
    std::string in;
    bool answered = false;
    std::string out = {};  // an answer waiting for its time
    std::chrono::steady_clock::time_point at = {};
    bool keep = false;  // open for the next request once this one is answered
  };
  void run();
  void serve(Conn& c);  // reads what arrived; answers once the request is whole
  static void send(Conn& c);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<int, std::pair<int, Reply>> listeners_;  // fd -> port, reply
  std::map<std::pair<int, std::string>, Reply> routes_;  // port, path -> reply
  std::map<int, size_t> accepted_;                  // port -> connections
  std::vector<Recorded> got_;
  int wake_[2] = {-1, -1};
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace testsupport
