#pragma once
// The job object: the hub of the job model. Host calls, the job nodes and everything an
// execution does to the job's definition go through it.
//
// Bodies by topic: impl_we_job.cpp (life cycle, admission, identity, behaviours, counts,
// marks), impl_we_job_nodes.cpp (nodes), impl_we_job_resources.cpp (resources),
// impl_we_job_vars.cpp (job inputs, default values, variable definitions),
// impl_we_job_edits.cpp (node removal, copy and merge of jobs, resource types),
// impl_we_job_nodexml.cpp (the node document), impl_we_job_paste.cpp (paste and sync,
// whose work is in impl_we_jobfragment.cpp), impl_we_job_lineage.cpp (lineage),
// impl_we_job_subjobs.cpp (the registry of running sub-jobs).
#include <atomic>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include <flowcommon.h>
#include <kocore.h>
#include <kosync.h>
#include <kotables.h>
#include <kowf/multi_container.h>
#include <kowf/we_callctx.h>
#include <kowf/we_job.h>

class WEEngineImpl;
class WEJobNodeImpl;
class WEResourceImpl;
class WEExecImpl;
class WEExecNodeImpl;
class WEJobVariableDefinitionImpl;
class ImplWEJobDefaultValue;
class KoResourceManager;
class LineageObjectFactory;
class LineageGraph;

// Passes one lineage row (the cursor's current row) of its resource type on to the
// resource manager's link operation for it.
using LineageHandler = void (*)(KoResourceManager* manager, LineageObjectFactory* factory, LineageGraph* graph,
                                const KobString& type, WECursor* cursor);

// Locking. The job lock is recursive and is held by every read slot, by the run thread
// except while it waits, and by every edit while it changes the definition. The busy token
// admits one edit (or one run) at a time without waiting; an edit takes the token first,
// then the job lock (JobEditGuard), so a read on another thread never sees a half-made
// change. Lock order: job lock, sub-job lock, the execution's locks; the engine lock is
// innermost and held only for reference counts.
//
// Code that already holds the job lock or the token calls the unguarded bodies below
// (createNode, findNode, ...), never the interface slots of the same job: a slot that
// takes the token fails with 1624 from inside another edit.
class WEJobImpl final : public WEJob {
 public:
  // Catalog messages reported by the job, and the lines they name.
  static constexpr int kMsgTokenInit = 1600;       // busy token cannot be initialised
  static constexpr int kMsgNoMemory = 1585;        // {1}: what could not be made
  static constexpr int kMsgBusy = 1624;            // the busy token is held elsewhere
  static constexpr int kMsgNoNode = 1625;          // no such node
  static constexpr int kMsgNodeExists = 1626;      // {1}: the node name already used
  static constexpr int kMsgRootNode = 1627;        // the root node cannot be removed
  static constexpr int kMsgResourceExists = 1509;  // the resource id already used
  static constexpr int kMsgNoSubJob = 1628;        // {1}: the node name

  // Run name of a job that is not running as a sub-job.
  static constexpr const char* kRootRunName = "[ROOT]";
  // Name and type of every job's root node.
  static constexpr const char* kRootNodeName = "__TLF";
  static constexpr const char* kRootNodeType = "FORK";

  // An empty job with a reference count of 1 and no locks, pool, token or engine yet.
  // Follow with init(); a job whose init() failed (or never ran) is deleted directly,
  // one in use only through release().
  WEJobImpl();
  ~WEJobImpl();
  WEJobImpl(const WEJobImpl&) = delete;
  WEJobImpl& operator=(const WEJobImpl&) = delete;

  // Takes a reference on the engine (when given), makes the token, both locks and the run
  // pool, a new UUID id, the root node, the work-table manager and the run name "[ROOT]".
  // On failure everything made here is undone, the engine reference given back, and the
  // reason is in ctx.
  bool init(WEEngineImpl* engine, WECallCtx* ctx);

