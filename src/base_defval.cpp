/*
 * Keeps a value as a grid of texts whose rows may be shorter than the column count. The free
 * functions carry the tolerance for odd positions: reading outside gives an empty text, erasing
 * outside does nothing, and writing past the end grows the vector. DefaultValueTable builds on
 * them and reports nothing. BaseDefaultValue checks type and position before it changes the table
 * and turns a refusal into a catalog message; that check has to come first, because eraseRow and
 * writeCell ignore a missing row silently.
 */
#include "base_defval.h"

#include <kocore/kob_message.h>
#include <kowf/we_callctx.h>

#include "catalog.h"

namespace {

constexpr const char* kSource = "base_defval";

// A single-text value takes no columns or rows.
constexpr int kMsgNoShape = 1637;
constexpr int kLineAddColumnNoShape = 80;
constexpr int kLineAddRowNoShape = 107;
// A single-text value has no rows to remove.
constexpr int kMsgNoRows = 1638;
constexpr int kLineRemoveRowNoRows = 123;
// Row outside the table.
constexpr int kMsgRowRange = 1420;
constexpr int kLineRemoveRowRange = 130;
// Cell outside the table.
constexpr int kMsgCellOutside = 1639;
constexpr int kLineSetValueOutside = 158;

// Types 2 and 3 are not counted here, so addColumn, addRow and removeRow accept them, although
// setValue lets their cell (0, 0) be written without a column or row.
bool isSingleText(int type) { return type == 0 || type == 4; }

bool inside(int position, size_t size) { return position >= 0 && static_cast<size_t>(position) < size; }

void failContext(WECallCtx* ctx, const KobString& text) {
  if (ctx) ctx->setError(text);
}

}  // namespace

void copyStringArray(std::vector<KobString>& target, const std::vector<KobString>& source) {
  // Without this test, clear() would empty the source before it is read.
  if (&target == &source) return;
  target.clear();
  target.reserve(source.size());
  for (size_t i = 0; i < source.size(); ++i) setStringArrayAt(target, static_cast<int>(i), source[i]);
}

void setStringArrayAt(std::vector<KobString>& array, int position, const KobString& value) {
  if (position < 0) return;
  const size_t at = static_cast<size_t>(position);
  // With 2 elements and position 4 the vector grows to 5: elements 2 and 3 become empty texts and
  // element 4 takes the value.
  if (array.size() <= at) array.resize(at + 1, KobString(""));
  array[at] = value;
}

KobString getStringArrayAt(const std::vector<KobString>& array, int position) {
  return inside(position, array.size()) ? array[static_cast<size_t>(position)] : KobString("");
}

void removeStringArrayAt(std::vector<KobString>& array, int position) {
  if (inside(position, array.size())) array.erase(array.begin() + position);
}

void DefaultValueTable::copyTo(DefaultValueTable& other) const {
  if (&other == this) return;
  other.clear();
  other.columnCount = columnCount;
  copyStringArray(other.columnNames, columnNames);
  other.rows.reserve(rows.size());
  for (const auto& row : rows) {
    other.rows.emplace_back();
    copyStringArray(other.rows.back(), row);
  }
}

void DefaultValueTable::clear() {
  columnCount = 0;
  rows.clear();
}

void DefaultValueTable::readColumnName(KobString& out, int column) const {
  out = getStringArrayAt(columnNames, column);
}

KobString DefaultValueTable::getColumnName(int column) const { return getStringArrayAt(columnNames, column); }

void DefaultValueTable::setColumnName(int column, const KobString& name) {
  setStringArrayAt(columnNames, column, name);
}

void DefaultValueTable::readCell(KobString& out, int row, int column) const { out = getCell(column, row); }

KobString DefaultValueTable::getCell(int column, int row) const {
  if (!hasRow(row)) return KobString("");
  return getStringArrayAt(rows[static_cast<size_t>(row)], column);
}

int DefaultValueTable::appendRow() {
  rows.emplace_back();
  return static_cast<int>(rows.size()) - 1;
}

void DefaultValueTable::eraseRow(int row) {
  if (hasRow(row)) rows.erase(rows.begin() + row);
}

void DefaultValueTable::removeColumn(int column) {
  if (column < 0 || column >= columnCount) return;
  --columnCount;
  removeStringArrayAt(columnNames, column);
  // A row too short to have the cell stays as it is. Removing column 1 of 3 turns a row a, b, c
  // into a, c and leaves a row holding just a unchanged.
  for (auto& row : rows) removeStringArrayAt(row, column);
}

void DefaultValueTable::writeCell(int row, int column, const KobString& value) {
  if (!hasRow(row)) return;
  setStringArrayAt(rows[static_cast<size_t>(row)], column, value);
}

void BaseDefaultValue::failWith(WECallCtx* ctx, int number, int line) {
  // Stored apart from the context, so getErrorText() has the text even when ctx is null.
  lastError = catalogMessage(kSource, number, line);
  failContext(ctx, lastError);
}

int BaseDefaultValue::addColumn(const KobString& columnName, WECallCtx* ctx) {
  if (isSingleText(type)) {
    failWith(ctx, kMsgNoShape, kLineAddColumnNoShape);
    return -1;
  }
  const int index = table.getColumnCount();
  // The name first: should it throw, the count is unchanged.
  table.setColumnName(index, columnName);
  table.setColumnCount(index + 1);
  return index;
}

int BaseDefaultValue::addRow(WECallCtx* ctx) {
  if (isSingleText(type)) {
    failWith(ctx, kMsgNoShape, kLineAddRowNoShape);
    return -1;
  }
  return table.appendRow();
}

bool BaseDefaultValue::removeRow(int row, WECallCtx* ctx) {
  if (isSingleText(type)) {
    // failContext rather than failWith: lastError keeps its earlier text, and with a null ctx the
    // false result is the sole sign.
    failContext(ctx, catalogMessage(kSource, kMsgNoRows, kLineRemoveRowNoRows));
    return false;
  }
  if (row < 0 || row >= table.getRowCount()) {
    failContext(ctx, catalogMessage(kSource, kMsgRowRange, kLineRemoveRowRange));
    return false;
  }
  table.eraseRow(row);
  return true;
}

bool BaseDefaultValue::setValue(int row, int column, WECallCtx* ctx, const KobString& value) {
  // For type 1 the cell (0, 0) gets no exception and goes through the range check below, so an
  // empty table refuses it.
  if (row == 0 && column == 0 && type != 1) {
    // A single text lives in cell (0, 0); its column gets no name.
    if (table.getRowCount() == 0) table.appendRow();
    if (table.getColumnCount() < 1) table.setColumnCount(1);
    table.writeCell(0, 0, value);
    return true;
  }
  if (column < 0 || column >= table.getColumnCount() || row < 0 || row >= table.getRowCount()) {
    failWith(ctx, kMsgCellOutside, kLineSetValueOutside);
    return false;
  }
  // The range check goes by the column count, not by the row's own length: in a table of 3
  // columns, writing column 2 of a row fresh from addRow gives it 3 cells, the first two empty.
  table.writeCell(row, column, value);
  return true;
}
