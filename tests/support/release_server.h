// A release server for tests of the self-update: on one loopback listener it
// answers the latest-release request of a repository with a release whose
// assets it serves itself (or at addresses the test names), and it makes the
// gzip tar archives and SHA-256 digests that releases carry.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http_receiver.h"

namespace testsupport {

struct TarEntry {
  std::string name;
  std::string content = {};
  enum Kind { file, folder, symlink } kind = file;
  int mode = 0755;
};

// A gzip-compressed tar archive of the entries, in order.
std::string tarGz(const std::vector<TarEntry>& entries);

// SHA-256 in lower-case hexadecimal.
std::string sha256Hex(std::string_view data);

struct Asset {
  std::string name;
  std::string content = {};
  // Where the release says the asset is; empty: served here under
  // "/download/<tag>/<name>".
  std::string url = {};
};

class ReleaseServer {
 public:
  ReleaseServer();

  // "http://127.0.0.1:PORT"
  [[nodiscard]] std::string url() const;
  [[nodiscard]] int port() const { return port_; }
  // The path of the latest-release request of `repo`.
  static std::string latestPath(const std::string& repo);

  // Replaces whatever was published before.
  void publish(const std::string& repo, const std::string& tag, const std::vector<Asset>& assets,
               bool prerelease = false);
  // Answers the latest-release request of `repo` with `reply` as it is.
  void answerLatest(const std::string& repo, Reply reply);

  // Requests that reached the server, in order.
  [[nodiscard]] std::vector<Recorded> requests() const { return rx_.requestsTo(port_); }

 private:
  HttpReceiver rx_;
  int port_;
};

}  // namespace testsupport