  // ---- WEJob, in slot order
  void release() override;
  bool getId(WECallCtx* ctx, KobString& out) override;
  bool setId(WECallCtx* ctx, KobString& out, const KobString& id) override;
  bool pasteXml(WECallCtx* ctx, const KobString& xml, WECursor** renames) override;
  bool pasteJob(WECallCtx* ctx, WEJob* source, WECursor** renames) override;
  bool getNodeCount(WECallCtx* ctx, int* count) override;
  WEJobNode* getNode(WECallCtx* ctx, const KobString& name) override;
  WEJobNode* getNodeAt(WECallCtx* ctx, int index) override;
  WEJobNode* addNode(WECallCtx* ctx, const KobString& type, const KobString& name) override;
  bool deleteNode(WECallCtx* ctx, const KobString& name) override;
  bool deleteNodeAt(WECallCtx* ctx, int index) override;
  bool getResourceCount(WECallCtx* ctx, int* count) override;
  WEResource* getResource(WECallCtx* ctx, const KobString& id) override;
  WEResource* getResourceAt(WECallCtx* ctx, int index) override;
  WEResource* addResource(WECallCtx* ctx, const KobString& type, const KobString& id) override;
  bool deleteResource(WECallCtx* ctx, const KobString& id) override;
  bool deleteResourceAt(WECallCtx* ctx, int index) override;
  WEJobNode* getRootNode(WECallCtx* ctx) override;
  WEExec* getExec(WECallCtx* ctx) override;
  PropertySet* getPropertySet(WECallCtx* ctx) override;
  bool getXml(WECallCtx* ctx, KobString& out) override;
  bool saveToFile(WECallCtx* ctx, const KobString& path) override;
  bool getStateFilesCursor(WECallCtx* ctx, const KobString& folder, WECursor** out) override;
  bool deleteStateFile(WECallCtx* ctx, const KobString& path) override;
  bool getVariableDefinitionCount(WECallCtx* ctx, int* count) override;
  WEJobVariableDefinition* getVariableDefinition(WECallCtx* ctx, const KobString& name) override;
  WEJobVariableDefinition* getVariableDefinitionAt(WECallCtx* ctx, int index) override;
  WEJobVariableDefinition* addVariableDefinition(WECallCtx* ctx, const KobString& name) override;
  bool deleteVariableDefinition(WECallCtx* ctx, const KobString& name) override;
  bool deleteVariableDefinitionAt(WECallCtx* ctx, int index) override;
  bool setErrorBehavior(WECallCtx* ctx, int behavior) override;
  bool getErrorBehavior(WECallCtx* ctx, int* out) override;
  bool setMapFailBehavior(WECallCtx* ctx, int behavior) override;
  bool getMapFailBehavior(WECallCtx* ctx, int* out) override;
  bool syncFromXml(WECallCtx* ctx, const KobString& xml) override;
  bool syncFromJob(WECallCtx* ctx, WEJob* source) override;
  bool setJobInput(WECallCtx* ctx, const KobString& name, const KobString& value) override;
  bool getJobInput(WECallCtx* ctx, const KobString& name, KobString& out) override;
  bool getJobInputCount(WECallCtx* ctx, int* count) override;
  bool getJobInputAt(WECallCtx* ctx, int index, KobString& name, KobString& value) override;
  WEJob* getSubJob(WECallCtx* ctx, const KobString& nodeName, int instance) override;
  bool getDefaultValueCount(WECallCtx* ctx, int* count) override;
  WEJobDefaultValue* getDefaultValue(WECallCtx* ctx, const KobString& name) override;
  WEJobDefaultValue* getDefaultValueAt(WECallCtx* ctx, int index) override;
  WEJobDefaultValue* addDefaultValue(WECallCtx* ctx, const KobString& name) override;
  bool deleteDefaultValue(WECallCtx* ctx, const KobString& name) override;
  bool deleteDefaultValueAt(WECallCtx* ctx, int index) override;
  bool exportLineage(WECallCtx* ctx, const KobString& jobPath, KobString& out) override;
  bool getLineageCursor(WECallCtx* ctx, WECursor** out) override;
  bool readNodeXml(WECallCtx* ctx, const KobString& xml, WEJobNode** node) override;
  void setContextObject(const KobString& name, void* object) override;

  // ---- Reference count and admission

  // One more reference (a run, a sub-job lookup), counted under the engine lock.
  void addReference();
  // The current count; for tests and diagnostics.
  int getRefCount() const { return refCount.load(); }

  // Takes the busy token: true when the caller is admitted; otherwise false at once with
  // message 1624 in ctx. An admitted caller gives it back with endEdit(), on any thread
  // (a run takes it on the host's thread and gives it back on the run thread). Prefer the
  // guards below; a run calls these directly.
  bool beginEdit(WECallCtx* ctx);
  void endEdit();

  // ---- Used inside the system (no guard of their own unless stated)

  // A copy of the run name: "[ROOT]", a sub-job's run name while it is registered, null
  // after it is unregistered. Safe from any thread.
  KobString getRunName() const;
  void setRunName(const KobString& name);

