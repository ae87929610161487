// The end-to-end test harness: child processes, temporary folders, ports and
// the HTTP and raw-socket clients the end-to-end tests talk to tolvern with.
#include "harness.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kStandardPath = "/usr/local/bin:/usr/bin:/bin";
constexpr milliseconds kPollStep{10};  // only where no fd can tell us

// Call it straight after the failing call: errno is read here, and another library call in between
// could overwrite it.
[[noreturn]] void throwErrno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// The milliseconds left, in a form poll can take: a passed deadline gives 0 rather than a negative
// number, which poll would read as "wait for ever". Clock::time_point::max() comes out as 60000,
// so one wait can end long before a distant deadline; reap loops for that reason.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Waits until `fd` is readable or the deadline passes; EINTR is retried.
bool pollReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, remainingMs(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Once a child is reaped, whatever it left running in its process group goes
// too. Its pid stays in use as the group's id while members remain, so this
// reaches no other process.
void killLeftovers(pid_t pid) { ::kill(-pid, SIGKILL); }

// Folds the wait status into one number the way a shell does: exit code 3 stays 3, death by
// SIGKILL (9) becomes 137 and by SIGTERM (15) becomes 143.
int decodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// The status of `pid` once it has exited, waiting until the deadline.
std::optional<int> reap(pid_t pid, int pidFd, Clock::time_point deadline) {
  // The child is checked before the clock, so a deadline that has already passed still gets one
  // non-blocking look. run and Process::wait(0) use that as a plain "has it exited?".
  for (;;) {
    int raw = 0;
    pid_t r = ::waitpid(pid, &raw, WNOHANG);
    if (r == pid) {
      killLeftovers(pid);
      return decodeStatus(raw);
    }
    if (r < 0 && errno != EINTR) return -1;  // not our child: nothing to wait for
    if (Clock::now() >= deadline) return std::nullopt;
    // A pidfd turns readable when its process exits, so the wait ends at once. Without one the
    // loop sleeps in steps of at most 10 ms.
    if (pidFd >= 0) {
      pollReadable(pidFd, deadline);
    } else {
      std::this_thread::sleep_for(std::min(kPollStep, milliseconds(remainingMs(deadline))));
    }
  }
}

// execve does not search PATH, so the search is done here, with the PATH the child will get rather
// than the test's own. A name with a slash is taken as it is, and an empty entry, as in "/a::/b",
// means the current folder. A name found nowhere is returned unchanged, so that the exec fails and
// spawn reports why.
std::string findProgram(const std::string& program, const Env& env) {
  if (program.find('/') != std::string::npos) return program;
  auto it = env.find("PATH");
  std::stringstream dirs(it != env.end() ? it->second : kStandardPath);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return program;
}

// What the child reports through the exec pipe when it cannot start.
struct ExecFailure {
  int step;  // 0: chdir, 1: exec
  int error;
};

// Whoever receives this must reap pid, also when startError is set. pidFd is empty if the kernel
// gave none, and the waiting code then falls back to short steps.
struct Spawned {
  pid_t pid = -1;
  UniqueFd pidFd;
  std::string startError;  // set when the child exited with 127 before exec
};

// Forks and execs `program`. The child gets its own process group, SIGKILL
// when the test process dies, default signal handling, only fds 0-2, and
// exactly `env`.
Spawned spawn(const std::string& program, const std::vector<std::string>& args, const Env& env, const std::string& cwd,
              int inFd, int outFd, int errFd) {
  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls are allowed.
  std::string path = findProgram(program, env);
  // argv[0] is the program as the caller named it, not the path found for it.
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into argStrings, so they are taken only after its last insertion; growing
  // the vector later would leave them dangling. envStrings and envp follow the same order.
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipeFds[2];
  // This pipe tells the parent how the exec went. A successful exec closes the child's write end,
  // so the parent reads end of file; a failed one leaves an ExecFailure to read.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throwErrno("pipe2");
  UniqueFd reportRead(pipeFds[0]);
  UniqueFd reportWrite(pipeFds[1]);
  pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) throwErrno("fork");
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl. If it died between fork and
    // prctl, the child already has another parent and leaves by itself.
    if (::getppid() != parent) ::_exit(127);
    // A blocked signal stays blocked across exec, so without this a SIGTERM blocked in the test
    // would never reach the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Exec resets handlers but keeps ignored signals ignored, so these are put back to their
    // default by hand.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) ::sigaction(sig, &dfl, nullptr);
    ::dup2(inFd, 0);
    ::dup2(outFd, 1);
    ::dup2(errFd, 2);
    // Nothing else of the test process leaks into the child (the report
    // pipe closes on exec).
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    ExecFailure failure{0, 0};
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      failure = {0, errno};
    } else {
      ::execve(path.c_str(), argv.data(), envp.data());
      failure = {1, errno};
    }
    // Reached only when chdir or execve failed. Nothing can be done if the write fails too. The
    // child leaves with _exit because exit would run the test process's exit handlers and flush
    // its copied output buffers a second time.
    [[maybe_unused]] auto n = ::write(reportWrite.get(), &failure, sizeof failure);
    ::_exit(127);
  }

  // The parent's own write end has to go first; while it is open, the read below would never see
  // end of file after a successful exec.
  reportWrite.reset();
  Spawned s;
  s.pid = pid;
  // The pid cannot have been reused yet, even if the child is already dead, because nobody has
  // reaped it.
  s.pidFd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  ExecFailure failure{};
  ssize_t n;
  // Blocks until the child has either exec'd or given up, so when spawn returns the process group
  // and signal settings are in place and a caller may signal the group.
  do {
    n = ::read(reportRead.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    s.startError =
        (failure.step == 0 ? "cannot enter " + cwd : "cannot run " + path) + ": " + std::strerror(failure.error) + "\n";
  }
  return s;
}

