// The Store: the one database handle of the process with the secret box.
//
// OpenStore opens "tolvern.db" in the data directory through a pool of at
// most four connections, applies the schema and backfills the daily table.
// On top of the pool the Store offers the document store (JSON records in
// `docs` addressed by kind and identifier), sealing of stored secrets, the
// timelines of alerts and incidents, and the cut-off of retention, which
// each area applies to the tables it owns (prune.cpp).
// Every method may be called from any thread; each statement commits by
// itself and blocks its caller.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"
#include "platform/sqlite.h"
#include "vastra/secretbox/secretbox.h"

namespace tolvern {

// One timeline entry under a scope ("alert" or "incident") and the owner's
// identifier.
struct Event {
  std::int64_t Time = 0;  // Unix seconds
  std::string Kind;
  std::string Actor;
  std::string Text;
};

void to_json(platform::json::Ordered& j, const Event& e);
void readJSON(platform::json::Reader& r, Event& e);

class Store {
 public:
  // Wraps an open pool; OpenStore is the way in for the server. The box, when
  // given, is copied: it is immutable and small.
  Store(std::unique_ptr<platform::sqlite::Pool> db, const vastra::secretbox::Box* box);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Closes the database; later statements fail. Closing again does nothing.
  platform::Status Close();

  // Fills `daily` from `checks` when `daily` is empty. Called by OpenStore;
  // errors are ignored.
  void backfillDaily();

  platform::sqlite::Pool& db() { return *db_; }

  // ---- documents (docs.cpp) ----

  // Encodes `rec` (its to_json, fields in declared order) and stores it,
  // replacing the document of the same kind and identifier.
  template <class T>
  platform::Status put(std::string_view kind, std::string_view id, const T& rec);
  platform::Status putBody(std::string_view kind, std::string_view id, std::string_view body);

  // Decodes the document into `out`: the not-found error when there is none.
  template <class T>
  platform::Status get(std::string_view kind, std::string_view id, T& out);
  platform::Result<std::string> getBody(std::string_view kind, std::string_view id);

  // Calls `visit` with every body of the kind in ascending identifier order
  // (byte order). All rows are read and the statement is finished before the
  // first call, so the visitor may use the database. The first error of the
  // visitor ends the walk and is returned; a failed read returns its error
  // without any call.
  platform::Status list(std::string_view kind, const std::function<platform::Status(const std::string& body)>& visit);
  // The same inside a transaction of the pool (Pool::transaction), which
  // holds the writer: for a write that must see the documents as they are
  // when it commits. Static: it reads through the transaction alone.
  static platform::Status list(platform::sqlite::Pool::Tx& tx, std::string_view kind,
                               const std::function<platform::Status(const std::string& body)>& visit);

  // One document of a batch: `body` stored under kind and id, on condition
  // that the stored body is still `expected` (nullopt: that there is none).
  struct DocChange {
    std::string kind, id, body;
    std::optional<std::string> expected;
  };
  // Writes every change in one transaction, or none of them: a document that
  // is no longer as expected gives the conflict error "kind id changed
  // meanwhile". For writes planned from what was read before.
  platform::Status putBodies(const std::vector<DocChange>& changes);

  // Deletes the document: the not-found error when nothing was deleted.
  platform::Status del(std::string_view kind, std::string_view id);

  // A number that grows after every document written or deleted through
  // this Store: a reader that saw it unchanged since its last list read
  // would read the same documents again.
  [[nodiscard]] std::uint64_t docsVersion() const { return docsVersion_.load(std::memory_order_acquire); }

  // The sealed form of `text` when there is a box and the text is not empty;
  // otherwise the text itself.
  [[nodiscard]] std::string seal(std::string_view text) const;
  // The opened text (a text without the sealed prefix comes back as it is);
  // the empty text when it does not open. Without a box, the text itself.
  [[nodiscard]] std::string open(std::string_view text) const;
  // Logs one line when a stored sealed value does not open with the box: the
  // master key is not the one that sealed it. OpenStore calls it; the
  // server starts all the same.
  void checkSealed();

  // ---- timelines (docs.cpp) ----

