// The SQLite layer: statements, the connection pool and the single in-process
// writer. See sqlite.h for the contract.
#include "platform/sqlite.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "platform/log.h"

namespace platform::sqlite {

namespace {

// True when `rest` holds nothing but white space and semicolons. Comments
// after the statement are refused too; scripts go through execScript.
bool onlyBlanks(std::string_view rest) {
  for (const char c : rest) {
    if (c != ';' && std::isspace(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

}  // namespace

tl::unexpected<Error> errorOf(sqlite3* db, int rc) {
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (message == nullptr) message = sqlite3_errstr(rc);
  // Failures of the storage itself, not of a statement: the caller answers
  // its client, and the operator learns of them here, a line at most every
  // ten seconds so that a flood of them cannot fill the disk.
  switch (rc & 0xff) {
    case SQLITE_FULL:
    case SQLITE_READONLY:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_NOMEM:
    case SQLITE_PERM:
    case SQLITE_PROTOCOL: {
      static LogLimit storageLog{std::chrono::seconds(10)};
      storageLog("storage: {}", message);
      break;
    }
    default:
      break;
  }
  return internal(message);
}

std::string Row::text(int col) const {
  // column_text first, then column_bytes, as SQLite asks.
  const unsigned char* data = sqlite3_column_text(stmt_, col);
  if (data == nullptr) return {};
  const int size = sqlite3_column_bytes(stmt_, col);
  return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
}

// ---- Stmt ----

Result<Stmt> Stmt::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  StmtHandle stmt(raw);
  if (rc != SQLITE_OK) return errorOf(db, rc);
  if (!stmt) return internal("empty statement");
  const std::size_t used = tail != nullptr ? static_cast<std::size_t>(tail - sql.data()) : sql.size();
  if (!onlyBlanks(sql.substr(used))) return internal("more than one statement");
  return Stmt(db, std::move(stmt));
}

Status Stmt::checkCount(int given) const {
  const int wanted = sqlite3_bind_parameter_count(stmt_.get());
  if (wanted != given) {
    return internal("statement takes " + std::to_string(wanted) + " parameters, " + std::to_string(given) + " given");
  }
  return {};
}

Status Stmt::bindText(int index, std::string_view value) {
  // An empty view may have no data pointer, which SQLite would bind as NULL.
  const char* data = value.data() != nullptr ? value.data() : "";
  const int rc = sqlite3_bind_text64(stmt_.get(), index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return errorOf(db_, rc);
  return {};
}

Status Stmt::bindInt64(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_.get(), index, value);
  if (rc != SQLITE_OK) return errorOf(db_, rc);
  return {};
}

Status Stmt::bindDouble(int index, double value) {
  const int rc = sqlite3_bind_double(stmt_.get(), index, value);
  if (rc != SQLITE_OK) return errorOf(db_, rc);
  return {};
}

Result<bool> Stmt::step() {
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return errorOf(db_, rc);
}

// ---- copies of a whole database ----

namespace {

Result<ConnHandle> openAlone(const std::string& uri, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(uri.c_str(), &raw, flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  ConnHandle conn(raw);
  if (rc != SQLITE_OK) return errorOf(conn.get(), rc);
  sqlite3_busy_timeout(conn.get(), 5000);
  return conn;
}

// Runs `sql` and gives the first column of every row as text.
Result<std::vector<std::string>> column(sqlite3* db, std::string_view sql) {
  auto stmt = Stmt::prepare(db, sql);
  if (!stmt) return tl::unexpected(stmt.error());
  std::vector<std::string> out;
  for (;;) {
    auto more = stmt->step();
    if (!more) return tl::unexpected(more.error());
    if (!*more) return out;
    out.push_back(stmt->row().text(0));
  }
}

}  // namespace

Status backupDatabase(const std::string& sourceURI, const std::string& destURI, const BackupOptions& options) {
  auto src = openAlone(sourceURI, SQLITE_OPEN_READONLY);
  if (!src) return tl::unexpected(src.error());
  auto mode = column(src->get(), "PRAGMA journal_mode");
  if (!mode) return tl::unexpected(mode.error());
  const bool wal = !mode->empty() && mode->front() == "wal";
  if (wal) {
    // BEGIN is deferred: the read transaction, and with it the snapshot
    // every step reads, starts with the first read.
    if (auto begun = column(src->get(), "BEGIN"); !begun) return tl::unexpected(begun.error());
    if (auto read = column(src->get(), "SELECT count(*) FROM sqlite_schema"); !read) {
      return tl::unexpected(read.error());
    }
  }
  auto dst = openAlone(destURI, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!dst) return tl::unexpected(dst.error());
  sqlite3_backup* copy = sqlite3_backup_init(dst->get(), "main", src->get(), "main");
  if (copy == nullptr) return errorOf(dst->get(), sqlite3_errcode(dst->get()));
  const int pages = std::max(1, options.pagesPerStep);
  int rc = SQLITE_OK;
  int busyRounds = 0;
  bool stopped = false;
  for (;;) {
    if (options.stopped && options.stopped()) {
      stopped = true;
      break;
    }
    rc = sqlite3_backup_step(copy, pages);
    if (rc == SQLITE_DONE) break;
    if (rc == SQLITE_OK) {
      busyRounds = 0;
      continue;
    }
    // The busy handlers have waited already; a lock still held after that
    // is retried a little longer before the copy gives up.
    if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && ++busyRounds < 100) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    break;
  }
  const int finished = sqlite3_backup_finish(copy);
  if (stopped) return internal("backup stopped");
  if (rc != SQLITE_DONE) return errorOf(dst->get(), rc);
  if (finished != SQLITE_OK) return errorOf(dst->get(), finished);
  if (wal) (void)column(src->get(), "COMMIT");
  // The copied header says WAL when the source was; the copy is made a file
  // that needs no log beside it.
  if (auto journal = column(dst->get(), "PRAGMA journal_mode = DELETE"); !journal) {
    return tl::unexpected(journal.error());
  }
  sqlite3* raw = dst->release();
  if (const int closed = sqlite3_close(raw); closed != SQLITE_OK) {
    auto err = errorOf(raw, closed);
    sqlite3_close_v2(raw);
    return err;
  }
  return {};
}

Result<std::vector<std::string>> checkDatabase(const std::string& uri) {
  auto db = openAlone(uri, SQLITE_OPEN_READWRITE);
  if (!db) return tl::unexpected(db.error());
  // The first read of the header: a file that is not a database fails here.
  auto tables = column(db->get(), "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name");
  if (!tables) return tl::unexpected(tables.error());
  auto findings = column(db->get(), "PRAGMA integrity_check(10)");
  if (!findings) return tl::unexpected(findings.error());
  if (findings->size() != 1 || findings->front() != "ok") {
    std::string text;
    for (const auto& f : *findings) text += (text.empty() ? "" : "; ") + f;
    return invalid("integrity check: " + text);
  }
  return std::move(*tables);
}

// ---- Pool::Lease ----

Pool::Lease::~Lease() {
  if (pool_ != nullptr && conn_) pool_->giveBack(std::move(conn_));
}

Result<Stmt> Pool::Lease::statement(std::string_view sql) { return cachedStatement(get(), *cache_, sql); }

Result<Stmt> Pool::cachedStatement(sqlite3* db, StmtCache& cache, std::string_view sql) {
  constexpr size_t kMaxCached = 256;  // far above the system's fixed statements
  if (auto it = cache.find(sql); it != cache.end()) return Stmt(db, StmtHandle(it->second.get(), {false}));
  auto fresh = Stmt::prepare(db, sql);
  if (!fresh || cache.size() >= kMaxCached) return fresh;
  sqlite3_stmt* raw = fresh->stmt_.release();
  cache.emplace(std::string(sql), StmtHandle(raw));
  return Stmt(db, StmtHandle(raw, {false}));
}

bool Pool::readsOnly(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i])) != 0) ++i;
  constexpr std::string_view kSelect = "select";
  if (sql.size() - i <= kSelect.size()) return false;
  for (size_t k = 0; k < kSelect.size(); ++k) {
    if (std::tolower(static_cast<unsigned char>(sql[i + k])) != kSelect[k]) return false;
  }
  const auto next = static_cast<unsigned char>(sql[i + kSelect.size()]);
  return std::isalnum(next) == 0 && next != '_';
}

