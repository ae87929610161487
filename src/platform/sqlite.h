// A thin RAII layer over the sqlite3 C API, blind to the application.
//
// Stmt owns a prepared statement (finalised by its deleter) and binds values
// by position; Row reads the current row with typed getters. Pool holds at
// most N connections, opening them on demand and applying the caller's setup
// statements to each new one; acquire() waits for a free connection and the
// returned Lease gives it back.
//
// Writes are serialised inside the process and run on one connection of their
// own, the writer: a statement that does not begin with SELECT runs there
// under the writer mutex, so writers queue here instead of spinning in
// SQLite's busy handler (which made single inserts wait for seconds and fail
// with SQLITE_BUSY under four connections), and the writer's page cache stays
// warm from one write to the next. Reads run on any free reader connection at
// once. The busy timeout still covers other processes and the connection
// setup.
//
// execGrouped and execGroupedThen are for small writes that arrive many at a
// time (a message per publish): the statements that arrive while one group
// commits are committed together in the next transaction, each keeping its
// own result, so the cost of a commit is shared among them. No outcome is
// reported before the statement is committed or has failed.
//
// Checkpoints (copying the write-ahead log back into the database file, with
// its syncs) run on a thread of the pool's own, on a connection of its own,
// once a commit has left the log at kCheckpointPages or more: no commit, and
// so no writer queued behind it, waits for one. They are passive, like
// SQLite's own automatic ones, which the writer no longer runs.
//
// Lock order: a reader connection is leased before the writer mutex is taken,
// never the other way round. A query's row callback runs while its connection
// is leased (or, for a writing query, while the writer mutex is held): it must
// not call back into the pool.
//
// Every call blocks; callers run them on worker threads. Errors carry
// SQLite's own message (sqlite3_errmsg) with the kind internal.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "platform/result.h"

namespace platform::sqlite {

// Finalises a statement; for a statement borrowed from a connection's cache
// it only resets it and drops its bindings, ready for the next use.
struct StmtFinalizer {
  bool finalize = true;
  void operator()(sqlite3_stmt* stmt) const noexcept {
    if (finalize) {
      sqlite3_finalize(stmt);
    } else {
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
    }
  }
};
using StmtHandle = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

struct ConnCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using ConnHandle = std::unique_ptr<sqlite3, ConnCloser>;

// The prepared statements of one connection by their SQL text, kept for the
// connection's life: the system runs a few dozen fixed statements, and
// preparing costs more than running a primary-key lookup.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using StmtCache = std::unordered_map<std::string, StmtHandle, TextHash, std::equal_to<>>;

// The current row of a statement; valid until the statement steps again.
// Columns are numbered from 0. A NULL reads as 0 or the empty text.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  [[nodiscard]] int columns() const { return sqlite3_column_count(stmt_); }
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  [[nodiscard]] int type(int col) const { return sqlite3_column_type(stmt_, col); }
  [[nodiscard]] bool isNull(int col) const { return type(col) == SQLITE_NULL; }
  [[nodiscard]] std::int64_t int64(int col) const { return sqlite3_column_int64(stmt_, col); }
  [[nodiscard]] int int32(int col) const { return sqlite3_column_int(stmt_, col); }
  [[nodiscard]] double real(int col) const { return sqlite3_column_double(stmt_, col); }
  [[nodiscard]] bool boolean(int col) const { return sqlite3_column_int64(stmt_, col) != 0; }
  [[nodiscard]] std::string text(int col) const;
  // The same without a copy: valid until the statement steps again.
  [[nodiscard]] std::string_view textView(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    if (p == nullptr) return {};
    return {p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))};
  }

 private:
  sqlite3_stmt* stmt_;
};

// One prepared statement on one connection. Move-only.
class Stmt {
 public:
  // Prepares exactly one statement; text after it other than white space
  // and semicolons is refused, so that a second statement is never dropped
  // silently.
  static Result<Stmt> prepare(sqlite3* db, std::string_view sql);

