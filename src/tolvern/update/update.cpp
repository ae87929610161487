// The update area's state and logic: the updater's configuration, the choice
// of the file to replace, the cached release check, and the installation
// pass with its progress, each on a thread owned by `Updates`.
#include "tolvern/update/update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "platform/log.h"
#include "tolvern/api/errors.h"

#ifndef TOLVERN_RELEASE_SERVER
#error "TOLVERN_RELEASE_SERVER must name the default release server"
#endif

namespace tolvern {

namespace fs = std::filesystem;
namespace su = vastra::selfupdate;

namespace {

constexpr auto kCheckReuse = std::chrono::seconds(600);
constexpr auto kCheckLimit = std::chrono::seconds(8);

}  // namespace

void to_json(platform::json::Ordered& j, const UpdateStatus& s) {
  j = platform::json::Ordered{{"current", s.current}, {"autoUpdate", s.autoUpdate}, {"canInstall", s.canInstall},
                              {"reason", s.reason},   {"latest", s.latest},         {"newer", s.newer},
                              {"error", s.error},     {"running", s.running},       {"stage", s.stage},
                              {"pct", s.pct},         {"line", s.line},             {"failed", s.failed}};
}

namespace {

// The refusal of a build that cannot install; none when it can.
std::optional<AppError> cannotInstall(std::string_view version, std::string_view os) {
  if (!su::parseVersion(version)) return errors::kDevelopmentBuild;
  if (os == "windows") return errors::kWindowsBuild;
  return std::nullopt;
}

}  // namespace

std::string updateReason(std::string_view version, std::string_view os) {
  auto refusal = cannotInstall(version, os);
  return refusal ? std::string(refusal->message) : "";
}

bool writableDir(const std::string& dir) {
  std::string name = (fs::path(dir) / ".tolvern-write-test-XXXXXX").string();
  int fd = ::mkstemp(name.data());
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(name.c_str());
  return true;
}

std::string UpdateTarget(const std::string& dataDir) { return updateTargetFor("/proc/self/exe", dataDir); }

std::string updateTargetFor(const std::string& exePath, const std::string& dataDir) {
  auto exe = su::executablePath(exePath);
  if (exe && writableDir(fs::path(*exe).parent_path().string())) return *exe;
  std::error_code ec;
  fs::path bin = fs::path(dataDir) / "bin";
  if (fs::path abs = fs::absolute(bin, ec); !ec) bin = abs.lexically_normal();
  // A folder that cannot be made shows later, as the failure to write the
  // new file next to the target.
  ::mkdir(bin.c_str(), 0755);
  return (bin / "tolvern").string();
}

Updates::Updates(Deps deps) : s_(std::move(deps)) {}

Updates::~Updates() {
  stop_.cancel();
  if (install_.joinable()) install_.join();
  if (auto_.joinable()) auto_.join();
}

su::Config Updates::updateConfig() const {
  su::Config c;
  c.ServerURL = s_.updateServer.empty() ? std::string(TOLVERN_RELEASE_SERVER) : s_.updateServer;
  c.Repo = s_.updateRepo.empty() ? "Marquil/tolvern" : s_.updateRepo;
  c.Name = "tolvern";
  c.CurrentVersion = s_.version;
  c.Target = UpdateTarget(s_.dataDir);
  if (s_.restart) {
    c.Restart = [restart = s_.restart](const std::string& path) -> su::Status {
      if (auto ok = restart(path); !ok) return tl::unexpected(ok.error().message);
      return {};
    };
  }
  c.Log = [](const std::string& line) { platform::logLine(line); };
  c.Now = [&clock = s_.clock] { return clock.now(); };
  c.OS = s_.os;
  return c;
}

UpdateStatus Updates::status(bool fresh) {
  auto now = s_.clock.now();
  bool due, running;
  {
    std::lock_guard lock(mu_);
    due = fresh || now - checked_ > kCheckReuse;
    running = running_;
  }
  if (due && !running) {
    // The lock is not held while the release server is asked.
    auto got = su::Check(su::Context::withTimeout(kCheckLimit), updateConfig());
    auto at = s_.clock.now();
    std::lock_guard lock(mu_);
    checked_ = at;
    latest_ = got ? got->tag : "";
    newer_ = got && got->newer;
    checkErr_ = got ? "" : got.error();
  }
  UpdateStatus s;
  s.current = s_.version;
  s.autoUpdate = s_.autoUpdate;
  s.reason = updateReason(s_.version, os());
  s.canInstall = s.reason.empty();
  std::lock_guard lock(mu_);
  s.latest = latest_;
  s.newer = newer_;
  s.error = checkErr_;
  s.running = running_;
  s.stage = stage_;
  s.pct = pct_;
  s.line = line_;
  s.failed = err_;
  return s;
}

platform::Status Updates::apply() {
  if (auto refusal = cannotInstall(s_.version, os())) return refusal->unexpected();
  {
    std::lock_guard lock(mu_);
    if (running_) return errors::kUpdateRunning.unexpected();
    running_ = true;
    stage_.clear();
    pct_ = 0;
    line_.clear();
    err_.clear();
  }
  // The thread of an earlier pass has cleared the running flag and is about
  // to end.
  if (install_.joinable()) install_.join();
  auto cfg = updateConfig();
  cfg.OnProgress = [this](const std::string& stage, int pct, const std::string& line) { progress(stage, pct, line); };
  install_ = std::thread([this, cfg = std::move(cfg)] {
    su::InstallResult r = su::CheckOnce(stop_, cfg);
    std::lock_guard lock(mu_);
    // Once a release is installed the restart is under way: the flag stays
    // set, so no second pass starts in the moment before the process is
    // replaced.
    if (r.tag.empty() || !r.error.empty()) running_ = false;
    if (!r.error.empty()) err_ = r.error;
  });
  return {};
}

std::string Updates::os() const { return s_.os.empty() ? su::withDefaults({}).OS : s_.os; }

void Updates::progress(const std::string& stage, int pct, const std::string& line) {
  std::lock_guard lock(mu_);
  stage_ = stage;
  // An unknown percent (a download of unknown length, a failure) leaves the
  // last known one, so the console's bar does not jump back.
  if (pct >= 0) pct_ = pct;
  line_ = line;
}

void Updates::RunAutoUpdate(const su::Context& ctx) const { su::Run(ctx, updateConfig()); }

void Updates::startAutoUpdate() {
  auto_ = std::thread([this] { RunAutoUpdate(stop_); });
}

}  // namespace tolvern
