// Tests of the SQLite layer (platform/sqlite.h) on a small schema of their
// own: binding, errors, the row callback, the pool's limit, the writer that
// readers see at once, and group commits: each statement keeps its own
// result, a failing one takes nothing of its group with it, and when the
// group's COMMIT itself fails every statement runs again alone; and
// transactions, which commit whole or not at all; and checkpoints, which run
// beside the commits; and copies of a whole database, which are of one
// moment while writers go on, and the check of a database file.
#include "platform/sqlite.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace platform::sqlite {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSchema = R"(
CREATE TABLE docs (kind TEXT NOT NULL, id TEXT NOT NULL, body TEXT NOT NULL, PRIMARY KEY (kind, id));
CREATE TABLE users (id TEXT PRIMARY KEY);
CREATE TABLE checks (monitor_id TEXT NOT NULL, time INTEGER NOT NULL, ok INTEGER, ms INTEGER, detail TEXT);
CREATE TABLE messages (id TEXT PRIMARY KEY, topic TEXT, time INTEGER, title TEXT, body TEXT, priority INTEGER,
                       tags TEXT);
CREATE TABLE parents (id TEXT PRIMARY KEY);
-- Checked at COMMIT: a child without its parent passes its INSERT inside a
-- transaction and makes the COMMIT fail.
CREATE TABLE children (id TEXT PRIMARY KEY,
                       parent TEXT NOT NULL REFERENCES parents(id) DEFERRABLE INITIALLY DEFERRED);
INSERT INTO parents (id) VALUES ('p');
)";

std::vector<std::string> texts(Pool& db, const std::string& sql) {
  std::vector<std::string> out;
  auto read = db.query(sql, [&](const Row& row) { out.push_back(row.text(0)); });
  EXPECT_TRUE(read) << read.error().message;
  return out;
}

std::int64_t count(Pool& db, const std::string& sql) {
  std::int64_t n = -1;
  auto read = db.query(sql, [&](const Row& row) { n = row.int64(0); });
  EXPECT_TRUE(read) << read.error().message;
  return n;
}

class SqliteTest : public testing::Test {
 protected:
  void SetUp() override {
    PoolConfig config;
    config.uri = "file:" + (tmp_.path / "test.db").string();
    config.maxConnections = 4;
    config.setup = {"PRAGMA busy_timeout = 5000", "PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = 1"};
    auto pool = Pool::open(config);
    ASSERT_TRUE(pool) << pool.error().message;
    pool_ = std::move(*pool);
    exec(kSchema);
  }

  void exec(const std::string& sql) {
    auto done = db().execScript(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().message;
  }

  Pool& db() { return *pool_; }

  testsupport::TempDir tmp_{"tolvern-sqlite"};
  std::unique_ptr<Pool> pool_;
};

TEST_F(SqliteTest, BindsEachValueTypeAsItsSQLiteType) {
  auto typeOf = [&](const auto& value) {
    std::string out;
    auto read = db().query(
        "SELECT typeof(?1) || ' ' || quote(?1)", [&](const Row& row) { out = row.text(0); }, value);
    EXPECT_TRUE(read) << read.error().message;
    return out;
  };
  EXPECT_EQ(typeOf("it's"), "text 'it''s'");  // a literal must not bind as bool
  EXPECT_EQ(typeOf(std::string("x")), "text 'x'");
  EXPECT_EQ(typeOf(std::string_view{}), "text ''");  // not NULL
  EXPECT_EQ(typeOf(true), "integer 1");
  EXPECT_EQ(typeOf(-7), "integer -7");
  EXPECT_EQ(typeOf(std::int64_t{1} << 40), "integer 1099511627776");
  EXPECT_EQ(typeOf(2.5), "real 2.5");
}

TEST_F(SqliteTest, StatementErrorsCarrySQLiteMessage) {
  struct Case {
    const char* name;
    Status status;
    const char* message;
  };
  const Case cases[] = {
      {"unknown table", db().exec("DELETE FROM nope"), "no such table: nope"},
      {"too few values", db().exec("DELETE FROM docs WHERE kind = ?1 AND id = ?2", "k"),
       "statement takes 2 parameters, 1 given"},
      {"second statement", db().exec("DELETE FROM docs; DELETE FROM users"), "more than one statement"},
      {"constraint", db().exec("INSERT INTO docs (kind, id, body) VALUES ('k', 'i', NULL)"),
       "NOT NULL constraint failed: docs.body"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.status) << c.name;
    EXPECT_EQ(c.status.error().message, c.message) << c.name;
  }
}

TEST_F(SqliteTest, QueryStopsAtTheCallbackError) {
  exec("INSERT INTO docs (kind, id, body) VALUES ('k', 'a', '1'), ('k', 'b', '2'), ('k', 'c', '3')");
  int seen = 0;
  auto walked = db().query("SELECT body FROM docs ORDER BY id", [&](const Row&) -> Status {
    if (++seen == 2) return platform::invalid("stop here");
    return {};
  });
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().message, "stop here");
  EXPECT_EQ(seen, 2);
  auto changed = db().execChanges("UPDATE docs SET body = 'x' WHERE kind = ?1", "k");
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 3);
}

