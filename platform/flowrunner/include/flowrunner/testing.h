#pragma once
// Test hooks of flowrunner.
#include <kocore/ko_api.h>

class NodeExecProcess;

namespace flowrunner::testing {

using ProcessFactory = NodeExecProcess* (*)(int flags);

// While set, createNodeExecProc gives what factory makes; null restores the real runner.
// Gives the previous factory.
KO_API ProcessFactory setProcessFactory(ProcessFactory factory);

}  // namespace flowrunner::testing
