// The database file as a whole: the lock that tells a server runs on a data
// folder, copies of the database taken while it runs, the check of a file
// offered for restore, and the restore itself, which keeps the database it
// replaces.
//
// The lock is "tolvern.lock" in the data folder, held by a running server
// for its whole life and by the offline commands that replace the database or
// write the configuration while they work (platform::FileLock: the kernel
// lets it go when its holder ends, however it ends).
//
// A copy needs nothing of a running server: it opens the database file
// read-only on a connection of its own, beside any server, and copies it as
// it stood when the copy began while writers go on (platform::sqlite::
// backupDatabase).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/file_lock.h"
#include "platform/result.h"

namespace tolvern {

// The lock file of a data folder.
std::string lockPath(const std::string& dataDir);

// Takes the data folder's lock without waiting. Held by another process: the
// conflict error "another tolvern process is using the data folder DIR".
platform::Result<platform::FileLock> lockDataFolder(const std::string& dataDir);

// A Unix second in UTC as file names carry it: "20270105-101500".
std::string fileStamp(int64_t unixSeconds);

// Copies the database of `dataDir` into the file `dest`, replacing it: the
// copy is written under a temporary name beside `dest` and renamed into place
// once it is whole and synced, so that `dest` is always either what it was or
// the complete copy. `stopped`, asked between the copy's small steps, may
// abandon it. Without a database in `dataDir`: the not-found error "no
// database in DIR".
platform::Status backupDatabase(const std::string& dataDir, const std::string& dest,
                                const std::function<bool()>& stopped = {});

// Checks that `path` is a sound Tolvern database: PRAGMA integrity_check, and
// the tables every version of the schema has (those added later are created
// when a server opens it). May fold a log lying beside the file into it.
platform::Status checkDatabaseFile(const std::string& path);

struct Restored {
  std::string kept;  // where the replaced database now is; empty when there was none
};

// Replaces the database of `dataDir` with a copy of `file`. The caller holds
// the folder's lock. `file` is copied into the folder and that copy checked
// (checkDatabaseFile) before anything is replaced; then the database, and its
// log when one is left, are renamed to "tolvern.db.replaced-STAMP" (the
// moment `now`, Unix seconds) and the copy takes their place. Refused: a
// `file` with a log beside it (its last writes are not in the file alone)
// and the folder's own database.
platform::Result<Restored> restoreDatabase(const std::string& dataDir, const std::string& file, int64_t now);

}  // namespace tolvern
