#pragma once
// The node launcher of an execution: decides where a plugin node runs, makes or reuses
// its node object, hands it its context objects and queues the node task that runs it on
// the node thread pool.
//
// Threads. launchNode and what it calls run on the run thread with the job lock held;
// nodeTask runs on a pool thread without the job lock and reaches shared data only
// through its execution node and the execution's atomic runningNodeTasks.
#include <kocore.h>
#include <kosync.h>
#include <kotrace.h>
#include <kowf/we_callctx.h>

class KOPool;
class WEExecImpl;
class WEExecNodeImpl;
class PluginRegistrar;

class EngineExec {
 public:
  // Catalog messages (source engine_exec) and their lines.
  static constexpr const char* kSource = "engine_exec";
  static constexpr int kMsgNoMemory = 1585;      // {1}: what could not be made
  static constexpr int kMsgNoTask = 444;         // the node task cannot be allocated
  static constexpr int kMsgUnknownType = 1592;   // the node type is not registered
  static constexpr int kMsgBadWorkType = 1593;   // a work type other than 0, 1 and 2
  static constexpr int kMsgQueueRefused = 1594;  // the pool refused the node task
  static constexpr int kMsgQueued = 1691;        // {1} node: queued in the thread pool
  static constexpr int kMsgNoRemoteHost = 1595;  // the separate-process host cannot be made

  // Where a node runs.
  static constexpr int kRunInThreadPool = 1;
  static constexpr int kRunOutOfProcess = 2;

  explicit EngineExec(WEExecImpl* owner);
  // Destroys the node thread pool when there is one.
  ~EngineExec();
  EngineExec(const EngineExec&) = delete;
  EngineExec& operator=(const EngineExec&) = delete;

  // Once per execution (a second call gives true): keeps the registrar (null for a job
  // without an engine), takes the engine's process pool and makes the node thread pool
  // with threadLimit (0: no limit). False with the reason in ctx.
  bool start(WECallCtx* ctx, int threadLimit, PluginRegistrar* registrar);
  // Destroys the node thread pool; must not run on one of its threads while a lock a node
  // task needs is held.
  void shutdown();

  // Runs a plugin node. A node that cannot run for a reason of its own (unknown type, no
  // object, failed init or reinit) is failed and the result is true, so that the run goes
  // on by the node's error behaviour; false (reason in ctx) means the launch itself failed.
  bool launchNode(WECallCtx* ctx, WEExecNodeImpl* node);
  // Where the node runs: kRunInThreadPool, kRunOutOfProcess, or the node's own work type
  // when it is neither. typeFlags are the node type's kWPFlag* bits.
  int chooseWorkType(WEExecNodeImpl* node, int typeFlags) const;
  bool runInThreadPool(WECallCtx* ctx, WEExecNodeImpl* node);
  bool runOutOfProcess(WECallCtx* ctx, WEExecNodeImpl* node);
  // Queues the node task for the node's kept object, counted in runningNodeTasks. On
  // failure the node is failed, the count is as before and ctx says why; false.
  bool enqueueNode(WECallCtx* ctx, WEExecNodeImpl* node);
  // Run function of the node task; the task's data is the execution node.
  static void nodeTask(ThreadPoolTask* task, void* unused, ThreadPoolContext* context);
  // A level-2 log line with the execution's log prefix.
  void logInfo(const KobString& text);

  // Constant after start() ----------------------------------------------------------------
  KOPool* processPool = nullptr;  // the engine's, borrowed; null without an engine
  bool started = false;
  Logger* logger = nullptr;              // "KO.WorkFlow.Exec"
  KoThreadPool* threadPool = nullptr;    // owned
  PluginRegistrar* registrar = nullptr;  // the engine's, borrowed
  WEExecImpl* exec = nullptr;            // the owner
  int threadLimit = 0;

 private:
  // Sets the node's error text (when text is not null), reports a failed completion and
  // runs the completion processing.
  static void failNode(WEExecNodeImpl* node, const KobString* text);
  // Runs the node on its kept object made ready again, or on a new one.
  bool runOnObject(WECallCtx* ctx, WEExecNodeImpl* node, bool outOfProcess);
  // A new object for the node (in this process, or a remote node driving a node-host
  // child), initialised and given its context objects, then queued. The node is failed
  // when the object cannot be made or init fails.
  bool startNewObject(WECallCtx* ctx, WEExecNodeImpl* node, bool outOfProcess);
};
