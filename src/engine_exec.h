#pragma once
// The node launcher of an execution: it owns the node thread pool on which plugin nodes
// execute. What it launches arrives with the launcher's own work; until then launchNode
// refuses with a clear text (engine_exec.cpp).
#include <kocore.h>
#include <kosync.h>
#include <kotrace.h>
#include <kowf/we_callctx.h>

class WEExecImpl;
class WEExecNodeImpl;
class PluginRegistrar;

class EngineExec {
 public:
  explicit EngineExec(WEExecImpl* owner);
  // Destroys the node thread pool when there is one.
  ~EngineExec();
  EngineExec(const EngineExec&) = delete;
  EngineExec& operator=(const EngineExec&) = delete;

  // Once per execution: makes the node thread pool with threadLimit (0: no limit) and keeps
  // the registrar (may be null for a job without an engine). False with the reason in ctx.
  bool start(WECallCtx* ctx, int threadLimit, PluginRegistrar* registrar);
  // Destroys the node thread pool; must not run on one of its threads while a lock a node
  // task needs is held.
  void shutdown();
  // Runs a plugin node on the node thread pool.
  bool launchNode(WECallCtx* ctx, WEExecNodeImpl* node);

  // Constant after start() ----------------------------------------------------------------
  WEExecImpl* exec = nullptr;
  Logger* logger = nullptr;  // "KO.WorkFlow.Exec"
  PluginRegistrar* registrar = nullptr;
  KoThreadPool* threadPool = nullptr;  // owned
  int threadLimit = 0;
  bool started = false;
};
