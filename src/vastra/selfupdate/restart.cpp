// Restart in place through execve: the process keeps its id, so a service
// manager watching it sees no exit. And the watcher of a new executable's
// first start, which must act even when that executable never runs a line of
// its own: it is forked from the old process, so it needs no executable of
// its own, and it uses nothing but system calls after the fork.
#include "vastra/selfupdate/restart.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>

#include "vastra/selfupdate/files.h"
#include "vastra/selfupdate/selfupdate.h"

extern char** environ;

namespace vastra::selfupdate {

std::string RestartInPlace(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(path.c_str()));
  argv.push_back(nullptr);
  // Nothing this process opened (sockets, the database, event descriptors)
  // is handed on to the new program; standard input and output are.
  ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
  ::execve(path.c_str(), argv.data(), environ);
  std::string reason = std::strerror(errno);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return "exec " + path + ": " + reason;
}

Status Restart(const std::string& path) {
  // The arguments this process was started with, as the kernel keeps them.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(at, end - at));
    at = end + 1;
  }
  return tl::unexpected(RestartInPlace(path, args));
}

namespace {

// Everything the watcher uses, made before the fork: after it, the watcher
// allocates nothing and takes no lock.
struct Prepared {
  std::string marker, fallback;
  std::vector<std::string> args;
  std::vector<char*> argv;
  std::string killLine, startLine, failLine;
  long utcOffset = 0;  // of local time, in seconds, when the watcher started
  int64_t limitMs = 0, graceMs = 0;
};

int64_t monotonicMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

void put2(char* at, int v) {
  at[0] = static_cast<char>('0' + v / 10 % 10);
  at[1] = static_cast<char>('0' + v % 10);
}

// One log line as the program writes them ("2026/12/21 09:03:04 message"),
// its local time from the offset taken before the fork (localtime_r may
// wait on a lock).
void logLine(const Prepared& p, const std::string& line) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  int64_t t = static_cast<int64_t>(ts.tv_sec) + p.utcOffset;
  int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  const int64_t secs = t - days * 86400;
  // The civil date of a day count since 1970-01-01 (Howard Hinnant's
  // algorithm).
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char stamp[20] = "0000/00/00 00:00:00";
  put2(stamp, static_cast<int>(year / 100));
  put2(stamp + 2, static_cast<int>(year % 100));
  put2(stamp + 5, month);
  put2(stamp + 8, day);
  put2(stamp + 11, static_cast<int>(secs / 3600));
  put2(stamp + 14, static_cast<int>(secs / 60 % 60));
  put2(stamp + 17, static_cast<int>(secs % 60));
  char space[] = " ";
  iovec parts[] = {{stamp, 19}, {space, 1}, {const_cast<char*>(line.data()), line.size()}};
  (void)::writev(2, parts, 3);
}

bool gone(const Prepared& p) {
  struct stat st {};
  return ::stat(p.marker.c_str(), &st) != 0 && errno == ENOENT;
}

void pause(int64_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

[[noreturn]] void watch(int pidfd, const Prepared& p) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (pidfd > 3) ::syscall(SYS_close_range, 3U, static_cast<unsigned>(pidfd - 1), 0U);
  ::syscall(SYS_close_range, static_cast<unsigned>(pidfd + 1), ~0U, 0U);

  const int64_t start = monotonicMs();
  bool killed = false;
  for (;;) {
    if (gone(p)) ::_exit(0);
    pollfd pf{pidfd, POLLIN, 0};
    if (::poll(&pf, 1, 100) > 0) break;  // the watched process has ended
    if (!killed && monotonicMs() - start >= p.limitMs) {
      logLine(p, p.killLine);
      ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0U);
      killed = true;
    }
  }
  for (const int64_t until = monotonicMs() + p.graceMs; monotonicMs() < until;) {
    if (gone(p)) ::_exit(0);
    pause(50);
  }
  if (gone(p)) ::_exit(0);
  logLine(p, p.startLine);
  ::execve(p.fallback.c_str(), p.argv.data(), environ);
  logLine(p, p.failLine);
  ::_exit(1);
}

}  // namespace

Result<pid_t> startWatcher(int pidfd, const Watch& w) {
  Prepared p;
  p.marker = w.marker;
  p.fallback = w.fallback;
  p.args = w.args.empty() ? std::vector<std::string>{w.fallback} : w.args;
  for (auto& a : p.args) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(w.limit).count();
  p.killLine = "update: the new binary has not served within " + std::to_string(seconds) + " seconds; stopping it\n";
  p.startLine = "update: the new binary ended before it served; starting " + w.fallback + " again\n";
  p.failLine = "update: could not start " + w.fallback + "\n";
  p.limitMs = w.limit.count();
  p.graceMs = w.grace.count();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (::localtime_r(&now, &local) != nullptr) p.utcOffset = local.tm_gmtoff;

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return tl::unexpected("pipe: " + errnoText(errno));
  const pid_t middle = ::fork();
  if (middle < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return tl::unexpected("fork: " + errnoText(err));
  }
  if (middle == 0) {
    // Every descriptor but the two it needs is closed before the watcher is
    // forked, so that once this process has been reaped nothing the caller
    // holds (a lock on a file, a listening socket) lives on in the watcher.
    const int lo = std::min(pidfd, report[1]), hi = std::max(pidfd, report[1]);
    if (lo > 3) ::syscall(SYS_close_range, 3U, static_cast<unsigned>(lo - 1), 0U);
    if (hi > lo + 1) ::syscall(SYS_close_range, static_cast<unsigned>(lo + 1), static_cast<unsigned>(hi - 1), 0U);
    ::syscall(SYS_close_range, static_cast<unsigned>(hi + 1), ~0U, 0U);
    const pid_t watcher = ::fork();
    if (watcher == 0) watch(pidfd, p);
    (void)::write(report[1], &watcher, sizeof watcher);
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t watcher = -1;
  ssize_t got;
  while ((got = ::read(report[0], &watcher, sizeof watcher)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof watcher) || watcher < 0) return tl::unexpected(std::string("fork: the watcher did not start"));
  return watcher;
}

std::string RestartWatched(const std::string& path, const std::vector<std::string>& args, const Watch& w,
                           const std::function<void(const std::string&)>& onUnwatched) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0U));
  if (pidfd < 0) {
    if (onUnwatched) onUnwatched("pidfd_open: " + errnoText(errno));
  } else {
    auto watcher = startWatcher(pidfd, w);
    ::close(pidfd);
    if (!watcher && onUnwatched) onUnwatched(watcher.error());
  }
  return RestartInPlace(path, args);
}

}  // namespace vastra::selfupdate
