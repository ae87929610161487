// The test's PostgreSQL server: initdb, the postmaster as a child process,
// readiness through libpq.
#include "support/postgres_server.h"

#include <libpq-fe.h>
#include <netinet/in.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace testsupport {

namespace {

// Sets up a private database cluster and controls its server process through signals. The
// constructor picks the program folder and a port, runs initdb to its end, starts the server and
// creates the test database over libpq. pid_ carries the state: positive while there is a child to
// signal and reap, -1 otherwise, which makes repeated starts and stops harmless. The data folder
// and port stay the same across restarts, so URLs handed out earlier remain valid.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // sin_port is still zero here, which asks the kernel for any unused port.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port for PostgreSQL");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string binDir() {
  // The first folder that holds the server program wins, so with 15 and 17 both installed the
  // result is 15.
  for (const char* dir : {"/usr/lib/postgresql/15/bin", "/usr/lib/postgresql/16/bin", "/usr/lib/postgresql/17/bin"}) {
    if (std::filesystem::exists(std::string(dir) + "/postgres")) return dir;
  }
  throw std::runtime_error("PostgreSQL is not installed (scripts/install-deps.sh installs postgresql-15)");
}

// Root runs the server as "postgres"; everyone else as themselves.
struct Account {
  bool drop = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

Account account() {
  if (::geteuid() != 0) return {};
  const passwd* pw = ::getpwnam("postgres");
  if (!pw) throw std::runtime_error("running as root, and there is no \"postgres\" account to run PostgreSQL as");
  return {true, pw->pw_uid, pw->pw_gid};
}

// Starts argv as a child, as the account, with stdout and stderr appended
// to `log`; returns its pid.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
  // Looked up before the fork, so a missing account throws in the parent and not in the child.
  const Account who = account();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Groups and gid go first, because after setuid the process no longer has the right to change
    // them. _exit skips the exit handlers and stdio buffers copied from the test process.
    if (who.drop && (::setgroups(0, nullptr) != 0 || ::setgid(who.gid) != 0 || ::setuid(who.uid) != 0)) _exit(126);
    FILE* out = std::fopen(log.c_str(), "a");
    if (out) {
      ::dup2(fileno(out), 1);
      ::dup2(fileno(out), 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    // Reached only when execv fails; runToEnd() then returns 127.
    _exit(127);
  }
  return pid;
}

int runToEnd(const std::vector<std::string>& argv, const std::string& log) {
  pid_t pid = spawn(argv, log);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gives -1, so it cannot be taken for success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

PostgresServer::PostgresServer() : bin_(binDir()), port_(freePort()) {
  const Account who = account();
  // mkdtemp makes the folder accessible to its owner alone, so as root it must be handed over
  // before the other account can create the log and the cluster in it.
  if (who.drop && ::chown(dir_.path.c_str(), who.uid, who.gid) != 0) throw std::runtime_error("chown of the test folder failed");
  const std::string log = dir_.file("server.log");
  if (runToEnd({bin_ + "/initdb", "-D", dir_.file("data"), "-U", "tolvern", "--auth=trust", "-E", "UTF8",
                "--no-sync", "--no-instructions"},
               log) != 0) {
    throw std::runtime_error("initdb failed:\n" + slurp(log));
  }
  start();
  // Connects to "postgres", which initdb creates, because the test's own database does not exist
  // yet.
  PGconn* c = PQconnectdb(url("postgres").c_str());
  PGresult* r = PQexec(c, "CREATE DATABASE tolvern");
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  // The message belongs to the connection and has to be copied before PQfinish frees it.
  std::string why = PQerrorMessage(c);
  PQclear(r);
  PQfinish(c);
  if (!ok) throw std::runtime_error("CREATE DATABASE failed: " + why);
}

PostgresServer::~PostgresServer() {
  // The check matters: kill with -1 would signal every process the test may reach. Waiting for the
  // exit also means dir_ is removed, after this body, only once the server has ended.
  if (pid_ > 0) {
    ::kill(pid_, SIGQUIT);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string PostgresServer::url(const std::string& database) const {
  return "postgresql://tolvern@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

void PostgresServer::start() {
  if (pid_ > 0) return;
  // The Unix socket goes into the test's own folder (-k), so it needs no shared system directory.
  pid_ = spawn({bin_ + "/postgres", "-D", dir_.file("data"), "-p", std::to_string(port_), "-k", dir_.path.string(),
                "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c",
                "full_page_writes=off", "-c", "max_connections=200"},
               dir_.file("server.log"));
  waitReady();
}

void PostgresServer::waitReady() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    // A server that is still starting refuses or rejects the connection, so each attempt opens a
    // new one.
    PGconn* c = PQconnectdb((url("postgres") + "?connect_timeout=2").c_str());
    const bool up = PQstatus(c) == CONNECTION_OK;
    PQfinish(c);
    if (up) return;
    int status = 0;
    // WNOHANG returns 0 while the child runs. Getting the pid means it has exited and been reaped,
    // so pid_ is reset to keep later calls from signalling a number the system may reuse, and the
    // failure shows without waiting out the 30 s.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("PostgreSQL exited at start:\n" + slurp(dir_.file("server.log")));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("PostgreSQL did not accept connections within 30 s:\n" + slurp(dir_.file("server.log")));
}

// Returns only after the process has ended, so that start() can use the same port and data folder
// at once.
void PostgresServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGINT);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// SIGQUIT skips the shutdown checkpoint, so the next start() has to recover from the write-ahead
// log.
void PostgresServer::crash() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGQUIT);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void PostgresServer::restart() {
  stop();
  start();
}

}  // namespace testsupport