  // The execution, made and initialised on first use; null with the reason in ctx when it
  // cannot be made, and a later call tries again. Caller holds the job lock or the token.
  WEExecImpl* ensureExec(WECallCtx* ctx);
  // A new execution in place of the one held (destroyed first), for a sub-job's run,
  // which starts from an execution made from the job inputs handed to it. Caller holds
  // the token and the job lock.
  WEExecImpl* renewExec(WECallCtx* ctx);

  // Rows NODE_ID, EXEC_ID, NAME, VALUE of the status values of every execution instance of
  // every node; the caller releases it. Null with message 1585 when it cannot be made.
  // Caller holds the job lock.
  WECursor* getAllStatusCursor(WECallCtx* ctx, bool clear);

  // Before a run, on the run thread with the job lock held: with keepNodeObjects (run
  // flag 0x1) every node and the root are marked for reuse of their node objects;
  // otherwise each node computes whether it can run again within the run.
  void markHostReuse(bool keepNodeObjects);

  // Starts a new graph walk that uses the visit (respectively reach) mark: every node,
  // the root included, counts as unmarked afterwards. A node is marked when its mark
  // equals the job's current generation, so starting a walk costs nothing per node.
  // Caller holds the job lock or the token.
  void clearVisitMarks() { ++visitGeneration; }
  void clearReachMarks() { ++reachGeneration; }

  // ---- Sub-jobs (impl_we_job_subjobs.cpp). Lock order: job lock, then subJobLock.

  // "<node name><instance>", the registry key of a JOB node instance.
  static KobString subJobKey(const KobString& nodeName, int instance);
  // The run name a sub-job of this job gets for a JOB node instance: "%s[%s_%s_%d]" of
  // this job's run name, its id, the node name and the instance.
  KobString subJobRunName(const KobString& nodeName, int instance) const;
  // Records sub as the running sub-job of the node instance (a known key takes the new
  // one; the old one loses its parent links and run name, and its reference when the
  // entry owned it) and gives sub its parent links and run name. With owned, the
  // registry takes over the caller's reference on sub. Takes the job lock, then
  // subJobLock. A node or instance that cannot be found is an assertion: the entry and
  // the parent link stay, the instance link and run name are not set.
  void registerSubJob(const KobString& nodeName, int instance, WEJobImpl* sub, bool owned);
  // Takes sub's entry (the first in key order) out of the registry, and clears sub's
  // parent links and run name also when it has none; an owned entry's reference is
  // given back. Nothing for null. Takes subJobLock only.
  void unregisterSubJob(WEJobImpl* sub);
  // The getSubJob body: the sub-job with one more reference (the caller releases it), or
  // null with message 1628.
  WEJobImpl* findSubJob(WECallCtx* ctx, const KobString& nodeName, int instance);
  // A restored (owned) sub-job of the node instance that can run on, handed to the JOB
  // node that resumes it: the registry's reference becomes the caller's and the entry
  // stays, no longer owned. A restored one that cannot run on (its run had ended, nothing
  // of its flow is left) leaves the registry. Null when the instance has none to resume.
  WEJobImpl* takeRestoredSubJob(const KobString& nodeName, int instance);
  // Empties the registry: every sub-job loses its parent links and run name, the owned
  // ones their reference. Takes subJobLock.
  void dropSubJobs();

  // Nodes. A null name is made from the type and the node counter; the type is not
  // checked. Null with 1626 when the name is used.
  WEJobNodeImpl* createNode(WECallCtx* ctx, const KobString& type, const KobString& name);
  // "<base>_<counter>", counting up (the counter moves on every try, the successful one
  // included) until the name is free.
  KobString makeUniqueNodeName(const KobString& base);
  // Null with 1625 when absent (the root node is never found by name).
  WEJobNodeImpl* findNode(WECallCtx* ctx, const KobString& name);
  // Null with 1625 outside 0..count-1.
  WEJobNodeImpl* nodeAt(WECallCtx* ctx, int index);
  // Takes the node out of the job with every link and containment that touches it, then
  // destroys it; its children become top-level nodes (children of the root node). The
  // root node is refused with 1627, a node of another job with 1625, a node the execution
  // still uses (execHoldsNode) with a clear text; nothing changes then.
  bool removeNode(WECallCtx* ctx, WEJobNodeImpl* node);
  // Whether the execution still needs node: one of its instances holds an execution
  // context or a registered sub-job. Caller holds the job lock or the token.
  bool execHoldsNode(const WEJobNodeImpl* node) const;

