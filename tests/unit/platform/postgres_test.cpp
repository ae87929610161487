// The libpq layer against a real PostgreSQL of the test's own: parameters
// that stay values, NULLs and typed reads, a refused statement's message,
// transactions that roll back, and the pool across a terminated backend, a
// connection killed mid-transaction and the server going away and back.
#include "platform/postgres.h"

#include <gtest/gtest.h>

#include <memory>

#include "support/postgres_server.h"

namespace {

using platform::pg::Conn;
using platform::pg::Pool;
using platform::pg::Value;

// Runs the libpq layer against a live server that the fixture starts once for the whole suite, so
// tables made by one test are still there for the next. Each test opens its own Pool from
// options() and works through run, or through transaction, which hands a Conn to a callback and
// commits or rolls back by the Status it returns. Failures come back as errors, and unavailable()
// tells an outage from a refused statement. The last test crashes the shared server and starts it
// again.
class Postgres : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = std::make_unique<testsupport::PostgresServer>(); }
  static void TearDownTestSuite() { server.reset(); }

  Pool::Options options() const {
    Pool::Options o;
    o.conninfo = server->url();
    o.size = 2;
    // The backoff bounds of 20 and 200 ms are small against these 3000 ms, which leaves room for
    // several attempts within the time limit.
    o.acquireTimeout = std::chrono::milliseconds(3000);
    o.backoffMin = std::chrono::milliseconds(20);
    o.backoffMax = std::chrono::milliseconds(200);
    return o;
  }

  static std::unique_ptr<testsupport::PostgresServer> server;
};

std::unique_ptr<testsupport::PostgresServer> Postgres::server;

TEST_F(Postgres, ParametersAreValuesAndRowsAreTyped) {
  Pool pool(options());
  // The table may be left from an earlier run on the same server, so it is created only if absent
  // and then emptied; the row count at the end depends on that.
  ASSERT_TRUE(pool.run("CREATE TABLE IF NOT EXISTS kv (k TEXT PRIMARY KEY, n BIGINT, r DOUBLE PRECISION, t TEXT)"));
  ASSERT_TRUE(pool.run("DELETE FROM kv"));
  // Pasted into the statement, this text would close the string and drop the table; sent as a
  // parameter it must come back unchanged.
  const std::string sneaky = "x'); DROP TABLE kv; --";
  for (int i = 0; i < 3; ++i) {
    auto put = pool.run("INSERT INTO kv (k, n, r, t) VALUES ($1, $2, $3, $4)",
                        {Value(std::string("k") + std::to_string(i)), Value(int64_t(-9000000000) + i), Value(0.25), Value(sneaky)});
    ASSERT_TRUE(put) << put.error().message;
    EXPECT_EQ(put->changed(), 1);
  }
  ASSERT_TRUE(pool.run("INSERT INTO kv (k) VALUES ($1)", {Value(std::string("empty"))}));
  auto rows = pool.run("SELECT k, n, r, t FROM kv WHERE k = $1 OR k = $2 ORDER BY k",
                       {Value(std::string("k2")), Value(std::string("empty"))});
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 2);
  EXPECT_EQ(rows->text(0, 0), "empty");
  EXPECT_TRUE(rows->isNull(0, 1));
  // A NULL reads as 0 through integer(), so isNull() is needed to tell it from a stored zero.
  EXPECT_EQ(rows->integer(0, 1), 0);
  EXPECT_EQ(rows->text(1, 0), "k2");
  // This is -9000000000 + 2, a value that does not fit in 32 bits.
  EXPECT_EQ(rows->integer(1, 1), -8999999998);
  EXPECT_DOUBLE_EQ(rows->real(1, 2), 0.25);
  EXPECT_EQ(rows->text(1, 3), sneaky) << "a parameter is stored as it is, never run";
  auto count = pool.run("SELECT count(*) FROM kv");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->integer(0, 0), 4);
}

