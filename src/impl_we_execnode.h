#pragma once
// One run instance of a job node inside its job's execution.
//
// Bodies by topic: impl_we_execnode.cpp (life cycle, host slots, states, cancel,
// variables, status values, inputs, checkpoints), impl_we_execnode_complete.cpp (the
// completion processing and the node object kept for reuse). The job node makes its
// instances in impl_we_jobnode_exec.cpp (WEJobNodeImpl::ensureExecNodes).
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>

#include <flowcommon.h>
#include <kocore.h>
#include <koplat.h>
#include <kosync.h>
#include <kotrace.h>
#include <kowf/multi_container.h>
#include <kowf/we_callctx.h>
#include <kowf/we_execnode.h>
#include <kowf/wp_execnode.h>

class WEExecImpl;
class WEJobNodeImpl;
class ExecContext;
class WPNode;

// One variable of an instance.
struct ExecNodeVariable {
  KobString value;
  int type = 0;  // WEVariableType
  bool isPublic = false;
  bool isMetric = false;
  bool setThisRun = false;  // set (or restored) during the current run
  // The state file holds this value for the current run (a record of an unchanged value
  // is not written again); cleared when a run starts.
  bool recorded = false;
};

// One input of an instance, after or before macro expansion.
struct ExecNodeInput {
  KobString value;
  int type = 0;  // WEVariableType
  bool nullMacro = false;
  int source = 0;  // 1 default value, 2 job variable, 3 node variable
};

// Locking. nodeLock is recursive (a checkpoint callback told under it may cancel the
// node, which takes it again) and is taken after the job lock, never before it. Node
// callbacks are told without nodeLock, except the checkpoint callback. The kept node
// object's getStatus is called outside nodeLock: an object may wait there for callbacks
// (on other threads) that report through this instance.
//
// Publication. state is written last by the completion processing: once the run loop
// reads 3 or 4, every value the run wrote (variables, child slot, state-file records)
// is in place and the thread that ended the run touches this instance no more.
class WEExecNodeImpl final : public WEExecNode, public WPExecNode, public WEExecNodePE {
 public:
  // Catalog messages (source impl_we_execnode) and their lines.
  static constexpr const char* kSource = "impl_we_execnode";
  static constexpr int kMsgNoMemory = 1585;        // {1}: what could not be made
  static constexpr int kMsgNoCursorMemory = 1512;  // work-table cursor not allocated
  static constexpr int kMsgCancelled = 1620;       // the node was cancelled
  static constexpr int kMsgNoCompletion = 1621;    // the node object reported no completion
  static constexpr int kMsgNotStopped = 1622;      // resume without a stopped context
  static constexpr int kMsgNoContext = 1623;       // move types without a context
  static constexpr int kMsgSucceeded = 1689;       // {1} node, {2} instance
  static constexpr int kMsgFailed = 1690;          // {1} node, {2} instance

  // Reserved variable and input names.
  static constexpr const char* kVarStartTime = "__START_TIME";
  static constexpr const char* kVarStartTix = "__START_TIX";
  static constexpr const char* kVarEndTime = "__END_TIME";
  static constexpr const char* kVarElapsed = "__ELAPSED";
  static constexpr const char* kVarPluginLoaded = "__PLUGIN_LOADED";
  static constexpr const char* kVarErrorMsg = "__ERRORMSG";
  static constexpr const char* kVarWarning = "__WARNING";
  static constexpr const char* kVarSummary = "__SUMMARY";
  static constexpr const char* kInputMaxReuse = "__MAX_REUSE";
  static constexpr const char* kKeyState = "__WFS_STATE__";
  // The output slot of a completion when it is not 0 (use type 3), written with the state
  // and the stamp of that completion, so a restore moves the context along the same link.
  static constexpr const char* kKeySlot = "__WFS_SLOT__";
  static constexpr const char* kStatusOverall = "__OVERALL";
  static constexpr const char* kStatusPctComplete = "__PCT_COMPLETE";
  static constexpr const char* kEventError = "ERROR";
  static constexpr const char* kEventMessage = "MESSAGE";
  static constexpr const char* kTypeEventSink = "EVENTSINK";

  // A time stamp as its variables carry it: seconds, milliseconds and microseconds,
  // "%d.%03d%03d".
  static KobString stampText(const NpStamp& stamp);

  // State 0, no host, callbacks, context or job node; instance -1. Follow with init().
  explicit WEExecNodeImpl(WEExecImpl* exec);
  // Drops the node data and the variables (with their work tables when nothing else
  // keeps them) and releases a kept node object.
  ~WEExecNodeImpl() override;
  WEExecNodeImpl(const WEExecNodeImpl&) = delete;
  WEExecNodeImpl& operator=(const WEExecNodeImpl&) = delete;

