#pragma once
// Creation functions of the node types compiled into the library, registered from the
// registrar's built-in table. Each gives a new object or null.
#include <kowf/wp_plugin.h>

// Discovery objects of the kinds the engine runs itself (plugin_fork.cpp, ...).
WPDiscovery* createForkDiscovery();
WPDiscovery* createForkLoopDiscovery();
WPDiscovery* createEventSinkDiscovery();
WPDiscovery* createGlobalVariableDiscovery();
WPDiscovery* createGlobalVariableMultiDiscovery();
WPDiscovery* createTerminateDiscovery();

// The plugin node types compiled in.
WPNode* createSubJobNode();
WPDiscovery* createSubJobDiscovery();

// The work-table nodes (plugin_wtpublisher.cpp, plugin_wtappender.cpp).
WPNode* createWorkTablePublisherNode();
WPDiscovery* createWorkTablePublisherDiscovery();
WPNode* createWorkTableAppenderNode();
WPDiscovery* createWorkTableAppenderDiscovery();
