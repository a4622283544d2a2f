#include <kolite/sqlite_database.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include <kolite/sqlite_statement.h>

#include "kolite_internal.h"

using kolite::detail::BufferedResultSet;
using kolite::detail::DbLock;
using kolite::detail::setText;
using kolite::detail::StreamingResultSet;

namespace {

constexpr int kBusyTimeoutMs = 5000;

// Only failed creates and opens write it; a success leaves the last failure readable.
thread_local KobString t_openError;

void setOpenError(const char* what, const std::string& path) noexcept {
  try {
    t_openError = kobStringFormat("%s (%s)", what, path.c_str());
  } catch (const std::bad_alloc&) {
    t_openError.setNull();
  }
}

// Whitespace and stray semicolons may follow the one statement; anything else is a
// second statement that prepare would silently drop.
bool blankTail(const char* tail) {
  for (; tail && *tail; ++tail) {
    if (*tail != ';' && *tail != ' ' && *tail != '\t' && *tail != '\n' && *tail != '\r') return false;
  }
  return true;
}

// Prepares exactly one statement; on failure `error` tells why and null comes back.
sqlite3_stmt* prepareOne(sqlite3* db, const KobString& sql, KobString& error) {
  if (sql.isEmpty()) {
    setText(error, "empty SQL statement");
    return nullptr;
  }
  if (sql.length() > static_cast<size_t>(INT32_MAX) || std::memchr(sql.c_str(), 0, sql.length())) {
    setText(error, "SQL text too long or containing a NUL byte");
    return nullptr;
  }
  DbLock lock(db);
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.length()) + 1, &stmt, &tail);
  if (rc != SQLITE_OK) {
    setText(error, sqlite3_errmsg(db));
    return nullptr;
  }
  if (!stmt) {
    setText(error, "empty SQL statement");
    return nullptr;
  }
  if (!blankTail(tail)) {
    sqlite3_finalize(stmt);
    setText(error, "more than one SQL statement");
    return nullptr;
  }
  return stmt;
}

}  // namespace

KobString getSqliteErrorMessage() {
  try {
    return t_openError;
  } catch (const std::bad_alloc&) {
    return KobString();
  }
}

SqliteDatabase* createSqliteDatabase(const KobString& path, int) { return SqliteDatabase::connect(path, true); }

SqliteDatabase* openSqliteDatabase(const KobString& path, int) { return SqliteDatabase::connect(path, false); }

SqliteDatabase* SqliteDatabase::connect(const KobString& path, bool create) {
  std::string file;
  try {
    file = path.str();
  } catch (const std::bad_alloc&) {
    setOpenError("out of memory", "");
    return nullptr;
  }
  if (file.empty() || file.find('\0') != std::string::npos) {
    setOpenError("invalid database path", file);
    return nullptr;
  }

  // Made here rather than by SQLite so that it is 0600 like every file we own;
  // the side files SQLite makes beside it take the same mode.
  bool made = false;
  if (create) {
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      made = true;
      ::close(fd);
    } else if (errno != EEXIST) {
      setOpenError(kobErrnoText(errno).c_str(), file);
      return nullptr;
    }
  }
  auto fail = [&](sqlite3* db, const char* what) -> SqliteDatabase* {
    setOpenError(what, file);
    sqlite3_close(db);
    if (made) ::unlink(file.c_str());
    return nullptr;
  };

  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    return fail(db, db ? sqlite3_errmsg(db) : "out of memory");
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  kolite::detail::watchConnection(db);
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr) != SQLITE_OK ||
      sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr) != SQLITE_OK) {
    return fail(db, "cannot turn off double-quoted string literals");
  }
  // SQLite reads the file lazily; reading the schema now makes a file that is no
  // database fail here instead of at the first statement.
  if (sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail(db, sqlite3_errmsg(db));
  }
  SqliteDatabase* database = nullptr;
  try {
    database = new SqliteDatabase(db, std::move(file));
  } catch (const std::bad_alloc&) {
    return fail(db, "out of memory");
  }
  return database;
}

void SqliteDatabase::setError(const char* text) { setText(lastError_, text); }

void SqliteDatabase::getLastError(KobString& out) const {
  try {
    out = lastError_;
  } catch (const std::bad_alloc&) {
    out.setNull();
  }
}

