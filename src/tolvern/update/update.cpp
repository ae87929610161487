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
  j["rolledBack"] = s.rolledBack ? platform::json::Ordered(*s.rolledBack) : platform::json::Ordered(nullptr);
  j["skipped"] = s.skipped;
  j["history"] = platform::json::Ordered::array();
  for (const auto& e : s.history) j["history"].push_back(platform::json::Ordered(e));
}

namespace {

// The refusal of a build that cannot install; none when it can.
std::optional<AppError> cannotInstallBuild(std::string_view version, std::string_view os) {
  if (!su::parseVersion(version)) return errors::kDevelopmentBuild;
  if (os == "windows") return errors::kWindowsBuild;
  return std::nullopt;
}

}  // namespace

std::string updateReason(std::string_view version, std::string_view os) {
  auto refusal = cannotInstallBuild(version, os);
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

platform::Result<std::string> UpdateTarget() { return updateTargetFor("/proc/self/exe"); }

platform::Result<std::string> updateTargetFor(const std::string& exePath) {
  auto exe = su::executablePath(exePath);
  if (!exe) return platform::invalid("Tolvern can't replace itself: " + exe.error() + ".");
  const std::string dir = fs::path(*exe).parent_path().string();
  if (!writableDir(dir)) {
    // The reason is shown as it is, like the other reasons a build cannot
    // install, so it is written as sentences.
    return platform::invalid("Tolvern can't replace itself: its folder " + dir +
                             " is not writable by the user it runs as. Make that folder writable, or install the "
                             "new release the way this one was installed (a package through its package manager).");
  }
  return *exe;
}

Updates::Updates(Deps deps) : s_(std::move(deps)), history_(s_.store) {}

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
  auto target = updateTargetFor(s_.exe.empty() ? "/proc/self/exe" : s_.exe);
  c.Target = target ? *target : "";
  // The folder is looked at again before each pass installs anything.
  c.Refuse = [this] {
    auto refusal = cannotInstall();
    return refusal ? refusal->message : "";
  };
  // A new binary waits beside the old one until it serves.
  c.Pending = pendingPath(s_.dataDir);
  c.Trigger = "manual";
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
  auto refusal = cannotInstall();
  s.reason = refusal ? refusal->message : "";
  s.canInstall = !refusal;
  s.history = history_.last();
  if (!s.history.empty() && s.history.front().kind == "rolled back" && s.history.front().to == s_.version) {
    s.rolledBack = s.history.front();
  }
  s.skipped = history_.skipped();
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

std::optional<platform::Error> Updates::cannotInstall() const {
  if (auto refusal = cannotInstallBuild(s_.version, os())) return refusal->error();
  if (auto target = updateTargetFor(s_.exe.empty() ? "/proc/self/exe" : s_.exe); !target) return target.error();
  return std::nullopt;
}

void Updates::noteFailure(const su::InstallResult& r) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(s_.clock.now().time_since_epoch()).count();
  if (auto ok = history_.add({now, "failed", s_.version, r.release, r.error}); !ok) {
    platform::logLine("update: could not keep the failure in the history: " + ok.error().message);
  }
}

platform::Status Updates::apply() {
  if (auto refusal = cannotInstall()) {
    platform::logLine("update: not installing (running " + s_.version + "): " + refusal->message);
    return tl::unexpected(*refusal);
  }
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
    // A pass cut short by the shutdown did not fail.
    if (!r.error.empty() && !stop_.done()) {
      platform::logLine("update: installing " + (r.release.empty() ? std::string("the newest release") : r.release) +
                        " failed (running " + s_.version + "): " + r.error);
      noteFailure(r);
    }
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

void Updates::RunAutoUpdate(const su::Context& ctx) {
  auto cfg = updateConfig();
  cfg.Trigger = "automatic";
  // A version that was rolled back is not installed again by itself; a
  // manual installation still may.
  cfg.Skip = [this](const std::string& tag) -> std::string {
    return history_.skipped() == tag ? "it was rolled back (install it by hand to try it again)" : "";
  };
  // The loop logs every failure itself; those of a release it went for are
  // logged with both versions and kept in the history too, not every failed
  // look at the release server.
  su::Run(ctx, cfg, [this, &ctx](const su::InstallResult& r) {
    if (r.error.empty() || r.release.empty() || ctx.done()) return;
    platform::logLine("update: installing " + r.release + " failed (running " + s_.version + "): " + r.error);
    noteFailure(r);
  });
}

void Updates::startAutoUpdate() {
  auto_ = std::thread([this] { RunAutoUpdate(stop_); });
}

}  // namespace tolvern
