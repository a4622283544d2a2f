#pragma once
// One node of a process job and the job graph it is part of.
//
// Bodies by topic: impl_we_jobnode.cpp (life cycle, properties, behaviours, default
// values and mappings, copyFrom), impl_we_jobnode_graph.cpp (links, containment, the
// graph walks, the host-reuse marks), impl_we_jobnode_discovery.cpp (discovery slots),
// impl_we_jobnode_exec.cpp (execution instances and resetNode).
#include <cstdint>
#include <map>
#include <vector>

#include <flowcommon.h>
#include <kocore.h>
#include <kotrace.h>
#include <kowf/multi_container.h>
#include <kowf/we_callctx.h>
#include <kowf/we_jobnode.h>

#include "impl_wp_discoverynode.h"

class WEJobImpl;
class WEExecNodeImpl;
class WEExecImpl;
class WPDiscovery;
class ImplWEJobNodeDefaultValue;
class ImplWEJobNodeMapping;
class WEJobNodeImpl;
struct NodeTypeInfo;

// One outgoing link and the output slot it belongs to.
struct SubnodeLink {
  WEJobNodeImpl* node;
  int slot;
};

// Locking. Read slots hold the job lock; edit slots take the job's busy token and then
// the job lock (JobEditGuard). Code that already holds either calls the unguarded bodies
// (the ones without a WEJobNode slot), never a slot of a node of the same job from inside
// an edit: a token slot fails with 1624 there.
//
// Invariants (kept by the bodies here; the job relies on them when it removes a node):
// - n is in c->children exactly when n->container == c;
// - m is in n->previous exactly when one SubnodeLink of m names n (one link per pair);
// - only "FORK" and "FORKLOOP" nodes have children, a "FORKLOOP" at most one;
// - the root node has no outgoing link; every node linked or contained is of this job.
class WEJobNodeImpl final : public WEJobNode {
 public:
  // Catalog messages reported by the node (source impl_we_jobnode), and their lines.
  static constexpr int kMsgRange = 1420;         // index out of range
  static constexpr int kMsgNoMemory = 1585;      // {1}: what could not be made
  static constexpr int kMsgNoExec = 1612;        // the job has no execution yet
  static constexpr int kMsgNoDiscovery = 1629;   // no discovery table is open
  static constexpr int kMsgNesting = 1630;       // the flow would enter a loop or a container
  static constexpr int kMsgLinkFromRoot = 1631;  // the root node takes no links
  static constexpr int kMsgLinkExists = 1632;    // the pair is already linked
  static constexpr int kMsgGroups = 1633;        // the groups sit in different containers
  static constexpr int kMsgInContainer = 1634;   // already a child / already in a container
  static constexpr int kMsgNotContainer = 1635;  // not a "FORK" or "FORKLOOP"
  static constexpr int kMsgLoopFull = 1636;      // the "FORKLOOP" has its child

  static constexpr const char* kTypeFork = "FORK";
  static constexpr const char* kTypeForkLoop = "FORKLOOP";

  // A node of job with its type and name; everything else empty. The job enters it in
  // its node list (or keeps it as its root). propertySet is null only when the platform
  // could not make one; the job checks that where it matters.
  WEJobNodeImpl(WEJobImpl* job, const KobString& type, const KobString& name);
  // Destroys what the node owns (default values, mappings, property set, discovery
  // objects, execution instances); touches no other node: the job unlinks it first.
  ~WEJobNodeImpl() override;
  WEJobNodeImpl(const WEJobNodeImpl&) = delete;
  WEJobNodeImpl& operator=(const WEJobNodeImpl&) = delete;

