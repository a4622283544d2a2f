#pragma once
// Test hooks of kostage.
#include <kostage.h>

// Makes createStepEngine call `factory` (null: the platform's own) and returns the
// factory it replaces, or null when that was the platform's own. A factory may give null
// or a step engine that fails. Thread-safe.
using StepEngineFactory = StepEngine* (*)(int flags);
KO_API StepEngineFactory kostageSetFactory(StepEngineFactory factory);