  // ---- WEExecNode, in slot order
  bool setExecutionMode(WECallCtx* ctx, int mode) override;
  WEJobNode* getJobNode(WECallCtx* ctx) override;
  bool getExecState(WECallCtx* ctx, int* state, KobString& message) override;
  bool resume(WECallCtx* ctx) override;
  bool getChildSlot(WECallCtx* ctx, int* slot) override;
  bool setStateCallback(WECallCtx* ctx, WEExecNodeStateCB* callback) override;
  bool setLogCallback(WECallCtx* ctx, WEExecNodeLogCB* callback) override;
  bool setStatusCallback(WECallCtx* ctx, WEExecNodeStatusCB* callback) override;
  bool setVariableCallback(WECallCtx* ctx, WEExecNodeVariableCB* callback) override;
  bool setCheckPointCallback(WECallCtx* ctx, WEExecNodeCheckPointCB* callback) override;
  bool getStatusValue(WECallCtx* ctx, const KobString& key, KobString& value) override;
  WECursor* getStatusCursor(WECallCtx* ctx, bool clear) override;
  WECursor* getInputValuesCursor(WECallCtx* ctx) override;
  bool getInputValue(WECallCtx* ctx, const KobString& name, int* type, KobString& value) override;
  WECursor* getOutputValuesCursor(WECallCtx* ctx) override;
  bool getOutputValue(WECallCtx* ctx, const KobString& name, int* type, KobString& value, bool* metric) override;
  void restoreVariable(const KobString& name, const KobString& value, int type, bool isPublic, bool metric) override;
  void clearRunVariables(bool keepStart) override;
  KoWorkTableManager* getWorkTableManager() override;                          // also WPExecNode slot 4
  WECursor* openWorkTableCursor(const KobString& table, int64_t id) override;  // also WPExecNode slot 5
  bool setMoveType(WECallCtx* ctx, int moveType) override;
  bool getMoveType(WECallCtx* ctx, int* moveType) override;
  bool setChildMoveType(WECallCtx* ctx, int moveType) override;
  bool getChildMoveType(WECallCtx* ctx, int* moveType) override;
  bool hasExecContext(WECallCtx* ctx, bool* has) override;

  // ---- WPExecNode, in slot order (4 and 5 above)
  KobString getName() override;
  KobString getType() override;
  WECursor* getInputsCursor() override;  // also WEExecNodePE slot 2
  KobString getInput(const KobString& name, int* type) override;
  WECursor* getVariablesCursor() override;
  KobString getVariable(const KobString& name, int* type, bool* isPublic) override;
  void setVariable(const KobString& name, const KobString& value, int type, bool isPublic, bool metric) override;
  void clearVariables(bool keepStart) override;
  bool checkPoint() override;
  void setCompletion(bool success, int childSlot) override;
  void setErrorMessage(const KobString& text) override;
  void setStatus(const KobString& key, const KobString& value) override;
  bool isCancelled() override;
  WEEventMake* createEvent(const KobString& name) override;
  KobString getJobInput(const KobString& name) override;

  // ---- WEExecNodePE, in slot order (2 above)
  KobString getNodeName() override;
  PropertySet* getNodePropertySet() override;
  void setInputValue(const KobString& name, const KobString& value) override;

  // ---- Used inside the system (no call context unless given)

  // Binds the instance to jobNode as its next instance (the count it holds now) and
  // makes nodeLock; false without an execution or with 1585 "mutex" in ctx.
  bool init(WEJobNodeImpl* jobNode, WECallCtx* ctx);
  // Back to idle for a reset execution: no context, no inputs or variables, no cancel
  // mark; state 0 without callback or record.
  void clearRunInfo();
  // The five node callbacks as the job node holds them now.
  void copyCallbacksFromJobNode();
  // Changes the state (tells the callback, records it, posts the wake-up); the same
  // state again does nothing; 5 only tells the callback.
  void setExecState(int newState, const KobString& message);
  // ---- The end of a run in the state file (impl_we_execnode.cpp, _complete.cpp)
  // setExecState that also closes the run in the state file: the state row goes in first,
  // then the completion stamp, then the state is published. A state row written after
  // the stamp would open a new run there (in mode LAST wiping the finished one).
  void setExecState(int newState, const KobString& message, const bool* completionStamp);
  // The completion stamp of this run (success or not); a failure is logged and asserted.
  void recordCompletionStamp(bool success);
  // Idle again for another run: nothing while running or when the job node is skipped.
  void resetNode();
  // Calls a host callback of this instance. A throw counts as a refusal, and its text is
  // kept as the reason this run of the instance fails (callbackFailureText).
  template <typename Call>
  bool askHost(Call&& call) noexcept {
    try {
      return call();
    } catch (...) {
      noteCallbackThrew();
      return false;
    }
  }
  // The text of a callback that threw in this run; null when none did.
  KobString callbackFailureText() const;
  // Asks the running node to stop; once per run. An event sink without node object that
  // is still waiting leaves the waiting list and completes (success, slot 0).
  void cancel();
  bool isBreakpoint() const;
  bool hasTerminateBreakpoint() const;
  KobString getErrorText() const;
  // The state as the run loop reads it, without a lock.
  int getState() const { return state.load(); }
  // The output slot of the last completion; -1 after a reset.
  int getChildSlotValue() const { return childSlot.load(); }