  // Appends one event; a failure is ignored.
  void addEvent(std::string_view scope, std::string_view ref, std::string_view kind, std::string_view actor,
                std::string_view text, std::int64_t time);
  // Many events at once inside a transaction of the pool
  // (Pool::transaction), in their order, which they then share; a failure
  // fails the transaction. For a pass that writes an entry per alert.
  struct NewEvent {
    std::string_view scope, ref, kind, actor, text;
    std::int64_t time = 0;
  };
  static platform::Status addEvents(platform::sqlite::Pool::Tx& tx, const std::vector<NewEvent>& events);
  // The events of scope and ref by time, then by insertion. A failed query
  // gives an empty list; an unreadable row is skipped.
  std::vector<Event> events(std::string_view scope, std::string_view ref);

 private:
  std::unique_ptr<platform::sqlite::Pool> db_;
  std::optional<vastra::secretbox::Box> box_;
  std::atomic<std::uint64_t> docsVersion_{0};
};

// The same local clock time `days` calendar days before `now`, in whole Unix
// seconds: across a daylight-saving change a day is 23 or 25 hours long. The
// cut-offs of retention and of the status page's recent incidents.
std::optional<std::int64_t> localDaysBefore(std::time_t now, int days);

// Creates `dir` and its missing parents with permissions 0700 (less the
// umask); folders that exist are left as they are.
platform::Status makeDirs(const std::string& dir);
// The database file of a data folder ("tolvern.db" in it).
std::string databasePath(const std::string& dataDir);
// The SQLite URI of a file path: "%", "?" and "#" are escaped, so that any
// path names its own file.
std::string fileURI(const std::string& path);

// Opens (and creates) the database in `dataDir` and applies the schema. The
// box may be null: texts are then stored unsealed.
platform::Result<std::shared_ptr<Store>> OpenStore(const std::string& dataDir, const vastra::secretbox::Box* box);

// The records of a kind decoded so far and the error that stopped the walk.
template <class T>
struct Listing {
  std::vector<T> items;
  platform::Status status;
};

// Every document of the kind decoded into a fresh T, in identifier order. A
// body that fails to decode stops the walk: the records before it come back
// with the error.
template <class T>
Listing<T> listOf(Store& store, std::string_view kind);

// The decoded document, or the error of Store::get.
// The same inside a transaction (Store::list with a Tx).
template <class T>
Listing<T> listOf(platform::sqlite::Pool::Tx& tx, std::string_view kind);

template <class T>
platform::Result<T> getOf(Store& store, std::string_view kind, std::string_view id);

// ---- templates ----

template <class T>
platform::Status Store::put(std::string_view kind, std::string_view id, const T& rec) {
  std::string body;
  try {
    body = platform::json::encode(platform::json::Ordered(rec));
  } catch (const std::exception& e) {
    return platform::internal(e.what());
  }
  return putBody(kind, id, body);
}

template <class T>
platform::Status Store::get(std::string_view kind, std::string_view id, T& out) {
  auto body = getBody(kind, id);
  if (!body) return tl::unexpected(body.error());
  return platform::json::decodeInto(*body, out);
}

template <class T>
Listing<T> listOf(Store& store, std::string_view kind) {
  Listing<T> out;
  out.status = store.list(kind, [&out](const std::string& body) -> platform::Status {
    T rec{};
    if (auto decoded = platform::json::decodeInto(body, rec); !decoded) return decoded;
    out.items.push_back(std::move(rec));
    return {};
  });
  return out;
}

template <class T>
Listing<T> listOf(platform::sqlite::Pool::Tx& tx, std::string_view kind) {
  Listing<T> out;
  out.status = Store::list(tx, kind, [&out](const std::string& body) -> platform::Status {
    T rec{};
    if (auto decoded = platform::json::decodeInto(body, rec); !decoded) return decoded;
    out.items.push_back(std::move(rec));
    return {};
  });
  return out;
}

template <class T>
platform::Result<T> getOf(Store& store, std::string_view kind, std::string_view id) {
  T rec{};
  if (auto got = store.get(kind, id, rec); !got) return tl::unexpected(got.error());
  return rec;
}

}  // namespace tolvern
