// The update area: the updater's configuration built from the server's
// settings, the file an update replaces, the state of checks and of a running
// installation (with its own lock), the status reply, the threads of an
// installation and of the automatic loop, and the two routes
// (update_http.cpp). A new binary first runs beside the old one and replaces
// it only once it serves; what the start-up of either finds of a pending
// installation, the restart under a watcher and `-rollback` are in
// rollback.cpp, the history in update_history.h. The updater itself is
// vastra/selfupdate.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/result.h"
#include "tolvern/api/reply.h"
#include "tolvern/store/store.h"
#include "tolvern/update/update_history.h"
#include "vastra/selfupdate/selfupdate.h"

namespace tolvern {

// The status reply, in its order.
struct UpdateStatus {
  std::string current;
  bool autoUpdate = false;
  bool canInstall = false;
  std::string reason;
  std::string latest;
  bool newer = false;
  std::string error;
  bool running = false;
  std::string stage;
  int pct = 0;
  std::string line;
  std::string failed;
  // The rollback that put this version back, while it is the newest entry
  // of the history.
  std::optional<UpdateEntry> rolledBack;
  std::string skipped;  // UpdateHistory::skipped
  std::vector<UpdateEntry> history;  // newest first
};
void to_json(platform::json::Ordered& j, const UpdateStatus& s);

// Why `version` on `os` cannot install an update; empty when it can.
std::string updateReason(std::string_view version, std::string_view os);

// Whether a new file can be created in `dir` (tried with a hidden file that
// is removed at once).
bool writableDir(const std::string& dir);

// The file an update replaces: the running executable, links resolved, when
// its folder is writable. Otherwise the refusal (invalid) says which folder
// must be writable, or to install the release the way this one was installed.
platform::Result<std::string> UpdateTarget();
// The same for the executable the link (or file) `exe` names.
platform::Result<std::string> updateTargetFor(const std::string& exe);

// ---- trial starts and rollback (rollback.cpp) ----

// How long a new binary may take from its start to serving before its
// watcher stops it and starts the old one again.
inline constexpr std::chrono::seconds kStartLimit{120};

// The record of an installation whose new binary has yet to serve, and the
// same record once the old binary, started again, has taken it over.
std::string pendingPath(const std::string& dataDir);
std::string rolledBackPath(const std::string& dataDir);

// What a start found of an earlier installation (checkPendingUpdate).
struct StartCheck {
  enum class Kind {
    none,        // nothing pending: a plain start
    trial,       // the new binary's first start: it replaces the old one once it serves
    handOver,    // the new binary again, or too late: it must start the old one
    rolledBack,  // the old binary after the new one failed: recorded once this serves
    confirmed,   // the new binary, in place already: the record is left to remove
  };
  Kind kind = Kind::none;
  vastra::selfupdate::Pending record;
  std::string reason;  // handOver and rolledBack: why, as the history shows it
};

// Reads the record in `dataDir` at start-up, before the store opens, as the
// binary of `version` at `exe` at Unix time `now`:
// - the new binary's first start from the trial copy, within kStartLimit of
//   the hand-over: trial (the start is counted in the record);
// - the new binary from the trial copy again, or later than that: handOver;
// - the version the installation came from: rolledBack, the record moved
//   to rolledBackPath (a watcher waiting to start this binary sees it gone),
//   with the reason from the record: the failure the new binary wrote, the
//   time it took, or whether it ever started;
// - the new binary at the target: confirmed;
// - anything else (a binary put in place by hand meanwhile): the record is
//   dropped, with a log line.
// A record taken over by an earlier start that never served comes back as
// rolledBack. Logs what it found.
StartCheck checkPendingUpdate(const std::string& dataDir, std::string_view version, const std::string& exe,
                              int64_t now);

// Keeps `failure` in the pending record, for the start that follows this
// one; does nothing without a record.
void notePendingFailure(const std::string& dataDir, const std::string& failure);

// The restart of an installation: into the new binary at `path` with
// `args`; when `path` is the trial copy of the pending record, under a
// watcher that starts the record's target again should the new binary end
// before it serves or take longer than kStartLimit. Returns only on failure,
// with the reason.
std::string RestartIntoUpdate(const std::string& dataDir, const std::string& path,
                              const std::vector<std::string>& args);

// `tolvern -rollback`: the previous binary kept beside `exe` goes back in
// its place, and the binary it replaces becomes the previous one. Refused
// when there is none, or when it does not answer -version.
struct ManualRollback {
  std::string target;
  std::string from, to;  // the version replaced and the version back
};
platform::Result<ManualRollback> RollBack(const std::string& exe, std::string_view version);

struct User;

class Updates {
 public:
  // What the area takes from the server's settings. Every member but the
  // clock has an initializer, so designated initializers may leave any out.
  struct Deps {
    const platform::Clock& clock;
    Store& store;  // the history
    std::string version = {};  // the build's
    bool autoUpdate = false;
    std::string updateServer = {};  // empty: the build's default release server
    std::string updateRepo = {};    // empty: "Marquil/tolvern"
    std::string dataDir = {};
    // Restart in place into the installed file; absent: the updater's own.
    std::function<platform::Status(const std::string& path)> restart = {};
    std::string os = {};  // empty: this platform's; tests name another
    // The link (or file) naming the running executable; empty:
    // /proc/self/exe. Tests name another.
    std::string exe = {};
  };
  explicit Updates(Deps deps);
  // Ends the automatic loop and a running installation and waits for both.
  ~Updates();
  Updates(const Updates&) = delete;
  Updates& operator=(const Updates&) = delete;