  // Resources. A null id gives a new UUID; null with 1509 when the id is used. The type
  // names the resource's element in the job document: one that is not an XML element
  // name (without a prefix), or is "job", is refused with a clear text.
  WEResourceImpl* createResource(WECallCtx* ctx, const KobString& type, const KobString& id);
  // True when type can name a resource's element in the job document (an XML name without
  // a prefix, not "job" in any case); otherwise false with the reason in ctx. Both the
  // creation of a resource and the document writer apply it.
  static bool checkResourceType(WECallCtx* ctx, const KobString& type);

  // Copy and merge of another job's settings (the sync and the paste move the nodes
  // themselves). The caller holds this job's token and keeps source from changing (a
  // scratch job of its own); source's property set is read through its slot.
  //
  // copyFrom: id, node counter, both behaviours, properties, variable definitions, job
  // default values and resources := source's, each copy owned by this job. Everything is
  // copied before anything is replaced: on failure (ctx says why) this job is unchanged.
  bool copyFrom(WECallCtx* ctx, WEJobImpl* source);
  // mergeFrom: source's properties are attached to this job's, and each of source's
  // variable definitions replaces (or joins, at the end) the one of its name. On failure
  // this job is unchanged.
  bool mergeFrom(WECallCtx* ctx, WEJobImpl* source);

  // Lineage (impl_we_job_lineage.cpp). The rows "Lineage type", "Param 1" .. "Param 5" of
  // every node's "__LINEAGE" discovery table, in node order; false (no cursor) when a
  // node's table cannot be opened or read. The caller holds the job lock or the token and
  // releases the cursor.
  bool buildLineageCursor(WECallCtx* ctx, WECursor** out);
  // The lineage text of the repository library's analysis around the job's object (named
  // by jobPath); true with an empty text when the library offers no analysis. Caller
  // holds the token.
  bool runLineageExport(WECallCtx* ctx, const KobString& jobPath, KobString& out);
  // The handler of each of the nine resource-type names; the same for every job.
  static const std::map<KobString, LineageHandler>& lineageHandlers();

  // Job inputs, default values, variable definitions (impl_we_job_vars.cpp). Caller holds
  // the token. assignJobInput stores the input and, for "REPOSITORY", fills the built-in
  // repository values when the repository library knows the name; always true.
  bool assignJobInput(const KobString& name, const KobString& value);
  // A new, empty value (type 0) or definition under name; one of that name is destroyed
  // first, so the new one is last in the order. Null with message 1585 when it cannot be
  // made (the old one then stays).
  ImplWEJobDefaultValue* createDefaultValue(WECallCtx* ctx, const KobString& name);
  WEJobVariableDefinitionImpl* createVariableDefinition(WECallCtx* ctx, const KobString& name);

  // Constant after init() ---------------------------------------------------------------
  WEEngineImpl* engine = nullptr;      // holds one reference on it
  KoLock* jobLock = nullptr;           // the job lock, recursive
  KoLock* subJobLock = nullptr;        // guards subJobs
  KoThreadPool* runPool = nullptr;     // one thread; the execution queues its run here
  WEJobNodeImpl* rootNode = nullptr;   // "__TLF" of type FORK; owned; not in nodes
  PropertySet* propertySet = nullptr;  // owned; the set itself is not locked

  // Atomic; the busy token (0 when nobody is admitted) ---------------------------------
  KoAtom busyToken{};

  // Changed under the engine lock (when there is an engine) -----------------------------
  std::atomic<int> refCount{1};

  // Guarded by the job lock; edits also hold the busy token -----------------------------
  KobString id;                                           // null until init()
  int errorBehavior = 0;                                  // any value is stored
  int mapFailBehavior = 0;                                // any value is stored
  int nodeCounter = 0;                                    // names unnamed nodes; only grows (the sync copies it)
  std::vector<WEJobNodeImpl*> nodes;                      // insertion order; owned
  std::map<KobString, WEJobNodeImpl*> nodeIndex;          // one entry per node of nodes
  multi_container<KobString, WEResourceImpl*> resources;  // by id; owned
  multi_container<KobString, WEJobVariableDefinitionImpl*> variableDefinitions;  // by name; owned
  multi_container<KobString, ImplWEJobDefaultValue*> defaultValues;              // by name; owned
  multi_container<KobString, KobString> jobInputs;
  multi_container<KobString, KobString> builtInValues;  // consulted first by macro expansion
  std::map<KobString, void*> contextObjects;            // handed to plugin node objects; not owned
  KoWorkTableManager* workTableManager = nullptr;       // owned; a run may replace it
  WEExecImpl* exec = nullptr;                           // made on first use; owned
  uint64_t visitGeneration = 0;                         // current generation of the nodes' visit marks
  uint64_t reachGeneration = 0;                         // current generation of the nodes' reach marks

