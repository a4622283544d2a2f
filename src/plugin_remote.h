#pragma once
// The remote node: the node object the launcher makes for a node that runs in a separate
// process. It drives a node-host child through a NodeExecProcess and passes the child's
// reports on to its execution node.
//
// Threads. execute holds a node pool thread for the whole run; cancel and getStatus come
// from other threads; the runner's callbacks come on its reader thread. stateWord
// decides, with atomic operations only, who serves a status request during a run and
// who is served (bits kRunning, kStatusWaiting, kStatusServing).
#include <atomic>
#include <cstdint>
#include <mutex>

#include <flowrunner.h>
#include <kocore.h>
#include <kosync.h>
#include <kotrace.h>
#include <kowf/wp_execnode.h>
#include <kowf/wp_plugin.h>

class EngineExec;
class WEExecNodeImpl;

class ExecNodeRemote final : public WPNode {
 public:
  static constexpr const char* kSource = "plugin_remote";
  static constexpr const char* kLoggerName = "KO.WorkFlow.Plugin.Remote";
  static constexpr int kMsgNoMemory = 1585;  // {1}: what could not be made
  static constexpr int kMsgInChild = 1692;   // {1} node, {2} the child's description

  // Bits of stateWord.
  static constexpr int32_t kRunning = 0x1;
  static constexpr int32_t kStatusWaiting = 0x2;
  static constexpr int32_t kStatusServing = 0x4;

  static constexpr const char* kKeyStatusFrequency = "ORX/STATUS_FREQUENCY";
  static constexpr const char* kKeyCancelTimeout = "ORX/CANCEL_TIMEOUT";
  static constexpr int64_t kDefaultStatusFrequency = 250;
  static constexpr int64_t kDefaultCancelTimeout = 3000;

  static constexpr const char* kStatusDeath = "__DEATHCB";
  static constexpr const char* kTextDeath = "Death CallBack Fired";
  static constexpr const char* kTextUserCancel = "User initiated cancel.";
  static constexpr const char* kTextChildEnded = "The node host process ended before the node completed";

  explicit ExecNodeRemote(EngineExec* launcher);
  ExecNodeRemote(const ExecNodeRemote&) = delete;
  ExecNodeRemote& operator=(const ExecNodeRemote&) = delete;

  // ---- WPNode, in slot order
  bool init(WPExecNode* node) override;
  int reinit() override;
  bool isReusable() override { return true; }
  void release() override;
  void execute() override;
  WECursor* getStatus(bool clear) override;
  void cancel() override;
  void setObject(const KobString& /*name*/, void* /*object*/) override {}

  // ---- The runner's callbacks; context is this object
  static void onChildDeath(void* context);
  static void onChildStatus(void* context, const KobString& key, const KobString& value);
  static void onChildCompletion(void* context, int state, int childSlot);
  static void onChildVariable(void* context, const KobString& name, const KobString& value, int type, int isPublic,
                              int isMetric);
  static void onChildLog(void* context, const KobString& text);
  static void onChildCheckPoint(void* context);
  static void onChildEvent(void* context, const KobString& name, int unused1, int unused2, NodeExecCursor* rows);

  // An option as milliseconds: absent gives fallback, a text that is no integer a
  // level-4 warning and fallback, a negative value -1.
  int64_t readMilliseconds(const char* key, int64_t fallback, int line);
  int32_t getStateWord() { return koAtomGet(&stateWord); }

 private:
  ~ExecNodeRemote() = default;

  // Sends the job inputs, work-table keys, input sources and public variables, then
  // loads the node type in the child; false with the node's error text set.
  bool loadNode(bool reinit);
  // One status poll. final: the last one of the run, whose rows always go to the node.
  // Otherwise the rows go to a waiting status request when there is one; a failing poll
  // marks the node cancelled.
  void pollStatus(bool final);
  void setNodeError(const KobString& text);
  KobString lastRunnerError();
  // errorText := text when it is empty; gives what it holds afterwards.
  KobString setErrorTextIfEmpty(const KobString& text);
  void clearStateBits(int32_t bits);

  // Constant after init -------------------------------------------------------------------
  NodeExecProcess* process = nullptr;  // owned
  Logger* logger = nullptr;
  KoEvent* runDoneEvent = nullptr;  // owned; posted by the runner
  KoEvent* wakeUpEvent = nullptr;   // owned; cancel requests and status requests
  KoEvent* statusEvent = nullptr;   // owned; the status handover
  EngineExec* launcher = nullptr;
  WEExecNodeImpl* execNode = nullptr;

  // Atomic; set by release, read by the callbacks ------------------------------------------
  std::atomic<bool> released{false};

  // Atomic; read and written by execute, cancel, status requests and callbacks ----------
  KoAtom stateWord{};
  std::atomic<bool> cancelRequested{false};
  std::atomic<int64_t> statusFrequency{0};  // ms between polls; -1 polling off

  // Guarded by errorMutex: written by execute and by the variable callback -------------
  std::mutex errorMutex;
  KobString errorText{""};

  // Handed over through stateWord and statusEvent: written by execute while
  // kStatusWaiting is set, read by the request after statusEvent ---------------------
  NodeExecCursor* pendingStatus = nullptr;
};