TEST_F(SqliteTest, PoolNeverOpensMoreThanItsLimit) {
  auto pool = Pool::open({"file:" + (tmp_.path / "one.db").string(), 1, {}});
  ASSERT_TRUE(pool) << pool.error().message;
  auto held = (*pool)->acquire();
  ASSERT_TRUE(held);
  std::atomic<bool> started = false;
  std::string second = "not run";
  std::thread waiter([&] {
    started = true;
    auto lease = (*pool)->acquire();
    second = lease ? "leased" : lease.error().message;
  });
  while (!started) std::this_thread::yield();
  // With its one connection leased the waiter can only be released by close.
  ASSERT_TRUE((*pool)->close());
  waiter.join();
  EXPECT_EQ(second, "database is closed");
}

TEST_F(SqliteTest, ReadsSeeWritesOfTheWriter) {
  // Writes run on a connection of their own; every reader sees each one
  // as soon as it returns, whatever the letter case and leading blanks.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(db().exec("INSERT INTO checks (monitor_id, time, ok, ms, detail) VALUES ('m', ?1, 1, 1, '')", i));
    EXPECT_EQ(count(db(), "\n  select COUNT(*) FROM checks"), i + 1);
  }
}

TEST_F(SqliteTest, GroupedWritesCommitTogetherAndFailAlone) {
  // Every writer inserts its own rows and, now and then, one whose id is
  // already taken: that statement fails with SQLite's message and takes
  // nothing of the others in its group with it.
  constexpr int kThreads = 12;
  constexpr int kWrites = 40;
  ASSERT_TRUE(
      db().exec("INSERT INTO messages(id,topic,time,title,body,priority,tags) VALUES('taken','t',0,'','',3,'null')"));
  std::atomic<int> stored = 0, refused = 0, other = 0;
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kWrites; ++i) {
        const std::string id = (i % 10 == 9) ? "taken" : std::to_string(w) + "-" + std::to_string(i);
        auto done =
            db().execGrouped("INSERT INTO messages(id,topic,time,title,body,priority,tags) VALUES(?,?,?,?,?,?,?)", id,
                             "t", i, "", "body", 3, "null");
        if (done && *done == 1) {
          ++stored;
        } else if (!done && done.error().message.find("UNIQUE constraint failed") != std::string::npos) {
          ++refused;
        } else {
          ++other;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(refused, kThreads * kWrites / 10);
  EXPECT_EQ(stored, kThreads * kWrites * 9 / 10);
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM messages"), 1 + kThreads * kWrites * 9 / 10);
}

TEST_F(SqliteTest, GroupedThenKeepsItsOwnValuesAndAnswersEvenAfterClose) {
  const std::string sql = "INSERT INTO messages(id,topic,time,title,body,priority,tags) VALUES(?,?,?,?,?,?,?)";
  std::promise<platform::Result<std::int64_t>> first;
  {
    std::string id = "kept";
    const std::string_view view = id;
    db().execGroupedThen([&](platform::Result<std::int64_t> r) { first.set_value(std::move(r)); }, sql, view, "t", 1,
                         "", "body", 3, "null");
    id.assign("gone");  // the caller's text changes before the commit may have run
  }
  auto done = first.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(done.get().value_or(-1), 1);
  EXPECT_EQ(texts(db(), "SELECT id FROM messages"), std::vector<std::string>{"kept"});

  ASSERT_TRUE(db().close());
  std::string outcome = "not called";
  db().execGroupedThen([&](platform::Result<std::int64_t> r) { outcome = r ? "stored" : r.error().message; }, sql,
                       "late", "t", 1, "", "body", 3, "null");
  EXPECT_EQ(outcome, "database is closed");
}

// The writer's group COMMIT fails (a deferred foreign key is checked only
// there): nothing of the group was kept, so every statement of it runs again
// alone and reports its own outcome. The good ones are stored and say so; the
// child without a parent fails alone; none is reported stored that is not.
TEST_F(SqliteTest, AFailedGroupCommitRetriesEveryStatementAlone) {
  const std::string insert = "INSERT INTO children (id, parent) VALUES (?, ?)";
  // Hold the writer, so that the statements below queue up and commit as
  // one group (or two, the first taken before the others arrived: the
  // orphan always shares its group with a good statement).
  std::promise<void> release;
  std::promise<void> holding;
  std::thread holder([&] {
    bool first = true;
    auto held = db().query("UPDATE parents SET id = id RETURNING id", [&](const Row&) {
      if (!first) return;
      first = false;
      holding.set_value();
      release.get_future().wait();
    });
    EXPECT_TRUE(held) << held.error().message;
  });
  holding.get_future().wait();

  struct Case {
    std::string id;
    std::string parent;
    std::promise<Result<std::int64_t>> outcome;
  };
  Case cases[] = {{"a", "p", {}}, {"b", "p", {}}, {"orphan", "missing", {}}, {"c", "p", {}}, {"d", "p", {}}};
  for (auto& c : cases) {
    db().execGroupedThen([&c](Result<std::int64_t> r) { c.outcome.set_value(std::move(r)); }, insert, c.id, c.parent);
  }
  release.set_value();
  holder.join();

  std::vector<std::string> reportedStored;
  for (auto& c : cases) {
    auto future = c.outcome.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready) << c.id;
    auto r = future.get();
    if (c.parent == "missing") {
      ASSERT_FALSE(r) << "the orphan must not be reported stored";
      EXPECT_EQ(r.error().message, "FOREIGN KEY constraint failed");
    } else {
      ASSERT_TRUE(r) << c.id << ": " << r.error().message;
      EXPECT_EQ(*r, 1) << c.id;
      reportedStored.push_back(c.id);
    }
  }
  EXPECT_EQ(texts(db(), "SELECT id FROM children ORDER BY id"), reportedStored);
  // The writer is usable again: no transaction was left open.
  EXPECT_TRUE(db().exec("INSERT INTO children (id, parent) VALUES ('e', 'p')"));
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM children"), 5);
}

