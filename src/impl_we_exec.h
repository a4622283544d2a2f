#pragma once
// The execution of one job: the run's contexts, scheduler state, launcher, job-level
// variables, event store, work tables, state file and host callbacks.
//
// Bodies by topic: impl_we_exec.cpp (life cycle, execution state, flags, callbacks, reset),
// impl_we_exec_run.cpp (the host side of run, the run task), impl_we_exec_control.cpp
// (cancel, resume, single step, move types), impl_we_exec_contexts.cpp (contexts),
// impl_we_exec_jobvars.cpp (job-level variables), impl_we_exec_inputs.cpp (input
// resolution, macros, references, work-table slots), impl_we_exec_monitor.cpp (the
// status cursor and the job monitor dump).
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <flowcommon.h>
#include <kocore.h>
#include <kosync.h>
#include <kotables.h>
#include <kotrace.h>
#include <kowf/multi_container.h>
#include <kowf/we_callctx.h>
#include <kowf/we_exec.h>

#include "engine_exec.h"
#include "event_dispatch.h"

class WEJobImpl;
class WEJobNodeImpl;
class WEExecNodeImpl;
class ExecContext;
class WorkflowState;
class WEEventImpl;  // events and the event store
class BaseDefaultValue;
struct ExecNodeInput;

// One job-level variable. A type-1 value made by the initialisation owns its work table.
struct JobVariableValue {
  KobString value;  // the text, or for a table the work-table name or reference
  int type = 0;     // WEVariableType
  bool createdByInit = false;
};

// The job lock as the run thread holds it: taken when its run starts, released around its
// waits (RunUnlocked) and on every way out of the run task, a throw included.
class RunLock {
 public:
  explicit RunLock(KoLock* lock) : lock_(lock) {}
  ~RunLock() { release(); }
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  void take() {
    if (held_) return;
    koLockGet(lock_, 1, 1);
    held_ = true;
  }
  void release() {
    if (!held_) return;
    held_ = false;
    koLockRelease(lock_);
  }

 private:
  KoLock* lock_;
  bool held_ = false;
};

// The run thread's job lock released for one scope (a wait), taken again on the way out.
class RunUnlocked {
 public:
  explicit RunUnlocked(RunLock& lock) : lock_(lock) { lock_.release(); }
  ~RunUnlocked() { lock_.take(); }
  RunUnlocked(const RunUnlocked&) = delete;
  RunUnlocked& operator=(const RunUnlocked&) = delete;

 private:
  RunLock& lock_;
};

// Lock order, outermost first; a thread holding one may take only those after it:
//   1. the job lock (recursive; the run thread holds it except while it waits)
//   2. the job's sub-job lock
//   3. a registered sub-job's job lock (cancel, resume all, single step and move types
//      reach the sub-job executions this way, each sub-job under its own lock)
//   4. the event-store lock
//   5. an execution node's lock
//   6. execMutex
//   7. the state-file lock
// Nothing calls host or plugin code while holding the event-store or the state-file lock.
// lastErrorMutex is a leaf: held only to copy the text in or out.
//
// Threads. Host threads call the slots. run takes the busy token on the host's thread and
// the run task gives it back on the run thread. State changes made by run and cancel are
// made (and told to the state callback) on the host's thread, with the job lock held;
// the run thread makes the others, also with the job lock held.
// The macro expansion of WEExecImpl::expandMacros over any source of values: lookup gives
// a name's value, or false with the reason in ctx. Also serves the node host, which
// expands a node's inputs over what the engine sent it.
bool expandMacroText(WECallCtx* ctx, const KobString& text,
                     const std::function<bool(const KobString& name, KobString& value)>& lookup, KobString& out);
// A macro's value: the built-in values, then the configuration options; an unknown name
// is null under nullMacro, else false.
bool findMacroValue(const multi_container<KobString, KobString>& builtIns, const KobString& name, bool nullMacro,
                    KobString& value);

