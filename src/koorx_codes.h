#pragma once
// Codes as they cross the C boundary. Hosts see only the values listed for each code;
// anything else becomes the code's fallback. Variable and mapping types 1 and 2 have
// their meanings swapped on the C side.
#include <kocore/kob_string.h>

namespace koorx {

// Work type, execution mode, move types, skip execution, map-fail behaviour.
constexpr int keepOneOrTwo(int code) noexcept { return code == 1 || code == 2 ? code : 0; }
// Error behaviour, variable-definition scope.
constexpr int keepOneToThree(int code) noexcept { return code >= 1 && code <= 3 ? code : 0; }
// Variable and mapping types, the same in both directions.
constexpr int swapVariableType(int code) noexcept { return code == 1 ? 2 : code == 2 ? 1 : 0; }
// A variable type carried as text in a cursor row, as the host sees it.
int variableTypeTextToHost(const KobString& text);
// Execution state, engine to host.
constexpr int execStateToHost(int state) noexcept { return state >= 0 && state <= 4 ? state : 5; }
// Execution-node state, engine to host.
constexpr int execNodeStateToHost(int state) noexcept { return state >= 1 && state <= 5 ? state : 0; }
// State-file mode, host to engine.
constexpr int stateFileModeToEngine(int mode) noexcept { return mode == 0 || mode == 1 ? mode : 2; }
// Run flags, host to engine: bits 30, 29 and 28 give 0x1, 0x2 and 0x4; the rest is dropped.
// Read back they are the engine's own bits.
constexpr int runFlagsToEngine(int flags) noexcept {
  const unsigned bits = static_cast<unsigned>(flags);
  return ((bits >> 30) & 1u ? 0x1 : 0) | ((bits >> 29) & 1u ? 0x2 : 0) | ((bits >> 28) & 1u ? 0x4 : 0);
}
// A host boolean: any non-zero value.
constexpr bool hostBool(int value) noexcept { return value != 0; }
// Boolean out-parameters of the execution and execution-node slots: 0 true, -1 false.
constexpr int execBool(bool value) noexcept { return value ? 0 : -1; }

}  // namespace koorx
