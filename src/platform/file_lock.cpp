// The exclusive file lock (file_lock.h) over flock(2).
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/text.h"

namespace platform {

// Opens the file, asks once for a non-blocking flock and, on success, passes the descriptor to the
// returned FileLock, whose release() closes it.
Result<FileLock> FileLock::tryExclusive(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return internal("open " + path + ": " + lowerFirst(std::strerror(errno)));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first because close() may overwrite errno, which tells a held lock from other
    // failures.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return fail(ErrorKind::conflict, "locked by another process");
    return internal("lock " + path + ": " + lowerFirst(std::strerror(err)));
  }
  return FileLock(fd);
}

void FileLock::release() {
  if (fd_ < 0) return;
  ::close(fd_);  // closing the descriptor ends the flock
  // Makes a second release(), such as the destructor's after an explicit one, do nothing.
  fd_ = -1;
}

}  // namespace platform
