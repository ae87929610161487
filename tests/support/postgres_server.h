// A PostgreSQL server of a test's own: a fresh cluster in a temporary folder,
// listening on a free loopback port with trust authentication for the user
// "tolvern", run as an unprivileged user (the "postgres" account when the
// tests run as root, since PostgreSQL refuses root), stopped and removed
// with the object. Syncing to disk is off for speed (only the machine's own
// crash would lose data); commits still reach the log before they are
// acknowledged, so crash() and start() show what a real restart keeps.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/temp_dir.h"

namespace testsupport {

class PostgresServer {
 public:
  // Starts the server and creates the database "tolvern"; throws with the
  // server's log when it does not come up within 30 s.
  PostgresServer();
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // A libpq URL of the database (or of another one on the same server).
  [[nodiscard]] std::string url(const std::string& database = "tolvern") const;
  [[nodiscard]] int port() const { return port_; }

  // A fast shutdown (SIGINT) and a start on the same port.
  void restart();
  // An immediate shutdown (SIGQUIT, as after a crash), leaving it stopped.
  void crash();
  // Starts it again after crash() or stop().
  void start();
  void stop();

 private:
  void waitReady();
  TempDir dir_{"tolvern-pg"};
  std::string bin_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace testsupport
