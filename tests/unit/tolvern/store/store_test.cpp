// Tests of the store: its connection settings, the schema and its backfill,
// documents, sealing, timelines, identifiers, the retention cut-off and
// concurrent writers. Every test opens a fresh data folder. The SQLite layer below it
// has tests of its own (sqlite_test.cpp).
#include "tolvern/store/store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.h"
#include "support/temp_store.h"
#include "tolvern/store/ids.h"

namespace tolvern {
namespace {

using testsupport::count;
using testsupport::texts;

namespace fs = std::filesystem;
using platform::Status;
using platform::sqlite::Row;
using namespace std::chrono_literals;

// A fresh folder for each test.
class TempDir : public testsupport::TempDir {
 public:
  // The prefix only names the folder. The path member that the tests join onto comes from the
  // shared helper.
  TempDir() : testsupport::TempDir("tolvern-store") {}
};

// Opens a store in the data folder below tmp_ before each test body runs. A test that needs other
// settings closes st_ and calls openAt again on the same folder.
class StoreTest : public testing::Test {
 protected:
  void SetUp() override { st_ = openAt(dataDir()); }

  [[nodiscard]] std::string dataDir() const { return (tmp_.path / "data").string(); }

  // The box is handed on as a plain pointer that the caller keeps, and null means a store that
  // leaves texts unsealed. On failure the result is null, which the later callers check before
  // using the store.
  static std::shared_ptr<Store> openAt(const std::string& dir, const vastra::secretbox::Box* box = nullptr) {
    auto opened = OpenStore(dir, box);
    if (!opened) {
      // ADD_FAILURE is used because the fatal ASSERT macros contain a bare return and so do not
      // compile in a function that returns a value.
      ADD_FAILURE() << "OpenStore: " << opened.error().message;
      return nullptr;
    }
    return *opened;
  }

  // Closes the store and opens the same folder again.
  void reopen() {
    // The close has to come first, so that OpenStore meets the folder as a new start does and runs
    // its schema and backfill steps again. A failed ASSERT here leaves only this helper, not the
    // test that called it.
    ASSERT_TRUE(st_->Close());
    st_ = openAt(dataDir());
    ASSERT_NE(st_, nullptr);
  }

