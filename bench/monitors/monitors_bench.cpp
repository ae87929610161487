// The driver of bench/monitors/run.sh: many HTTP monitors against one
// keep-alive HTTP target of its own, and, in the same run, a bare libcurl
// multi loop doing the same GETs against the same target as the baseline.
//
//   monitors_bench TOLVERN_BINARY MONITORS SECONDS [plain|flap]
//
// It starts tolvern on loopback with a fresh data folder, creates the
// monitors (intervalS 10, allowPrivate, each with a path of its own so the
// target tells them apart), lets them run, and reports from the target's
// side: monitors checked in every period of the window, the start lag (the
// gap between two checks of a monitor beyond its 10 s) at p50/p99/max, the
// server's threads, resident memory and CPU time per check; then the CPU
// time per GET of the bare loop and the ratio of the two. Exit status 1 when
// a goal is missed, 2 when the run could not be made.
//
// The flap case gives every monitor flap control (intervalS 20,
// retryIntervalS 10, retries 2, successThreshold 2). Every fifth monitor's
// path is flaky: its answers follow kFlaky (a 500 for F), a lone failure
// that the retry takes up before it counts; every fiftieth instead flaps,
// following kFlaps, so that its alert is raised, fed and resolved over and
// over. Each monitor starts at its own place in its pattern. A check is due one period after the last, the
// retry interval after a failure that is not yet down: the driver follows
// each monitor's state from the answers it gave, and measures the lag
// against that period. A monitor is checked in every period when none of
// its gaps, the one still open at the end of the window included, runs a
// whole period past its due time; a check more than 2 s before it is
// counted as early, and none may be. The checks that made a monitor down
// (each raising its alert) are counted as falls.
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
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Runs a server process and a bare libcurl loop against an in-process HTTP target and compares
// what a request costs each of them. main first measures a run of 10 monitors as the reference for
// threads and memory, then two larger ones. In each, runMonitors spawns the server, creates
// monitors over its API, samples /proc around a timed window, stops the server and turns the
// arrival times recorded by Target into lags and counts. bareLoop then uses the same target, once
// the server has exited, so the two loads never overlap.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Must equal the "intervalS":10 written out in the request body in runMonitors. Periods and lags
// are computed from this constant, so changing one without the other makes both figures wrong.
constexpr int kInterval = 10;

// The answers of a flaky and of a flapping monitor's checks in turn: F
// fails (500), S passes. With retries 2 and successThreshold 2 a flaky one
// is retried after each failure and never down; a flapping one is down at
// the second F, still down through the lone S, up at the second S of a
// pair.
constexpr std::string_view kFlaky = "FSSS";
constexpr std::string_view kFlaps = "FFSFSSSS";

// What the monitors are given and how their target answers.
struct Config {
  bool flap = false;
  int interval = kInterval;
  int retry = 0;  // the retry interval the driver expects; 0: the interval
  int retries = 0, threshold = 0;
  size_t flakyEvery = 0;  // every Nth monitor's path is flaky; 0: none
  size_t flapEvery = 0;   // every Nth monitor's path flaps (before flaky); 0: none

  static Config of(bool flap) {
    if (!flap) return {};
    return {true, 20, 10, 2, 2, 5, 50};
  }
  [[nodiscard]] std::string fields() const {
    std::string out = ",\"intervalS\":" + std::to_string(interval);
    if (!flap) return out;
    return out + ",\"retryIntervalS\":" + std::to_string(retry) + ",\"retries\":" + std::to_string(retries) +
           ",\"successThreshold\":" + std::to_string(threshold);
  }
  // Whether the monitor's check number `n` (from 0) fails.
  [[nodiscard]] bool fails(size_t monitor, size_t n) const {
    if (flapEvery != 0 && monitor % flapEvery == 0) return kFlaps[(n + monitor) % kFlaps.size()] == 'F';
    return flakyEvery != 0 && monitor % flakyEvery == 0 && kFlaky[(n + monitor) % kFlaky.size()] == 'F';
  }
};

// Exits with 2, so that the calling script can tell a run that could not be made from a missed
// goal, which makes main return 1.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "monitors_bench: %s\n", why.c_str());
  std::exit(2);
}

