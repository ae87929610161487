// The notification benchmark's driver: a storm of alerts raised through the
// API of a real server towards twenty webhook channels on loopback
// receivers of its own (allowPrivate): seventeen healthy ones, one that
// reads each request and never answers, one that answers after a second,
// and one whose port refuses connections.
//
//   notify_bench TOLVERN_BINARY [NOTES [CHANNELS]]   (default 10000 20)
//
// It starts tolvern on loopback with a fresh data folder, creates the
// channels, and raises NOTES alerts (each a note to every channel) in one
// second from 16 keep-alive connections, paced; meanwhile a probe of 4
// connections asks GET /api/v1/users every 5 ms each, and the server's
// thread count is sampled every 20 ms. It reports when the healthy
// receivers had every note (each counted once by its delivery id), whether
// every note of every channel is delivered or still queued (the server's
// own counts from /metrics), the probe's 99th percentile over the storm
// and its deliveries, and the thread counts before and during. Exit status
// 1 when a goal is missed, 2 when the run could not be made.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

// Drives one server process from the outside and measures it from three sides at once. main sets
// up the Receivers first, then starts the server, logs in and registers one channel per port,
// because each channel needs a port that already answers or refuses. During the storm the raiser,
// probe and sampler threads run side by side, while the epoll threads of Receivers record what
// arrives. The atomic flag done ends probe and sampler once the healthy ports are complete or the
// deadline has passed. Only then are the server's counters and log read, the process stopped and
// the goals judged.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Exits with status 2, which keeps a run that could not be made apart from status 1, a missed
// goal.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "notify_bench: %s\n", why.c_str());
  std::exit(2);
}

double sinceMs(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Reads one numeric line of the process's status in /proc. The name is matched with its colon at
// the start of the line, and stol skips the blanks before the number. Gives -1 when the file
// cannot be read or has no such line.
long statusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

// Port 0 lets the kernel pick a free port, which portOf then reads back. The socket is
// non-blocking because run() accepts in a loop until accept4 fails, and a blocking listener would
// stall its whole epoll thread there.
int listenOn(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0) die("cannot listen");
  return fd;
}

int portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A port nothing listens on: bound, then closed.
int refusedPort() {
  const int fd = listenOn(0);
  const int port = portOf(fd);
  ::close(fd);
  return port;
}

enum class Mode { healthy, hung, slow };

// The webhook receivers: listeners spread over a few epoll threads, each
// request on a connection read whole and answered 204 (at once, after a
// second, or never), the connection kept open for the next as HTTP/1.1
// has it; per listener, the delivery ids seen and when the last new one
// came.
class Receivers {
 public:
  // What one port has received. requests counts repeats too, while ids holds each delivery id
  // once, so the gap between them shows how many deliveries came more than once.
  struct Seen {
    std::unordered_set<std::string> ids;
    uint64_t requests = 0;
    uint64_t connections = 0;
    Clock::time_point lastNew{};
  };

  // All loops exist before the first thread starts, and each is held by pointer, so the reference
  // a thread works on stays valid.
  explicit Receivers(int threads) {
    for (int i = 0; i < threads; ++i) loops_.push_back(std::make_unique<Loop>());
    for (auto& l : loops_) {
      l->ep = ::epoll_create1(EPOLL_CLOEXEC);
      l->thread = std::thread([this, loop = l.get()] { run(*loop); });
    }
  }
  // The threads are joined before any descriptor they use is closed. Each notices stop_ within
  // about 100 ms, the longest wait that run() gives epoll_wait.
  ~Receivers() {
    stop_ = true;
    for (auto& l : loops_) {
      l->thread.join();
      ::close(l->ep);
    }
    for (const auto& [fd, _] : listeners_) ::close(fd);
  }

