#pragma once
// Creation functions of the node types compiled into the library, registered from the
// registrar's built-in table. Each gives a new object or null.
#include <kowf/wp_plugin.h>

WPDiscovery* createForkDiscovery();
WPDiscovery* createForkLoopDiscovery();
WPDiscovery* createEventSinkDiscovery();
WPDiscovery* createGlobalVariableDiscovery();
WPNode* createSubJobNode();
WPDiscovery* createSubJobDiscovery();
WPDiscovery* createTerminateDiscovery();
WPNode* createWorkTablePublisherNode();
WPDiscovery* createWorkTablePublisherDiscovery();
WPNode* createWorkTableAppenderNode();
WPDiscovery* createWorkTableAppenderDiscovery();
WPDiscovery* createGlobalVariableMultiDiscovery();
