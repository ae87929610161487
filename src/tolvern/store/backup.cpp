// The data folder's lock, copies of the database, and the restore of one
// (backup.h).
#include "tolvern/store/backup.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/sqlite.h"
#include "platform/text.h"
#include "tolvern/store/store.h"

namespace tolvern {

namespace fs = std::filesystem;

namespace {

// The tables of the first schema, which every database of the system has.
// Tables added since are created when a server opens an older database.
constexpr const char* kFirstTables[] = {"alerts", "apikeys",  "checks", "daily",    "docs", "events",
                                        "hits",   "messages", "mstate", "sessions", "users"};

std::string reason(const std::error_code& ec) { return platform::lowerFirst(ec.message()); }
std::string reason(int err) { return reason(std::error_code(err, std::generic_category())); }

// Syncs a file, or a folder after names in it changed.
platform::Status syncPath(const std::string& path, bool folder) {
  // A folder cannot be opened for writing, hence the two modes; O_DIRECTORY makes the open fail
  // when the path is something else.
  const int fd = ::open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDWR) | O_CLOEXEC);
  if (fd < 0) return platform::internal("open " + path + ": " + reason(errno));
  const int rc = ::fsync(fd);
  // close may overwrite errno, so the code of a failed fsync is saved first.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return platform::internal("sync " + path + ": " + reason(err));
  return {};
}

std::string folderOf(const std::string& path) {
  auto parent = fs::path(path).parent_path();
  // A bare name such as "copy.db" has an empty parent, which cannot be opened for syncing; "."
  // stands for the working directory instead.
  return parent.empty() ? "." : parent.string();
}

// A file and what SQLite may have left beside it.
void removeWithCompanions(const std::string& path) {
  std::error_code ec;
  // The empty suffix is the file itself. Errors are dropped, since usually some of the four do not
  // exist.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(path + suffix, ec);
}

platform::Status renameFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return platform::internal("rename " + from + " to " + to + ": " + reason(ec));
  return {};
}

// True when `a` and `b` are the same existing file.
bool sameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  // Compares the files behind the paths, not the spellings, so a link to the database is
  // recognised too. A missing file counts as different.
  return fs::equivalent(a, b, ec) && !ec;
}

}  // namespace

std::string lockPath(const std::string& dataDir) { return (fs::path(dataDir) / "tolvern.lock").string(); }

platform::Result<platform::FileLock> lockDataFolder(const std::string& dataDir) {
  auto lock = platform::FileLock::tryExclusive(lockPath(dataDir));
  // Only the conflict gets a new text that names the folder; other errors pass through as they
  // came.
  if (!lock && lock.error().kind == platform::ErrorKind::conflict) {
    return platform::fail(platform::ErrorKind::conflict, "another tolvern process is using the data folder " + dataDir);
  }
  return lock;
}

std::string fileStamp(int64_t unixSeconds) {
  const auto t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
  return text;
}

platform::Status backupDatabase(const std::string& dataDir, const std::string& dest,
                                const std::function<bool()>& stopped) {
  const std::string live = databasePath(dataDir);
  std::error_code ec;
  if (!fs::exists(live, ec)) return platform::fail(platform::ErrorKind::notFound, "no database in " + dataDir);
  // Renaming a copy over the live file would swap the database away under a running server.
  if (sameFile(dest, live)) return platform::invalid(dest + " is the database itself");

  std::string temp = dest + ".partial-XXXXXX";
  // mkstemp writes the random characters into `temp` itself and creates the file, so two backups
  // to one `dest` never share a temporary file. It lies beside `dest` because a rename cannot
  // cross file systems.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return platform::internal("create " + dest + ".partial: " + reason(errno));
  ::close(fd);
  platform::sqlite::BackupOptions options;
  options.stopped = stopped;
  platform::Status done = platform::sqlite::backupDatabase(fileURI(live), fileURI(temp), options);
  // Each step runs only if the one before succeeded. Syncing before the rename keeps a crash from
  // leaving `dest` naming a file whose contents never reached the disk.
  if (done) done = syncPath(temp, false);
  if (done) done = renameFile(temp, dest);
  if (!done) {
    removeWithCompanions(temp);
    return done;
  }
  // The new name is durable only once its folder is synced. An error here comes after the rename,
  // so `dest` already is the new copy.
  return syncPath(folderOf(dest), true);
}