Result<Pool::Writer> Pool::writer() {
  std::unique_lock lock(writeMu_);
  if (writerClosed_) return internal("database is closed");
  if (!writer_) {
    auto conn = openConnection(true);
    if (!conn) return tl::unexpected(conn.error());
    writer_ = std::move(*conn);
    // Replaces the writer's automatic checkpoints.
    sqlite3_wal_hook(writer_.get(), &Pool::onCommit, this);
    std::lock_guard lock(checkpointMu_);
    if (!checkpointer_.joinable() && !checkpointerStopped_) checkpointer_ = std::thread([this] { checkpointLoop(); });
  }
  return Writer(std::move(lock), writer_.get(), &writerCache_);
}

Result<std::int64_t> Pool::stepToEnd(sqlite3* db, Stmt& stmt) {
  for (;;) {
    auto more = stmt.step();
    if (!more) {
      stmt.reset();
      return tl::unexpected(more.error());
    }
    if (!*more) break;
  }
  const std::int64_t changed = stmt.readOnly() ? 0 : sqlite3_changes64(db);
  stmt.reset();
  return changed;
}

void Pool::submitGrouped(std::unique_ptr<Grouped> g) {
  std::unique_lock lock(groupMu_);
  if (committerStopped_) {
    lock.unlock();
    g->done(internal("database is closed"));
    return;
  }
  group_.push_back(std::move(g));
  queued_.store(group_.size(), std::memory_order_release);
  if (!committer_.joinable()) committer_ = std::thread([this] { commitLoop(); });
  const bool wake = committerAsleep_;
  lock.unlock();
  if (wake) groupReady_.notify_one();
}

