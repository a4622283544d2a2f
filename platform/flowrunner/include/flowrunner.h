#pragma once
// flowrunner: runs a node type's node object in a separate node-host process. The parent
// side (NodeExecProcess), the node host's frame loop (nodeHostServe) and the frame
// protocol between them, over an anonymous socket pair: nothing listens.
#include <flowrunner/frame.h>
#include <flowrunner/node_exec_process.h>
#include <flowrunner/node_host.h>
