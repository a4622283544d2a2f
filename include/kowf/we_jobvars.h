#pragma once
// What a job holds for its job-level variables: default values (the initial values of a
// run's job variables) and variable definitions (the declared variables that hosts read
// back).
#include <kocore/ko_api.h>
#include <kocore/kob_string.h>

#include <kowf/we_callctx.h>
#include <kowf/we_defaultvalue.h>

// One job default value: the initial value of a run's job variable. Made, found and
// deleted through the job (WEJob). The slots are WEDefaultValue's, and no more: the C
// layer gives this kind its own handle.
class KO_API WEJobDefaultValue : public WEDefaultValue {
 protected:
  ~WEJobDefaultValue() override = default;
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