  // Binds `args` to the parameters 1..N, replacing earlier bindings. The
  // number of values must match the statement's parameters. Accepted: text
  // (std::string, std::string_view, const char*), bool (as 0 or 1), integers
  // up to 64 bits and double. Texts are copied, so temporaries are safe.
  template <class... Args>
  Status bind(const Args&... args);
  // Binds `args` to the parameters from `first` on and leaves the others,
  // for a statement that carries many rows and is bound a row at a time
  // after clear(). The same values as bind().
  template <class... Args>
  Status bindFrom(int first, const Args&... args);
  // Makes the statement ready to run again with no parameter bound.
  void clear() {
    sqlite3_reset(stmt_.get());
    sqlite3_clear_bindings(stmt_.get());
  }

  // Advances to the next row: true while a row is available, false when the
  // statement has finished.
  Result<bool> step();
  [[nodiscard]] Row row() const { return Row(stmt_.get()); }
  // Makes the statement ready to run again (bindings are kept).
  void reset() { sqlite3_reset(stmt_.get()); }
  [[nodiscard]] bool readOnly() const { return sqlite3_stmt_readonly(stmt_.get()) != 0; }
  [[nodiscard]] sqlite3_stmt* get() const { return stmt_.get(); }

 private:
  friend class Pool;
  Stmt(sqlite3* db, StmtHandle stmt) : db_(db), stmt_(std::move(stmt)) {}

  Status checkCount(int given) const;
  Status bindText(int index, std::string_view value);
  Status bindInt64(int index, std::int64_t value);
  Status bindDouble(int index, double value);

  template <class T>
  Status bindOne(int index, const T& value);

  sqlite3* db_;
  StmtHandle stmt_;
};

// The error value for `rc` on `db`, carrying sqlite3_errmsg.
tl::unexpected<Error> errorOf(sqlite3* db, int rc);

// ---- copies of a whole database ----

struct BackupOptions {
  // Pages copied by one sqlite3_backup_step: each step takes a moment.
  int pagesPerStep = 256;
  // Asked before every step; true abandons the copy with the error
  // "backup stopped".
  std::function<bool()> stopped;
};

// Copies the database at `sourceURI` into the file at `destURI` (both opened
// with SQLITE_OPEN_URI) with SQLite's online backup API, replacing whatever
// the destination held. The source is opened read-only on a connection of
// its own, never created. A source in WAL mode is copied inside one read
// transaction, so the copy is the database as it stood when the copy began,
// and it never restarts: a WAL reader does not block writers, which go on
// between and during the steps (checkpoints only stop short of the pages the
// copy may still read). Any other source is copied between writes, and the
// copy restarts when a write lands. The copy is left in rollback-journal
// mode, a file complete by itself, synced by its commit.
Status backupDatabase(const std::string& sourceURI, const std::string& destURI, const BackupOptions& options = {});

// Opens the existing database at `uri` (read-write: a log beside a WAL-mode
// file is folded in and removed when it closes), runs PRAGMA integrity_check
// and gives the names of its tables in byte order. A file that is not a
// database gives SQLite's error; a failed check the error "integrity check:"
// and its first findings.
Result<std::vector<std::string>> checkDatabase(const std::string& uri);

struct PoolConfig {
  std::string uri;                 // opened with SQLITE_OPEN_URI, created if missing
  int maxConnections = 4;          // readers, at least 1; the writer comes on top
  std::vector<std::string> setup;  // run in this order on every new connection
};

// Tells the processor that this thread is waiting in a loop.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Spins while `busy()` holds, for at most `limit`: for waits shorter than
// waking a sleeping thread takes. The caller sleeps afterwards if need be.
template <class Busy>
void spinWhile(Busy&& busy, std::chrono::microseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (int i = 1; busy(); ++i) {
    if (i % 64 == 0 && std::chrono::steady_clock::now() > until) return;
    cpuRelax();
  }
}

// A mutex for sections of a few microseconds (a pool's free list) up to a
// few tens (one writing statement): shorter than waking a sleeping thread
// takes, so a waiter first spins briefly and takes the lock the moment it is
// free.
class BriefMutex {
 public:
  void lock() {
    for (int i = 0; i < kSpins; ++i) {
      if (mu_.try_lock()) return;
      cpuRelax();
    }
    mu_.lock();
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

 private:
  static constexpr int kSpins = 2000;  // a few tens of microseconds
  std::mutex mu_;
};

class Pool {
 public:
  // A leased connection; returns it to the pool when destroyed. The pool
  // must outlive its leases.
  class Lease {
   public:
    Lease(Lease&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)), conn_(std::move(other.conn_)), cache_(other.cache_) {}
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    [[nodiscard]] sqlite3* get() const { return conn_.get(); }

