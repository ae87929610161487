// Restart in place through execve: the process keeps its id, so a service
// manager watching it sees no exit.
#include "vastra/selfupdate/restart.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "vastra/selfupdate/selfupdate.h"

extern char** environ;

namespace vastra::selfupdate {

std::string RestartInPlace(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(path.c_str()));
  argv.push_back(nullptr);
  // Nothing this process opened (sockets, the database, event descriptors)
  // is handed on to the new program; standard input and output are.
  ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
  ::execve(path.c_str(), argv.data(), environ);
  std::string reason = std::strerror(errno);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return "exec " + path + ": " + reason;
}

Status Restart(const std::string& path) {
  // The arguments this process was started with, as the kernel keeps them.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(at, end - at));
    at = end + 1;
  }
  return tl::unexpected(RestartInPlace(path, args));
}

}  // namespace vastra::selfupdate