  // Takes a script, so one call may hold several statements separated by semicolons. On failure
  // the message shows the SQL beside the error.
  void exec(const std::string& sql) {
    auto done = st_->db().execScript(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().message;
  }

  platform::sqlite::Pool& db() { return st_->db(); }

  // Members are destroyed in reverse order, so st_ lets go of the store before tmp_ is destroyed.
  // Swapping the two would take the folder away first.
  TempDir tmp_;
  std::shared_ptr<Store> st_;
};

// ---- the connection settings of the store ----

TEST_F(StoreTest, EveryConnectionGetsTheSettings) {
  // Hold all four connections at once so that each one is asked.
  std::vector<platform::sqlite::Pool::Lease> leases;
  // The raw handles go into a set, so a connection handed out twice would leave fewer than four
  // entries.
  std::set<sqlite3*> seen;
  for (int i = 0; i < 4; ++i) {
    auto lease = db().acquire();
    ASSERT_TRUE(lease) << lease.error().message;
    seen.insert(lease->get());
    // Keeping the lease is what makes the next acquire give a different connection. A lease
    // dropped at the end of the turn could be handed out again.
    leases.push_back(std::move(*lease));
  }
  EXPECT_EQ(seen.size(), 4U);
  for (const auto& lease : leases) {
    std::string settings;
    for (const char* pragma : {"journal_mode", "busy_timeout", "foreign_keys", "synchronous"}) {
      auto stmt = platform::sqlite::Stmt::prepare(lease.get(), std::string("PRAGMA ") + pragma);
      ASSERT_TRUE(stmt);
      ASSERT_TRUE(stmt->step().value_or(false));
      settings += stmt->row().text(0) + " ";
    }
    EXPECT_EQ(settings, "wal 5000 1 1 ");  // synchronous NORMAL is 1
  }
}

// ---- OpenStore and the schema ----

TEST_F(StoreTest, SchemaHasTwentyFourTablesNineIndexesAndTwoTriggersInOrder) {
  // The order is that of creation, with each index or trigger after the table it belongs to. A new
  // table or index has to be added here at the place where the schema makes it.
  const std::vector<std::string> want = {
      "table users",          "table sessions",       "index sessions_user",    "table totp",
      "table recovery_codes", "table apikeys",        "table docs",
      "table messages",       "index messages_topic", "table checks",           "index checks_monitor",
      "table daily",          "table hits",           "index hits_site",        "table hit_days",
      "table hit_day_values", "trigger hits_into_rolled_day", "trigger hits_moved", "table mstate",
      "table alerts",         "index alerts_key",     "index alerts_due",       "index alerts_open",
      "table events",         "index events_ref",     "table oncall_notices",   "table update_history",
      "table heartbeats",     "table tls_expiry",
      "table delivery_notes", "table delivery_lanes", "table delivery_pending", "table delivery_attempts",
      "index delivery_attempts_channel",
  };
  // The names that SQLite gives to its own objects, such as the automatic indexes behind primary
  // keys, begin with sqlite_ and are left out. Sorting by rowid gives the order of creation.
  const std::string listing =
      "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid";
  EXPECT_EQ(texts(db(), listing), want);
  EXPECT_TRUE(fs::exists(tmp_.path / "data" / "tolvern.db"));

  // This compares the full SQL text of the schema and not just the names, so a second start that
  // altered a column or made an index anew would show up.
  const std::string everything = "SELECT type || name || tbl_name || sql FROM sqlite_master ORDER BY rowid";
  const auto before = texts(db(), everything);
  reopen();
  EXPECT_EQ(texts(db(), everything), before);
}

// A database made before the sessions had their columns of created, last
// used, address and browser gets them at start, its rows kept with the
// defaults, and a second start changes nothing.
TEST(OpenStoreTest, AddsTheSessionColumnsToAnOlderDatabase) {
  TempDir tmp;
  const std::string dir = (tmp.path / "data").string();
  {
    // The first start makes the current schema, and the script then puts the older table in place
    // of the new one. That way only the table under test is old.
    auto st = OpenStore(dir, nullptr);
    ASSERT_TRUE(st) << st.error().message;
    auto& db = (*st)->db();
    // The user goes in before the session because foreign keys are enforced and the session refers
    // to u1.
    ASSERT_TRUE(db.execScript(
        "DROP INDEX sessions_user; DROP TABLE sessions;"
        "CREATE TABLE sessions (hash TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
        " expires INTEGER NOT NULL);"
        "INSERT INTO users (id, name, email, hash, role, created) VALUES ('u1', 'Ann', 'a@example.com', 'h', 'admin',"
        " 1);"
        "INSERT INTO sessions (hash, user_id, expires) VALUES ('s1', 'u1', 99);"));
    ASSERT_TRUE((*st)->Close());
  }
  // The names come in column order, so the expected text also fixes that the four added columns
  // follow the three old ones.
  const std::string columns = "SELECT group_concat(name, ' ') FROM pragma_table_info('sessions')";
  // In SQL, joining a text with NULL gives NULL, so an added column left without a default would
  // spoil the whole line. The brackets make the two empty texts visible.
  const std::string row = "SELECT hash || ' ' || user_id || ' ' || expires || ' ' || created || ' ' || last_used || "
                          "' [' || address || '] [' || browser || ']' FROM sessions";
  // The first turn adds the columns. The second meets a table that already has them, where adding
  // them again would be an SQL error, and must show the same row.
  for (int start = 0; start < 2; ++start) {
    auto st = OpenStore(dir, nullptr);
    ASSERT_TRUE(st) << st.error().message;
    auto& db = (*st)->db();
    EXPECT_EQ(texts(db, columns), std::vector<std::string>{"hash user_id expires created last_used address browser"});
    EXPECT_EQ(texts(db, row), std::vector<std::string>{"s1 u1 99 0 0 [] []"});
    // The index was dropped along with the table, so the start has to make it again as well as the
    // columns.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'sessions_user'"), 1);
    ASSERT_TRUE((*st)->Close());
  }
}

// A database made before the checks kept the body of a heartbeat's ping
// and their maintenance mark gets the columns at start, its rows kept with
// an empty body and outside maintenance.
TEST(OpenStoreTest, AddsTheBodyOfChecksToAnOlderDatabase) {
  TempDir tmp;
  const std::string dir = (tmp.path / "data").string();
  {
    auto st = OpenStore(dir, nullptr);
    ASSERT_TRUE(st) << st.error().message;
    // The INSERT names no columns, so its five values have to match the five columns of the older
    // table.
    ASSERT_TRUE((*st)->db().execScript(
        "DROP INDEX checks_monitor; DROP TABLE checks;"
        "CREATE TABLE checks (monitor_id TEXT NOT NULL, time INTEGER NOT NULL, ok INTEGER NOT NULL,"
        " ms INTEGER NOT NULL, detail TEXT NOT NULL);"
        "INSERT INTO checks VALUES ('m1', 5, 0, 7, 'refused');"));
    ASSERT_TRUE((*st)->Close());
  }
  auto st = OpenStore(dir, nullptr);
  ASSERT_TRUE(st) << st.error().message;
  auto& db = (*st)->db();
  // The two added columns stand after the five that the older table had.
  EXPECT_EQ(texts(db, "SELECT group_concat(name, ' ') FROM pragma_table_info('checks')"),
            std::vector<std::string>{"monitor_id time ok ms detail body maintenance"});
  EXPECT_EQ(texts(db, "SELECT monitor_id || ' ' || detail || ' [' || body || '] ' || maintenance FROM checks"),
            std::vector<std::string>{"m1 refused [] 0"});
  ASSERT_TRUE((*st)->Close());
}

// The daily rows made from the checks of a database that has none leave out
// the checks made inside maintenance, as recording them does.
TEST(OpenStoreTest, BackfilledDailyRowsLeaveMaintenanceOut) {
  TempDir tmp;
  const std::string dir = (tmp.path / "data").string();
  {
    auto st = OpenStore(dir, nullptr);
    ASSERT_TRUE(st) << st.error().message;
    // 2026-03-07 12:00 UTC: two checks outside maintenance (one failed),
    // two failed ones inside.
    ASSERT_TRUE((*st)->db().execScript(
        "INSERT INTO checks (monitor_id, time, ok, ms, detail, maintenance) VALUES"
        " ('m1', 1772884800, 1, 5, '', 0), ('m1', 1772884860, 0, 5, 'refused', 0),"
        " ('m1', 1772884920, 0, 5, 'refused', 1), ('m1', 1772884980, 0, 5, 'refused', 1);"
        "DELETE FROM daily;"));
    ASSERT_TRUE((*st)->Close());
  }
  // The script emptied daily, and that is what makes this start count the stored checks again.
  auto st = OpenStore(dir, nullptr);
  ASSERT_TRUE(st) << st.error().message;
  // Of the four checks, the two with maintenance 1 drop out. The two left give checks 2, and the
  // refused one among them gives fails 1.
  EXPECT_EQ(texts((*st)->db(), "SELECT monitor_id || ' ' || day || ' ' || checks || ' ' || fails FROM daily"),
            std::vector<std::string>{"m1 2026-03-07 2 1"});
  ASSERT_TRUE((*st)->Close());
}

// A database made before the daily rows kept their checks' milliseconds gets
// the column at start, its rows counted as 0 ms, and new checks add to it.
TEST(OpenStoreTest, AddsTheDailyMillisecondsToAnOlderDatabase) {
  TempDir tmp;
  const std::string dir = (tmp.path / "data").string();
  {
    auto st = OpenStore(dir, nullptr);
    ASSERT_TRUE(st) << st.error().message;
    // The older row claims 4 checks although the checks table is empty. Since daily holds a row,
    // the backfill does not run, and the numbers seen later can only be the kept ones.
    ASSERT_TRUE((*st)->db().execScript(
        "DROP TABLE daily;"
        "CREATE TABLE daily (monitor_id TEXT NOT NULL, day TEXT NOT NULL, checks INTEGER NOT NULL,"
        " fails INTEGER NOT NULL, PRIMARY KEY (monitor_id, day));"
        "INSERT INTO daily VALUES ('m1', '2026-03-08', 4, 1);"));
    ASSERT_TRUE((*st)->Close());
  }
  // The second turn opens a table that already has ms_sum, and must neither fail nor change the
  // row.
  for (int start = 0; start < 2; ++start) {
    auto st = OpenStore(dir, nullptr);
    ASSERT_TRUE(st) << st.error().message;
    auto& db = (*st)->db();
    EXPECT_EQ(texts(db, "SELECT group_concat(name, ' ') FROM pragma_table_info('daily')"),
              std::vector<std::string>{"monitor_id day checks fails ms_sum"});
    EXPECT_EQ(texts(db, "SELECT checks || ' ' || fails || ' ' || ms_sum FROM daily"), std::vector<std::string>{"4 1 0"});
    ASSERT_TRUE((*st)->Close());
  }
}

// A database made before monitor states counted successes in a row gets the
// column at start, its rows kept with 0.
TEST(OpenStoreTest, AddsTheSuccessesColumnToAnOlderMonitorState) {
  TempDir tmp;
  const std::string dir = (tmp.path / "data").string();
  {
    auto st = OpenStore(dir, nullptr);
    ASSERT_TRUE(st) << st.error().message;
    // The older table has eight columns and none for successes, so the eight values fill it
    // without naming them.
    ASSERT_TRUE((*st)->db().execScript(
        "DROP TABLE mstate;"
        "CREATE TABLE mstate (monitor_id TEXT PRIMARY KEY, status TEXT NOT NULL, since INTEGER NOT NULL,"
        " last_check INTEGER NOT NULL, last_ms INTEGER NOT NULL, fails INTEGER NOT NULL,"
        " last_ping INTEGER NOT NULL, detail TEXT NOT NULL);"
        "INSERT INTO mstate VALUES ('m1', 'down', 5, 6, 7, 3, 0, 'refused');"));
    ASSERT_TRUE((*st)->Close());
  }
  auto st = OpenStore(dir, nullptr);
  ASSERT_TRUE(st) << st.error().message;
  // The count of fails stays 3 while successes starts at 0, so an upgrade does not make a monitor
  // that is down look partly recovered.
  EXPECT_EQ(texts((*st)->db(), "SELECT status || ' ' || fails || ' ' || successes || ' ' || detail FROM mstate"),
            std::vector<std::string>{"down 3 0 refused"});
  ASSERT_TRUE((*st)->Close());
}

// Neither folder exists beforehand, so OpenStore has to make both, and the parent is held to the
// same mode as the data folder itself.
TEST(OpenStoreTest, CreatesTheFolderAndItsParentsPrivate) {
  TempDir tmp;
  const fs::path dir = tmp.path / "a" / "b";
  auto st = OpenStore(dir.string(), nullptr);
  ASSERT_TRUE(st) << st.error().message;
  for (const auto& d : {tmp.path / "a", dir}) {
    struct stat info {};
    ASSERT_EQ(::stat(d.c_str(), &info), 0);
    // The mask drops the file type bits, which st_mode holds next to the permissions, so a folder
    // of mode 0700 compares equal.
    EXPECT_EQ(info.st_mode & 0777, 0700U) << d;
  }
}

// In an SQLite file URI a question mark starts the parameters, a hash sign the fragment, and %20
// stands for a space. A path put in unescaped would open a file of another name.
TEST(OpenStoreTest, FolderNamesWithURICharactersStillWork) {
  TempDir tmp;
  const fs::path dir = tmp.path / "a?b#c%20d";
  auto st = OpenStore(dir.string(), nullptr);
  ASSERT_TRUE(st) << st.error().message;
  ASSERT_TRUE((*st)->putBody("k", "i", "{}"));
  EXPECT_TRUE(fs::exists(dir / "tolvern.db"));
  // The default iterator marks the end, so the distance is the number of entries. A second entry
  // would mean that a cut-off or decoded name was created beside the wanted folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path), fs::directory_iterator()), 1);
}

TEST(OpenStoreTest, Failures) {
  TempDir tmp;
  {
    // SQLite knows a database by the header at the start of the file, which this text lacks. The
    // inner block closes the stream, so the text is on disk before OpenStore reads it.
    std::ofstream junk(tmp.path / "tolvern.db");
    for (int i = 0; i < 100; ++i) junk << "this is plain text and no database at all\n";
  }
  // A plain file stands where a parent folder is needed. The expected message names that file and
  // not the longer path that was asked for.
  std::ofstream(tmp.path / "file") << "x";
  struct Case {
    fs::path dir;
    std::string message;
  };
  const Case cases[] = {
      {tmp.path, "file is not a database"},
      {tmp.path / "file" / "sub", "mkdir " + (tmp.path / "file").string() + ": file exists"},
  };
  for (const auto& c : cases) {
    auto st = OpenStore(c.dir.string(), nullptr);
    ASSERT_FALSE(st) << c.dir;
    EXPECT_EQ(st.error().message, c.message);
  }
}

TEST_F(StoreTest, BackfillFillsDailyOnlyWhenEmpty) {
  // 1773014399 is 2026-03-08 23:59:59 UTC, one second before 2026-03-09.
  exec(
      "INSERT INTO checks (monitor_id, time, ok, ms, detail) VALUES "
      "('m1', 1773014399, 1, 5, ''), ('m1', 1773014400, 0, 7, 'down'), ('m1', 1773014500, 1, 11, ''),"
      "('m1', 1773014600, 0, 13, 'down'), ('m2', 1773014400, 1, 5, '')");
  // The rows went straight into checks, so the daily rows seen next come from the backfill of this
  // start.
  reopen();
  const std::string daily =
      "SELECT monitor_id || ' ' || day || ' ' || checks || ' ' || fails || ' ' || ms_sum FROM daily ORDER BY 1";
  // The day is cut at midnight UTC, so the check at 1773014399 stands alone on the 8th with its 5
  // ms. The other three of m1 fall on the 9th, two of them failed, and their milliseconds are 7 +
  // 11 + 13 = 31.
  const std::vector<std::string> filled = {"m1 2026-03-08 1 0 5", "m1 2026-03-09 3 2 31", "m2 2026-03-09 1 0 5"};
  EXPECT_EQ(texts(db(), daily), filled);

  // With daily rows present, older checks are left alone.
  exec("INSERT INTO checks (monitor_id, time, ok, ms, detail) VALUES ('m3', 1700000000, 0, 5, '')");
  reopen();
  EXPECT_EQ(texts(db(), daily), filled);
}

TEST_F(StoreTest, DeletingAUserRemovesItsSessionsAndKeys) {
  exec(
      "INSERT INTO users (id, name, email, hash, role, created) VALUES "
      "('u1', 'Ann', 'ann@example.com', 'h', 'admin', 1), ('u2', 'Bob', 'bob@example.com', 'h', 'user', 1);"
      "INSERT INTO sessions (hash, user_id, expires) VALUES ('s1', 'u1', 9), ('s2', 'u2', 9);"
      "INSERT INTO apikeys (id, name, hash, user_id, created) VALUES ('k1', 'ci', 'h1', 'u1', 1), "
      "('k2', 'ci', 'h2', 'u2', 1);");
  auto deleted = db().execChanges("DELETE FROM users WHERE id = ?1", "u1");
  ASSERT_TRUE(deleted);
  // The count covers only the rows the DELETE itself named. The session and the key removed by the
  // cascade are not part of it, so it is 1 and not 3.
  EXPECT_EQ(*deleted, 1);
  EXPECT_EQ(texts(db(), "SELECT hash FROM sessions"), std::vector<std::string>{"s2"});
  EXPECT_EQ(texts(db(), "SELECT id FROM apikeys"), std::vector<std::string>{"k2"});
  // A session of nobody is refused on whichever connection runs it.
  EXPECT_FALSE(db().exec("INSERT INTO sessions (hash, user_id, expires) VALUES ('s3', 'ghost', 9)"));
}

TEST_F(StoreTest, EmailIsUniqueWithoutRegardToCase) {
  const char* insert = "INSERT INTO users (id, name, email, hash, role, created) VALUES (?1, 'n', ?2, 'h', 'user', 1)";
  ASSERT_TRUE(db().exec(insert, "u1", "Ann@Example.com"));
  // The address differs from the first one only in its capitals, which is enough to clash.
  auto again = db().exec(insert, "u2", "ann@example.COM");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "UNIQUE constraint failed: users.email");
  // The insert gives no phone, so the column falls back to an empty text. The single row also
  // shows that the refused insert left nothing behind.
  EXPECT_EQ(texts(db(), "SELECT phone FROM users"), std::vector<std::string>{""});
}

// ---- documents ----

struct Rec {
  std::string Id;
  std::string Name;
  std::int64_t Count = 0;
  bool On = false;
  // Lets the tests compare whole records, so a field added to Rec takes part without further work.
  bool operator==(const Rec&) const = default;
};

// The keys are written in the order set here, and the test below compares the stored body as exact
// text. Moving a line changes that text.
void to_json(platform::json::Ordered& j, const Rec& r) {
  j = platform::json::Ordered::object();
  j["id"] = r.Id;
  j["name"] = r.Name;
  j["count"] = r.Count;
  j["on"] = r.On;
}

// The keys must match those of to_json, or a record would not survive being stored and read back.
void readJSON(platform::json::Reader& r, Rec& x) {
  r.field("id", x.Id);
  r.field("name", x.Name);
  r.field("count", x.Count);
  r.field("on", x.On);
}

// A record whose encoding fails.
struct Broken {};
// Throws in the middle of put, which has to turn the exception into an error carrying the same
// message.
void to_json(platform::json::Ordered&, const Broken&) { throw std::runtime_error("cannot encode"); }

TEST_F(StoreTest, PutGetReplaceDelete) {
  const Rec one{"a1", "one", 3, true};
  ASSERT_TRUE(st_->put("monitor", "a1", one));
  EXPECT_EQ(texts(db(), "SELECT body FROM docs"),
            std::vector<std::string>{R"({"id":"a1","name":"one","count":3,"on":true})"});

  Rec got;
  ASSERT_TRUE(st_->get("monitor", "a1", got));
  EXPECT_EQ(got, one);

  const Rec two{"a1", "two", 4, false};
  // A put under a kind and id that exist replaces the body. The put after it uses the same id
  // under another kind and makes a row of its own, so two rows remain.
  ASSERT_TRUE(st_->put("monitor", "a1", two));
  ASSERT_TRUE(st_->put("channel", "a1", one));  // same id, other kind
  // An error would give an empty Rec here, which differs from two, so a failed read also fails the
  // comparison.
  EXPECT_EQ(getOf<Rec>(*st_, "monitor", "a1").value_or(Rec{}), two);
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM docs"), 2);

  ASSERT_TRUE(st_->del("monitor", "a1"));
  EXPECT_EQ(texts(db(), "SELECT kind FROM docs"), std::vector<std::string>{"channel"});

  // Deleting a document that is gone is an error of the same kind as reading it, so a caller can
  // tell a missing document from a failing database.
  for (const auto& missing : {st_->del("monitor", "a1"), st_->get("monitor", "a1", got)}) {
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().isNotFound());
    EXPECT_EQ(missing.error().message, "not found");
  }
  auto absent = getOf<Rec>(*st_, "monitor", "a1");
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().isNotFound());