UniqueFd openDevNull() {
  UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!fd) throwErrno("open /dev/null");
  return fd;
}

// Reads what is there without blocking; false once the pipe is at EOF.
bool drain(int fd, std::string& into) {
  // Needs a non-blocking fd: the loop ends on EAGAIN, and on a blocking one it would hang as soon
  // as the pipe ran empty.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    // Nothing more for now counts as still open; any other error is treated like end of file, so
    // the caller stops polling this fd.
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string lower(std::string s) {
  // tolower is undefined for negative values, which a plain char holds for bytes above 127 where
  // char is signed.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// --- files, folders, ports ---

void UniqueFd::reset(int fd) {
  // The old descriptor is closed before the new one is stored, so fd must not be the one already
  // held.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// spawn passes exactly the map it is given, so a child started with this sees nothing of the
// developer's own environment.
Env baseEnv(const std::string& home) { return {{"PATH", kStandardPath}, {"HOME", home}}; }

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tolvern-e2e-XXXXXX";
  // mkdtemp replaces the X's in place, so tmpl holds the real folder name afterwards. An empty
  // TMPDIR counts as unset.
  if (::mkdtemp(tmpl.data()) == nullptr) throwErrno("mkdtemp " + tmpl);
  path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code form reports failure without throwing a filesystem error, which would end the
  // program if it left a destructor.
  std::filesystem::remove_all(path_, ec);
}

// The source is emptied explicitly, because its destructor would otherwise delete the folder that
// now belongs to this object.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

std::string TempDir::writeFile(const std::string& name, const std::string& content) const {
  std::string p = file(name);
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
  // Flushing here brings out a failed open or a full disk as an exception, instead of losing it
  // when the stream closes.
  if (!f.flush()) throw std::runtime_error("cannot write " + p);
  return p;
}

// A file that cannot be opened gives an empty string, not an error; rssKiB relies on this for a
// process that is gone.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void setClockFile(const std::string& path, int64_t ahead) {
  // The number is written to a neighbouring file and renamed over the real one, so a reader finds
  // either the old content or the whole new one. The temporary stream is closed at the end of its
  // statement, before the rename.
  const std::string next = path + ".next";
  std::ofstream(next, std::ios::trunc) << ahead << "\n";
  std::filesystem::rename(next, path);
  std::this_thread::sleep_for(milliseconds(60));
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int freePort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throwErrno("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose, and getsockname tells which one it chose. The socket closes on
  // return, so the port is only likely to be free when the caller binds it; Server retries for
  // that reason.
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throwErrno("bind");
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) throwErrno("getsockname");
  return ntohs(addr.sin_port);
}

// --- run ---

RunResult run(const std::vector<std::string>& args, const Env& env, const std::string& cwd, milliseconds timeout,
              const std::string& program) {
  auto deadline = Clock::now() + timeout;
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC | O_NONBLOCK) != 0) throwErrno("pipe2");
  UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC | O_NONBLOCK) != 0) throwErrno("pipe2");
  UniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);
  // The child's ends block as usual; only ours are non-blocking.
  ::fcntl(outWrite.get(), F_SETFL, 0);
  ::fcntl(errWrite.get(), F_SETFL, 0);
  UniqueFd devNull = openDevNull();

  Spawned child = spawn(program, args, env, cwd, devNull.get(), outWrite.get(), errWrite.get());
  // Our copies of the write ends must be closed, or the pipes would never reach end of file.
  outWrite.reset();
  errWrite.reset();

  RunResult result;
  // A failed start is thus reported like the program's own stderr, together with status 127.
  result.err = child.startError;
  bool outOpen = true, errOpen = true;
  std::optional<int> status;
  while (!status) {
    status = reap(child.pid, -1, Clock::now());
    if (status) break;
    // At the deadline the whole process group is killed, then the child is reaped without a time
    // limit, since SIGKILL cannot be ignored. Such a result normally has status 137 besides
    // timedOut.
    if (Clock::now() >= deadline) {
      ::kill(-child.pid, SIGKILL);
      ::kill(child.pid, SIGKILL);
      status = reap(child.pid, -1, Clock::time_point::max());
      result.timedOut = true;
      break;
    }
    // A pipe at end of file is left out, because poll would report its hang-up at once every time
    // and the loop would spin.
    std::vector<pollfd> fds;
    if (outOpen) fds.push_back({outRead.get(), POLLIN, 0});
    if (errOpen) fds.push_back({errRead.get(), POLLIN, 0});
    if (child.pidFd) fds.push_back({child.pidFd.get(), POLLIN, 0});
    int wait = remainingMs(deadline);
    // Without a pidfd the exit may wake nothing, for example when a grandchild still holds the
    // pipes open, so the loop looks again every 10 ms.
    if (!child.pidFd) wait = std::min(wait, static_cast<int>(kPollStep.count()));
    if (::poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR) throwErrno("poll");
    // Both pipes are emptied on every round; a child that fills one while only the other is read
    // would block for ever.
    if (outOpen) outOpen = drain(outRead.get(), result.out);
    if (errOpen) errOpen = drain(errRead.get(), result.err);
  }
  // What the child wrote before it exited is in the pipes; a grandchild that
  // still holds them open is not waited for.
  if (outOpen) drain(outRead.get(), result.out);
  if (errOpen) drain(errRead.get(), result.err);
  result.status = *status;
  return result;
}