  // A new listener; gives its port.
  int add(Mode mode) {
    const int fd = listenOn(0);
    const int port = portOf(fd);
    std::lock_guard lock(mu_);
    // Registered under the lock and before epoll watches the descriptor, so that run() recognises
    // it as a listener at its first event. An fd in neither map is skipped.
    listeners_[fd] = {port, mode};
    // Creates the empty record, so a port that never gets a request still reads as zero.
    seen_[port];
    // The size already includes the new listener: with 3 loops the first goes to loop 1, the
    // second to loop 2, the third to loop 0. Connections stay on the loop of their listener.
    Loop& l = *loops_[listeners_.size() % loops_.size()];
    epoll_event ev{EPOLLIN, {.fd = fd}};
    ::epoll_ctl(l.ep, EPOLL_CTL_ADD, fd, &ev);
    return port;
  }

  // Copies the whole record, ids included, under the lock, so it suits a final reading. A port
  // without a listener, such as the refusing one, gets an empty record and reads as zero requests.
  Seen seen(int port) {
    std::lock_guard lock(mu_);
    return seen_[port];
  }
  // Only the count is taken, without copying the ids, since main polls this every 20 ms while the
  // receivers are still writing.
  size_t distinct(int port) {
    std::lock_guard lock(mu_);
    return seen_[port].ids.size();
  }

 private:
  // State of one accepted connection. in holds bytes not yet consumed, which may be part of a
  // request or several of them. port and mode are copied from the listener, so serving a request
  // needs no lookup there.
  struct Conn {
    int port = 0;
    Mode mode = Mode::healthy;
    std::string in;
    bool waiting = false;  // a request waits for its answer
  };
  // Belongs to one epoll thread once that runs: conns and later are touched by no other thread and
  // therefore need no lock.
  struct Loop {
    int ep = -1;
    std::thread thread;
    std::map<int, Conn> conns;
    std::deque<std::pair<Clock::time_point, int>> later;  // slow answers, in order
  };

  // A 204 has no body, so this short fixed reply is complete in itself and the client can send its
  // next request on the same connection.
  static void answer(int fd) {
    static constexpr std::string_view kReply = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
    (void)!::write(fd, kReply.data(), kReply.size());
  }

