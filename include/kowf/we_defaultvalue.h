#pragma once
// The slots a default value offers, whether it belongs to a job or to one of its nodes.
#include <kocore/ko_api.h>
#include <kocore/kob_string.h>

#include <kowf/we_callctx.h>

// Made, found and deleted through its owner: the job (WEJobDefaultValue) or a job node
// (WEJobNodeDefaultValue). Hosts and the C layer hold those two kinds apart; this base only
// declares their common slots once.
//
// The type is a WEVariableType: 0 text with macro expansion, 1 table held inline, 2
// reference to a job resource by id, 3 table named by its text, 4 text without
// expansion, 5 table without expansion. A text is held in cell (column 0, row 0).
//
// Changes take the busy token of the owner's job and fail at once with message 1624 while
// a run or another edit holds it (addColumn and addRow then give -1). Reads and
// setNullMacro take nothing: the caller makes sure nobody changes the value meanwhile.
// Positions outside the table read as empty texts.
// The slot order is a binary contract with hosts, plugins and the C layer: never reorder,
// and derived interfaces add no slots.
class KO_API WEDefaultValue {
 public:
  // 0. Text of the last failed addColumn, addRow or setValue.
  virtual KobString getErrorText() = 0;
  // 1.
  virtual KobString getName() = 0;
  // 2.
  virtual int getType() = 0;
  // 3. Any value is stored; the table stays as it is.
  virtual bool setType(WECallCtx* ctx, int type) = 0;
  // 4.
  virtual int getRowCount() = 0;
  // 5.
  virtual int getColumnCount() = 0;
  // 6.
  virtual KobString getColumnName(int column) = 0;
  // 7. The new column's index; -1 for a text type (0, 4) with message 1637.
  virtual int addColumn(WECallCtx* ctx, const KobString& name) = 0;
  // 8. True also out of range.
  virtual bool deleteColumn(WECallCtx* ctx, int column) = 0;
  // 9. The new row's index; -1 for a text type with message 1637.
  virtual int addRow(WECallCtx* ctx) = 0;
  // 10. Refused for a text type (1638) and out of range (1420).
  virtual bool deleteRow(WECallCtx* ctx, int row) = 0;
  // 11. No columns and no rows afterwards; the column names stay readable and a column
  // added later replaces the name at its own position.
  virtual bool clear(WECallCtx* ctx) = 0;
  // 12. Cell (0, 0) of a value that is not an inline table is always writable; any other
  // cell must lie inside the table (1639).
  virtual bool setValue(WECallCtx* ctx, const KobString& value, int column, int row) = 0;
  // 13.
  virtual KobString getValue(int column, int row) = 0;
  // 14.
  virtual bool getNullMacro() = 0;
  // 15.
  virtual void setNullMacro(bool nullMacro) = 0;
  // 16. Only the owner destroys it.
 protected:
  virtual ~WEDefaultValue() = default;
};
