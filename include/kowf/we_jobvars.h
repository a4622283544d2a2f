#pragma once
// What a job holds for its job-level variables: default values (the initial values of a
// run's job variables) and variable definitions (the declared variables that hosts read
// back).
#include <kocore/ko_api.h>
#include <kocore/kob_string.h>

#include <kowf/we_callctx.h>

// One job default value. Made, found and deleted through the job (WEJob).
//
// The type is a WEVariableType: 0 text with macro expansion, 1 table held inline, 2
// reference to a job resource by id, 3 table named by its text, 4 text without
// expansion, 5 table without expansion. A text is held in cell (column 0, row 0).
//
// Changes take the job's busy token and fail at once with message 1624 while a run or
// another edit holds it (addColumn and addRow then give -1). Reads and setNullMacro take
// nothing: the caller makes sure nobody changes the value meanwhile. Positions outside
// the table read as empty texts.
// The slot order is a binary contract with hosts, plugins and the C layer: never reorder;
// a node's default values (WEJobNodeDefaultValue) have the same slots.
class KO_API WEJobDefaultValue {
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
  // 16. Only the job destroys it.
 protected:
  virtual ~WEJobDefaultValue() = default;
};

// One declared job variable: a text (type 0) or a table (type 1) with named columns, a
// scope (WEVariableScope: 1 input, 2 output, 3 output recorded as a metric; 0 none) and a
// description. Made, found and deleted through the job (WEJob).
//
// Changes take the job's busy token and fail at once with message 1624 while a run or
// another edit holds it (addColumn then gives -1). Reads take nothing.
// The slot order is a binary contract with hosts, plugins and the C layer: never reorder.
class KO_API WEJobVariableDefinition {
 public:
  // 0.
  virtual KobString getName() = 0;
  // 1. 0 or 1.
  virtual int getType() = 0;
  // 2. 0 drops the columns, 1 keeps them; any other type changes nothing (still true).
  virtual bool setType(WECallCtx* ctx, int type) = 0;
  // 3.
  virtual KobString getDescription() = 0;
  // 4.
  virtual bool setDescription(WECallCtx* ctx, const KobString& description) = 0;
  // 5.
  virtual int getScope() = 0;
  // 6. Any value is stored.
  virtual bool setScope(WECallCtx* ctx, int scope) = 0;
  // 7.
  virtual int getColumnCount() = 0;
  // 8. A null text out of range.
  virtual KobString getColumn(int index) = 0;
  // 9. The new column's index; -1 without a message unless the type is 1.
  virtual int addColumn(WECallCtx* ctx, const KobString& name) = 0;
  // 10. True also past the end; false without a message for a negative index or a type
  // other than 1.
  virtual bool removeColumn(WECallCtx* ctx, int index) = 0;
  // 11. False without a message unless the type is 1.
  virtual bool clearColumns(WECallCtx* ctx) = 0;
  // 12. A table: the document <table name="..."><col name="..." type="4"/>...</table>
  // with the XML declaration. Any other type: the name itself.
  virtual bool getDefinitionXml(WECallCtx* ctx, KobString& out) = 0;
  // 13. Only the job destroys it.
 protected:
  virtual ~WEJobVariableDefinition() = default;
};