class WEExecImpl final : public WEExec {
 public:
  // Catalog messages reported by the execution (source impl_we_exec), and their lines.
  static constexpr const char* kSource = "impl_we_exec";
  static constexpr int kMsgNoMemory = 1585;     // {1}: what could not be made
  static constexpr int kMsgAtomInit = 1600;     // a counter cannot be initialised
  static constexpr int kMsgRunning = 1614;      // run while running or ending
  static constexpr int kMsgNoTask = 444;        // the run task cannot be allocated
  static constexpr int kMsgNoRunThread = 1615;  // the run cannot be queued or did not start
  static constexpr int kMsgNoRoot = 1616;       // the job has no root node
  static constexpr int kMsgNodeActive = 1601;   // the node or a linked one holds a context
  static constexpr int kMsgCancelled = 1579;    // the run was cancelled
  static constexpr int kMsgRunFailed = 1613;
  static constexpr int kMsgRunCompleted = 1687;
  static constexpr int kMsgNodeFailed = 1757;  // {1} node, {2} instance, {3} error text
  static constexpr int kLineRunStartEvent = 789;
  static constexpr int kLineCompleteEvent = 797;
  static constexpr int kLineWakeUpEvent = 805;
  static constexpr int kLineRunningTasks = 812;
  static constexpr int kLineKeptHosts = 819;
  static constexpr int kLineMutex = 827;
  static constexpr int kLineEngineExec = 845;
  static constexpr int kLineThreadLimit = 861;
  static constexpr int kLineReinitCount = 878;
  static constexpr int kLineRemoteCache = 895;
  static constexpr int kLineSetState = 2143;
  static constexpr int kLineStateRefused = 2168;
  static constexpr int kLineRunning = 2874;
  static constexpr int kLineNoTask = 2933;
  static constexpr int kLineEnqueue = 2950;
  static constexpr int kLineNotStarted = 2961;

  // Fixed texts.
  static constexpr const char* kTextStateRefused = "Execution State callback returned false";
  static constexpr const char* kTextCompleteCallback = "set complete callback only valid on a loaded a snapshot";

  // Configuration keys read by init() and their defaults.
  static constexpr const char* kKeyThreadLimit = "ORX/ENGINE_THREAD_LIMIT";
  static constexpr const char* kDefaultThreadLimit = "0";
  static constexpr const char* kKeyReinitCount = "ORX/NODE_REINIT_COUNT";
  static constexpr const char* kDefaultReinitCount = "-1";
  static constexpr const char* kKeyRemoteCache = "ORX/REMOTE_CACHE_COUNT";
  static constexpr const char* kDefaultRemoteCache = "5";

  // Job-level values the execution state is recorded under.
  static constexpr const char* kVarState = "__WFS_STATE__";
  static constexpr const char* kVarStateError = "__WFS_STATE_ERROR__";

  // The run-finished bit of runningNodeTasks, set by the run thread when the run ends.
  static constexpr int32_t kRunFinishedBit = 0x40000000;

  // Nothing made yet: follow with init(). The job owns the execution.
  WEExecImpl();
  ~WEExecImpl() override;
  WEExecImpl(const WEExecImpl&) = delete;
  WEExecImpl& operator=(const WEExecImpl&) = delete;

  // Once, by the job, on the thread that first asks for the execution (job lock or token
  // held): events, counters, execMutex, work-table manager, launcher with its node thread
  // pool, options, event store. On failure what was made is destroyed and ctx says why;
  // the execution is then unusable and is deleted.
  bool init(WECallCtx* ctx, WEJobImpl* owner);