    // The statement for `sql` on this connection, prepared once and then
    // reused; it is reset when the returned Stmt goes.
    Result<Stmt> statement(std::string_view sql);

   private:
    friend class Pool;
    Lease(Pool* pool, ConnHandle conn, StmtCache* cache) : pool_(pool), conn_(std::move(conn)), cache_(cache) {}
    Pool* pool_;
    ConnHandle conn_;
    StmtCache* cache_;  // owned by the pool, used only by the lease holder
  };

  // Opens the pool and its first connection, so that a bad path or a file
  // that is not a database fails here.
  static Result<std::unique_ptr<Pool>> open(PoolConfig config);

  explicit Pool(PoolConfig config);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // Waits for a free connection, opening a new one while fewer than the
  // maximum are open. Fails once the pool is closed.
  Result<Lease> acquire();

  // Runs one statement to its end.
  template <class... Args>
  Status exec(std::string_view sql, const Args&... args) {
    auto changed = execChanges(sql, args...);
    if (!changed) return tl::unexpected(changed.error());
    return {};
  }

  // Runs one statement to its end and returns the number of rows it changed
  // (0 for a statement that only reads).
  template <class... Args>
  Result<std::int64_t> execChanges(std::string_view sql, const Args&... args) {
    if (!readsOnly(sql)) {
      auto w = writer();
      if (!w) return tl::unexpected(w.error());
      return runOnWriter(*w, sql, args...);
    }
    auto lease = acquire();
    if (!lease) return tl::unexpected(lease.error());
    auto stmt = lease->statement(sql);
    if (!stmt) return tl::unexpected(stmt.error());
    if (auto bound = stmt->bind(args...); !bound) return tl::unexpected(bound.error());
    return runToEnd(lease->get(), *stmt);
  }

  // Queues one writing statement for the next group commit (see above) and
  // returns; `done` receives the rows it changed, or its error, once it is
  // committed or has failed. The values are copied. A failing statement fails
  // alone; when the shared transaction cannot commit, every statement of it
  // runs again on its own.
  //
  // Groups are committed by a thread of the pool's own, started with the
  // first grouped statement; `done` runs there and must not block, throw,
  // or call back into the pool. After close() it is called at once with an
  // error.
  template <class... Args>
  void execGroupedThen(std::function<void(Result<std::int64_t>)> done, std::string_view sql, const Args&... args) {
    auto g = std::make_unique<Grouped>();
    g->run = [this, sql = std::string(sql), values = std::make_tuple(Owned<Args>(args)...)](Writer& w) {
      return std::apply([&](const auto&... v) { return runOnWriter(w, sql, v...); }, values);
    };
    g->done = std::move(done);
    submitGrouped(std::move(g));
  }

  // The same, waiting for the outcome.
  template <class... Args>
  Result<std::int64_t> execGrouped(std::string_view sql, const Args&... args) {
    auto wait = std::make_shared<GroupWait>();
    execGroupedThen(
        [wait](Result<std::int64_t> r) {
          wait->result = std::move(r);
          wait->state.store(1, std::memory_order_release);
          wait->state.notify_one();
        },
        sql, args...);
    return awaitGrouped(*wait);
  }

  // Runs one statement and calls onRow(const Row&) for each row. onRow may
  // return void, or a Status whose error ends the walk and is returned. The
  // statement is finalised however the walk ends.
  template <class OnRow, class... Args>
  Status query(std::string_view sql, OnRow&& onRow, const Args&... args);

  // Runs a script of several statements in order, as one write on the
  // writer. Stops at the first failure.
  Status execScript(std::string_view script);

  class Tx;
  // Runs `body` as one write transaction on the writer, which it holds for
  // its whole length: what `body` runs through the Tx sees and writes one
  // state, and commits together when `body` succeeds; an error of `body` or
  // of the commit rolls everything back and is returned. `body` must not
  // call back into the pool otherwise. For short read-then-write sequences
  // and batches of small writes that must not interleave with others.
  Status transaction(const std::function<Status(Tx&)>& body);

  // Closes the idle connections and refuses new leases; connections still
  // leased are closed when they come back. Returns the first close error.
  // Closing again does nothing.
  Status close();

