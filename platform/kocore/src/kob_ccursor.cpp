// The string C cursor: rows of text cells behind the fourteen-function C record.
#include <kocore/kob_ccursor.h>

#include <kocore/kob_string.h>

#include <new>
#include <string>
#include <vector>

namespace {

constexpr const char* kOutOfMemory = "Out of memory.";

class StringCursor;

// The C record handed out; standard layout, so its first member's address is its own.
struct Record {
  KobCCursor base;
  StringCursor* self;
};

class StringCursor final : public KobStringKOWFCursor {
 public:
  StringCursor();

  KobCCursor* handle() noexcept { return &record_.base; }
  void setReadOnly() noexcept { readOnly_ = true; }

  // The cast relies on base being the first member of Record, so c must be null or a pointer
  // obtained from handle().
  static StringCursor* from(KobCCursor* c) noexcept { return c ? reinterpret_cast<Record*>(c)->self : nullptr; }

  // Existing rows get a default cell for the new column, so they stay as wide as the column list.
  // Like the other changing methods it answers 1 on a read-only cursor, without an error text.
  int addColumn(const char* name) {
    if (readOnly_) return 1;
    if (!name) return fail("A column needs a name.");
    columns_.emplace_back(name);
    for (auto& row : rows_) row.emplace_back();
    return 0;
  }

  // The row gets one cell for each column that exists now. The result is its zero-based index, so
  // the first row gives 0.
  int addRow() {
    if (readOnly_) return 1;
    rows_.emplace_back(columns_.size());
    return static_cast<int>(rows_.size() - 1);
  }

  // The indexes are checked while still signed; a negative one cast to size_t would turn into a
  // huge position.
  int setCell(int column, int row, const char* value) {
    if (readOnly_) return 1;
    if (column < 0 || static_cast<size_t>(column) >= columns_.size()) return fail("The column is out of range.");
    if (row < 0 || static_cast<size_t>(row) >= rows_.size()) return fail("The row is out of range.");
    rows_[static_cast<size_t>(row)][static_cast<size_t>(column)] = KobString(value);
    return 0;
  }

  // Writes to the row added last, not to the row that next() has moved to and getValue reads.
  int setValue(int column, const char* value) {
    if (readOnly_) return 1;
    if (rows_.empty()) return fail("There is no row to set a value in.");
    return setCell(column, static_cast<int>(rows_.size() - 1), value);
  }

  // The name points into columns_, so it holds only until a column is added or the cursor is
  // destroyed. A bad argument gives 1 and leaves the error text alone.
  int getColumnName(int column, const char** name) {
    if (!name || column < 0 || static_cast<size_t>(column) >= columns_.size()) return 1;
    *name = columns_[static_cast<size_t>(column)].c_str();
    return 0;
  }

  // Success does not clear the text, so it is meaningful only right after a call that returned -1.
  // The pointer goes stale when the next failure is recorded.
  const char* errorText() const noexcept { return error_.c_str(); }
  int columnCount() const noexcept { return static_cast<int>(columns_.size()); }
  int rowCount() const noexcept { return static_cast<int>(rows_.size()); }

  // Needs a successful next() first: before the first row and after the last one the answer is 1.
  // The text belongs to the cell, so do not keep the pointer past a change to the rows or columns.
  int getValue(int column, const char** value) {
    if (!value || current_ < 0 || static_cast<size_t>(current_) >= rows_.size()) return 1;
    if (column < 0 || static_cast<size_t>(column) >= columns_.size()) return 1;
    *value = rows_[static_cast<size_t>(current_)][static_cast<size_t>(column)].c_str();
    return 0;
  }

  // Keeps the columns and puts the position back before the first row.
  int clearRows() noexcept {
    if (readOnly_) return 1;
    rows_.clear();
    current_ = -1;
    return 0;
  }

  // With two rows the position goes from -1 to 0, 1 and 2, and the results are 0, 0 and 1. Further
  // calls stay at the end instead of counting on.
  int next() noexcept {
    if (current_ + 1 >= static_cast<int64_t>(rows_.size())) {
      current_ = static_cast<int64_t>(rows_.size());
      return 1;
    }
    ++current_;
    return 0;
  }