// --- Process ---

Process::Process(const std::vector<std::string>& args, const Env& env, const std::string& cwd,
                 const std::string& program) {
  // Output goes to files rather than pipes, so a long-running child never blocks on a full pipe
  // and its logs can be read at any time, also after it has exited.
  auto openLog = [&](const char* name) {
    UniqueFd fd(::open(logDir_.file(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
    if (!fd) throwErrno(std::string("open ") + name);
    return fd;
  };
  UniqueFd out = openLog("stdout.log");
  UniqueFd err = openLog("stderr.log");
  UniqueFd devNull = openDevNull();
  Spawned child = spawn(program, args, env, cwd, devNull.get(), out.get(), err.get());
  pid_ = child.pid;
  pidFd_ = std::move(child.pidFd);
  // A program that cannot start does not throw here. The reason goes to its stderr log and the
  // status is recorded, so waitForLog and wait behave as for a program that exited at once.
  if (!child.startError.empty()) {
    [[maybe_unused]] auto n = ::write(err.get(), child.startError.data(), child.startError.size());
    status_ = reap(pid_, pidFd_.get(), Clock::time_point::max());
  }
}

Process::~Process() { kill(); }

void Process::kill() {
  // Once the child is reaped its pid may belong to another process, so nothing is signalled after
  // status_ is set. signal keeps the same rule.
  if (status_ || pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  status_ = reap(pid_, pidFd_.get(), Clock::time_point::max());
}

std::string Process::stdoutText() const { return readFile(logDir_.file("stdout.log")); }
std::string Process::stderrText() const { return readFile(logDir_.file("stderr.log")); }

bool Process::waitForLog(std::string_view substring, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Read the status first: a child that wrote the line and then exited is
    // seen with the line.
    bool exited = wait(milliseconds(0)).has_value();
    // The whole log is searched each time, so a line written before this call counts as well.
    if (stderrText().find(substring) != std::string::npos) return true;
    if (exited || Clock::now() >= deadline) return false;
    // Wake early when the child exits; otherwise look again shortly.
    auto step = std::min(deadline, Clock::now() + kPollStep);
    if (pidFd_) {
      pollReadable(pidFd_.get(), step);
    } else {
      std::this_thread::sleep_until(step);
    }
  }
}

bool Process::signal(int sig) {
  if (status_) return false;
  return ::kill(pid_, sig) == 0;
}

std::optional<int> Process::wait(milliseconds timeout) {
  // waitpid hands out an exit status only once, so it is kept for later calls. After a timeout
  // status_ stays empty and wait can be called again.
  if (!status_) status_ = reap(pid_, pidFd_.get(), Clock::now() + timeout);
  return status_;
}

// --- Server ---

Server::Server(ServerOptions options) {
  namespace fs = std::filesystem;
  std::string home = root_.file("home");
  fs::create_directory(home);
  // A folder passed in is used as it is and not created here, which lets a second server start on
  // the data of an earlier one.
  if (options.dataDir.empty()) {
    dataDir_ = root_.file("data");
    fs::create_directory(dataDir_);
  } else {
    dataDir_ = options.dataDir;
  }
  Env env = baseEnv(home);
  // Names are looked up on a loopback port where nobody answers, unless a
  // test brings its own name server: monitors and channels named with
  // outside hosts then fail at once, and no query leaves the machine.
  env["TOLVERN_DNS_SERVERS"] = "127.0.0.1:" + std::to_string(freePort());
  // The test's own variables are applied last, so they can replace any default above, the name
  // server included.
  for (const auto& [k, v] : options.env) env[k] = v;
  std::string cwd = options.cwd.empty() ? root_.path() : options.cwd;
  std::string name = fs::path(options.program).filename();

  // A free port can be taken by someone else before the server binds it:
  // then it is tried again on another.
  const int attempts = options.port != 0 ? 1 : 3;
  for (int attempt = 1;; ++attempt) {
    port_ = options.port != 0 ? options.port : freePort();
    std::vector<std::string> args{"-listen", "127.0.0.1:" + std::to_string(port_), "-data", dataDir_};
    args.insert(args.end(), options.args.begin(), options.args.end());
    process_.emplace(args, env, cwd, options.program);
    // This also returns early when the server exits, so a crash at startup does not cost the full
    // startTimeout.
    if (process_->waitForLog("listening on", options.startTimeout)) {
      ready_ = true;
      return;
    }
    std::string err = process_->stderrText();
    std::optional<int> status = process_->wait(milliseconds(0));
    // Only a server that has exited and complained of a port in use is retried. With three
    // attempts the first two may come back here, and the third is reported as a failure. err is a
    // copy because the next emplace destroys the old Process with its logs.
    if (status && attempt < attempts && lower(err).find("in use") != std::string::npos) continue;
    if (status) {
      // ADD_FAILURE records the failure without throwing, so the constructor finishes with ready_
      // not set and the test goes on running.
      ADD_FAILURE() << name << " exited with status " << *status << " before listening on 127.0.0.1:" << port_
                    << "; its stderr:\n"
                    << err;
    } else {
      ADD_FAILURE() << name << " did not log \"listening on\" within "
                    << std::chrono::duration_cast<milliseconds>(options.startTimeout).count() << " ms; its stderr:\n"
                    << err;
    }
    return;
  }
}

Server::~Server() {
  // A server that never became ready has already put its stderr into the failure message, so it is
  // not printed again.
  if (ready_ && process_ && ::testing::Test::HasFailure()) {
    std::cerr << "--- stderr of the server on port " << port_ << " ---\n"
              << process_->stderrText() << "--- end of stderr ---\n";
  }
}

std::string Server::url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

std::optional<int> Server::stop(milliseconds timeout) {
  if (!process_) return std::nullopt;
  // Only asks for an orderly stop. If the server is still running after the timeout the result is
  // empty, and the SIGKILL comes when process_ is destroyed. For a server that has already exited
  // this returns the stored status.
  process_->signal(SIGTERM);
  return process_->wait(timeout);
}

// --- Headers ---

void Headers::add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }

bool Headers::has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return iequals(e.first, name); });
}

