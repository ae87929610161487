// The document store (JSON records in `docs` by kind and identifier, one at
// a time or a batch in one transaction), the sealing of stored secrets, and
// the timelines of alerts and incidents.
#include "tolvern/store/store.h"

#include <optional>

namespace tolvern {

using platform::sqlite::Row;

namespace {
// The fields of a Event, in the order of its JSON; written and read alike.
template <class V, class R>
void eventFields(V& v, R& e) {
  v.field("time", e.Time).field("kind", e.Kind).field("actor", e.Actor).field("text", e.Text);
}
}  // namespace

void to_json(platform::json::Ordered& j, const Event& e) {
  platform::json::Writer w(j);
  eventFields(w, e);
}

void readJSON(platform::json::Reader& r, Event& e) { eventFields(r, e); }

platform::Status Store::putBody(std::string_view kind, std::string_view id, std::string_view body) {
  auto stored = db_->exec(
      "INSERT INTO docs (kind, id, body) VALUES (?1, ?2, ?3) "
      "ON CONFLICT (kind, id) DO UPDATE SET body = excluded.body",
      kind, id, body);
  // After the write, also a failed one (it may have landed all the same).
  docsVersion_.fetch_add(1, std::memory_order_acq_rel);
  return stored;
}

platform::Status Store::putBodies(const std::vector<DocChange>& changes) {
  if (changes.empty()) return {};
  auto written = db_->transaction([&](platform::sqlite::Pool::Tx& tx) -> platform::Status {
    for (const auto& c : changes) {
      std::optional<std::string> stored;
      auto read = tx.query(
          "SELECT body FROM docs WHERE kind = ?1 AND id = ?2", [&](const Row& row) { stored = row.text(0); }, c.kind,
          c.id);
      if (!read) return read;
      if (stored != c.expected) {
        return platform::fail(platform::ErrorKind::conflict, c.kind + " " + c.id + " changed meanwhile");
      }
      auto put = tx.exec(
          "INSERT INTO docs (kind, id, body) VALUES (?1, ?2, ?3) "
          "ON CONFLICT (kind, id) DO UPDATE SET body = excluded.body",
          c.kind, c.id, c.body);
      if (!put) return tl::unexpected(put.error());
    }
    return {};
  });
  docsVersion_.fetch_add(1, std::memory_order_acq_rel);
  return written;
}

platform::Result<std::string> Store::getBody(std::string_view kind, std::string_view id) {
  std::optional<std::string> body;
  auto read = db_->query(
      "SELECT body FROM docs WHERE kind = ?1 AND id = ?2", [&](const Row& row) { body = row.text(0); }, kind, id);
  if (!read) return tl::unexpected(read.error());
  if (!body) return platform::notFound();
  return std::move(*body);
}

platform::Status Store::list(std::string_view kind,
                             const std::function<platform::Status(const std::string& body)>& visit) {
  std::vector<std::string> bodies;
  // The query runs to its end and releases its connection before the first
  // visit, so that the visitor can use the database itself.
  auto read = db_->query(
      "SELECT body FROM docs WHERE kind = ?1 ORDER BY id", [&](const Row& row) { bodies.push_back(row.text(0)); },
      kind);
  if (!read) return read;
  for (const auto& body : bodies) {
    if (auto visited = visit(body); !visited) return visited;
  }
  return {};
}

platform::Status Store::list(platform::sqlite::Pool::Tx& tx, std::string_view kind,
                             const std::function<platform::Status(const std::string& body)>& visit) {
  std::vector<std::string> bodies;
  auto read = tx.query(
      "SELECT body FROM docs WHERE kind = ?1 ORDER BY id", [&](const Row& row) { bodies.push_back(row.text(0)); },
      kind);
  if (!read) return read;
  for (const auto& body : bodies) {
    if (auto visited = visit(body); !visited) return visited;
  }
  return {};
}

platform::Status Store::del(std::string_view kind, std::string_view id) {
  auto deleted = db_->execChanges("DELETE FROM docs WHERE kind = ?1 AND id = ?2", kind, id);
  docsVersion_.fetch_add(1, std::memory_order_acq_rel);
  if (!deleted) return tl::unexpected(deleted.error());
  if (*deleted == 0) return platform::notFound();
  return {};
}

std::string Store::seal(std::string_view text) const {
  if (!box_ || text.empty()) return std::string(text);
  return box_->Seal(text);
}

std::string Store::open(std::string_view text) const {
  if (!box_) return std::string(text);
  auto opened = box_->Open(text);
  if (!opened) return {};
  return std::move(*opened);
}

namespace {
// One event's insert, and the head of one that carries many.
constexpr std::string_view kEventsInto = "INSERT INTO events (scope, ref, time, kind, actor, text)";
const std::string kInsertEvent = std::string(kEventsInto) + " VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
}  // namespace

void Store::addEvent(std::string_view scope, std::string_view ref, std::string_view kind, std::string_view actor,
                     std::string_view text, std::int64_t time) {
  (void)db_->exec(kInsertEvent, scope, ref, time, kind, actor, text);
}

platform::Status Store::addEvents(platform::sqlite::Pool::Tx& tx, const std::vector<NewEvent>& events) {
  return tx.insertRows(kEventsInto, 6, events.size(), [&events](platform::sqlite::Stmt& stmt, size_t i, int first) {
    const NewEvent& e = events[i];
    return stmt.bindFrom(first, e.scope, e.ref, e.time, e.kind, e.actor, e.text);
  });
}

std::vector<Event> Store::events(std::string_view scope, std::string_view ref) {
  std::vector<Event> out;
  auto read = db_->query(
      "SELECT time, kind, actor, text FROM events WHERE scope = ?1 AND ref = ?2 ORDER BY time, id",
      [&](const Row& row) {
        // A row whose values do not have the column's types is skipped.
        if (row.type(0) != SQLITE_INTEGER || row.type(1) != SQLITE_TEXT || row.type(2) != SQLITE_TEXT ||
            row.type(3) != SQLITE_TEXT) {
          return;
        }
        out.push_back(Event{row.int64(0), row.text(1), row.text(2), row.text(3)});
      },
      scope, ref);
  if (!read) return {};
  return out;
}

}  // namespace tolvern
