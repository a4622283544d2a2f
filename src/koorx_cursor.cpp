// The cursor handle, the host cursor adapter and the work-table string cursor.
#include "koorx_cursor.h"

#include <memory>
#include <new>
#include <vector>

namespace koorx {

namespace {

// Positions of the C cursor table.
constexpr int kHostRow = 0;
// The end answer is positive, so a host can tell it from a row (0) and from a failure (-1).
constexpr int kHostEnd = 1;

// The downcast holds because kCursorTable is installed only by the CursorHandle constructor, so
// these slots are reached through handles of that type.
CursorHandle* handleOf(KobCCursor* c) noexcept { return static_cast<CursorHandle*>(c); }

// The editing slots answer 1 and change nothing, because the handle only reads an engine cursor.
int cursorUnsupported(KobCCursor*) { return 1; }
int cursorUnsupportedText(KobCCursor*, const char*) { return 1; }
int cursorUnsupportedIntText(KobCCursor*, int, const char*) { return 1; }
int cursorUnsupportedCell(KobCCursor*, int, int, const char*) { return 1; }

// The text is kept in the handle so that the pointer outlives this call. The next column name,
// error text or value asked of the same handle replaces it, so a host must copy what it wants to
// keep. Exceptions end here and become 1, since none may cross the C boundary.
int cursorGetColumnName(KobCCursor* c, int column, const char** name) {
  try {
    CursorHandle* h = handleOf(c);
    h->text = h->cursor->getColumnName(column);
    if (name) *name = h->text.c_str();
    return 0;
  } catch (...) {
    return 1;
  }
}

const char* cursorGetErrorText(KobCCursor* c) {
  try {
    CursorHandle* h = handleOf(c);
    h->text = h->cursor->getErrorText();
    return h->text.c_str();
  } catch (...) {
    return "";
  }
}

int cursorGetColumnCount(KobCCursor* c) {
  try {
    return handleOf(c)->cursor->getColumnCount();
  } catch (...) {
    return 0;
  }
}

// A count the engine cannot give becomes -1, which keeps it apart from an empty result with 0
// rows.
int cursorGetRowCount(KobCCursor* c) {
  try {
    int count = 0;
    return handleOf(c)->cursor->getRowCount(&count) ? count : -1;
  } catch (...) {
    return -1;
  }
}

int cursorGetValue(KobCCursor* c, int column, const char** value) {
  try {
    CursorHandle* h = handleOf(c);
    h->text = h->cursor->getValue(column);
    if (value) *value = h->text.c_str();
    return 0;
  } catch (...) {
    return 1;
  }
}

// Translates the engine's answers to the host's: 1 (row) becomes 0, 0 (end) becomes 1 and 2
// (error) becomes -1. Another value counts as a row.
int cursorNext(KobCCursor* c) {
  try {
    switch (handleOf(c)->cursor->next()) {
      case 1:
        return kHostRow;
      case 0:
        return kHostEnd;
      case 2:
        return -1;
      default:
        return kHostRow;
    }
  } catch (...) {
    return -1;
  }
}

void cursorFree(KobCCursor* c) { delete handleOf(c); }

int cursorRewind(KobCCursor* c) {
  try {
    return handleOf(c)->cursor->reset() ? 0 : 1;
  } catch (...) {
    return 1;
  }
}

// Hosts call by position, so the order is part of the contract: counting from 0, free sits at 11
// and rewind at 13.
const KobCCursorFunctions kCursorTable = {
    .addColumn = cursorUnsupportedText,
    .addRow = cursorUnsupported,
    .setValue = cursorUnsupportedIntText,
    .setCell = cursorUnsupportedCell,
    .getColumnName = cursorGetColumnName,
    .getErrorText = cursorGetErrorText,
    .getColumnCount = cursorGetColumnCount,
    .getRowCount = cursorGetRowCount,
    .getValue = cursorGetValue,
    .clearRows = cursorUnsupported,
    .next = cursorNext,
    .free = cursorFree,
    .reserved = cursorUnsupported,
    .rewind = cursorRewind,
};

// Catches a slot added or dropped, but not two slots exchanged.
static_assert(sizeof(KobCCursorFunctions) == 14 * sizeof(void (*)()));

}  // namespace

CursorHandle::CursorHandle(WECursor* c) noexcept : cursor(c) { functions = &kCursorTable; }

CursorHandle::~CursorHandle() {
  if (cursor) cursor->release();
}

KobCCursor* cursorWrap(WECursor* cursor) noexcept {
  // A handle over no cursor would answer nothing sensible.
  if (!cursor) return nullptr;
  // On failure the cursor is released here, so the caller gives up ownership whatever the result
  // and must not release it again.
  CursorHandle* handle = new (std::nothrow) CursorHandle(cursor);
  if (!handle) cursor->release();
  return handle;
}

// ---- The host's cursor, read by the engine

KobString WECursorKOWF::getErrorText() {
  const char* text = host_->functions->getErrorText(host_);
  return KobString(text ? text : "");
}

// The reverse of cursorNext: a negative answer becomes 2, 0 becomes 1 and a positive one becomes
// 0.
int WECursorKOWF::next() {
  const int answer = host_->functions->next(host_);
  if (answer < 0) return 2;
  return answer == 0 ? 1 : 0;
}

int WECursorKOWF::getColumnCount() { return host_->functions->getColumnCount(host_); }

KobString WECursorKOWF::getColumnName(int column) {
  const char* name = nullptr;
  if (host_->functions->getColumnName(host_, column, &name) != 0 || !name) return KobString("");
  return KobString(name);
}

// A failed call and a null value both read as an empty text, so the engine cannot tell them apart
// here.
KobString WECursorKOWF::getValue(int column) {
  const char* value = nullptr;
  if (host_->functions->getValue(host_, column, &value) != 0 || !value) return KobString("");
  return KobString(value);
}

// With a host answer of -1, count receives 0 and the result is false; callers must check the
// result before trusting a zero.
bool WECursorKOWF::getRowCount(int* count) {
  const int rows = host_->functions->getRowCount(host_);
  if (count) *count = rows < 0 ? 0 : rows;
  return rows >= 0;
}

bool WECursorKOWF::reset() { return host_->functions->rewind(host_) == 0; }

// ---- The work-table string cursor

bool KoWorkTableStringKOWFCursor::attach(WorkTable* table, KobString& error) {
  // The table is read once, whole: the reader then owns plain texts and no storage handle.
  struct Release {
    // Closes and releases the table on every way out, after the error text has been fetched from
    // it.
    WorkTable* table;
    ~Release() {
      table->close();
      table->release();
    }
  } release{table};
  KobCCursor* c = rows_->getHandle();
  const KobCCursorFunctions& f = *c->functions;
  const int columns = table->getColumnCount();
  for (int i = 0; i < columns; ++i) {
    KobString name;
    int type = 0, size = 0, scale = 0;
    if (!table->describeColumn(i, name, &type, &size, &scale) || f.addColumn(c, name.c_str()) != 0) {
      table->getLastError(error);
      return false;
    }
  }
  // One slot per column, reused for each row.
  std::vector<KobDatavar> values(static_cast<size_t>(columns));
  for (;;) {
    bool atEnd = false;
    // A false result means either end of rows or failure; atEnd must be tested first, or a normal
    // end would be reported as an error.
    if (!table->fetchRow(values.data(), &atEnd)) {
      if (atEnd) break;
      table->getLastError(error);
      return false;
    }
    if (f.addRow(c) < 0) {
      error = KobString("Out of memory.");
      return false;
    }
    for (int i = 0; i < columns; ++i) {
      const KobDatavar& v = values[static_cast<size_t>(i)];
      // A null cell is passed as a null pointer, which keeps it distinct from an empty text. The
      // temporary string lives until setValue returns.
      if (f.setValue(c, i, v.isNull() ? nullptr : v.asString().c_str()) != 0) {
        error = KobString("Out of memory.");
        return false;
      }
    }
  }
  rows_->setReadOnly();
  return true;
}

// The handle is fetched before the object deletes itself. rows_ is not destroyed, since it now
// belongs to the reader, so neither this object nor destroy() may be used afterwards.
KobCCursor* KoWorkTableStringKOWFCursor::getHandle() noexcept {
  KobCCursor* handle = rows_->getHandle();
  delete this;
  return handle;
}

void KoWorkTableStringKOWFCursor::destroy() noexcept {
  rows_->destroy();
  delete this;
}

// Creation may throw, and this function is noexcept, so an exception is turned into null. If only
// the outer object cannot be made, the rows are destroyed to avoid a leak.
KoWorkTableStringKOWFCursor* kowtCreateStringKOWFCursor(KoWorkTableManager* /*manager*/) noexcept {
  KobStringKOWFCursor* rows = nullptr;
  try {
    rows = createStringKOWFCursor();
  } catch (...) {
    return nullptr;
  }
  if (!rows) return nullptr;
  auto* cursor = new (std::nothrow) KoWorkTableStringKOWFCursor(rows);
  if (!cursor) rows->destroy();
  return cursor;
}

}  // namespace koorx
