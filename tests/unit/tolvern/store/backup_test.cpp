// Tests of the database file as a whole (store/backup.h): the data folder's
// lock, a copy of the database taken while the store is open, the check of
// a file offered for restore, and the restore, which replaces nothing until
// its copy has passed and keeps what it replaces; and the batch of document
// writes that an import makes, which lands whole or not at all.
#include "tolvern/store/backup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/sqlite.h"
#include "support/temp_dir.h"
#include "support/temp_store.h"
#include "tolvern/store/store.h"

namespace tolvern {
namespace {

namespace fs = std::filesystem;
using testsupport::count;
using testsupport::texts;

constexpr int64_t kNow = 1798888888;  // 2027-01-02 11:21:28 UTC

std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The body of a document in the database of `dataDir`, opened as a server
// opens it; empty when there is none.
std::string bodyIn(const std::string& dataDir, const std::string& kind, const std::string& id) {
  auto store = OpenStore(dataDir, nullptr);
  if (!store) return "open failed: " + store.error().message;
  auto body = (*store)->getBody(kind, id);
  (void)(*store)->Close();
  return body ? *body : "";
}

TEST(DataFolderLock, OneProcessAtATimeAndNamedInTheRefusal) {
  testsupport::TempDir dir("tolvern-lock");
  auto held = lockDataFolder(dir.path.string());
  ASSERT_TRUE(held) << held.error().message;
  EXPECT_TRUE(fs::exists(lockPath(dir.path.string())));
  auto second = lockDataFolder(dir.path.string());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, platform::ErrorKind::conflict);
  EXPECT_EQ(second.error().message, "another tolvern process is using the data folder " + dir.path.string());
}

TEST(FileStamp, UTCInFileNames) {
  EXPECT_EQ(fileStamp(kNow), "20270102-112128");
  EXPECT_EQ(fileStamp(0), "19700101-000000");
}

TEST(BackupDatabase, CopiesTheOpenStoreAndReplacesTheDestinationWhole) {
  testsupport::TempStore live("tolvern-live");
  ASSERT_TRUE(live->putBody("monitor", "m1", R"({"id":"m1"})"));
  testsupport::TempDir out("tolvern-out");
  const std::string dest = out.file("copy.db");
  { std::ofstream(dest) << "an older copy"; }

  ASSERT_TRUE(backupDatabase(live.dir.path.string(), dest));
  // The open store goes on as before.
  ASSERT_TRUE(live->putBody("monitor", "m2", R"({"id":"m2"})"));
  EXPECT_EQ(filesIn(out.path), std::vector<std::string>{"copy.db"}) << "something was left beside the copy";
  EXPECT_TRUE(checkDatabaseFile(dest));
  // The copy opens as a data folder of its own.
  testsupport::TempDir restored("tolvern-restored");
  fs::copy_file(dest, databasePath(restored.path.string()));
  EXPECT_EQ(bodyIn(restored.path.string(), "monitor", "m1"), R"({"id":"m1"})");
  EXPECT_EQ(bodyIn(restored.path.string(), "monitor", "m2"), "");
}

TEST(BackupDatabase, Refusals) {
  testsupport::TempDir empty("tolvern-empty");
  auto none = backupDatabase(empty.path.string(), empty.file("copy.db"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, platform::ErrorKind::notFound);
  EXPECT_EQ(none.error().message, "no database in " + empty.path.string());
  EXPECT_FALSE(fs::exists(databasePath(empty.path.string()))) << "a copy created the database it copies";

  testsupport::TempStore live("tolvern-live");
  const std::string self = databasePath(live.dir.path.string());
  auto onto = backupDatabase(live.dir.path.string(), self);
  ASSERT_FALSE(onto);
  EXPECT_EQ(onto.error().message, self + " is the database itself");

  auto stopped = backupDatabase(live.dir.path.string(), live.dir.file("copy.db"), [] { return true; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "backup stopped");
  EXPECT_FALSE(fs::exists(live.dir.file("copy.db")));
  for (const auto& name : filesIn(live.dir.path)) EXPECT_EQ(name.find(".partial"), std::string::npos) << name;
}

// What a file offered for restore may be.
TEST(CheckDatabaseFile, OnlyASoundTolvernDatabasePasses) {
  testsupport::TempDir dir("tolvern-check");
  {
    testsupport::TempStore live("tolvern-live");
    ASSERT_TRUE(backupDatabase(live.dir.path.string(), dir.file("tolvern.db")));
  }
  {
    auto other = platform::sqlite::Pool::open({"file:" + dir.file("other.db"), 1, {}});
    ASSERT_TRUE(other);
    ASSERT_TRUE((*other)->execScript("CREATE TABLE docs (x); CREATE TABLE users (y);"));
  }
  { std::ofstream(dir.file("notes.txt")) << std::string(200, 'n'); }
  struct Case {
    const char* file;
    const char* error;  // empty: it passes
  };
  const Case cases[] = {
      {"tolvern.db", ""},
      {"other.db",
       "not a tolvern database: it has no table alerts, apikeys, checks, daily, events, hits, messages, mstate, "
       "sessions"},
      {"notes.txt", "file is not a database"},
  };
  for (const auto& c : cases) {
    auto checked = checkDatabaseFile(dir.file(c.file));
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(checked) << c.file << ": " << checked.error().message;
    } else {
      ASSERT_FALSE(checked) << c.file;
      EXPECT_EQ(checked.error().message, c.error) << c.file;
    }
  }
}

TEST(RestoreDatabase, KeepsTheReplacedDatabaseAndPutsTheCopyInPlace) {
  testsupport::TempDir backups("tolvern-backups");
  const std::string copy = backups.file("copy.db");
  testsupport::TempDir data("tolvern-data");
  const std::string dataDir = data.path.string();
  {
    auto store = OpenStore(dataDir, nullptr);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->putBody("website", "w1", "before"));
    ASSERT_TRUE(backupDatabase(dataDir, copy));
    ASSERT_TRUE((*store)->putBody("website", "w1", "after"));
    ASSERT_TRUE((*store)->Close());
  }
  auto restored = restoreDatabase(dataDir, copy, kNow);
  ASSERT_TRUE(restored) << restored.error().message;
  const std::string kept = databasePath(dataDir) + ".replaced-20270102-112128";
  EXPECT_EQ(restored->kept, kept);
  EXPECT_EQ(bodyIn(dataDir, "website", "w1"), "before");
  EXPECT_TRUE(checkDatabaseFile(kept));
  testsupport::TempDir look("tolvern-look");
  fs::copy_file(kept, databasePath(look.path.string()));
  EXPECT_EQ(bodyIn(look.path.string(), "website", "w1"), "after");
  EXPECT_TRUE(fs::exists(copy)) << "the offered file was moved, not copied";

  // A second restore in the same second keeps both replaced databases.
  auto again = restoreDatabase(dataDir, copy, kNow);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->kept, kept + "-2");
  EXPECT_TRUE(fs::exists(kept));
}