  // The log size, in pages, from which a checkpoint is started (SQLite's
  // own default for its automatic ones).
  static constexpr int kCheckpointPages = 1000;

 private:
  friend class Lease;

  // The writer connection with the writer mutex held, for as long as it
  // lives. A transaction left open is rolled back when it goes, as when a
  // reader goes back to the pool.
  struct Writer {
    Writer(std::unique_lock<BriefMutex> l, sqlite3* d, StmtCache* c) : lock(std::move(l)), db(d), cache(c) {}
    Writer(Writer&& o) noexcept : lock(std::move(o.lock)), db(std::exchange(o.db, nullptr)), cache(o.cache) {}
    Writer& operator=(Writer&&) = delete;
    ~Writer() {
      if (db != nullptr && sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    std::unique_lock<BriefMutex> lock;
    sqlite3* db;
    StmtCache* cache;
  };
  // One statement in a group commit.
  struct Grouped {
    std::function<Result<std::int64_t>(Writer&)> run;
    std::function<void(Result<std::int64_t>)> done;
    Result<std::int64_t> result = 0;
  };
  struct GroupWait {
    std::atomic<int> state{0};  // 1: `result` is set
    Result<std::int64_t> result = 0;
  };
  // A value kept for a statement that runs later: texts as std::string.
  template <class T>
  using Owned = std::conditional_t<std::is_convertible_v<const T&, std::string_view> && !std::is_arithmetic_v<T>,
                                   std::string, std::decay_t<T>>;

  // True for a statement that begins with SELECT: it runs on a reader.
  static bool readsOnly(std::string_view sql);
  Result<Writer> writer();
  template <class... Args>
  Result<std::int64_t> runOnWriter(Writer& w, std::string_view sql, const Args&... args) {
    auto stmt = cachedStatement(w.db, *w.cache, sql);
    if (!stmt) return tl::unexpected(stmt.error());
    if (auto bound = stmt->bind(args...); !bound) return tl::unexpected(bound.error());
    return stepToEnd(w.db, *stmt);
  }
  void submitGrouped(std::unique_ptr<Grouped> g);
  void commitLoop();
  static Result<std::int64_t> awaitGrouped(GroupWait& wait);
  void commitGroup(const std::vector<std::unique_ptr<Grouped>>& batch);
  static Result<Stmt> cachedStatement(sqlite3* db, StmtCache& cache, std::string_view sql);
  static Result<std::int64_t> stepToEnd(sqlite3* db, Stmt& stmt);

  Result<ConnHandle> openConnection(bool writerHeld);
  void giveBack(ConnHandle conn);
  // Holds the writer mutex around `stmt` unless it is read-only.
  [[nodiscard]] std::unique_lock<BriefMutex> writeLockFor(const Stmt& stmt);
  Result<std::int64_t> runToEnd(sqlite3* db, Stmt& stmt);
  Status runScript(sqlite3* db, std::string_view script);

  const PoolConfig config_;

  BriefMutex mu_;  // guards idle_, caches_, open_, waiters_, closed_
  std::condition_variable_any freed_;
  std::vector<ConnHandle> idle_;
  std::unordered_map<sqlite3*, std::unique_ptr<StmtCache>> caches_;  // one per open connection
  int open_ = 0;
  int waiters_ = 0;
  bool closed_ = false;

  BriefMutex writeMu_;  // one writing statement at a time; guards writer_, writerCache_, writerClosed_
  ConnHandle writer_;   // opened on the first write
  StmtCache writerCache_;
  bool writerClosed_ = false;

  BriefMutex groupMu_;  // guards group_, committer_, committerAsleep_, committerStopped_
  std::condition_variable_any groupReady_;
  std::vector<std::unique_ptr<Grouped>> group_;  // statements waiting for the next group commit
  std::atomic<size_t> queued_{0};                // group_.size(), read while the committer spins
  std::thread committer_;
  bool committerAsleep_ = false;
  bool committerStopped_ = false;

  // The writer's log hook: asks the checkpointer for a checkpoint once the
  // log holds `pages` >= kCheckpointPages.
  static int onCommit(void* pool, sqlite3* db, const char* name, int pages);
  void checkpointLoop();
  std::mutex checkpointMu_;  // guards the three below
  std::condition_variable checkpointWanted_;
  bool checkpointDue_ = false;
  bool checkpointerStopped_ = false;
  std::thread checkpointer_;  // started with the writer connection
};

// The statements of one transaction (Pool::transaction), on the writer.
class Pool::Tx {
 public:
  // Runs one statement to its end: the rows it changed.
  template <class... Args>
  Result<std::int64_t> exec(std::string_view sql, const Args&... args) {
    return pool_.runOnWriter(w_, sql, args...);
  }
  // Runs one statement and calls onRow(const Row&) for each row.
  template <class OnRow, class... Args>
  Status query(std::string_view sql, OnRow&& onRow, const Args&... args) {
    auto stmt = cachedStatement(w_.db, *w_.cache, sql);
    if (!stmt) return tl::unexpected(stmt.error());
    if (auto bound = stmt->bind(args...); !bound) return bound;
    for (;;) {
      auto more = stmt->step();
      if (!more) return tl::unexpected(more.error());
      if (!*more) return {};
      onRow(stmt->row());
    }
  }
  // Inserts `rows` rows: `head` is the statement up to its VALUES ("INSERT
  // INTO t (a, b)"), each row has `columns` values, and bindRow(stmt, i,
  // first) binds row i's values from parameter `first` on
  // (Stmt::bindFrom). Many rows go in one statement: a statement costs more
  // than the rows it carries, and a batch of a thousand small rows takes
  // about a quarter less time this way.
  Status insertRows(std::string_view head, int columns, size_t rows,
                    const std::function<Status(Stmt&, size_t row, int first)>& bindRow);

