#pragma once
// Test hooks of koworkers.
#include <koworkers.h>

// Makes koppGetProcessPool give `pool` (null: the platform's own) and returns the pool it
// replaces, or null when that was the platform's own. The pool is borrowed: it must
// outlive its installation and the references handed out meanwhile. Thread-safe.
KO_API KOPool* koppSetProcessPool(KOPool* pool);