TEST(RestoreDatabase, IntoAFolderWithoutADatabase) {
  testsupport::TempStore live("tolvern-live");
  ASSERT_TRUE(live->putBody("policy", "p1", "{}"));
  testsupport::TempDir backups("tolvern-backups");
  ASSERT_TRUE(backupDatabase(live.dir.path.string(), backups.file("copy.db")));
  testsupport::TempDir root("tolvern-root");
  const std::string dataDir = (root.path / "new" / "data").string();
  auto restored = restoreDatabase(dataDir, backups.file("copy.db"), kNow);
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(restored->kept, "");
  EXPECT_EQ(bodyIn(dataDir, "policy", "p1"), "{}");
  EXPECT_EQ(fs::status(dataDir).permissions() & fs::perms::all, fs::perms::owner_all);
}

// Whatever is wrong with the offered file, the database stays as it was and
// nothing is left in the folder.
TEST(RestoreDatabase, ARefusedFileReplacesNothing) {
  testsupport::TempDir data("tolvern-data");
  const std::string dataDir = data.path.string();
  {
    auto store = OpenStore(dataDir, nullptr);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->putBody("website", "w1", "live"));
    ASSERT_TRUE((*store)->Close());
  }
  const auto before = filesIn(data.path);
  testsupport::TempDir offered("tolvern-offered");
  { std::ofstream(offered.file("notes.db")) << std::string(300, 'x'); }
  fs::copy_file(databasePath(dataDir), offered.file("logged.db"));
  { std::ofstream(offered.file("logged.db-wal")) << "writes that are not in the file"; }
  struct Case {
    std::string file;
    std::string error;
  };
  const Case cases[] = {
      {offered.file("missing.db"), offered.file("missing.db") + ": no such file or directory"},
      {offered.file("notes.db"), offered.file("notes.db") + ": file is not a database"},
      {offered.file("logged.db"), offered.file("logged.db") + " has a log beside it (" + offered.file("logged.db") +
                                      "-wal) with writes the file alone does not hold: take the copy with tolvern "
                                      "-backup"},
      {databasePath(dataDir), databasePath(dataDir) + " is the database of " + dataDir + " itself"},
  };
  for (const auto& c : cases) {
    auto restored = restoreDatabase(dataDir, c.file, kNow);
    ASSERT_FALSE(restored) << c.file;
    EXPECT_EQ(restored.error().message, c.error);
    EXPECT_EQ(filesIn(data.path), before) << c.file;
  }
  EXPECT_EQ(bodyIn(dataDir, "website", "w1"), "live");
}

TEST(PutBodies, AllOrNothingOnTheStoredBodies) {
  testsupport::TempStore st;
  ASSERT_TRUE(st->putBody("monitor", "a", "A1"));
  const auto version = st->docsVersion();
  // The second change expects a body that is no longer there: neither lands.
  auto refused = st->putBodies({{"monitor", "new", "N", std::nullopt}, {"monitor", "a", "A2", "A0"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, platform::ErrorKind::conflict);
  EXPECT_EQ(refused.error().message, "monitor a changed meanwhile");
  EXPECT_EQ(count(st->db(), "SELECT count(*) FROM docs"), 1);
  EXPECT_EQ(texts(st->db(), "SELECT body FROM docs WHERE id = 'a'"), std::vector<std::string>{"A1"});

  // A create expects no document: one that exists meanwhile refuses it.
  EXPECT_FALSE(st->putBodies({{"monitor", "a", "A2", std::nullopt}}));
  ASSERT_TRUE(st->putBodies({{"monitor", "new", "N", std::nullopt}, {"monitor", "a", "A2", "A1"}}));
  EXPECT_EQ(texts(st->db(), "SELECT body FROM docs ORDER BY id"), (std::vector<std::string>{"A2", "N"}));
  EXPECT_GT(st->docsVersion(), version) << "the monitor list would not be read again";
}

}  // namespace
}  // namespace tolvern