  // One thread's event loop. Each round waits for events, accepts or reads, takes every whole
  // request out of the buffers, and last sends the slow answers that have come due.
  void run(Loop& l) {
    std::vector<epoll_event> events(1024);
    char buf[65536];
    while (!stop_) {
      // Upper bound on the wait, so that stop_ is checked about ten times a second even when
      // nothing arrives.
      int wait = 100;
      if (!l.later.empty()) {
        // Wakes in time for the oldest slow answer: one due in 40 ms gives a wait of 40, one 5 ms
        // overdue gives 0, one due in 900 ms gives 100 and another round.
        wait = static_cast<int>(std::clamp<int64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(l.later.front().first - Clock::now()).count(), 0,
            100));
      }
      const int n = ::epoll_wait(l.ep, events.data(), static_cast<int>(events.size()), wait);
      for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<size_t>(i)].data.fd;
        std::pair<int, Mode> listener{0, Mode::healthy};
        bool isListener = false;
        {
          // Locked for each event because main may still be adding listeners while this thread
          // runs. The entry is copied out so the lock is not held during the socket work.
          std::lock_guard lock(mu_);
          if (auto it = listeners_.find(fd); it != listeners_.end()) {
            listener = it->second;
            isListener = true;
          }
        }
        if (isListener) {
          // One event can stand for many pending connections, so all are accepted until the call
          // fails, normally because the queue is empty.
          for (;;) {
            const int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0) break;
            l.conns[c] = Conn{listener.first, listener.second, "", false};
            {
              std::lock_guard lock(mu_);
              ++seen_[listener.first].connections;
            }
            epoll_event ev{EPOLLIN, {.fd = c}};
            ::epoll_ctl(l.ep, EPOLL_CTL_ADD, c, &ev);
          }
          continue;
        }
        auto it = l.conns.find(fd);
        if (it == l.conns.end()) continue;
        Conn& c = it->second;
        bool open = true;
        // Reads until the socket has no more to give. A result of 0 means the peer closed, and an
        // error other than "would block" ends the connection as well.
        for (;;) {
          const ssize_t got = ::read(fd, buf, sizeof buf);
          if (got > 0) {
            c.in.append(buf, static_cast<size_t>(got));
            continue;
          }
          if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) open = false;
          break;
        }
        if (!open) {
          l.conns.erase(fd);
          ::close(fd);
          continue;
        }
        // Every whole request that has come; a slow one holds the next back
        // until it is answered.
        while (!c.waiting) {
          // The blank line ends the headers. Without it the bytes stay in the buffer and parsing
          // resumes with the next read.
          const auto end = c.in.find("\r\n\r\n");
          if (end == std::string::npos) break;
          size_t length = 0;
          std::string id;
          for (size_t at = 0; at < end;) {
            size_t next = c.in.find("\r\n", at);
            // The last header's line break is the start of the blank line, so next equals end
            // there, and at then passes end and finishes the loop.
            if (next == std::string::npos || next > end) next = end;
            const std::string line = c.in.substr(at, next - at);
            at = next + 2;
            const auto colon = line.find(':');
            // Passes over lines that are not headers, such as a request line without a colon.
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            // Header names are case-insensitive in HTTP, so they are compared in lower case.
            for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            if (name == "content-length") length = std::strtoul(value.c_str(), nullptr, 10);
            if (name == "x-tolvern-delivery") id = value;
          }
          // With the blank line at offset 120 and a length of 30, the request is whole at 120 + 4
          // + 30 = 154 bytes. Any byte beyond that belongs to the next request and survives the
          // erase. Without a content-length header the body counts as empty.
          if (c.in.size() < end + 4 + length) break;  // the body is not whole yet
          c.in.erase(0, end + 4 + length);
          {
            std::lock_guard lock(mu_);
            Seen& s = seen_[c.port];
            ++s.requests;
            // insert reports whether the id is new. A repeated delivery raises requests but leaves
            // lastNew alone, so the finishing time is that of the last distinct note.
            if (s.ids.insert(id).second) s.lastNew = Clock::now();
          }
          if (c.mode == Mode::healthy) {
            answer(fd);
          } else {
            c.waiting = true;  // hung: never answered
            // Every entry gets the same delay, so appending keeps the queue ordered by due time
            // and looking at its front is enough.
            if (c.mode == Mode::slow) l.later.emplace_back(Clock::now() + 1s, fd);
          }
        }
      }
      while (!l.later.empty() && l.later.front().first <= Clock::now()) {
        const int fd = l.later.front().second;
        l.later.pop_front();
        if (auto c = l.conns.find(fd); c != l.conns.end()) {
          answer(fd);
          c->second.waiting = false;
        }
      }
    }
    for (auto& [fd, _] : l.conns) ::close(fd);
  }

  std::atomic<bool> stop_{false};
  std::vector<std::unique_ptr<Loop>> loops_;
  std::mutex mu_;                                  // guards the two below
  std::map<int, std::pair<int, Mode>> listeners_;  // fd -> port, mode
  std::map<int, Seen> seen_;                       // port -> what came
};

// One request to tolvern on a reused handle; gives the status and the body.
long call(CURL* easy, const std::string& method, const std::string& url, const std::string& body,
          const std::string& auth, std::string* reply) {
  // The list must outlive the transfer, as curl keeps only the pointer. It is freed after
  // curl_easy_perform, whether or not that succeeded.
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (!auth.empty()) headers = curl_slist_append(headers, auth.c_str());
  reply->clear();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // Options stay set on a reused handle, so the method is set anew for each call. HTTPGET likewise
  // undoes the POST state that an earlier POSTFIELDS left behind.
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    // curl does not copy this body. The caller's string lives until call returns, which covers the
    // transfer.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(
      easy, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* out) {
        static_cast<std::string*>(out)->append(d, s * n);
        return s * n;
      });
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, reply);
  // Keeps a proxy named in the caller's environment out of the measurement.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 30000L);
  // Stays 0 when the transfer fails or exceeds 30 s, so callers that compare with 200 treat that
  // as a failure too.
  long status = 0;
  if (curl_easy_perform(easy) == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  return status;
}