  // ---- WEExec, in slot order
  bool getRunFlags(WECallCtx* ctx, int* flags) override;
  bool setRunFlags(WECallCtx* ctx, int flags) override;
  bool addNodeContext(WECallCtx* ctx, WEJobNode* node, int moveType, int childMoveType) override;
  bool checkNodeNotActive(WECallCtx* ctx, WEJobNode* node) override;
  bool removeAllContexts(WECallCtx* ctx) override;
  bool getSingleStepMode(WECallCtx* ctx, bool* singleStep, bool* subJobSingleStep) override;
  bool setSingleStepMode(WECallCtx* ctx, bool singleStep, bool subJobs) override;
  bool setKeepWorkTables(WECallCtx* ctx, bool keep) override;
  bool getKeepWorkTables(WECallCtx* ctx, bool* keep) override;
  bool setMoveTypes(WECallCtx* ctx, int moveType, int childMoveType) override;
  bool run(WECallCtx* ctx, WEExecCompleteCB* callback) override;
  bool cancel(WECallCtx* ctx, bool hard) override;
  bool resumeOneContext(WECallCtx* ctx) override;
  bool resumeAllContexts(WECallCtx* ctx) override;
  bool getExecState(WECallCtx* ctx, int* state, KobString& message) override;
  KoWorkTableManager* getWorkTableManager(WECallCtx* ctx) override;
  WECursor* getJobVariablesCursor(WECallCtx* ctx) override;
  bool getJobVariable(WECallCtx* ctx, const KobString& name, KobString& value, int* type) override;
  bool setJobVariableFromCursor(WECallCtx* ctx, const KobString& name, WECursor* rows) override;
  bool setJobVariable(WECallCtx* ctx, const KobString& name, const KobString& value, int type) override;
  bool removeJobVariable(WECallCtx* ctx, const KobString& name) override;
  bool clearJobVariables(WECallCtx* ctx) override;
  bool initJobVariables(WECallCtx* ctx) override;
  bool initJobVariable(WECallCtx* ctx, const KobString& name) override;
  WECursor* openWorkTableCursor(WECallCtx* ctx, const KobString& table, int64_t id) override;
  WEEventMake* createEvent(WECallCtx* ctx, const KobString& name, const KobString& source, int sourceInstance,
                           const KobString& sourceType) override;
  bool setEventCallback(WECallCtx* ctx, WEExecEventCB* callback) override;
  bool setNodeStartCallback(WECallCtx* ctx, WEExecNodeStartCB* callback) override;
  bool setStateCallback(WECallCtx* ctx, WEExecStateCB* callback) override;
  bool loadSnapshot(WECallCtx* ctx, const KobString& path, int flags) override;
  bool initWorkTableManager(WECallCtx* ctx) override;
  bool createStateFile(WECallCtx* ctx, const KobString& stateDir, const KobString& jobFileName,
                       const KobString& description, int mode) override;
  bool cloneStateFile(WECallCtx* ctx, const KobString& baseDir, const KobString& name, const KobString& description,
                      int mode, KobString& path) override;
  bool resolveReference(WECallCtx* ctx, const KobString& reference, KobString& value, int* type, WEJobNode* node,
                        bool addMappingParameters, int instance) override;
  bool getStateFilePath(WECallCtx* ctx, KobString& path) override;
  WECursor* getAllStatusCursor(WECallCtx* ctx, bool clear) override;
  bool createWorkTableFromDefaultValue(WECallCtx* ctx, WEJobNode* node, const KobString& name,
                                       KobString& table) override;
  bool removeWorkTable(WECallCtx* ctx, const KobString& table) override;
  bool saveSnapshotFile(WECallCtx* ctx, const KobString& path) override;
  bool getSnapshotXml(WECallCtx* ctx, KobString& xml) override;
  bool setCompleteCallback(WECallCtx* ctx, WEExecCompleteCB* callback) override;
  bool dumpJobMonitor(WECallCtx* ctx, const KobString& category, WECursor** rows) override;

  // ---- Execution state (impl_we_exec.cpp)

  // execState := state; errorText (when given) becomes the last error. Logged, recorded in
  // the state file, told to the state callback. A refused record or callback gives false
  // with the reason in ctx; the new state stays. Caller holds the job lock.
  bool setExecState(int state, const KobString* errorText, WECallCtx* ctx);
  // Safe from any thread without a lock.
  int getExecStateValue() const { return execState.load(); }
  // The last error, as copies; safe from any thread.
  KobString getLastErrorText() const;
  bool lastErrorSet() const;
  void setLastError(const KobString& text);
  void clearLastError();  // flag 0, text null
  // The job's run name: every log line of the execution begins with it.
  KobString logPrefix() const;