 private:
  friend class Pool;
  Tx(Pool& pool, Writer& w) : pool_(pool), w_(w) {}
  Pool& pool_;
  Writer& w_;
};

// ---- templates ----

namespace detail {
template <class>
inline constexpr bool kAlwaysFalse = false;
}

template <class T>
Status Stmt::bindOne(int index, const T& value) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return bindInt64(index, value ? 1 : 0);
  } else if constexpr (std::is_integral_v<D>) {
    static_assert(std::is_signed_v<D> || sizeof(D) < sizeof(std::int64_t),
                  "an unsigned 64-bit value does not fit a column");
    return bindInt64(index, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_floating_point_v<D>) {
    return bindDouble(index, static_cast<double>(value));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return bindText(index, std::string_view(value));
  } else {
    static_assert(detail::kAlwaysFalse<T>, "unsupported parameter type");
  }
}

template <class... Args>
Status Stmt::bindFrom(int first, const Args&... args) {
  Status status;
  int index = first - 1;
  // Binds left to right and stops at the first failure.
  (void)((++index, status = bindOne(index, args), status.has_value()) && ...);
  return status;
}

template <class... Args>
Status Stmt::bind(const Args&... args) {
  clear();
  if (auto counted = checkCount(static_cast<int>(sizeof...(Args))); !counted) return counted;
  return bindFrom(1, args...);
}

template <class OnRow, class... Args>
Status Pool::query(std::string_view sql, OnRow&& onRow, const Args&... args) {
  std::optional<Lease> lease;
  std::optional<Writer> w;
  std::unique_lock<BriefMutex> writing;
  Result<Stmt> stmt = tl::unexpected(Error{});
  if (readsOnly(sql)) {
    auto leased = acquire();
    if (!leased) return tl::unexpected(leased.error());
    lease.emplace(std::move(*leased));
    stmt = lease->statement(sql);
  } else {
    auto held = writer();
    if (!held) return tl::unexpected(held.error());
    w.emplace(std::move(*held));
    stmt = cachedStatement(w->db, *w->cache, sql);
  }
  if (!stmt) return tl::unexpected(stmt.error());
  if (auto bound = stmt->bind(args...); !bound) return bound;
  if (lease) writing = writeLockFor(*stmt);
  for (;;) {
    auto more = stmt->step();
    if (!more) return tl::unexpected(more.error());
    if (!*more) return {};
    const Row row = stmt->row();
    if constexpr (std::is_void_v<std::invoke_result_t<OnRow&, const Row&>>) {
      onRow(row);
    } else {
      Status visited = onRow(row);
      if (!visited) {
        stmt->reset();
        return visited;
      }
    }
  }
}

}  // namespace platform::sqlite