  // Guarded by subJobLock ---------------------------------------------------------------
  // A running sub-job of a JOB node instance. An owned entry holds one reference on it
  // (a restored sub-job, which no JOB node holds), given back when the entry goes.
  struct SubJobEntry {
    WEJobImpl* job = nullptr;
    bool owned = false;
  };
  std::map<KobString, SubJobEntry> subJobs;  // key subJobKey(node name, instance)

  // Written under the parent's sub-job lock while this job runs as a sub-job -----------
  WEJobImpl* parentJob = nullptr;
  WEExecNodeImpl* parentExecNode = nullptr;

 private:
  // The root node made by init(); null when it cannot be made.
  WEJobNodeImpl* makeRootNode();
  // Parts of the destruction kept beside the code of what they destroy: the execution,
  // the variable definitions and the job default values (each with its entries).
  void destroyExecution();
  void destroyVariableDefinitions();
  void destroyDefaultValues();
  // The status rows of every execution instance, for getAllStatusCursor.
  void addExecNodeStatusRows(ResidentCursor* cursor, bool clear);
  // Gives back everything init() made, for a failed init().
  void undoInit(WEEngineImpl* engineRef);

  // Guarded by runNameMutex: read from any thread as a copy ------------------------------
  mutable std::mutex runNameMutex;
  KobString runName;
};

// Holds the job lock for one scope (read slots).
// The built-in values a "REPOSITORY" job input names (_CURRENT_REPOSITORY and the
// repository's connection, prefixes and schema) set into builtIns; nothing for a name
// the configuration does not know.
void addRepositoryBuiltIns(const KobString& repositoryName, multi_container<KobString, KobString>& builtIns);

class JobLockGuard {
 public:
  explicit JobLockGuard(const WEJobImpl* job) : guard_(job->jobLock) {}

 private:
  KoLockGuard guard_;
};

// Holds the busy token for one scope, without the job lock: for a body that must first
// call into another job (paste and sync read the source's document) before it locks this
// one. Check ok() first: false means message 1624 is in ctx and nothing may be done.
class JobTokenGuard {
 public:
  JobTokenGuard(WEJobImpl* job, WECallCtx* ctx) : job_(job), ok_(job->beginEdit(ctx)) {}
  ~JobTokenGuard() {
    if (ok_) job_->endEdit();
  }
  JobTokenGuard(const JobTokenGuard&) = delete;
  JobTokenGuard& operator=(const JobTokenGuard&) = delete;
  bool ok() const { return ok_; }

 private:
  WEJobImpl* job_;
  bool ok_;
};

// An edit: the busy token, then the job lock, for one scope. Check ok() first: false
// means message 1624 is in ctx, the lock is not taken and nothing may be changed.
class JobEditGuard {
 public:
  JobEditGuard(WEJobImpl* job, WECallCtx* ctx) : job_(job), ok_(job->beginEdit(ctx)) {
    if (ok_) koLockGet(job_->jobLock, 1, 1);
  }
  ~JobEditGuard() {
    if (!ok_) return;
    koLockRelease(job_->jobLock);
    job_->endEdit();
  }
  JobEditGuard(const JobEditGuard&) = delete;
  JobEditGuard& operator=(const JobEditGuard&) = delete;
  bool ok() const { return ok_; }

 private:
  WEJobImpl* job_;
  bool ok_;
};

// Fails ctx with a catalog message of the job; false, so that a body can end with
// `return jobFail(ctx, ...)`.
bool jobFail(WECallCtx* ctx, int number, int line, std::initializer_list<KobMsgArg> args = {});

// Puts the reason of the exception being handled into ctx. Call only inside a catch block.
void reportCurrentException(WECallCtx* ctx) noexcept;

// Runs a slot body and turns whatever it throws into the slot's failure result, with the
// reason in ctx: no exception leaves the job's interfaces (nor those of what it owns).
template <typename Result, typename Body>
Result jobSlot(WECallCtx* ctx, Result failure, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    reportCurrentException(ctx);
  }
  return failure;
}
