// The update area: the updater's configuration built from the server's
// settings, the file an update replaces, the state of checks and of a running
// installation (with its own lock), the status reply, the threads of an
// installation and of the automatic loop, and the two routes
// (update_http.cpp). The updater itself is vastra/selfupdate.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/clock.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/result.h"
#include "tolvern/api/reply.h"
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
};
void to_json(platform::json::Ordered& j, const UpdateStatus& s);

// Why `version` on `os` cannot install an update; empty when it can.
std::string updateReason(std::string_view version, std::string_view os);

// Whether a new file can be created in `dir` (tried with a hidden file that
// is removed at once).
bool writableDir(const std::string& dir);

// The file an update replaces: the running executable when its folder is
// writable, else "bin/tolvern" in the data folder (the folder is made).
std::string UpdateTarget(const std::string& dataDir);
// The same choice for the executable at `exe`.
std::string updateTargetFor(const std::string& exe, const std::string& dataDir);

struct User;

class Updates {
 public:
  // What the area takes from the server's settings. Every member but the
  // clock has an initializer, so designated initializers may leave any out.
  struct Deps {
    const platform::Clock& clock;
    std::string version = {};  // the build's
    bool autoUpdate = false;
    std::string updateServer = {};  // empty: the build's default release server
    std::string updateRepo = {};    // empty: "Marquil/tolvern"
    std::string dataDir = {};
    // Restart in place into the installed file; absent: the updater's own.
    std::function<platform::Status(const std::string& path)> restart = {};
    std::string os = {};  // empty: this platform's; tests name another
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
  // pass while one runs (conflict).
  platform::Status apply();

  // The automatic loop on the caller's thread, until `ctx` ends.
  void RunAutoUpdate(const vastra::selfupdate::Context& ctx) const;
  // The automatic loop on a thread owned by this object; it ends when the
  // object is destroyed.
  void startAutoUpdate();

  Reply updateStatus(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply updateApply(const platform::http::Request& req, platform::http::Response& res, const User& user);

 private:
  // The operating system the reasons are judged for.
  [[nodiscard]] std::string os() const;
  void progress(const std::string& stage, int pct, const std::string& line);

  const Deps s_;
  const vastra::selfupdate::Context stop_;  // cancelled by the destructor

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
