// The load client of the topics benchmark (bench/topics/run.sh), all on
// 127.0.0.1 and bounded in connections and time. Three modes:
//
//   fanout PORT KEY PID SUBSCRIBERS PUBLISHES THREADS
//     Opens SUBSCRIBERS event streams on one topic, samples the server's
//     resident memory before and after, then publishes PUBLISHES messages one
//     at a time and measures, for each, the time from sending the publish to
//     the moment the last subscriber has read the whole frame. The streams
//     are spread over as many processes as the open-file limit asks for (a
//     process holds as many as its limit allows), each with THREADS epoll
//     loops; the first process coordinates and publishes, the others report
//     when their last subscriber had each frame (the monotonic clock is the
//     machine's, so their times compare). Every connection goes from
//     127.0.0.1 to 127.0.0.1; their source ports are bound outside the
//     kernel's ephemeral range first (kept free for everyone else on the
//     machine, and since one address has too few of them for 50,000
//     connections to one port), then taken from it.
//   publish PORT KEY CONNECTIONS SECONDS
//     CONNECTIONS keep-alive publishers, each waiting for its reply before the
//     next publish, for SECONDS: publishes per second, errors, worst latency.
//   sqlite FILE SECONDS
//     The raw rate of single-row autocommit inserts into a table of the
//     shape of the server's messages table, with the server's connection
//     settings, on one connection: the baseline of the publish rate.
//
// Every mode prints "name: value" lines for the script to read.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Ends the whole process from whichever thread calls it, so a failed setup or a lost subscriber
// never leads to figures from a partial run.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "topics client: %s\n", what.c_str());
  std::exit(1);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Owns a descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // Swaps instead of closing: the old descriptor is closed when the source object dies. For a
  // temporary, as in the reconnect in Publisher::post, that is the end of the statement.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Source ports for connections to one server port: a share of the ports
// outside the kernel's ephemeral range, each bound explicitly (a port in use
// is passed over); once the share is used up, the kernel picks.
class SourcePorts {
 public:
  SourcePorts() = default;
  explicit SourcePorts(std::vector<int> ports) : ports_(std::move(ports)) {}

  // Binds the socket to 127.0.0.1 and the next free port of the share;
  // false when the share is used up.
  bool bindNext(int fd) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    while (next_ < ports_.size()) {
      sockaddr_in a = loopback(ports_[next_++]);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
      if (errno != EADDRINUSE && errno != EACCES) die(std::string("bind: ") + std::strerror(errno));
    }
    return false;
  }

  // The ports outside the ephemeral range (ip_local_port_range), the
  // unprivileged ones from 10000 up first, then those above the range, then
  // 1024 to 9999.
  static std::vector<int> outsideEphemeral() {
    int lo = 32768, hi = 60999;
    std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
    f >> lo >> hi;
    std::vector<int> out;
    auto add = [&](int from, int to) {
      for (int p = from; p <= to; ++p)
        if (p < lo || p > hi) out.push_back(p);
    };
    add(10000, 65535);
    add(1024, 9999);
    return out;
  }

 private:
  std::vector<int> ports_;
  size_t next_ = 0;
};

Fd connectTo(int port, bool nonBlocking, SourcePorts* from = nullptr) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0));
  if (fd.get() < 0) die(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (from != nullptr) from->bindNext(fd.get());
  sockaddr_in a = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)
    die(std::string("connect: ") + std::strerror(errno));
  return fd;
}

