// The entry point: gathers the settings (settings file, environment, command
// line), obtains the master key, takes the data folder's lock, opens the
// store, builds the server, serves HTTP and stops cleanly on SIGINT or
// SIGTERM. A fatal start-up failure is logged and ends the process with
// status 1 at once, without clean-up. The commands -backup, -restore, -export
// and -import run instead of the server (commands.h) and exit.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "commands.h"
#include "platform/flags.h"
#include "platform/http_server.h"
#include "platform/log.h"
#include "platform/resolver.h"
#include "platform/text.h"
#include "tolvern/api/routes.h"
#include "tolvern/server/restart.h"
#include "tolvern/server/server.h"
#include "tolvern/store/backup.h"
#include "vastra/dotenv/dotenv.h"
#include "vastra/secretbox/secretbox.h"
#include "vastra/selfupdate/restart.h"

namespace {

namespace fs = std::filesystem;
using platform::lowerFirst;
using tolvern::Options;

// Set by the build (the CMake setting TOLVERN_VERSION).
constexpr std::string_view kVersion = TOLVERN_VERSION;

// Set while this process is the first start of a newly installed binary:
// a fatal failure is then kept in the pending record, so that the binary
// started in its place can say why.
std::string trialDataDir;
std::string trialVersion;

[[noreturn]] void fatal(const std::string& message) {
  platform::logLine(message);
  if (!trialDataDir.empty()) tolvern::notePendingFailure(trialDataDir, trialVersion + " could not start: " + message);
  std::_Exit(1);
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string envOr(const char* name, const std::string& fallback) {
  auto v = env(name);
  return v.empty() ? fallback : v;
}

// A count: a decimal integer from 1 to 1,000,000, else the default.
int count(const char* name, int fallback) {
  auto v = platform::parseInt64(env(name));
  if (!v || *v < 1 || *v > 1000000) return fallback;
  return static_cast<int>(*v);
}

// A day count, as a count.
int days(const char* name, int fallback) { return count(name, fallback); }

// The settings file named by "-env FILE" or "--env FILE" (also "-env=FILE"),
// the last one winning; "./.env" without one.
std::string settingsPath(const std::vector<std::string>& args) {
  std::string path = "./.env";
  for (size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if ((a == "-env" || a == "--env") && i + 1 < args.size()) {
      path = args[i + 1];
    } else if (a.rfind("-env=", 0) == 0 || a.rfind("--env=", 0) == 0) {
      path = a.substr(a.find('=') + 1);
    }
  }
  return path;
}

std::string errnoText(int err) { return lowerFirst(std::strerror(err)); }

// The master key text: TOLVERN_MASTER_KEY, else master.key in the data
// directory, else a new key written there. An existing key file is never
// replaced.
platform::Result<std::string> masterKey(const std::string& dataDir) {
  std::string fromEnv = env("TOLVERN_MASTER_KEY");
  if (auto k = platform::trimSpace(fromEnv); !k.empty()) return std::string(k);
  std::string path = (fs::path(dataDir) / "master.key").lexically_normal().string();
  if (int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    int err = errno;
    ::close(fd);
    if (n < 0) return platform::internal("read " + path + ": " + errnoText(err));
    return std::string(platform::trimSpace(text));
  }
  if (errno != ENOENT) return platform::internal("open " + path + ": " + errnoText(errno));

  std::error_code ec;
  fs::create_directories(dataDir, ec);
  if (ec) return platform::internal("mkdir " + dataDir + ": " + lowerFirst(ec.message()));
  fs::permissions(dataDir, fs::perms::owner_all, ec);
  std::string key = vastra::secretbox::GenerateKey();
  // O_EXCL: a key file that appeared meanwhile is never overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return platform::internal("open " + path + ": " + errnoText(errno));
  std::string line = key + "\n";
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  int werr = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    werr = errno;
  }
  if (!ok) return platform::internal("write " + path + ": " + errnoText(werr));
  platform::logf(
      "generated {}; copy it into .env as TOLVERN_MASTER_KEY and delete the file. Back it up: without it, saved "
      "secrets can't be recovered",
      path);
  return key;
}

// Raises the soft limit on open files to the hard limit, so that thousands of
// open topic streams fit.
void raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// For tests only: TOLVERN_CLOCK_FILE names a file holding a whole number of
// seconds (it may be negative) that the server's clock runs ahead of the
// system clock. The file is read again at most every 20 ms, so a test moves
// the server through hours by rewriting it; a missing or unreadable file
// counts as 0.
std::function<tolvern::Time()> testClock(const std::string& path) {
  struct State {
    std::mutex mu;
    std::chrono::steady_clock::time_point readAt{};
    int64_t offset = 0;
  };
  auto state = std::make_shared<State>();
  return [state, path] {
    auto mono = std::chrono::steady_clock::now();
    int64_t offset;
    {
      std::lock_guard lock(state->mu);
      if (mono - state->readAt >= std::chrono::milliseconds(20)) {
        std::ifstream in(path);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        state->offset = platform::parseInt64(platform::trimSpace(text)).value_or(0);
        state->readAt = mono;
      }
      offset = state->offset;
    }
    return tolvern::Clock::now() + std::chrono::seconds(offset);
  };
}

// A test's replacement of a wait: a duration such as "200ms", at least
// 10 ms; anything else (unset included) keeps `fallback`.
std::chrono::milliseconds testInterval(const std::string& text, std::chrono::milliseconds fallback) {
  if (text.empty()) return fallback;
  auto d = platform::parseDuration(text);
  if (!d || d->count() <= 0) return fallback;
  return std::max(std::chrono::milliseconds(10), std::chrono::duration_cast<std::chrono::milliseconds>(*d));
}

// For tests only: TOLVERN_KEEPALIVE_INTERVAL replaces the 30 s between
// keepalive frames of an idle topic stream, since a test cannot wait half a
// minute for a frame.
std::chrono::milliseconds keepaliveInterval(const std::string& text) { return testInterval(text, tolvern::kKeepalive); }

// For tests only: TOLVERN_PRUNE_INTERVAL replaces the hour between retention
// passes, so that a test can watch a pass.
std::chrono::milliseconds pruneInterval(const std::string& text) { return testInterval(text, std::chrono::hours(1)); }

// For tests only: TOLVERN_ROLLUP_INTERVAL replaces the minute between
// roll-ups of closed analytics days, so that a test can watch one after a
// restart.
std::chrono::milliseconds rollUpInterval(const std::string& text) {
  return testInterval(text, std::chrono::minutes(1));
}

int cores() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency())); }

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(tolvern::Clock::now().time_since_epoch()).count();
}

