// An exclusive lock on a file, held by one process at a time: the kernel's
// flock(2) on a descriptor of the lock's own. The kernel lets it go when the
// holder closes the descriptor or ends in any way, so a crashed holder never
// leaves a stale lock behind, as a file holding a process id would. The
// descriptor is not inherited across exec.
#pragma once

#include <string>
#include <utility>

#include "platform/result.h"

namespace platform {

class FileLock {
 public:
  // Takes the lock on `path` (created with mode 0600 when missing) without
  // waiting. Held by someone else: the conflict error "locked by another
  // process". Another failure: the internal error naming the path.
  static Result<FileLock> tryExclusive(const std::string& path);

  FileLock() = default;
  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&& other) noexcept {
    if (this != &other) {
      release();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

  [[nodiscard]] bool held() const { return fd_ >= 0; }
  // Lets the lock go; the file stays.
  void release();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace platform
