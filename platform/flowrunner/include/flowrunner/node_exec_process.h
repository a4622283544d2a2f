#pragma once
// The parent side of the out-of-process node runner: one NodeExecProcess drives one
// node-host child, which loads a node type's node object and runs it; the child's
// reports come back through plain callbacks on a thread of the runner.
//
// Threads. Any thread may call any operation. Callbacks run one at a time, in the order
// the child sent them, on the runner's reader thread; the run-done event is posted after
// every callback of that run. Reports come only during a load or a run (later ones are
// dropped), and the death callback only when the child dies during one of them. A caller
// waiting for a reply (load, status) receives it itself, so a status request made while a
// callback waits for the requester's lock cannot deadlock.
#include <kocore/ko_api.h>
#include <kocore/kob_string.h>

class WECursor;
struct KoEvent;

// (key, value) rows the runner hands out (status, event data).
// Slot order is a binary contract: never reorder, add new virtuals last.
class KO_API NodeExecCursor {
 public:
  // 1 a row is current, 0 the end; the first call makes the first row current.
  virtual int next() = 0;
  // The current row's cell; empty when no row is current or the column is out of range.
  virtual void getString(KobString& out, int column) = 0;
  virtual void getErrorText(KobString& out) = 0;
  virtual void release() = 0;
  // A copy of every row as a cursor with columns "key" and "value" (1 is the only mode);
  // null when out of memory. The caller releases it.
  virtual WECursor* toCursor(int mode) = 0;

 protected:
  ~NodeExecCursor() = default;
};

// Callbacks; the first argument is the setCallbackContext context.
using NodeExecDeathFn = void (*)(void* context);
using NodeExecStatusFn = void (*)(void* context, const KobString& key, const KobString& value);
// state: 4 completed, 3 failed.
using NodeExecCompletionFn = void (*)(void* context, int state, int childSlot);
using NodeExecVariableFn = void (*)(void* context, const KobString& name, const KobString& value, int type,
                                    int isPublic, int isMetric);
using NodeExecLogFn = void (*)(void* context, const KobString& text);
using NodeExecCheckPointFn = void (*)(void* context);
// The rows are the runner's: it releases them when the callback returns.
using NodeExecEventFn = void (*)(void* context, const KobString& name, int unused1, int unused2, NodeExecCursor* rows);

// Slot order is a binary contract: never reorder, add new virtuals last.
class KO_API NodeExecProcess {
 public:
  // 0. Starts the child, checks its protocol version and sends the configuration
  // snapshot. False with the reason in getLastError.
  virtual bool start(int flags) = 0;
  // 1. The text of the last failure.
  virtual void getLastError(KobString& out) = 0;
  // 2-9. Set before start; a callback not set is not called.
  virtual void setCallbackContext(void* context) = 0;
  virtual void setDeathCallback(NodeExecDeathFn callback) = 0;
  virtual void setStatusCallback(NodeExecStatusFn callback) = 0;
  virtual void setCompletionCallback(NodeExecCompletionFn callback) = 0;
  virtual void setVariableCallback(NodeExecVariableFn callback) = 0;
  virtual void setLogCallback(NodeExecLogFn callback) = 0;
  virtual void setCheckPointCallback(NodeExecCheckPointFn callback) = 0;
  virtual void setEventCallback(NodeExecEventFn callback) = 0;
  // 10. A job input for the next load (which sends and forgets them).
  virtual void setJobInput(const KobString& name, const KobString& value) = 0;
  // 11-12. Read the cursor whole for the next load; the cursor stays the caller's.
  // Inputs: NAME VALUE TYPE NULLMACRO INPUTSOURCE; variables: NAME VALUE TYPE METRIC.
  virtual bool setInputs(WECursor* inputs) = 0;
  virtual bool setVariables(WECursor* variables) = 0;
  // 13. Loads the type's node object in the child (reinit: makes the kept one ready
  // again); waits for the answer.
  virtual bool loadNode(const KobString& nodeName, const KobString& nodeType, bool reinit) = 0;
  // 14. Starts the node's execute in the child; done is posted when that run ends (also
  // when the child dies during it).
  virtual bool run(KoEvent* done) = 0;
  // 15. Ends the cycle after done: 1 keeps the child for another load, 0 lets it quit.
  virtual void finish(int keep) = 0;
  // 16. Asks the child's node object to cancel; does not wait.
  virtual void cancel() = 0;
  // 17. The child node's status rows (empty when it has none); null when the child
  // cannot answer. The caller releases it.
  virtual NodeExecCursor* getStatus() = 0;
  // 18. Ends the child at once (SIGKILL) and reaps it; no death callback follows.
  virtual void kill() = 0;
  // 19. "kowf-nodehost pid <n>".
  virtual void describe(KobString& out) = 0;
  // 20. Stops callback delivery, lets the child quit (killing it after 2 s), reaps it
  // and frees the runner. No callback runs once it returns.
  virtual void release() = 0;

 protected:
  ~NodeExecProcess() = default;
};

// A new runner, or null when the node-host executable cannot be found: ORX/NODEHOST
// names it, else "kowf-nodehost" beside the library that holds this code.
KO_API NodeExecProcess* createNodeExecProc(int flags);

// The executable createNodeExecProc would start; empty when there is none.
KO_API KobString nodeHostExecutablePath();