  // Drops the state file (destroyed unless borrowed), clears stateFileBorrowed, and sets
  // lastStatePath to null unless keepPath. Caller holds the token or is the run thread.
  void detachStateFile(bool keepPath);
  // Back to idle: state 0, no cancel or snapshot mark, no running containers or waiting
  // sinks, no job variables, no contexts, every execution-node instance cleared. Token.
  bool resetExecution(WECallCtx* ctx);

  // ---- Run (impl_we_exec_run.cpp)

  // Run function of the run task; data is the execution.
  static void runTask(ThreadPoolTask* task, void* unused, ThreadPoolContext* context);
  // The run task's body, with the job lock held on return; true when the run ended
  // because no context was left.
  bool runLoop(RunLock& lock);
  // runLoop behind the run thread's one exception barrier: a throw ends the run as failed
  // with its text. The job lock is held on return.
  bool runGuarded(RunLock& lock) noexcept;
  // Cancels every running node, counts down the containers of the contexts that stand on
  // a node, then removes every context. Job lock held.
  void cancelAllContexts(WECallCtx* ctx);
  // After a hard cancel: nothing left can end by itself (no node task is queued or running
  // and every context left stands on a running instance: a container or an instance
  // that no task will finish). Job lock held.
  bool onlyWedgedContextsLeft();
  // One pass over the contexts; false when the run must end. Job lock held.
  bool processContexts(WECallCtx* ctx);
  // Phase 1 of a pass on one context: the steps its node's state asks for, and after a
  // move the next node's start in the same visit.
  enum class VisitResult { kDone, kCancelAll, kStop };
  VisitResult visitContext(WECallCtx* ctx, ExecContext* context);
  // Phase 2 of a pass: the contexts that left the flow count their containers down and
  // leave the list.
  void endLeftContexts();
  // Erases the running-container entry of context (there is at most one).
  void forgetRunningContainer(const ExecContext* context);
  bool moveContext(WECallCtx* ctx, ExecContext* context);
  bool startNode(ExecContext* context, WECallCtx* ctx);
  void addRunningContainer(ExecContext* context);
  void releasePluginHosts();
  // Commits the state-file rows of the open group (reopen: a new group begins). False
  // with the storage text when the commit failed: the group's rows are lost then, so the
  // run cannot end as a success. Run thread, or run while no run thread exists.
  bool flushStateRows(bool reopen, KobString& error);
  // The commit flushStateRows makes; test access replaces it to make a commit fail.
  static bool commitGroup(WorkflowState* file, bool reopen, KobString* error);
  bool (*stateCommit)(WorkflowState* file, bool reopen, KobString* error) = &WEExecImpl::commitGroup;

  // ---- Contexts a pass looks at (impl_we_exec_loop.cpp) ---------------------------------
  // A pass visits, in list order, only the contexts that may act: those whose instance
  // changed state since the last look, and those that were made, moved, started, stopped
  // or resumed. Every other context stands on a running instance (or is stopped), where a
  // pass does nothing, so the order and effects are those of a pass over every context.
  // Entries are creation numbers (ExecContext::seq): a number whose context is gone
  // finds nothing, so nothing needs to be taken back when a context is removed.

  // Any thread, no lock needed: node's state changed; its context is looked at next, and
  // the run loop is woken unless this is the run thread in a pass (which takes it up).
  void nodeChanged(const WEExecNodeImpl* node);
  // The mark nodeChanged makes, without the wake-up.
  void noteNodeChanged(const WEExecNodeImpl* node);
  // Job lock held: context moved, left the flow, started, stopped or resumed.
  void noteContextChanged(const ExecContext* context);

