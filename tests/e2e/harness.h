// The end-to-end test harness: starts the real tolvern executable (or another
// program) as a child with an environment, folder and port of its own, and
// talks to it over HTTP (libcurl) or a raw loopback socket.
//
// Every child is started in a process group of its own with stdin on
// /dev/null, gets SIGKILL if the thread that started it dies, and is killed
// and reaped by its owner's destructor; once a child is reaped, whatever it
// left running in its group is killed too. All traffic goes to 127.0.0.1.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifndef TOLVERN_BIN
#error "TOLVERN_BIN must name the built tolvern executable"
#endif

namespace e2e {

// The executable under test, as built by CMake.
inline constexpr const char* kTolvernBin = TOLVERN_BIN;

// A child's whole environment: nothing of the caller's is inherited.
using Env = std::map<std::string, std::string>;

// Owns a file descriptor and closes it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The minimal environment a child starts from: the system's standard PATH and
// HOME set to `home`. Add to it; it never carries the caller's TOLVERN_*.
Env baseEnv(const std::string& home);

// A folder made with mkdtemp under $TMPDIR (or /tmp), removed with all its
// contents by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the folder; nothing is created.
  std::string file(const std::string& name) const;
  // Writes `content` to `name` inside the folder and gives its path.
  std::string writeFile(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// The whole content of a file; empty when it cannot be read.
std::string readFile(const std::string& path);

// Sets the file named by a server's TOLVERN_CLOCK_FILE: its clock runs
// `ahead` seconds past the system clock. The file is replaced whole, so the
// server never reads it half written, and the call returns once the server
// reads it again (it does every 20 ms), so that what the test does next
// happens on the new clock.
void setClockFile(const std::string& path, int64_t ahead);

// The system clock in Unix seconds, as the server reads it. Not time():
// that is the kernel's coarse clock, which can still show the last second a
// few milliseconds into the next.
int64_t unixNow();

// The resident memory of a process in KiB, from /proc; 0 when unknown.
long rssKiB(pid_t pid);

// A port on 127.0.0.1 the kernel had free a moment ago (bind to port 0).
int freePort();

// How a child ended. `status` is its exit code, or 128 + the signal number
// when a signal ended it (as a shell reports it).
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
  bool timedOut = false;  // killed with SIGKILL when the timeout ran out
};

// Runs `program` (tolvern unless named) with `args` to completion, in `cwd`,
// with exactly `env` as its environment; stdout and stderr are captured
// apart. It returns when the child exits, even if something it started still
// holds the pipes. At the timeout the child's process group is killed. A
// program that cannot be started ends with status 127 and says why in `err`.
RunResult run(const std::vector<std::string>& args, const Env& env, const std::string& cwd,
              std::chrono::milliseconds timeout, const std::string& program = kTolvernBin);

// A child running in the background, its stdout and stderr going to files in
// a temporary folder of its own. The destructor SIGKILLs the child's process
// group if the child is still running, and reaps it.
class Process {
 public:
  Process(const std::vector<std::string>& args, const Env& env, const std::string& cwd,
          const std::string& program = kTolvernBin);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  std::string stdoutText() const;
  std::string stderrText() const;

  // Waits until `substring` shows in stderr. False at the timeout, or as soon
  // as the child has exited without writing it.
  bool waitForLog(std::string_view substring, std::chrono::milliseconds timeout);

  // Sends `sig` to the child alone (not its group). False once it is reaped.
  bool signal(int sig);

  // Waits for the child to exit and gives its status (as RunResult::status);
  // nullopt if it still runs at the timeout. Once it has exited, every call
  // gives the same status at once.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool running() { return !wait(std::chrono::milliseconds(0)).has_value(); }

 private:
  void kill();