  int rewind() noexcept {
    current_ = -1;
    return 0;
  }

  int outOfMemory() noexcept { return fail(kOutOfMemory); }

 private:
  // Must not throw, because guarded calls it through outOfMemory while already handling an
  // exception. If the text cannot be stored it is emptied, and the -1 still reports the failure.
  int fail(const char* text) noexcept {
    try {
      error_ = text;
    } catch (...) {
      error_.clear();
    }
    return -1;
  }

  // Constant after construction.
  Record record_;
  // Owned by the one thread using the cursor.
  bool readOnly_ = false;
  std::vector<std::string> columns_;
  std::vector<std::vector<KobString>> rows_;  // every row has one cell per column
  int64_t current_ = -1;                      // -1 before the first row
  std::string error_;
};

// Each entry turns an exception into the slot's failure result; none leaves into C.
template <typename F>
int guarded(KobCCursor* c, F body) {
  // A null handle gives -1 before body runs. This holds for the two count functions as well, so a
  // negative count means failure.
  StringCursor* cursor = StringCursor::from(c);
  if (!cursor) return -1;
  try {
    return body(*cursor);
  } catch (...) {
    return cursor->outOfMemory();
  }
}

// The entries are matched to the slots of KobCCursorFunctions by position alone. Several share one
// signature, such as addRow, rowCount and next, so swapping them would still compile but send C
// callers to the wrong function.
const KobCCursorFunctions kFunctions = {
    [](KobCCursor* c, const char* name) { return guarded(c, [&](StringCursor& s) { return s.addColumn(name); }); },
    [](KobCCursor* c) { return guarded(c, [](StringCursor& s) { return s.addRow(); }); },
    [](KobCCursor* c, int column, const char* value) {
      return guarded(c, [&](StringCursor& s) { return s.setValue(column, value); });
    },
    [](KobCCursor* c, int column, int row, const char* value) {
      return guarded(c, [&](StringCursor& s) { return s.setCell(column, row, value); });
    },
    [](KobCCursor* c, int column, const char** name) {
      return guarded(c, [&](StringCursor& s) { return s.getColumnName(column, name); });
    },
    [](KobCCursor* c) -> const char* {
      StringCursor* s = StringCursor::from(c);
      return s ? s->errorText() : "";
    },
    [](KobCCursor* c) { return guarded(c, [](StringCursor& s) { return s.columnCount(); }); },
    [](KobCCursor* c) { return guarded(c, [](StringCursor& s) { return s.rowCount(); }); },
    [](KobCCursor* c, int column, const char** value) {
      return guarded(c, [&](StringCursor& s) { return s.getValue(column, value); });
    },
    [](KobCCursor* c) { return guarded(c, [](StringCursor& s) { return s.clearRows(); }); },
    [](KobCCursor* c) { return guarded(c, [](StringCursor& s) { return s.next(); }); },
    [](KobCCursor* c) {
      if (StringCursor* s = StringCursor::from(c)) s->destroy();
    },
    [](KobCCursor*) { return 1; },
    [](KobCCursor* c) { return guarded(c, [](StringCursor& s) { return s.rewind(); }); },
};

// Defined here because it needs kFunctions. The record stores this, so a copied or moved cursor
// would have a handle leading back to the original object.
StringCursor::StringCursor() : record_{{&kFunctions}, this} {}

}  // namespace

// The casts in these three functions are valid only while StringCursor is the sole class derived
// from KobStringKOWFCursor.
KobCCursor* KobStringKOWFCursor::getHandle() noexcept { return static_cast<StringCursor*>(this)->handle(); }

// The cast selects the method of StringCursor; without it this function would call itself. Nothing
// resets the flag, and moving through the rows and reading them still work afterwards.
void KobStringKOWFCursor::setReadOnly() noexcept { static_cast<StringCursor*>(this)->setReadOnly(); }

void KobStringKOWFCursor::destroy() noexcept { delete static_cast<StringCursor*>(this); }

// Returns null when the object cannot be allocated. The caller ends it once, either with destroy()
// or through the destroy slot of the C record.
KobStringKOWFCursor* createStringKOWFCursor() { return new (std::nothrow) StringCursor; }