  // ---- Control bodies, without guards: the caller holds this job's lock
  // (impl_we_exec_control.cpp). Sub-jobs are reached under the sub-job lock, each under
  // its own job lock.
  bool cancelImpl(WECallCtx* ctx, bool hard);
  bool setMoveTypesImpl(WECallCtx* ctx, int moveType, int childMoveType);
  void setSingleStepModeImpl(bool singleStep, bool subJobs);
  bool resumeOneContextImpl();
  void resumeAllContextsImpl();

  // ---- Contexts (impl_we_exec_contexts.cpp). Job lock or token held.

  // A new context appended to contexts; null when it cannot be made.
  ExecContext* newContext(ExecContext* parent, WEExecNodeImpl* containerNode, int moveType, int childMoveType);
  bool addNodeContextImpl(WECallCtx* ctx, WEJobNodeImpl* node, int moveType, int childMoveType);
  bool checkNodeNotActiveImpl(WECallCtx* ctx, WEJobNodeImpl* node);
  // With own, the contexts of own's flow (own and its branches) do not count.
  bool isNodeActive(WEJobNodeImpl* node, bool up, bool down, const ExecContext* own = nullptr);
  bool removeAllContextsImpl(WECallCtx* ctx);
  bool removeContext(ExecContext* context);

  // ---- Work tables and state files (impl_we_exec.cpp, impl_we_exec_state.cpp)

  // A fresh work-table manager from the job inputs WTMGR_DIRS and WTMGR_KEY; drops the
  // state file and the old manager first.
  bool initWorkTableManagerImpl(WECallCtx* ctx);
  // A new state file for slot 31 or, forRun, for the run. The run's file is not reset
  // first, and its job document is left to the run thread (jobDocumentPending): written
  // there with the run's first rows, it costs the host's run call no commit.
  bool createStateFileImpl(WECallCtx* ctx, const KobString& stateDir, const KobString& jobFileName,
                           const KobString& description, int mode, bool forRun);
  // Writes the job document that createStateFileImpl left to the run; a file without it
  // still records the run, so a failed write is not one of the run's.
  void writePendingJobDocument();
  // The end of a run that was made ready but will not start: state FAILED, and its state
  // file's rows committed, since no run thread will. Job lock held.
  void abandonRun();
  // The sub-job side of a run that records into its parent's state file.
  bool attachParentStateFile(WECallCtx* ctx, WorkflowState* parentState);

  // ---- State files (impl_we_exec_state.cpp); token held unless said
  // A copy of the state file in a new folder under baseDir; path receives the copy's file.
  // The execution keeps its own file.
  bool cloneStateFileImpl(WECallCtx* ctx, const KobString& baseDir, const KobString& name, const KobString& description,
                          int mode, KobString& path);
  // The attached file's path, else the last one made (null when none). Job lock held.
  KobString getStateFilePathImpl() const;

  // ---- Restore from a state file (impl_we_exec_restore.cpp); token held
  // Attaches the file at path (a file of another job is refused) and rebuilds the run
  // named "[ROOT]" from it, with recording suspended meanwhile. On failure the file is
  // dropped and what the restore had rebuilt is undone (the execution is idle again).
  bool loadSnapshotImpl(WECallCtx* ctx, const KobString& path, int flags);
  // Rebuilds this execution from the rows of runName in the attached file: execution
  // state, job variables, node instances, events and contexts. Recording is suspended.
  bool restoreFromStateFile(WECallCtx* ctx, const KobString& runName, int flags);

  // ---- Restored sub-jobs and run lists (impl_we_exec_restore_subjobs.cpp); token held
  // The sub-job instance `instance` of the JOB node ran, as runName's rows recorded it:
  // loaded (flags bit 0: from the document the file holds for its run name; clear: from
  // the instance's FILENAME), registered and owned by this job, attached to the file and
  // restored from its own rows. True without a sub-job when none was recorded.
  bool restoreSubJob(WECallCtx* ctx, const KobString& runName, WEJobNodeImpl* node, int instance, int flags);
  // A sub-job read back for the JOB node instance (from a state file or a snapshot): it
  // shares this execution's work tables and is registered, owned, for the instance. The
  // registry takes over the caller's reference, also on failure.
  bool bindRestoredSubJob(WECallCtx* ctx, WEJobNodeImpl* node, int instance, WEJobImpl* sub);
  // The running containers and waiting event sinks as the restored contexts stand: every
  // running FORK or FORKLOOP instance with its context, every running EVENTSINK instance.
  void rebuildRunLists();

