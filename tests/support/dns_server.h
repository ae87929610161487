// A name server for tests on 127.0.0.1 (UDP, a port of its own): answers A
// and AAAA questions from a table, and questions of the other record types
// (CNAME, MX, NS, TXT, or A and AAAA records set by type) from a second one,
// NXDOMAIN for names it holds in neither, and counts the questions it was
// asked. Point c-ares at it with
// ares_set_servers_ports_csv (the resolver's `servers` setting), so that no
// lookup leaves the machine.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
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
  // The records of `type` ("A", "AAAA", "CNAME", "MX", "NS" or "TXT") of
  // `name`, answered to a question of that type in this order: a name
  // ("mail.test"), an MX record as "PREFERENCE NAME" ("10 mx.test"), a TXT
  // record as its text (cut into strings of 255 bytes), an address as text.
  // An empty list makes the name exist without records of the type.
  // Replaces any earlier answer of the type; a question of a type the name
  // has no records of finds it without records.
  void setRecords(const std::string& name, const std::string& type, std::vector<std::string> values);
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
  std::map<std::pair<std::string, uint16_t>, std::vector<std::string>> records_;
  std::thread thread_;
};

}  // namespace testsupport
