#pragma once
// A job node's default values and input mappings.
#include <kocore/kob_string.h>
#include <kowf/we_jobnode_defval.h>

#include "base_defval.h"
#include "impl_defval_common.h"

class WEJobNodeImpl;
class WEJobImpl;

// One input's value. Made only by its node (addDefaultValue, copyFrom): name := its key,
// type 0, nullMacro false, empty table. The node owns it.
class ImplWEJobNodeDefaultValue final : public DefaultValueCommon<WEJobNodeDefaultValue, ImplWEJobNodeDefaultValue> {
 public:
  ImplWEJobNodeDefaultValue(WEJobNodeImpl* owner, const KobString& name);
  ~ImplWEJobNodeDefaultValue() override = default;

  // The job whose busy token guards changes: the owner node's.
  WEJobImpl* editJob() const;

  // Constant after construction ---------------------------------------------------------
  WEJobNodeImpl* node;  // the owner; not owned
};

// Feeds one input of the node from another node's output. Made only by its node; the
// node owns it.
class ImplWEJobNodeMapping final : public WEJobNodeMapping {
 public:
  // Catalog message of a refused type and the line it names.
  static constexpr int kMsgBadType = 1640;
  static constexpr int kLineBadType = 93;

  // Empty pair table, type 0, null texts, no owner; the node sets target and owner.
  ImplWEJobNodeMapping() = default;
  ~ImplWEJobNodeMapping() override = default;

  // ---- WEJobNodeMapping, in slot order
  KobString getErrorText() override;
  KobString getTarget() override;
  KobString getSource() override;
  bool setSource(WECallCtx* ctx, const KobString& text) override;
  int getType() override;
  bool setType(WECallCtx* ctx, int newType) override;
  int getColumnMappingCount() override;
  void getColumnMapping(int index, KobString& sourceColumn, KobString& targetColumn) override;
  bool deleteColumnMapping(WECallCtx* ctx, int index) override;
  bool clearColumnMappings(WECallCtx* ctx) override;
  bool addColumnMapping(WECallCtx* ctx, const KobString& sourceColumn, const KobString& targetColumn) override;

  // No columns or rows, then the two columns "SRC" and "TARGET" without rows. Unguarded.
  void resetColumnTable();

  // Guarded by the owner's busy token for changes; read without a guard ---------------
  DefaultValueTable columns;  // the pairs: cell 0 source column, cell 1 target column
  int type = 0;
  KobString errorText;            // stays null
  WEJobNodeImpl* node = nullptr;  // the owner; not owned
  KobString source;               // "<node name>.<output name>"
  KobString target;               // the fed input; also the key in the node's mappings

 private:
  template <typename Result, typename Body>
  Result edit(WECallCtx* ctx, Result failure, Body&& body);
};

// The part of the mapping's source before its first "."; empty when it has none.
KobString getSourceNodeName(WEJobNodeMapping* mapping);
// Replaces that part with name (the dot and the output name stay); nothing for an empty
// name or a source without ".". Goes through setSource: nothing while the token is held
// elsewhere, and that failure is not reported.
void setSourceNodeName(WEJobNodeMapping* mapping, const KobString& name);