  // ---- Snapshot documents (impl_we_exec_snapshot.cpp); job lock held
  // The job document with the run's state, parsed and written to path by the XML library;
  // false with the library's text when the text cannot be parsed or the file written.
  bool saveSnapshotFileImpl(WECallCtx* ctx, const KobString& path);

  // ---- Events and the event store (impl_we_exec_events.cpp)
  // A new event of this execution's run, filled by the caller and then posted; null when
  // it cannot be made.
  WEEventMake* createEventImpl(const KobString& name, const KobString& source, int sourceInstance,
                               const KobString& sourceType);
  // The body of an event's post; takes ownership of event. With an event callback set the
  // event goes to it alone (and is freed after it); otherwise the store numbers and keeps
  // it, the run loop is woken and the state file records it. Any thread, without the job
  // lock (node threads, host threads, the run thread).
  void putEvent(WEEventImpl* event);

  // ---- Job-level variables (impl_we_exec_jobvars.cpp). The bodies take execMutex only
  // when takeMutex says so; the init bodies take none (busy token, or the run thread
  // before any node is dispatched).
  WECursor* getJobVariablesCursorImpl(WECallCtx* ctx);
  bool getJobVariableImpl(WECallCtx* ctx, const KobString& name, KobString& value, int* type, bool takeMutex);
  bool setJobVariableImpl(WECallCtx* ctx, const KobString& name, const KobString& value, int type, bool createdByInit,
                          bool takeMutex);
  bool setJobVariableFromCursorImpl(WECallCtx* ctx, const KobString& name, WECursor* rows);
  bool removeJobVariableImpl(WECallCtx* ctx, const KobString& name, bool takeMutex);
  // True even when a table could not be dropped (ctx then holds the last refusal).
  bool clearJobVariablesImpl(WECallCtx* ctx);
  bool initJobVariablesImpl(WECallCtx* ctx);
  bool initJobVariableImpl(WECallCtx* ctx, const KobString& name);

  // ---- Node kinds the engine runs itself (impl_we_exec_kinds.cpp). Run thread, job lock
  // held. Each start gives true when the node was started or completed (successfully or
  // not), false only when the pass must end (a context move failed); the reason is in ctx.

  // Whether nodes of this type have no node factory and are run by startEngineKind.
  static bool isEngineKind(const KobString& type);
  // The one entry for the scheduler: runs node (on which context stands) by its type.
  bool startEngineKind(WECallCtx* ctx, WEExecNodeImpl* node, ExecContext* context);
  bool runForkNode(WECallCtx* ctx, ExecContext* context);
  bool runForkLoopNode(WECallCtx* ctx, ExecContext* context);
  bool startEventSink(WEExecNodeImpl* node);
  bool runJobVariableNode(WEExecNodeImpl* node);
  bool runJobVariableMultiNode(WEExecNodeImpl* node);
  // parameter in, the result out; takes execMutex.
  bool applyVariableOperation(const KobString& name, const KobString& operation, KobString& parameter,
                              KobString& error);
  bool runTerminateNode(WECallCtx* ctx, WEExecNodeImpl* node);
  // After every successful pass; true when at least one sink received an event.
  bool processEventSinks(WECallCtx* ctx);
  // processEventSinks as the run thread's own work: the sinks it completes are noted for
  // the next pass (changedPending) without a wake-up.
  bool serveEventSinks(WECallCtx* ctx);
  // Clears the run information of node's instances (one, or all for instance -1) and of
  // the nodes below it, each instance once per walk (done). Uses the reach marks.
  bool resetNodeTree(WECallCtx* ctx, std::set<WEExecNodeImpl*>& done, WEJobNodeImpl* node, int instance, bool force,
                     bool followLinks);
  // Every instance of node and of its children; the job node's reset slot.
  bool resetNode(WECallCtx* ctx, WEJobNodeImpl* node);