  TempDir logDir_;
  pid_t pid_ = -1;
  UniqueFd pidFd_;  // readable once the child has exited
  std::optional<int> status_;
};

// How to start a Server. Designated initializers keep tests short:
// `Server s({.env = {{"TOLVERN_URL", "http://x/"}}});`
// Every member has an initializer, so that g++'s -Wmissing-field-initializers
// stays quiet about the ones a test leaves out.
struct ServerOptions {
  std::vector<std::string> args = {};  // after -listen and -data
  Env env = {};                        // on top of baseEnv(a home of its own)
  std::string dataDir = {};            // empty: a fresh folder; else reuse this one
  int port = 0;                        // 0: a free port
  std::string cwd = {};                // empty: the server's own temporary folder
  std::chrono::milliseconds startTimeout = std::chrono::seconds(20);
  std::string program = kTolvernBin;  // only the harness's own tests change it
};

// A tolvern server on 127.0.0.1 with a data folder of its own, ready once its
// log says "listening on". If it exits first or never says it, the test gets a
// failure carrying the server's stderr, and ready() is false. When the test
// has failed, the destructor prints the server's stderr.
class Server {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool ready() const { return ready_; }
  int port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by `path` (which starts with '/').
  std::string url(const std::string& path = "/") const;
  const std::string& dataDir() const { return dataDir_; }
  Process& process() { return *process_; }

  // SIGTERM, then waits for the exit status; nullopt if it did not exit.
  std::optional<int> stop(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  TempDir root_;  // home, and the data folder unless one was given
  std::string dataDir_;
  int port_ = 0;
  bool ready_ = false;
  std::optional<Process> process_;
};

// Response headers: names compare without regard to case; every value is
// kept in the order received.
class Headers {
 public:
  void add(std::string name, std::string value);
  bool has(std::string_view name) const;
  // The first value of `name`; empty when absent.
  std::string get(std::string_view name) const;
  std::vector<std::string> all(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  void clear() { entries_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// A reply as the client saw it. `status` is 0 when no reply came; `error`
// then says why (the transport error, or a refused address).
struct Response {
  long status = 0;
  std::string body;
  Headers headers;
  std::string error;
};

// True when `url` is http(s) to 127.0.0.1, localhost or [::1], read with
// libcurl's own parser, so that the check and the connection agree.
bool isLoopbackUrl(const std::string& url);

// Sends `request` as written over a fresh raw connection and gives all that
// came back until the server closed (or the timeout): for requests an HTTP
// library would repair.
std::string rawExchange(int port, std::string_view request,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

// One HTTP request over a fresh connection. `headers` are "Name: value"
// lines. Never follows redirects, uses no proxy, sends no
// "Expect: 100-continue" and no Content-Type unless given; HEAD asks for no
// body; 10 s timeout unless `timeout` says otherwise. Only loopback URLs are
// requested.
Response request(const std::string& method, const std::string& url, const std::string& body = "",
                 const std::vector<std::string>& headers = {},
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
Response get(const std::string& url, const std::vector<std::string>& headers = {});
Response post(const std::string& url, const std::string& body, const std::vector<std::string>& headers = {});

// A plain TCP connection to 127.0.0.1:port, for half-sent requests and for
// reading a reply piece by piece. The destructor closes it.
class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return static_cast<bool>(fd_); }
  // Sends all of `data`; false if the connection failed.
  bool send(std::string_view data);
  // Ends the sending side (the peer reads EOF); reading goes on.
  void shutdownWrite();

  // What has arrived, waiting up to `timeout` for the first byte. Empty when
  // the peer has closed (then eof() is true) or nothing came in time.
  std::string readSome(std::chrono::milliseconds timeout);
  // Reads until `marker` has arrived and gives everything up to and
  // including it; what came after is kept for the next read. If the marker
  // does not come (EOF or timeout), gives all that was read.
  std::string readUntil(std::string_view marker, std::chrono::milliseconds timeout);
  // Reads and drops data until the peer closes (true) or the timeout (false).
  bool closed(std::chrono::milliseconds timeout);
  // Everything that arrives until the peer closes or the timeout.
  std::string readAll(std::chrono::milliseconds timeout);
  // The peer has closed or reset the connection.
  bool eof() const { return eof_; }

 private:
  // Appends what arrives to pending_; false on timeout or EOF.
  bool fill(std::chrono::steady_clock::time_point deadline);

  UniqueFd fd_;
  bool eof_ = false;
  std::string pending_;
};

}  // namespace e2e
