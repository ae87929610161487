// Self-update end to end: a server running from a copy of the executable in
// a folder of its own, a release server on loopback offering a second build
// of the real executable with the next version compiled in. The update is
// installed on request and by the automatic loop (its start delay passed on
// the clock setting), the process restarts in place and answers with the new
// version; a bad release or a release server over plain http elsewhere leaves
// the running file as it was, byte for byte.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "../support/release_server.h"
#include "api_client.h"
#include "vastra/selfupdate/selfupdate.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReleaseServer;
using testsupport::TarEntry;

constexpr const char* kRepo = "Marquil/tolvern";
const std::string kCurrent = TOLVERN_CURRENT_VERSION;
const std::string kNext = TOLVERN_NEXT_VERSION;

std::string assetName(const std::string& tag) {
  auto platform = vastra::selfupdate::withDefaults({});
  return "tolvern_" + tag + "_" + platform.OS + "_" + platform.Arch + ".tar.gz";
}

// A release of `tag` whose archive holds `entries`; the checksum list names
// the archive's digest unless `digest` is given.
void publish(ReleaseServer& rs, const std::string& tag, const std::vector<TarEntry>& entries,
             std::string digest = {}) {
  const std::string archive = testsupport::tarGz(entries);
  if (digest.empty()) digest = testsupport::sha256Hex(archive);
  rs.publish(kRepo, tag, {{assetName(tag), archive}, {"SHA256SUMS", digest + "  " + assetName(tag) + "\n"}});
}

// The executable copied into a folder of its own; the server runs from there.
struct Installed {
  TempDir dir;
  std::string path = dir.file("tolvern");
  std::string bytes = readFile(kTolvernBin);
  Installed() {
    dir.writeFile("tolvern", bytes);
    ::chmod(path.c_str(), 0755);
  }
  bool unchanged() const { return readFile(path) == bytes && !fs::exists(dir.file(".tolvern.new")); }
};

// Asks for the update status until `done` holds or 60 s pass; a request that
// finds the server restarting is tried again.
platform::json::Value pollStatus(const Api& api, const std::function<bool(const platform::json::Value&)>& done) {
  platform::json::Value last;
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    auto r = api.get("/api/v1/system/update");
    if (r.status == 200) {
      last = json(r);
      if (done(last)) return last;
    }
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "the update status never settled; last: " << last.dump();
  return last;
}

bool isCurrent(const platform::json::Value& s, const std::string& version) { return s["current"] == version; }

class Update : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nextBinary_ = new std::string(readFile(TOLVERN_NEXT_BIN));
    nextArchive_ = new std::vector<TarEntry>{{"tolvern_" + kNext + "_linux", "", TarEntry::folder},
                                             {"tolvern_" + kNext + "_linux/tolvern", *nextBinary_}};
  }
  static void TearDownTestSuite() {
    delete nextBinary_;
    delete nextArchive_;
  }
  void SetUp() override {
    if (!vastra::selfupdate::parseVersion(kCurrent)) GTEST_SKIP() << "a development build does not update itself";
  }

  static std::string* nextBinary_;
  static std::vector<TarEntry>* nextArchive_;
};
std::string* Update::nextBinary_ = nullptr;
std::vector<TarEntry>* Update::nextArchive_ = nullptr;