  // ---- Input resolution and macros (impl_we_exec_inputs.cpp). Job lock held.

  // The inputs of one instance before it runs; false with the reason in ctx.
  bool resolveInputs(WECallCtx* ctx, WEExecNodeImpl* execNode);
  // A job-variable name or "<node>.<variable>" resolved for an instance number.
  bool resolveVariable(WECallCtx* ctx, const KobString& reference, KobString& value, int* type, int instance);
  // Whether node may read the node a reference names (the nesting rule).
  bool checkNodeReference(WECallCtx* ctx, WEJobNodeImpl* node, const KobString& reference);
  bool resolveReferenceImpl(const KobString& reference, WECallCtx* ctx, int instance, ExecNodeInput& record);
  // %%NAME%% expanded over the built-in values, then the configuration options, in one
  // pass over the text. An unknown name expands to nothing under nullMacro, else fails
  // with 1619. A macro whose value brings it back fails as a cycle, and the expansion
  // fails after kMaxMacroSteps substitutions.
  bool expandMacros(WECallCtx* ctx, const KobString& text, bool nullMacro, KobString& out);
  bool expandFirstMacro(const KobString& text, WECallCtx* ctx, KobString& out, bool& failed, bool nullMacro);
  bool lookupMacro(const KobString& name, WECallCtx* ctx, KobString& value, bool nullMacro);
  // An inline table's column names (never under nullMacro) and cells expanded in place.
  bool expandTableMacros(WECallCtx* ctx, BaseDefaultValue& table, bool nullMacro);
  WECursor* openWorkTableCursorImpl(WECallCtx* ctx, const KobString& table, int64_t id);
  static constexpr int kMaxMacroSteps = 1024;

  // ---- Job monitor (impl_we_exec_monitor.cpp). Job lock held by the caller.
  // Every node's and instance's monitor rows, with the status rows of data-flow steps,
  // into cursor and/or logger (either may be null); false with the reason in ctx.
  bool dumpJobMonitorImpl(WECallCtx* ctx, Logger* dumpLogger, ResidentCursor* cursor);
  // One row into cursor (when given) and its trace line into dumpLogger (when given);
  // false when the row cannot be added.
  bool addMonitorRow(ResidentCursor* cursor, const KobString& value, Logger* dumpLogger, const KobString& runName,
                     const KobString& nodeName, int instance, const KobString& key);

  // Constant after init() -----------------------------------------------------------------
  WEJobImpl* job = nullptr;          // the owner
  Logger* logger = nullptr;          // "KO.WorkFlow.Exec"; looked up at construction
  KoThreadPool* runPool = nullptr;   // the job's; one thread
  KoLock* execMutex = nullptr;       // owned; guards jobVariables
  EngineExec* engineExec = nullptr;  // owned; the node launcher and its thread pool
  int nodeReinitCount = -1;          // ORX/NODE_REINIT_COUNT; -1 no limit
  int remoteCacheCount = 5;          // ORX/REMOTE_CACHE_COUNT
  KoEvent* runStartEvent = nullptr;  // posted by the run thread once it holds the job lock
  KoEvent* completeEvent = nullptr;  // posted by the last node task after the run ended
  KoEvent* wakeUpEvent = nullptr;    // posted by node completions, events and moves

  // Changed under the busy token (no run is active) or by the run thread at its end with
  // the job lock held; read under the job lock ---------------------------------------------
  int runFlags = 0;                                // WERunFlags
  KoWorkTableManager* workTableManager = nullptr;  // owned, or none
  WorkflowState* stateFile = nullptr;              // owned unless stateFileBorrowed
  bool stateFileBorrowed = false;                  // it belongs to a parent execution
  bool jobDocumentPending = false;                 // the run thread writes it into stateFile
  KobString lastStatePath;                         // kept after the file is dropped

