#pragma once
// Test hooks of kosync.
#include <kocore/ko_api.h>

namespace kosync::testing {

// Pool threads alive in the process, detached ones still finishing included.
KO_API int liveWorkerThreads();

}  // namespace kosync::testing
