// Stand-ins for the built-in node types until their objects exist: every creation gives
// null, which the registrar passes on as "no object" without a failure of its own.
#include "builtin_types.h"

WPDiscovery* createForkDiscovery() { return nullptr; }
WPDiscovery* createForkLoopDiscovery() { return nullptr; }
WPDiscovery* createEventSinkDiscovery() { return nullptr; }
WPDiscovery* createGlobalVariableDiscovery() { return nullptr; }
WPNode* createSubJobNode() { return nullptr; }
WPDiscovery* createSubJobDiscovery() { return nullptr; }
WPDiscovery* createTerminateDiscovery() { return nullptr; }
WPNode* createWorkTablePublisherNode() { return nullptr; }
WPDiscovery* createWorkTablePublisherDiscovery() { return nullptr; }
WPNode* createWorkTableAppenderNode() { return nullptr; }
WPDiscovery* createWorkTableAppenderDiscovery() { return nullptr; }
WPDiscovery* createGlobalVariableMultiDiscovery() { return nullptr; }
