#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <kocore/kob_string.h>

// Thin RAII over the SQLite C API for the work-table files. Every SQL text here is
// ours: identifiers are generated ("c<index>") and quoted, user texts are bound.
namespace kwt {

struct DbCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using DbPtr = std::unique_ptr<sqlite3, DbCloser>;
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

constexpr int kFormat = 1;
constexpr int kMaxColumns = 1999;  // SQLite's column limit, less seq
constexpr int kBusyTimeoutMs = 30000;

// "work table '<name>': <what SQLite said>".
KobString dbErrorText(sqlite3* db, const KobString& table);

// Opens an existing file read-write (a hot journal must be rolled back by whoever
// opens next), never creating one.
bool openExisting(const std::string& path, const KobString& table, DbPtr& db, KobString& error);
bool exec(sqlite3* db, const char* sql, const KobString& table, KobString& error);
bool prepare(sqlite3* db, const std::string& sql, const KobString& table, StmtPtr& stmt, KobString& error);

// The schema of a new table, written inside the caller's transaction.
bool createSchema(sqlite3* db, int64_t id, const KobString& key, const KobString& name, int columnCount,
                  KobString& error);

// What a published file records: its id, column names and last seq.
struct TableInfo {
  int64_t id = 0;
  std::vector<KobString> columns;
  int64_t lastSeq = 0;
};
// Reads TableInfo inside the caller's read transaction. `table` names it in errors.
bool readTableInfo(sqlite3* db, const KobString& table, TableInfo& info, KobString& error);

// "c0","c3",... for a SELECT or an INSERT column list.
std::string columnList(const std::vector<int>& columns);
std::string insertSql(int columnCount);

// One cell's text; data == nullptr is NULL.
struct Cell {
  const char* data;
  size_t size;
};
inline Cell cellOf(const KobString* text) {
  return (text == nullptr || text->isNull()) ? Cell{nullptr, 0} : Cell{text->c_str(), text->length()};
}

// Binds one row and steps. The cells must outlive the step only, so they are bound
// without a copy.
template <class CellAt>
bool insertRowCells(sqlite3_stmt* stmt, int columnCount, CellAt cellAt) {
  for (int i = 0; i < columnCount; ++i) {
    const Cell cell = cellAt(i);
    int rc = cell.data == nullptr ? sqlite3_bind_null(stmt, i + 1)
                                  : sqlite3_bind_text64(stmt, i + 1, cell.data, cell.size, SQLITE_STATIC, SQLITE_UTF8);
    if (rc != SQLITE_OK) return false;
  }
  const int rc = sqlite3_step(stmt);
  sqlite3_reset(stmt);
  return rc == SQLITE_DONE;
}

}  // namespace kwt
