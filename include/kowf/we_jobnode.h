#pragma once
// A node of a process job: its type and unique name, behaviours, breakpoints, default
// values and input mappings, property set, its place in the job graph (containment and
// links), its execution instances and its discovery.
#include <kocore/ko_api.h>
#include <kocore/kob_string.h>

#include <kowf/we_callctx.h>

class WEJobNodeDefaultValue;
class WEJobNodeMapping;
class WEExecNode;
class WEExecNodeStateCB;
class WEExecNodeLogCB;
class WEExecNodeStatusCB;
class WEExecNodeVariableCB;
class WEExecNodeCheckPointCB;
class WECursor;
class PropertySet;

// Nodes are made, found and deleted through their job; whatever a node hands out is
// borrowed and valid while the node keeps it.
//
// Two ways in, as with the job. Reads, the behaviours, the callbacks and the discovery
// slots hold the job lock and work while a run is under way. Edits of the definition
// (default values, mappings, links, containment, checkNesting, resetNode, discoverNode)
// take the job's busy token: while a run or another edit holds it they fail at once with
// message 1624 and change nothing.
//
// The graph. A "FORK" or "FORKLOOP" node is a container of child nodes (a "FORKLOOP" holds
// at most one); the job's root node "__TLF" is the container at the top. Links lead from
// a node to its subnodes, each through an output slot; a chain of linked nodes is a group,
// and only one node of a group, its entry node, is a child of the container. Another node
// passed to an operation must belong to the same job.
//
// Unless it says otherwise an operation gives true on success and false on failure with
// the text in ctx; int* and other out-parameters may be null when not wanted.
// The slot order is a binary contract with hosts, plugins and the C layer: never reorder.
class KO_API WEJobNode {
 public:
  // 0.
  virtual KobString getName() = 0;
  // 1.
  virtual KobString getType() = 0;
  // 2. Non-zero: a run moves past the node without running it.
  virtual bool setSkipExec(WECallCtx* ctx, int skip) = 0;
  // 3.
  virtual bool getSkipExec(WECallCtx* ctx, int* out) = 0;
  // 4. Bit 0 stops a single-stepping run at the node; bit 1 ends the flow when the node
  // completes.
  virtual bool setBreakpointFlags(WECallCtx* ctx, int flags) = 0;
  // 5.
  virtual bool getBreakpointFlags(WECallCtx* ctx, int* out) = 0;
  // 6.
  virtual bool getDefaultValueCount(WECallCtx* ctx, int* out) = 0;
  // 7. Null, without a message, when there is none.
  virtual WEJobNodeDefaultValue* getDefaultValue(WECallCtx* ctx, const KobString& name) = 0;
  // 8. Null past the end.
  virtual WEJobNodeDefaultValue* getDefaultValueAt(WECallCtx* ctx, int index) = 0;
  // 9. A new text value (type 0) of that name; one already there is replaced, and the
  // new one goes to the end. Edit.
  virtual WEJobNodeDefaultValue* addDefaultValue(WECallCtx* ctx, const KobString& name) = 0;
  // 10. True also when there is none. Edit.
  virtual bool deleteDefaultValue(WECallCtx* ctx, const KobString& name) = 0;
  // 11. True also past the end. Edit.
  virtual bool deleteDefaultValueAt(WECallCtx* ctx, int index) = 0;
  // 12.
  virtual bool getMappingCount(WECallCtx* ctx, int* out) = 0;
  // 13. Null past the end.
  virtual WEJobNodeMapping* getMappingAt(WECallCtx* ctx, int index) = 0;
  // 14. By target input name; null, without a message, when there is none.
  virtual WEJobNodeMapping* getMapping(WECallCtx* ctx, const KobString& target) = 0;
  // 15. A new mapping (type 0) feeding the input target; one already there is replaced.
  // Edit.
  virtual WEJobNodeMapping* addMapping(WECallCtx* ctx, const KobString& target) = 0;
  // 16. True also past the end. Edit.
  virtual bool deleteMappingAt(WECallCtx* ctx, int index) = 0;
  // 17. True also when there is none. Edit.
  virtual bool deleteMapping(WECallCtx* ctx, const KobString& target) = 0;
  // 18. Whether other may be fed from this node: false (1630) when the way there passes
  // into a "FORKLOOP" or a container's children from above, or other sits inside a
  // "FORKLOOP". A null other is allowed. Edit.
  virtual bool checkNesting(WECallCtx* ctx, WEJobNode* other) = 0;
  // 19. The container is the root node (false for the root itself).
  virtual bool isTopLevel() = 0;
  // 20. The container, or null.
  virtual WEJobNode* getParent(WECallCtx* ctx) = 0;
  // 21. The node of this node's chain of predecessors that sits in a container, or null.
  virtual WEJobNode* findEntryNode(WECallCtx* ctx) = 0;
  // 22. Nodes that link to this one.
  virtual bool getPreviousCount(WECallCtx* ctx, int* out) = 0;
  // 23. Null with 1420 out of range.
  virtual WEJobNode* getPreviousAt(WECallCtx* ctx, int index) = 0;
  // 24. Outgoing links.
  virtual bool getSubnodeCount(WECallCtx* ctx, int* out) = 0;
  // 25. The linked node and, into *slot, its output slot; null with 1420 out of range.
  virtual WEJobNode* getSubnodeAt(WECallCtx* ctx, int index, int* slot) = 0;
  // 26. Links this node to other through the slot after the highest in use (0 for the
  // first link); *index receives the link's position, -1 on failure. Refused from the
  // root node (1631), for a pair already linked (1632) and between groups that sit in
  // different containers (1633). Edit.
  virtual bool addSubnode(WECallCtx* ctx, WEJobNode* other, int* index) = 0;
  // 27. Out of range: 1420. Edit.
  virtual bool setSubnodeSlot(WECallCtx* ctx, int index, int slot) = 0;
  // 28. Removes the link to other both ways; *count receives the links left. Edit.
  virtual bool removeSubnode(WECallCtx* ctx, WEJobNode* other, int* count) = 0;
  // 29. Out of range: 1420. Edit.
  virtual bool removeSubnodeAt(WECallCtx* ctx, int index, int* count) = 0;
  // 30. Whether this node and other may be linked (1633 when not).
  virtual bool checkLinkable(WECallCtx* ctx, WEJobNode* other) = 0;
  // 31.
  virtual bool getChildCount(WECallCtx* ctx, int* out) = 0;
  // 32. Null with 1420 out of range.
  virtual WEJobNode* getChildAt(WECallCtx* ctx, int index) = 0;
  // 33. Makes other a child of this container; *index receives its position, -1 on
  // failure. Refused as canAddChild refuses, and for a node already a child (1634). Edit.
  virtual bool addChild(WECallCtx* ctx, WEJobNode* other, int* index) = 0;
  // 34. Takes other out of this container; *count receives the children left. A node
  // that is not a child of this container is left as it is. Edit.
  virtual bool removeChild(WECallCtx* ctx, WEJobNode* other, int* count) = 0;
  // 35. Out of range: 1420. Edit.
  virtual bool removeChildAt(WECallCtx* ctx, int index, int* count) = 0;
  // 36. Whether other may become a child: this node must be a container (1635), other in
  // no container (1634), a "FORKLOOP" still empty (1636), and other's group in no
  // container (1633).
  virtual bool canAddChild(WECallCtx* ctx, WEJobNode* other) = 0;
  // 37. Execution instances made so far.
  virtual bool getExecNodeCount(WECallCtx* ctx, int* out) = 0;
  // 38. Instances the execution last asked for.
  virtual bool getRequiredExecNodeCount(WECallCtx* ctx, int* out) = 0;
  // 39. The instance at index (null with 1420 past the end); a negative index makes the
  // job's execution and instance 0 when missing and gives instance 0.
  virtual WEExecNode* getExecNode(WECallCtx* ctx, int index) = 0;
  // 40. The node's property set; not locked.
  virtual PropertySet* getPropertySet(WECallCtx* ctx) = 0;
  // 41. 0 the job's applies, 1 a failure ends the run, 2 the flow moves on, 3 the flow
  // stops there. Any value is stored.
  virtual bool setErrorBehavior(WECallCtx* ctx, int behavior) = 0;
  // 42.
  virtual bool getErrorBehavior(WECallCtx* ctx, int* out) = 0;
  // 43. Any value is stored.
  virtual bool setMapFailBehavior(WECallCtx* ctx, int behavior) = 0;
  // 44.
  virtual bool getMapFailBehavior(WECallCtx* ctx, int* out) = 0;
  // 45. 0 the engine's, 1 thread pool, 2 separate process. Any value is stored.
  virtual bool setWorkType(WECallCtx* ctx, int type) = 0;
  // 46.
  virtual bool getWorkType(WECallCtx* ctx, int* out) = 0;
  // 47-51. Host callbacks, not owned (null allowed); they reach the execution instances
  // prepared after the call.
  virtual bool setStateCallback(WECallCtx* ctx, WEExecNodeStateCB* callback) = 0;
  virtual bool setLogCallback(WECallCtx* ctx, WEExecNodeLogCB* callback) = 0;
  virtual bool setStatusCallback(WECallCtx* ctx, WEExecNodeStatusCB* callback) = 0;
  virtual bool setVariableCallback(WECallCtx* ctx, WEExecNodeVariableCB* callback) = 0;
  virtual bool setCheckPointCallback(WECallCtx* ctx, WEExecNodeCheckPointCB* callback) = 0;
  // 52. *out := the entry node of this node's group (this node when it sits in a
  // container), or null; true.
  virtual bool findGroupEntry(WECallCtx* ctx, WEJobNode** out) = 0;
  // 53. Opens the discovery table id of the node's type: 1 opened, 2 not offered, 0
  // failure.
  virtual int initDiscovery(WECallCtx* ctx, const KobString& id) = 0;
  // 54. The variable requirements of the node; the caller releases the cursor.
  virtual WECursor* getRequirements(WECallCtx* ctx) = 0;
  // 55. A parameter for the next fill of the open table; true.
  virtual bool setDiscoveryParameter(WECallCtx* ctx, const KobString& name, const KobString& value) = 0;
  // 56. The open table; *failed tells whether it could be filled. The caller releases the
  // cursor.
  virtual WECursor* executeDiscovery(WECallCtx* ctx, bool* failed) = 0;
  // 57. Resets the node in the job's execution (1612 before there is one). Edit.
  virtual bool resetNode(WECallCtx* ctx) = 0;
  // 58. The node's bean document. Edit.
  virtual bool discoverNode(WECallCtx* ctx, KobString& out) = 0;
  // 59. Only the job destroys its nodes.
 protected:
  virtual ~WEJobNode() = default;
};
