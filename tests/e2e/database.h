// The server's database file, opened beside the running server as an
// operator's tool would: for tests that read what the server stored or move
// stored times.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "harness.h"

namespace e2e {

class Database {
 public:
  explicit Database(const Server& s) {
    if (sqlite3_open_v2((s.dataDir() + "/tolvern.db").c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open the database";
    }
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Database() { sqlite3_close_v2(db_); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // The first column of every row, as text.
  std::vector<std::string> texts(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      out.emplace_back(text == nullptr ? "" : reinterpret_cast<const char*>(text));
    }
    sqlite3_finalize(stmt);
    return out;
  }
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) ADD_FAILURE() << sql << ": " << err;
    sqlite3_free(err);
  }

 private:
  sqlite3* db_ = nullptr;
};

// The UTC date of a Unix second as the daily table writes it, "2026-03-07".
inline std::string utcDate(int64_t unixSeconds) {
  const auto t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

// Stores an alert row as the alert area keeps it: one that a source raised
// at Unix second 1 with the given status.
inline void plantAlert(Database& db, const std::string& id, const std::string& status, int64_t resolvedAt = 0,
                       const std::string& incidentID = "") {
  db.exec("INSERT INTO alerts (id, key, source, summary, detail, severity, status, policy_id, step, next_at, created, "
          "updated, count, resolved_at, incident_id) VALUES ('" +
          id + "', 'ext:" + id + "', 'test', 'disk full', '', 'critical', '" + status + "', '', 0, 0, 1, 1, 1, " +
          std::to_string(resolvedAt) + ", '" + incidentID + "')");
}

}  // namespace e2e