TEST_F(Postgres, RefusedStatementsSayWhyAndAreNotOutages) {
  Pool pool(options());
  auto bad = pool.run("SELECT nosuchcolumn FROM pg_class");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("nosuchcolumn"), std::string::npos) << bad.error().message;
  EXPECT_FALSE(platform::pg::unavailable(bad.error()));
  ASSERT_TRUE(pool.run("CREATE TABLE IF NOT EXISTS uniq (k TEXT PRIMARY KEY)"));
  // Whether or not the row was there before, it is there now, so the next INSERT must collide.
  ASSERT_TRUE(pool.run("INSERT INTO uniq VALUES ('a') ON CONFLICT DO NOTHING"));
  auto twice = pool.run("INSERT INTO uniq VALUES ($1)", {Value(std::string("a"))});
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().message.find("duplicate key"), std::string::npos) << twice.error().message;
  EXPECT_TRUE(pool.run("SELECT 1")) << "the connection is still good after a refused statement";
}

TEST_F(Postgres, TransactionsCommitOrRollBack) {
  Pool pool(options());
  ASSERT_TRUE(pool.run("CREATE TABLE IF NOT EXISTS tx (k TEXT)"));
  ASSERT_TRUE(pool.run("DELETE FROM tx"));
  auto kept = pool.transaction([](Conn& c) -> platform::Status {
    if (auto r = c.run("INSERT INTO tx VALUES ($1)", {Value(std::string("kept"))}); !r) return tl::unexpected(r.error());
    return {};
  });
  ASSERT_TRUE(kept) << kept.error().message;
  // The INSERT succeeds and only the callback's own error ends the transaction, so the missing row
  // below proves a rollback.
  auto dropped = pool.transaction([](Conn& c) -> platform::Status {
    if (auto r = c.run("INSERT INTO tx VALUES ($1)", {Value(std::string("dropped"))}); !r) return tl::unexpected(r.error());
    return platform::invalid("changed my mind");
  });
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().message, "changed my mind");
  auto rows = pool.run("SELECT k FROM tx ORDER BY k");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1);
  EXPECT_EQ(rows->text(0, 0), "kept");
  EXPECT_TRUE(pool.run("SELECT 1")) << "the rolled-back connection is usable";
}

TEST_F(Postgres, KilledMidTransactionLosesTheTransactionNotThePool) {
  Pool pool(options());
  // A second pool has sessions of its own, so the backend is ended from outside while the
  // transaction still holds its connection.
  Pool other(options());
  ASSERT_TRUE(pool.run("CREATE TABLE IF NOT EXISTS killed (k TEXT)"));
  ASSERT_TRUE(pool.run("DELETE FROM killed"));
  auto outcome = pool.transaction([&](Conn& c) -> platform::Status {
    if (auto r = c.run("INSERT INTO killed VALUES ('half')"); !r) return tl::unexpected(r.error());
    // Another session ends this one's backend, as an administrator or a
    // failover would.
    auto ended = other.run("SELECT pg_terminate_backend($1)", {Value(int64_t(c.backendPID()))});
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda must return a
    // Status.
    EXPECT_TRUE(ended) << (ended ? "" : ended.error().message);
    if (auto r = c.run("INSERT INTO killed VALUES ('rest')"); !r) return tl::unexpected(r.error());
    return {};
  });
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(platform::pg::unavailable(outcome.error())) << outcome.error().message;
  auto rows = pool.run("SELECT count(*) FROM killed");
  ASSERT_TRUE(rows) << "the pool replaced the dead connection: " << rows.error().message;
  EXPECT_EQ(rows->integer(0, 0), 0) << "nothing of the killed transaction was kept";
}

TEST_F(Postgres, PoolWaitsOutAnOutageAndRecovers) {
  Pool pool(options());
  ASSERT_TRUE(pool.run("CREATE TABLE IF NOT EXISTS durable (k TEXT)"));
  ASSERT_TRUE(pool.run("INSERT INTO durable VALUES ('before')"));
  server->crash();
  auto during = pool.run("SELECT 1");
  ASSERT_FALSE(during);
  EXPECT_TRUE(platform::pg::unavailable(during.error())) << during.error().message;
  EXPECT_EQ(during.error().message.rfind("database unavailable: ", 0), 0u) << during.error().message;
  server->start();
  // The same pool object is used after the restart: it must reconnect by itself and find the row
  // committed before the crash.
  auto after = pool.run("SELECT count(*) FROM durable WHERE k = 'before'");
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->integer(0, 0), 1);
}

}  // namespace
