// Trial starts and rollback on their own, with files in a temporary folder
// that stand for the binaries and a clock the test sets: what a start finds
// of a pending installation (a table of cases), what the start that serves
// then does for a new binary and for the old one back, how the status shows
// it, and the rollback by hand.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "support/release_server.h"
#include "support/temp_store.h"
#include "tolvern/update/update.h"

namespace tolvern {
namespace {

namespace fs = std::filesystem;
namespace su = vastra::selfupdate;
using Kind = StartCheck::Kind;

constexpr int64_t kHandedOver = 1700000000;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& content, mode_t mode = 0755) {
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

// A program folder with the old binary at the target and the new one beside
// it, a data folder, and the record of the installation from v0.1.4 to
// v0.1.5 handed over at kHandedOver.
struct Installation {
  testsupport::TempDir dir;
  std::string data = dir.file("data");
  std::string target = dir.file("tolvern");
  su::Pending record{"v0.1.4", "v0.1.5", target, su::trialPath(target), su::previousPath(target), kHandedOver, 0,
                     "", "manual"};
  Installation() {
    fs::create_directory(data);
    writeFile(target, "OLD");
    writeFile(record.trial, "NEW");
    write();
  }
  void write() const { ASSERT_TRUE(su::writePending(pendingPath(data), record).has_value()); }
  [[nodiscard]] std::optional<su::Pending> onDisk(const std::string& path) const {
    auto read = su::readPending(path);
    EXPECT_TRUE(read.has_value()) << read.error();
    return read ? *read : std::nullopt;
  }
};

TEST(PendingUpdate, WhatAStartFinds) {
  struct Case {
    const char* what;
    std::function<void(Installation&)> setUp;  // changes to the record, before the start
    const char* version;
    bool fromTrial;  // started from the trial copy, else from the target
    int64_t after;   // seconds since the hand-over
    Kind kind;
    std::string reason;
    bool pending;     // the record is still in place afterwards
    bool rolledBack;  // the record has been taken over
    int starts;       // the record's count of starts afterwards (when in place)
  };
  const auto set = [](auto change) { return std::function<void(Installation&)>(change); };
  const auto none = set([](Installation&) {});
  const Case cases[] = {
      {"the new binary's first start", none, "v0.1.5", true, 3, Kind::trial, "", true, false, 1},
      {"the new binary started again", set([](Installation& i) { i.record.starts = 1; }), "v0.1.5", true, 3,
       Kind::handOver, "v0.1.5 was started again before it served", true, false, 1},
      {"the new binary, too late", none, "v0.1.5", true, 120, Kind::handOver,
       "v0.1.5 did not serve within 120 seconds", true, false, 0},
      {"the old binary: the new one died before it started", none, "v0.1.4", false, 3, Kind::rolledBack,
       "v0.1.5 exited before it started", false, true, 0},
      {"the old binary: the new one died before it served", set([](Installation& i) { i.record.starts = 1; }),
       "v0.1.4", false, 3, Kind::rolledBack, "v0.1.5 exited before it served", false, true, 0},
      {"the old binary: the new one said why",
       set([](Installation& i) {
         i.record.starts = 1;
         i.record.failure = "v0.1.5 could not start: listen 127.0.0.1:1: address already in use";
       }),
       "v0.1.4", false, 3, Kind::rolledBack, "v0.1.5 could not start: listen 127.0.0.1:1: address already in use",
       false, true, 0},
      {"the old binary: the new one was stopped at the limit", set([](Installation& i) { i.record.starts = 1; }),
       "v0.1.4", false, 121, Kind::rolledBack, "v0.1.5 did not serve within 120 seconds", false, true, 0},
      {"the new binary in place", set([](Installation& i) { i.record.starts = 1; }), "v0.1.5", false, 30,
       Kind::confirmed, "", true, false, 1},
      {"another version put in place meanwhile", none, "v0.1.9", false, 3, Kind::none, "", false, false, 0},
      {"a record that does not read", set([](Installation& i) { writeFile(pendingPath(i.data), "{", 0600); }),
       "v0.1.4", false, 3, Kind::none, "", false, false, 0},
      {"no record", set([](Installation& i) { fs::remove(pendingPath(i.data)); }), "v0.1.4", false, 3, Kind::none,
       "", false, false, 0},
  };
  for (const auto& c : cases) {
    Installation i;
    c.setUp(i);
    if (fs::exists(pendingPath(i.data)) && readAll(pendingPath(i.data)) != "{") i.write();
    const std::string exe = c.fromTrial ? i.record.trial : i.target;
    StartCheck found = checkPendingUpdate(i.data, c.version, exe, kHandedOver + c.after);
    EXPECT_EQ(found.kind, c.kind) << c.what;
    EXPECT_EQ(found.reason, c.reason) << c.what;
    auto pending = i.onDisk(pendingPath(i.data));
    EXPECT_EQ(pending.has_value(), c.pending) << c.what;
    if (pending) {
      EXPECT_EQ(pending->starts, c.starts) << c.what;
    }
    EXPECT_EQ(fs::exists(rolledBackPath(i.data)), c.rolledBack) << c.what;
    if (c.kind != Kind::none) {
      EXPECT_EQ(found.record.to, "v0.1.5") << c.what;
    }
    // A start never touches the binaries; only the start that serves does.
    EXPECT_EQ(readAll(i.target), "OLD") << c.what;
    EXPECT_EQ(readAll(i.record.trial), "NEW") << c.what;
  }
}

TEST(PendingUpdate, ARollbackTakenOverByAStartThatNeverServedIsFoundAgain) {
  Installation i;
  notePendingFailure(i.data, "v0.1.5 could not be started: exec " + i.record.trial + ": permission denied");
  const auto first = checkPendingUpdate(i.data, "v0.1.4", i.target, kHandedOver + 1);
  ASSERT_EQ(first.kind, Kind::rolledBack);
  // That start died before it served; the next one finds the same.
  const auto second = checkPendingUpdate(i.data, "v0.1.4", i.target, kHandedOver + 60);
  EXPECT_EQ(second.kind, Kind::rolledBack);
  EXPECT_EQ(second.reason, "v0.1.5 could not be started: exec " + i.record.trial + ": permission denied");
  EXPECT_EQ(second.record.from, "v0.1.4");
}

// An update area for the binary of `version`, on a release server that
// offers nothing newer.
struct Area {
  testsupport::ReleaseServer releases;
  testsupport::TempStore store;
  testsupport::FakeClock clock{kHandedOver + 10};
  Updates updates;
  Area(const std::string& version, const std::string& data)
      : updates({.clock = clock, .store = *store, .version = version, .updateServer = releases.url(), .dataDir = data}) {
    releases.publish("Marquil/tolvern", "v0.1.5", {});
  }
};

TEST(Updates, ANewBinaryThatServesTakesTheOldOnesPlace) {
  Installation i;
  const auto found = checkPendingUpdate(i.data, "v0.1.5", i.record.trial, kHandedOver + 3);
  ASSERT_EQ(found.kind, Kind::trial);
  Area a("v0.1.5", i.data);
  a.updates.settleStart(found);
  EXPECT_EQ(readAll(i.target), "NEW");
  EXPECT_EQ(readAll(i.record.previous), "OLD");
  EXPECT_FALSE(fs::exists(i.record.trial));
  EXPECT_FALSE(fs::exists(pendingPath(i.data)));
  auto s = a.updates.status(false);
  ASSERT_EQ(s.history.size(), 1u);
  EXPECT_EQ(platform::json::encode(platform::json::Ordered(s.history[0])),
            R"j({"time":1700000010,"kind":"installed","from":"v0.1.4","to":"v0.1.5","reason":"installed on request"})j");
  EXPECT_FALSE(s.rolledBack.has_value());
  EXPECT_EQ(s.skipped, "");

  // The same start found once more (the process died after the promotion,
  // before the record went): the record is removed, the binaries stay.
  Installation j;
  j.record.starts = 1;
  j.record.trigger = "automatic";
  j.write();
  fs::rename(j.record.trial, j.target);
  const auto again = checkPendingUpdate(j.data, "v0.1.5", j.target, kHandedOver + 30);
  ASSERT_EQ(again.kind, Kind::confirmed);
  Area b("v0.1.5", j.data);
  b.updates.settleStart(again);
  EXPECT_FALSE(fs::exists(pendingPath(j.data)));
  EXPECT_EQ(readAll(j.target), "NEW");
  ASSERT_EQ(b.updates.history().last().size(), 1u);
  EXPECT_EQ(b.updates.history().last()[0].reason, "installed by the automatic update");
}

TEST(Updates, TheOldBinaryBackKeepsTheRollbackAndShowsIt) {
  Installation i;
  i.record.starts = 1;
  i.write();
  const auto found = checkPendingUpdate(i.data, "v0.1.4", i.target, kHandedOver + 5);
  ASSERT_EQ(found.kind, Kind::rolledBack);
  Area a("v0.1.4", i.data);
  a.updates.settleStart(found);
  EXPECT_EQ(readAll(i.target), "OLD");
  EXPECT_FALSE(fs::exists(i.record.trial)) << "the failed binary is not kept";
  EXPECT_FALSE(fs::exists(rolledBackPath(i.data)));
  EXPECT_FALSE(fs::exists(pendingPath(i.data)));

  auto s = a.updates.status(false);
  ASSERT_TRUE(s.rolledBack.has_value());
  EXPECT_EQ(platform::json::encode(platform::json::Ordered(*s.rolledBack)),
            R"j({"time":1700000010,"kind":"rolled back","from":"v0.1.5","to":"v0.1.4","reason":"v0.1.5 exited before it served"})j");
  EXPECT_EQ(s.skipped, "v0.1.5");
  EXPECT_EQ(s.latest, "v0.1.5");
  EXPECT_TRUE(s.newer) << "a manual installation may still choose it";
  EXPECT_TRUE(s.canInstall);
  const std::string body = platform::json::encode(platform::json::Ordered(s));
  EXPECT_NE(body.find(R"("failed":"","rolledBack":{"time":1700000010,"kind":"rolled back")"), std::string::npos)
      << body;

  // Once something newer happened the rollback is history; the version stays
  // skipped.
  ASSERT_TRUE(a.updates.history().add({kHandedOver + 20, "installed", "v0.1.4", "v0.1.6", "installed on request"}));
  s = a.updates.status(false);
  EXPECT_FALSE(s.rolledBack.has_value());
  EXPECT_EQ(s.skipped, "v0.1.5");
  EXPECT_EQ(s.history.size(), 2u);
}

TEST(RollBack, ThePreviousBinaryChangesPlacesWithTheRunningOne) {
  struct Case {
    const char* what;
    const char* previous;  // the previous binary's content; null: none
    std::string error;     // {P}: the previous binary's path
  };
  const Case cases[] = {
      {"a previous binary that runs", "#!/bin/sh\necho tolvern v0.1.3\n", ""},
      {"none", nullptr,
       "there is no previous binary to go back to: {P} does not exist (an update installed by this program keeps one)"},
      {"one that does not run", "#!/bin/sh\nexit 3\n", "the previous binary {P} does not run (exit status 3), so it stays where it is"},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    const std::string exe = dir.file("tolvern");
    const std::string previous = su::previousPath(exe);
    writeFile(exe, "RUNNING");
    if (c.previous) writeFile(previous, c.previous);
    auto done = RollBack(exe, "v0.1.4");
    if (c.error.empty()) {
      ASSERT_TRUE(done.has_value()) << c.what << ": " << done.error().message;
      EXPECT_EQ(done->target, exe);
      EXPECT_EQ(done->from, "v0.1.4");
      EXPECT_EQ(done->to, "v0.1.3");
      EXPECT_EQ(readAll(exe), c.previous) << c.what;
      EXPECT_EQ(readAll(previous), "RUNNING") << c.what;
    } else {
      ASSERT_FALSE(done.has_value()) << c.what;
      std::string want = c.error;
      want.replace(want.find("{P}"), 3, previous);
      EXPECT_EQ(done.error().message, want) << c.what;
      EXPECT_EQ(readAll(exe), "RUNNING") << c.what;
    }
  }
}

}  // namespace
}  // namespace tolvern