// Counts the calling thread alone, so bareLoop must call it from inside its worker; the target's
// thread, busy at the same time, stays out of the figure.
double cpuSecondsOfThread() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// utime + stime of a process, seconds.
double cpuSecondsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field of stat is the program name in parentheses, which may itself hold spaces or
  // parentheses. Parsing therefore starts after the last one, and the first field read is number
  // 3.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; rest >> field; ++i) {
    // Fields 14 and 15 are utime and stime in clock ticks: 150 and 50 at 100 ticks a second give
    // 2.0 s.
    if (i == 14 || i == 15) ticks += std::stod(field);
    if (i == 15) break;
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Matches the name with its colon at the start of a line; stol then skips the padding and stops
// before a unit, so "VmRSS:   2048 kB" gives 2048. Gives -1 when the field or the process is gone.
long statusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

// One request of a monitor as the target saw it.
struct Arrival {
  Clock::time_point at;
  bool failed = false;  // answered 500
};

// The keep-alive target: one epoll thread answering every request with a
// two-byte body (a 500 where the configuration's flaps say so) and noting,
// per monitor path "/m/N", when its requests came.
class Target {
 public:
  explicit Target(size_t monitors, Config config = {}) : config_(config), arrivals_(monitors) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 4096) != 0) {
      die("target: cannot listen");
    }
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{EPOLLIN, {.fd = listen_}};
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, listen_, &ev);
    thread_ = std::thread([this] { run(); });
  }
  ~Target() {
    stop_ = true;
    thread_.join();
    ::close(ep_);
    ::close(listen_);
  }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] uint64_t served() const { return served_.load(); }
  std::vector<std::vector<Arrival>> arrivals() {
    std::lock_guard lock(mu_);
    return arrivals_;
  }

 private:
  void run() {
    std::vector<epoll_event> events(1024);
    std::vector<std::string> inbox(65536);
    static constexpr std::string_view kReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    static constexpr std::string_view kFail = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 2\r\n\r\nno";
    char buf[16384];
    while (!stop_) {
      const int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), 100);
      for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<size_t>(i)].data.fd;
        if (fd == listen_) {
          for (;;) {
            const int c = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0) break;
            if (static_cast<size_t>(c) >= inbox.size()) inbox.resize(static_cast<size_t>(c) * 2);
            inbox[static_cast<size_t>(c)].clear();
            epoll_event ev{EPOLLIN, {.fd = c}};
            ::epoll_ctl(ep_, EPOLL_CTL_ADD, c, &ev);
          }
          continue;
        }
        std::string& in = inbox[static_cast<size_t>(fd)];
        bool open = true;
        for (;;) {
          const ssize_t got = ::read(fd, buf, sizeof buf);
          if (got > 0) {
            in.append(buf, static_cast<size_t>(got));
            continue;
          }
          if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) open = false;
          break;
        }
        for (size_t end; (end = in.find("\r\n\r\n")) != std::string::npos; in.erase(0, end + 4)) {
          const std::string_view reply = note(in.substr(0, end)) ? kFail : kReply;
          if (::write(fd, reply.data(), reply.size()) < 0) open = false;
        }
        if (!open) ::close(fd);  // closing removes it from the epoll set
      }
    }
  }

  // Notes the request; true when it is to be answered with a failure.
  bool note(const std::string& head) {
    served_.fetch_add(1);
    const auto at = Clock::now();
    const auto p = head.find(" /m/");
    if (p == std::string::npos) return false;
    const size_t index = std::strtoul(head.c_str() + p + 4, nullptr, 10);
    std::lock_guard lock(mu_);
    if (index >= arrivals_.size()) return false;
    auto& in = arrivals_[index];
    const bool failed = config_.fails(index, in.size());
    in.push_back({at, failed});
    return failed;
  }

  int listen_ = -1, ep_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> served_{0};
  const Config config_;
  std::mutex mu_;
  std::vector<std::vector<Arrival>> arrivals_;
  std::thread thread_;
};

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// One request to tolvern on a reused handle; gives the status and the body.
long call(CURL* easy, const std::string& method, const std::string& url, const std::string& body,
          const std::string& auth, std::string* reply) {
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (!auth.empty()) headers = curl_slist_append(headers, auth.c_str());
  reply->clear();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // curl_easy_setopt is variadic, so the plus sign turns the lambda into a plain function pointer
  // first. Returning the full size tells libcurl that the data was accepted.
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* out) {
    static_cast<std::string*>(out)->append(d, s * n);
    return s * n;
  });
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, reply);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  long status = 0;
  // A transport failure leaves the status at 0, which no caller takes for success. libcurl does
  // not copy the header list or the body, so both must live until the transfer is over.
  if (curl_easy_perform(easy) == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  return status;
}

