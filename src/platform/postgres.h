// A thin RAII layer over libpq, blind to the application, in the shape of
// the SQLite one: a connection owns its PGconn and the statements it has
// prepared, a pool lends connections to one caller at a time and replaces
// the ones that broke, and a transaction rolls back unless committed.
//
// Statements are prepared once per connection, the first time their text is
// run there, and found again by their text; parameters are sent as text in
// libpq's extended protocol ($1, $2, ...), so no value is ever spliced into
// SQL. Rows come back as text and are read with typed getters.
//
// A connection that the server dropped (a restart, a failover, a terminated
// backend) reports its error once; the pool then closes it and the next
// acquire opens a fresh one, waiting between attempts with a growing delay
// so that a database that is away is not hammered. The message of such an
// error says the database is unavailable, with libpq's own words after it.
//
// Every call blocks; callers run them on worker threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/result.h"

struct pg_conn;
struct pg_result;

namespace platform::pg {

// One parameter: NULL, an integer, a real or a text.
using Value = std::variant<std::nullptr_t, int64_t, double, std::string>;

// The rows of one statement's result.
class Rows {
 public:
  Rows() = default;
  explicit Rows(pg_result* res);
  Rows(Rows&&) noexcept = default;
  Rows& operator=(Rows&&) noexcept = default;

  [[nodiscard]] int size() const;
  [[nodiscard]] int columns() const;
  [[nodiscard]] bool isNull(int row, int col) const;
  [[nodiscard]] std::string_view text(int row, int col) const;
  // 0 for NULL or a text that is not a whole number.
  [[nodiscard]] int64_t integer(int row, int col) const;
  [[nodiscard]] double real(int row, int col) const;
  // The rows a write changed (INSERT, UPDATE, DELETE), 0 otherwise.
  [[nodiscard]] int64_t changed() const;

 private:
  friend class Conn;
  struct Clear {
    void operator()(pg_result* r) const noexcept;
  };
  std::unique_ptr<pg_result, Clear> res_;
};

class Conn {
 public:
  // Connects with a libpq connection string (a postgres:// URL or key=value
  // pairs, also the multi-host form); `timeout` bounds the attempt.
  static Result<std::unique_ptr<Conn>> open(const std::string& conninfo, std::chrono::seconds timeout);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs one or more statements without parameters (schema, BEGIN, ...).
  Status exec(std::string_view sql);
  // Runs one statement with parameters, prepared on first use.
  Result<Rows> run(std::string_view sql, const std::vector<Value>& params = {});

  // The connection was lost; nothing run on it will succeed again.
  [[nodiscard]] bool broken() const;
  // The backend's process id, for the server's own views of connections.
  [[nodiscard]] int backendPID() const;

 private:
  explicit Conn(pg_conn* conn) : conn_(conn) {}
  Status check(const Rows& rows, std::string_view what) const;
  pg_conn* conn_;
  std::unordered_map<std::string, std::string> prepared_;  // SQL text -> statement name
};

// The messages of a lost database begin with this, so that callers can tell
// an outage from a refused statement.
inline constexpr std::string_view kUnavailable = "database unavailable";

// Whether an error is the pool's or a connection's "unavailable" one.
bool unavailable(const Error& e);

class Pool {
 public:
  struct Options {
    std::string conninfo;
    size_t size = 4;
    std::chrono::seconds connectTimeout{5};
    // How long acquire waits for a free connection or a reachable database.
    std::chrono::milliseconds acquireTimeout{5000};
    // Between failed connection attempts: from the first value, doubling up
    // to the second.
    std::chrono::milliseconds backoffMin{100};
    std::chrono::milliseconds backoffMax{5000};
  };

  explicit Pool(Options options);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  class Lease {
   public:
    Lease(Lease&& other) noexcept : pool_(other.pool_), conn_(std::move(other.conn_)) { other.pool_ = nullptr; }
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Conn& operator*() const { return *conn_; }
    Conn* operator->() const { return conn_.get(); }

   private:
    friend class Pool;
    Lease(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
    Pool* pool_;
    std::unique_ptr<Conn> conn_;
  };

  // A connection, opened on demand; an "unavailable" error when none could
  // be had within the acquire timeout.
  Result<Lease> acquire();

  // One statement on a leased connection.
  Result<Rows> run(std::string_view sql, const std::vector<Value>& params = {});

  // Runs `body` inside BEGIN ... COMMIT on one connection; any error from
  // the body or the commit rolls back and is returned.
  Status transaction(const std::function<Status(Conn&)>& body);

 private:
  void giveBack(std::unique_ptr<Conn> conn);

  Options options_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Conn>> idle_;
  size_t open_ = 0;  // leased and idle
  std::chrono::steady_clock::time_point nextAttempt_{};
  std::chrono::milliseconds backoff_{0};
  std::string lastFailure_;
};

}  // namespace platform::pg