// The first match wins. A missing header and one with an empty value both give an empty string;
// has tells them apart.
std::string Headers::get(std::string_view name) const {
  for (const auto& [n, v] : entries_) {
    if (iequals(n, name)) return v;
  }
  return {};
}

std::vector<std::string> Headers::all(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [n, v] : entries_) {
    if (iequals(n, name)) values.push_back(v);
  }
  return values;
}

// --- HTTP client ---

namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlGlobal() { curl_global_cleanup(); }
};

// The static is built once, on the first call, even with several threads. request gets here
// through isLoopbackUrl before it creates a handle.
void curlInit() { static CurlGlobal global; }

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
using CurlList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

std::optional<std::string> urlPart(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK) return std::nullopt;
  std::string s(value);
  curl_free(value);
  return s;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  // libcurl aborts the transfer if a callback returns anything but the number of bytes it was
  // given.
  return size * count;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& headers = *static_cast<Headers*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    headers.clear();  // a new reply (after 1xx): only the last one's headers count
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // The split is at the first colon only, so a value with colons of its own, such as a time
    // "10:20:30", stays whole. trim also takes off the line ending.
    headers.add(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return size * count;
}

bool hasHeader(const std::vector<std::string>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const std::string& h) {
    // libcurl's list has two forms: "Name: value", and "Name;" for a header sent without a value.
    // Both must count as the caller's own.
    auto colon = h.find_first_of(":;");
    return colon != std::string::npos && iequals(trim(std::string_view(h).substr(0, colon)), name);
  });
}

}  // namespace