TEST_F(Update, InstallsOnRequestAndRestartsInPlace) {
  ReleaseServer rs;
  publish(rs, kNext, *nextArchive_);
  Installed bin;
  Server s({.env = adminEnv({{"TOLVERN_UPDATE_SERVER", rs.url()}}), .program = bin.path});
  ASSERT_TRUE(s.ready());
  const pid_t pid = s.process().pid();
  Api api(s, cookie(signIn(s, kAdminEmail, kAdminPassword)));

  auto status = api.get("/api/v1/system/update");
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.body, "{\"current\":\"" + kCurrent + "\",\"autoUpdate\":false,\"canInstall\":true,\"reason\":\"\","
                             "\"latest\":\"" + kNext + "\",\"newer\":true,\"error\":\"\",\"running\":false,"
                             "\"stage\":\"\",\"pct\":0,\"line\":\"\",\"failed\":\"\",\"rolledBack\":null,"
                             "\"skipped\":\"\",\"history\":[]}\n");
  EXPECT_EQ(rs.requests().back().target, ReleaseServer::latestPath(kRepo));

  auto started = api.post("/api/v1/system/update", "{}");
  EXPECT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.body, "{\"ok\":true}\n");

  auto after = pollStatus(api, [](const auto& v) { return isCurrent(v, kNext) || v["failed"] != ""; });
  EXPECT_EQ(after["current"], kNext) << s.process().stderrText();
  EXPECT_EQ(after["failed"], "");
  EXPECT_EQ(after["running"], false);  // a fresh process, a fresh state
  EXPECT_EQ(after["newer"], false);
  // It replaces the old binary once it serves, before it says it listens.
  ASSERT_TRUE(s.process().waitForLog("tolvern " + kNext + " listening on", 30s)) << s.process().stderrText();
  // The same process, now running the new executable from the same file.
  EXPECT_TRUE(s.process().running());
  EXPECT_EQ(s.process().pid(), pid);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), fs::path(bin.path));
  EXPECT_TRUE(readFile(bin.path) == *nextBinary_);
  EXPECT_FALSE(fs::exists(bin.dir.file(".tolvern.new")));
  // The old binary stays beside it for a rollback; nothing is pending.
  EXPECT_TRUE(readFile(bin.dir.file(".tolvern.previous")) == bin.bytes);
  EXPECT_FALSE(fs::exists(fs::path(s.dataDir()) / "update-pending.json"));
  const std::string log = s.process().stderrText();
  EXPECT_NE(log.find("auto-update: installed " + kNext + ", restarting"), std::string::npos) << log;
  EXPECT_NE(log.find("update: " + kNext + " serves and replaced " + kCurrent + " at " + bin.path), std::string::npos)
      << log;
  EXPECT_NE(log.find("tolvern " + kNext + " listening on"), std::string::npos) << log;
  const auto history = json(api.get("/api/v1/system/update"))["history"];
  ASSERT_EQ(history.size(), 1u) << history.dump();
  EXPECT_EQ(history[0]["kind"], "installed");
  EXPECT_EQ(history[0]["from"], kCurrent);
  EXPECT_EQ(history[0]["to"], kNext);
  EXPECT_EQ(history[0]["reason"], "installed on request");
}

TEST_F(Update, TheAutomaticLoopInstallsOnceItsStartDelayHasPassed) {
  ReleaseServer rs;
  publish(rs, kNext, *nextArchive_);
  Installed bin;
  TempDir clock;
  const std::string clockFile = clock.writeFile("ahead", "0");
  Server s({.args = {"-auto-update"},
            .env = adminEnv({{"TOLVERN_UPDATE_SERVER", rs.url()}, {"TOLVERN_CLOCK_FILE", clockFile}}),
            .program = bin.path});
  ASSERT_TRUE(s.ready());
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(rs.requests().empty()) << "asked before the start delay";
  setClockFile(clockFile, 270);  // past the longest start delay of 269 s
  ASSERT_TRUE(s.process().waitForLog("tolvern " + kNext + " listening on", 60s)) << s.process().stderrText();
  Api api(s, cookie(signIn(s, kAdminEmail, kAdminPassword)));
  auto after = pollStatus(api, [](const auto& v) { return isCurrent(v, kNext); });
  EXPECT_EQ(after["autoUpdate"], true);
  EXPECT_TRUE(s.process().running());
  EXPECT_TRUE(readFile(bin.path) == *nextBinary_);
}