// A transaction reads what it wrote and commits all of it, or, on an error of
// its own, of a statement or of the COMMIT, none of it; the writer stays
// usable after each.
TEST_F(SqliteTest, TransactionsCommitWholeOrNotAtAll) {
  auto bodies = [&] {
    std::string out;
    for (const auto& b : texts(db(), "SELECT body FROM docs ORDER BY id")) out += b;
    return out;
  };
  std::int64_t seen = -1;
  ASSERT_TRUE(db().transaction([&](Pool::Tx& tx) -> Status {
    if (auto a = tx.exec("INSERT INTO docs (kind, id, body) VALUES ('k', 'a', '1')"); !a) return tl::unexpected(a.error());
    return tx.query("SELECT count(*) FROM docs", [&](const Row& r) { seen = r.int64(0); });
  }));
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(bodies(), "1");

  const struct {
    const char* name;
    std::function<Status(Pool::Tx&)> body;
    const char* error;
  } failures[] = {
      {"its own error",
       [](Pool::Tx& tx) -> Status {
         (void)tx.exec("INSERT INTO docs (kind, id, body) VALUES ('k', 'b', '2')");
         return platform::internal("changed my mind");
       },
       "changed my mind"},
      {"a statement's error",
       [](Pool::Tx& tx) -> Status {
         (void)tx.exec("INSERT INTO docs (kind, id, body) VALUES ('k', 'c', '3')");
         auto dup = tx.exec("INSERT INTO docs (kind, id, body) VALUES ('k', 'a', '4')");
         if (!dup) return tl::unexpected(dup.error());
         return {};
       },
       "UNIQUE constraint failed: docs.kind, docs.id"},
      {"the commit's error",
       [](Pool::Tx& tx) -> Status {
         (void)tx.exec("INSERT INTO docs (kind, id, body) VALUES ('k', 'd', '5')");
         auto orphan = tx.exec("INSERT INTO children (id, parent) VALUES ('c', 'nobody')");
         if (!orphan) return tl::unexpected(orphan.error());
         return {};
       },
       "FOREIGN KEY constraint failed"},
  };
  for (const auto& f : failures) {
    auto done = db().transaction(f.body);
    ASSERT_FALSE(done) << f.name;
    EXPECT_EQ(done.error().message, f.error) << f.name;
    EXPECT_EQ(bodies(), "1") << f.name;
  }
  EXPECT_EQ(count(db(), "SELECT count(*) FROM children"), 0);
  ASSERT_TRUE(db().exec("INSERT INTO docs (kind, id, body) VALUES ('k', 'e', '6')"));
  EXPECT_EQ(bodies(), "16");
}

