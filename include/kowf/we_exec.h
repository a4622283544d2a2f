#pragma once
// The execution of a job as hosts see it: run, cancel, step and inspect one job's run, and
// the callbacks through which a host follows it.
// Slot order is the binary contract with hosts and the C layer: never reorder.
#include <cstdint>

#include <kocore/ko_api.h>
#include <kocore/kob_string.h>

class WECallCtx;
class WECursor;
class WEEvent;
class WEEventMake;
class WEExecNodePE;
class WEJobNode;
class KoWorkTableManager;

// Bits of the run flags (getRunFlags, setRunFlags). Other bits are stored and ignored.
enum WERunFlags : int {
  WE_RUN_KEEP_NODE_OBJECTS = 0x1,   // keep plugin node objects after the run
  WE_RUN_PREFER_IN_PROCESS = 0x2,   // run node types that may run either way in process
  WE_RUN_KEEP_JOB_VARIABLES = 0x4,  // job variables already set survive their initialisation
  WE_RUN_DROP_STATE_FILE = 0x8,     // drop the state file once the run has ended
};

// State of an execution context.
enum WEContextState : int {
  WE_CONTEXT_NEW = 0,  // not yet started by the run loop, or detached
  WE_CONTEXT_ACTIVE = 1,
  WE_CONTEXT_STOPPED = 2,  // at a breakpoint or a single step; its node is stopped too
};

// How a context moves on from the node it stands on.
enum WEMoveType : int {
  WE_MOVE_NORMAL = 0,
  WE_MOVE_SINGLE_STEP = 1,  // stop before the next node that is not skipped
  WE_MOVE_KILL = 2,         // leave the flow at the next move
};

// Host callbacks. Borrowed: the execution never releases them. Each is called on the thread
// that causes it (named below) and must not block on the run it is told about.

// The end of a run (on the run thread; success only when the run completed), or the cancel
// of a loaded snapshot (on the cancelling thread, with false and an empty text).
class KO_API WEExecCompleteCB {
 public:
  // 0. The answer is ignored, except by the cancel of a loaded snapshot.
  virtual bool onComplete(bool success, const KobString& message) = 0;

 protected:
  ~WEExecCompleteCB() = default;
};

// Every change of the execution state (a WEExecState), on the thread that makes it: the
// host's for run and cancel, the run thread otherwise. False makes that change's operation
// fail; the new state stays.
class KO_API WEExecStateCB {
 public:
  // 0.
  virtual bool onStateChange(int state, const KobString& lastError) = 0;

 protected:
  ~WEExecStateCB() = default;
};

// While set, raised events go here instead of the execution's event store.
class KO_API WEExecEventCB {
 public:
  // 0.
  virtual bool onEvent(WEEvent* event) = 0;

 protected:
  ~WEExecEventCB() = default;
};

// Every node about to be started, after its inputs are resolved, on the run thread. The
// answer is ignored.
class KO_API WEExecNodeStartCB {
 public:
  // 0.
  virtual bool onNodeStart(WEExecNodePE* node) = 0;

 protected:
  ~WEExecNodeStartCB() = default;
};

// Node callbacks: set on a job node (or one instance), copied into its instances when they
// are prepared, told on the thread that causes them. A false answer cancels the node (once
// per run). All but the checkpoint callback are told without the instance's lock held.

// Every change of an instance's state (a WEExecNodeState), and 5 for a node the scheduler
// passes over because it is marked skip.
class KO_API WEExecNodeStateCB {
 public:
  // 0.
  virtual bool onStateChange(const KobString& nodeName, int instance, int state, const KobString& message) = 0;

 protected:
  ~WEExecNodeStateCB() = default;
};

// Stored and copied only: nothing tells it.
class KO_API WEExecNodeLogCB {
 public:
  // 0.
  virtual bool onLog(const KobString& nodeName, int instance, const KobString& text) = 0;

 protected:
  ~WEExecNodeLogCB() = default;
};

// Every status value set.
class KO_API WEExecNodeStatusCB {
 public:
  // 0.
  virtual bool onStatus(const KobString& nodeName, int instance, const KobString& key, const KobString& value) = 0;

 protected:
  ~WEExecNodeStatusCB() = default;
};

// Every variable a node sets (type a WEVariableType).
class KO_API WEExecNodeVariableCB {
 public:
  // 0.
  virtual bool onVariable(const KobString& nodeName, int instance, const KobString& name, const KobString& value,
                          int type, bool isPublic, bool metric) = 0;

 protected:
  ~WEExecNodeVariableCB() = default;
};

// A checkpoint of an instance that has at least one variable; told with the instance's
// lock held (it may call the instance again on the same thread).
class KO_API WEExecNodeCheckPointCB {
 public:
  // 0.
  virtual bool onCheckPoint(const KobString& nodeName, int instance) = 0;

 protected:
  ~WEExecNodeCheckPointCB() = default;
};

