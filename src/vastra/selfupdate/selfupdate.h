// Release check and installation for a single-binary program: asks its
// code-hosting server for the latest release, downloads the archive for this
// platform, checks it against the release's SHA256SUMS, unpacks the binary,
// makes sure it starts and reports the expected version, puts it in place of
// the running file and restarts into it. Knows nothing of the program that
// uses it: everything comes in through Config, and it reports through two
// optional callbacks. Self-contained: libcurl, libarchive, OpenSSL.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace vastra::selfupdate {

// Errors are their message text.
template <class T>
using Result = tl::expected<T, std::string>;
using Status = tl::expected<void, std::string>;

// Byte limits of the downloads.
inline constexpr int64_t kMetaLimit = 1'048'576;         // release JSON, SHA256SUMS
inline constexpr int64_t kArchiveLimit = 314'572'800;    // the archive, and the binary inside it
inline constexpr std::string_view kUserAgent = "pelmor-selfupdate";

// --- versions ---

// A release version: "v" and three non-negative decimal numbers joined by
// ".", nothing else (no "-" or "+"). Leading zeros are accepted.
struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
};
std::optional<Version> parseVersion(std::string_view text);
// Major, then minor, then patch, numerically.
bool newerThan(const Version& a, const Version& b);

// --- cancellation ---

// When a call must give up: a deadline, a cancel() from another thread, or
// neither. Copies share their state.
class Context {
 public:
  // Never ends unless cancelled.
  Context();
  static Context withTimeout(std::chrono::milliseconds limit);

  void cancel() const;
  [[nodiscard]] bool done() const;
  // The time left before the deadline; nullopt without one.
  [[nodiscard]] std::optional<std::chrono::milliseconds> remaining() const;
  // Waits up to `d`; true when the context ended meanwhile.
  bool sleepFor(std::chrono::milliseconds d) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// --- configuration ---

using Logf = std::function<void(const std::string& line)>;
// stage, percent (-1: unknown), line
using Progress = std::function<void(const std::string& stage, int pct, const std::string& line)>;

// How downloads are made. Redirects are followed (at most 10), each one
// under the same address rule as the first request.
struct Client {
  std::chrono::milliseconds Timeout{0};  // per request, its redirects included; zero: 300 seconds
};

struct Config {
  std::string ServerURL;       // release server; trailing "/" removed
  std::string Repo;            // "owner/name"
  std::string Name;            // program name
  std::string CurrentVersion;  // "v0.1.4"
  std::chrono::seconds Interval{0};  // between automatic checks; <= 0: 6 hours
  Logf Log;                          // absent: no log
  Progress OnProgress;               // absent: no reports
  Client HTTP;
  std::string OS;      // empty: this platform's ("linux")
  std::string Arch;    // empty: this processor's ("amd64", "arm64")
  std::string Target;  // empty: the running executable, links resolved
  // Checks a freshly written binary; absent: verifyRuns with Name.
  std::function<Status(const std::string& path, const std::string& tag)> Verify;
  // Restarts into the installed binary, returning only on failure; absent:
  // Restart below.
  std::function<Status(const std::string& path)> Restart;
  // The clock the automatic loop measures its waits on and the record below
  // is stamped with; absent: the system clock. A program with a clock of its
  // own passes it here.
  std::function<std::chrono::system_clock::time_point()> Now;

