// Update control on its own, against a real release server on loopback: the
// file an update replaces, the reasons a build cannot install, the reuse of a
// check for 600 seconds on a clock the test moves, a check that fails, and an
// installation's refusal while one runs and its stored failure.
#include "tolvern/update/update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/release_server.h"
#include "support/temp_dir.h"
#include "support/temp_store.h"

namespace tolvern {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testsupport::TempDir;
using testsupport::TempStore;

TEST(UpdateTarget, TheExecutableWhenItsFolderIsWritableElseARefusalNamingTheFolder) {
  TempDir t;
  fs::create_directory(t.path / "real");
  std::ofstream(t.path / "real" / "tolvern") << "x";
  fs::create_symlink(t.path / "real" / "tolvern", t.path / "link");
  EXPECT_EQ(updateTargetFor((t.path / "link").string()), (t.path / "real" / "tolvern").string());
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path / "real"), fs::directory_iterator{}), 1)
      << "the write test leaves nothing behind";
  // A running executable whose file was replaced since it started (by a
  // package upgrade, say): the kernel's link names it with " (deleted)"
  // appended, and the file at its path is still the one to replace.
  fs::create_symlink((t.path / "real" / "tolvern").string() + " (deleted)", t.path / "replaced");
  EXPECT_EQ(updateTargetFor((t.path / "replaced").string()), (t.path / "real" / "tolvern").string());

  // A folder nobody may write to, root included: the update is refused,
  // naming the folder, and nothing is installed anywhere else (there was a
  // fallback into the data folder once).
  EXPECT_FALSE(writableDir("/proc/self"));
  const auto target = updateTargetFor("/proc/self/status");
  ASSERT_FALSE(target.has_value());
  EXPECT_EQ(target.error().kind, platform::ErrorKind::invalid);
  EXPECT_EQ(target.error().message,
            "Tolvern can't replace itself: its folder " + fs::canonical("/proc/self").string() +
                " is not writable by the user it runs as. Make that folder writable, or install the new release the "
                "way this one was installed (a package through its package manager).");
  const auto missing = updateTargetFor((t.path / "nothing").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message.rfind("Tolvern can't replace itself: finding the running executable: ", 0), 0u)
      << missing.error().message;
}

const platform::Clock kSystemClock;

TEST(Updates, ABuildThatCannotInstallSaysWhy) {
  struct Case {
    const char* version;
    const char* os;
    const char* reason;
  };
  const Case cases[] = {
      {"v0.1.4-dev", "", "This is a development build, so it does not update itself."},
      {"0.1.4", "", "This is a development build, so it does not update itself."},
      {"v0.1.4", "windows", "A running program can't be replaced on Windows. Download the new release and restart."},
  };
  for (const auto& c : cases) {
    testsupport::ReleaseServer server;
    server.publish("Marquil/tolvern", "v0.1.5", {});
    TempStore t;
    Updates u({.clock = kSystemClock,
               .store = *t,
               .version = c.version,
               .updateServer = server.url(),
               .dataDir = t.dir.path.string(),
               .os = c.os});
    auto s = u.status(false);
    EXPECT_EQ(s.current, c.version);
    EXPECT_FALSE(s.canInstall);
    EXPECT_EQ(s.reason, c.reason);
    auto applied = u.apply();
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error().kind, platform::ErrorKind::invalid);
    EXPECT_EQ(applied.error().message, c.reason);
    EXPECT_FALSE(u.status(false).running);
  }
}

TEST(Updates, ACheckIsReusedFor600SecondsUnlessFresh) {
  testsupport::ReleaseServer server;
  server.publish("Marquil/tolvern", "v0.1.5", {});
  std::atomic<int64_t> ahead{0};
  TempStore t;
  const platform::Clock clock([&] { return std::chrono::system_clock::now() + std::chrono::seconds(ahead.load()); });
  Updates u({.clock = clock,
             .store = *t,
             .version = "v0.1.4",
             .autoUpdate = true,
             .updateServer = server.url(),
             .dataDir = t.dir.path.string()});
  auto s = u.status(false);
  EXPECT_TRUE(s.canInstall);
  EXPECT_EQ(s.reason, "");
  EXPECT_TRUE(s.autoUpdate);
  EXPECT_EQ(s.latest, "v0.1.5");
  EXPECT_TRUE(s.newer);
  EXPECT_EQ(s.error, "");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/api/v1/repos/Marquil/tolvern/releases/latest");

  struct Step {
    int64_t ahead;
    bool fresh;
    size_t requests;
  };
  const Step steps[] = {{0, false, 1}, {300, false, 1}, {300, true, 2}, {850, false, 2}, {901, false, 3}, {901, true, 4}};
  for (const auto& step : steps) {
    ahead = step.ahead;
    EXPECT_EQ(u.status(step.fresh).latest, "v0.1.5");
    EXPECT_EQ(server.requests().size(), step.requests) << "at +" << step.ahead << (step.fresh ? " fresh" : "");
  }

  // A failed check is shown, not raised.
  server.answerLatest("Marquil/tolvern", {.status = "502 Bad Gateway"});
  s = u.status(true);
  EXPECT_EQ(s.error, "checking for a new release: " + server.url() +
                         "/api/v1/repos/Marquil/tolvern/releases/latest: 502 Bad Gateway");
  EXPECT_EQ(s.latest, "");
  EXPECT_FALSE(s.newer);
}

TEST(Updates, OneInstallationAtATimeAndItsFailureIsKept) {
  testsupport::ReleaseServer server;
  TempStore t;
  Updates u({.clock = kSystemClock,
             .store = *t,
             .version = "v0.1.4",
             .updateServer = server.url(),
             .dataDir = t.dir.path.string()});
  // The release has no archive for this platform: the pass fails after its
  // first report.
  server.publish("Marquil/tolvern", "v0.1.5", {{"SHA256SUMS", "x"}});
  ASSERT_TRUE(u.apply().has_value());
  UpdateStatus s;
  for (int i = 0; i < 500; ++i) {
    s = u.status(false);
    if (!s.running) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.failed, "release v0.1.5 has no tolvern_v0.1.5_" + vastra::selfupdate::withDefaults({}).OS + "_" +
                          vastra::selfupdate::withDefaults({}).Arch +
                          ".tar.gz with SHA256SUMS yet (it may still be building); will retry");
  EXPECT_EQ(s.stage, "failed");
  EXPECT_EQ(s.pct, 2);  // the unknown percent of the failure keeps the last one
  EXPECT_EQ(s.line, "Failed: " + s.failed);
  // Kept in the history, with the versions.
  ASSERT_EQ(s.history.size(), 1u);
  EXPECT_EQ(s.history[0].kind, "failed");
  EXPECT_EQ(s.history[0].from, "v0.1.4");
  EXPECT_EQ(s.history[0].to, "v0.1.5");
  EXPECT_EQ(s.history[0].reason, s.failed);

  // A release server that never answers holds the next pass in its check.
  server.answerLatest("Marquil/tolvern", {.hang = true});
  const size_t before = server.requests().size();
  ASSERT_TRUE(u.apply().has_value());
  for (int i = 0; i < 500 && server.requests().size() == before; ++i) std::this_thread::sleep_for(10ms);
  s = u.status(false);
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.failed, "");  // cleared for the new pass
  auto second = u.apply();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, platform::ErrorKind::conflict);
  EXPECT_EQ(second.error().message, "an update is already being installed");
  const size_t asked = server.requests().size();
  u.status(true);  // no check while installing
  EXPECT_EQ(server.requests().size(), asked);
}  // the destructor ends the hanging pass

}  // namespace
}  // namespace tolvern
