// The update history (update_history.h): one row per installation or
// rollback in `update_history`, trimmed after each insert.
#include "tolvern/update/update_history.h"

namespace tolvern {

using platform::sqlite::Row;

void to_json(platform::json::Ordered& j, const UpdateEntry& e) {
  j = platform::json::Ordered{
      {"time", e.time}, {"kind", e.kind}, {"from", e.from}, {"to", e.to}, {"reason", e.reason}};
}

// An error can come from the insert or from the trim after it, so a failed status does not prove
// that the entry is missing.
platform::Status UpdateHistory::add(const UpdateEntry& e) {
  auto& db = store_.db();
  if (auto ok = db.exec("INSERT INTO update_history (time, kind, from_version, to_version, reason) VALUES (?, ?, ?, ?, ?)",
                        e.time, e.kind, e.from, e.to, e.reason);
      !ok) {
    return ok;
  }
  // `IS NOT` matters when there is no rollback: max(id) is then NULL, and `<>` would match no row,
  // so nothing would be trimmed. With ids 1 to 12 and the only rollback at 1, the ten newest are 3
  // to 12, row 1 stays too and just row 2 goes.
  return db.exec(
      "DELETE FROM update_history WHERE id NOT IN (SELECT id FROM update_history ORDER BY id DESC LIMIT ?1) "
      "AND id IS NOT (SELECT max(id) FROM update_history WHERE kind = 'rolled back')",
      kKept);
}

std::vector<UpdateEntry> UpdateHistory::last() {
  std::vector<UpdateEntry> out;
  auto read = store_.db().query(
      "SELECT time, kind, from_version, to_version, reason FROM update_history ORDER BY id DESC LIMIT ?1",
      [&](const Row& row) {
        out.push_back({row.int64(0), row.text(1), row.text(2), row.text(3), row.text(4)});
      },
      kKept);
  // Rows read before an error are dropped, so callers never take a partial list for the history.
  if (!read) out.clear();
  return out;
}

std::string UpdateHistory::skipped() {
  // Stays empty without a rollback or when the query fails before giving a row.
  std::string version;
  (void)store_.db().query(
      "SELECT from_version FROM update_history WHERE kind = 'rolled back' ORDER BY id DESC LIMIT 1",
      [&](const Row& row) { version = row.text(0); });
  return version;
}

}  // namespace tolvern