// `tolvern -rollback`: the previous binary goes back in place of this one,
// which becomes the previous one; the history in the data folder's database
// keeps it when there is one. Exits 0 once the binary is back, 1 when there
// is nothing to go back to.
int rollBackByHand(const std::string& data) {
  auto exe = vastra::selfupdate::executablePath();
  if (!exe) {
    platform::logLine("rollback: " + exe.error());
    return 1;
  }
  auto done = tolvern::RollBack(*exe, kVersion);
  if (!done) {
    platform::logLine("rollback: " + done.error().message);
    return 1;
  }
  platform::logf("rollback: {} is back at {} in place of {}, which is kept as {}; restart tolvern to run it",
                 done->to, done->target, done->from, vastra::selfupdate::previousPath(done->target));
  std::error_code ec;
  if (!fs::exists(fs::path(data) / "tolvern.db", ec)) return 0;
  auto store = tolvern::OpenStore(data, nullptr);
  if (!store) {
    platform::logLine("rollback: not kept in the update history: " + store.error().message);
    return 0;
  }
  if (auto ok = tolvern::UpdateHistory(**store).add(
          {unixNow(), "rolled back", done->from, done->to, "rolled back by hand (tolvern -rollback)"});
      !ok) {
    platform::logLine("rollback: not kept in the update history: " + ok.error().message);
  }
  (void)(*store)->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  platform::logInit();

  // Signals are taken by sigwait below; every thread started from here on
  // inherits the block.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, tolvern::RestartRequest::kSignal);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  // Settings file.
  std::string envPath = settingsPath(args);
  if (auto loaded = vastra::dotenv::Load({envPath}); !loaded.error.empty()) {
    fatal("reading " + envPath + ": " + loaded.error);
  }

  // Flags, their defaults taken from the environment now.
  bool autoUpdate = false, genkey = false, rollback = false, version = false, exportConfig = false, dryRun = false,
       omitSecrets = false;
  std::string data, envFile, listen, url, backupFile, restoreFile, importFile;
  platform::FlagSet flags(args.empty() ? "tolvern" : args[0]);
  flags.boolFlag("auto-update", &autoUpdate, env("TOLVERN_AUTO_UPDATE") == "1",
                 "check for new releases every few hours and update and restart by itself (Linux and macOS, including "
                 "Docker)");
  flags.stringFlag("backup", &backupFile, "",
                   "copy the database into `FILE` and exit; works while a server runs on the data directory");
  flags.stringFlag("data", &data, envOr("TOLVERN_DATA", "./tolvern-data"), "directory for the database");
  flags.boolFlag("dry-run", &dryRun, false, "with -import: list what would be created, changed and left alone");
  flags.stringFlag("env", &envFile, ".env", "file to read secrets and settings from");
  flags.boolFlag("export", &exportConfig, false,
                 "print the configuration (channels, monitors, schedules, policies, websites) as JSON and exit");
  flags.boolFlag("genkey", &genkey, false, "print a new random TOLVERN_MASTER_KEY and exit");
  flags.stringFlag("import", &importFile, "",
                   "apply the configuration in `FILE` (written by -export or GET /api/v1/config) and exit");
  flags.stringFlag("listen", &listen, envOr("TOLVERN_LISTEN", ":8090"), "address for the web UI, API and topics");
  flags.boolFlag("omit-secrets", &omitSecrets, false, "with -export: leave the channels' targets out");
  flags.stringFlag("restore", &restoreFile, "",
                   "replace the database with `FILE` (a copy made by -backup) and exit; the replaced database is "
                   "kept beside it");
  flags.boolFlag("rollback", &rollback, false,
                 "put back the binary the last update replaced (keeping this one in its stead) and exit; restart "
                 "tolvern to run it");
  flags.stringFlag("url", &url, env("TOLVERN_URL"), "public URL (used for links in notifications)");
  flags.boolFlag("version", &version, false, "print the version and exit");
  switch (
      flags.parse(std::vector<std::string>(args.begin() + std::min<size_t>(1, args.size()), args.end()), std::cerr)) {
    case platform::FlagSet::Outcome::ok:
      break;
    case platform::FlagSet::Outcome::help:
      return 0;
    case platform::FlagSet::Outcome::error:
      return 2;
  }

  // The two answers on standard output.
  if (version) {
    std::cout << "tolvern " << kVersion << "\n";
    return 0;
  }
  if (genkey) {
    std::cout << vastra::secretbox::GenerateKey() << "\n";
    return 0;
  }

  // The commands that run instead of the server.
  const int commandsGiven =
      !backupFile.empty() + !restoreFile.empty() + exportConfig + !importFile.empty() + rollback;
  if (commandsGiven > 1) {
    std::cerr << "give one of -backup, -restore, -export, -import and -rollback at a time\n";
    return 2;
  }
  if (rollback) return rollBackByHand(data);
  if ((dryRun && importFile.empty()) || (omitSecrets && !exportConfig)) {
    std::cerr << (dryRun ? "-dry-run goes with -import\n" : "-omit-secrets goes with -export\n");
    return 2;
  }
  if (commandsGiven == 1) {
    commands::Context command;
    command.dataDir = data;
    command.masterKey = [&data] { return masterKey(data); };
    std::error_code ec;
    command.keyExists =
        !platform::trimSpace(env("TOLVERN_MASTER_KEY")).empty() || fs::exists(fs::path(data) / "master.key", ec);
    // SIGINT and SIGTERM stay blocked: a command sees them as pending and
    // stops between the steps of its work.
    command.interrupted = [] {
      sigset_t pending;
      sigpending(&pending);
      return sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1;
    };
    command.unixNow = [] { return platform::unixSeconds(std::chrono::system_clock::now()); };
    if (!backupFile.empty()) return commands::backup(command, backupFile);
    if (!restoreFile.empty()) return commands::restore(command, restoreFile);
    if (exportConfig) return commands::exportConfig(command, !omitSecrets, std::cout);
    return commands::importConfig(command, importFile, dryRun, std::cout);
  }

  // An installation in progress: this may be its new binary's first start,
  // or the old binary back after the new one failed.
  auto exe = vastra::selfupdate::executablePath();
  const tolvern::StartCheck pending = tolvern::checkPendingUpdate(data, kVersion, exe ? *exe : args.at(0), unixNow());
  if (pending.kind == tolvern::StartCheck::Kind::handOver) {
    tolvern::notePendingFailure(data, pending.reason);
    auto err = vastra::selfupdate::RestartInPlace(pending.record.target, args);
    fatal("could not start " + pending.record.target + ": " + err);
  }
  if (pending.kind == tolvern::StartCheck::Kind::trial) {
    trialDataDir = data;
    trialVersion = std::string(kVersion);
  }

  // Master key, secret box, the data folder's lock (held until the process
  // ends or replaces itself: the descriptor does not survive exec), store.
  auto key = masterKey(data);
  if (!key) fatal(key.error().message);
  auto box = vastra::secretbox::New(*key);
  if (!box) fatal("TOLVERN_MASTER_KEY: " + box.error());
  if (auto made = tolvern::makeDirs(data); !made) fatal(made.error().message);
  auto dataLock = tolvern::lockDataFolder(data);
  if (!dataLock) fatal(dataLock.error().message);
  auto store = tolvern::OpenStore(data, &*box);
  if (!store) fatal(store.error().message);

  // The settings record.
  Options opts;
  opts.DataDir = data;
  opts.URL = url;
  while (!opts.URL.empty() && opts.URL.back() == '/') opts.URL.pop_back();
  opts.MetricsToken = env("TOLVERN_METRICS_TOKEN");
  opts.MessageDays = days("TOLVERN_MESSAGE_DAYS", 30);
  opts.CheckDays = days("TOLVERN_CHECK_DAYS", 30);
  opts.HitDays = days("TOLVERN_ANALYTICS_DAYS", 365);
  opts.PruneInterval = pruneInterval(env("TOLVERN_PRUNE_INTERVAL"));
  opts.Keepalive = keepaliveInterval(env("TOLVERN_KEEPALIVE_INTERVAL"));
  opts.RollUpInterval = rollUpInterval(env("TOLVERN_ROLLUP_INTERVAL"));
  opts.TrustProxy = env("TOLVERN_TRUST_PROXY") == "1";
  opts.Version = std::string(kVersion);
  opts.AutoUpdate = autoUpdate;
  opts.UpdateServer = env("TOLVERN_UPDATE_SERVER");
  opts.UpdateRepo = env("TOLVERN_UPDATE_REPO");
  opts.DNSServers = env("TOLVERN_DNS_SERVERS");
  if (!opts.DNSServers.empty()) {
    if (auto checked = platform::net::AsyncResolver::create({opts.DNSServers}); !checked) {
      fatal("TOLVERN_DNS_SERVERS: " + checked.error().message);
    }
  }
  opts.OutboundConnections = static_cast<size_t>(count("TOLVERN_OUTBOUND_CONNECTIONS", 0));
  if (auto clockFile = env("TOLVERN_CLOCK_FILE"); !clockFile.empty()) opts.Now = testClock(clockFile);
  opts.SMTP = {env("TOLVERN_SMTP_HOST"), env("TOLVERN_SMTP_PORT"), env("TOLVERN_SMTP_USER"),
               env("TOLVERN_SMTP_PASSWORD"), envOr("TOLVERN_SMTP_FROM", "tolvern@localhost")};
  tolvern::RestartRequest restart(pthread_self());
  opts.Restart = [&restart](const std::string& path) -> platform::Status {
    restart.ask(path);
    return {};
  };

  // The server and its workers, with the first administrator when the
  // database has no user. The open-file limit is raised first: the outbound
  // loop sizes its default bound on it when it is made.
  raiseOpenFileLimit();
  tolvern::Server server(std::move(opts), *store);
  server.access().BootstrapAdmin(env("TOLVERN_ADMIN_EMAIL"), env("TOLVERN_ADMIN_PASSWORD"));
  // The workers and, with -auto-update, the automatic update loop.
  server.Start();

  // Routes and the listener.
  platform::http::ServerConfig httpConfig;
  httpConfig.listen = listen;
  httpConfig.ioThreads = std::clamp(cores() / 4, 2, 8);
  httpConfig.workerThreads = 4;  // as many as the database has connections
  httpConfig.passwordThreads = std::max(4, cores());  // bcrypt is all computation
  httpConfig.slowThreads = 2;
  httpConfig.before = &tolvern::secureHeaders;
  // For tests only: a smaller read budget, in MiB, so that a test can pass
  // it with a few connections.
  if (auto mib = std::atoi(env("TOLVERN_TEST_READ_BUDGET_MIB").c_str()); mib > 0)
    httpConfig.readBudget = static_cast<size_t>(mib) << 20;
  // For tests only: a shorter write deadline (a duration such as "500ms") and
  // a smaller write budget, in MiB, so that a test need not wait 30 s for a
  // client that reads nothing, nor hold 128 MiB of replies to pass the budget.
  httpConfig.writeTimeout = testInterval(env("TOLVERN_TEST_WRITE_TIMEOUT"), httpConfig.writeTimeout);
  if (auto mib = std::atoi(env("TOLVERN_TEST_WRITE_BUDGET_MIB").c_str()); mib > 0)
    httpConfig.writeBudget = static_cast<size_t>(mib) << 20;
  if (auto ok = server.serve(std::move(httpConfig)); !ok) fatal(ok.error().message);
  // Serving: a new binary now takes the old one's place.
  trialDataDir.clear();
  server.updates().settleStart(pending);
  platform::logf("tolvern {} listening on {}", kVersion, listen);
  platform::logf("http: {} I/O threads, {} workers, {} for passwords, {} for slow work", server.http().ioThreads(),
                 server.http().workerThreads(), server.http().passwordThreads(), server.http().slowThreads());
  platform::logf("outbound: at most {} connections at once", server.outbound().maxTransfers());

  // Running: until the first SIGINT or SIGTERM (later ones stay blocked and
  // change nothing), or a restart request.
  for (;;) {
    int sig = 0;
    sigwait(&signals, &sig);
    if (sig != tolvern::RestartRequest::kSignal || restart.path()) break;
    // A restart signal from outside, without a request: nothing to do.
  }

  // Shutdown, in the reverse order of start-up.
  if (auto path = restart.path()) {
    server.stop(tolvern::Server::Stop::restart);
    auto err = tolvern::RestartIntoUpdate(data, *path, args);
    platform::logf("could not restart into {}, exiting: {}", *path, err);
    std::_Exit(1);
  }
  server.stop(tolvern::Server::Stop::graceful);
  return 0;
}
