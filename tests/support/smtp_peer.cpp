// Starting, watching and reading the aiosmtpd test peer.
#include "smtp_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/json.h"

namespace testsupport {

namespace {

namespace fs = std::filesystem;

// Runs an aiosmtpd process for the length of a test and reads back what it wrote. The constructor
// picks a port, forks the child and polls until the port accepts a connection, the child exits or
// the time runs out, so callers have to look at ready() before sending. Child and test share a
// temporary folder: mails come from JSON files and the log from the redirected output, read anew
// at each call, until the destructor kills the process group and removes the folder.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, which makes bind choose a free one; getsockname then reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

SmtpPeer::SmtpPeer(const std::vector<std::string>& refused) {
  char tmpl[] = "/tmp/smtp-peer.XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  fs::create_directory(dir_ + "/mail");
  port_ = freePort();

  std::string refusedList;
  for (const auto& r : refused) refusedList += (refusedList.empty() ? "" : ",") + r;
  char path[256] = {};
  ::confstr(_CS_PATH, path, sizeof path);
  std::vector<std::string> args = {"/usr/bin/env",
                                   std::string("PATH=") + path,
                                   std::string("PYTHONPATH=") + TESTSUPPORT_DIR,
                                   "python3",
                                   "-m",
                                   "aiosmtpd",
                                   "-n",
                                   "-l",
                                   "127.0.0.1:" + std::to_string(port_),
                                   "-c",
                                   "smtp_recorder.Recorder",
                                   dir_ + "/mail",
                                   refusedList};
  // The pointers lead into args, which must not change before execve. All this is built before the
  // fork, as the child of a threaded process should not allocate.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string logPath = dir_ + "/log";
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent
    // pid shows that case.
    if (::getppid() != parent) ::_exit(127);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // The child inherits no variables; env sets just PATH and PYTHONPATH.
    char* noEnv[] = {nullptr};
    ::execve(argv[0], argv.data(), noEnv);
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (accepts(port_)) {
      ready_ = true;
      break;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is already reaped, so the destructor must not signal a pid the system may have
      // reused.
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // nothing to wait on but the port
  }
}

SmtpPeer::~SmtpPeer() {
  // A negative pid sends the signal to the whole group. With pid_ at -1 the target would be 1,
  // another process, hence the check.
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::vector<ReceivedMail> SmtpPeer::mails() const {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir_ + "/mail")) {
    if (e.path().extension() == ".json") files.push_back(e.path());
  }
  // Directory iteration has no fixed order; the file names decide the order of the result.
  std::sort(files.begin(), files.end());
  std::vector<ReceivedMail> out;
  for (const auto& f : files) {
    auto v = platform::json::parseFirst(slurp(f));
    if (!v || !v->is_object()) continue;
    ReceivedMail m;
    m.from = v->value("from", "");
    for (const auto& t : v->value("to", platform::json::Value::array())) m.to.push_back(t.get<std::string>());
    m.data = v->value("data", "");
    out.push_back(std::move(m));
  }
  return out;
}

std::string SmtpPeer::log() const { return slurp(dir_ + "/log"); }

}  // namespace testsupport
