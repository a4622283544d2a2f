#pragma once
#include <cstdint>
#include <string>
#include <utility>

#include <kocore.h>

class SqliteResultSet;
class SqliteStatement;
struct sqlite3;

// How a file keeps its changes safe, set once after opening.
enum class SqliteJournal {
  Wal,  // journal_mode WAL, synchronous NORMAL: state files
  Off,  // journal_mode OFF, synchronous OFF: scratch files whose loss is harmless (spill)
};

class SqliteDatabase;

// READWRITE|CREATE: a missing file is made (0600); an existing 0-byte file is a valid new
// database. Null on failure, with the text in getSqliteErrorMessage().
KO_API SqliteDatabase* createSqliteDatabase(const KobString& path, int reserved = 0);
// Never creates: a missing file fails and leaves nothing behind.
KO_API SqliteDatabase* openSqliteDatabase(const KobString& path, int reserved = 0);
// The calling thread's last failed create or open.
KO_API KobString getSqliteErrorMessage();

// One connection to one SQLite file. Made by createSqliteDatabase/openSqliteDatabase,
// closed and freed by close(). Every connection is serialised (SQLITE_OPEN_FULLMUTEX),
// waits up to 5 s for a lock held elsewhere, and refuses double-quoted string literals:
// double quotes name identifiers only, so "text" meant as a literal fails at prepare.
// Apart from that, one thread at a time uses the object (its last error is not shared).
class KO_API SqliteDatabase {
 public:
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  // Runs one or more statements that return no rows.
  bool execute(const KobString& sql, int reserved = 0);
  void getLastError(KobString& out) const;
  int64_t getLastInsertRowId();

  // Exactly one statement; null on failure (text in getLastError).
  SqliteStatement* prepare(const KobString& sql);
  // Streams rows straight from the file: row count -1, rewind() restarts the query.
  SqliteResultSet* query(const KobString& sql);
  // Copies every row first: the row count is known.
  SqliteResultSet* queryBuffered(const KobString& sql, int reserved = -1);

  // BEGIN IMMEDIATE: the write lock is taken at once, so a busy file fails here rather
  // than halfway through the transaction's writes.
  bool beginTransaction();
  bool commit();
  // Without a journal (SqliteJournal::Off) SQLite cannot undo, and a ROLLBACK there may
  // corrupt the file: the changes are committed instead and false is returned.
  bool rollback();

  // Sets journal_mode and synchronous together (see SqliteJournal); false when the file
  // keeps another mode, e.g. WAL refused by the file system. Call it outside transactions.
  bool setJournalMode(SqliteJournal journal);

  // Puts the database file itself on storage, through the connection's own handle: the
  // close of a second handle on the file would drop every lock the process holds on it
  // (POSIX locks belong to the process and the file), and a reader elsewhere could then
  // take the log away from under the connection.
  bool syncFile();

  // Closes the connection and frees this object. Release its statements and streaming
  // result sets first (one forgotten keeps the connection open until it is released).
  // discard: the file and its -journal, -wal and -shm are deleted too.
  void close(bool discard);

 private:
  friend class SqliteTransaction;
  friend SqliteDatabase* createSqliteDatabase(const KobString&, int);
  friend SqliteDatabase* openSqliteDatabase(const KobString&, int);
  SqliteDatabase(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  static SqliteDatabase* connect(const KobString& path, bool create);
  ~SqliteDatabase() = default;
  bool inTransaction() const;
  void setError(const char* text);

  // Constant after construction
  sqlite3* db_;
  std::string path_;
  // Owned by the one thread using the connection
  KobString lastError_;
  bool journalOff_ = false;
};