  // ---- WEJobNode, in slot order
  KobString getName() override;
  KobString getType() override;
  bool setSkipExec(WECallCtx* ctx, int skip) override;
  bool getSkipExec(WECallCtx* ctx, int* out) override;
  bool setBreakpointFlags(WECallCtx* ctx, int flags) override;
  bool getBreakpointFlags(WECallCtx* ctx, int* out) override;
  bool getDefaultValueCount(WECallCtx* ctx, int* out) override;
  WEJobNodeDefaultValue* getDefaultValue(WECallCtx* ctx, const KobString& name) override;
  WEJobNodeDefaultValue* getDefaultValueAt(WECallCtx* ctx, int index) override;
  WEJobNodeDefaultValue* addDefaultValue(WECallCtx* ctx, const KobString& name) override;
  bool deleteDefaultValue(WECallCtx* ctx, const KobString& name) override;
  bool deleteDefaultValueAt(WECallCtx* ctx, int index) override;
  bool getMappingCount(WECallCtx* ctx, int* out) override;
  WEJobNodeMapping* getMappingAt(WECallCtx* ctx, int index) override;
  WEJobNodeMapping* getMapping(WECallCtx* ctx, const KobString& target) override;
  WEJobNodeMapping* addMapping(WECallCtx* ctx, const KobString& target) override;
  bool deleteMappingAt(WECallCtx* ctx, int index) override;
  bool deleteMapping(WECallCtx* ctx, const KobString& target) override;
  bool checkNesting(WECallCtx* ctx, WEJobNode* other) override;
  bool isTopLevel() override;
  WEJobNode* getParent(WECallCtx* ctx) override;
  WEJobNode* findEntryNode(WECallCtx* ctx) override;
  bool getPreviousCount(WECallCtx* ctx, int* out) override;
  WEJobNode* getPreviousAt(WECallCtx* ctx, int index) override;
  bool getSubnodeCount(WECallCtx* ctx, int* out) override;
  WEJobNode* getSubnodeAt(WECallCtx* ctx, int index, int* slot) override;
  bool addSubnode(WECallCtx* ctx, WEJobNode* other, int* index) override;
  bool setSubnodeSlot(WECallCtx* ctx, int index, int slot) override;
  bool removeSubnode(WECallCtx* ctx, WEJobNode* other, int* count) override;
  bool removeSubnodeAt(WECallCtx* ctx, int index, int* count) override;
  bool checkLinkable(WECallCtx* ctx, WEJobNode* other) override;
  bool getChildCount(WECallCtx* ctx, int* out) override;
  WEJobNode* getChildAt(WECallCtx* ctx, int index) override;
  bool addChild(WECallCtx* ctx, WEJobNode* other, int* index) override;
  bool removeChild(WECallCtx* ctx, WEJobNode* other, int* count) override;
  bool removeChildAt(WECallCtx* ctx, int index, int* count) override;
  bool canAddChild(WECallCtx* ctx, WEJobNode* other) override;
  bool getExecNodeCount(WECallCtx* ctx, int* out) override;
  bool getRequiredExecNodeCount(WECallCtx* ctx, int* out) override;
  WEExecNode* getExecNode(WECallCtx* ctx, int index) override;
  PropertySet* getPropertySet(WECallCtx* ctx) override;
  bool setErrorBehavior(WECallCtx* ctx, int behavior) override;
  bool getErrorBehavior(WECallCtx* ctx, int* out) override;
  bool setMapFailBehavior(WECallCtx* ctx, int behavior) override;
  bool getMapFailBehavior(WECallCtx* ctx, int* out) override;
  bool setWorkType(WECallCtx* ctx, int type) override;
  bool getWorkType(WECallCtx* ctx, int* out) override;
  bool setStateCallback(WECallCtx* ctx, WEExecNodeStateCB* callback) override;
  bool setLogCallback(WECallCtx* ctx, WEExecNodeLogCB* callback) override;
  bool setStatusCallback(WECallCtx* ctx, WEExecNodeStatusCB* callback) override;
  bool setVariableCallback(WECallCtx* ctx, WEExecNodeVariableCB* callback) override;
  bool setCheckPointCallback(WECallCtx* ctx, WEExecNodeCheckPointCB* callback) override;
  bool findGroupEntry(WECallCtx* ctx, WEJobNode** out) override;
  int initDiscovery(WECallCtx* ctx, const KobString& id) override;
  WECursor* getRequirements(WECallCtx* ctx) override;
  bool setDiscoveryParameter(WECallCtx* ctx, const KobString& name, const KobString& value) override;
  WECursor* executeDiscovery(WECallCtx* ctx, bool* failed) override;
  bool resetNode(WECallCtx* ctx) override;
  bool discoverNode(WECallCtx* ctx, KobString& out) override;