  // The updater's configuration, built afresh on every call (so the target
  // is chosen anew each time).
  [[nodiscard]] vastra::selfupdate::Config updateConfig() const;

  // The status reply; asks the release server first when the last check is
  // more than 600 seconds old or `fresh`, unless an installation runs.
  UpdateStatus status(bool fresh);

  // Starts an installation pass on a thread of its own and returns at once.
  // Refuses a build that cannot install (the reason, invalid) and a second
  // pass while one runs (conflict). A pass that fails is logged and kept in
  // the history; one that succeeds is kept by the new binary once it serves.
  // A manual pass installs the newest release even when the automatic loop
  // skips it.
  platform::Status apply();

  // After the listener is up: finishes what checkPendingUpdate found. A
  // trial replaces the old binary (kept as the previous one) and removes the
  // record; a rollback removes the failed binary and the record; both are
  // kept in the history.
  void settleStart(const StartCheck& found);

  UpdateHistory& history() { return history_; }

  // The automatic loop on the caller's thread, until `ctx` ends.
  void RunAutoUpdate(const vastra::selfupdate::Context& ctx);
  // The automatic loop on a thread owned by this object; it ends when the
  // object is destroyed.
  void startAutoUpdate();

  Reply updateStatus(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply updateApply(const platform::http::Request& req, platform::http::Response& res, const User& user);

 private:
  // The operating system the reasons are judged for.
  [[nodiscard]] std::string os() const;
  // Why this process cannot install an update now; none when it can.
  [[nodiscard]] std::optional<platform::Error> cannotInstall() const;
  // The history's entry for a pass that failed while this version ran.
  void noteFailure(const vastra::selfupdate::InstallResult& r);
  void progress(const std::string& stage, int pct, const std::string& line);

  const Deps s_;
  const vastra::selfupdate::Context stop_;  // cancelled by the destructor
  UpdateHistory history_;

  std::mutex mu_;  // guards every field below
  bool running_ = false;
  std::string stage_;
  int pct_ = 0;
  std::string line_;
  std::string err_;
  std::chrono::system_clock::time_point checked_{};  // zero before the first check
  std::string latest_;
  bool newer_ = false;
  std::string checkErr_;

  // Touched only by apply() while it holds the running flag, by startAuto()
  // at start-up, and by the destructor.
  std::thread install_;
  std::thread auto_;
};

}  // namespace tolvern
