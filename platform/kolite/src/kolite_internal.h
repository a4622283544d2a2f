#pragma once
// Shared by the kolite sources only; the one place that sees sqlite3.h besides them.
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include <kolite/sqlite_result_set.h>

namespace kolite::detail {

// Holds the connection's own mutex so that a step and the error text or change count
// read after it belong together even when another thread shares the connection.
class DbLock {
 public:
  explicit DbLock(sqlite3* db) : mutex_(sqlite3_db_mutex(db)) { sqlite3_mutex_enter(mutex_); }
  ~DbLock() { sqlite3_mutex_leave(mutex_); }
  DbLock(const DbLock&) = delete;
  DbLock& operator=(const DbLock&) = delete;

 private:
  sqlite3_mutex* mutex_;
};

// The armed scan fault of failNextAfter, taken (and disarmed) by each new result set.
int takeInjectedFault();
// Counts the connection's statements while testing::countStatements is on.
void watchConnection(sqlite3* db);

// Sets `out` without letting an allocation failure escape.
void setText(KobString& out, const char* text) noexcept;

// Rows copied out of a statement; the statement may be reused or finalised at once.
class BufferedResultSet final : public SqliteResultSet {
 public:
  BufferedResultSet() : fault_(takeInjectedFault()) {}

  // Resets the statement, steps it to the end copying every row, and resets it again.
  // False with `error` set when a step fails or memory runs out.
  bool fill(sqlite3_stmt* stmt, KobString& error);

  void rewind() override;
  int next() override;
  bool getString(KobString& out, int column) override;
  int getInt(int column) override;
  int64_t getInt64(int column) override;
  int64_t getRowCount() override;
  void getLastError(KobString& out) override;

 private:
  struct Cell {
    bool null = true;
    int64_t integer = 0;
    std::string text;
  };
  const Cell* cell(int column);

  // Constant after fill()
  int columns_ = 0;
  std::vector<Cell> cells_;  // row after row
  int64_t rows_ = 0;
  int fault_;
  // Scan position: -1 before the first row
  int64_t current_ = -1;
  bool failed_ = false;
  KobString lastError_;
};

// Rows read straight from a statement the result set owns and finalises.
class StreamingResultSet final : public SqliteResultSet {
 public:
  explicit StreamingResultSet(sqlite3_stmt* stmt) : stmt_(stmt), fault_(takeInjectedFault()) {}
  ~StreamingResultSet() override;

  void rewind() override;
  int next() override;
  bool getString(KobString& out, int column) override;
  int getInt(int column) override;
  int64_t getInt64(int column) override;
  int64_t getRowCount() override { return -1; }
  void getLastError(KobString& out) override;

 private:
  enum class State { Ready, Row, Done, Failed };
  bool hasColumn(int column) const;

  // Constant after construction
  sqlite3_stmt* stmt_;
  int fault_;
  // Scan position
  State state_ = State::Ready;
  int64_t given_ = 0;
  KobString lastError_;
};

}  // namespace kolite::detail
