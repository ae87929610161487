// The libpq layer: connections with their prepared statements, the pool that
// replaces broken ones with a growing delay, transactions.
#include "platform/postgres.h"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace platform::pg {

namespace {

// libpq's messages end with a line break (sometimes several lines); the
// first line says what happened.
std::string firstLine(const char* message) {
  // A null message becomes an empty view, and an empty first line ends up as the fixed text below,
  // so the caller has words to show in either case.
  std::string_view m = message ? message : "";
  auto end = m.find('\n');
  if (end != std::string_view::npos) m = m.substr(0, end);
  while (!m.empty() && (m.back() == ' ' || m.back() == '\r')) m.remove_suffix(1);
  return std::string(m.empty() ? "no message from the database" : m);
}

// The prefix written here is what unavailable() looks for, and acquire() cuts it off again by its
// length plus two for ": ". A change of this format must be made in all three places.
Error unavailableError(std::string_view detail) {
  return Error{ErrorKind::internal, fmt::format("{}: {}", kUnavailable, detail)};
}

}  // namespace

void Rows::Clear::operator()(pg_result* r) const noexcept { PQclear(r); }

Rows::Rows(pg_result* res) : res_(res) {}

int Rows::size() const { return res_ ? PQntuples(res_.get()) : 0; }
int Rows::columns() const { return res_ ? PQnfields(res_.get()) : 0; }
bool Rows::isNull(int row, int col) const { return !res_ || PQgetisnull(res_.get(), row, col) != 0; }

// The view points into the result that this object owns, so it must not outlive the Rows it came
// from. NULL and an empty text both give an empty view; only isNull() tells them apart.
std::string_view Rows::text(int row, int col) const {
  if (isNull(row, col)) return {};
  return {PQgetvalue(res_.get(), row, col), size_t(PQgetlength(res_.get(), row, col))};
}

int64_t Rows::integer(int row, int col) const {
  auto t = text(row, col);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text has to be consumed: "42" gives 42, while "42abc" stops early at the "a" and
  // gives 0. An empty view, as for NULL, fails to parse and gives 0 too.
  return ec == std::errc() && ptr == t.data() + t.size() ? v : 0;
}

double Rows::real(int row, int col) const {
  auto t = text(row, col);
  double v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return ec == std::errc() && ptr == t.data() + t.size() ? v : 0;
}

int64_t Rows::changed() const {
  if (!res_) return 0;
  const char* n = PQcmdTuples(res_.get());
  int64_t v = 0;
  // For commands without a row count libpq returns an empty string; nothing is parsed then and v
  // stays 0.
  std::from_chars(n, n + std::char_traits<char>::length(n), v);
  return v;
}

Result<std::unique_ptr<Conn>> Conn::open(const std::string& conninfo, std::chrono::seconds timeout) {
  // Keywords before dbname are defaults the connection string may override.
  const std::string seconds = std::to_string(std::max<int64_t>(1, timeout.count()));
  const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
  const char* values[] = {seconds.c_str(), "tolvern", conninfo.c_str(), nullptr};
  // The last argument lets libpq expand dbname as a connection string. The timeout is kept at one
  // second or more because libpq takes zero as waiting without end.
  pg_conn* conn = PQconnectdbParams(keys, values, 1);
  if (!conn) return tl::unexpected(unavailableError("out of memory"));
  if (PQstatus(conn) != CONNECTION_OK) {
    // The message belongs to the connection, so it is copied into the error before PQfinish frees
    // it.
    Error e = unavailableError(firstLine(PQerrorMessage(conn)));
    PQfinish(conn);
    return tl::unexpected(e);
  }
  // The server's notices (a shutdown under way, an implicit index) would go
  // to standard error; its errors reach the caller as results.
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  return std::unique_ptr<Conn>(new Conn(conn));
}

Conn::~Conn() { PQfinish(conn_); }

bool Conn::broken() const { return PQstatus(conn_) != CONNECTION_OK; }

int Conn::backendPID() const { return PQbackendPID(conn_); }

// Whether a result is a success; a failure becomes the error of `what`.
Status Conn::check(const Rows& rows, std::string_view what) const {
  // libpq gives a null result when it could not send the command or ran out of memory. That counts
  // as a fatal error, and its reason is then read from the connection, as there is no result to
  // ask.
  const auto status = rows.res_ ? PQresultStatus(rows.res_.get()) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return {};
  if (broken() || !rows.res_) return tl::unexpected(unavailableError(firstLine(PQerrorMessage(conn_))));
  return tl::unexpected(Error{ErrorKind::internal, fmt::format("{}: {}", what, firstLine(PQresultErrorMessage(rows.res_.get())))});
}

Status Conn::exec(std::string_view sql) {
  // PQexec needs a terminated string, which a string_view does not promise, hence the copy.
  Rows rows(PQexec(conn_, std::string(sql).c_str()));
  return check(rows, "statement failed");
}

