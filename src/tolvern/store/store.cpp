// Opening and closing the database: the data directory, the connection
// settings, the schema and the one-time backfill of the daily table.
#include "tolvern/store/store.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "platform/log.h"
#include "platform/text.h"

namespace tolvern {

namespace {

// The upper limit of the pool that OpenStore opens. SQLite admits one writer at a time, so with
// several connections writes can meet, and the busy timeout in kConnectionSetup makes the later
// one wait.
constexpr int kMaxConnections = 4;

// busy_timeout comes first: a connection that runs journal_mode=WAL while
// another one opens must already wait for the lock instead of failing with
// "database is locked".
constexpr const char* kConnectionSetup[] = {
    "PRAGMA busy_timeout = 5000",
    "PRAGMA journal_mode = WAL",
    "PRAGMA foreign_keys = 1",
    "PRAGMA synchronous = NORMAL",
};

// Every statement only creates what is missing; there is no version. A column
// added to a table after its first release is also in kAddedColumns, which
// adds it to a database made before.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  email TEXT NOT NULL UNIQUE COLLATE NOCASE,
  hash TEXT NOT NULL,
  role TEXT NOT NULL,
  phone TEXT NOT NULL DEFAULT '',
  created INTEGER NOT NULL
);
-- A session of the console: created and last used (written at most once a minute) in Unix seconds, the client
-- address and a label of the browser at sign-in.
CREATE TABLE IF NOT EXISTS sessions (
  hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  expires INTEGER NOT NULL,
  created INTEGER NOT NULL DEFAULT 0,
  last_used INTEGER NOT NULL DEFAULT 0,
  address TEXT NOT NULL DEFAULT '',
  browser TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS sessions_user ON sessions (user_id);
-- Two-factor sign-in: a user's one-time code secret (sealed with the master key), whether it is on (0 while the
-- user is still to confirm a first code) and the last step whose code was used.
CREATE TABLE IF NOT EXISTS totp (
  user_id TEXT PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
  secret TEXT NOT NULL,
  enabled INTEGER NOT NULL,
  last_step INTEGER NOT NULL,
  created INTEGER NOT NULL
);
-- The hashes of a user's unused recovery codes; a code is deleted when it is used.
CREATE TABLE IF NOT EXISTS recovery_codes (
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  hash TEXT NOT NULL,
  PRIMARY KEY (user_id, hash)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS apikeys (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  hash TEXT NOT NULL UNIQUE,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS docs (
  kind TEXT NOT NULL,
  id TEXT NOT NULL,
  body TEXT NOT NULL,
  PRIMARY KEY (kind, id)
);
CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY,
  topic TEXT NOT NULL,
  time INTEGER NOT NULL,
  title TEXT NOT NULL,
  body TEXT NOT NULL,
  priority INTEGER NOT NULL,
  tags TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS messages_topic ON messages (topic, time);
CREATE TABLE IF NOT EXISTS checks (
  monitor_id TEXT NOT NULL,
  time INTEGER NOT NULL,
  ok INTEGER NOT NULL,
  ms INTEGER NOT NULL,
  detail TEXT NOT NULL,
  body TEXT NOT NULL DEFAULT '',
  -- 1: started inside a maintenance window of its monitor; counted in no uptime and no daily row.
  maintenance INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS checks_monitor ON checks (monitor_id, time);
-- One row per monitor per UTC day, kept far longer than raw checks: it feeds the status page's uptime bars and
-- its average response per day (ms_sum, the checks' milliseconds added up, over checks).
CREATE TABLE IF NOT EXISTS daily (
  monitor_id TEXT NOT NULL,
  day TEXT NOT NULL,
  checks INTEGER NOT NULL,
  fails INTEGER NOT NULL,
  ms_sum INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (monitor_id, day)
);
-- Website analytics: one row per page view or event. No IP address or user agent is kept, only labels.
CREATE TABLE IF NOT EXISTS hits (
  website TEXT NOT NULL,
  time INTEGER NOT NULL,
  visitor TEXT NOT NULL,
  event TEXT NOT NULL,
  path TEXT NOT NULL,
  referrer TEXT NOT NULL,
  browser TEXT NOT NULL,
  os TEXT NOT NULL,
  device TEXT NOT NULL,
  country TEXT NOT NULL,
  lang TEXT NOT NULL,
  data TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS hits_site ON hits (website, time);
-- The figures of a website's closed UTC day (day: Unix seconds of its start), rolled up from its hits once it has
-- ended; a day without a row is read from its hits.
CREATE TABLE IF NOT EXISTS hit_days (
  website TEXT NOT NULL,
  day INTEGER NOT NULL,
  views INTEGER NOT NULL,
  visitors INTEGER NOT NULL,
  visits INTEGER NOT NULL,
  bounces INTEGER NOT NULL,
  PRIMARY KEY (website, day)
) WITHOUT ROWID;
-- The views and distinct visitors of every value of the eight top lists (list: its number) on a rolled-up day.
CREATE TABLE IF NOT EXISTS hit_day_values (
  website TEXT NOT NULL,
  day INTEGER NOT NULL,
  list INTEGER NOT NULL,
  value TEXT NOT NULL,
  views INTEGER NOT NULL,
  visitors INTEGER NOT NULL,
  PRIMARY KEY (website, day, list, value)
) WITHOUT ROWID;
-- A hit stored into a rolled-up day (a late report, a clock stepped back) or moved between days takes the day's
-- roll-up away, so that the day is read from its hits until it is rolled up again.
CREATE TRIGGER IF NOT EXISTS hits_into_rolled_day AFTER INSERT ON hits
WHEN EXISTS (SELECT 1 FROM hit_days WHERE website = NEW.website AND day = (NEW.time / 86400) * 86400)
BEGIN
  DELETE FROM hit_days WHERE website = NEW.website AND day = (NEW.time / 86400) * 86400;
  DELETE FROM hit_day_values WHERE website = NEW.website AND day = (NEW.time / 86400) * 86400;
END;
CREATE TRIGGER IF NOT EXISTS hits_moved AFTER UPDATE OF website, time ON hits
BEGIN
  DELETE FROM hit_days WHERE (website = OLD.website AND day = (OLD.time / 86400) * 86400)
    OR (website = NEW.website AND day = (NEW.time / 86400) * 86400);
  DELETE FROM hit_day_values WHERE (website = OLD.website AND day = (OLD.time / 86400) * 86400)
    OR (website = NEW.website AND day = (NEW.time / 86400) * 86400);
END;
CREATE TABLE IF NOT EXISTS mstate (
  monitor_id TEXT PRIMARY KEY,
  status TEXT NOT NULL,
  since INTEGER NOT NULL,
  last_check INTEGER NOT NULL,
  last_ms INTEGER NOT NULL,
  fails INTEGER NOT NULL,
  last_ping INTEGER NOT NULL,
  detail TEXT NOT NULL,
  successes INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS alerts (
  id TEXT PRIMARY KEY,
  key TEXT NOT NULL,
  source TEXT NOT NULL,
  summary TEXT NOT NULL,
  detail TEXT NOT NULL,
  severity TEXT NOT NULL,
  status TEXT NOT NULL,
  policy_id TEXT NOT NULL,
  step INTEGER NOT NULL,
  next_at INTEGER NOT NULL,
  created INTEGER NOT NULL,
  updated INTEGER NOT NULL,
  count INTEGER NOT NULL,
  acked_by TEXT NOT NULL DEFAULT '',
  acked_at INTEGER NOT NULL DEFAULT 0,
  snooze_until INTEGER NOT NULL DEFAULT 0,
  resolved_at INTEGER NOT NULL DEFAULT 0,
  incident_id TEXT NOT NULL DEFAULT '',
  -- The tags of the alert joined by commas; the start of the origin's latest occurrence in Unix nanoseconds
  -- (Alertmanager's startsAt), 0 where the origin tells none.
  tags TEXT NOT NULL DEFAULT '',
  occurrence INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS alerts_key ON alerts (key, status);
CREATE INDEX IF NOT EXISTS alerts_due ON alerts (status, next_at);
-- At most one open alert per key: a raise of the key folds into it (ON CONFLICT), however many arrive at once.
CREATE UNIQUE INDEX IF NOT EXISTS alerts_open ON alerts (key) WHERE status IN ('firing', 'acked');
CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  scope TEXT NOT NULL,
  ref TEXT NOT NULL,
  time INTEGER NOT NULL,
  kind TEXT NOT NULL,
  actor TEXT NOT NULL,
  text TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS events_ref ON events (scope, ref, time);
-- The on-call area's: the notices of coming handoffs that were sent (a handoff at `at`, to `user_id`), stored
-- with their pages, so that each goes once across passes and restarts; pruned a week after the handoff.
CREATE TABLE IF NOT EXISTS oncall_notices (
  schedule_id TEXT NOT NULL,
  at INTEGER NOT NULL,
  user_id TEXT NOT NULL,
  sent INTEGER NOT NULL,
  PRIMARY KEY (schedule_id, at, user_id)
);
-- The update area's: the last ten installations and rollbacks, and the newest rollback whatever its age (its
-- from_version is the one the automatic update skips). kind: 'installed', 'failed' or 'rolled back'.
CREATE TABLE IF NOT EXISTS update_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  time INTEGER NOT NULL,
  kind TEXT NOT NULL,
  from_version TEXT NOT NULL,
  to_version TEXT NOT NULL,
  reason TEXT NOT NULL
);
-- The monitor area's: what a heartbeat's pings said last. started and finished are the last start signal and
-- finishing ping (0 for none); failure, body: that ping's failure text ('' for a success) and its body (10 KiB
-- at most); unreported: 1 while that ping waits for the check that records it, which then carries the body.
CREATE TABLE IF NOT EXISTS heartbeats (
  monitor_id TEXT PRIMARY KEY,
  started INTEGER NOT NULL,
  finished INTEGER NOT NULL,
  failure TEXT NOT NULL,
  body TEXT NOT NULL,
  unreported INTEGER NOT NULL
);

-- The monitor area's: the certificate of each tls monitor's chain that expires first, as its last check saw it
-- (the verified chain, its root included, or the certificates presented when they did not verify).
-- role: 'leaf', 'intermediate' or 'root'; depth 0 is the leaf.
CREATE TABLE IF NOT EXISTS tls_expiry (
  monitor_id TEXT PRIMARY KEY,
  checked INTEGER NOT NULL,
  verified INTEGER NOT NULL,
  length INTEGER NOT NULL,
  subject TEXT NOT NULL,
  role TEXT NOT NULL,
  depth INTEGER NOT NULL,
  not_after INTEGER NOT NULL
);

-- The notify area's delivery queue. A note for channels (or a page's mail) is stored once, in the queue's order
-- (seq never goes back), with its targets: a JSON list of [lane, address] pairs, a lane being a channel's id ('' for
-- a page's mail) and the address a mail's recipient, sealed ('' for a webhook); each target is one delivery, whose
-- id is the note's id, '-' and its place in the list. A lane's cursor: every delivery of it in the notes up to there
-- has ended, or waits for a retry in delivery_pending (due_at: no attempt before this Unix second). A note goes
-- once every lane has passed it.
CREATE TABLE IF NOT EXISTS delivery_notes (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL,
  body TEXT NOT NULL,
  targets TEXT NOT NULL,
  created INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS delivery_lanes (
  lane TEXT PRIMARY KEY,
  cursor INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS delivery_pending (
  lane TEXT NOT NULL,
  seq INTEGER NOT NULL,
  target INTEGER NOT NULL,
  attempts INTEGER NOT NULL,
  due_at INTEGER NOT NULL,
  PRIMARY KEY (lane, seq, target)
) WITHOUT ROWID;
-- The outcome of attempts, the last 100 of each channel. outcome: 'delivered', 'retrying', 'failed' (not tried
-- again), 'gave up' (past the retry window) or 'folded' (into a digest); status: the HTTP status, 0 without.
CREATE TABLE IF NOT EXISTS delivery_attempts (
  id INTEGER PRIMARY KEY,
  channel_id TEXT NOT NULL,
  delivery_id TEXT NOT NULL,
  time INTEGER NOT NULL,
  outcome TEXT NOT NULL,
  status INTEGER NOT NULL,
  error TEXT NOT NULL,
  duration_ms INTEGER NOT NULL,
  retry_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS delivery_attempts_channel ON delivery_attempts (channel_id, id);
)sql";

// The columns added to tables after their first release, as kSchema declares
// them: a database made before gets them at start.
struct AddedColumn {
  const char* table;
  // Must match the spelling in kSchema, letter case included: addMissingColumns compares it
  // exactly, while SQLite ignores case. A different case would look like a missing column, and the
  // ALTER TABLE would fail as a duplicate at every start.
  const char* column;
  // Everything that follows the column's name. SQLite fills existing rows with the default and
  // refuses to add a NOT NULL column without one to a table that has rows, so an entry needs a
  // default that is not null.
  const char* declaration;
};
// ADD COLUMN appends to the end of the table, and the entries of one table stand in the order in
// which kSchema declares them. When several are missing, as with the four of sessions, they arrive
// in the same order as in a new database.
constexpr AddedColumn kAddedColumns[] = {
    {"sessions", "created", "INTEGER NOT NULL DEFAULT 0"},
    {"sessions", "last_used", "INTEGER NOT NULL DEFAULT 0"},
    {"sessions", "address", "TEXT NOT NULL DEFAULT ''"},
    {"sessions", "browser", "TEXT NOT NULL DEFAULT ''"},
    {"checks", "body", "TEXT NOT NULL DEFAULT ''"},
    {"alerts", "tags", "TEXT NOT NULL DEFAULT ''"},
    {"alerts", "occurrence", "INTEGER NOT NULL DEFAULT 0"},
    {"daily", "ms_sum", "INTEGER NOT NULL DEFAULT 0"},
    {"checks", "maintenance", "INTEGER NOT NULL DEFAULT 0"},
    {"mstate", "successes", "INTEGER NOT NULL DEFAULT 0"},
};

// Adds every column of kAddedColumns that its table lacks. Runs before the
// rest of the schema, whose indexes may name the new columns.
platform::Status addMissingColumns(platform::sqlite::Pool& db) {
  // Runs at every start and keeps no record of what was done: a column already there is found and
  // skipped. If one ALTER TABLE fails, the columns added before it stay, and the next start goes
  // on from there.
  for (const auto& c : kAddedColumns) {
    bool tableThere = false;
    bool present = false;
    auto read = db.query(
        "SELECT name FROM pragma_table_info(?1)",
        [&](const platform::sqlite::Row& row) {
          // Any row at all proves the table exists, whichever column it describes. This is what
          // tells "no such table" from "table without this column".
          tableThere = true;
          if (row.text(0) == c.column) present = true;
        },
        std::string_view(c.table));
    if (!read) return read;
    // Without the first test, ALTER TABLE would fail on the missing table and a brand new data
    // folder could never be opened.
    if (!tableThere || present) continue;  // a new database gets it from kSchema
    // SQL parameters cannot stand for names or declarations, so the statement is put together as
    // text. That is fit only for constants like those in kAddedColumns, never for outside input.
    // For daily it reads "ALTER TABLE daily ADD COLUMN ms_sum INTEGER NOT NULL DEFAULT 0".
    if (auto added = db.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", c.table, c.column, c.declaration));
        !added) {
      return added;
    }
  }
  return {};
}

}  // namespace

// Creates `dir` and whatever parents it lacks, one level at a time from the top. An empty path
// means the working directory and needs nothing. Folders that already exist keep their mode; when
// a level fails, those created above it stay.
platform::Status makeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  // The usual case at every start after the first. It also spares the walk below from calling
  // mkdir on parents that are already there.
  if (std::filesystem::is_directory(dir, ec)) return {};
  const std::filesystem::path path(dir);
  std::filesystem::path partial;
  for (const auto& part : path) {
    // For "/srv/data" the parts are "/", "srv" and "data", so `partial` becomes "/", "/srv" and
    // "/srv/data" in turn.
    partial /= part;
    // The root is never created, and a trailing slash yields an empty last part that names no
    // further folder.
    if (part.empty() || part == "/") continue;
    // New folders are open to their owner alone, as the data folder holds the database.
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    // Saved at once, because the calls that follow may change errno.
    const int err = errno;
    // The level may have existed before or been made by another process a moment ago; both are
    // fine. EEXIST is also what mkdir reports for a plain file of that name, and that must end in
    // the error below.
    if (err == EEXIST && std::filesystem::is_directory(partial, ec)) continue;
    const std::string reason = platform::lowerFirst(std::error_code(err, std::generic_category()).message());
    return platform::internal("mkdir " + partial.string() + ": " + reason);
  }
  return {};
}

// The SQLite URI for a file path. Backslashes become "/", and the characters
// that a URI gives a meaning ("%", "?", "#") are percent-encoded so that a
// data folder containing them still names the right file. A path starting
// with "//" gets an empty authority in front, or SQLite would read its first
// segment as a host name.
std::string fileURI(const std::string& path) {
  std::string out = "file:";
  if (path.size() >= 2 && (path[0] == '/' || path[0] == '\\') && (path[1] == '/' || path[1] == '\\')) out += "//";
  // Works byte by byte. The bytes of a multi-byte UTF-8 character never equal one of the ASCII
  // characters handled here, so such names pass unchanged.
  for (const char c : path) {
    switch (c) {
      case '\\':
        out += '/';
        break;
      // The escape character must itself be escaped, or SQLite would decode a "%41" in a folder's
      // name to "A". "/data/50%#1" becomes "file:/data/50%25%231".
      case '%':
        out += "%25";
        break;
      // An unescaped "?" would end the path and start the URI's parameters, so part of a folder's
      // name could be read as open options.
      case '?':
        out += "%3f";
        break;
      // An unescaped "#" would start the fragment, and SQLite would ignore the rest of the path.
      case '#':
        out += "%23";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Backup and restore derive their names from this one, and SQLite adds its own suffixes such as
// "-wal" to it. An empty `dataDir` gives the relative path "tolvern.db", in line with makeDirs
// accepting an empty folder.
std::string databasePath(const std::string& dataDir) {
  return (std::filesystem::path(dataDir) / "tolvern.db").string();
}

// Takes over the pool, which must not be null, as the other methods use it unchecked. The box is
// copied, so the caller's need not outlive the store. With a null `box`, box_ stays empty, and
// seal and open hand texts back unchanged.
Store::Store(std::unique_ptr<platform::sqlite::Pool> db, const vastra::secretbox::Box* box) : db_(std::move(db)) {
  if (box != nullptr) box_ = *box;
}

// A destructor has no way to report a failed close; a caller that wants to know calls Close first.
// The pool is then closed a second time here, so its close has to accept that.
Store::~Store() { (void)Close(); }

platform::Status Store::Close() { return db_->close(); }

// The order matters: the folder before the file, the missing columns before the schema, and the
// schema before the two steps that read its tables. Any failure up to the schema is returned and
// no store exists; the last two steps cannot fail the opening.
platform::Result<std::shared_ptr<Store>> OpenStore(const std::string& dataDir, const vastra::secretbox::Box* box) {
  // SQLite creates a missing database file but not the folder it lies in.
  if (auto made = makeDirs(dataDir); !made) return tl::unexpected(made.error());

  platform::sqlite::PoolConfig config;
  config.uri = fileURI(databasePath(dataDir));
  config.maxConnections = kMaxConnections;
  config.setup.assign(std::begin(kConnectionSetup), std::end(kConnectionSetup));
  auto pool = platform::sqlite::Pool::open(std::move(config));
  if (!pool) return tl::unexpected(pool.error());

  // The pool is closed by hand on failure because no Store owns it yet. The result of that close
  // is dropped in favour of the error that caused it.
  if (auto migrated = addMissingColumns(**pool); !migrated) {
    (void)(*pool)->close();
    return tl::unexpected(migrated.error());
  }
  // Runs in full at every start, which is how an older database gets tables introduced since. IF
  // NOT EXISTS goes by name alone, so an index or trigger edited here under its old name keeps its
  // old form in existing databases.
  if (auto applied = (*pool)->execScript(kSchema); !applied) {
    (void)(*pool)->close();
    return tl::unexpected(applied.error());
  }
  auto store = std::make_shared<Store>(std::move(*pool), box);
  // Needs the daily table complete with ms_sum, which an older database has only after both steps
  // above.
  store->backfillDaily();
  store->checkSealed();
  return store;
}

// Tries the key on one stored secret at start, so that a wrong key shows in the log right away. It
// changes nothing and stops nothing: with such a key, Store::open returns an empty text for each
// value it cannot open.
void Store::checkSealed() {
  if (!box_) return;
  // One sealed value is enough to tell: a channel's target or the analytics
  // secret, as it stands inside its document's JSON.
  std::string sealed;
  (void)db_->query(
      "SELECT body FROM docs WHERE kind IN ('channel','setting') AND body LIKE '%\"enc1:%' LIMIT 1",
      [&](const platform::sqlite::Row& row) {
        const std::string body = row.text(0);
        // LIKE ignores the case of ASCII letters and this search does not, so a row can match the
        // query and still hold no such value here. The npos test covers that.
        const size_t at = body.find("\"enc1:");
        // `at` is the opening quote, so the value starts one further and ends before the next
        // quote. In {"target":"enc1:abcd"} the quotes are at 10 and 20, which gives substr(11, 9),
        // "enc1:abcd". This holds as long as a sealed text contains no quote or JSON escape.
        if (at != std::string::npos) sealed = body.substr(at + 1, body.find('"', at + 1) - at - 1);
      });
  // Silent when nothing sealed was found, which includes a failed query, and when the key opens
  // the value.
  if (sealed.empty() || box_->Open(sealed)) return;
  platform::logf(
      "the master key does not open the stored secrets: was master.key or TOLVERN_MASTER_KEY changed or cut short? "
      "Channel targets and the analytics secret cannot be read (channels fail, visitor counts start afresh) until "
      "the key that sealed them is back");
}

// Fills daily from the raw checks, a row per monitor and UTC day. Three checks with ok 1, 0, 1 and
// ms 20, 0, 40 give checks 3, fails 3 - 2 = 1 and ms_sum 60. Those made during maintenance are
// left out. The insert is a single statement, so a failure leaves no partial days behind, and the
// next start tries again if the table is still empty.
void Store::backfillDaily() {
  std::optional<std::int64_t> rows;
  auto counted =
      db_->query("SELECT COUNT(*) FROM daily", [&](const platform::sqlite::Row& row) { rows = row.int64(0); });
  // An empty optional also differs from 0, so the backfill runs only on a definite count of zero.
  // Once daily has any row, the checks are not added up again; a new database passes this test
  // too, but has no checks to add.
  if (!counted || rows != 0) return;
  (void)db_->exec(
      "INSERT OR IGNORE INTO daily (monitor_id, day, checks, fails, ms_sum) "
      "SELECT monitor_id, date(time, 'unixepoch'), COUNT(*), COUNT(*) - SUM(ok), SUM(ms) "
      "FROM checks WHERE maintenance = 0 GROUP BY monitor_id, date(time, 'unixepoch')");
}

}  // namespace tolvern
