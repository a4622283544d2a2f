#pragma once
// One flow of control of a run: it stands on one execution node (or on none) and the
// scheduler moves it along the job's links. While a state file is attached, every
// context that stands on a node is one execution-pointer row of that file, and every
// change of its node, state or move types is written there at once.
#include <cstdint>
#include <deque>

#include <kocore.h>
#include <kowf/we_exec.h>

class WEExecNodeImpl;
class WorkflowState;

// Ownership: the execution's context list owns every context (WEExecImpl::contexts);
// parent and children are borrowed links inside that list.
//
// Threads: everything here runs with the job lock held (the run thread, or a host's
// lock or token slot of the execution).
class ExecContext {
 public:
  // Source file and lines the state-file assertions name.
  static constexpr const char* kSource = "exec_context";
  static constexpr int kLineState = 69;
  static constexpr int kLineMoveType = 90;
  static constexpr int kLineChildMoveType = 111;
  static constexpr int kLineCountDown = 130;

  // Short names of the WEContextState and WEMoveType values.
  static constexpr WEContextState kStateNew = WE_CONTEXT_NEW;  // not started yet, or detached
  static constexpr WEContextState kStateActive = WE_CONTEXT_ACTIVE;
  static constexpr WEContextState kStateStopped = WE_CONTEXT_STOPPED;  // its node is stopped too
  static constexpr WEMoveType kMoveNormal = WE_MOVE_NORMAL;
  static constexpr WEMoveType kMoveSingleStep = WE_MOVE_SINGLE_STEP;
  static constexpr WEMoveType kMoveKill = WE_MOVE_KILL;

  // A context with no node and no state file in state 0; appended to parent's children
  // when there is a parent.
  ExecContext(ExecContext* parent, WEExecNodeImpl* containerNode, int moveType, int childMoveType);
  // Leaves its parent's children and orphans its own. A context still standing on a node
  // clears that node's link to it, so the node never points at a dead context (its
  // state-file row is not touched: detach with moveToNode first).
  ~ExecContext();
  ExecContext(const ExecContext&) = delete;
  ExecContext& operator=(const ExecContext&) = delete;

  // The values are stored as given (the state file and the job document carry them as
  // numbers). 1 first resets the node (idle again unless running or skipped, or
  // onRestoredEnd); 2 first stops the node (node state 1). Recorded.
  void setState(int newState);
  // Recorded.
  void setMoveType(int newMoveType);
  void setChildMoveType(int newMoveType);

  // Whether the context must stop before the node it now stands on: the node reports a
  // breakpoint (single-step mode or breakpoint bit 0x1), or the move type is single step
  // and the node is not skipped. Never on "__TLF" or without a node. Stopping sets the
  // node to state 1 and the context to 2, recorded.
  bool stopAtBreakpoint();

  // An ending child context counts its container down: CONTEXT_COUNT := n - 1, and the
  // container completes (success, slot 0) when n was 1. Nothing without a container.
  void countDownContainer();

  // Moves onto node (null: leaves the flow). stateFile := file (may be null). With a
  // file and a different node the row is written first (move, delete or add); when the
  // file refuses, nothing changes and errorText holds the file's text. A node that
  // already carries another context is refused the same way with or without a file.
  bool moveToNode(WorkflowState* file, WEExecNodeImpl* node, KobString& errorText);

  // Constant after construction ----------------------------------------------------------
  // Creation number, rising over the process: the execution's list keeps contexts in
  // creation order, so this is the context's place in it (the scheduler's passes rely on
  // that). Never 0.
  const uint64_t seq;

  // Guarded by the job lock --------------------------------------------------------------
  ExecContext* parent = nullptr;  // the context of the container that made it
  // In the order made; borrowed. Branches mostly end in the order they were made, and a
  // deque takes them off its front at once.
  std::deque<ExecContext*> children;
  WEExecNodeImpl* containerNode = nullptr;  // FORK or FORKLOOP instance that made it
  WEExecNodeImpl* execNode = nullptr;       // set together with execNode->context
  WorkflowState* stateFile = nullptr;       // taken from the execution at every move
  WEContextState state = WE_CONTEXT_NEW;
  WEMoveType moveType = WE_MOVE_NORMAL;
  WEMoveType childMoveType = WE_MOVE_NORMAL;  // given to the contexts it makes
  // Restored standing on an instance whose run had ended in the file: until the context
  // moves, starting it leaves that instance as it is (never a breakpoint, never a reset),
  // so the first pass moves it on as after that completion instead of running it again.
  bool onRestoredEnd = false;

 private:
  // updateExecPtrState of the current values; a refusal is an assertion at line.
  void record(int line);
};
