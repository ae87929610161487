// Backups of a running server: GET /api/v1/backup answers with a copy of the
// database as it stood when the request came, taken with SQLite's online
// backup (store/backup.h) while writers go on, and streamed to the client a
// piece at a time, never held in memory whole.
//
// The copy is written into the data folder under a hidden temporary name,
// opened and unlinked at once, so that the file goes away with the download
// however the download ends; what a crash leaves is removed when the area
// is built. One copy is taken at a time.
#pragma once

#include <atomic>
#include <string>

#include "platform/clock.h"
#include "platform/http.h"
#include "platform/tasks.h"
#include "tolvern/access/user.h"
#include "tolvern/api/reply.h"

namespace tolvern {

// What every backup says of the secrets inside it.
inline constexpr std::string_view kSealedSecretsNote =
    "sealed secrets (channel targets, the analytics secret) open only with the same master key "
    "(TOLVERN_MASTER_KEY or master.key): keep a copy of the key apart from the backups";

class Backups {
 public:
  struct Deps {
    const platform::Clock& clock;
    const platform::StopSignal& stop;  // a copy in progress gives up when it closes
    std::string dataDir;
  };
  explicit Backups(Deps deps);
  Backups(const Backups&) = delete;
  Backups& operator=(const Backups&) = delete;

  // GET /api/v1/backup (administrators; on the slow-work pool, since the
  // copy takes as long as the database is large).
  Reply backupHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);

  // Ends the reads of the downloads in progress; their streams end with the
  // server's HTTP.
  void stop() { reads_.stop(); }

 private:
  Deps deps_;
  std::atomic<bool> copying_{false};
  platform::JobQueue reads_;  // the next piece of each download, off the I/O threads
};

}  // namespace tolvern