// The execution of one job. Every operation takes a call context first and gives false (or
// null) on failure with the reason in it. Operations that change the definition or the run
// set-up take the job's busy token and fail at once while a run holds it; the others hold
// the job lock and work beside a run.
class KO_API WEExec {
 public:
  // 0. token
  virtual bool getRunFlags(WECallCtx* ctx, int* flags) = 0;
  // 1. token; any value is stored.
  virtual bool setRunFlags(WECallCtx* ctx, int flags) = 0;
  // 2. token; a new top-level context on instance 0 of node.
  virtual bool addNodeContext(WECallCtx* ctx, WEJobNode* node, int moveType, int childMoveType) = 0;
  // 3. token; fails when node, or a node linked to it, holds a context.
  virtual bool checkNodeNotActive(WECallCtx* ctx, WEJobNode* node) = 0;
  // 4. token; running nodes are not cancelled.
  virtual bool removeAllContexts(WECallCtx* ctx) = 0;
  // 5. lock
  virtual bool getSingleStepMode(WECallCtx* ctx, bool* singleStep, bool* subJobSingleStep) = 0;
  // 6. lock; with subJobs the running sub-jobs get the same setting.
  virtual bool setSingleStepMode(WECallCtx* ctx, bool singleStep, bool subJobs) = 0;
  // 7. token
  virtual bool setKeepWorkTables(WECallCtx* ctx, bool keep) = 0;
  // 8. lock
  virtual bool getKeepWorkTables(WECallCtx* ctx, bool* keep) = 0;
  // 9. lock; every context of this execution and of its running sub-jobs.
  virtual bool setMoveTypes(WECallCtx* ctx, int moveType, int childMoveType) = 0;
  // 10. Takes the busy token and keeps it until the run has ended; returns once the run
  // thread has started. callback may be null.
  virtual bool run(WECallCtx* ctx, WEExecCompleteCB* callback) = 0;
  // 11. lock; hard also cancels the running nodes.
  virtual bool cancel(WECallCtx* ctx, bool hard) = 0;
  // 12. lock; false (with a clear call context) when no context is stopped.
  virtual bool resumeOneContext(WECallCtx* ctx) = 0;
  // 13. lock
  virtual bool resumeAllContexts(WECallCtx* ctx) = 0;
  // 14. lock; message is the last error text when the state is failed, else null.
  virtual bool getExecState(WECallCtx* ctx, int* state, KobString& message) = 0;
  // 15. lock; null when there is none (no error).
  virtual KoWorkTableManager* getWorkTableManager(WECallCtx* ctx) = 0;
  // 16. lock; the caller releases the cursor.
  virtual WECursor* getJobVariablesCursor(WECallCtx* ctx) = 0;
  // 17. lock
  virtual bool getJobVariable(WECallCtx* ctx, const KobString& name, KobString& value, int* type) = 0;
  // 18. token
  virtual bool setJobVariableFromCursor(WECallCtx* ctx, const KobString& name, WECursor* rows) = 0;
  // 19. token
  virtual bool setJobVariable(WECallCtx* ctx, const KobString& name, const KobString& value, int type) = 0;
  // 20. token
  virtual bool removeJobVariable(WECallCtx* ctx, const KobString& name) = 0;
  // 21. token
  virtual bool clearJobVariables(WECallCtx* ctx) = 0;
  // 22. token
  virtual bool initJobVariables(WECallCtx* ctx) = 0;
  // 23. token
  virtual bool initJobVariable(WECallCtx* ctx, const KobString& name) = 0;
  // 24. lock; the caller releases the cursor.
  virtual WECursor* openWorkTableCursor(WECallCtx* ctx, const KobString& table, int64_t id) = 0;
  // 25. lock; fill the event's data, then post it.
  virtual WEEventMake* createEvent(WECallCtx* ctx, const KobString& name, const KobString& source, int sourceInstance,
                                   const KobString& sourceType) = 0;
  // 26. to 28. lock; null clears the callback.
  virtual bool setEventCallback(WECallCtx* ctx, WEExecEventCB* callback) = 0;
  virtual bool setNodeStartCallback(WECallCtx* ctx, WEExecNodeStartCB* callback) = 0;
  virtual bool setStateCallback(WECallCtx* ctx, WEExecStateCB* callback) = 0;
  // 29. token
  virtual bool loadSnapshot(WECallCtx* ctx, const KobString& path, int flags) = 0;
  // 30. token
  virtual bool initWorkTableManager(WECallCtx* ctx) = 0;
  // 31. token
  virtual bool createStateFile(WECallCtx* ctx, const KobString& stateDir, const KobString& jobFileName,
                               const KobString& description, int mode) = 0;
  // 32. token
  virtual bool cloneStateFile(WECallCtx* ctx, const KobString& baseDir, const KobString& name,
                              const KobString& description, int mode, KobString& path) = 0;
  // 33. lock; node may be null.
  virtual bool resolveReference(WECallCtx* ctx, const KobString& reference, KobString& value, int* type,
                                WEJobNode* node, bool addMappingParameters, int instance) = 0;
  // 34. lock
  virtual bool getStateFilePath(WECallCtx* ctx, KobString& path) = 0;
  // 35. lock; the caller releases the cursor.
  virtual WECursor* getAllStatusCursor(WECallCtx* ctx, bool clear) = 0;
  // 36. lock
  virtual bool createWorkTableFromDefaultValue(WECallCtx* ctx, WEJobNode* node, const KobString& name,
                                               KobString& table) = 0;
  // 37. lock
  virtual bool removeWorkTable(WECallCtx* ctx, const KobString& table) = 0;
  // 38. lock
  virtual bool saveSnapshotFile(WECallCtx* ctx, const KobString& path) = 0;
  // 39. lock
  virtual bool getSnapshotXml(WECallCtx* ctx, KobString& xml) = 0;
  // 40. Only on an execution restored from a running state; neither lock nor token.
  virtual bool setCompleteCallback(WECallCtx* ctx, WEExecCompleteCB* callback) = 0;
  // 41. lock; the caller releases *rows.
  virtual bool dumpJobMonitor(WECallCtx* ctx, const KobString& category, WECursor** rows) = 0;
  // 42. The job destroys its execution; hosts never delete it.
  virtual ~WEExec() = default;
};
