// The updater's passes: the latest-release request, the check, the full
// install pass step by step, the automatic loop with its jitter, and the run
// of a new binary's "-version". The running file is touched only by the final
// rename, after the new file has been written, synced and checked.
#include "vastra/selfupdate/selfupdate.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include <nlohmann/json.hpp>

#include "vastra/selfupdate/files.h"

// Finds the newest release on a server, downloads and checks its archive, and puts the unpacked
// binary into use by restarting into it. Check only compares versions, CheckOnce makes one full
// pass, and Run repeats CheckOnce until the context ends. Each fills in a Config through
// withDefaults first, and the steps below rely on that: they call Now, Verify and Restart without
// testing them. Failures travel as text in results, and pass ends at the first one. With Pending
// set, the restart goes to the new file beside the target and a record describes it; without it,
// the new file replaces the target before the restart.
extern char** environ;

namespace vastra::selfupdate {

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr std::chrono::seconds kDefaultInterval{6 * 3600};
// One limit for the whole "-version" run, both reading its output and waiting for its exit. The
// message in versionOutput spells out 15 seconds by hand, so the two have to change together.
constexpr milliseconds kVerifyLimit{15'000};

// A text in double quotes with Go's escapes, for the messages that quote a
// version.
std::string goQuote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Bytes from 0x80 up fall through to the plain branch, so UTF-8 text stays readable. A
        // control byte takes four characters, for example 0x1b becomes \x1b, and hex has room for
        // those and the closing zero.
        if (c < 0x20 || c == 0x7f) {
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

// Text made up only of blanks gives an empty string; blanks inside the text are kept.
std::string trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// The architecture this program was compiled for, not that of the machine: a 32-bit x86 build on a
// 64-bit system goes on asking for "386" archives. The result becomes part of the asset name in
// pass, so the spellings have to match those of the published archives.
std::string platformArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  utsname u{};
  std::string m = ::uname(&u) == 0 ? u.machine : "unknown";
  for (auto& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return m;
#endif
}

std::string platformOS() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "linux";
#endif
}

struct Asset {
  std::string name, url;
};

// The parts of the server's reply that a pass uses. A field that is absent or null in the reply
// keeps the default given here, so a missing "draft" counts as false.
struct Release {
  std::string tag;
  bool prerelease = false, draft = false;
  std::vector<Asset> assets;
};

// A member by name, matched without regard to letter case when no exact
// match exists; null when absent.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
  // `obj` has to be a JSON object, which parseRelease checks before each use. The pointer returned
  // points into `obj` and is good only while that lives unchanged.
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const auto& k = it.key();
    if (k.size() == key.size() && std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return &*it;
    }
  }
  return nullptr;
}

