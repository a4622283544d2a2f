#pragma once
// The execution-node handle: one run instance of a job node, under its job-node handle.
#include <kowf/kowf.h>
#include <kowf/we_execnode.h>

#include "koorx_handle.h"

namespace koorx {

// Owns its open listings; the execution node stays with its execution.
struct ExecNodeRecord : ExecNodeHandle, ChainLink {
  WEExecNode* node = nullptr;

  // Written by the handle's own slots: one buffer per returned text
  CursorField inputs;
  KobString inputName;
  KobString inputValue;
  CursorField outputs;
  KobString outputName;
  KobString outputValue;
  KobString stateMessage;
  CursorField status;
  KobString statusKey;
  KobString statusValue;
  KobString tableXml;
};

inline ExecNodeRecord* execNodeRecord(ExecNodeHandle* h) noexcept { return static_cast<ExecNodeRecord*>(h); }

// A new handle under parent (a job-node handle); null with message 29 sent to the job
// node's and the engine's records when it cannot be made.
ExecNodeHandle* execNodeWrap(ChainLink* jobNode, WEExecNode* node) noexcept;

}  // namespace koorx
