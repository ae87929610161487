// Trial starts and rollback, the application's side (update.h): what a start
// finds of an earlier installation, the restart under a watcher, the
// promotion of a new binary once it serves, and `-rollback`.
//
// A new binary never replaces the old one before it has served. The old
// process writes the pending record, starts a watcher and replaces itself
// with the new binary run from its trial copy beside the target, so that the
// file at the target is still the old binary: whatever starts that file
// before the new binary has served (the watcher when the new binary died, a
// service manager restarting the service, an operator) starts the old binary,
// which finds the record, says why it is back and keeps that in the history.
// Once the new binary serves it renames itself over the target and removes
// the record; the old binary stays beside it as the previous one.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/log.h"
#include "platform/text.h"
#include "tolvern/update/update.h"
#include "vastra/selfupdate/restart.h"

namespace tolvern {

namespace fs = std::filesystem;
namespace su = vastra::selfupdate;

std::string pendingPath(const std::string& dataDir) { return (fs::path(dataDir) / "update-pending.json").string(); }
std::string rolledBackPath(const std::string& dataDir) {
  return (fs::path(dataDir) / "update-rolled-back.json").string();
}

namespace {

std::string limitText() { return std::to_string(kStartLimit.count()) + " seconds"; }

// Why the new binary of `p` did not get to serve, as far as the record
// tells: the failure it wrote, the time it took, whether it ever started.
std::string whyRolledBack(const su::Pending& p, int64_t now) {
  if (!p.failure.empty()) return p.failure;
  if (now - p.time >= kStartLimit.count()) return p.to + " did not serve within " + limitText();
  if (p.starts == 0) return p.to + " exited before it started";
  return p.to + " exited before it served";
}

// The record's new binary and the running one are the same file.
bool sameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

}  // namespace

StartCheck checkPendingUpdate(const std::string& dataDir, std::string_view version, const std::string& exe,
                              int64_t now) {
  StartCheck found;
  const std::string path = pendingPath(dataDir);
  auto read = su::readPending(path);
  if (!read) {
    platform::logLine("update: dropping " + path + ": " + read.error());
    ::unlink(path.c_str());
    read = std::optional<su::Pending>{};
  }
  if (!*read) {
    // A rollback taken over by a start that never got to serve.
    auto taken = su::readPending(rolledBackPath(dataDir));
    if (taken && *taken) {
      found.kind = StartCheck::Kind::rolledBack;
      found.record = **taken;
      found.reason = whyRolledBack(found.record, now);
    }
    return found;
  }
  found.record = **read;
  const su::Pending& p = found.record;

  if (version == p.to && sameFile(exe, p.trial)) {
    if (p.starts > 0 || now - p.time >= kStartLimit.count()) {
      found.kind = StartCheck::Kind::handOver;
      found.reason = p.starts > 0 ? p.to + " was started again before it served"
                                  : p.to + " did not serve within " + limitText();
      platform::logLine("update: " + found.reason + "; starting " + p.from + " from " + p.target + " again");
      return found;
    }
    found.kind = StartCheck::Kind::trial;
    found.record.starts++;
    if (auto ok = su::writePending(path, found.record); !ok) {
      platform::logLine("update: could not count this start in " + path + ": " + ok.error());
    }
    platform::logLine("update: " + p.to + " is starting beside " + p.from + "; it replaces " + p.target +
                      " once it serves");
    return found;
  }
  if (version == p.from) {
    found.kind = StartCheck::Kind::rolledBack;
    found.reason = whyRolledBack(p, now);
    // Taken over at once: a watcher that would start this binary too sees
    // the record gone.
    if (::rename(path.c_str(), rolledBackPath(dataDir).c_str()) != 0) {
      platform::logLine("update: could not move " + path + " aside: " + platform::lowerFirst(std::strerror(errno)));
    }
    platform::logLine("update: rolled back from " + p.to + " to " + p.from + ": " + found.reason);
    return found;
  }
  if (version == p.to && sameFile(exe, p.target)) {
    found.kind = StartCheck::Kind::confirmed;
    return found;
  }
  platform::logLine("update: dropping the record of the update from " + p.from + " to " + p.to + ": this is " +
                    std::string(version) + " at " + exe);
  ::unlink(path.c_str());
  return found;
}

void notePendingFailure(const std::string& dataDir, const std::string& failure) {
  const std::string path = pendingPath(dataDir);
  auto read = su::readPending(path);
  if (!read || !*read) return;
  su::Pending p = **read;
  p.failure = failure;
  if (auto ok = su::writePending(path, p); !ok) platform::logLine("update: " + ok.error());
}

std::string RestartIntoUpdate(const std::string& dataDir, const std::string& path,
                              const std::vector<std::string>& args) {
  auto read = su::readPending(pendingPath(dataDir));
  if (!read || !*read || (*read)->trial != path) return su::RestartInPlace(path, args);
  const su::Pending& p = **read;
  su::Watch watch{pendingPath(dataDir), p.target, args, kStartLimit};
  std::string err = su::RestartWatched(path, args, watch, [](const std::string& why) {
    platform::logLine("update: starting without a watcher (" + why + "); a service manager must restart tolvern "
                      "should the new binary fail");
  });
  // Still here: the new binary could not be started. The watcher starts the
  // old one once this process has exited.
  notePendingFailure(dataDir, p.to + " could not be started: " + err);
  return err;
}

platform::Result<ManualRollback> RollBack(const std::string& exe, std::string_view version) {
  const std::string previous = su::previousPath(exe);
  std::error_code ec;
  if (!fs::exists(previous, ec)) {
    return platform::invalid("there is no previous binary to go back to: " + previous +
                             " does not exist (an update installed by this program keeps one)");
  }
  auto answer = su::versionOutput(previous);
  if (!answer) {
    return platform::invalid("the previous binary " + previous + " does not run (" + answer.error() +
                             "), so it stays where it is");
  }
  std::string back = *answer;
  if (back.rfind("tolvern ", 0) == 0) back.erase(0, 8);
  if (auto ok = su::swapWithPrevious(exe); !ok) return platform::invalid("putting " + previous + " back: " + ok.error());
  return ManualRollback{exe, std::string(version), back};
}

void Updates::settleStart(const StartCheck& found) {
  using Kind = StartCheck::Kind;
  const su::Pending& p = found.record;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(s_.clock.now().time_since_epoch()).count();
  auto keep = [&](const UpdateEntry& e) {
    if (auto ok = history_.add(e); !ok) platform::logLine("update: could not keep it in the history: " + ok.error().message);
  };
  const std::string installed = p.trigger == "automatic" ? "installed by the automatic update" : "installed on request";
  switch (found.kind) {
    case Kind::none:
    case Kind::handOver:
      return;
    case Kind::trial: {
      // The record must still be the one this start counted: a rollback by
      // another start would have taken it.
      auto now_ = su::readPending(pendingPath(s_.dataDir));
      if (!now_ || !*now_ || (*now_)->trial != p.trial) {
        platform::logLine("update: the record of this update is gone; " + p.target + " stays as it is");
        return;
      }
      if (auto ok = su::promote(p); !ok) {
        platform::logLine("update: " + p.to + " serves but could not replace " + p.target + ": " + ok.error());
        keep({now, "failed", p.from, p.to, "could not replace " + p.target + ": " + ok.error()});
        ::unlink(pendingPath(s_.dataDir).c_str());
        return;
      }
      ::unlink(pendingPath(s_.dataDir).c_str());
      platform::logLine("update: " + p.to + " serves and replaced " + p.from + " at " + p.target + " (kept as " +
                        p.previous + ")");
      keep({now, "installed", p.from, p.to, installed});
      return;
    }
    case Kind::confirmed:
      ::unlink(pendingPath(s_.dataDir).c_str());
      keep({now, "installed", p.from, p.to, installed});
      return;
    case Kind::rolledBack:
      std::error_code ec;
      if (!p.trial.empty() && !fs::equivalent(p.trial, p.target, ec)) ::unlink(p.trial.c_str());
      keep({now, "rolled back", p.to, p.from, found.reason});
      ::unlink(rolledBackPath(s_.dataDir).c_str());
      return;
  }
}

}  // namespace tolvern