  // Where an installation records that its new binary has yet to serve
  // (see Pending). Empty: the new binary replaces the target at once and
  // Restart gets the target. Set: the new binary stays beside the target as
  // its trial copy, the record is written, and Restart gets the trial copy;
  // the target is replaced only once the new binary has served (promote).
  std::string Pending;
  // Kept in that record: who asked for the installation, in the program's
  // words.
  std::string Trigger;
  // Why a newer release must not be installed by this pass (a version that
  // was rolled back, say); empty or absent: it may. A skipped release ends
  // the pass as "done", with the reason logged.
  std::function<std::string(const std::string& tag)> Skip;
  // Why this program cannot install now (its folder is not writable, say);
  // empty or absent: it can. Asked once a newer release is found, before
  // anything is downloaded; a refusal fails the pass with that text.
  std::function<std::string()> Refuse;
};

// The fields left empty filled in.
Config withDefaults(Config c);

// --- entry points ---

struct CheckResult {
  std::string tag;  // empty for a prerelease or draft
  bool newer = false;
};

// Asks the server only; installs nothing.
Result<CheckResult> Check(const Context& ctx, Config cfg);

// One full check-and-install pass. Gives the installed tag, empty when
// nothing was installed. A restart that fails after the installation gives
// the tag together with the error (see InstallResult).
struct InstallResult {
  std::string tag;
  std::string error;  // empty on success
  // The newer release the pass went for, installed or not; empty when it
  // found none or failed before it knew.
  std::string release = {};
};
InstallResult CheckOnce(const Context& ctx, Config cfg);

// The automatic loop; returns when the context ends, or at once when this
// program cannot update itself. Meant for a thread of its own. `afterPass`,
// when given, gets the result of every pass.
void Run(const Context& ctx, Config cfg, const std::function<void(const InstallResult&)>& afterPass = {});

// The running executable's path with links resolved, read from the link
// `self`. A file replaced since this process started (by a package upgrade,
// say) is named by its path: the kernel's " (deleted)" mark is dropped.
Result<std::string> executablePath(const std::string& self = "/proc/self/exe");

// The platform restart: this process replaced by the binary at `path`, with
// the arguments it was started with and the same environment. Returns only on
// failure.
Status Restart(const std::string& path);

// --- trial starts, the previous binary and rollback ---

// The hidden files beside `target` (its folder, "." and its name and a
// suffix): the new binary of an installation until it has served
// (".tolvern.new") and the binary the last update replaced
// (".tolvern.previous").
std::string trialPath(const std::string& target);
std::string previousPath(const std::string& target);

// An installation whose new binary has yet to serve. The new binary runs
// from `trial` while `target` still holds `from`, so that whatever starts the
// file at the target before the new binary has served (a service manager
// after a crash, a watcher, an operator) starts `from` again, even when the
// new binary died before any of its own code ran.
struct Pending {
  std::string from, to;  // versions
  std::string target, trial, previous;
  int64_t time = 0;      // Unix seconds: when the old binary handed over
  int starts = 0;        // how often `to` has started from `trial`
  std::string failure;   // why `to` gave up, when it could say
  std::string trigger;   // Config::Trigger
};
// The record at `path`; nullopt when there is none, an error when it cannot
// be read or is not such a record.
Result<std::optional<Pending>> readPending(const std::string& path);
// Replaces the record at `path` whole: a temporary file beside it, synced,
// renamed over it, the folder synced.
Status writePending(const std::string& path, const Pending& p);

// Makes a trial that has served the program: the target's binary kept as
// `previous` (a hard link, or a copy where the file system has none), then
// the trial renamed over the target and the folder synced.
Status promote(const Pending& p);

// Puts the previous binary of `target` back in its place: the two change
// places (in one atomic exchange where the file system offers it), so that
// the binary replaced is in turn the previous one. An error naming the
// missing file when there is no previous binary.
Status swapWithPrevious(const std::string& target);

// The standard output of `path -version` with surrounding white space
// removed, run as verifyRuns runs it.
Result<std::string> versionOutput(const std::string& path);

// --- the steps, for the program's own tests ---

// One download: GET with the User-Agent above, the body read in pieces of up
// to 64 KiB and refused as soon as it exceeds `limit`. `onProgress` gets the
// bytes read so far and the declared length (-1 when unknown) after each
// piece. Only https, or plain http to a loopback address, is fetched, for the
// address itself and every redirect.
using ByteProgress = std::function<void(int64_t done, int64_t total)>;
Result<std::string> get(const Context& ctx, const Client& client, const std::string& url, int64_t limit,
                        const ByteProgress& onProgress = {});

// Fails with a clear message unless `url` may be fetched: https to anywhere,
// or http to 127.0.0.0/8, ::1 or localhost.
Status allowedURL(const std::string& url);

// The expected digest of `asset` in a SHA256SUMS text: the last line of two
// fields whose second, without one leading "*", is the asset name; lower
// case. nullopt when no line matches.
std::optional<std::string> digestFor(std::string_view sums, std::string_view asset);

// SHA-256 in 64 lower-case hexadecimal characters.
std::string sha256Hex(std::string_view data);

// The first regular file named `name` exactly one folder deep in a gzip
// tar archive; never an entry whose name is absolute or has "..".
Result<std::string> extract(std::string_view archive, const std::string& name);

// Runs `path -version` for at most 15 seconds; its trimmed output must be
// `name` + " " + `tag`.
Status verifyRuns(const std::string& path, const std::string& name, const std::string& tag);

// The download reports of one archive: percent 6 to 86 by bytes, a line at
// each further quarter; with an unknown total every report is (-1, "").
class DownloadProgress {
 public:
  explicit DownloadProgress(Progress report) : report_(std::move(report)) {}
  void operator()(int64_t done, int64_t total);

 private:
  Progress report_;
  int64_t lastQuarter_ = 0;
};

}  // namespace vastra::selfupdate