// A plain text search for compact JSON and string values without escaped quotes. In
// {"token":"abc"} the match is at 1 and the value starts at 1 + 5 + 4 = 10. An absent name gives
// an empty string.
std::string field(const std::string& json, const std::string& name) {
  const auto p = json.find("\"" + name + "\":\"");
  if (p == std::string::npos) return "";
  const auto from = p + name.size() + 4;
  return json.substr(from, json.find('"', from) - from);
}

// A plain record that releases nothing itself: runMonitors stops and reaps the process and removes
// the folder.
struct Tolvern {
  pid_t pid = -1;
  int port = 0;
  fs::path dir;
};

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

Tolvern startTolvern(const std::string& binary) {
  Tolvern t;
  t.port = freePort();
  char pattern[] = "/tmp/tolvern-bench-monitors-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) die("mkdtemp failed");
  t.dir = pattern;
  const std::string listen = "127.0.0.1:" + std::to_string(t.port), data = (t.dir / "data").string();
  std::vector<std::string> args = {binary, "-listen", listen, "-data", data};
  // The child gets just these variables instead of this process's environment, so the caller's
  // settings cannot change the run.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + t.dir.string(),
                                  "TOLVERN_ADMIN_EMAIL=bench@example.com", "TOLVERN_ADMIN_PASSWORD=bench-password"};
  // These pointers refer into the strings of args and env, which must stay unchanged until
  // posix_spawn returns; both arrays end with a null pointer.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, (t.dir / "server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (posix_spawn(&t.pid, binary.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) die("cannot start tolvern");
  posix_spawn_file_actions_destroy(&fa);
  CURL* easy = curl_easy_init();
  std::string reply;
  // Polls up to 200 times with 100 ms between tries, so the server has at least 20 s to answer
  // before the run is given up.
  for (int i = 0; i < 200; ++i) {
    if (call(easy, "GET", "http://" + listen + "/healthz", "", "", &reply) == 200) {
      curl_easy_cleanup(easy);
      return t;
    }
    std::this_thread::sleep_for(100ms);
  }
  die("tolvern did not start");
}

struct Figures {
  size_t monitors = 0;
  size_t checks = 0;
  size_t complete = 0;  // monitors checked in every period of the window
  size_t failed = 0;    // flap case: checks answered 500 in the window
  size_t early = 0;     // flap case: checks more than 2 s before they were due
  size_t falls = 0;     // flap case: checks in the window that made a monitor down (an alert raised)
  double lagP50 = 0, lagP99 = 0, lagMax = 0;
  long threads = 0;
  long rssKB = 0;
  double cpuPerCheckUs = 0;
};

// Takes the vector by value, so sorting leaves the caller's order alone. Ten values at 0.99 give
// index 9, the largest; an empty input gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The flap case's due periods: after each of a monitor's checks, the period
// to its next one, following its state through the answers it was given as
// the server does (failing and not yet down: the retry interval).
struct Due {
  int period = 0;     // seconds to the next check
  bool fell = false;  // this check made the monitor down
};

std::vector<Due> duePeriods(const std::vector<Arrival>& arrivals, const Config& c) {
  std::vector<Due> out;
  int fails = 0, successes = 0;
  bool down = false;
  for (const Arrival& a : arrivals) {
    bool fell = false;
    if (a.failed) {
      ++fails;
      successes = 0;
      fell = !down && fails >= c.retries;
      if (fell) down = true;
    } else {
      fails = 0;
      ++successes;
      if (down && successes >= c.threshold) down = false;
    }
    out.push_back({fails > 0 && !down ? c.retry : c.interval, fell});
  }
  return out;
}