// Commits everything queued, then what was queued meanwhile, so a group grows
// with the statements that arrive while the last one commits. Between groups
// the thread stays awake for a moment, since waking it costs more than a
// group takes; then it sleeps until the next statement. On close it commits
// what is left and ends.
void Pool::commitLoop() {
  std::unique_lock lock(groupMu_);
  for (;;) {
    if (group_.empty()) {
      if (committerStopped_) return;
      lock.unlock();
      spinWhile([this] { return queued_.load(std::memory_order_acquire) == 0; }, std::chrono::microseconds(200));
      lock.lock();
      if (group_.empty() && !committerStopped_) {
        committerAsleep_ = true;
        groupReady_.wait(lock, [this] { return !group_.empty() || committerStopped_; });
        committerAsleep_ = false;
      }
      continue;
    }
    std::vector<std::unique_ptr<Grouped>> batch;
    batch.swap(group_);
    queued_.store(0, std::memory_order_release);
    lock.unlock();
    commitGroup(batch);
    for (auto& each : batch) {
      try {
        each->done(std::move(each->result));
      } catch (...) {
        // A callback must not throw; if one does, the others still run.
      }
    }
    lock.lock();
  }
}

// Spins briefly first: a group takes tens of microseconds, less than waking
// a sleeping thread takes.
Result<std::int64_t> Pool::awaitGrouped(GroupWait& wait) {
  spinWhile([&] { return wait.state.load(std::memory_order_acquire) == 0; }, std::chrono::microseconds(500));
  while (wait.state.load(std::memory_order_acquire) == 0) wait.state.wait(0);
  return std::move(wait.result);
}

void Pool::commitGroup(const std::vector<std::unique_ptr<Grouped>>& batch) {
  auto w = writer();
  if (!w) {
    for (const auto& each : batch) each->result = tl::unexpected(w.error());
    return;
  }
  auto alone = [&] {
    for (const auto& each : batch) each->result = each->run(*w);
  };
  if (batch.size() == 1 || !runScript(w->db, "BEGIN IMMEDIATE")) return alone();
  bool intact = true;
  for (const auto& each : batch) {
    each->result = each->run(*w);
    // A failing statement undoes only itself, unless SQLite had to roll
    // back the whole transaction (out of memory or disk, an I/O error).
    if (sqlite3_get_autocommit(w->db) != 0) {
      intact = false;
      break;
    }
  }
  if (intact && runScript(w->db, "COMMIT")) return;
  if (sqlite3_get_autocommit(w->db) == 0) (void)runScript(w->db, "ROLLBACK");
  // Nothing of the group was kept: each statement runs again by itself and
  // reports its own outcome.
  alone();
}

// ---- Pool ----

Pool::Pool(PoolConfig config) : config_(std::move(config)) {}

Pool::~Pool() { (void)close(); }

