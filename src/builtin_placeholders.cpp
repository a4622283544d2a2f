// Stand-ins for the built-in node types whose objects are not in the library yet: every
// creation gives null, which the registrar passes on as "no object" without a failure of
// its own.
#include "builtin_types.h"

WPDiscovery* createSubJobDiscovery() { return nullptr; }
