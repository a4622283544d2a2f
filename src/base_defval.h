#pragma once
// The cell table and value record behind job default values, node default values and
// mappings. The interface classes own one of these, add their guards (busy token, job
// lock) and delegate every table rule here.
#include <vector>

#include <kocore/kob_string.h>

class WECallCtx;

// Text vectors as the tables keep them. Positions are ints because callers pass the
// positions their hosts give; a negative position is outside like one past the end.
// (Growth may throw std::bad_alloc; nothing else here throws.)

// target := a copy of source.
void copyStringArray(std::vector<KobString>& target, const std::vector<KobString>& source);
// Stores value at position, first growing the vector with empty texts when it is shorter.
// Nothing for a negative position.
void setStringArrayAt(std::vector<KobString>& array, int position, const KobString& value);
// A copy of the element, or an empty text outside the vector.
KobString getStringArrayAt(const std::vector<KobString>& array, int position);
// Erases the element; nothing outside the vector.
void removeStringArrayAt(std::vector<KobString>& array, int position);

// A table of text cells with named columns. A row may hold fewer cells than the column
// count: a missing cell reads as an empty text. The names live apart from the count: a
// name is stored at the position the count had when its column was added, and clear()
// leaves the names in place, so a column added afterwards replaces the name at its own
// position only.
// No locking: the owner guards it.
class DefaultValueTable {
 public:
  DefaultValueTable() = default;

  // other := a copy of this table (count, names, rows), replacing what it held.
  void copyTo(DefaultValueTable& other) const;

  int getColumnCount() const { return columnCount; }
  // Owners set the count directly (a mapping's pair table has two columns without a
  // write); never below 0.
  void setColumnCount(int count) { columnCount = count < 0 ? 0 : count; }
  int getRowCount() const { return static_cast<int>(rows.size()); }

  // Column count 0 and every row removed; the names stay.
  void clear();

  // names[column], or an empty text outside the names list; the count is not consulted.
  void readColumnName(KobString& out, int column) const;
  KobString getColumnName(int column) const;
  // Stores a name at a position of the names list, growing it as needed.
  void setColumnName(int column, const KobString& name);

  // The cell, or an empty text when the row or its cell does not exist.
  // Note the argument orders: readCell takes the row first, getCell the column first.
  void readCell(KobString& out, int row, int column) const;
  KobString getCell(int column, int row) const;

  // Appends an empty row; its index.
  int appendRow();
  // Removes a row; nothing outside 0 .. rows - 1.
  void eraseRow(int row);
  // Removes a column, its name and its cell from every row that has one; later columns
  // move one position forward. Nothing outside 0 .. count - 1.
  void removeColumn(int column);
  // Sets a cell of an existing row, growing the row with empty cells as needed. Nothing
  // when the row does not exist or the column is negative.
  void writeCell(int row, int column, const KobString& value);

 private:
  bool hasRow(int row) const { return row >= 0 && static_cast<size_t>(row) < rows.size(); }

  // Guarded by the owner (busy token for changes).
  int columnCount = 0;
  std::vector<std::vector<KobString>> rows;
  std::vector<KobString> columnNames;
};

// A named, typed value: a single text (types 0 and 4, and the reference types 2 and 3,
// held in cell (0, 0)) or a table. The type is a WEVariableType set by the owner.
// Changing operations report failures through the call context; reads go to table().
// No locking: the owner guards it.
class BaseDefaultValue {
 public:
  BaseDefaultValue() = default;

  KobString getErrorText() const { return lastError; }
  KobString getName() const { return name; }
  void setName(const KobString& text) { name = text; }
  int getType() const { return type; }
  void setType(int value) { type = value; }

  DefaultValueTable& getTable() { return table; }
  const DefaultValueTable& getTable() const { return table; }

  // The new column's index, or -1 for a single-text type (0, 4). Rows are not touched:
  // their cells for the new column appear when written.
  int addColumn(const KobString& columnName, WECallCtx* ctx);
  // The new row's index, or -1 for a single-text type.
  int addRow(WECallCtx* ctx);
  // False for a single-text type or a row outside the table; the last error is kept.
  bool removeRow(int row, WECallCtx* ctx);
  // Cell (0, 0) of a value that is not an inline table (type 1) is always writable: the
  // table grows to one column and one row for it. Any other cell must lie inside the
  // table; outside gives false.
  bool setValue(int row, int column, WECallCtx* ctx, const KobString& value);

 private:
  // Records a failure as the last error and in the context.
  void failWith(WECallCtx* ctx, int message, int line);

  // Guarded by the owner (busy token for changes).
  DefaultValueTable table;
  KobString name;
  int type = 0;
  KobString lastError;
};
