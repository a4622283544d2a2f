#pragma once
#include <cstdint>

#include <kocore.h>

class SqliteDatabase;
class SqliteResultSet;
struct sqlite3_stmt;

// A prepared statement of one SqliteDatabase, made by SqliteDatabase::prepare and freed by
// release() (before the database is closed). Parameters count from 0 and keep their
// values until bound again, so one statement serves many executions without the caller
// resetting it. Used by one thread at a time.
class KO_API SqliteStatement {
 public:
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  bool bindNull(int index);
  bool bindInt(int index, int value);
  bool bindInt64(int index, int64_t value);
  // A null text binds SQL NULL; "" binds an empty text.
  bool bindString(int index, const KobString& value);
  // As bindString, without a copy: the statement keeps only a pointer, so the text must
  // stay alive and unchanged until the statement has run, and the parameter must be bound
  // again before the statement runs once more. For writers that bind every parameter
  // before each run.
  bool bindStringUnowned(int index, const KobString& value);

  // Runs the statement once from the start; *changed (when given) receives the rows the
  // statement changed. The statement is left reset, holding no lock.
  bool execute(int* changed = nullptr);
  // Both copy every row into the result and leave the statement reset at once, so a
  // reused statement never holds a live cursor. The row count is known. Null on failure.
  SqliteResultSet* executeQuery();
  SqliteResultSet* executeQueryBuffered(int reserved = -1);

  void getLastError(KobString& out) const;
  // Finalises and frees the statement.
  void release();

 private:
  friend class SqliteDatabase;
  explicit SqliteStatement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~SqliteStatement();
  bool checkIndex(int index);
  bool bindResult(int rc);

  // Constant after construction
  sqlite3_stmt* stmt_;
  // Owned by the one thread using the statement
  KobString lastError_;
};
