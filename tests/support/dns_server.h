// A name server for tests on 127.0.0.1 (UDP, a port of its own): answers A
// and AAAA questions from a table, NXDOMAIN for names it does not hold, and
// counts the questions it was asked. Point c-ares at it with
// ares_set_servers_ports_csv (the resolver's `servers` setting), so that no
// lookup leaves the machine.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class DnsServer {
 public:
  DnsServer();
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  // The addresses of `name` (without a final dot), IPv4 and IPv6 text; an
  // empty list makes a name that exists without addresses. Replaces any
  // earlier answer.
  void set(const std::string& name, std::vector<std::string> addresses);
  // "127.0.0.1:PORT"
  [[nodiscard]] std::string servers() const;
  [[nodiscard]] int questions() const { return questions_.load(); }

 private:
  void run();

  int fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<int> questions_{0};
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> names_;
  std::thread thread_;
};

}  // namespace testsupport