Figures runMonitors(const std::string& binary, size_t count, int seconds, Target& target, const Config& config) {
  Figures f;
  f.monitors = count;
  Tolvern t = startTolvern(binary);
  const std::string base = "http://127.0.0.1:" + std::to_string(t.port);
  CURL* easy = curl_easy_init();
  std::string reply;
  curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");  // keeps the session cookie
  if (call(easy, "POST", base + "/api/v1/login", R"({"email":"bench@example.com","password":"bench-password"})", "",
           &reply) != 200) {
    die("login failed: " + reply);
  }
  if (call(easy, "POST", base + "/api/v1/apikeys", R"({"name":"bench"})", "", &reply) != 200) {
    die("api key: " + reply);
  }
  const std::string auth = "Authorization: Bearer " + field(reply, "token");
  const std::string targetBase = "http://127.0.0.1:" + std::to_string(target.port()) + "/m/";
  for (size_t i = 0; i < count; ++i) {
    const std::string body = R"({"name":"m)" + std::to_string(i) + R"(","kind":"http","target":")" + targetBase +
                             std::to_string(i) + "\"" + config.fields() + R"(,"enabled":true,"allowPrivate":true})";
    if (call(easy, "POST", base + "/api/v1/monitors", body, auth, &reply) != 200) die("create monitor: " + reply);
  }
  curl_easy_cleanup(easy);

  // Let every monitor have its first check, then measure a whole window.
  std::this_thread::sleep_for(std::chrono::seconds(config.interval + 2));
  const auto from = Clock::now();
  const double cpu0 = cpuSecondsOf(t.pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu1 = cpuSecondsOf(t.pid);
  const auto to = Clock::now();
  f.threads = statusField(t.pid, "Threads");
  f.rssKB = statusField(t.pid, "VmRSS");
  ::kill(t.pid, SIGTERM);
  ::waitpid(t.pid, nullptr, 0);
  std::error_code ec;
  fs::remove_all(t.dir, ec);

  const auto arrivals = target.arrivals();
  std::vector<double> lags;
  const size_t periods = static_cast<size_t>(seconds / kInterval);
  for (size_t i = 0; i < count && !config.flap; ++i) {
    std::vector<Clock::time_point> in;
    for (const Arrival& a : arrivals[i]) {
      if (a.at >= from && a.at < to) in.push_back(a.at);
    }
    f.checks += in.size();
    if (in.size() >= periods) ++f.complete;
    // The gaps around the window too: a check just before `from` starts one.
    Clock::time_point prev{};
    for (const Arrival& a : arrivals[i]) {
      if (a.at >= to) break;
      if (prev != Clock::time_point{} && a.at >= from) {
        lags.push_back(std::max(0.0, std::chrono::duration<double>(a.at - prev).count() - kInterval));
      }
      prev = a.at;
    }
  }
  for (size_t i = 0; i < count && config.flap; ++i) {
    const std::vector<Arrival>& all = arrivals[i];
    const std::vector<Due> due = duePeriods(all, config);
    bool every = true;
    size_t last = all.size();  // the newest check before `to`
    for (size_t k = 0; k < all.size() && all[k].at < to; ++k) {
      last = k;
      if (all[k].at < from) continue;
      ++f.checks;
      if (all[k].failed) ++f.failed;
      if (due[k].fell) ++f.falls;
      if (k == 0) continue;
      const double gap = std::chrono::duration<double>(all[k].at - all[k - 1].at).count();
      const double lag = gap - due[k - 1].period;
      lags.push_back(std::max(0.0, lag));
      if (lag < -2.0) ++f.early;
      if (lag >= due[k - 1].period) every = false;
    }
    // The gap still open at the end of the window.
    if (last == all.size() || std::chrono::duration<double>(to - all[last].at).count() >= 2.0 * due[last].period) {
      every = false;
    }
    if (every) ++f.complete;
  }
  f.lagP50 = percentile(lags, 0.50);
  f.lagP99 = percentile(lags, 0.99);
  f.lagMax = lags.empty() ? 0 : *std::max_element(lags.begin(), lags.end());
  f.cpuPerCheckUs = f.checks ? (cpu1 - cpu0) * 1e6 / static_cast<double>(f.checks) : 0;
  return f;
}