Result<std::unique_ptr<Pool>> Pool::open(PoolConfig config) {
  if (config.maxConnections < 1) return invalid("a pool needs at least one connection");
  // SQLite's memory statistics take one global mutex on every allocation,
  // which all connections then contend on; nothing here reads them. Only
  // possible before SQLite initialises, so a later call changes nothing.
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  auto pool = std::make_unique<Pool>(std::move(config));
  // The first connection is opened now and kept idle.
  auto first = pool->acquire();
  if (!first) return tl::unexpected(first.error());
  return pool;
}

Result<ConnHandle> Pool::openConnection(bool writerHeld) {
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(config_.uri.c_str(), &raw, flags, nullptr);
  ConnHandle conn(raw);  // SQLite may hand out a handle even when opening fails
  if (rc != SQLITE_OK) return errorOf(conn.get(), rc);
  {
    // journal_mode=WAL writes the file header; connections opening together
    // would otherwise meet in the busy handler.
    std::unique_lock<BriefMutex> writing;
    if (!writerHeld) writing = std::unique_lock(writeMu_);
    for (const auto& setup : config_.setup) {
      if (auto done = runScript(conn.get(), setup); !done) return tl::unexpected(done.error());
    }
  }
  return conn;
}

Result<Pool::Lease> Pool::acquire() {
  std::unique_lock lock(mu_);
  ++waiters_;
  freed_.wait(lock, [&] { return closed_ || !idle_.empty() || open_ < config_.maxConnections; });
  --waiters_;
  if (closed_) return internal("database is closed");
  if (!idle_.empty()) {
    ConnHandle conn = std::move(idle_.back());
    idle_.pop_back();
    StmtCache* cache = caches_[conn.get()].get();
    return Lease(this, std::move(conn), cache);
  }
  ++open_;  // the slot is held while the connection opens without the lock
  lock.unlock();
  auto conn = openConnection(false);
  if (!conn) {
    lock.lock();
    --open_;
    lock.unlock();
    freed_.notify_one();
    return tl::unexpected(conn.error());
  }
  lock.lock();
  auto& cache = caches_[conn->get()];
  cache = std::make_unique<StmtCache>();
  StmtCache* raw = cache.get();
  lock.unlock();
  return Lease(this, std::move(*conn), raw);
}

void Pool::giveBack(ConnHandle conn) {
  // A transaction left open by a caller would hold SQLite's locks for the
  // next user of the connection.
  if (sqlite3_get_autocommit(conn.get()) == 0) sqlite3_exec(conn.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  bool wake = false;
  {
    const std::lock_guard lock(mu_);
    if (closed_) {
      --open_;
      caches_.erase(conn.get());  // its statements go before the connection
      conn.reset();
      wake = true;
    } else {
      idle_.push_back(std::move(conn));
      wake = waiters_ > 0;
    }
  }
  if (wake) freed_.notify_one();
}

std::unique_lock<BriefMutex> Pool::writeLockFor(const Stmt& stmt) {
  if (stmt.readOnly()) return {};
  return std::unique_lock(writeMu_);
}

Result<std::int64_t> Pool::runToEnd(sqlite3* db, Stmt& stmt) {
  auto writing = writeLockFor(stmt);
  return stepToEnd(db, stmt);
}

Status Pool::runScript(sqlite3* db, std::string_view script) {
  while (!script.empty()) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db, script.data(), static_cast<int>(script.size()), &raw, &tail);
    StmtHandle stmt(raw);
    if (rc != SQLITE_OK) return errorOf(db, rc);
    script.remove_prefix(tail != nullptr ? static_cast<std::size_t>(tail - script.data()) : script.size());
    if (!stmt) continue;  // white space or a comment
    int stepped = SQLITE_ROW;
    while (stepped == SQLITE_ROW) stepped = sqlite3_step(stmt.get());
    if (stepped != SQLITE_DONE) return errorOf(db, stepped);
  }
  return {};
}

Status Pool::execScript(std::string_view script) {
  auto w = writer();
  if (!w) return tl::unexpected(w.error());
  return runScript(w->db, script);
}

Status Pool::transaction(const std::function<Status(Tx&)>& body) {
  auto w = writer();
  if (!w) return tl::unexpected(w.error());
  if (auto begun = runScript(w->db, "BEGIN IMMEDIATE"); !begun) return begun;
  Tx tx(*this, *w);
  Status done = body(tx);
  if (done) done = runScript(w->db, "COMMIT");
  // A failed body or commit leaves nothing behind (the Writer's guard rolls
  // back whatever is still open as well).
  if (!done && sqlite3_get_autocommit(w->db) == 0) (void)runScript(w->db, "ROLLBACK");
  return done;
}

