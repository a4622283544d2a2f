/*
 * Wraps the SQLite calls behind the work-table files and defines their layout: kwt_meta holds
 * key/value facts, kwt_cols the column names by index, kwt_rows the cells under a running seq.
 * createSchema writes the tables and kwt_meta but leaves kwt_cols empty, and readTableInfo refuses
 * a file until kwt_cols has as many rows as kwt_meta's "columns" entry says. Failures come back as
 * false with an error text naming the table. No transaction is begun or ended here, so callers
 * must hold one around createSchema and readTableInfo.
 */
#include "kwt_db.h"

namespace kwt {

KobString dbErrorText(sqlite3* db, const KobString& table) {
  KobString text = KobString("work table '") + table + "': ";
  text += db ? sqlite3_errmsg(db) : "out of memory";
  return text;
}

bool openExisting(const std::string& path, const KobString& table, DbPtr& db, KobString& error) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite usually hands back a handle even when the open fails; owning it before the check gets
  // it closed on both paths.
  db.reset(raw);
  if (rc != SQLITE_OK) {
    // The message lives in the handle, so it is copied out before the reset closes it.
    error = dbErrorText(raw, table);
    db.reset();
    return false;
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  return true;
}

bool exec(sqlite3* db, const char* sql, const KobString& table, KobString& error) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  error = dbErrorText(db, table);
  return false;
}

bool prepare(sqlite3* db, const std::string& sql, const KobString& table, StmtPtr& stmt, KobString& error) {
  sqlite3_stmt* raw = nullptr;
  const int rc =
      sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  // Finalizes whatever statement stmt held before, so one StmtPtr can serve several queries in
  // turn; after a failed prepare it ends up empty.
  stmt.reset(raw);
  if (rc == SQLITE_OK) return true;
  error = dbErrorText(db, table);
  return false;
}

std::string columnList(const std::vector<int>& columns) {
  std::string list;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) list += ',';
    list += "\"c";
    list += std::to_string(columns[i]);
    list += '"';
  }
  return list;
}

std::string insertSql(int columnCount) {
  // An empty column list is not valid SQL, so seq is named instead; NULL there makes SQLite assign
  // the next number. Two columns give ("c0","c1") VALUES(?,?), parameter i + 1 filling column i.
  if (columnCount == 0) return "INSERT INTO kwt_rows(seq) VALUES(NULL)";
  std::vector<int> all(static_cast<size_t>(columnCount));
  for (int i = 0; i < columnCount; ++i) all[static_cast<size_t>(i)] = i;
  std::string sql = "INSERT INTO kwt_rows(" + columnList(all) + ") VALUES(";
  for (int i = 0; i < columnCount; ++i) sql += i ? ",?" : "?";
  sql += ')';
  return sql;
}

namespace {

bool putMeta(sqlite3_stmt* stmt, const char* k, const std::string& v) {
  sqlite3_bind_text(stmt, 1, k, -1, SQLITE_STATIC);
  sqlite3_bind_text(stmt, 2, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  const int rc = sqlite3_step(stmt);
  // Makes the statement ready for the next pair; the step's result was kept because it decides
  // success.
  sqlite3_reset(stmt);
  return rc == SQLITE_DONE;
}

}  // namespace

bool createSchema(sqlite3* db, int64_t id, const KobString& key, const KobString& name, int columnCount,
                  KobString& error) {
  std::string rows = "CREATE TABLE kwt_rows(seq INTEGER PRIMARY KEY";
  for (int i = 0; i < columnCount; ++i) rows += ",\"c" + std::to_string(i) + "\" TEXT";
  rows += ')';
  if (!exec(db,
            "CREATE TABLE kwt_meta(k TEXT PRIMARY KEY, v TEXT NOT NULL);"
            "CREATE TABLE kwt_cols(idx INTEGER PRIMARY KEY, name TEXT NOT NULL)",
            name, error) ||
      !exec(db, rows.c_str(), name, error))
    return false;
  StmtPtr meta;
  if (!prepare(db, "INSERT INTO kwt_meta(k, v) VALUES(?, ?)", name, meta, error)) return false;
  if (!putMeta(meta.get(), "format", std::to_string(kFormat)) || !putMeta(meta.get(), "id", std::to_string(id)) ||
      !putMeta(meta.get(), "key", key.str()) || !putMeta(meta.get(), "name", name.str()) ||
      !putMeta(meta.get(), "columns", std::to_string(columnCount))) {
    error = dbErrorText(db, name);
    return false;
  }
  return true;
}

bool readTableInfo(sqlite3* db, const KobString& table, TableInfo& info, KobString& error) {
  StmtPtr stmt;
  if (!prepare(db, "SELECT k, v FROM kwt_meta", table, stmt, error)) return false;
  // -1 stands for missing or not a number, and fails the check after the loop.
  int64_t format = -1, columns = -1;
  bool haveId = false;
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    const char* k = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
    const char* v = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 1));
    if (!k || !v) continue;
    KobString value(v);
    bool ok = false;
    const int64_t n = value.toInt64(&ok);
    const std::string_view kv(k);
    if (kv == "format")
      format = ok ? n : -1;
    else if (kv == "columns")
      columns = ok ? n : -1;
    else if (kv == "id") {
      info.id = ok ? n : 0;
      haveId = ok;
    }
  }
  if (rc != SQLITE_DONE) {
    error = dbErrorText(db, table);
    return false;
  }
  if (format != kFormat || !haveId || columns < 0 || columns > kMaxColumns) {
    error = KobString("work table '") + table + "' is not a format 1 work table";
    return false;
  }
  // The count is range-checked by now, so a damaged entry cannot size this vector.
  info.columns.assign(static_cast<size_t>(columns), KobString());
  if (!prepare(db, "SELECT idx, name FROM kwt_cols ORDER BY idx", table, stmt, error)) return false;
  int64_t seen = 0;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    const int64_t idx = sqlite3_column_int64(stmt.get(), 0);
    // Indexes must run 0, 1, 2 without gaps: with rows 0 and 2, the second arrives while seen is
    // 1, and the loop stops with rc still SQLITE_ROW, which is reported below as damage, not as an
    // SQLite error.
    if (idx != seen || idx >= columns) break;
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 1));
    info.columns[static_cast<size_t>(idx)] =
        KobString(std::string_view(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(stmt.get(), 1))));
    ++seen;
  }
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
    error = dbErrorText(db, table);
    return false;
  }
  if (rc == SQLITE_ROW || seen != columns) {
    error = KobString("work table '") + table + "' has a damaged column list";
    return false;
  }
  // An aggregate without GROUP BY yields one row even for an empty table, so no row here means a
  // real failure.
  if (!prepare(db, "SELECT max(seq) FROM kwt_rows", table, stmt, error)) return false;
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) {
    error = dbErrorText(db, table);
    return false;
  }
  info.lastSeq = sqlite3_column_int64(stmt.get(), 0);  // NULL (no rows) reads as 0
  return true;
}

}  // namespace kwt
