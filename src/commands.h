// The commands that run instead of the server and exit: -backup FILE,
// -restore FILE, -export and -import FILE. Each returns the process's exit
// status (0 done, 1 failed) and logs what it did to standard error; -export
// writes its document and -import its report to `out`.
//
// -backup works beside a running server (it reads the database file on a
// connection of its own). The other three hold the data folder's lock while
// they work, so they refuse to run while a server runs on the folder, and no
// server starts on it meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

#include "platform/result.h"

namespace commands {

struct Context {
  std::string dataDir;
  // The master key text as the server obtains it (generated when there is
  // none), and whether one exists without generating it.
  std::function<platform::Result<std::string>()> masterKey;
  bool keyExists = false;
  // True once the operator asked the command to stop (SIGINT, SIGTERM).
  std::function<bool()> interrupted;
  std::function<int64_t()> unixNow;
};

int backup(const Context& c, const std::string& file);
int restore(const Context& c, const std::string& file);
int exportConfig(const Context& c, bool withSecrets, std::ostream& out);
int importConfig(const Context& c, const std::string& file, bool dryRun, std::ostream& out);

}  // namespace commands