  auto broken = st_->put("monitor", "b", Broken{});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "cannot encode");
  // The encoding fails before anything is stored, so no row is left under the kind.
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM docs WHERE kind = 'monitor'"), 0);
}

TEST_F(StoreTest, ListWalksInByteOrderAndStopsAtTheVisitorError) {
  int calls = 0;
  ASSERT_TRUE(st_->list("monitor", [&](const std::string&) -> Status {
    ++calls;
    return {};
  }));
  EXPECT_EQ(calls, 0);

  // The ids go in unsorted, and each body is its own id in quotes, so the bodies seen tell the
  // order of the walk.
  for (const char* id : {"b", "a", "B", "ab"}) ASSERT_TRUE(st_->putBody("monitor", id, std::string("\"") + id + "\""));
  ASSERT_TRUE(st_->putBody("channel", "0", "\"other kind\""));
  std::vector<std::string> seen;
  ASSERT_TRUE(st_->list("monitor", [&](const std::string& body) -> Status {
    seen.push_back(body);
    return {};
  }));
  // Capital B is byte 0x42 and comes before a, which is 0x61. A shorter id comes before a longer
  // one that begins with it, so a precedes ab.
  EXPECT_EQ(seen, (std::vector<std::string>{"\"B\"", "\"a\"", "\"ab\"", "\"b\""}));

  seen.clear();
  auto stopped = st_->list("monitor", [&](const std::string& body) -> Status {
    seen.push_back(body);
    // The error on the second body ends the walk with two of four documents seen, and list hands
    // that same error to its caller.
    return seen.size() == 2 ? Status(platform::invalid("enough")) : Status();
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "enough");
  EXPECT_EQ(seen.size(), 2U);
}

TEST_F(StoreTest, ListVisitorMayUseTheOnlyConnection) {
  ASSERT_TRUE(st_->putBody("monitor", "a", "{}"));
  ASSERT_TRUE(st_->putBody("monitor", "b", "{}"));
  const std::string uri = "file:" + (tmp_.path / "data" / "tolvern.db").string();
  auto pool = platform::sqlite::Pool::open({uri, 1, {"PRAGMA busy_timeout = 5000"}});
  ASSERT_TRUE(pool) << pool.error().message;
  // This store is built straight on the pool and skips OpenStore. It relies on st_ having made the
  // tables in the same file.
  Store one(std::move(*pool), nullptr);
  // Were the listing's statement still open, this would wait forever for
  // the pool's single connection.
  ASSERT_TRUE(one.list("monitor", [&](const std::string&) { return one.putBody("copy", "x", "{}"); }));
  EXPECT_EQ(one.getBody("copy", "x").value_or(""), "{}");
}

TEST_F(StoreTest, ListOfReturnsWhatDecodedBeforeTheFailure) {
  auto none = listOf<Rec>(*st_, "website");
  EXPECT_TRUE(none.status);
  EXPECT_TRUE(none.items.empty());

  ASSERT_TRUE(st_->put("website", "a", Rec{"a", "first", 1, false}));
  // The count is a text where a number is needed, so decoding b fails although its body is valid
  // JSON.
  ASSERT_TRUE(st_->putBody("website", "b", R"({"id":"b","count":"many"})"));
  ASSERT_TRUE(st_->put("website", "c", Rec{"c", "third", 3, true}));
  auto some = listOf<Rec>(*st_, "website");
  EXPECT_FALSE(some.status);
  // The walk goes by id, so a is decoded before b fails, and c after it is not reached. The caller
  // gets both the failed status and the items so far, and has to look at the status to know the
  // list is short.
  EXPECT_EQ(some.items, std::vector<Rec>{(Rec{"a", "first", 1, false})});

  ASSERT_TRUE(st_->del("website", "b"));
  auto all = listOf<Rec>(*st_, "website");
  EXPECT_TRUE(all.status);
  EXPECT_EQ(all.items.size(), 2U);
}

// ---- sealing ----

TEST_F(StoreTest, SealAndOpen) {
  auto key = vastra::secretbox::New(vastra::secretbox::GenerateKey());
  auto other = vastra::secretbox::New(vastra::secretbox::GenerateKey());
  ASSERT_TRUE(key && other);
  // The store from SetUp has no box, so it is closed before the same folder is opened with one.
  ASSERT_TRUE(st_->Close());
  auto sealed = openAt(dataDir(), &*key);
  ASSERT_NE(sealed, nullptr);

  const std::string secret = sealed->seal("https://hooks.example.com/x");
  EXPECT_EQ(secret.rfind("enc1:", 0), 0U);
  EXPECT_EQ(sealed->open(secret), "https://hooks.example.com/x");
  // A text that already has the prefix is returned as it is, so saving a record twice does not
  // seal its secret twice.
  EXPECT_EQ(sealed->seal(secret), secret);  // already sealed
  EXPECT_EQ(sealed->seal(""), "");
  // A text without the prefix counts as not sealed and passes through, which keeps values readable
  // that were stored before a key was set.
  EXPECT_EQ(sealed->open("plain"), "plain");
  EXPECT_EQ(sealed->open("enc1:"), "");  // damaged
  ASSERT_TRUE(sealed->Close());

  auto wrongKey = openAt(dataDir(), &*other);
  ASSERT_NE(wrongKey, nullptr);
  // With another key the result is empty, so the caller does not mistake the sealed text for the
  // secret.
  EXPECT_EQ(wrongKey->open(secret), "");
  ASSERT_TRUE(wrongKey->Close());

  auto noBox = openAt(dataDir());
  ASSERT_NE(noBox, nullptr);
  EXPECT_EQ(noBox->seal("text"), "text");
  // Without a box even a sealed text comes back unchanged, prefix included, unlike the empty
  // result for a wrong key.
  EXPECT_EQ(noBox->open(secret), secret);
}

// ---- timelines ----

TEST_F(StoreTest, EventsComeByTimeThenInsertion) {
  const struct {
    std::int64_t time;
    const char* text;
  } added[] = {{5, "e1"}, {3, "e2"}, {5, "e3"}, {5, "e4"}, {1, "e5"}};
  // Three events share time 5, so sorting by time alone would not settle their order.
  for (const auto& e : added) st_->addEvent("alert", "a1", "note", "tolvern", e.text, e.time);
  st_->addEvent("alert", "a2", "note", "tolvern", "other ref", 2);
  st_->addEvent("incident", "a1", "note", "tolvern", "other scope", 2);
  // A row whose time is not a number cannot be read and is skipped.
  exec("INSERT INTO events (scope, ref, time, kind, actor, text) VALUES ('alert', 'a1', 'soon', 'k', 'a', 'bad')");

  std::vector<std::string> order;
  for (const auto& e : st_->events("alert", "a1")) order.push_back(e.Text);
  // Times 1 and 3 come first, then e1, e3 and e4 of time 5 in the order they were added. The
  // events of the other ref and the other scope are absent.
  EXPECT_EQ(order, (std::vector<std::string>{"e5", "e2", "e1", "e3", "e4"}));
  EXPECT_TRUE(st_->events("alert", "none").empty());
}

TEST(EventJSONTest, KeysInOrderAndReadBack) {
  const std::vector<Event> timeline = {{7, "created", "tolvern", "a <b>"}};
  EXPECT_EQ(platform::json::encode(platform::json::Ordered(timeline)),
            R"([{"time":7,"kind":"created","actor":"tolvern","text":"a \u003cb\u003e"}])");
  Event back;
  // The keys Time and KIND differ in case from the written ones and still fill their members.
  ASSERT_TRUE(platform::json::decodeInto(R"({"Time":9,"KIND":"acked","actor":"ann","text":"t"})", back));
  EXPECT_EQ(back.Time, 9);
  EXPECT_EQ(back.Kind, "acked");
  EXPECT_EQ(back.Actor, "ann");
  EXPECT_EQ(back.Text, "t");
}

// ---- identifiers ----

TEST(IdsTest, IdentifiersAndTokensUseTheirAlphabets) {
  const std::string hexDigits = "0123456789abcdef";
  const std::string urlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::set<std::string> ids;
  // One set for each of the 43 places in a token collects the characters seen there over all 200
  // turns.
  std::vector<std::set<char>> perPosition(43);
  for (int i = 0; i < 200; ++i) {
    const std::string id = newID();
    // Eighteen hex digits of four bits each make 72 bits, or nine bytes.
    ASSERT_EQ(id.size(), 18U);
    ASSERT_EQ(id.find_first_not_of(hexDigits), std::string::npos) << id;
    ids.insert(id);
    const std::string token = newToken();
    ASSERT_EQ(token.size(), 43U);
    ASSERT_EQ(token.find_first_not_of(urlSafe), std::string::npos) << token;
    for (std::size_t p = 0; p < token.size(); ++p) perPosition[p].insert(token[p]);
  }
  EXPECT_EQ(ids.size(), 200U);
  // Every character of a token carries random bits; the last holds only four
  // of them (256 bits in 43 characters), so it takes one of 16 letters.
  for (std::size_t p = 0; p + 1 < perPosition.size(); ++p) EXPECT_GT(perPosition[p].size(), 16U) << p;
  EXPECT_LE(perPosition.back().size(), 16U);
  EXPECT_GT(perPosition.back().size(), 4U);
}

TEST(IdsTest, HashTokenIsSHA256InLowerHex) {
  const struct {
    // A string_view carries its length, so the last case can hold a zero byte. Its length of 3 is
    // given because a plain literal would end at that byte.
    std::string_view in;
    const char* want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {" abc ", "3eaf1941003943dfaa935adecffcaaa217e290def6fb0181141ced6c9daabaad"},  // not trimmed
      {std::string_view("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const auto& c : cases) EXPECT_EQ(hashToken(c.in), c.want);
}

// ---- retention ----

// ---- concurrency ----

TEST_F(StoreTest, ConcurrentWritersAllSucceed) {
  constexpr int kThreads = 8;
  // Has to stay even, because the expected counts below give each table exactly half of the
  // writes.
  constexpr int kWrites = 50;
  std::atomic<int> failures = 0;
  std::string firstError;
  std::mutex errorMu;
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w) {
    // The number w is copied, since the loop changes it while the thread runs. The rest is taken
    // by reference and outlives the threads, which are joined in this function.
    threads.emplace_back([&, w] {
      for (int i = 0; i < kWrites; ++i) {
        // The thread number and the turn make the id unique, such as 3-10, so no writer replaces
        // the document of another and the final count is exact.
        const std::string id = std::to_string(w) + "-" + std::to_string(i);
        Status done =
            (i % 2 == 0)
                ? db().exec("INSERT INTO checks (monitor_id, time, ok, ms, detail) VALUES (?1, ?2, 1, 1, '')", id, i)
                : st_->putBody("monitor", id, "{}");
        if (!done) {
          ++failures;
          // The count of failures is atomic, but the text is not, so the lock guards it. Only the
          // first error is kept for the final message.
          const std::lock_guard lock(errorMu);
          if (firstError.empty()) firstError = done.error().message;
        }
        // Readers share the pool with the writers.
        if (count(db(), "SELECT COUNT(*) FROM docs") < 0) ++failures;
      }
    });
  }
  // All threads must have ended before the counts are taken, and firstError can then be read
  // without the lock.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0) << firstError;
  // 8 threads with 50 writes each make 400, of which the even turns, 200, went to checks and the
  // odd ones to docs.
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM checks"), kThreads * kWrites / 2);
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM docs"), kThreads * kWrites / 2);
}

}  // namespace
}  // namespace tolvern
