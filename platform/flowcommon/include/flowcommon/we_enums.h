#pragma once
// States and variable kinds of the engine, and their texts. The texts are what state files,
// job documents and cursors carry; they read back case-insensitively, and a text that
// names nothing reads back as 0.
#include <kocore/ko_api.h>
#include <kocore/kob_string.h>

// State of an execution.
enum WEExecState : int {
  WE_EXEC_IDLE = 0,
  WE_EXEC_RUNNING = 1,
  WE_EXEC_ENDING = 2,
  WE_EXEC_COMPLETED = 3,
  WE_EXEC_FAILED = 4,
  WE_EXEC_CANCELLED = 5,
};

// State of an execution node. SKIPPED is never stored: it is only told to the state
// callback of a node the scheduler passes over.
enum WEExecNodeState : int {
  WE_NODE_IDLE = 0,
  WE_NODE_BREAKPOINT = 1,
  WE_NODE_RUNNING = 2,
  WE_NODE_FAILED = 3,
  WE_NODE_COMPLETED = 4,
  WE_NODE_SKIPPED = 5,
};

// How a variable's value is held and whether %%NAME%% macros in it are expanded.
enum WEVariableType : int {
  WE_VAR_STRING = 0,
  WE_VAR_TABLE = 1,
  WE_VAR_RESOURCE = 2,
  WE_VAR_TABLEREF = 3,
  WE_VAR_STRINGNORESOLVE = 4,
  WE_VAR_TABLENORESOLVE = 5,
};

// Scope of a variable definition; 0 is no scope.
enum WEVariableScope : int {
  WE_SCOPE_INPUT = 1,
  WE_SCOPE_OUTPUT = 2,
  WE_SCOPE_METRIC = 3,
};

// Each gives the value's text ("IDLE", "RUNNING", ...), or a null text for a value
// outside the enum.
KO_API KobString execStateToString(int state);
KO_API KobString execNodeStateToString(int state);
KO_API KobString variableTypeToString(int type);
KO_API KobString variableScopeToString(int scope);

// Each reads a text back to its value, ignoring ASCII case; an unknown or null text gives 0.
KO_API WEExecState stringToExecState(const KobString& text);
KO_API WEExecNodeState stringToExecNodeState(const KobString& text);
KO_API WEVariableType stringToVariableType(const KobString& text);
KO_API WEVariableScope stringToVariableScope(const KobString& text);
