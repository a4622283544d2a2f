/*
 * Binds values to one prepared SQLite statement and runs it, either for its effect or into a
 * buffered result set. Each bind checks the index first and the SQLite result afterwards; a
 * failure of either leaves its text in lastError_ and gives false, while a success leaves older
 * text alone. The object owns stmt_ and finalises it when destroyed, so release must be the last
 * call on it.
 */
#include <kolite/sqlite_statement.h>

#include <memory>
#include <new>

#include "kolite_internal.h"

using kolite::detail::BufferedResultSet;
using kolite::detail::DbLock;
using kolite::detail::setText;

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

void SqliteStatement::release() { delete this; }

void SqliteStatement::getLastError(KobString& out) const {
  try {
    out = lastError_;
  } catch (const std::bad_alloc&) {
    out.setNull();
  }
}

// Indexes start at 0 here but at 1 in SQLite, hence the index + 1 in the binds. With two
// parameters 0 and 1 pass, and 2 is refused.
bool SqliteStatement::checkIndex(int index) {
  int count = sqlite3_bind_parameter_count(stmt_);
  if (index >= 0 && index < count) return true;
  try {
    lastError_ = kobStringFormat("parameter index %d out of range (the statement has %d)", index, count);
  } catch (const std::bad_alloc&) {
    lastError_.setNull();
  }
  return false;
}

bool SqliteStatement::bindResult(int rc) {
  if (rc == SQLITE_OK) return true;
  // Derived from the code alone, so it does not depend on the connection's last message, which
  // another call may have replaced.
  setText(lastError_, sqlite3_errstr(rc));
  return false;
}

bool SqliteStatement::bindNull(int index) {
  return checkIndex(index) && bindResult(sqlite3_bind_null(stmt_, index + 1));
}

bool SqliteStatement::bindInt(int index, int value) {
  return checkIndex(index) && bindResult(sqlite3_bind_int(stmt_, index + 1, value));
}

bool SqliteStatement::bindInt64(int index, int64_t value) {
  return checkIndex(index) && bindResult(sqlite3_bind_int64(stmt_, index + 1, value));
}

bool SqliteStatement::bindString(int index, const KobString& value) {
  if (!checkIndex(index)) return false;
  if (value.isNull()) return bindResult(sqlite3_bind_null(stmt_, index + 1));
  return bindResult(
      sqlite3_bind_text64(stmt_, index + 1, value.c_str(), value.length(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

// SQLITE_STATIC makes SQLite keep the pointer, so the text must stay alive and unchanged until the
// parameter is bound again or the statement is finalised. bindString has SQLite copy it instead.
bool SqliteStatement::bindStringUnowned(int index, const KobString& value) {
  if (!checkIndex(index)) return false;
  if (value.isNull()) return bindResult(sqlite3_bind_null(stmt_, index + 1));
  return bindResult(sqlite3_bind_text64(stmt_, index + 1, value.c_str(), value.length(), SQLITE_STATIC, SQLITE_UTF8));
}

// The lock spans the step and the reads of the message and change count, which belong to the
// connection and not to this statement. A statement that yields a row counts as success, with
// *changed left at 0.
bool SqliteStatement::execute(int* changed) {
  if (changed) *changed = 0;
  sqlite3* db = sqlite3_db_handle(stmt_);
  DbLock lock(db);
  // Reset first: a caller reruns the statement with new bindings and never resets it.
  sqlite3_reset(stmt_);
  int rc = sqlite3_step(stmt_);
  bool ok = rc == SQLITE_DONE || rc == SQLITE_ROW;
  if (!ok) {
    setText(lastError_, sqlite3_errmsg(db));
  } else if (changed && rc == SQLITE_DONE) {
    *changed = sqlite3_changes(db);
  }
  // Leave nothing running: an unfinished statement would keep the file's read lock.
  sqlite3_reset(stmt_);
  return ok;
}

SqliteResultSet* SqliteStatement::executeQuery() { return executeQueryBuffered(-1); }

SqliteResultSet* SqliteStatement::executeQueryBuffered(int) {
  std::unique_ptr<BufferedResultSet> rows(new (std::nothrow) BufferedResultSet());
  if (!rows) {
    setText(lastError_, "out of memory");
    return nullptr;
  }
  // The unique_ptr frees a partly filled result when this fails; stmt_ stays owned by this object.
  if (!rows->fill(stmt_, lastError_)) return nullptr;
  return rows.release();
}
