// Restarting the running process in place from a new executable, keeping the
// arguments and the environment. Self-contained.
#pragma once

#include <string>
#include <vector>

namespace vastra::selfupdate {

// Replaces this process with the executable at `path`, run with `args` (the
// original argument list, program name first) and the current environment.
// Returns only on failure, with the reason.
std::string RestartInPlace(const std::string& path, const std::vector<std::string>& args);

}  // namespace vastra::selfupdate
