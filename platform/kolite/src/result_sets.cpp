/*
 * Implements the two ways of reading a query's rows. The buffered set copies the rows in fill,
 * after which it no longer needs the statement; the streaming set steps its own statement on each
 * next and finalises it when destroyed. In both, next moves the scan and decides whether the
 * column getters have a current row, and rewind starts over. Failures end the scan with 2 until
 * rewind, and error texts are kept in the result set for getLastError.
 */
#include "kolite_internal.h"

#include <new>

SqliteResultSet::~SqliteResultSet() = default;

namespace kolite::detail {

// A null source becomes an empty text, and a failed allocation leaves a null one. As it cannot
// throw, the out-of-memory handlers can call it.
void setText(KobString& out, const char* text) noexcept {
  try {
    out = KobString(text ? text : "");
  } catch (const std::bad_alloc&) {
    out.setNull();
  }
}

namespace {
constexpr const char* kOutOfMemory = "out of memory";
}

// ---- BufferedResultSet

bool BufferedResultSet::fill(sqlite3_stmt* stmt, KobString& error) {
  sqlite3* db = sqlite3_db_handle(stmt);
  DbLock lock(db);
  // The statement may have been left partway through a run; stepping must begin at the first row.
  // Bound parameters survive a reset.
  sqlite3_reset(stmt);
  columns_ = sqlite3_column_count(stmt);
  bool ok = true;
  try {
    for (;;) {
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        setText(error, sqlite3_errmsg(db));
        ok = false;
        break;
      }
      for (int c = 0; c < columns_; ++c) {
        // Added before the NULL test, so NULL columns take a cell too and the row-times-columns
        // index in cell() stays right.
        Cell& cell = cells_.emplace_back();
        if (sqlite3_column_type(stmt, c) == SQLITE_NULL) continue;
        cell.null = false;
        // Text first, then its length, then the number: the order that keeps the
        // text pointer valid.
        const unsigned char* text = sqlite3_column_text(stmt, c);
        int bytes = sqlite3_column_bytes(stmt, c);
        // A null pointer alone does not prove a failure, so the error code decides.
        if (!text && sqlite3_errcode(db) == SQLITE_NOMEM) throw std::bad_alloc();
        if (text) cell.text.assign(reinterpret_cast<const char*>(text), static_cast<size_t>(bytes));
        // SQLite converts here, so a text "42" also answers getInt with 42.
        cell.integer = sqlite3_column_int64(stmt, c);
      }
      // Counted after its last column, so a row cut short by an allocation failure is not
      // included.
      ++rows_;
    }
  } catch (const std::bad_alloc&) {
    setText(error, kOutOfMemory);
    ok = false;
  }
  sqlite3_reset(stmt);
  return ok;
}

void BufferedResultSet::rewind() {
  current_ = -1;
  failed_ = false;
}

int BufferedResultSet::next() {
  if (failed_) return 2;
  // Stops the position at rows_: with two rows, calls give 1, 1, 0 and then 0 again.
  if (current_ >= rows_) return 0;
  // With a fault of 2, rows 0 and 1 are given and the third call fails. The fault survives rewind,
  // so a repeated scan fails at the same place.
  if (fault_ >= 0 && current_ + 1 >= fault_) {
    failed_ = true;
    return 2;
  }
  ++current_;
  return current_ < rows_ ? 1 : 0;
}

const BufferedResultSet::Cell* BufferedResultSet::cell(int column) {
  if (failed_ || current_ < 0 || current_ >= rows_ || column < 0 || column >= columns_) return nullptr;
  // Cells lie row after row: with 3 columns, column 1 of row 2 is cell 2 * 3 + 1 = 7.
  return &cells_[static_cast<size_t>(current_ * columns_ + column)];
}

bool BufferedResultSet::getString(KobString& out, int column) {
  const Cell* c = cell(column);
  out.setNull();
  if (!c) return false;
  // SQL NULL is a successful read: the text stays null but the result is true, unlike a bad
  // column.
  if (c->null) return true;
  try {
    out = KobString(c->text);
  } catch (const std::bad_alloc&) {
    setText(lastError_, kOutOfMemory);
    return false;
  }
  return true;
}

int BufferedResultSet::getInt(int column) {
  const Cell* c = cell(column);
  return c ? static_cast<int>(c->integer) : 0;
}

int64_t BufferedResultSet::getInt64(int column) {
  const Cell* c = cell(column);
  return c ? c->integer : 0;
}

int64_t BufferedResultSet::getRowCount() { return rows_; }

void BufferedResultSet::getLastError(KobString& out) {
  try {
    out = lastError_;
  } catch (const std::bad_alloc&) {
    out.setNull();
  }
}

// ---- StreamingResultSet

StreamingResultSet::~StreamingResultSet() { sqlite3_finalize(stmt_); }

void StreamingResultSet::rewind() {
  sqlite3_reset(stmt_);
  state_ = State::Ready;
  given_ = 0;
}

int StreamingResultSet::next() {
  switch (state_) {
    // The statement was reset when the scan ended, so another step would run the query again from
    // the start; the remembered state prevents that until rewind.
    case State::Done:
      return 0;
    case State::Failed:
      return 2;
    default:
      break;
  }
  if (fault_ >= 0 && given_ >= fault_) {
    sqlite3_reset(stmt_);
    state_ = State::Failed;
    return 2;
  }
  sqlite3* db = sqlite3_db_handle(stmt_);
  // Held across the step and the reading of its message, as another thread on this connection
  // could otherwise replace the message.
  DbLock lock(db);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    state_ = State::Row;
    ++given_;
    return 1;
  }
  if (rc == SQLITE_DONE) {
    state_ = State::Done;
  } else {
    setText(lastError_, sqlite3_errmsg(db));
    state_ = State::Failed;
  }
  // A finished scan holds no read lock while the caller keeps the result set.
  sqlite3_reset(stmt_);
  return state_ == State::Done ? 0 : 2;
}

bool StreamingResultSet::hasColumn(int column) const {
  // Column values exist only between a step that gave a row and the next step or reset, so the
  // state is tested first.
  return state_ == State::Row && column >= 0 && column < sqlite3_data_count(stmt_);
}

bool StreamingResultSet::getString(KobString& out, int column) {
  out.setNull();
  if (!hasColumn(column)) return false;
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return true;
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  // Asked for after the text, because the conversion to text can change the length; using it also
  // keeps embedded NULs.
  int bytes = sqlite3_column_bytes(stmt_, column);
  try {
    out = KobString(std::string_view(text ? reinterpret_cast<const char*>(text) : "", static_cast<size_t>(bytes)));
  } catch (const std::bad_alloc&) {
    setText(lastError_, kOutOfMemory);
    return false;
  }
  return true;
}

int StreamingResultSet::getInt(int column) {
  // Read as 64 bits and then narrowed, so values beyond the int range need getInt64.
  return hasColumn(column) ? static_cast<int>(sqlite3_column_int64(stmt_, column)) : 0;
}

int64_t StreamingResultSet::getInt64(int column) { return hasColumn(column) ? sqlite3_column_int64(stmt_, column) : 0; }

void StreamingResultSet::getLastError(KobString& out) {
  try {
    out = lastError_;
  } catch (const std::bad_alloc&) {
    out.setNull();
  }
}

}  // namespace kolite::detail