bool isLoopbackUrl(const std::string& url) {
  curlInit();
  CurlUrl u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  auto scheme = urlPart(u.get(), CURLUPART_SCHEME);
  auto host = urlPart(u.get(), CURLUPART_HOST);
  if (!scheme || !host) return false;
  std::string s = lower(*scheme), h = lower(*host);
  // The whole host is compared, not a prefix, so "localhost.example" does not pass as localhost.
  // libcurl returns an IPv6 host with its brackets.
  return (s == "http" || s == "https") && (h == "127.0.0.1" || h == "localhost" || h == "[::1]");
}

Response request(const std::string& method, const std::string& url, const std::string& body,
                 const std::vector<std::string>& headers, milliseconds timeout) {
  Response response;
  if (!isLoopbackUrl(url)) {
    response.error = "refused: not a loopback http url: " + url;
    return response;
  }
  CurlHandle curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    response.error = "curl_easy_init failed";
    return response;
  }
  CURL* c = curl.get();
  char errorBuffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are handed to the test as they came, and cannot lead a request past the loopback
  // check above.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &response.headers);

  // POST, PUT and PATCH send a body even when it is empty, so the request then states a length of
  // 0.
  bool sendsBody = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    // Without this libcurl would wait for the body that a HEAD reply's Content-Length announces
    // but never sends.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || sendsBody) {
    // With a body libcurl would say POST; the method is set explicitly.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (sendsBody && method != "HEAD") {
    // The explicit size lets a body contain zero bytes. libcurl does not copy the data, so body
    // has to stay alive until the transfer is done.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  }

  curl_slist* list = nullptr;
  auto append = [&](const std::string& h) {
    // On failure curl_slist_append returns null and leaves the old list intact, so the old pointer
    // is kept and can still be freed.
    if (curl_slist* next = curl_slist_append(list, h.c_str())) list = next;
  };
  for (const auto& h : headers) append(h);
  // An empty value removes what libcurl would add by itself.
  if (!hasHeader(headers, "Expect")) append("Expect:");
  // libcurl would otherwise label a body as form data, which the test never asked for.
  if (!hasHeader(headers, "Content-Type")) append("Content-Type:");
  CurlList headerList(list, curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headerList.get());

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // A transfer that broke off midway reports status 0 even if a status line had arrived; body
    // and headers may then hold the part received.
    response.status = 0;
    response.error = *errorBuffer ? errorBuffer : curl_easy_strerror(rc);
    return response;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

