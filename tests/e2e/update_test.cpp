// Self-update end to end: a server running from a copy of the executable in
// a folder of its own, a release server on loopback offering a second build
// of the real executable with the next version compiled in. The update is
// installed on request and by the automatic loop (its start delay passed on
// the clock setting), the process restarts in place and answers with the new
// version; a bad release or a release server over plain http elsewhere leaves
// the running file as it was, byte for byte.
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

}  // namespace
}  // namespace e2e