// Rows inserted many to a statement keep their order and values, whatever
// the batch they fall into; a row that cannot be bound fails the insert.
TEST_F(SqliteTest, InsertRowsInBatches) {
  const auto insert = [&](size_t rows, size_t badRow) {
    return db().transaction([&](Pool::Tx& tx) -> Status {
      return tx.insertRows("INSERT INTO checks (monitor_id, time, ok, ms, detail)", 5, rows,
                           [&](Stmt& stmt, size_t i, int first) -> Status {
                             if (i == badRow) return platform::internal("row " + std::to_string(i) + " refused");
                             return stmt.bindFrom(first, "m" + std::to_string(rows), static_cast<int64_t>(i),
                                                  i % 2 == 0, static_cast<int64_t>(i * 10), std::string(i, 'd'));
                           });
    });
  };
  for (const size_t rows : {size_t{0}, size_t{1}, size_t{32}, size_t{70}}) {
    ASSERT_TRUE(insert(rows, SIZE_MAX)) << rows;
    const std::string m = "m" + std::to_string(rows);
    EXPECT_EQ(count(db(), "SELECT count(*) FROM checks WHERE monitor_id='" + m + "'"), static_cast<int64_t>(rows));
    // Every row as bound: time i, ok on even rows, ms 10i, i letters.
    EXPECT_EQ(count(db(), "SELECT count(*) FROM checks WHERE monitor_id='" + m +
                              "' AND ok = (time % 2 = 0) AND ms = time * 10 AND length(detail) = time"),
              static_cast<int64_t>(rows));
    // In their order: each row follows the one before it.
    EXPECT_EQ(count(db(), "SELECT count(*) FROM checks a JOIN checks b ON b.rowid = a.rowid + 1 WHERE a.monitor_id='" +
                              m + "' AND b.monitor_id='" + m + "' AND b.time != a.time + 1"),
              0);
  }
  auto refused = insert(70, 40);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "row 40 refused");
  EXPECT_EQ(count(db(), "SELECT count(*) FROM checks"), 0 + 1 + 32 + 70) << "the refused insert left nothing";
}

// Commits leave checkpoints to the pool's own thread; the log must still be
// copied back into the database file and start over, not grow for ever.
TEST_F(SqliteTest, TheLogIsCheckpointedWhileThePoolIsOpen) {
  const std::filesystem::path file = tmp_.path / "test.db", log = tmp_.path / "test.db-wal";
  const std::string mebibyte(1 << 20, 'x');
  constexpr int kCommits = 12;  // three times the checkpoint threshold
  for (int i = 0; i < kCommits; ++i) {
    ASSERT_TRUE(db().exec("INSERT INTO docs (kind, id, body) VALUES ('blob', ?, ?)", std::to_string(i), mebibyte));
  }
  // The commits after the last checkpoint stay in the log while they stay
  // under the threshold: all but those reach the database file.
  const auto pageSize = static_cast<uintmax_t>(count(db(), "PRAGMA page_size"));
  const uintmax_t copied = kCommits * mebibyte.size() - Pool::kCheckpointPages * pageSize;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::filesystem::file_size(file) < copied && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(std::filesystem::file_size(file), copied) << "the data never left the log";
  // As much again: the log is written over from its start, not appended to.
  const auto logSize = std::filesystem::file_size(log);
  for (int i = 0; i < kCommits; ++i) {
    ASSERT_TRUE(db().exec("INSERT INTO docs (kind, id, body) VALUES ('blob', ?, ?)", "again" + std::to_string(i),
                          mebibyte));
  }
  EXPECT_LT(std::filesystem::file_size(log), 2 * logSize) << "the log never started over";
  EXPECT_EQ(count(db(), "SELECT count(*) FROM docs WHERE kind='blob'"), 2 * kCommits);
}