Response get(const std::string& url, const std::vector<std::string>& headers) {
  return request("GET", url, "", headers);
}

Response post(const std::string& url, const std::string& body, const std::vector<std::string>& headers) {
  return request("POST", url, body, headers);
}

// --- RawConnection ---

RawConnection::RawConnection(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  // A failed connect is not thrown: fd_ stays empty, send returns false and reads come back
  // without data.
  if (rc == 0) fd_ = std::move(fd);
}

RawConnection::~RawConnection() = default;

bool RawConnection::send(std::string_view data) {
  if (!fd_) return false;
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; a SIGPIPE would kill the
    // test process. The kernel may take only part of the data, hence the loop.
    ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void RawConnection::shutdownWrite() {
  // Closes our direction only: the server sees end of input, and its reply can still be read.
  if (fd_) ::shutdown(fd_.get(), SHUT_WR);
}

bool RawConnection::fill(Clock::time_point deadline) {
  // True means new bytes were added to pending_. False means a timeout, a closed connection or
  // none at all, and eof_ marks the closed one.
  if (!fd_ || eof_) return false;
  if (!pollReadable(fd_.get(), deadline)) return false;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n > 0) {
      pending_.append(buf, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    eof_ = true;  // orderly close, or reset by the peer
    return false;
  }
}

std::string RawConnection::readSome(milliseconds timeout) {
  if (pending_.empty()) fill(Clock::now() + timeout);
  return std::exchange(pending_, {});
}

std::string RawConnection::readUntil(std::string_view marker, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  size_t searchFrom = 0;
  for (;;) {
    auto pos = pending_.find(marker, searchFrom);
    if (pos != std::string::npos) {
      // The marker is part of what is returned. Bytes after it stay in pending_ for the next read.
      std::string head = pending_.substr(0, pos + marker.size());
      pending_.erase(0, pos + marker.size());
      return head;
    }
    // Skips what was already searched but keeps enough to find a marker split between two reads:
    // with 10 bytes pending and a 4-byte marker the next search starts at 7, so the last 3 bytes
    // are looked at again.
    searchFrom = pending_.size() >= marker.size() ? pending_.size() - marker.size() + 1 : 0;
    // On timeout or close everything received comes back without the marker, so the caller has to
    // check for it.
    if (!fill(deadline)) return std::exchange(pending_, {});
  }
}

bool RawConnection::closed(milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // Data the server still sends is thrown away, so only the close itself decides the result.
  pending_.clear();
  while (fill(deadline)) pending_.clear();
  return eof_;
}

std::string RawConnection::readAll(milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // The deadline is for the whole read. If the server keeps the connection open, this lasts the
  // full timeout and returns what has come so far.
  while (fill(deadline)) {
  }
  return std::exchange(pending_, {});
}

long rssKiB(pid_t pid) {
  std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("VmRSS:");
  // The 6 skips "VmRSS:"; strtol passes over the blanks and stops at the unit, so "VmRSS:  5120
  // kB" gives 5120. A process without that line gives 0.
  return at == std::string::npos ? 0 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

std::string rawExchange(int port, std::string_view request, milliseconds timeout) {
  RawConnection c(port);
  if (!c.send(request)) return {};
  return c.readAll(timeout);
}

}  // namespace e2e