Result<Rows> Conn::run(std::string_view sql, const std::vector<Value>& params) {
  std::string text(sql);
  auto found = prepared_.find(text);
  if (found == prepared_.end()) {
    // Names count up with the map: s1, s2, and so on. An entry is added only after the prepare
    // succeeded, so a refused statement leaves its name to the next one.
    std::string name = fmt::format("s{}", prepared_.size() + 1);
    Rows made(PQprepare(conn_, name.c_str(), text.c_str(), int(params.size()), nullptr));
    if (auto ok = check(made, "prepare failed"); !ok) return tl::unexpected(ok.error());
    found = prepared_.emplace(std::move(text), std::move(name)).first;
  }
  // Both vectors get their full size up front: values holds pointers into texts, and a
  // reallocation would leave them dangling. An entry of values that stays null is sent as SQL
  // NULL.
  std::vector<std::string> texts(params.size());
  std::vector<const char*> values(params.size(), nullptr);
  for (size_t i = 0; i < params.size(); ++i) {
    const Value& v = params[i];
    if (std::holds_alternative<std::nullptr_t>(v)) continue;
    if (auto n = std::get_if<int64_t>(&v)) {
      texts[i] = std::to_string(*n);
    } else if (auto d = std::get_if<double>(&v)) {
      texts[i] = fmt::format("{}", *d);
    } else {
      texts[i] = std::get<std::string>(v);
    }
    values[i] = texts[i].c_str();
  }
  // Without arrays of lengths and formats each parameter is terminated text, and the final 0 asks
  // for text results, which the getters of Rows parse.
  Rows rows(PQexecPrepared(conn_, found->second.c_str(), int(params.size()), values.data(), nullptr, nullptr, 0));
  if (auto ok = check(rows, "statement failed"); !ok) return tl::unexpected(ok.error());
  return rows;
}

bool unavailable(const Error& e) { return std::string_view(e.message).starts_with(kUnavailable); }

Pool::Pool(Options options) : options_(std::move(options)) {}

Pool::~Pool() = default;

// A lease that was moved from holds neither pool nor connection and gives nothing back. The pool
// pointer is a plain one, so the pool must outlive its leases.
Pool::Lease::~Lease() {
  if (pool_ && conn_) pool_->giveBack(std::move(conn_));
}

void Pool::giveBack(std::unique_ptr<Conn> conn) {
  std::lock_guard lock(mu_);
  if (conn->broken()) {
    // The place is given up here, and the connection closes when the parameter is destroyed.
    // Either branch helps a waiter: it finds an idle connection or room to open one.
    --open_;
  } else {
    idle_.push_back(std::move(conn));
  }
  freed_.notify_one();
}

Result<Pool::Lease> Pool::acquire() {
  using Steady = std::chrono::steady_clock;
  const auto deadline = Steady::now() + options_.acquireTimeout;
  std::unique_lock lock(mu_);
  for (;;) {
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(conn));
    }
    if (open_ < options_.size) {
      if (Steady::now() < nextAttempt_) {
        // The database was unreachable a moment ago: wait out the delay, or
        // give up with the last reason when it ends after the deadline.
        if (nextAttempt_ > deadline) return tl::unexpected(unavailableError(lastFailure_));
        freed_.wait_until(lock, nextAttempt_);
        continue;
      }
      // The place is taken before the lock is dropped, so that concurrent callers cannot open more
      // than options_.size connections while this one connects. Unlocking lets others return and
      // take leases during the slow attempt.
      ++open_;
      lock.unlock();
      auto opened = Conn::open(options_.conninfo, options_.connectTimeout);
      lock.lock();
      if (opened) {
        backoff_ = std::chrono::milliseconds(0);
        nextAttempt_ = {};
        return Lease(this, std::move(*opened));
      }
      --open_;
      // With the default options the delays run 100, 200, 400 ms and so on to 3200, then stay at
      // 5000 because 6400 is capped. One success resets them.
      backoff_ = backoff_.count() == 0 ? options_.backoffMin : std::min(backoff_ * 2, options_.backoffMax);
      nextAttempt_ = Steady::now() + backoff_;
      // Keeps only the detail, since unavailableError() puts the prefix on again when the reason
      // is reported later. The min keeps substr within the message.
      lastFailure_ = opened.error().message.substr(std::min(opened.error().message.size(), kUnavailable.size() + 2));
      if (Steady::now() >= deadline) return tl::unexpected(opened.error());
      continue;
    }
    // A timeout alone does not end the wait: if a connection or a place became free at the same
    // moment, the loop goes round once more and uses it.
    if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() && open_ >= options_.size) {
      return tl::unexpected(unavailableError("no free connection"));
    }
  }
}

Result<Rows> Pool::run(std::string_view sql, const std::vector<Value>& params) {
  auto lease = acquire();
  if (!lease) return tl::unexpected(lease.error());
  // The rows own their libpq result, so they stay valid after the lease has returned the
  // connection.
  return (*lease)->run(sql, params);
}

Status Pool::transaction(const std::function<Status(Conn&)>& body) {
  auto lease = acquire();
  if (!lease) return tl::unexpected(lease.error());
  Conn& conn = **lease;
  if (auto begun = conn.exec("BEGIN"); !begun) return begun;
  if (auto done = body(conn); !done) {
    // On a lost connection a ROLLBACK could not be sent. Its own result is dropped so that the
    // caller gets the error of the body.
    if (!conn.broken()) (void)conn.exec("ROLLBACK");
    return done;
  }
  return conn.exec("COMMIT");
}

}  // namespace platform::pg