bool SqliteDatabase::execute(const KobString& sql, int) {
  if (sql.isEmpty() || std::memchr(sql.c_str(), 0, sql.length())) {
    setError("empty SQL text or containing a NUL byte");
    return false;
  }
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
  setError(message ? message : "SQL execution failed");
  sqlite3_free(message);
  return false;
}

int64_t SqliteDatabase::getLastInsertRowId() { return sqlite3_last_insert_rowid(db_); }

SqliteStatement* SqliteDatabase::prepare(const KobString& sql) {
  sqlite3_stmt* stmt = prepareOne(db_, sql, lastError_);
  if (!stmt) return nullptr;
  SqliteStatement* statement = new (std::nothrow) SqliteStatement(stmt);
  if (!statement) {
    sqlite3_finalize(stmt);
    setError("out of memory");
  }
  return statement;
}

SqliteResultSet* SqliteDatabase::query(const KobString& sql) {
  sqlite3_stmt* stmt = prepareOne(db_, sql, lastError_);
  if (!stmt) return nullptr;
  SqliteResultSet* rows = new (std::nothrow) StreamingResultSet(stmt);
  if (!rows) {
    sqlite3_finalize(stmt);
    setError("out of memory");
  }
  return rows;
}

SqliteResultSet* SqliteDatabase::queryBuffered(const KobString& sql, int) {
  sqlite3_stmt* stmt = prepareOne(db_, sql, lastError_);
  if (!stmt) return nullptr;
  std::unique_ptr<BufferedResultSet> rows(new (std::nothrow) BufferedResultSet());
  bool ok = rows ? rows->fill(stmt, lastError_) : (setError("out of memory"), false);
  sqlite3_finalize(stmt);
  return ok ? rows.release() : nullptr;
}

bool SqliteDatabase::beginTransaction() { return execute("BEGIN IMMEDIATE"); }

bool SqliteDatabase::commit() { return execute("COMMIT"); }

bool SqliteDatabase::rollback() {
  if (!journalOff_) return execute("ROLLBACK");
  if (!inTransaction()) return execute("ROLLBACK");  // gives SQLite's own "no transaction" error
  if (!execute("COMMIT")) return false;
  setError("no journal to roll back with: the changes were kept");
  return false;
}

bool SqliteDatabase::inTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

bool SqliteDatabase::setJournalMode(SqliteJournal journal) {
  const bool wal = journal == SqliteJournal::Wal;
  const char* wanted = wal ? "wal" : "off";
  sqlite3_stmt* stmt = prepareOne(db_, wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=OFF", lastError_);
  if (!stmt) return false;
  // journal_mode answers with the mode now in force, which is not the one asked for
  // when the file system or an open transaction refuses the change.
  std::string mode;
  {
    DbLock lock(db_);
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW && sqlite3_column_text(stmt, 0)) {
      try {
        mode = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      } catch (const std::bad_alloc&) {
        mode.clear();  // reported below as a mode that did not take
      }
    } else if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      setError(sqlite3_errmsg(db_));
      sqlite3_finalize(stmt);
      return false;
    }
  }
  sqlite3_finalize(stmt);
  if (mode != wanted) {  // SQLite answers in lower case
    try {
      lastError_ = kobStringFormat("journal mode stays '%s' instead of '%s'", mode.c_str(), wanted);
    } catch (const std::bad_alloc&) {
      lastError_.setNull();
    }
    return false;
  }
  journalOff_ = !wal;
  return execute(wal ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=OFF");
}

bool SqliteDatabase::syncFile() {
  DbLock lock(db_);
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file || !file->pMethods) {
    setError("the database file has no handle to sync");
    return false;
  }
  const int rc = file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
  if (rc != SQLITE_OK) {
    setError(sqlite3_errstr(rc));
    return false;
  }
  return true;
}

void SqliteDatabase::close(bool discard) {
  // close_v2: a statement the caller forgot keeps the connection alive until it is
  // finalised, instead of the close failing and leaking it.
  sqlite3_close_v2(db_);
  if (discard) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
      try {
        ::unlink((path_ + suffix).c_str());
      } catch (const std::bad_alloc&) {
      }
    }
  }
  delete this;
}