// Sends in as many pieces as the socket takes. EAGAIN waits up to a second for room and tries
// again, without an overall limit. MSG_NOSIGNAL turns a write to a closed connection into an error
// for die() instead of a SIGPIPE.
void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 1000);
      continue;
    }
    if (n <= 0) die(std::string("send: ") + std::strerror(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Gives -1 if the process is gone or has no such line. The 6 is the length of "VmRSS:", and atol
// skips the blanks after it.
long vmRSSKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// The user and system time of a process so far, in seconds.
double cpuSeconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses: utime and
  // stime are the 12th and 13th of them.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i)
    if (i >= 12) ticks += std::atof(field.c_str());
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The resident size once it has settled: two equal samples 300 ms apart, at
// most 5 s.
long settledRSS(int pid) {
  long last = vmRSSKiB(pid);
  // Sixteen waits of 300 ms make 4.8 s. If no two neighbouring samples agree by then, the latest
  // one is returned.
  for (int i = 0; i < 16; ++i) {
    std::this_thread::sleep_for(300ms);
    long now = vmRSSKiB(pid);
    if (now == last) break;
    last = now;
  }
  return last;
}

// A keep-alive HTTP client that waits for each reply.
class Publisher {
 public:
  Publisher(int port, std::string key) : port_(port), key_(std::move(key)), fd_(connectTo(port, false)) {
    // A reply that stalls for 10 s makes recv fail, which post() reports as status 0 instead of
    // blocking for good.
    timeval tv{10, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // POSTs `body` to `path`; the status, 0 on a transport failure.
  int post(const std::string& path, const std::string& body) {
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + key_ +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    sendAll(fd_.get(), req);
    // Parses before it reads, and reads again until the header block and the whole body are in
    // buf_. With one request outstanding at a time, the buffer begins with the status line of the
    // awaited reply.
    for (;;) {
      auto end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto cl = buf_.find("Content-Length: ");
        // Only replies that state their length are understood. A match behind the blank line lies
        // in the body and does not count as the header.
        if (cl == std::string::npos || cl > end) return 0;
        size_t length = std::strtoul(buf_.c_str() + cl + 16, nullptr, 10);
        // The 4 is the blank line's "\r\n\r\n": if it starts at offset 100 and the length is 20,
        // the reply is complete at 124 bytes.
        if (buf_.size() >= end + 4 + length) {
          // The status follows "HTTP/1.1 ", which is 9 characters. It and the close flag must be
          // read before the erase below removes the text they come from.
          int status = std::atoi(buf_.c_str() + 9);
          // If the header is absent, find gives npos, the largest value, so the comparison is
          // false and the connection is kept.
          bool close = buf_.find("Connection: close") < end;
          buf_.erase(0, end + 4 + length);
          if (close) fd_ = connectTo(port_, false);
          return status;
        }
      }
      char tmp[16384];
      ssize_t n = ::recv(fd_.get(), tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 0;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

 private:
  int port_;
  std::string key_;
  Fd fd_;
  std::string buf_;
};

// ---- fanout ----

struct Sub {
  Fd fd;
  bool greeted = false;
  int frames = 0;     // message frames read whole
  char tail[2] = {};  // the last two bytes read, for a frame end split across reads
};

// The subscribers of one thread, in one epoll set.
class Loop {
 public:
  Loop(int port, std::string key, int count, SourcePorts ports)
      : port_(port), key_(std::move(key)), count_(count), ports_(std::move(ports)) {
    ep_ = Fd(::epoll_create1(EPOLL_CLOEXEC));
  }

  // Connects in batches so that the listener's backlog never overflows.
  void open(std::atomic<int>& greeted) {
    const std::string req = "GET /bench/sse HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + key_ + "\r\n\r\n";
    subs_.reserve(static_cast<size_t>(count_));
    int mine = 0;
    while (static_cast<int>(subs_.size()) < count_) {
      int batch = std::min(100, count_ - static_cast<int>(subs_.size()));
      for (int i = 0; i < batch; ++i) {
        auto s = std::make_unique<Sub>();
        s->fd = connectTo(port_, true, &ports_);
        pollfd p{s->fd.get(), POLLOUT, 0};
        if (::poll(&p, 1, 10000) != 1) die("connect timed out");
        sendAll(s->fd.get(), req);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = s.get();
        ::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, s->fd.get(), &ev);
        subs_.push_back(std::move(s));
      }
      auto deadline = Clock::now() + 30s;
      while (mine < static_cast<int>(subs_.size())) {
        if (Clock::now() > deadline) die("subscribers were not greeted within 30 s");
        mine += pollOnce(100);
      }
      greeted += batch;
    }
  }

  // Reads until stopped; every whole message frame bumps `received` and
  // `last` (the time of the latest arrival).
  void run(std::atomic<bool>& stop, std::atomic<int>& received, std::atomic<int64_t>& last) {
    // Setting these pointers is what turns on frame counting in pollOnce. The atomics belong to
    // the caller and must outlive this call.
    received_ = &received;
    last_ = &last;
    while (!stop) pollOnce(50);
  }

 private:
  // One epoll wait; gives the number of subscribers greeted during it.
  int pollOnce(int timeoutMs) {
    epoll_event evs[256];
    int n = ::epoll_wait(ep_.get(), evs, 256, timeoutMs);
    int greetedNow = 0;
    char buf[65536];
    for (int i = 0; i < n; ++i) {
      auto* s = static_cast<Sub*>(evs[i].data.ptr);
      for (;;) {
        ssize_t got = ::recv(s->fd.get(), buf, sizeof buf, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) break;
        if (got <= 0) die("a subscriber's stream ended");
        std::string_view data(buf, static_cast<size_t>(got));
        if (!s->greeted && data.find(": connected") != std::string_view::npos) {
          s->greeted = true;
          ++greetedNow;
        }
        // A message frame ends with "}\n\n"; comments do not.
        int frames = 0;
        // Carries the last two bytes over from the previous read. If one read ends with "}\n" and
        // the next begins with "\n", the frame is counted in the second.
        char prev2 = s->tail[0], prev1 = s->tail[1];
        for (char c : data) {
          if (c == '\n' && prev1 == '\n' && prev2 == '}') ++frames;
          prev2 = prev1;
          prev1 = c;
        }
        s->tail[0] = prev2;
        s->tail[1] = prev1;
        if (frames > 0 && received_ != nullptr) {
          s->frames += frames;
          // The time is stored before the count is raised. A thread that sees the full count
          // therefore also sees a `last` that includes the final arrival.
          auto now = Clock::now().time_since_epoch().count();
          // Keeps the maximum across threads. A failed exchange loads the current value into
          // `seen`, and the loop stops once that is no older than `now`.
          int64_t seen = last_->load();
          while (seen < now && !last_->compare_exchange_weak(seen, now)) {
          }
          *received_ += frames;
        }
        // A read that did not fill the buffer has most likely emptied the socket, so the extra
        // recv that would only give EAGAIN is spared.
        if (static_cast<size_t>(got) < sizeof buf) break;
      }
    }
    return greetedNow;
  }

  int port_;
  std::string key_;
  int count_;
  SourcePorts ports_;
  Fd ep_;
  std::vector<std::unique_ptr<Sub>> subs_;
  std::atomic<int>* received_ = nullptr;
  std::atomic<int64_t>* last_ = nullptr;
};

// A line-based channel between the coordinating process and one that holds
// subscribers.
class Channel {
 public:
  explicit Channel(int fd) : fd_(fd) {}
  void say(const std::string& line) { sendAll(fd_.get(), line + "\n"); }
  std::string hear() {
    for (;;) {
      if (auto at = buf_.find('\n'); at != std::string::npos) {
        std::string line = buf_.substr(0, at);
        buf_.erase(0, at + 1);
        return line;
      }
      char tmp[256];
      ssize_t n = ::read(fd_.get(), tmp, sizeof tmp);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) die("a subscriber process went away");
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

 private:
  Fd fd_;
  std::string buf_;
};

// One process's share of the subscribers: opens them, says "ready", then for
// each "arm" counts frames afresh, says "armed", and once every one of its
// subscribers has the frame (or 10 s passed) says "done LAST RECEIVED", the
// steady-clock time of the last arrival and the frames counted. "stop" ends it.
int holdSubscribers(Channel& ch, int port, const std::string& key, int count, int threads,
                    const std::vector<int>& ports) {
  std::vector<std::unique_ptr<Loop>> loops;
  for (int t = 0; t < threads; ++t) {
    int mine = count / threads + (t < count % threads ? 1 : 0);
    // A disjoint part of the process's ports for each loop.
    auto part = [&](int k) {
      return ports.begin() + static_cast<long>(ports.size() * static_cast<size_t>(k) / static_cast<size_t>(threads));
    };
    loops.push_back(std::make_unique<Loop>(port, key, mine, SourcePorts(std::vector<int>(part(t), part(t + 1)))));
  }
  std::atomic<int> greeted{0};
  {
    std::vector<std::thread> openers;
    for (auto& l : loops) openers.emplace_back([&l, &greeted] { l->open(greeted); });
    for (auto& t : openers) t.join();
  }
  ch.say("ready " + std::to_string(greeted.load()));
  std::atomic<bool> stop{false};
  std::atomic<int> received{0};
  std::atomic<int64_t> last{0};
  std::vector<std::thread> readers;
  for (auto& l : loops) readers.emplace_back([&] { l->run(stop, received, last); });
  for (;;) {
    std::string cmd = ch.hear();
    if (cmd == "stop") break;
    if (cmd != "arm") die("unknown command " + cmd);
    received = 0;
    last = 0;
    ch.say("armed");
    auto deadline = Clock::now() + 11s;
    while (received.load() < count && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ch.say("done " + std::to_string(last.load()) + " " + std::to_string(received.load()));
  }
  stop = true;
  for (auto& t : readers) t.join();
  return 0;
}

int fanout(int port, const std::string& key, int pid, int subscribers, int publishes, int threads) {
  // As many descriptors as the hard limit allows, and as many processes as
  // that takes (a few descriptors each for epoll sets and channels).
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  const long perProcess = static_cast<long>(std::min<rlim_t>(lim.rlim_cur, 1 << 20)) - threads - 64;
  if (perProcess < 100) die("the open-file limit leaves too few descriptors for subscribers");
  const int processes = static_cast<int>((subscribers + perProcess - 1) / perProcess);

  long before = settledRSS(pid);
  const std::vector<int> ports = SourcePorts::outsideEphemeral();
  std::vector<std::unique_ptr<Channel>> children;
  std::vector<pid_t> pids;
  for (int p = 0; p < processes; ++p) {
    int count = subscribers / processes + (p < subscribers % processes ? 1 : 0);
    // A disjoint slice of the ports for each process.
    size_t from = ports.size() * static_cast<size_t>(p) / static_cast<size_t>(processes);
    size_t to = ports.size() * static_cast<size_t>(p + 1) / static_cast<size_t>(processes);
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) die("socketpair");
    std::fflush(stdout);
    pid_t child = ::fork();
    if (child < 0) die("fork");
    if (child == 0) {
      ::close(sv[0]);
      for (auto& c : children) c.reset();
      Channel ch(sv[1]);
      std::vector<int> slice(ports.begin() + static_cast<long>(from), ports.begin() + static_cast<long>(to));
      std::_Exit(holdSubscribers(ch, port, key, count, threads, slice));
    }
    ::close(sv[1]);
    children.push_back(std::make_unique<Channel>(sv[0]));
    pids.push_back(child);
  }
  auto openStart = Clock::now();
  int greeted = 0;
  for (auto& c : children) {
    std::string ready = c->hear();
    if (ready.rfind("ready ", 0) != 0) die("a subscriber process said " + ready);
    greeted += std::atoi(ready.c_str() + 6);
  }
  std::printf("client processes: %d\n", processes);
  std::printf("subscribers: %d\n", greeted);
  std::printf("connect seconds: %.1f\n", std::chrono::duration<double>(Clock::now() - openStart).count());
  long after = settledRSS(pid);
  std::printf("rss before KiB: %ld\nrss with subscribers KiB: %ld\n", before, after);
  std::printf("rss per subscriber KiB: %.2f\n", static_cast<double>(after - before) / subscribers);
  std::fflush(stdout);

  Publisher pub(port, key);
  std::vector<double> latencies, replies;
  int incomplete = 0;
  long delivered = 0;
  const double cpuBefore = cpuSeconds(pid);
  for (int i = 0; i < publishes; ++i) {
    std::this_thread::sleep_for(200ms);  // each publish meets idle subscribers
    for (auto& c : children) c->say("arm");
    for (auto& c : children)
      if (c->hear() != "armed") die("a subscriber process did not arm");
    auto sent = Clock::now();
    int status = pub.post("/bench", "publish " + std::to_string(i));
    if (status != 200) die("publish answered " + std::to_string(status));
    replies.push_back(ms(Clock::now() - sent));
    int64_t lastAt = 0;
    long received = 0;
    for (auto& c : children) {
      std::istringstream done(c->hear());
      std::string word;
      int64_t at = 0;
      long got = 0;
      done >> word >> at >> got;
      if (word != "done") die("a subscriber process did not finish a publish");
      lastAt = std::max(lastAt, at);
      received += got;
    }
    delivered += received;
    if (received < subscribers) {
      ++incomplete;
      std::printf("publish %d: only %ld of %d subscribers had it after 10 s\n", i, received, subscribers);
      continue;
    }
    double lat = ms(Clock::duration(lastAt) - sent.time_since_epoch());
    latencies.push_back(lat);
    std::printf("publish %d: reply after %.1f ms, last subscriber after %.1f ms\n", i, replies.back(), lat);
  }
  const double cpu = cpuSeconds(pid) - cpuBefore;
  for (auto& c : children) c->say("stop");
  for (pid_t child : pids) {
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("a subscriber process failed");
  }
  // Nearest rank: of 20 values the 99th percentile is the largest.
  auto rank = [](std::vector<double> v, double q) {
    if (v.empty()) return -1.0;
    std::sort(v.begin(), v.end());
    size_t k = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
    return v[std::clamp<size_t>(k, 1, v.size()) - 1];
  };
  std::printf("incomplete publishes: %d\n", incomplete);
  // The server's time while publishing, idle pauses included, per frame
  // that reached a subscriber.
  std::printf("server cpu per delivered frame us: %.2f\n",
              delivered > 0 ? cpu * 1e6 / static_cast<double>(delivered) : -1.0);
  std::printf("fanout median ms: %.1f\nfanout p99 ms: %.1f\n", rank(latencies, 0.5), rank(latencies, 0.99));
  std::printf("publish reply median ms: %.1f\npublish reply p99 ms: %.1f\n", rank(replies, 0.5), rank(replies, 0.99));
  return 0;
}

// ---- publish ----

int publishLoad(int port, const std::string& key, int connections, int seconds) {
  std::atomic<long> ok{0}, errors{0};
  std::atomic<int64_t> worst{0};
  std::atomic<bool> go{false};
  // A plain variable shared between threads: it is written before `go` is set and read only after
  // `go` was seen, and that order is what keeps it free of a race.
  Clock::time_point end;
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      // Connects ahead of the wait for `go`, so that, for a thread ready in time, connecting does
      // not eat into the measured seconds.
      Publisher pub(port, key);
      std::string body = "load from publisher " + std::to_string(c);
      while (!go) std::this_thread::yield();
      while (Clock::now() < end) {
        auto t0 = Clock::now();
        // Status 0 and every answer other than 200 count as errors, and their duration still
        // enters `worst`. A failed send is different: it ends the client through die().
        int status = pub.post("/benchload", body);
        auto took = (Clock::now() - t0).count();
        int64_t seen = worst.load();
        while (seen < took && !worst.compare_exchange_weak(seen, took)) {
        }
        (status == 200 ? ok : errors)++;
      }
    });
  }
  auto start = Clock::now();
  end = start + std::chrono::seconds(seconds);
  go = true;
  for (auto& t : threads) t.join();
  // The end is checked only between publishes, so the last ones may finish after it. They are
  // counted, and the rate is therefore divided by the time actually taken.
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("publishes: %ld\nerrors: %ld\n", ok.load(), errors.load());
  std::printf("publishes per second: %.0f\n", static_cast<double>(ok.load()) / elapsed);
  std::printf("worst publish ms: %.1f\n", ms(Clock::duration(worst.load())));
  return 0;
}

// ---- sqlite ----

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) die(std::string(sql) + ": " + (err ? err : "?"));
}

int sqliteBaseline(const std::string& file, int seconds) {
  sqlite3* raw = nullptr;
  if (sqlite3_open(file.c_str(), &raw) != SQLITE_OK) die("open " + file);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
  // The busy timeout comes first so that the statements after it wait up to 5 s for a lock. An
  // existing file keeps its table and rows.
  for (const char* s : {"PRAGMA busy_timeout = 5000", "PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = 1",
                        "PRAGMA synchronous = NORMAL",
                        "CREATE TABLE IF NOT EXISTS messages (id TEXT PRIMARY KEY, topic TEXT NOT NULL, time INTEGER "
                        "NOT NULL, title TEXT NOT NULL, body TEXT NOT NULL, priority INTEGER NOT NULL, tags TEXT NOT "
                        "NULL)",
                        "CREATE INDEX IF NOT EXISTS messages_topic ON messages (topic, time)"})
    exec(db.get(), s);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db.get(), "INSERT INTO messages(id,topic,time,title,body,priority,tags) VALUES(?,?,?,?,?,?,?)",
                         -1, &st, nullptr) != SQLITE_OK)
    die("prepare");
  // Declared after `db`, so the statement is finalized before the connection is closed.
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(st, sqlite3_finalize);
  std::mt19937_64 rng(std::random_device{}());
  const std::string body = "load from publisher 0";
  long rows = 0;
  auto start = Clock::now(), end = start + std::chrono::seconds(seconds);
  // 16 hex digits, 2 more and the terminating zero; the bind below passes 18, without the zero.
  char id[19];
  while (Clock::now() < end) {
    std::snprintf(id, sizeof id, "%016llx%02x", static_cast<unsigned long long>(rng()),
                  static_cast<unsigned>(rng() & 0xff));
    // A statement that has been stepped must be reset before it can take new values; on the first
    // pass this changes nothing.
    sqlite3_reset(st);
    // SQLite copies the id because the buffer is rewritten on each pass. The other texts outlive
    // the loop and are bound without a copy.
    sqlite3_bind_text(st, 1, id, 18, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, "benchload", -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 3, std::time(nullptr));
    sqlite3_bind_text(st, 4, "", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 5, body.c_str(), static_cast<int>(body.size()), SQLITE_STATIC);
    sqlite3_bind_int(st, 6, 3);
    sqlite3_bind_text(st, 7, "null", -1, SQLITE_STATIC);
    // No transaction is open, so each step commits its own row. A repeated id would violate the
    // primary key and end the run.
    if (sqlite3_step(st) != SQLITE_DONE) die(std::string("insert: ") + sqlite3_errmsg(db.get()));
    ++rows;
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("sqlite rows: %ld\nsqlite inserts per second: %.0f\n", rows, static_cast<double>(rows) / elapsed);
  return 0;
}