// Finds the first string value of that name by plain search, not by parsing: it needs compact JSON
// with no space after the colon, and leaves escapes as they are. Gives an empty string when the
// name is absent.
std::string field(const std::string& json, const std::string& name) {
  const auto p = json.find("\"" + name + "\":\"");
  if (p == std::string::npos) return "";
  // Skips the name, its two quotes, the colon and the opening quote: for "id" that is 2 + 4 = 6
  // characters.
  const auto from = p + name.size() + 4;
  return json.substr(from, json.find('"', from) - from);
}

struct Tolvern {
  pid_t pid = -1;
  int port = 0;
  fs::path dir;
};

// Picks a free port, spawns the server with a folder of its own, and returns once /healthz answers
// 200. The caller has to end the process and remove the folder.
Tolvern startTolvern(const std::string& binary) {
  Tolvern t;
  t.port = refusedPort();
  // A writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/tolvern-bench-notify-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) die("mkdtemp failed");
  t.dir = pattern;
  const std::string listen = "127.0.0.1:" + std::to_string(t.port), data = (t.dir / "data").string();
  std::vector<std::string> args = {binary, "-listen", listen, "-data", data};
  // The complete environment of the child. Nothing is inherited from the caller, so settings in
  // the shell cannot change the result.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + t.dir.string(),
                                  "TOLVERN_ADMIN_EMAIL=bench@example.com", "TOLVERN_ADMIN_PASSWORD=bench-password",
                                  "TOLVERN_METRICS_TOKEN=bench-metrics"};
  std::vector<char*> argv, envp;
  // The pointers lead into the strings of args and env, so neither vector may change from here
  // until the spawn. Both arrays must end with a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Sends the server's stderr to a file, which main later searches for the word "dropped".
  posix_spawn_file_actions_addopen(&fa, 2, (t.dir / "server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (posix_spawn(&t.pid, binary.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) die("cannot start tolvern");
  posix_spawn_file_actions_destroy(&fa);
  CURL* easy = curl_easy_init();
  std::string reply;
  // Up to 200 tries with 100 ms between them, so about 20 s when each connection is refused at
  // once.
  for (int i = 0; i < 200; ++i) {
    if (call(easy, "GET", "http://" + listen + "/healthz", "", "", &reply) == 200) {
      curl_easy_cleanup(easy);
      return t;
    }
    std::this_thread::sleep_for(100ms);
  }
  die("tolvern did not start");
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The value of the series `name{labels}` in a metrics body; -1 when absent.
double metric(const std::string& body, const std::string& series) {
  // The trailing space makes the match end exactly where the labels do, so name, labels and label
  // order must be written as the server prints them.
  const auto p = body.find(series + " ");
  if (p == std::string::npos) return -1;
  return std::strtod(body.c_str() + p + series.size() + 1, nullptr);
}

struct Channel {
  std::string name;
  std::string id;
  int port = 0;
  Mode mode = Mode::healthy;
  // The refusing channel keeps Mode::healthy, since no receiver stands behind it. Every loop over
  // the healthy channels therefore has to test this flag as well.
  bool refusing = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: notify_bench TOLVERN_BINARY [NOTES [CHANNELS]]");
  const std::string binary = argv[1];
  const int notes = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int channelCount = argc > 3 ? std::atoi(argv[3]) : 20;
  // Channels 0, 1 and 2 are the three faulty kinds, so four is the least that leaves a healthy
  // one. atoi gives 0 for text that is not a number, which is turned away here too.
  if (notes < 1 || channelCount < 4) die("at least 1 note and 4 channels");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  ::signal(SIGPIPE, SIG_IGN);

  Receivers rx(3);
  Tolvern t = startTolvern(binary);
  const std::string base = "http://127.0.0.1:" + std::to_string(t.port);
  CURL* easy = curl_easy_init();
  std::string reply;
  curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");  // keeps the session cookie
  if (call(easy, "POST", base + "/api/v1/login", R"({"email":"bench@example.com","password":"bench-password"})", "",
           &reply) != 200) {
    die("login failed: " + reply);
  }
  // Made with the session cookie from the login. The raisers and probes use handles of their own
  // without that cookie and rely on the bearer token.
  if (call(easy, "POST", base + "/api/v1/apikeys", R"({"name":"bench"})", "", &reply) != 200) die("api key: " + reply);
  const std::string auth = "Authorization: Bearer " + field(reply, "token");

  std::vector<Channel> channels;
  for (int i = 0; i < channelCount; ++i) {
    Channel c;
    if (i == 0) {
      c.name = "hung";
      c.mode = Mode::hung;
    } else if (i == 1) {
      c.name = "slow";
      c.mode = Mode::slow;
    } else if (i == 2) {
      c.name = "refusing";
      c.refusing = true;
    } else {
      c.name = "ok-" + std::to_string(i);
    }
    c.port = c.refusing ? refusedPort() : rx.add(c.mode);
    const std::string body = R"({"name":")" + c.name +
                             R"(","kind":"webhook","format":"json","target":"http://127.0.0.1:)" +
                             std::to_string(c.port) + R"(/hook","allowPrivate":true,"enabled":true})";
    if (call(easy, "POST", base + "/api/v1/channels", body, auth, &reply) != 200) die("create channel: " + reply);
    c.id = field(reply, "id");
    channels.push_back(c);
  }
  // The probe's first requests open what the server opens on first use.
  for (int i = 0; i < 20; ++i) (void)call(easy, "GET", base + "/api/v1/users", "", auth, &reply);
  std::this_thread::sleep_for(1s);
  // Taken after the warm-up requests and a second of rest, because this is the baseline that the
  // "no growth" goal compares with.
  const long before = statusField(t.pid, "Threads");

  std::atomic<bool> done{false};
  // Starts at the baseline and can only rise. The sampler is its only writer, so the separate load
  // and store lose nothing, and a failed reading of -1 is ignored.
  std::atomic<long> mostThreads{before};
  std::thread sampler([&] {
    while (!done) {
      mostThreads = std::max(mostThreads.load(), statusField(t.pid, "Threads"));
      std::this_thread::sleep_for(20ms);
    }
  });

  // The probe: 4 connections, one request every 5 ms each.
  std::mutex probeMu;
  // Shared by the four probe threads and guarded by probeMu. main reads it without the lock, after
  // joining them.
  std::vector<double> probe;
  int probeFailures = 0;
  std::vector<std::thread> probes;
  for (int p = 0; p < 4; ++p) {
    probes.emplace_back([&] {
      CURL* e = curl_easy_init();
      std::string r;
      while (!done) {
        const auto asked = Clock::now();
        const long status = call(e, "GET", base + "/api/v1/users", "", auth, &r);
        const double took = sinceMs(asked, Clock::now());
        {
          std::lock_guard lock(probeMu);
          probe.push_back(took);
          if (status != 200) ++probeFailures;
        }
        // Counted from the start of the request: one that took 2 ms is followed by 3 ms of sleep,
        // one that took 8 ms by the next request at once.
        std::this_thread::sleep_until(asked + 5ms);
      }
      curl_easy_cleanup(e);
    });
  }

  // The storm: note j is due 1 s * j / notes after the start, raised by
  // whichever of the 16 connections takes it.
  constexpr int kRaisers = 16;
  std::atomic<int> next{0}, raiseFailures{0};
  // Sized in advance so that each raiser writes only the slots of the numbers it took, which needs
  // no lock.
  std::vector<double> raiseMs(static_cast<size_t>(notes));
  const auto t0 = Clock::now();
  std::vector<std::thread> raisers;
  for (int r = 0; r < kRaisers; ++r) {
    raisers.emplace_back([&] {
      CURL* e = curl_easy_init();
      std::string out;
      // The atomic increment hands each number to exactly one raiser. A raiser stops when it draws
      // a number at or past notes.
      for (int j; (j = next++) < notes;) {
        // With 10000 notes one is due every 100 µs, and note 2500 at 250 ms. The product is formed
        // in 64 bits, since 1000000 * 10000 would overflow an int. A raiser that is late does not
        // sleep.
        std::this_thread::sleep_until(t0 + std::chrono::microseconds(int64_t{1000000} * j / notes));
        const auto asked = Clock::now();
        const std::string body = R"({"key":"storm-)" + std::to_string(j) + R"(","summary":"storm )" +
                                 std::to_string(j) + R"(","severity":"critical"})";
        if (call(e, "POST", base + "/api/v1/alerts", body, auth, &out) != 200) ++raiseFailures;
        raiseMs[static_cast<size_t>(j)] = sinceMs(asked, Clock::now());
      }
      curl_easy_cleanup(e);
    });
  }
  for (auto& r : raisers) r.join();
  const auto raised = Clock::now();
  // Counted right after the last raise was answered, to show how far delivery kept up while the
  // storm was still coming in.
  uint64_t atRaised = 0;
  for (const auto& c : channels) {
    if (c.mode == Mode::healthy && !c.refusing) atRaised += rx.distinct(c.port);
  }

  // Every healthy receiver has every note, or 60 s have passed.
  const auto deadline = t0 + 60s;
  auto healthyDone = [&] {
    for (const auto& c : channels) {
      if (c.mode == Mode::healthy && !c.refusing && rx.distinct(c.port) < static_cast<size_t>(notes)) return false;
    }
    return true;
  };
  while (!healthyDone() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  // Starting at t0 keeps the default time of a port that received nothing from counting. If none
  // received any, the time reads 0 s, but healthyComplete still makes the goal fail.
  Clock::time_point lastHealthy = t0;
  int healthy = 0, healthyComplete = 0;
  uint64_t healthyRequests = 0, healthyIDs = 0, healthyConnections = 0;
  for (const auto& c : channels) {
    if (c.mode != Mode::healthy || c.refusing) continue;
    ++healthy;
    const auto s = rx.seen(c.port);
    healthyComplete += s.ids.size() == static_cast<size_t>(notes);
    healthyRequests += s.requests;
    healthyIDs += s.ids.size();
    healthyConnections += s.connections;
    lastHealthy = std::max(lastHealthy, s.lastNew);
  }
  // Set only after the wait for deliveries, so the probe's percentiles and the thread maximum
  // cover the delivery phase and not just the raising.
  done = true;
  sampler.join();
  for (auto& p : probes) p.join();

  // The server's own account of every channel: delivered, ended otherwise,
  // or still queued. Read once its counts have caught up with the receivers.
  std::string metrics;
  // Erases the session cookie, so that the metrics request is judged by its own token alone.
  curl_easy_setopt(easy, CURLOPT_COOKIELIST, "ALL");
  // Allows about 5 s for the counters to catch up. After that the last reading is used as it is,
  // and the accounting below shows the gap. An absent series reads as -1 and so counts as behind.
  for (int i = 0; i < 50; ++i) {
    (void)call(easy, "GET", base + "/metrics", "", "Authorization: Bearer bench-metrics", &metrics);
    bool caughtUp = true;
    for (const auto& c : channels) {
      if (c.mode != Mode::healthy || c.refusing) continue;
      if (metric(metrics, "tolvern_deliveries_total{channel=\"" + c.name + "\",outcome=\"delivered\"}") < notes)
        caughtUp = false;
    }
    if (caughtUp) break;
    std::this_thread::sleep_for(100ms);
  }
  int accounted = 0;
  std::string unaccounted;
  std::map<std::string, std::string> lines;
  for (const auto& c : channels) {
    auto count = [&](const char* outcome) {
      return metric(metrics, "tolvern_deliveries_total{channel=\"" + c.name + "\",outcome=\"" + outcome + "\"}");
    };
    // retrying is printed but kept out of the total, because it counts attempts and not what
    // became of a note.
    const double delivered = count("delivered"), failed = count("failed"), gaveUp = count("gave up"),
                 folded = count("folded"), retrying = count("retrying");
    const double queued = metric(metrics, "tolvern_deliveries_queued{channel=\"" + c.name + "\"}");
    const double total = delivered + failed + gaveUp + folded + queued;
    // The counts are whole numbers, which a double holds exactly, so the comparison is sound. A
    // channel with 0 delivered and all 10000 queued is accounted for. An absent series adds -1,
    // which pulls the total below the notes it should show.
    if (total == notes) {
      ++accounted;
    } else {
      unaccounted += " " + c.name;
    }
    if (c.mode != Mode::healthy || c.refusing) {
      char line[256];
      std::snprintf(line, sizeof line, "delivered %.0f, queued %.0f, retried attempts %.0f, receiver had %llu requests",
                    delivered, queued, retrying, static_cast<unsigned long long>(rx.seen(c.port).requests));
      lines[c.name] = line;
    }
  }
  // Read before the folder is removed, and while the server still runs, so lines it writes during
  // shutdown are not searched.
  std::ifstream logFile(t.dir / "server.log");
  const std::string log((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
  const bool droppedLogged = log.find("dropped") != std::string::npos;

  ::kill(t.pid, SIGTERM);
  ::waitpid(t.pid, nullptr, 0);
  curl_easy_cleanup(easy);
  std::error_code ec;
  // The error_code form does not throw, so a leftover file cannot cost the report that follows.
  fs::remove_all(t.dir, ec);

  const double raiseS = sinceMs(t0, raised) / 1000;
  const double lastS = sinceMs(t0, lastHealthy) / 1000;
  const double p99 = percentile(probe, 0.99);
  std::printf(
      "notes: %d alerts raised through the API in %.2f s (16 connections, paced over 1 s), %d failed;"
      " raise p50 %.1f ms, p99 %.1f ms\n",
      notes, raiseS, raiseFailures.load(), percentile(raiseMs, 0.5), percentile(raiseMs, 0.99));
  std::printf("channels: %d webhooks on 127.0.0.1: %d healthy, 1 never answers, 1 answers after 1 s, 1 refuses\n",
              channelCount, healthy);
  std::printf(
      "healthy: %d/%d had all %d notes, the last %.2f s after the first raise (%llu requests for %llu ids over %llu "
      "connections)\n",
      healthyComplete, healthy, notes, lastS, static_cast<unsigned long long>(healthyRequests),
      static_cast<unsigned long long>(healthyIDs), static_cast<unsigned long long>(healthyConnections));
  // With the defaults the second number is 17 * 10000 = 170000, multiplied in 64 bits.
  std::printf("healthy deliveries done when the last raise was answered: %llu of %llu\n",
              static_cast<unsigned long long>(atRaised), static_cast<unsigned long long>(healthy) * notes);
  for (const auto& [name, line] : lines) std::printf("%s: %s\n", name.c_str(), line.c_str());
  std::printf("accounted: %d/%d channels have every note delivered or queued%s%s\n", accounted, channelCount,
              unaccounted.empty() ? "" : ", not:", unaccounted.c_str());
  std::printf("threads: %ld before, at most %ld during\n", before, mostThreads.load());
  std::printf("api: GET /api/v1/users p50 %.2f ms, p99 %.2f ms over %zu requests, %d failed\n", percentile(probe, 0.5),
              p99, probe.size(), probeFailures);

  int misses = 0;
  // Prints one verdict and counts the misses instead of stopping, so a run reports every goal
  // before the exit status is set.
  auto goal = [&misses](bool met, const std::string& what) {
    std::printf("%s %s\n", met ? "PASS" : "MISS", what.c_str());
    if (!met) ++misses;
  };
  char buf[256];
  std::snprintf(buf, sizeof buf, "healthy: %d/%d channels had every note within %.2f s (goal all within 10 s)",
                healthyComplete, healthy, lastS);
  // Both halves are needed: lastS covers only the notes that arrived, so it can be small although
  // some are absent.
  goal(healthyComplete == healthy && lastS <= 10, buf);
  std::snprintf(buf, sizeof buf, "nothing dropped: %d/%d channels account for every note%s", accounted, channelCount,
                droppedLogged ? ", but the log says dropped" : "");
  // A raise that was not answered with 200 misses this goal too, even when every channel's total
  // adds up.
  goal(accounted == channelCount && !droppedLogged && raiseFailures == 0, buf);
  std::snprintf(buf, sizeof buf, "threads: %ld before, %ld at most (goal no growth)", before, mostThreads.load());
  goal(mostThreads <= before, buf);
  std::snprintf(buf, sizeof buf, "api p99: %.2f ms during the storm (goal under 50 ms)", p99);
  goal(p99 < 50 && probeFailures == 0, buf);
  return misses > 0 ? 1 : 0;
}
