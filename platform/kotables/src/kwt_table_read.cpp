/*
 * Reads a published table through the view its reference selects. open resolves the view, starts
 * the cursor and copies the identity and row count, which then stay fixed even if rows are
 * appended. fetchRow, for callers, and nextRow, for copies, take rows from the same cursor, so
 * each call moves the one shared position.
 */
#include <new>

#include "kwt_table.h"

namespace kwt {

ReadTable* ReadTable::open(const Location& loc, const TableRef& ref, KobString& error) {
  try {
    std::unique_ptr<ReadTable> table(new ReadTable());
    SourceView view;
    if (!openView(loc, ref, table->db_, view, error) || !table->cursor_->start(table->db_.get(), view, error))
      return nullptr;
    table->name_ = view.name;
    table->id_ = view.id;
    // The names can be moved out only after start(), which has already taken what it needs from
    // the view.
    table->columns_ = std::move(view.names);
    table->rowCount_ = table->cursor_->rowCount();
    // Built from the file's own table name, so the URI still leads to this table when it was
    // opened by id.
    table->uri_ = referenceUri(table->name_, ref);
    return table.release();
  } catch (const std::bad_alloc&) {
    error = "out of memory";
    return nullptr;
  }
}

bool ReadTable::defineColumn(int, const KobString&, int, int) {
  return fail(KobString("work table '") + name_ + "' is open for reading");
}
// Both inserts borrow the refusal of defineColumn, so writing to a reader gives one and the same
// text.
bool ReadTable::insertRow(KobDatavar* const*) { return defineColumn(0, KobString(), 0, 0); }
bool ReadTable::insertRowValues(const KobDatavar*) { return defineColumn(0, KobString(), 0, 0); }

void ReadTable::getUri(KobString& out, int) const { out = uri_; }

int ReadTable::nextRow(RowView& row) {
  // This must come first, since close() leaves cursor_ null.
  if (closed_) {
    fail(KobString("work table '") + name_ + "' is closed");
    return -1;
  }
  try {
    const int rc = cursor_->next(lastError_);
    if (rc > 0) row = cursor_->row();
    return rc;
  } catch (const std::bad_alloc&) {
    failOutOfMemory();
    return -1;
  }
}

// False means either the end or an error, and only atEnd tells them apart: it is set to true at
// the end and stays false on an error.
bool ReadTable::fetchRow(KobDatavar* values, bool* atEnd) {
  if (atEnd) *atEnd = false;
  RowView row(nullptr, nullptr);
  const int rc = nextRow(row);
  if (rc <= 0) {
    if (rc == 0 && atEnd) *atEnd = true;
    return false;
  }
  const int n = cursor_->width();
  if (n > 0 && values == nullptr) return fail(KobString("no value array for a row of work table '") + name_ + "'");
  try {
    for (int i = 0; i < n; ++i) {
      const Cell cell = row.cell(i);
      // A NULL cell has a null data pointer, while an empty text has a valid pointer and size 0,
      // so the two stay distinct for the caller.
      if (cell.data == nullptr)
        values[i].value.setNull();
      else
        values[i].value.assign(std::string_view(cell.data, cell.size));
    }
  } catch (const std::bad_alloc&) {
    return failOutOfMemory();
  }
  return true;
}

bool ReadTable::close() {
  closed_ = true;
  // The cursor finalizes its statement and unregisters its function on the connection, so it has
  // to go before db_.
  cursor_.reset();
  db_.reset();
  return true;
}

}  // namespace kwt
