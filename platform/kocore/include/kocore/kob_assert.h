#pragma once
#include <kocore/ko_api.h>

// An internal inconsistency: logged at level 5 and counted; the call RETURNS so that the
// caller can go on with what it has.
KO_API void kobAssertFailure(const char* text, const char* file, int line);
KO_API int kobAssertCount();

using KobAssertHook = void (*)(const char* text, const char* file, int line);
// Returns the previous hook.
KO_API KobAssertHook kobSetAssertHook(KobAssertHook hook);

// kocore's own records (assertions, catalog trace lines) go through this hook, which the
// logging library installs when it loads; before that, or with a null hook, to stderr.
using KobTraceHook = void (*)(int level, const char* category, const char* file, int line, const char* text);
KO_API void kobSetTraceHook(KobTraceHook hook);
KO_API void kobTrace(int level, const char* category, const char* file, int line, const char* text);