TEST_F(Update, ABadReleaseLeavesTheRunningFileAsItWas) {
  const std::string asset = assetName(kNext);
  const std::string folder = "tolvern_" + kNext + "_linux/";
  struct Case {
    const char* what;
    std::function<void(ReleaseServer&)> publish;
    std::string failed;
  };
  const Case cases[] = {
      {"no archive for this platform",
       [&](ReleaseServer& rs) { rs.publish(kRepo, kNext, {{"SHA256SUMS", "00  other.tar.gz\n"}}); },
       "release " + kNext + " has no " + asset + " with SHA256SUMS yet (it may still be building); will retry"},
      {"checksum mismatch",
       [&](ReleaseServer& rs) { publish(rs, kNext, *nextArchive_, testsupport::sha256Hex("something else")); },
       "checksum mismatch for " + asset + ": not installing"},
      {"binary at the top level",
       [&](ReleaseServer& rs) { publish(rs, kNext, {{"tolvern", *nextBinary_}}); },
       "no tolvern inside the archive"},
      {"wrong version printed",
       [&](ReleaseServer& rs) { publish(rs, kNext, {{folder + "tolvern", "#!/bin/sh\necho tolvern v0.1.9\n"}}); },
       "the new binary failed its check, keeping the old one: it reports \"tolvern v0.1.9\", expected \"tolvern " +
           kNext + "\""},
  };
  ReleaseServer rs;
  Installed bin;
  Server s({.env = adminEnv({{"TOLVERN_UPDATE_SERVER", rs.url()}}), .program = bin.path});
  ASSERT_TRUE(s.ready());
  Api api(s, cookie(signIn(s, kAdminEmail, kAdminPassword)));
  for (const auto& c : cases) {
    c.publish(rs);
    auto started = api.post("/api/v1/system/update", "{}");
    ASSERT_EQ(started.status, 200) << c.what << ": " << started.body;
    auto after = pollStatus(api, [](const auto& v) { return v["running"] == false && v["failed"] != ""; });
    EXPECT_EQ(after["failed"], c.failed) << c.what;
    EXPECT_EQ(after["stage"], "failed") << c.what;
    EXPECT_EQ(after["current"], kCurrent) << c.what;
    EXPECT_TRUE(bin.unchanged()) << c.what;
  }
  EXPECT_TRUE(s.process().running());

  // A release server over plain http that is not on loopback (0.0.0.0 would
  // reach this machine) is never asked: not for the status, not for an
  // installation.
  const std::string away = "http://0.0.0.0:" + std::to_string(rs.port());
  const std::string refused = "not downloading from " + away + ReleaseServer::latestPath(kRepo) +
                              ": only https, or plain http to a loopback address, may deliver an update";
  publish(rs, kNext, *nextArchive_);
  const size_t asked = rs.requests().size();
  Server plain({.env = adminEnv({{"TOLVERN_UPDATE_SERVER", away}}), .program = bin.path});
  ASSERT_TRUE(plain.ready());
  Api plainApi(plain, cookie(signIn(plain, kAdminEmail, kAdminPassword)));
  auto status = json(plainApi.get("/api/v1/system/update"));
  EXPECT_EQ(status["error"], "checking for a new release: " + refused);
  EXPECT_EQ(status["latest"], "");
  EXPECT_EQ(status["newer"], false);
  ASSERT_EQ(plainApi.post("/api/v1/system/update", "{}").status, 200);
  auto after = pollStatus(plainApi, [](const auto& v) { return v["running"] == false && v["failed"] != ""; });
  EXPECT_EQ(after["failed"], "checking for a new release: " + refused);
  EXPECT_EQ(rs.requests().size(), asked);
  EXPECT_TRUE(bin.unchanged());
}

// ---- rollback ----

// A release whose binary passes the check (-version) but dies at once when
// it is started to serve, before any code of its own could run.
std::vector<TarEntry> crashingRelease() {
  const std::string folder = "tolvern_" + kNext + "_linux/";
  return {{folder + "tolvern", "#!/bin/sh\nif [ \"$1\" = -version ]; then echo tolvern " + kNext +
                                   "; exit 0; fi\nkill -SEGV $$\n"}};
}