platform::Status checkDatabaseFile(const std::string& path) {
  auto tables = platform::sqlite::checkDatabase(fileURI(path));
  if (!tables) return tl::unexpected(tables.error());
  std::string missing;
  for (const char* t : kFirstTables) {
    if (std::find(tables->begin(), tables->end(), t) == tables->end())
      missing += (missing.empty() ? "" : ", ") + std::string(t);
  }
  if (!missing.empty()) return platform::invalid("not a tolvern database: it has no table " + missing);
  return {};
}

platform::Result<Restored> restoreDatabase(const std::string& dataDir, const std::string& file, int64_t now) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) {
    return platform::invalid(file + ": " + (ec ? reason(ec) : std::string("not a file")));
  }
  // A missing log sets `ec` and an empty one holds no writes; both let the restore go on.
  if (auto wal = fs::file_size(file + "-wal", ec); !ec && wal > 0) {
    return platform::invalid(file + " has a log beside it (" + file +
                             "-wal) with writes the file alone does not hold: take the copy with tolvern -backup");
  }
  if (auto made = makeDirs(dataDir); !made) return tl::unexpected(made.error());
  const std::string live = databasePath(dataDir);
  if (sameFile(file, live)) return platform::invalid(file + " is the database of " + dataDir + " itself");

  // The copy that is checked is the one put in place, so nothing can change
  // between the check and the replacement.
  const std::string staged = live + ".restoring";
  // An interrupted restore may have left these. SQLite would apply an old log of the same name to
  // the new copy.
  removeWithCompanions(staged);
  fs::copy_file(file, staged, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    removeWithCompanions(staged);
    return platform::internal("copy " + file + " to " + staged + ": " + reason(ec));
  }
  platform::Status checked = syncPath(staged, false);
  if (checked) checked = checkDatabaseFile(staged);
  if (!checked) {
    removeWithCompanions(staged);
    // The error is wrapped with the path the caller gave, not the staged copy's.
    return tl::unexpected(checked.error().wrap(file));
  }

  Restored out;
  if (fs::exists(live, ec)) {
    const std::string base = live + ".replaced-" + fileStamp(now);
    out.kept = base;
    // Stamps count whole seconds, so a second restore within one gets "-2" after the stamp, the
    // next "-3". The log's name must be free too, because a rename would overwrite it.
    for (int n = 2; fs::exists(out.kept, ec) || fs::exists(out.kept + "-wal", ec); ++n) {
      out.kept = base + "-" + std::to_string(n);
    }
    if (auto moved = renameFile(live, out.kept); !moved) {
      removeWithCompanions(staged);
      return tl::unexpected(moved.error());
    }
    // A log left by a server that did not stop cleanly belongs to the kept
    // file: SQLite finds it by the file's name.
    if (fs::exists(live + "-wal", ec)) {
      if (auto moved = renameFile(live + "-wal", out.kept + "-wal"); !moved) return tl::unexpected(moved.error());
    }
    // The "-shm" file is only an index into the log, which SQLite rebuilds, so it is not kept.
    fs::remove(live + "-shm", ec);
  }
  if (auto placed = renameFile(staged, live); !placed) {
    if (!out.kept.empty()) (void)renameFile(out.kept, live);
    return tl::unexpected(placed.error());
  }
  // Every rename above happened inside this folder, so one sync covers them all. If it fails, the
  // replacement has already been made.
  if (auto synced = syncPath(dataDir, true); !synced) return tl::unexpected(synced.error());
  return out;
}

}  // namespace tolvern