// Accepts 0 to 1000000 and ends the client on anything else: "12x" stops at the x, an empty string
// has no digits, and a value too large for long is clamped by strtol and fails the range check.
int number(const char* s) {
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (*s == '\0' || *end != '\0' || v < 0 || v > 1000000) die(std::string("not a count: ") + s);
  return static_cast<int>(v);
}

}  // namespace

int main(int argc, char** argv) {
  // Drops the program name, so a[i] is argv[i + 1]: the key is a[2] here and argv[3] there. A
  // wrong mode or number of arguments falls through to the usage text.
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 7 && a[0] == "fanout")
    return fanout(number(argv[2]), a[2], number(argv[4]), number(argv[5]), number(argv[6]), number(argv[7]));
  if (a.size() == 5 && a[0] == "publish") return publishLoad(number(argv[2]), a[2], number(argv[4]), number(argv[5]));
  if (a.size() == 3 && a[0] == "sqlite") return sqliteBaseline(a[1], number(argv[3]));
  std::fprintf(stderr,
               "usage: %s fanout PORT KEY PID SUBSCRIBERS PUBLISHES THREADS\n"
               "       %s publish PORT KEY CONNECTIONS SECONDS\n"
               "       %s sqlite FILE SECONDS\n",
               argv[0], argv[0], argv[0]);
  return 2;
}