// The server's log as written so far, without reaping it: once the first
// process of a server's group is reaped the harness ends the whole group,
// and the watcher and the old binary it started are in it.
bool logShows(Server& s, const std::string& line, std::chrono::milliseconds timeout = 30s) {
  for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
    if (s.process().stderrText().find(line) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// What the status shows once kNext has been rolled back to kCurrent.
void expectRolledBack(const platform::json::Value& st, const std::string& reason) {
  EXPECT_EQ(st["current"], kCurrent);
  ASSERT_TRUE(st["rolledBack"].is_object()) << st.dump();
  EXPECT_EQ(st["rolledBack"]["from"], kNext);
  EXPECT_EQ(st["rolledBack"]["to"], kCurrent);
  EXPECT_EQ(st["rolledBack"]["reason"], reason);
  EXPECT_EQ(st["skipped"], kNext);
  ASSERT_GE(st["history"].size(), 1u);
  EXPECT_EQ(st["history"][0], st["rolledBack"]);
  // Still on offer to a manual installation.
  EXPECT_EQ(st["latest"], kNext);
  EXPECT_EQ(st["newer"], true);
  EXPECT_EQ(st["canInstall"], true);
}

TEST_F(Update, ANewBinaryThatDiesAtStartIsRolledBackAndTheOldOneServesAgain) {
  ReleaseServer rs;
  publish(rs, kNext, crashingRelease());
  Installed bin;
  Server s({.env = adminEnv({{"TOLVERN_UPDATE_SERVER", rs.url()}}), .program = bin.path});
  ASSERT_TRUE(s.ready());
  Api api(s, cookie(signIn(s, kAdminEmail, kAdminPassword)));
  ASSERT_EQ(api.post("/api/v1/system/update", "{}").status, 200);

  // The watcher the old process left starts the old binary again, which
  // serves on the same address with the same database (and session).
  auto after = pollStatus(api, [](const auto& v) { return v["rolledBack"].is_object(); });
  expectRolledBack(after, kNext + " exited before it started");
  ASSERT_TRUE(logShows(s, "update: rolled back from " + kNext + " to " + kCurrent + ": " + kNext +
                              " exited before it started"))
      << s.process().stderrText();
  const std::string log = s.process().stderrText();
  EXPECT_NE(log.find("auto-update: installed " + kNext + ", restarting"), std::string::npos) << log;
  EXPECT_NE(log.find("update: the new binary ended before it served; starting " + bin.path + " again"),
            std::string::npos)
      << log;
  EXPECT_TRUE(bin.unchanged());
  EXPECT_FALSE(fs::exists(bin.dir.file(".tolvern.previous"))) << "nothing was replaced";
  EXPECT_FALSE(fs::exists(fs::path(s.dataDir()) / "update-pending.json"));
  EXPECT_FALSE(fs::exists(fs::path(s.dataDir()) / "update-rolled-back.json"));
}

TEST_F(Update, AServiceManagerThatRunsTheFileAgainGetsTheOldBinaryAndTheLoopSkipsTheRelease) {
  ReleaseServer rs;
  publish(rs, kNext, crashingRelease());
  Installed bin;
  TempDir clock;
  const std::string clockFile = clock.writeFile("ahead", "0");
  const Env env = adminEnv({{"TOLVERN_UPDATE_SERVER", rs.url()}, {"TOLVERN_CLOCK_FILE", clockFile}});
  Server s({.env = env, .program = bin.path});
  ASSERT_TRUE(s.ready());
  {
    Api api(s, cookie(signIn(s, kAdminEmail, kAdminPassword)));
    ASSERT_EQ(api.post("/api/v1/system/update", "{}").status, 200);
  }
  // As systemd with Restart=on-failure: the main process died, the rest of
  // its group (the watcher) is ended with it, and the file at the path is
  // run again.
  EXPECT_EQ(s.process().wait(60s), 128 + SIGSEGV) << s.process().stderrText();
  EXPECT_EQ(s.process().stderrText().find("starting " + bin.path + " again"), std::string::npos)
      << "the watcher was ended before it started anything";
  Server again({.args = {"-auto-update"}, .env = env, .dataDir = s.dataDir(), .program = bin.path});
  ASSERT_TRUE(again.ready());
  EXPECT_NE(again.process().stderrText().find("update: rolled back from " + kNext + " to " + kCurrent + ": " + kNext +
                                              " exited before it started"),
            std::string::npos)
      << again.process().stderrText();
  Api api(again, cookie(signIn(again, kAdminEmail, kAdminPassword)));
  expectRolledBack(json(api.get("/api/v1/system/update")), kNext + " exited before it started");
  EXPECT_TRUE(bin.unchanged());

  // The automatic loop finds the release again and leaves it.
  const size_t asked = rs.requests().size();
  setClockFile(clockFile, 270);
  ASSERT_TRUE(again.process().waitForLog(
      "auto-update: not installing " + kNext + ": it was rolled back (install it by hand to try it again)", 60s))
      << again.process().stderrText();
  const auto requests = rs.requests();
  ASSERT_EQ(requests.size(), asked + 1);
  EXPECT_EQ(requests.back().target, ReleaseServer::latestPath(kRepo));
  EXPECT_TRUE(bin.unchanged());
  EXPECT_EQ(json(api.get("/api/v1/system/update"))["history"].size(), 1u) << "a skipped release is no failure";
}

TEST_F(Update, AProgramFolderThatCannotBeWrittenRefusesTheUpdateAndNamesIt) {
  ReleaseServer rs;
  publish(rs, kNext, *nextArchive_);
  Installed bin;
  const std::string folder = fs::canonical(bin.dir.path()).string();
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  // Root may write into any folder: the server runs without the capability
  // that lets it, as a service user would.
  std::string program = bin.path;
  TempDir wrapper;
  if (::geteuid() == 0) {
    program = wrapper.writeFile("tolvern", "#!/bin/sh\nexec setpriv --bounding-set=-dac_override -- " + bin.path +
                                               " \"$@\"\n");
    ::chmod(program.c_str(), 0755);
  }
  Server s({.env = adminEnv({{"TOLVERN_UPDATE_SERVER", rs.url()}}), .program = program});
  ASSERT_TRUE(s.ready());
  Api api(s, cookie(signIn(s, kAdminEmail, kAdminPassword)));
  const std::string reason = "Tolvern can't replace itself: its folder " + folder +
                             " is not writable by the user it runs as. Make that folder writable, or install the new "
                             "release the way this one was installed (a package through its package manager).";
  auto st = json(api.get("/api/v1/system/update"));
  EXPECT_EQ(st["canInstall"], false);
  EXPECT_EQ(st["reason"], reason);
  EXPECT_EQ(st["latest"], kNext);
  auto refused = api.post("/api/v1/system/update", "{}");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json(refused)["error"], reason);
  EXPECT_TRUE(logShows(s, "update: not installing (running " + kCurrent + "): " + reason)) << s.process().stderrText();
  for (const auto& r : rs.requests()) EXPECT_EQ(r.target.find("/download/"), std::string::npos) << r.target;
  ::chmod(folder.c_str(), 0755);
  EXPECT_TRUE(bin.unchanged());
  EXPECT_FALSE(fs::exists(fs::path(s.dataDir()) / "bin")) << "nothing is installed into the data folder";
}

TEST_F(Update, RollbackByHandPutsThePreviousBinaryBack) {
  Installed bin;
  TempDir data, home;
  const std::string previous = bin.dir.file(".tolvern.previous");
  auto rollback = [&] { return run({"-rollback", "-data", data.path()}, baseEnv(home.path()), home.path(), 60s, bin.path); };
  auto r = rollback();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("rollback: there is no previous binary to go back to: " + previous +
                       " does not exist (an update installed by this program keeps one)"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(bin.unchanged());

  // As an update leaves them: the new version at the path, the old beside it.
  bin.dir.writeFile("tolvern", *nextBinary_);
  bin.dir.writeFile(".tolvern.previous", bin.bytes);
  ::chmod(previous.c_str(), 0755);
  {
    Server s({.env = adminEnv(), .dataDir = data.path(), .program = bin.path});
    ASSERT_TRUE(s.ready());
  }
  r = rollback();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("rollback: " + kCurrent + " is back at " + bin.path + " in place of " + kNext +
                       ", which is kept as " + previous + "; restart tolvern to run it"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(readFile(bin.path) == bin.bytes);
  EXPECT_TRUE(readFile(previous) == *nextBinary_);

  Server s({.env = adminEnv(), .dataDir = data.path(), .program = bin.path});
  ASSERT_TRUE(s.ready());
  Api api(s, cookie(signIn(s, kAdminEmail, kAdminPassword)));
  auto st = json(api.get("/api/v1/system/update"));
  EXPECT_EQ(st["current"], kCurrent);
  ASSERT_TRUE(st["rolledBack"].is_object()) << st.dump();
  EXPECT_EQ(st["rolledBack"]["from"], kNext);
  EXPECT_EQ(st["rolledBack"]["to"], kCurrent);
  EXPECT_EQ(st["rolledBack"]["reason"], "rolled back by hand (tolvern -rollback)");
  EXPECT_EQ(st["skipped"], kNext);
}

}  // namespace
}  // namespace e2e
