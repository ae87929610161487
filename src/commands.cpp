// The offline commands (commands.h), each over the store area's functions of
// the database file and the resources area's configuration document.
#include "commands.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <system_error>

#include "platform/clock.h"
#include "platform/log.h"
#include "tolvern/api/errors.h"
#include "tolvern/backup/backups.h"
#include "tolvern/resources/config.h"
#include "tolvern/store/backup.h"
#include "tolvern/store/store.h"
#include "vastra/secretbox/secretbox.h"

namespace commands {

namespace fs = std::filesystem;

namespace {

// Gives the exit status 1 back, so a command can log and leave in one return statement; lockFolder
// calls it for the log line alone.
int failed(std::string_view command, const std::string& message) {
  platform::logf("{}: {}", command, message);
  return 1;
}

// The data folder's lock, refused while a server runs on it.
std::optional<platform::FileLock> lockFolder(std::string_view command, const Context& c) {
  // An empty result means the reason is already logged, so callers return 1 without logging again.
  if (auto made = tolvern::makeDirs(c.dataDir); !made) {
    failed(command, made.error().message);
    return std::nullopt;
  }
  auto lock = tolvern::lockDataFolder(c.dataDir);
  if (!lock) {
    // Only a conflict gets the advice to stop the server; other lock errors are logged as they
    // come.
    failed(command, lock.error().kind == platform::ErrorKind::conflict
                        ? lock.error().message + ": stop the server first"
                        : lock.error().message);
    return std::nullopt;
  }
  return std::move(*lock);
}

// Calling masterKey() can generate and store a new key when there is none, so a caller that must
// not cause that has to test keyExists first, as restore does.
platform::Result<std::shared_ptr<tolvern::Store>> openWithKey(const Context& c) {
  auto key = c.masterKey();
  if (!key) return tl::unexpected(key.error());
  auto box = vastra::secretbox::New(*key);
  if (!box) return platform::invalid("TOLVERN_MASTER_KEY: " + box.error());
  return tolvern::OpenStore(c.dataDir, &*box);
}

}  // namespace

int backup(const Context& c, const std::string& file) {
  if (auto copied = tolvern::backupDatabase(c.dataDir, file, c.interrupted); !copied) {
    return failed("-backup", copied.error().message);
  }
  std::error_code ec;
  // The size serves the log line alone: if it can't be read, 0 is logged and the backup still
  // counts as done.
  const auto size = fs::file_size(file, ec);
  platform::logf("backed up {} to {} ({} bytes); {}", tolvern::databasePath(c.dataDir), file, ec ? 0 : size,
                 tolvern::kSealedSecretsNote);
  return 0;
}

int restore(const Context& c, const std::string& file) {
  // Held until the function returns, so the lock covers both the replacement and the later opening
  // of the store.
  auto lock = lockFolder("-restore", c);
  if (!lock) return 1;
  auto restored = tolvern::restoreDatabase(c.dataDir, file, c.unixNow());
  if (!restored) return failed("-restore", restored.error().message);
  if (restored->kept.empty()) {
    platform::logf("restored {} into {}", file, tolvern::databasePath(c.dataDir));
  } else {
    platform::logf("restored {} into {}; the replaced database is kept as {}", file, tolvern::databasePath(c.dataDir),
                   restored->kept);
  }
  platform::logf("{}", tolvern::kSealedSecretsNote);
  // Leaves before openWithKey, which would generate a fresh key that can't open secrets sealed
  // under the old server's key. The restore itself is done, hence status 0.
  if (!c.keyExists) {
    platform::logf(
        "there is no master key yet (TOLVERN_MASTER_KEY or {}/master.key): put the key of the server the backup "
        "came from there before starting, or its sealed secrets will not open",
        c.dataDir);
    return 0;
  }
  // Opening the store brings the schema up to date and says when the key
  // does not open the restored secrets (Store::checkSealed).
  auto store = openWithKey(c);
  // The database has already been replaced here, so status 1 from this point does not mean the old
  // one is still in place.
  if (!store) return failed("-restore", store.error().message);
  (void)(*store)->Close();
  return 0;
}

int exportConfig(const Context& c, bool withSecrets, std::ostream& out) {
  auto lock = lockFolder("-export", c);
  if (!lock) return 1;
  std::error_code ec;
  // Tested before OpenStore, so a folder without a database is reported as an error.
  if (!fs::exists(tolvern::databasePath(c.dataDir), ec)) return failed("-export", "no database in " + c.dataDir);
  // Targets are exported as stored: no key is needed.
  auto store = tolvern::OpenStore(c.dataDir, nullptr);
  if (!store) return failed("-export", store.error().message);
  auto doc = tolvern::exportConfig(**store, withSecrets);
  (void)(*store)->Close();
  // The store is closed before the result is tested, so success and failure both close it.
  if (!doc) return failed("-export", doc.error().message);
  // The replace handler turns invalid UTF-8 in stored text into U+FFFD, where the default handler
  // would throw.
  out << doc->dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
  out.flush();
  // Tested after the flush, so that a write error held back by buffering, such as a full disk,
  // still gives status 1.
  if (!out) return failed("-export", "writing the document failed");
  return 0;
}

int importConfig(const Context& c, const std::string& file, bool dryRun, std::ostream& out) {
  // Read before the lock and the key are taken, so an unreadable file fails without touching the
  // data folder.
  std::ifstream in(file, std::ios::binary);
  if (!in) return failed("-import", "cannot read " + file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return failed("-import", "cannot read " + file);
  auto lock = lockFolder("-import", c);
  if (!lock) return 1;
  // A dry run also needs the lock, the key and the store; only importConfig treats it differently.
  auto store = openWithKey(c);
  if (!store) return failed("-import", store.error().message);
  const platform::Clock clock;
  auto report = tolvern::importConfig(**store, clock, text, dryRun);
  (void)(*store)->Close();
  if (!report) return failed("-import", file + ": " + report.error().message);
  out << platform::json::Ordered(*report).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
  out.flush();
  // The report is printed before this test, so the invalid items can be read even though the
  // command fails. With two of them the log says "-import: 2 invalid items: " and the reason, and
  // the status is 1.
  if (!report->invalid.empty()) {
    return failed("-import", std::to_string(report->invalid.size()) +
                                 " invalid items: " + std::string(tolvern::errors::kConfigInvalid.message));
  }
  platform::logf("{}: {} created, {} changed, {} unchanged{}", file, report->created.size(), report->changed.size(),
                 report->unchanged.size(), dryRun ? " (a dry run: nothing was written)" : "");
  return 0;
}

}  // namespace commands
