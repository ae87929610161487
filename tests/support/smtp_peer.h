// A real SMTP server for tests: Debian's aiosmtpd on 127.0.0.1 with the
// recording handler of smtp_recorder.py, started in a process group of its
// own (killed with the test process, and by the destructor), run by the
// system's own python3 as Debian's module requires.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#ifndef TESTSUPPORT_DIR
#error "TESTSUPPORT_DIR must name tests/support, where smtp_recorder.py lives"
#endif

namespace testsupport {

struct ReceivedMail {
  std::string from;
  std::vector<std::string> to;
  std::string data;  // headers and body as received, CR LF line ends
};

class SmtpPeer {
 public:
  // Recipients in `refused` are answered 550.
  explicit SmtpPeer(const std::vector<std::string>& refused = {});
  ~SmtpPeer();
  SmtpPeer(const SmtpPeer&) = delete;
  SmtpPeer& operator=(const SmtpPeer&) = delete;

  // Whether it accepts connections (waited for up to 20 s at start).
  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] int port() const { return port_; }
  // The messages accepted so far, in order.
  [[nodiscard]] std::vector<ReceivedMail> mails() const;
  // What aiosmtpd wrote to its standard output and error.
  [[nodiscard]] std::string log() const;

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  bool ready_ = false;
};

}  // namespace testsupport