  // ---- Unguarded: the caller holds the job lock or the busy token

  KobString getNameNoLock() const { return name; }
  KobString getTypeNoLock() const { return type; }
  // The job (paste, sync) renames a node while it re-enters it in its index.
  void setNameNoLock(const KobString& newName) { name = newName; }
  // "<run name>[<node name>]": the start of the node's log lines.
  KobString logPrefix() const;
  bool isContainerType() const;
  bool isForkLoop() const;

  // The contents of other, for a copy between jobs: type, skip flag, behaviours, work
  // type, default values, mappings and properties; the name, breakpoints, place in the
  // graph, instances and callbacks stay. Discovery objects are dropped when the type
  // changes. False when memory ran out part-way (what was copied stays). Takes other's
  // job lock to read its type, then reads the rest unguarded: the caller keeps other's
  // job from changing.
  bool copyFrom(WEJobNodeImpl* other);

  // Links and containment, without checks of the rules (the slots check them first).
  // Appends {other, slot after the highest} both ways; the new link's position.
  int appendLink(WEJobNodeImpl* other);
  // Removes the first link to other both ways; false (and the assertions) when missing.
  bool unlinkSubnode(WEJobNodeImpl* other);
  // Appends other to the children and sets its container.
  void attachChild(WEJobNodeImpl* other);
  // Clears other's container when it is this node and removes it from the children;
  // nothing when other is not a child of this node.
  void detachChild(WEJobNodeImpl* other);

  // The graph walks. Each starts a fresh walk (job->clearVisitMarks/clearReachMarks)
  // unless it says "Impl", which continues one: marks carry no meaning between walks.
  // Iterative: any depth of chain is fine.
  WEJobNodeImpl* findEntryNodeImpl();   // visit mark
  WEJobNodeImpl* findGroupEntryImpl();  // reach mark, and visit through findEntryNodeImpl
  // 0 target not found, else the mode of the first way to it (1, or 2 through a
  // "FORKLOOP" or into a container's children from above). Visit mark.
  int searchGraph(WEJobNodeImpl* target, int mode, bool viaLink);
  bool reachesNode(WEJobNodeImpl* target);  // reach mark
  // Whether a container enclosing this node lies on a cycle of links. Fresh walks.
  bool containerInLoop();
  // hostReuseMark := 1 when the node can run again within one run (it, or a container
  // around it, lies on a cycle of links), else 0. Walks the graph: O(N + E).
  void computeLoopFlag();
  // computeLoopFlag for every node of the job in one pass, O(N + E) in all, with the
  // same answers; the root node's mark := 0.
  static void computeLoopFlags(WEJobImpl* job);

  // Walk marks: a node counts as marked when its mark equals the job's generation.
  bool isVisited() const;
  void markVisited();
  bool isReached() const;
  void markReached();

  // Execution instances (impl_we_jobnode_exec.cpp). Destroys every instance and empties
  // the list.
  void destroyExecNodes();
  // At least count instances of execution (new ones idle, with this node's callbacks and
  // work type); existing ones are left alone and the list never shrinks. False with the
  // reason in ctx when an instance cannot be made. Caller holds the job lock.
  bool ensureExecNodes(WEExecImpl* execution, WECallCtx* ctx, int count);
  // Releases the cached discovery objects, and the current one when it was not kept
  // (impl_we_jobnode_discovery.cpp).
  void dropDiscoveryObjects();

  // Constant after construction ----------------------------------------------------------
  Logger* logger = nullptr;  // "KO.WorkFlow.JobNode"; never released

