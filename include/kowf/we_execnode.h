#pragma once
// One run instance of a job node inside its job's execution: its state, variables,
// status values, inputs and the context standing on it, as hosts see it; and the view
// of an instance that the node-start callback gets before the node is dispatched.
#include <cstdint>

#include <kocore/ko_api.h>
#include <kocore/kob_string.h>

#include <kowf/we_callctx.h>

class WEJobNode;
class WECursor;
class PropertySet;
class KoWorkTableManager;
class WEExecNodeStateCB;
class WEExecNodeLogCB;
class WEExecNodeStatusCB;
class WEExecNodeVariableCB;
class WEExecNodeCheckPointCB;

// Instances are made by the execution and owned by their job node; whatever they hand
// out is borrowed unless it says the caller releases it.
//
// Unless it says otherwise an operation takes a call context first, gives true on
// success and false on failure with the text in ctx; out-parameters may be null when
// not wanted. The slot order is a binary contract with hosts and the C layer: never
// reorder.
class KO_API WEExecNode {
 public:
  // 0. How the node runs: 0 unset, 1 thread pool, 2 separate process. Takes the job's
  // busy token.
  virtual bool setExecutionMode(WECallCtx* ctx, int mode) = 0;
  // 1. The job node this is an instance of.
  virtual WEJobNode* getJobNode(WECallCtx* ctx) = 0;
  // 2. The WEExecNodeState; message := the node's error text when failed (3), else null.
  virtual bool getExecState(WECallCtx* ctx, int* state, KobString& message) = 0;
  // 3. Lets a context stopped on this instance go on; fails when none is stopped here.
  virtual bool resume(WECallCtx* ctx) = 0;
  // 4. The output slot the last completion chose; -1 after a reset.
  virtual bool getChildSlot(WECallCtx* ctx, int* slot) = 0;
  // 5 to 9. Callbacks of this instance (null clears one); borrowed. Take the busy token.
  virtual bool setStateCallback(WECallCtx* ctx, WEExecNodeStateCB* callback) = 0;
  virtual bool setLogCallback(WECallCtx* ctx, WEExecNodeLogCB* callback) = 0;
  virtual bool setStatusCallback(WECallCtx* ctx, WEExecNodeStatusCB* callback) = 0;
  virtual bool setVariableCallback(WECallCtx* ctx, WEExecNodeVariableCB* callback) = 0;
  virtual bool setCheckPointCallback(WECallCtx* ctx, WEExecNodeCheckPointCB* callback) = 0;
  // 10. The status value of key, null when absent. Always true.
  virtual bool getStatusValue(WECallCtx* ctx, const KobString& key, KobString& value) = 0;
  // 11. Columns "key" and "value"; the node object's own status merged in first. clear
  // empties the values afterwards. The caller releases it; null on failure.
  virtual WECursor* getStatusCursor(WECallCtx* ctx, bool clear) = 0;
  // 12. Columns "NAME", "VALUE", "TYPE" of the resolved inputs. The caller releases it.
  virtual WECursor* getInputValuesCursor(WECallCtx* ctx) = 0;
  // 13. False when name is not a resolved input; type 4 is reported as 0.
  virtual bool getInputValue(WECallCtx* ctx, const KobString& name, int* type, KobString& value) = 0;
  // 14. Columns "NAME", "VALUE", "TYPE", "METRIC" of the public variables. The caller
  // releases it.
  virtual WECursor* getOutputValuesCursor(WECallCtx* ctx) = 0;
  // 15. Outputs cleared first (0, null, false); false when name is not a public variable.
  virtual bool getOutputValue(WECallCtx* ctx, const KobString& name, int* type, KobString& value, bool* metric) = 0;
  // 16. A variable set without callback or state-file record (restore of a saved run).
  virtual void restoreVariable(const KobString& name, const KobString& value, int type, bool isPublic, bool metric) = 0;
  // 17. Removes the variables; keepStart keeps "__START_TIME" and "__START_TIX".
  virtual void clearRunVariables(bool keepStart) = 0;
  // 18. The execution's work-table manager, or null.
  virtual KoWorkTableManager* getWorkTableManager() = 0;
  // 19. A cursor over a work table of the execution; null on failure. The caller
  // releases it.
  virtual WECursor* openWorkTableCursor(const KobString& table, int64_t id) = 0;
  // 20 to 23. Move types of the context standing on this instance; fail without one.
  virtual bool setMoveType(WECallCtx* ctx, int moveType) = 0;
  virtual bool getMoveType(WECallCtx* ctx, int* moveType) = 0;
  virtual bool setChildMoveType(WECallCtx* ctx, int moveType) = 0;
  virtual bool getChildMoveType(WECallCtx* ctx, int* moveType) = 0;
  // 24. Whether a context stands on this instance.
  virtual bool hasExecContext(WECallCtx* ctx, bool* has) = 0;
  // 25. Only the owning job node destroys an instance.
  virtual ~WEExecNode() = default;
};

// What the node-start callback sees of an instance whose inputs are resolved: it may
// read the inputs and change their values before the node runs. Borrowed for the call.
class KO_API WEExecNodePE {
 public:
  // 0. The job node's name.
  virtual KobString getNodeName() = 0;
  // 1. The job node's property set; borrowed.
  virtual PropertySet* getNodePropertySet() = 0;
  // 2. Columns "NAME", "VALUE", "TYPE" of the resolved inputs; null when it cannot be
  // made. The caller releases it.
  virtual WECursor* getInputsCursor() = 0;
  // 3. Replaces the value of a resolved input; nothing when name is not one.
  virtual void setInputValue(const KobString& name, const KobString& value) = 0;

 protected:
  ~WEExecNodePE() = default;
};