Status Pool::Tx::insertRows(std::string_view head, int columns, size_t rows,
                            const std::function<Status(Stmt&, size_t, int)>& bindRow) {
  // At most 32 rows per statement: long enough to share the statement's
  // cost, short enough to stay far below SQLite's limit on parameters.
  constexpr size_t kRowsPerStatement = 32;
  auto sqlFor = [&](size_t n) {
    std::string row = "(";
    for (int c = 0; c < columns; ++c) row += c == 0 ? "?" : ",?";
    row += ")";
    std::string sql(head);
    sql += " VALUES ";
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) sql += ',';
      sql += row;
    }
    return sql;
  };
  std::string full, last;
  for (size_t from = 0; from < rows; from += kRowsPerStatement) {
    const size_t n = std::min(kRowsPerStatement, rows - from);
    if (n == kRowsPerStatement && full.empty()) full = sqlFor(n);
    const std::string& sql = n == kRowsPerStatement ? full : (last = sqlFor(n));
    auto stmt = cachedStatement(w_.db, *w_.cache, sql);
    if (!stmt) return tl::unexpected(stmt.error());
    stmt->clear();
    for (size_t i = 0; i < n; ++i) {
      if (auto bound = bindRow(*stmt, from + i, static_cast<int>(i) * columns + 1); !bound) return bound;
    }
    if (auto done = stepToEnd(w_.db, *stmt); !done) return tl::unexpected(done.error());
  }
  return {};
}

int Pool::onCommit(void* pool, sqlite3*, const char*, int pages) {
  if (pages >= kCheckpointPages) {
    auto* self = static_cast<Pool*>(pool);
    {
      const std::lock_guard lock(self->checkpointMu_);
      self->checkpointDue_ = true;
    }
    self->checkpointWanted_.notify_one();
  }
  return SQLITE_OK;
}

void Pool::checkpointLoop() {
  ConnHandle conn;  // opened for the first checkpoint
  std::unique_lock lock(checkpointMu_);
  for (;;) {
    checkpointWanted_.wait(lock, [this] { return checkpointDue_ || checkpointerStopped_; });
    if (checkpointerStopped_) break;
    checkpointDue_ = false;
    lock.unlock();
    if (!conn) {
      auto opened = openConnection(false);
      if (opened) {
        conn = std::move(*opened);
      } else {
        static LogLimit openLog{std::chrono::seconds(60)};
        openLog("storage: no connection for checkpoints: {}", opened.error().message);
      }
    }
    if (conn) {
      // Passive: copies what no reader still needs and never waits for a
      // lock; what it leaves is copied by the next one. Storage failures are
      // logged by errorOf.
      const int rc = sqlite3_wal_checkpoint_v2(conn.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      if (rc != SQLITE_OK && rc != SQLITE_BUSY) (void)errorOf(conn.get(), rc);
    }
    lock.lock();
  }
  lock.unlock();
  conn.reset();
}

Status Pool::close() {
  {
    // The statements already queued for a group commit are committed first.
    const std::lock_guard lock(groupMu_);
    committerStopped_ = true;
  }
  groupReady_.notify_all();
  if (committer_.joinable() && committer_.get_id() != std::this_thread::get_id()) committer_.join();
  {
    const std::lock_guard lock(checkpointMu_);
    checkpointerStopped_ = true;
  }
  checkpointWanted_.notify_all();
  if (checkpointer_.joinable() && checkpointer_.get_id() != std::this_thread::get_id()) checkpointer_.join();
  std::vector<ConnHandle> idle;
  {
    const std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
    for (const auto& conn : idle) caches_.erase(conn.get());
  }
  freed_.notify_all();
  {
    const std::lock_guard writing(writeMu_);
    writerClosed_ = true;
    writerCache_.clear();  // its statements go before the connection
    if (writer_) idle.push_back(std::move(writer_));
  }
  Status status;
  for (auto& conn : idle) {
    sqlite3* raw = conn.release();
    const int rc = sqlite3_close(raw);
    if (rc != SQLITE_OK) {
      if (status) status = errorOf(raw, rc);
      sqlite3_close_v2(raw);  // closes once its last statement is finalised
    }
  }
  return status;
}

}  // namespace platform::sqlite
