// Trial starts and rollback on disk: the record of an installation whose new
// binary has yet to serve, the promotion of a trial that has served, and the
// exchange of a binary with the one it replaced. Every step leaves a state
// that the next start can read: the target always holds a whole binary that
// has served (or the one that ran before the installation).
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "vastra/selfupdate/files.h"
#include "vastra/selfupdate/selfupdate.h"

namespace vastra::selfupdate {

namespace fs = std::filesystem;

namespace {

std::string besideTarget(const std::string& target, const char* suffix) {
  const fs::path path(target);
  // Appended, not "." + name: GCC 12 at -O3 takes that for an overlapping
  // copy (a false -Wrestrict).
  std::string name = ".";
  name.append(path.filename().string()).append(suffix);
  return (path.parent_path() / name).string();
}

}  // namespace

std::string trialPath(const std::string& target) { return besideTarget(target, ".new"); }
std::string previousPath(const std::string& target) { return besideTarget(target, ".previous"); }

Result<std::optional<Pending>> readPending(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<Pending>{};
    return tl::unexpected("open " + path + ": " + errnoText(errno));
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 65536) text.append(buf, static_cast<size_t>(n));
  const int err = errno;
  ::close(fd);
  if (n < 0) return tl::unexpected("read " + path + ": " + errnoText(err));
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return tl::unexpected(path + " is not a pending update record");
  Pending p;
  try {
    p.from = j.at("from").get<std::string>();
    p.to = j.at("to").get<std::string>();
    p.target = j.at("target").get<std::string>();
    p.trial = j.at("trial").get<std::string>();
    p.previous = j.at("previous").get<std::string>();
    p.time = j.at("time").get<int64_t>();
    p.starts = j.at("starts").get<int>();
    p.failure = j.value("failure", "");
    p.trigger = j.value("trigger", "");
  } catch (const nlohmann::json::exception&) {
    return tl::unexpected(path + " is not a pending update record");
  }
  return std::optional<Pending>(std::move(p));
}

Status writePending(const std::string& path, const Pending& p) {
  const nlohmann::ordered_json j{{"from", p.from},         {"to", p.to},       {"target", p.target},
                                 {"trial", p.trial},       {"previous", p.previous}, {"time", p.time},
                                 {"starts", p.starts},     {"failure", p.failure},   {"trigger", p.trigger}};
  return replaceFile(path, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", 0600);
}

Status promote(const Pending& p) {
  struct stat st {};
  if (::stat(p.trial.c_str(), &st) != 0) return tl::unexpected("stat " + p.trial + ": " + errnoText(errno));
  if (auto ok = keepCopy(p.target, p.previous); !ok) return tl::unexpected("keeping " + p.from + ": " + ok.error());
  if (::rename(p.trial.c_str(), p.target.c_str()) != 0) {
    return tl::unexpected("rename " + p.trial + " " + p.target + ": " + errnoText(errno));
  }
  const auto dir = fs::path(p.target).parent_path();
  return syncDir(dir.empty() ? "." : dir.string());
}

Status swapWithPrevious(const std::string& target) {
  const std::string previous = previousPath(target);
  struct stat st {};
  if (::stat(previous.c_str(), &st) != 0) {
    if (errno == ENOENT) return tl::unexpected("there is no previous binary: " + previous + " does not exist");
    return tl::unexpected("stat " + previous + ": " + errnoText(errno));
  }
  const auto parent = fs::path(target).parent_path();
  const std::string dir = parent.empty() ? "." : parent.string();
  if (::renameat2(AT_FDCWD, previous.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) return syncDir(dir);
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
    return tl::unexpected("exchange " + previous + " " + target + ": " + errnoText(errno));
  }
  // Without an atomic exchange: the running binary is kept under a temporary
  // name first, so that each moment leaves a whole binary at the target.
  const std::string kept = besideTarget(target, ".swap");
  if (auto ok = keepCopy(target, kept); !ok) return ok;
  if (::rename(previous.c_str(), target.c_str()) != 0) {
    std::string err = "rename " + previous + " " + target + ": " + errnoText(errno);
    ::unlink(kept.c_str());
    return tl::unexpected(err);
  }
  if (::rename(kept.c_str(), previous.c_str()) != 0) {
    return tl::unexpected("rename " + kept + " " + previous + ": " + errnoText(errno));
  }
  return syncDir(dir);
}

}  // namespace vastra::selfupdate