// The baseline: the same GETs, one fresh connection each, on one libcurl
// multi handle with `inFlight` at a time; CPU time per GET of its thread.
double bareLoop(size_t gets, size_t inFlight, int port) {
  double perGet = 0;
  std::thread worker([&] {
    const double cpu0 = cpuSecondsOfThread();
    CURLM* multi = curl_multi_init();
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/bare/";
    size_t started = 0, done = 0;
    auto add = [&] {
      CURL* e = curl_easy_init();
      const std::string url = base + std::to_string(started++);
      curl_easy_setopt(e, CURLOPT_URL, url.c_str());
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &discard);
      // This closes the connection after the transfer and the next option refuses a pooled one, so
      // each GET pays for its own connect.
      curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
      curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(e, CURLOPT_PROXY, "");
      curl_easy_setopt(e, CURLOPT_USERAGENT, "bare/1");
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 10000L);
      curl_multi_add_handle(multi, e);
    };
    while (started < std::min(gets, inFlight)) add();
    while (done < gets) {
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        curl_multi_remove_handle(multi, m->easy_handle);
        curl_easy_cleanup(m->easy_handle);
        ++done;
        // Each finished transfer starts the next, which holds the number in flight steady until
        // all have been started. Failed ones count as done too, so the loop still ends.
        if (started < gets) add();
      }
      // Sleeps until there is activity or 100 ms have passed; spinning here would inflate the
      // baseline's CPU time and flatter the ratio.
      curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    curl_multi_cleanup(multi);
    perGet = (cpuSecondsOfThread() - cpu0) * 1e6 / static_cast<double>(gets);
  });
  worker.join();
  return perGet;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) die("usage: monitors_bench TOLVERN_BINARY MONITORS SECONDS [plain|flap]");
  const std::string binary = argv[1];
  const size_t many = std::strtoul(argv[2], nullptr, 10);
  const int seconds = std::atoi(argv[3]);
  const std::string which = argc == 5 ? argv[4] : "plain";
  if (which != "plain" && which != "flap") die("the case is plain or flap, not " + which);
  const Config config = Config::of(which == "flap");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  ::signal(SIGPIPE, SIG_IGN);

  int misses = 0;
  Figures few, runs[2];
  {
    Target target(10, config);
    few = runMonitors(binary, 10, 2 * config.interval, target, config);
  }
  const size_t counts[2] = {many / 10, many};
  for (int r = 0; r < 2; ++r) {
    Target target(counts[r], config);
    runs[r] = runMonitors(binary, counts[r], seconds, target, config);
    const Figures& f = runs[r];
    const double bare = bareLoop(std::max<size_t>(f.checks, 1000), 256, target.port());
    const double ratio = bare > 0 ? f.cpuPerCheckUs / bare : 0;
    const double rssPerMonitor = static_cast<double>(f.rssKB - few.rssKB) * 1024.0 /
                                 static_cast<double>(f.monitors - few.monitors);
    std::printf("%zu monitors, %d s window: %zu checks, %zu/%zu checked every period\n", f.monitors, seconds,
                f.checks, f.complete, f.monitors);
    if (config.flap) {
      std::printf("  flap control: intervalS %d, retryIntervalS %d, retries %d, successThreshold %d; every %zuth "
                  "monitor flaky (%s), every %zuth flapping (%s): %zu checks failed, %zu falls to down, %zu early\n",
                  config.interval, config.retry, config.retries, config.threshold, config.flakyEvery,
                  std::string(kFlaky).c_str(), config.flapEvery, std::string(kFlaps).c_str(), f.failed, f.falls,
                  f.early);
    }
    std::printf("  start lag p50 %.3f s, p99 %.3f s, max %.3f s\n", f.lagP50, f.lagP99, f.lagMax);
    std::printf("  threads %ld (with 10 monitors: %ld); resident %ld KiB (with 10: %ld), %.0f bytes per monitor\n",
                f.threads, few.threads, f.rssKB, few.rssKB, rssPerMonitor);
    std::printf("  cpu per check %.1f us; bare libcurl multi GET %.1f us; ratio %.2f\n", f.cpuPerCheckUs, bare, ratio);
    auto goal = [&misses](bool met, const std::string& what) {
      std::printf("  %s %s\n", met ? "PASS" : "MISS", what.c_str());
      if (!met) ++misses;
    };
    goal(f.complete == f.monitors, "every monitor checked every period");
    goal(f.lagP99 < 1.0, "start lag p99 under 1 s");
    goal(f.threads == few.threads, "thread count as with 10 monitors");
    goal(ratio <= 3.0, "cpu per check at most 3 times the bare loop's");
    if (config.flap) goal(f.early == 0 && f.falls > 0, "flapping monitors went down, and no check came early");
  }
  curl_global_cleanup();
  return misses == 0 ? 0 : 1;
}
