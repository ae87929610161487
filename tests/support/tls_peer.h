// A TLS server for tests on 127.0.0.1 (a port of its own, one thread): each
// connection gets the handshake with the leaf certificate and the chain the
// test gives it, and is closed once the handshake is done. It counts the
// handshakes and keeps the server name the last client asked for (SNI).
// Making one ignores SIGPIPE in the whole process.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "test_pki.h"

namespace testsupport {

class TlsPeer {
 public:
  // Presents `leaf` and then `chain` in that order (intermediates, and a
  // root when a test wants one sent).
  TlsPeer(const TestCert& leaf, const std::vector<const TestCert*>& chain);
  ~TlsPeer();
  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] int handshakes() const { return handshakes_.load(); }
  [[nodiscard]] std::string serverName() const;

 private:
  void run();

  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> handshakes_{0};
  mutable std::mutex mu_;
  std::string serverName_;
  std::thread thread_;
};

}  // namespace testsupport
