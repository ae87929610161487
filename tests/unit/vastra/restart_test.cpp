// Restart in place: the new program runs in the same process with the same
// arguments and environment and none of the old one's descriptors; a missing
// program is reported, not fatal. And the watcher of a new program's first
// start, over a child process that plays the new program: the fallback
// starts when the child ends before it has served or takes too long, and
// never once the marker is gone.
#include "vastra/selfupdate/restart.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

extern char** environ;

namespace {

TEST(RestartInPlace, KeepsPidArgumentsAndEnvironment) {
  char dir[] = "/tmp/restart-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string out = std::string(dir) + "/out";
  std::string script = std::string(dir) + "/new.sh";
  {
    std::ofstream f(script);
    f << "#!/bin/sh\nopen=no; [ -e /proc/$$/fd/$HELD_FD ] && open=yes\n"
         "echo \"$$|$1|$2|$RESTART_TEST_VALUE|$open\" > \"$OUT_FILE\"\n";
  }
  chmod(script.c_str(), 0755);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("RESTART_TEST_VALUE", "kept", 1);
    setenv("OUT_FILE", out.c_str(), 1);
    // A descriptor the old program held open, without close-on-exec.
    int held = ::open("/dev/null", O_RDONLY);
    setenv("HELD_FD", std::to_string(held).c_str(), 1);
    auto err = vastra::selfupdate::RestartInPlace(script, {"tolvern", "-data", "dir with space"});
    _exit(97);  // only reached when exec failed
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(out);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), std::to_string(child) + "|-data|dir with space|kept|no\n");
  std::remove(out.c_str());
  std::remove(script.c_str());
  rmdir(dir);
}

TEST(RestartInPlace, ReportsAMissingExecutable) {
  auto err = vastra::selfupdate::RestartInPlace("/nonexistent/tolvern-new", {"tolvern"});
  EXPECT_EQ(err, "exec /nonexistent/tolvern-new: no such file or directory");
}

// ---- the watcher ----

using namespace std::chrono_literals;
using testsupport::TempDir;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream got;
  got << in.rdbuf();
  return got.str();
}