  // Guarded by the job lock --------------------------------------------------------------
  bool snapshotLoaded = false;  // restored from a running or ending state
  bool singleStep = false;
  bool subJobSingleStep = false;
  bool cancelRequested = false;
  bool hardCancelRequested = false;                // a hard cancel ends the run even when nothing else would
  std::vector<WEExecNodeImpl*> waitingEventSinks;  // EVENTSINK instances waiting
  // Owned; in creation order. Branches mostly end in the order they were made: a deque
  // lets the pass take them off the front without moving every later context.
  std::deque<ExecContext*> contexts;
  std::map<WEExecNodeImpl*, ExecContext*> runningContainers;  // running FORK/FORKLOOP -> context
  WEExecCompleteCB* completeCallback = nullptr;               // borrowed; replaced by every run
  WEExecNodeStartCB* nodeStartCallback = nullptr;             // borrowed
  WEExecStateCB* stateCallback = nullptr;                     // borrowed

  // Guarded by execMutex ------------------------------------------------------------------
  multi_container<KobString, JobVariableValue*> jobVariables;  // owned values

  // Atomic; read without a lock (node threads, state reads) --------------------------------
  std::atomic<int> execState{WE_EXEC_IDLE};            // WEExecState; written under the job lock
  std::atomic<bool> keepWorkTables{false};             // read by the execution nodes
  std::atomic<WEExecEventCB*> eventCallback{nullptr};  // read by whoever raises an event
  KoAtom runningNodeTasks{};                           // queued or running node tasks, plus kRunFinishedBit at the end
  KoAtom keptRemoteHosts{};  // separate-process hosts kept for reuse, against remoteCacheCount

  // Has its own lock ----------------------------------------------------------------------
  EventDispatch eventDispatch;  // the event store

  // The pass's marks (impl_we_exec_loop.cpp). Guarded by the job lock: --------------------
  std::vector<uint64_t> passPending;   // min-heap of creation numbers to visit
  std::vector<uint64_t> passDeferred;  // marked during a pass at or before its cursor
  std::vector<uint64_t> passEnded;     // contexts that left their node; ended by the pass
  uint64_t passCursor = 0;             // the number being visited; 0 outside a pass
  uint64_t passVisiting = 0;           // the same while its visit runs; 0 between visits
  bool passVisitAll = true;            // too many marks, or unsure: the next pass sees all
  // Guarded by changedMutex (a leaf lock): numbers told by noteNodeChanged; once
  // changedLimit is reached they are dropped and the next pass sees all instead.
  std::mutex changedMutex;
  std::vector<uint64_t> changedSeqs;
  size_t changedLimit = 4096;
  bool changedOverflow = false;
  std::atomic<bool> changedPending{false};  // set after a number is told

 private:
  // run's steps up to the queuing of the run task, with the job lock held; false when the
  // run does not start (the task is not queued then).
  bool prepareAndQueueRun(WECallCtx* ctx, WEExecCompleteCB* callback);
  // The end of a run on the run thread, job lock held: state 2, wait for the node tasks,
  // the final state, the state file dropped under run flag 0x8. Gives result, or false
  // when the state change to 2 was refused.
  bool endRun(RunLock& lock, bool result);
  // Gives back what init() made, for a failed init().
  void undoInit();
  // Reads an integer option: the default on a missing key; on a value that is not an
  // integer the default with a warning naming line.
  int readIntOption(KobConfigOptions* options, const char* key, const char* defaultText, int line);

  // Guarded by lastErrorMutex: written by the run thread and by run, read from any thread.
  mutable std::mutex lastErrorMutex;
  WECallCtx lastError;
};

// Fails ctx with a catalog message of the execution; false.
bool execFail(WECallCtx* ctx, int number, int line, std::initializer_list<KobMsgArg> args = {});