// A write committed in the middle of a copy neither waits for the copy nor
// shows in it: the copy reads one snapshot from its first step to its last,
// and never starts over.
TEST_F(SqliteTest, ACopyIsOfOneMomentAndWritersGoOnDuringIt) {
  const std::string body(2000, 'm');
  ASSERT_TRUE(db().transaction([&](Pool::Tx& tx) -> Status {
    for (int i = 0; i < 2000; ++i) {
      // Appended: g++ 12 warns falsely (restrict) on "m" + std::to_string(i).
      std::string id = "m";
      id += std::to_string(i);
      auto put = tx.exec(
          "INSERT INTO messages (id, topic, time, title, body, priority, tags) VALUES (?, 't', ?, '', ?, 3, '')", id,
          i, body);
      if (!put) return tl::unexpected(put.error());
    }
    return {};
  }));
  int steps = 0;
  std::optional<Status> during;
  BackupOptions options;
  options.pagesPerStep = 8;  // about 4 MB: some 125 steps
  options.stopped = [&] {
    if (++steps == 5) {
      during = db().exec(
          "INSERT INTO messages (id, topic, time, title, body, priority, tags) VALUES ('during', 't', 0, '', '', 3, "
          "'')");
    }
    return false;
  };
  const std::string copy = "file:" + (tmp_.path / "copy.db").string();
  auto copied = backupDatabase("file:" + (tmp_.path / "test.db").string(), copy, options);
  ASSERT_TRUE(copied) << copied.error().message;
  EXPECT_GT(steps, 50) << "the copy was not taken in small steps";
  ASSERT_TRUE(during.has_value());
  EXPECT_TRUE(*during) << during->error().message;
  EXPECT_EQ(count(db(), "SELECT count(*) FROM messages"), 2001);

  auto tables = checkDatabase(copy);
  ASSERT_TRUE(tables) << tables.error().message;
  EXPECT_EQ(*tables, (std::vector<std::string>{"checks", "children", "docs", "messages", "parents", "users"}));
  PoolConfig config;
  config.uri = copy;
  auto pool = Pool::open(config);
  ASSERT_TRUE(pool) << pool.error().message;
  EXPECT_EQ(count(**pool, "SELECT count(*) FROM messages"), 2000);
  EXPECT_EQ(count(**pool, "SELECT count(*) FROM messages WHERE id = 'during'"), 0);
  EXPECT_EQ(texts(**pool, "PRAGMA journal_mode"), std::vector<std::string>{"delete"}) << "the copy needs its log";
}

TEST_F(SqliteTest, ACopyEndsWhenAskedToStop) {
  BackupOptions options;
  options.stopped = [] { return true; };
  auto copied =
      backupDatabase("file:" + (tmp_.path / "test.db").string(), "file:" + (tmp_.path / "copy.db").string(), options);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message, "backup stopped");
  // A source that is missing is never created.
  auto missing = backupDatabase("file:" + (tmp_.path / "none.db").string(), "file:" + (tmp_.path / "copy.db").string());
  ASSERT_FALSE(missing);
  EXPECT_FALSE(std::filesystem::exists(tmp_.path / "none.db"));
}

// What the check of a database file says of a sound file, of one that is no
// database and of one with a damaged page.
TEST(DatabaseCheck, PassesOnlyASoundDatabase) {
  testsupport::TempDir tmp("tolvern-check");
  const std::filesystem::path sound = tmp.path / "sound.db";
  {
    PoolConfig config;
    config.uri = "file:" + sound.string();
    auto pool = Pool::open(config);
    ASSERT_TRUE(pool) << pool.error().message;
    ASSERT_TRUE((*pool)->execScript("CREATE TABLE b (x TEXT); CREATE TABLE a (k INTEGER PRIMARY KEY, v TEXT UNIQUE);"));
    ASSERT_TRUE((*pool)->transaction([](Pool::Tx& tx) -> Status {
      for (int i = 0; i < 3000; ++i) {
        if (auto put = tx.exec("INSERT INTO a (k, v) VALUES (?, ?)", i, "value " + std::to_string(i * 7919)); !put) {
          return tl::unexpected(put.error());
        }
      }
      return {};
    }));
    ASSERT_TRUE((*pool)->close());
  }
  auto tables = checkDatabase("file:" + sound.string());
  ASSERT_TRUE(tables) << tables.error().message;
  EXPECT_EQ(*tables, (std::vector<std::string>{"a", "b"}));

  const std::filesystem::path text = tmp.path / "text.db";
  {
    std::ofstream(text)
        << "not a database, only words, more than a header's length of them ............................";
  }
  // A page in the middle of the unique index's pages written over.
  const std::filesystem::path damaged = tmp.path / "damaged.db";
  std::filesystem::copy_file(sound, damaged);
  {
    std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
    const auto size = static_cast<std::streamoff>(std::filesystem::file_size(damaged));
    f.seekp(size - 4 * 4096 + 100);
    const std::string junk(2000, '\xff');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  for (const auto& bad : {text, damaged}) {
    auto checked = checkDatabase("file:" + bad.string());
    EXPECT_FALSE(checked) << bad.filename() << " passed";
    if (!checked) {
      EXPECT_FALSE(checked.error().message.empty());
    }
  }
  auto checkedText = checkDatabase("file:" + text.string());
  ASSERT_FALSE(checkedText);
  EXPECT_EQ(checkedText.error().message, "file is not a database");
}

}  // namespace
}  // namespace platform::sqlite