// A child that plays the new program: it sleeps until it is killed.
struct Watched {
  pid_t pid = -1;
  int pidfd = -1;
  Watched() {
    const char* argv[] = {"/bin/sleep", "30", nullptr};
    EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
    EXPECT_GE(pidfd, 0);
  }
  ~Watched() {
    if (pid > 0) {
      signal(SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::close(pidfd);
  }
  // Only ever the child itself: never a pid of 0 or below, which would
  // reach a whole group or every process.
  void signal(int sig) const {
    ASSERT_GT(pid, 0);
    ::kill(pid, sig);
  }
  // How the child ended: the signal that ended it, or -1.
  int end() {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    pid = -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }
};

// A folder with the marker and a fallback that writes its arguments and
// an environment variable to a file.
struct Scene {
  TempDir dir;
  std::string marker = dir.file("pending");
  std::string out = dir.file("fallback-ran");
  std::string log = dir.file("stderr");
  std::string fallback = dir.file("fallback.sh");
  Scene() {
    std::ofstream(marker) << "x";
    std::ofstream(fallback) << "#!/bin/sh\necho \"$0|$1|$2|$WATCH_TEST_VALUE\" > " + out + "\n";
    ::chmod(fallback.c_str(), 0755);
    ::setenv("WATCH_TEST_VALUE", "kept", 1);
  }
  vastra::selfupdate::Watch watch(std::chrono::milliseconds limit = 30s, std::chrono::milliseconds grace = 50ms) {
    return {marker, fallback, {fallback, "-data", "dir with space"}, limit, grace};
  }
  // Starts the watcher with its standard error going to `log`.
  pid_t start(int pidfd, const vastra::selfupdate::Watch& w) {
    const int saved = ::dup(2);
    const int file = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(file, 2);
    auto watcher = vastra::selfupdate::startWatcher(pidfd, w);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(file);
    EXPECT_TRUE(watcher.has_value()) << watcher.error();
    return watcher.value_or(-1);
  }
  // Waits up to 10 s for the fallback's file to be written whole.
  std::string fallbackRan() {
    for (int i = 0; i < 1000; ++i) {
      std::string got = slurp(out);
      if (!got.empty() && got.back() == '\n') return got;
      std::this_thread::sleep_for(10ms);
    }
    return "";
  }
};

// Waits up to 10 s for the process `pid` (not a child) to end.
bool ends(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const bool ended = ::poll(&p, 1, 10'000) == 1;
  ::close(fd);
  return ended;
}

// "2026/12/21 09:03:04 " and then the line.
::testing::AssertionResult logged(const std::string& log, const std::string& line) {
  if (std::regex_search(log, std::regex("(^|\n)\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} " +
                                        std::regex_replace(line, std::regex(R"([.^$|()\[\]{}*+?\\/])"), R"(\$&)") +
                                        "\n"))) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "no line \"" << line << "\" in:\n" << log;
}

TEST(Watcher, StartsTheFallbackWhenTheWatchedProcessEndsBeforeItServed) {
  Scene scene;
  Watched child;
  const pid_t watcher = scene.start(child.pidfd, scene.watch());
  ASSERT_GT(watcher, 0);
  EXPECT_NE(watcher, child.pid);
  child.signal(SIGSEGV);
  EXPECT_EQ(child.end(), SIGSEGV);
  EXPECT_EQ(scene.fallbackRan(), scene.fallback + "|-data|dir with space|kept\n");
  EXPECT_TRUE(logged(slurp(scene.log),
                     "update: the new binary ended before it served; starting " + scene.fallback + " again"));
}

TEST(Watcher, KillsAWatchedProcessThatHasNotServedInTime) {
  Scene scene;
  Watched child;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_GT(scene.start(child.pidfd, scene.watch(1s)), 0);
  EXPECT_EQ(child.end(), SIGKILL);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(scene.fallbackRan(), scene.fallback + "|-data|dir with space|kept\n");
  const std::string log = slurp(scene.log);
  EXPECT_TRUE(logged(log, "update: the new binary has not served within 1 seconds; stopping it"));
  EXPECT_TRUE(logged(log, "update: the new binary ended before it served; starting " + scene.fallback + " again"));
}

TEST(Watcher, KeepsNoLockOfTheProcessItWatches) {
  Scene scene;
  Watched child;
  const std::string lockFile = scene.dir.file("lock");
  const int held = ::open(lockFile.c_str(), O_RDWR | O_CREAT, 0600);  // inherited by a fork
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  const pid_t watcher = scene.start(child.pidfd, scene.watch());
  ASSERT_GT(watcher, 0);
  ::close(held);
  // A copy of the locked descriptor in the watcher would keep the lock.
  const int again = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_EQ(::flock(again, LOCK_EX | LOCK_NB), 0) << "the watcher holds the lock";
  ::close(again);
  std::filesystem::remove(scene.marker);
  EXPECT_TRUE(ends(watcher));
}

TEST(Watcher, StartsNothingOnceTheMarkerIsGone) {
  // Gone while the watched process runs (it served), and gone in the grace
  // after it ended (a fallback started by someone else took the record).
  for (const bool beforeTheEnd : {true, false}) {
    Scene scene;
    Watched child;
    const pid_t watcher = scene.start(child.pidfd, scene.watch(30s, 2s));
    ASSERT_GT(watcher, 0);
    if (beforeTheEnd) {
      std::filesystem::remove(scene.marker);
      EXPECT_TRUE(ends(watcher)) << "the watcher ends once the marker is gone";
      child.signal(SIGKILL);
    } else {
      child.signal(SIGKILL);
      EXPECT_EQ(child.end(), SIGKILL);
      std::filesystem::remove(scene.marker);
      EXPECT_TRUE(ends(watcher));
    }
    // The watcher has ended: nothing can start the fallback any more.
    EXPECT_FALSE(std::filesystem::exists(scene.out)) << beforeTheEnd;
    EXPECT_EQ(slurp(scene.log), "") << beforeTheEnd;
  }
}

}  // namespace