  // Inputs (filled by input resolution before dispatch; read during the run unlocked).
  void addInput(const KobString& name, int type, const KobString& value);
  void addResolvedInput(const KobString& name, const ExecNodeInput& input);
  void addInputSource(const KobString& name, const ExecNodeInput& input);
  // Frees both input lists and drops the work tables input resolution made.
  void clearNodeData();
  bool lookupInputValue(const KobString& name, int* type, KobString& value);
  // Columns "NAME", "VALUE", "TYPE", "NULLMACRO", "INPUTSOURCE"; null when not made.
  WECursor* getInputSourcesCursor();
  // Names of work tables input resolution made for this instance; guarded by the job lock.
  std::vector<KobString> generatedTables;

  // Bodies of slots 14, 15, 11 and 10.
  WECursor* collectOutputValues(WECallCtx* ctx);
  bool lookupOutputValue(const KobString& name, int* type, KobString& value, bool* metric);
  WECursor* collectStatusCursor(WECallCtx* ctx, bool clear);
  void lookupStatusValue(const KobString& key, KobString& value);

  // Marks of a run. clearSetMarks at the start of a run; purgeUnsetVariables drops what
  // this run did not set.
  void clearSetMarks();
  // The reserved variables a run starts with (start time and tix, empty error, warning,
  // summary and end time), told to the variable callback one by one and recorded together.
  void startVariables();
  void purgeUnsetVariables();
  // Drops the inline work tables (type 1) the variables name.
  void eraseVariableWorkTables();

  // setCompletion, then the completion processing without a loaded plugin.
  void completeNode(bool success, int childSlot);
  // The completion processing; run once per run of the instance, on the thread that
  // ends it. A second call in the same run does nothing.
  void onComplete(bool pluginLoaded);

  // The node object kept for reuse. attachHost releases a kept one first; runOnHost runs
  // the object on the calling pool thread and makes sure a completion is reported;
  // mustReleaseHost applies the reuse rules; releaseHost(takeLock) gives the object up
  // (the caller holds nodeLock when takeLock is false) and releases it outside the lock
  // it took.
  void attachHost(WPNode* object, bool outOfProcess);
  void runOnHost();
  bool mustReleaseHost();
  void releaseHost(bool takeLock);
  // The kept object, or null; for the launcher, which makes it ready again.
  WPNode* getHost();
  bool isHostOutOfProcess();
  int getHostRunCount();

  // The run name of the job node's job; empty with an assertion when there is none.
  KobString getRunName() const;
  // "<run name>[<node name>_<instance>]".
  KobString logPrefix() const;

  // Constant after init() -----------------------------------------------------------------
  WEExecImpl* exec = nullptr;        // the owner's execution; not owned
  WEJobNodeImpl* jobNode = nullptr;  // not owned
  int instance = -1;
  Logger* logger = nullptr;    // "KO.WorkFlow.Exec"
  KoLock* nodeLock = nullptr;  // owned; recursive

  // Guarded by the job lock (the scheduler copies them when it starts a run; the host
  // slots hold the busy token) -------------------------------------------------------------
  WEExecNodeStateCB* stateCallback = nullptr;  // the five callbacks; not owned
  WEExecNodeLogCB* logCallback = nullptr;
  WEExecNodeStatusCB* statusCallback = nullptr;
  WEExecNodeVariableCB* variableCallback = nullptr;
  WEExecNodeCheckPointCB* checkPointCallback = nullptr;
  ExecContext* context = nullptr;  // the context standing here; set by ExecContext
  NpStamp startStamp{};            // taken when the run starts
  KobString startTix;              // startStamp as text, formatted once per run
  KobString startTime;             // the run start as a date text
  int waitingSinkCount = 0;        // per-pass counters of the event-sink service
  int unmatchedSinkCount = 0;