// Absent and null both count as success and leave `into` as it was; only a value of another type
// is an error. The caller's default therefore decides what a missing member means.
Status readString(const nlohmann::json& obj, std::string_view key, std::string& into) {
  const auto* v = member(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return tl::unexpected("\"" + std::string(key) + "\" is not a text");
  into = v->get<std::string>();
  return {};
}

Status readBool(const nlohmann::json& obj, std::string_view key, bool& into) {
  const auto* v = member(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_boolean()) return tl::unexpected("\"" + std::string(key) + "\" is not true or false");
  into = v->get<bool>();
  return {};
}

Result<Release> parseRelease(const std::string& body) {
  // With exceptions turned off, malformed input comes back as a discarded value, so it has to be
  // tested before anything else is asked of it.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return tl::unexpected(std::string("the reply is not JSON"));
  if (!j.is_object()) return tl::unexpected(std::string("the reply is not a JSON object"));
  Release r;
  Status ok = readString(j, "tag_name", r.tag);
  // Each read runs only if the one before succeeded, so the error returned is that of the first
  // bad member.
  if (ok) ok = readBool(j, "prerelease", r.prerelease);
  if (ok) ok = readBool(j, "draft", r.draft);
  if (!ok) return tl::unexpected(ok.error());
  if (const auto* assets = member(j, "assets"); assets != nullptr && !assets->is_null()) {
    if (!assets->is_array()) return tl::unexpected(std::string("\"assets\" is not a list"));
    for (const auto& a : *assets) {
      if (!a.is_object()) return tl::unexpected(std::string("an asset is not a JSON object"));
      Asset asset;
      ok = readString(a, "name", asset.name);
      if (ok) ok = readString(a, "browser_download_url", asset.url);
      if (!ok) return tl::unexpected(ok.error());
      r.assets.push_back(std::move(asset));
    }
  }
  return r;
}

Result<Release> latestRelease(const Context& ctx, const Config& cfg) {
  auto body = get(ctx, cfg.HTTP, cfg.ServerURL + "/api/v1/repos/" + cfg.Repo + "/releases/latest", kMetaLimit);
  if (!body) return tl::unexpected("checking for a new release: " + body.error());
  auto rel = parseRelease(*body);
  if (!rel) return tl::unexpected("reading the latest release: " + rel.error());
  return rel;
}

void report(const Config& cfg, const std::string& stage, int pct, const std::string& line) {
  if (cfg.OnProgress) cfg.OnProgress(stage, pct, line);
}

// Writes `data` to a new file `path` with mode 0755, synced to disk before it
// is closed, so that a power cut cannot leave an empty or torn executable to
// be renamed into place.
Status writeExecutable(const std::string& path, std::string_view data) { return writeNew(path, data, 0755); }

// An exclusive hold on a folder (flock), released when it goes out of scope.
// Passes hold the target's folder from writing the new file to the rename,
// so two passes (the automatic loop and one asked for, or two processes run
// from one file) never write, check or rename one another's half-written
// file; the later one waits and then installs its own verified binary.
class FolderLock {
 public:
  // The lock belongs to this opening of the folder, so it also holds off another thread of the
  // same process that opens the folder for itself. O_CLOEXEC keeps the descriptor out of the
  // "-version" child and out of the program restarted into, either of which would otherwise
  // prolong the lock.
  explicit FolderLock(const std::string& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time and drop the lock while the other object
  // still counted on it.
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

// Waits for the clock of `cfg` to advance by `d`, or for the context to end
// (true). It looks at the clock at least once a second, so a clock that
// jumps ahead is noticed at once.
bool waitOnClock(const Context& ctx, const Config& cfg, milliseconds d) {
  // The due time is fixed once, so sleeps that run long do not add up. A wait of 2500 ms sleeps
  // for 1000, 1000 and then about 500 ms. A clock that is set back lengthens the wait.
  const auto due = cfg.Now() + d;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(due - cfg.Now());
    // Even when the time is up the context is asked once more, so that a caller does not begin a
    // pass after being told to stop.
    if (left.count() <= 0) return ctx.done();
    if (ctx.sleepFor(std::min(left, milliseconds(1000)))) return true;
  }
}

// One pass from the version check to the restart. An empty result means there was nothing to
// install. A result with an error and an empty first field means the old binary stays in use; the
// first field holds the tag once the new binary has been put in place or restarted into. `cfg`
// must have been through withDefaults.
InstallResult pass(const Context& ctx, const Config& cfg) {
  auto failedEarly = [](std::string e) { return InstallResult{"", std::move(e)}; };
  auto current = parseVersion(cfg.CurrentVersion);
  if (!current) return failedEarly(goQuote(cfg.CurrentVersion) + " is not a release version");

  report(cfg, "checking", 2, "Checking " + cfg.ServerURL + " for the newest release of " + cfg.Name);
  auto rel = latestRelease(ctx, cfg);
  if (!rel) return failedEarly(rel.error());
  auto latest = parseVersion(rel->tag);
  // A tag that does not parse as a version is treated like an old release, not as an error, so an
  // oddly named release does not make each automatic pass fail.
  if (rel->prerelease || rel->draft || !latest || !newerThan(*latest, *current)) {
    report(cfg, "done", 100, "Already on the newest release (" + cfg.CurrentVersion + ")");
    return {};
  }
  const std::string tag = rel->tag;
  // An empty reason means go ahead. A skipped release gives an empty result without an error, and
  // a later pass asks again.
  if (cfg.Skip) {
    if (std::string why = cfg.Skip(tag); !why.empty()) {
      if (cfg.Log) cfg.Log("auto-update: not installing " + tag + ": " + why);
      report(cfg, "done", 100, "Not installing " + tag + ": " + why);
      return {};
    }
  }
  // From here on a failure is one of installing `tag`.
  auto failed = [&tag](std::string e) { return InstallResult{"", std::move(e), tag}; };
  if (cfg.OS == "windows") return failed("auto-update is not supported on Windows");
  if (cfg.Refuse) {
    if (std::string why = cfg.Refuse(); !why.empty()) return failed(why);
  }

  // With Name "app", tag "v1.5.0" and a 64-bit x86 Linux build this is
  // "app_v1.5.0_linux_amd64.tar.gz". The tag goes in exactly as the server wrote it.
  const std::string assetName = cfg.Name + "_" + tag + "_" + cfg.OS + "_" + cfg.Arch + ".tar.gz";
  const Asset* archive = nullptr;
  const Asset* sums = nullptr;
  // The pointers lead into rel->assets, so `rel` must stay unchanged until the downloads are over.
  // If a name occurs twice, the last one wins.
  for (const auto& a : rel->assets) {
    if (a.name == assetName) archive = &a;
    if (a.name == "SHA256SUMS") sums = &a;
  }
  if (archive == nullptr || sums == nullptr) {
    return failed("release " + tag + " has no " + assetName + " with SHA256SUMS yet (it may still be building); will retry");
  }
  // Both addresses are checked before either is fetched.
  for (const Asset* a : {sums, archive}) {
    if (auto ok = allowedURL(a->url); !ok) return failed(ok.error());
  }

  if (cfg.Log) cfg.Log("auto-update: " + tag + " is available (running " + cfg.CurrentVersion + "); downloading " + assetName);
  report(cfg, "checking", 5, tag + " is available (running " + cfg.CurrentVersion + ")");

  // The small checksum list comes first, so a release that does not list this archive fails before
  // the large download.
  auto sumsText = get(ctx, cfg.HTTP, sums->url, kMetaLimit);
  if (!sumsText) return failed(sumsText.error());
  auto expected = digestFor(*sumsText, assetName);
  if (!expected) return failed("SHA256SUMS does not list " + assetName);

  report(cfg, "downloading", 6, "Downloading " + assetName);
  DownloadProgress progress(cfg.OnProgress);
  auto bytes = get(ctx, cfg.HTTP, archive->url, kArchiveLimit,
                   [&](int64_t done, int64_t total) { progress(done, total); });
  if (!bytes) return failed(bytes.error());

  report(cfg, "verifying", 88, "Verifying the checksum");
  // This has to come before extract, so that no byte of the archive is unpacked until its digest
  // matches. The comparison is of plain text, so both sides need the same letter case.
  if (sha256Hex(*bytes) != *expected) return failed("checksum mismatch for " + assetName + ": not installing");
  report(cfg, "verifying", 90, "The checksum matches");
  report(cfg, "installing", 92, "Unpacking the new binary");
  auto binary = extract(*bytes, cfg.Name);
  if (!binary) return failed(binary.error());
  // The packed archive is no longer needed, and dropping it here keeps it from taking up memory
  // beside the unpacked binary.
  bytes->clear();
  bytes->shrink_to_fit();

  std::string target = cfg.Target;
  // executablePath resolves symbolic links, so the rename further down replaces the real file and
  // not a link that leads to it.
  if (target.empty()) {
    auto exe = executablePath();
    if (!exe) return failed(exe.error());
    target = *exe;
  }
  const fs::path targetPath(target);
  // A bare file name such as "app" has an empty parent path, and an empty name cannot be opened as
  // a folder, so it becomes ".".
  const std::string dir = targetPath.parent_path().empty() ? "." : targetPath.parent_path().string();
  const std::string newFile = trialPath(target);
  // Held in an optional so that it can be let go just before the restart, while each earlier
  // return releases it by itself.
  std::optional<FolderLock> held(std::in_place, dir);
  if (auto ok = writeExecutable(newFile, *binary); !ok) {
    return failed("can't write next to " + target + " (is its folder writable by this user?): " + ok.error());
  }
  binary->clear();
  binary->shrink_to_fit();

  report(cfg, "installing", 94, "Checking that the new binary starts");
  // By default this runs the new file with "-version". The target has not been touched yet, so a
  // failure costs only the new file.
  if (auto ok = cfg.Verify(newFile, tag); !ok) {
    ::unlink(newFile.c_str());
    return failed("the new binary failed its check, keeping the old one: " + ok.error());
  }
  if (!cfg.Pending.empty()) {
    // The target keeps the running binary until the new one has served.
    report(cfg, "installing", 97, "Starting " + tag + "; it replaces " + target + " once it serves");
    // The record has to be written before the restart: the default Restart does not return when it
    // succeeds, so nothing after it would run.
    Pending record{cfg.CurrentVersion, tag, target, newFile, previousPath(target),
                   std::chrono::duration_cast<std::chrono::seconds>(cfg.Now().time_since_epoch()).count(), 0, "",
                   cfg.Trigger};
    if (auto ok = writePending(cfg.Pending, record); !ok) {
      ::unlink(newFile.c_str());
      return failed("recording the pending update in " + cfg.Pending + ": " + ok.error());
    }
    held.reset();
    if (cfg.Log) cfg.Log("auto-update: installed " + tag + ", restarting");
    report(cfg, "restarting", 100, "Installed " + tag + "; restarting into it");
    // On failure this process carries on as the old version. The record and the new file are both
    // removed, because the record would otherwise describe an update that is not under way.
    if (auto ok = cfg.Restart(newFile); !ok) {
      ::unlink(cfg.Pending.c_str());
      ::unlink(newFile.c_str());
      return failed("could not restart into " + tag + ", keeping " + cfg.CurrentVersion + ": " + ok.error());
    }
    // Reached only with a Restart supplied by the caller that returns success; the default one
    // returns only with an error.
    return {tag, "", tag};
  }

  report(cfg, "installing", 97, "Replacing " + target);
  std::error_code ec;
  // The copy must be made before the rename, which takes the old binary's name away. Where no
  // target exists yet there is nothing to keep, and the empty Status counts as success.
  if (auto ok = fs::exists(target, ec) ? keepCopy(target, previousPath(target)) : Status{}; !ok) {
    ::unlink(newFile.c_str());
    return failed("keeping the running binary as " + previousPath(target) + ": " + ok.error());
  }
  // The rename swaps the name in one step: whoever opens the target gets the whole old file or the
  // whole new one. The running process goes on using the old file.
  if (::rename(newFile.c_str(), target.c_str()) != 0) {
    // The text is built before the unlink, which could overwrite errno.
    std::string err = "rename " + newFile + " " + target + ": " + errnoText(errno);
    ::unlink(newFile.c_str());
    return failed("replacing " + target + ": " + err);
  }
  // The rename has already taken effect, so a failed sync of the folder is only logged and the
  // restart goes ahead.
  if (auto ok = syncDir(dir); !ok && cfg.Log) cfg.Log("auto-update: " + ok.error());
  held.reset();

  if (cfg.Log) cfg.Log("auto-update: installed " + tag + ", restarting");
  report(cfg, "restarting", 100, "Installed " + tag + "; restarting into it");
  // Unlike the pending branch, nothing is undone here: the target already is the new binary. The
  // result therefore carries both the tag as installed and the error.
  if (auto ok = cfg.Restart(target); !ok) {
    return {tag,
            "installed " + tag + " but could not restart into it (it will start with the next restart): " + ok.error(),
            tag};
  }
  return {tag, "", tag};
}

}  // namespace

Result<std::string> executablePath(const std::string& self) {
  std::error_code ec;
  fs::path path = fs::read_symlink(self, ec);
  if (ec) {
    path = self;  // not a link: the file itself
  } else {
    // A relative link counts from the folder that holds the link, not from the working directory.
    if (path.is_relative()) path = fs::path(self).parent_path() / path;
    constexpr std::string_view kDeleted = " (deleted)";
    const std::string text = path.string();
    // Linux adds this suffix to the link of a running executable whose file has been removed or
    // replaced, so "/opt/app (deleted)" becomes "/opt/app". A file that really bears the longer
    // name is left alone.
    if (text.ends_with(kDeleted) && !fs::exists(path, ec)) path = text.substr(0, text.size() - kDeleted.size());
  }
  auto resolved = fs::canonical(path, ec);
  if (ec) return tl::unexpected("finding the running executable: " + ec.message());
  return resolved.string();
}

// Running it twice does no harm, since each step changes only what is still unset; Run relies on
// this when it hands its filled-in Config to CheckOnce. Log, OnProgress, Skip and Refuse may stay
// empty and are tested where they are called.
Config withDefaults(Config c) {
  while (!c.ServerURL.empty() && c.ServerURL.back() == '/') c.ServerURL.pop_back();
  if (c.Interval.count() <= 0) c.Interval = kDefaultInterval;
  if (c.OS.empty()) c.OS = platformOS();
  if (c.Arch.empty()) c.Arch = platformArch();
  if (!c.Verify) {
    c.Verify = [name = c.Name](const std::string& path, const std::string& tag) { return verifyRuns(path, name, tag); };
  }
  if (!c.Restart) c.Restart = Restart;
  if (!c.Now) c.Now = [] { return std::chrono::system_clock::now(); };
  return c;
}

Result<CheckResult> Check(const Context& ctx, Config cfg) {
  cfg = withDefaults(std::move(cfg));
  auto rel = latestRelease(ctx, cfg);
  if (!rel) return tl::unexpected(rel.error());
  // A prerelease or draft gives an empty result, without its tag. A release whose version cannot
  // be compared does give its tag, marked as not newer.
  if (rel->prerelease || rel->draft) return CheckResult{};
  auto latest = parseVersion(rel->tag);
  auto current = parseVersion(cfg.CurrentVersion);
  if (!latest || !current) return CheckResult{rel->tag, false};
  return CheckResult{rel->tag, newerThan(*latest, *current)};
}

InstallResult CheckOnce(const Context& ctx, Config cfg) {
  cfg = withDefaults(std::move(cfg));
  InstallResult r = pass(ctx, cfg);
  if (!r.error.empty()) report(cfg, "failed", -1, "Failed: " + r.error);
  return r;
}

void Run(const Context& ctx, Config cfg, const std::function<void(const InstallResult&)>& afterPass) {
  cfg = withDefaults(std::move(cfg));
  if (!parseVersion(cfg.CurrentVersion)) {
    if (cfg.Log) {
      cfg.Log("auto-update: this is a development build (" + goQuote(cfg.CurrentVersion) + "), so it will not update itself");
    }
    return;
  }
  if (cfg.OS == "windows") {
    if (cfg.Log) cfg.Log("auto-update: not supported on Windows, because a running program can't be replaced; update it by hand");
    return;
  }
  std::mt19937_64 rng(std::random_device{}());
  // The jitter keeps many installations from asking the server at once.
  const auto startDelay = std::chrono::seconds(30 + std::uniform_int_distribution<int>(0, 239)(rng));
  // The first pass comes 30 to 269 seconds after the start.
  if (waitOnClock(ctx, cfg, startDelay)) return;
  const auto interval = std::chrono::duration_cast<milliseconds>(cfg.Interval);
  for (;;) {
    InstallResult r = CheckOnce(ctx, cfg);
    // A failed pass does not end the loop; the next one starts afresh after the usual wait.
    if (!r.error.empty() && cfg.Log) cfg.Log("auto-update: " + r.error);
    if (afterPass) afterPass(r);
    // Up to a tenth of the interval is added, drawn anew for each round: with the default six
    // hours, 0 to 36 minutes.
    const auto extra = milliseconds(std::uniform_int_distribution<int64_t>(0, interval.count() / 10)(rng));
    if (waitOnClock(ctx, cfg, interval + extra)) return;
  }
}

void DownloadProgress::operator()(int64_t done, int64_t total) {
  if (!report_) return;
  // Without a known total there is no percentage to work out, and the division below would be by
  // zero.
  if (total <= 0) {
    report_("downloading", -1, "");
    return;
  }
  // The download fills 6 to 86 of the pass's scale, just short of the 88 at which verifying
  // begins. With 30 of 120 MB done, pct is 6 + 20 = 26 while `whole` is 25.
  const int pct = static_cast<int>(6 + done * 80 / total);
  const int64_t whole = done * 100 / total;
  std::string line;
  // A line of text goes out only when a new quarter is reached; other calls carry an empty line
  // and just move the percentage. A jump from 10% to 80% gives a single line, for quarter 3.
  if (const int64_t quarter = whole / 25; quarter > lastQuarter_) {
    lastQuarter_ = quarter;
    char buf[96];
    std::snprintf(buf, sizeof buf, "Downloaded %.1f of %.1f MB (%d%%)", static_cast<double>(done) / 1e6,
                  static_cast<double>(total) / 1e6, static_cast<int>(whole));
    line = buf;
  }
  report_("downloading", pct, line);
}

Result<std::string> versionOutput(const std::string& path) {
  int out[2];
  // Both ends close by themselves in the child when it starts the program. The copy that dup2 puts
  // on descriptor 1 does not inherit the flag, so the child keeps just its standard output.
  if (::pipe2(out, O_CLOEXEC) != 0) return tl::unexpected("pipe: " + errnoText(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv{const_cast<char*>(path.c_str()), const_cast<char*>("-version"), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent's write end is closed right after this too. While it stayed open, the read below
  // would not see the end of the output, even with the child gone.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    // posix_spawn returns its error number instead of setting errno, hence `rc` here.
    return tl::unexpected("fork/exec " + path + ": " + errnoText(rc));
  }

  const auto deadline = std::chrono::steady_clock::now() + kVerifyLimit;
  std::string output;
  bool timedOut = false;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    // A timeout goes back to the top, where the time left is worked out again and ends the loop.
    if (n <= 0) continue;
    char buf[4096];
    ssize_t got = ::read(out[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the child closed its output
    // Past 64 KiB the output is still read but thrown away, so a talkative child does not block on
    // a full pipe. The last block may carry the text slightly over the mark.
    if (output.size() < 65536) output.append(buf, static_cast<size_t>(got));
  }
  ::close(out[0]);
  int status = 0;
  // A child may close its output and keep running, so its exit is polled for every 5 ms up to the
  // same deadline. After that it is killed and waited for without a limit, which also reaps it.
  for (;;) {
    if (timedOut) ::kill(pid, SIGKILL);
    pid_t r = timedOut ? ::waitpid(pid, &status, 0) : ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return tl::unexpected("wait: " + errnoText(errno));
    if (r == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        timedOut = true;
      } else {
        ::usleep(5000);  // the output is closed; the exit follows at once
      }
    }
  }
  // Tested before the signal, because a child killed here for being late would otherwise be
  // reported as ended by SIGKILL.
  if (timedOut) return tl::unexpected(path + " -version did not finish within 15 seconds");
  if (WIFSIGNALED(status)) return tl::unexpected("signal: " + std::string(strsignal(WTERMSIG(status))));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return tl::unexpected("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  return trimSpace(output);
}

// The trimmed output must equal name, one space and tag exactly, such as "app v1.5.0"; an extra
// line or a missing "v" fails. Quoting both texts in the message makes stray control characters
// visible.
Status verifyRuns(const std::string& path, const std::string& name, const std::string& tag) {
  auto output = versionOutput(path);
  if (!output) return tl::unexpected(output.error());
  const std::string& got = *output;
  const std::string want = name + " " + tag;
  if (got != want) return tl::unexpected("it reports " + goQuote(got) + ", expected " + goQuote(want));
  return {};
}

}  // namespace vastra::selfupdate
