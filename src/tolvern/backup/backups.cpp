// The backup download (backups.h): the copy, then its pieces read on the
// area's job queue and handed to the connection as it asks for them.
#include "tolvern/backup/backups.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "platform/log.h"
#include "platform/text.h"
#include "tolvern/api/errors.h"
#include "tolvern/store/backup.h"
#include "tolvern/store/ids.h"

namespace tolvern {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempPrefix = ".backup-";
constexpr size_t kPiece = 256 * 1024;

// One download: the unlinked copy and the piece read ahead of the
// connection. The connection's pull and the reading job meet under `mu`.
struct Download : std::enable_shared_from_this<Download> {
  int fd = -1;
  off_t offset = 0;
  std::mutex mu;
  std::optional<std::string> piece;  // read, not yet taken
  bool reading = false;              // a read is queued or running
  bool done = false;                 // the whole file was read (or a read failed)
  std::weak_ptr<platform::http::Stream> stream;
  platform::JobQueue* reads = nullptr;

  ~Download() {
    if (fd >= 0) ::close(fd);
  }

  // Reads the next piece; with `mu` held by nobody.
  void readPiece() {
    std::string buf(kPiece, '\0');
    ssize_t n;
    do {
      n = ::pread(fd, buf.data(), buf.size(), offset);
    } while (n < 0 && errno == EINTR);
    std::lock_guard lock(mu);
    reading = false;
    if (n > 0) {
      buf.resize(static_cast<size_t>(n));
      offset += n;
      piece = std::move(buf);
    } else {
      // A failed read ends the reply short: the copy it gives then fails
      // the integrity check of a restore.
      if (n < 0) platform::logf("backup: reading the copy: {}", platform::lowerFirst(std::strerror(errno)));
      done = true;
    }
  }

  // With `mu` held.
  void readAheadLocked() {
    if (reading || done || piece) return;
    reading = true;
    reads->post([self = shared_from_this()] {
      self->readPiece();
      if (auto s = self->stream.lock()) s->wake();
    });
  }

  // The connection's pull: never blocks.
  std::optional<std::string> next() {
    std::unique_lock lock(mu);
    if (piece) {
      std::string out = std::move(*piece);
      piece.reset();
      readAheadLocked();
      return out;
    }
    if (done) {
      lock.unlock();
      if (auto s = stream.lock()) s->close();
      return std::nullopt;
    }
    readAheadLocked();
    return std::nullopt;
  }
};

}  // namespace

Backups::Backups(Deps deps) : deps_(std::move(deps)) {
  // What a copy interrupted by a crash left behind.
  std::error_code ec;
  for (fs::directory_iterator it(deps_.dataDir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(kTempPrefix)) fs::remove(it->path(), ec);
  }
}

Reply Backups::backupHTTP(const platform::http::Request&, platform::http::Response& res, const User&) {
  if (copying_.exchange(true)) return errors::kBackupRunning.error();
  const int64_t now = deps_.clock.unixNow();
  const std::string path = (fs::path(deps_.dataDir) / (std::string(kTempPrefix) + newID() + ".db")).string();
  auto copied = backupDatabase(deps_.dataDir, path, [this] { return deps_.stop.closed(); });
  copying_.store(false);
  if (!copied) return copied.error();

  auto download = std::make_shared<Download>();
  download->reads = &reads_;
  download->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const int openErr = errno;
  std::error_code ec;
  fs::remove(path, ec);  // the open descriptor keeps the file until the download ends
  if (download->fd < 0) return platform::internal("open " + path + ": " + platform::lowerFirst(std::strerror(openErr)));
  download->readPiece();  // the first piece at once, on this worker

  res.status = 200;
  res.set("Content-Type", "application/vnd.sqlite3");
  res.set("Content-Disposition", "attachment; filename=\"tolvern-backup-" + fileStamp(now) + ".db\"");
  res.set("Cache-Control", "no-store");
  res.set("X-Tolvern-Secrets", kSealedSecretsNote);
  platform::http::StreamOptions options;
  options.pull = [download] { return download->next(); };
  download->stream = res.stream(std::move(options));
  return Reply::written();
}

}  // namespace tolvern