  // Atomic; read by the run loop, the launcher and other threads without a lock ----------
  std::atomic<int> state{0};  // WEExecNodeState; written last by completion
  std::atomic<int> childSlot{-1};
  std::atomic<int> cancelRequested{0};  // 1 once a cancel was asked in this run
  std::atomic<int> workType{0};         // 0 unset, 1 thread pool, 2 separate process
  // The completion report of the current run, written by the running object.
  std::atomic<bool> completionReported{false};
  std::atomic<bool> completionSuccess{false};
  std::atomic<int> reportedChildSlot{-1};
  std::atomic<bool> runCompleted{false};  // the completion processing ran in this run
  // Creation number of the context that last stood here (0: none yet); set by
  // ExecContext::moveToNode, read by any thread that changes the state, so that the
  // scheduler's next pass looks at that context (WEExecImpl::noteNodeChanged).
  std::atomic<uint64_t> contextSeq{0};

  // Guarded by nodeLock -------------------------------------------------------------------
  multi_container<KobString, ExecNodeVariable*> variables;  // owned; in order of first setting
  // Variables of an earlier run, kept for the next run's values: each run sets the same
  // reserved ones, and reusing them (their texts' room included) spares the allocations.
  std::vector<std::unique_ptr<ExecNodeVariable>> spareVariables;
  multi_container<KobString, KobString> statusValues;

  // Guarded by the job lock while input resolution writes them; read unlocked during
  // the run ---------------------------------------------------------------------------------
  multi_container<KobString, ExecNodeInput*> resolvedInputs;  // owned
  multi_container<KobString, ExecNodeInput*> inputSources;    // owned

 private:
  // Tells the callback of a false answer: cancels the node.
  void onCallbackRefused();
  // Keeps the text of the exception being handled as callbackFailure. In a catch only.
  void noteCallbackThrew() noexcept;
  // A work-table cursor over the execution's manager; the node error text on failure.
  WECursor* openCursor(const KobString& table, int64_t id);
  // The remote-cache slot of a kept separate-process host given back (nodeLock held).
  void giveBackRemoteSlot();
  // Gives up the kept object (nodeLock held): the object for the caller to release once
  // it has let go of nodeLock, or null when a status request still uses it (retired).
  WPNode* takeHostLocked();
  // Writes one variable to the state file; false with the file's text in error.
  bool recordVariable(const KobString& name, const ExecNodeVariable& variable, KobString& error);
  // Sets a variable in place (a new name is appended), as set in this run; nodeLock held.
  // Throws when memory runs out.
  ExecNodeVariable* putVariableLocked(const KobString& name, const KobString& value, int type, bool isPublic,
                                      bool metric);
  // With nodeLock held: an erased variable kept in spareVariables, or freed.
  void retireVariable(ExecNodeVariable* variable) noexcept;
  // One reserved variable of a run: a public string, not recorded by itself.
  struct ReservedValue {
    const KobString& name;
    KobString value;
    bool metric;
    bool keepWhenSet = false;  // left as it is when this run has set it already
  };
  // The reserved names, made once.
  struct ReservedNames {
    KobString startTime{kVarStartTime}, startTix{kVarStartTix}, endTime{kVarEndTime}, elapsed{kVarElapsed},
        pluginLoaded{kVarPluginLoaded}, errorMsg{kVarErrorMsg}, warning{kVarWarning}, summary{kVarSummary};
  };
  static const ReservedNames& reservedNames();
  // Sets the values under one nodeLock, then tells the variable callback of each one set,
  // in order, as assignVariable would one by one.
  void assignReserved(std::initializer_list<ReservedValue> values);
  // setVariable, recording in the state file only when record says so.
  void assignVariable(const KobString& name, const KobString& value, int type, bool isPublic, bool metric, bool record);
  // The checkpoint callback's answer (a refusal is handled); nodeLock held.
  bool checkPointAgreed();
  // Every variable of the instance that the state file does not hold yet with its value
  // for this run (with setThisRunOnly, of those set in this run), in one step; false when
  // it fails.
  bool recordAllVariables(bool setThisRunOnly = false);
  // The resolved input as integer limit of reuse; false when absent or no integer.
  bool maxReuseInput(int* limit);
  // A ResidentCursor with these columns, or null.
  static ResidentCursor* makeCursor(std::initializer_list<const char*> columns);
  static void freeInputs(multi_container<KobString, ExecNodeInput*>& inputs);

  // Guarded by errorMutex: written by the running object, read by other threads --------
  mutable std::mutex errorMutex;
  WECallCtx nodeError;
  KobString callbackFailure;  // a host callback threw in this run; null otherwise

  // Guarded by nodeLock: the kept node object --------------------------------------------
  WPNode* host = nullptr;  // owned
  bool hostOutOfProcess = false;
  bool holdsRemoteCacheSlot = false;
  int hostRunCount = 0;
  int hostStatusCalls = 0;            // getStatus calls in flight outside nodeLock
  std::vector<WPNode*> retiredHosts;  // released by the last such call to end
};
