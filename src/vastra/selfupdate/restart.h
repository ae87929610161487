// Restarting the running process in place from a new executable, keeping the
// arguments and the environment, and the watcher of a new executable's first
// start. Self-contained.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "vastra/selfupdate/selfupdate.h"

namespace vastra::selfupdate {

// Replaces this process with the executable at `path`, run with `args` (the
// original argument list, program name first) and the current environment.
// Returns only on failure, with the reason.
std::string RestartInPlace(const std::string& path, const std::vector<std::string>& args);

// What the watcher of a new executable's first start needs.
struct Watch {
  std::string marker;    // the new executable has served once this file is gone
  std::string fallback;  // started when it ends before that
  std::vector<std::string> args;  // the fallback's arguments, program name first
  // A new executable that has not served by then is killed.
  std::chrono::milliseconds limit{120'000};
  // Between its end and the start of the fallback: a service manager that
  // restarts the program itself ends the watcher meanwhile, and a fallback
  // started by someone else removes the marker.
  std::chrono::milliseconds grace{1'000};
};

// Starts a watcher of the process behind `pidfd`: a process of its own
// (forked twice, so that nobody has to reap it; in this process group; with
// no signal blocked; sharing none of this process's descriptors but
// standard input, output and error and `pidfd`, so that no lock or socket
// outlives this process in it) that ends as soon as `marker` is gone. When the watched
// process ends first, or has been killed at `limit`, the watcher waits
// `grace` and then, unless `marker` is gone by then, logs why on standard
// error and replaces itself with `fallback` run with `args` and this
// process's environment. It runs no code that could wait on a lock another
// thread of this process held when it was forked. Gives the watcher's pid.
Result<pid_t> startWatcher(int pidfd, const Watch& watch);

// RestartInPlace under a watcher of this process: a new executable that
// dies before it has served, even before any code of its own has run, is
// followed by the fallback. When no watcher can be started the restart goes
// ahead without one, and `onUnwatched` gets the reason first.
std::string RestartWatched(const std::string& path, const std::vector<std::string>& args, const Watch& watch,
                           const std::function<void(const std::string&)>& onUnwatched = {});

}  // namespace vastra::selfupdate
