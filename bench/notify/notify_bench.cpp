// The notification benchmark's driver: one broadcast to many enabled webhook
// channels on loopback receivers (allowPrivate), some of which never answer,
// run inside one server process built from the release tree, since nothing
// outside the process can start a broadcast. It measures how long the
// broadcast keeps its caller, when the healthy receivers have their request,
// the process's thread count while the deliveries are in flight, and when and
// how the hung deliveries end. Prints the figures and PASS/MISS lines.
//
// Usage: notify_bench [CHANNELS [HUNG]]   (default 200 50)
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/support/http_receiver.h"
#include "tolvern/server/server.h"
#include "vastra/secretbox/secretbox.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int threadCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Standard error through a pipe: the server's log lines, with their arrival.
class LogTap {
 public:
  LogTap() {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) std::abort();
    saved_ = ::dup(2);
    ::dup2(pipe_[1], 2);
    reader_ = std::thread([this] {
      char buf[8192];
      std::string partial;
      ssize_t n;
      while ((n = ::read(pipe_[0], buf, sizeof buf)) > 0) {
        partial.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(Clock::now(), partial.substr(0, nl));
          partial.erase(0, nl + 1);
        }
      }
    });
  }
  ~LogTap() {
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(pipe_[1]);
    reader_.join();
    ::close(pipe_[0]);
  }
  std::vector<std::pair<Clock::time_point, std::string>> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
  std::mutex mu_;
  std::vector<std::pair<Clock::time_point, std::string>> lines_;
  std::thread reader_;
};

}  // namespace

int main(int argc, char** argv) {
  const int channels = argc > 1 ? std::atoi(argv[1]) : 200;
  const int hung = argc > 2 ? std::atoi(argv[2]) : 50;
  const int healthy = channels - hung;
  if (channels < 1 || hung < 0 || healthy < 1) {
    std::fprintf(stderr, "usage: notify_bench [CHANNELS [HUNG]] with HUNG < CHANNELS\n");
    return 2;
  }

  char tmpl[] = "/tmp/tolvern-bench-notify.XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  auto box = vastra::secretbox::New(vastra::secretbox::GenerateKey());
  auto store = tolvern::OpenStore(dir, &*box);
  if (!store) {
    std::fprintf(stderr, "open store: %s\n", store.error().message.c_str());
    return 1;
  }

  testsupport::HttpReceiver rx;
  std::vector<int> healthyPorts, hungPorts;
  for (int i = 0; i < channels; ++i) {
    const bool isHung = i < hung;
    const int port = rx.listen(testsupport::Reply{.status = "204 No Content", .hang = isHung});
    (isHung ? hungPorts : healthyPorts).push_back(port);
    char id[32];
    std::snprintf(id, sizeof id, "%s-%03d", isHung ? "hung" : "ok", i);
    tolvern::Channel c{id,     id,   "webhook", (*store)->seal(testsupport::HttpReceiver::url(port, "/hook")),
                       "json", true, true};
    if (!(*store)->put("channel", c.ID, c)) return 1;
  }

  int result = 0;
  {
    LogTap log;
    tolvern::Options opts;
    opts.DataDir = dir;
    tolvern::Server server(std::move(opts), *store);

    // Warm-up: one delivery, so that the delivery thread exists before the
    // count is taken.
    const int warm = rx.listen(testsupport::Reply{});
    std::promise<void> warmed;
    server.notify().sendChannel(tolvern::Channel{"w", "w", "webhook", testsupport::HttpReceiver::url(warm), "json", true, true},
                                tolvern::Note{}, [&](platform::Status) { warmed.set_value(); });
    warmed.get_future().wait();
    const int before = threadCount();

    tolvern::Note note;
    note.Status = "firing";
    note.Kind = "alert";
    note.Title = "benchmark";
    note.Message = "one broadcast to every channel";
    note.Severity = "critical";
    note.Time = server.clock().unixNow();

    const auto t0 = Clock::now();
    server.notify().broadcast({"alerts"}, note);
    const auto returned = Clock::now();
    int maxThreads = threadCount();

    const size_t all = static_cast<size_t>(channels) + 1;  // with the warm-up request
    const bool arrived = rx.waitForRequests(all, 30s);
    maxThreads = std::max(maxThreads, threadCount());
    Clock::time_point lastHealthy = t0;
    int healthyGot = 0;
    for (int port : healthyPorts) {
      for (const auto& r : rx.requestsTo(port)) {
        ++healthyGot;
        lastHealthy = std::max(lastHealthy, r.at);
      }
    }

    // The hung deliveries end with their logged error.
    const std::string wantText = "operation timed out after";
    int hungLogged = 0;
    Clock::time_point lastHungEnd = t0;
    std::string example;
    const auto deadline = t0 + 25s;
    while (Clock::now() < deadline) {
      hungLogged = 0;
      for (const auto& [at, line] : log.lines()) {
        if (line.find("channel \"hung-") == std::string::npos) continue;
        if (line.find(wantText) == std::string::npos) continue;
        ++hungLogged;
        lastHungEnd = std::max(lastHungEnd, at);
        if (example.empty()) example = line;
      }
      if (hungLogged >= hung) break;
      maxThreads = std::max(maxThreads, threadCount());
      std::this_thread::sleep_for(100ms);  // the log is read by another thread
    }
    const int after = threadCount();
    int otherErrors = 0;
    for (const auto& [at, line] : log.lines()) {
      if (line.find("channel \"ok-") != std::string::npos) ++otherErrors;
    }

    const double returnMs = ms(returned - t0);
    const double healthyMs = ms(lastHealthy - t0);
    const double hungS = ms(lastHungEnd - t0) / 1000;
    std::printf("channels: %d webhooks on 127.0.0.1 (%d healthy, %d never answer), allowPrivate\n", channels, healthy,
                hung);
    std::printf("broadcast returned after: %.3f ms\n", returnMs);
    std::printf("healthy receivers: %d/%d had their request, the last %.1f ms after the broadcast%s\n", healthyGot,
                healthy, healthyMs, arrived ? "" : " (not all requests arrived within 30 s)");
    std::printf("healthy deliveries logged as failed: %d\n", otherErrors);
    std::printf("threads: %d before, at most %d with deliveries in flight, %d after\n", before, maxThreads, after);
    std::printf("hung deliveries: %d/%d ended with their logged error, the last %.2f s after the broadcast\n",
                hungLogged, hung, hungS);
    if (!example.empty()) std::printf("  e.g. %s\n", example.c_str());

    auto verdict = [&result](bool ok, const std::string& what) {
      std::printf("%s %s\n", ok ? "PASS" : "MISS", what.c_str());
      if (!ok) result = 1;
    };
    char buf[256];
    std::snprintf(buf, sizeof buf, "broadcast return: %.3f ms (goal under 10 ms)", returnMs);
    verdict(returnMs < 10, buf);
    std::snprintf(buf, sizeof buf, "healthy receivers: %d/%d within %.1f ms (goal all within 1000 ms)", healthyGot,
                  healthy, healthyMs);
    verdict(healthyGot == healthy && healthyMs < 1000 && otherErrors == 0, buf);
    std::snprintf(buf, sizeof buf, "threads: %d before, %d at most in flight (goal no growth)", before, maxThreads);
    verdict(maxThreads <= before, buf);
    std::snprintf(buf, sizeof buf, "hung deliveries: %d/%d ended by %.2f s (goal all by the 15 s limit, logged)",
                  hungLogged, hung, hungS);
    verdict(hungLogged == hung && hungS <= 15.5, buf);
  }
  (void)(*store)->Close();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return result;
}