  // Guarded by the job lock; edits also hold the busy token -------------------------------
  int errorBehavior = 0;
  int mapFailBehavior = 0;
  int workType = 0;
  std::vector<KobString> temporaryTables;  // work tables of the current discovery call
  WEJobImpl* job = nullptr;                // the owner; not owned
  KobString name;
  KobString type;
  int skipExec = 0;
  int breakpointFlags = 0;
  WEJobNodeImpl* container = nullptr;
  std::vector<WEJobNodeImpl*> children;        // not owned
  std::vector<WEJobNodeImpl*> previous;        // nodes linking here, in link order; not owned
  std::vector<SubnodeLink> subnodes;           // outgoing links in the order made
  uint64_t visitMark = 0;                      // generation of the job's visit walks
  uint64_t reachMark = 0;                      // generation of the job's reach walks
  uint8_t hostReuseMark = 0;                   // computed before every run
  int requiredExecNodeCount = 0;               // written by the execution
  std::vector<WEExecNodeImpl*> execNodes;      // index = instance number; owned
  WEExecNodeStateCB* stateCallback = nullptr;  // the five host callbacks; not owned
  WEExecNodeLogCB* logCallback = nullptr;
  WEExecNodeStatusCB* statusCallback = nullptr;
  WEExecNodeVariableCB* variableCallback = nullptr;
  WEExecNodeCheckPointCB* checkPointCallback = nullptr;
  multi_container<KobString, ImplWEJobNodeDefaultValue*> defaultValues;  // by name; owned
  multi_container<KobString, ImplWEJobNodeMapping*> mappings;            // by target; owned
  PropertySet* propertySet = nullptr;                                    // owned; not locked
  std::map<KobString, WPDiscovery*> discoveryCache;                      // by discovery id; owned
  WPDiscovery* currentDiscovery = nullptr;
  KobString currentDiscoveryId;

  // ---- Discovery (impl_we_jobnode_discovery.cpp, impl_we_jobnode_bean.cpp). Each takes
  // the job lock itself (it is recursive).
  //
  // The node's inputs as a discovery object sees them: default values, then mappings (a
  // mapping replaces a default value of its target in place), and a copy of the job
  // inputs, into discoveryNode. Inline tables and table mappings become work tables named
  // in temporaryTables until releaseTemporaryInputs drops them. False with ctx's reason.
  bool resolveInputs(WECallCtx* ctx);
  void releaseTemporaryInputs();
  // Appends the bean of this node (info null) or of the node type info (this node then
  // being a scratch node of that type) to out; the node type document uses the latter.
  // False with the reason in ctx.
  bool discoverNode_IN(KobString& out, WECallCtx* ctx, const NodeTypeInfo* info);
  // Appends the property of one discovery table (the requirements for an empty id) to
  // out. A table the type does not offer or cannot fill is left out and is no failure;
  // false (out then null) only when the text cannot grow or a slot is not a number.
  bool discoverId(WECallCtx* ctx, const KobString& id, const KobString& parameterName, const KobString& parameterValue,
                  DiscoveredNames& writtenNames, KobString& out);

  // Guarded by the job lock --------------------------------------------------------------
  WPDiscoveryNodeImpl discoveryNode;  // what the node's discovery objects see of it

  // Scratch of the side walks of checkLinkable (impl_we_jobnode_graph.cpp): process-wide
  // generations, so that two walks can run side by side without touching the job's.
  uint64_t probeVisit[2] = {0, 0};
  uint64_t probeReach[2] = {0, 0};
  // Scratch of computeLoopFlags: the node's position in that pass.
  size_t passIndex = 0;

  // checkNesting's rule for a node of this job, for callers that already hold the job lock.
  bool checkNestingNoLock(WECallCtx* ctx, WEJobNodeImpl* target);

 private:
  // Destroys every default value and mapping and empties both containers.
  void destroyDefaultValuesAndMappings();
  // The node behind another node of this job, or null with a clear text in ctx (null
  // pointer, or a node of another job).
  WEJobNodeImpl* ownNode(WECallCtx* ctx, WEJobNode* other);
  // Slot bodies without their guard, for slots that call each other.
  bool checkLinkableNoLock(WECallCtx* ctx, WEJobNodeImpl* other);
  bool canAddChildNoLock(WECallCtx* ctx, WEJobNodeImpl* other);
  bool removeSubnodeNoLock(WECallCtx* ctx, WEJobNodeImpl* other, int* count);
  bool removeChildNoLock(WEJobNodeImpl* other, int* count);
};

// Fails ctx with a catalog message of the node (source impl_we_jobnode); false, so that a
// body can end with `return nodeFail(ctx, ...)`.
bool nodeFail(WECallCtx* ctx, int number, int line, std::initializer_list<KobMsgArg> args = {});
