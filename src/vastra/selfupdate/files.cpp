// The updater's file steps (files.h): each leaves either the old or the new
// state on disk, never a torn file, whatever moment the process dies at.
#include "vastra/selfupdate/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace vastra::selfupdate {

namespace fs = std::filesystem;

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  // The cast keeps bytes above 127 from reaching tolower as negative values, which is undefined
  // behaviour. "No such file" becomes "no such file", so the text reads on after a prefix such as
  // "open PATH: ".
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Status syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected("open " + dir + ": " + errnoText(errno));
  int rc = ::fsync(fd);
  // Saved at once because close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return tl::unexpected("sync " + dir + ": " + errnoText(err));
  return {};
}

namespace {

std::string folderOf(const std::string& path) {
  auto dir = fs::path(path).parent_path();
  // A bare name such as "app" has an empty parent, which open would reject; "/opt/app" gives
  // "/opt".
  return dir.empty() ? "." : dir.string();
}

// Uses up `from`: a failed rename deletes it. When only the folder sync fails, an error is
// returned although `to` already holds the new content.
Status renameOver(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    std::string err = "rename " + from + " " + to + ": " + errnoText(errno);
    ::unlink(from.c_str());
    return tl::unexpected(err);
  }
  return syncDir(folderOf(to));
}

}  // namespace

Status writeNew(const std::string& path, std::string_view data, unsigned mode) {
  // A leftover from an interrupted run has to go first, since O_EXCL makes the open fail on an
  // existing name.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return tl::unexpected("remove " + path + ": " + errnoText(errno));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return tl::unexpected("open " + path + ": " + errnoText(errno));
  auto failed = [&](const char* what) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return tl::unexpected(std::string(what) + " " + path + ": " + errnoText(err));
  };
  // write may take only part of the data: if 4 of 10 bytes go out, the next round starts at the
  // fifth.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed("write");
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fchmod(fd, mode) != 0) return failed("chmod");  // exact bits, whatever the umask
  if (::fsync(fd) != 0) return failed("sync");
  // Not routed through `failed`, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return tl::unexpected("close " + path + ": " + errnoText(err));
  }
  return {};
}

Status keepCopy(const std::string& file, const std::string& copy) {
  const std::string tmp = copy + ".tmp";
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return tl::unexpected("remove " + tmp + ": " + errnoText(errno));
  // link cannot replace an existing name, hence the temporary one. Both names then share one
  // inode, so the copy keeps its bytes only while `file` is replaced by rename and not written in
  // place.
  if (::link(file.c_str(), tmp.c_str()) != 0) {
    const int err = errno;
    // File systems without hard links get a copy.
    if (err != EPERM && err != EXDEV && err != EOPNOTSUPP && err != EMLINK) {
      return tl::unexpected("link " + file + " " + tmp + ": " + errnoText(err));
    }
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec) return tl::unexpected("read " + file + ": " + ec.message());
    std::string bytes(size, '\0');
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return tl::unexpected("open " + file + ": " + errnoText(errno));
    size_t got = 0;
    while (got < bytes.size()) {
      ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      // End of file or a read error leaves `got` short, which the size check after the loop turns
      // into a failure.
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got != bytes.size()) return tl::unexpected("read " + file + ": it changed while it was copied");
    struct stat st {};
    // The mask drops the file type bits: 0100755 becomes 0755.
    const unsigned mode = ::stat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
    if (auto ok = writeNew(tmp, bytes, mode); !ok) return ok;
  }
  return renameOver(tmp, copy);
}

Status replaceFile(const std::string& path, std::string_view data, unsigned mode) {
  // Staying in the same folder keeps the rename within one file system, where it is atomic.
  const std::string tmp = path + ".tmp";
  if (auto ok = writeNew(tmp, data, mode); !ok) return ok;
  return renameOver(tmp, path);
}

}  // namespace vastra::selfupdate
