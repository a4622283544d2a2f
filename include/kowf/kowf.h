#ifndef KOWF_KOWF_H
#define KOWF_KOWF_H
/* The C interface of the workflow engine.

   Every object is reached through a handle: a record whose first word points to the
   function table of its kind. A host calls a slot through that table, passing the handle
   first:

       EngineHandle* engine = kowfEngineCreate(0, &myErrorRecord);
       JobHandle* job = engine->functions->engineLoadJob(engine, "/jobs/a.kjf", 0);

   The rest of a handle's record is private to the library. The order of every table is a
   binary contract with hosts: never reorder, add new slots last.

   Results: status slots give 0 for success and -1 for failure (the engine table gives 1
   for failure); counts are numbers; handles are new handles or null. A failing slot sends
   its text to the error record of its handle and of every ancestor handle that has one.
   Returned texts live in buffers of their handle until a later slot of that handle writes
   the same buffer, or until the handle is freed. Host records (error, cache, callbacks)
   must stay alive as long as any handle or adapter can call them.

   The host's side of the contract:
   - free child handles before their parents: failures are reported through the parents;
   - use no handle made through a job (nodes, values, mappings, ...) after its job handle
     is freed: the objects it points into go with the job;
   - use one handle from one thread at a time;
   - some results are lossy: variable and mapping types other than 1 and 2 (the engine's
     types 3 to 5 among them) read as 0, and every code outside its listed values reads as
     the code's fallback.
   Freeing a job or job-node handle while a run is under way is safe: the adapters the run
   may still call live on until it has ended.

   Compiles as C99, C11 and C++. */
#include <kocore/ko_api.h>
#include <kocore/kob_ccursor.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Host records ---------------------------------------------------------------- */

/* A host's error record. The library calls fn with the record itself, the failure text
   and its length in bytes without the terminator; the text is valid during the call only.
   The host may put its own fields after fn. */
typedef struct ErrorCallbackRecord ErrorCallbackRecord;
struct ErrorCallbackRecord {
  void (*fn)(ErrorCallbackRecord* record, const char* text, int length);
};

/* The host's cached copy of one file, handed out by a FileCacheRecord. Each function is
   called with the entry as its only argument. The library never frees an entry. */
typedef struct FileCacheEntry FileCacheEntry;
typedef struct FileCacheEntryFunctions {
  const char* (*getErrorText)(FileCacheEntry* entry); /* 0: null when the entry is good */
  const char* (*getText)(FileCacheEntry* entry);      /* 1: the file's content */
  double (*getDate)(FileCacheEntry* entry);           /* 2: seconds since 1970 UTC, with a fraction */
  int (*getFlag)(FileCacheEntry* entry);              /* 3: non-zero for true */
} FileCacheEntryFunctions;
struct FileCacheEntry {
  const FileCacheEntryFunctions* functions;
};

/* A host's file cache: fn gives the entry for a path, or null when the host has none.
   It may be called from any thread that reads a file. */
typedef struct FileCacheRecord FileCacheRecord;
struct FileCacheRecord {
  FileCacheEntry* (*fn)(FileCacheRecord* record, const char* path);
};

/* ---- Handles ----------------------------------------------------------------------- */

typedef struct EngineHandle EngineHandle;
typedef struct JobHandle JobHandle;
typedef struct ExecHandle ExecHandle;
typedef struct ExecNodeHandle ExecNodeHandle;
typedef struct JobNodeHandle JobNodeHandle;
typedef struct JobDefaultValueHandle JobDefaultValueHandle;
typedef struct NodeDefaultValueHandle NodeDefaultValueHandle;
typedef struct MappingHandle MappingHandle;
typedef struct ResourceHandle ResourceHandle;
typedef struct VariableDefinitionHandle VariableDefinitionHandle;
typedef struct PropertySetHandle PropertySetHandle;
typedef struct PropertyHandle PropertyHandle;
typedef struct EventHandle EventHandle;

typedef struct EngineHandleTable EngineHandleTable;
typedef struct JobHandleTable JobHandleTable;
typedef struct ExecHandleTable ExecHandleTable;
typedef struct ExecNodeHandleTable ExecNodeHandleTable;
typedef struct JobNodeHandleTable JobNodeHandleTable;
typedef struct JobDefaultValueHandleTable JobDefaultValueHandleTable;
typedef struct NodeDefaultValueHandleTable NodeDefaultValueHandleTable;
typedef struct MappingHandleTable MappingHandleTable;
typedef struct ResourceHandleTable ResourceHandleTable;
typedef struct VariableDefinitionHandleTable VariableDefinitionHandleTable;
typedef struct PropertySetHandleTable PropertySetHandleTable;
typedef struct PropertyHandleTable PropertyHandleTable;
typedef struct EventHandleTable EventHandleTable;

/* Only the first word of each handle is public. */
struct EngineHandle {
  const EngineHandleTable* functions;
};
struct JobHandle {
  const JobHandleTable* functions;
};
struct ExecHandle {
  const ExecHandleTable* functions;
};
struct ExecNodeHandle {
  const ExecNodeHandleTable* functions;
};
struct JobNodeHandle {
  const JobNodeHandleTable* functions;
};
struct JobDefaultValueHandle {
  const JobDefaultValueHandleTable* functions;
};
struct NodeDefaultValueHandle {
  const NodeDefaultValueHandleTable* functions;
};
struct MappingHandle {
  const MappingHandleTable* functions;
};
struct ResourceHandle {
  const ResourceHandleTable* functions;
};
struct VariableDefinitionHandle {
  const VariableDefinitionHandleTable* functions;
};
struct PropertySetHandle {
  const PropertySetHandleTable* functions;
};
struct PropertyHandle {
  const PropertyHandleTable* functions;
};
struct EventHandle {
  const EventHandleTable* functions;
};

/* ---- Engine ------------------------------------------------------------------------ */

/* Status results: 0 success, 1 failure; failures go to the record given to
   kowfEngineCreate. */
struct EngineHandleTable {
  /* A new empty job. */
  JobHandle* (*engineCreateJob)(EngineHandle* engine);
  /* The process pool's answer: live node-host processes. */
  int (*engineQueryProcessPool)(EngineHandle* engine);
  /* Opens a new listing of the node types; the number of types, 0 when unknown. */
  int (*engineGetNodeTypeCount)(EngineHandle* engine);
  /* Row index of that listing; the three flags are 1 or 0. */
  int (*engineGetNodeType)(EngineHandle* engine, int index, const char** type, const char** description, int* hasExec,
                           int* hasDiscovery, int* dynamicDiscovery);
  /* The discovery document of all node types, with its length. */
  int (*engineGetDiscoveryXml)(EngineHandle* engine, const char** xml, int* length);
  /* A job from a job file; with useRepository the path is resolved through the default
     repository, which becomes the job's REPOSITORY input. http and https references are
     refused then. */
  JobHandle* (*engineLoadJob)(EngineHandle* engine, const char* path, int useRepository);
  /* A job from the first length bytes of a job document. */
  JobHandle* (*engineLoadJobXml)(EngineHandle* engine, const char* text, int length);
  /* Releases the engine; its jobs keep it alive until they are freed. Free the engine's
     job handles first: their failures are reported through it. */
  void (*engineFree)(EngineHandle* engine);
  /* Installs the host's file cache process-wide; null removes it. */
  int (*engineSetFileCacheManager)(EngineHandle* engine, FileCacheRecord* record);
  /* Where nodes without a work type of their own run: 1 thread pool, 2 separate process,
     anything else unset. Always 0. */
  int (*engineSetWorkType)(EngineHandle* engine, int type);
  /* Opens the listing of a job's state files below a folder; the row count, or -1. */
  int (*engineOpenStateFiles)(EngineHandle* engine, const char* jobId, const char* folder);
  /* Removes one state file of the job; a file of another job is refused. */
  int (*engineDeleteStateFile)(EngineHandle* engine, const char* jobId, const char* path);
  /* Row index of that listing: the state file's path and its time stamp. */
  int (*engineGetStateFile)(EngineHandle* engine, int index, const char** stateFile, const char** timestamp);
  /* A job restored from its state file; with useRepository the default repository becomes
     its REPOSITORY input, and there must be one. */
  JobHandle* (*engineLoadJobFromStateFile)(EngineHandle* engine, const char* path, int useRepository);
};

/* A new engine with the node types of the plugin folder (configuration key
   BASE/PLUGIN_PATH) registered, or null with the reason sent to errorRecord (which may be
   null). Bit 31 of flags (flags below zero) defers making the step engine to its first
   use; the other bits are ignored. */
KO_API EngineHandle* kowfEngineCreate(int flags, ErrorCallbackRecord* errorRecord);

/* Sets configuration options from an attribute list ("BASE/PLUGIN_PATH=/opt/p ORX/WORKTYPE=tp");
   a bare name removes its option. Usable before kowfEngineCreate. 0, or -1 when the text
   cannot be parsed or an option cannot be set (the options before it stay set). */
KO_API int kowfSetConfigOptions(const char* text);

/* ---- Job --------------------------------------------------------------------------- */

/* Status results: 0 success, -1 failure, except the delete slots of nodes, resources and
   variable definitions, jobGetXml and jobGetOptionAt, which give 1 for failure.
   Failures go to the job's record and the engine's, except those of the default-value
   delete and get slots, jobGetPropertySet, and the count and behaviour getters, which are
   seen in the result only. Handles this table hands out hang under this job handle. Names, types, ids, values, paths
   and folders are C strings; a text given with a length is exactly that many bytes. */
struct JobHandleTable {
  /* A new string cursor for the host to fill (the handle is not used), or null. */
  KobCCursor* (*jobCreateStringCursor)(JobHandle* job);
  JobDefaultValueHandle* (*jobAddDefaultValue)(JobHandle* job, const char* name);
  /* A null name gives "<type>_<n>". */
  JobNodeHandle* (*jobAddNode)(JobHandle* job, const char* type, const char* name);
  /* A null id gives a new UUID. */
  ResourceHandle* (*jobAddResource)(JobHandle* job, const char* type, const char* id);
  VariableDefinitionHandle* (*jobAddVariableDefinition)(JobHandle* job, const char* name);
  int (*jobDeleteDefaultValue)(JobHandle* job, const char* name);
  int (*jobDeleteDefaultValueAt)(JobHandle* job, int index);
  int (*jobDeleteNode)(JobHandle* job, const char* name);
  int (*jobDeleteNodeAt)(JobHandle* job, int index);
  int (*jobDeleteResource)(JobHandle* job, const char* id);
  int (*jobDeleteResourceAt)(JobHandle* job, int index);
  int (*jobDeleteVariableDefinition)(JobHandle* job, const char* name);
  int (*jobDeleteVariableDefinitionAt)(JobHandle* job, int index);
  /* The id now set (a null id gives a new UUID); null on failure. */
  const char* (*jobSetId)(JobHandle* job, const char* id);
  /* The job document, without execution state, with its length. */
  int (*jobGetXml)(JobHandle* job, const char** xml, int* length);
  /* A job input's value, the empty text when there is none; null on failure. */
  const char* (*jobGetOption)(JobHandle* job, const char* name);
  int (*jobGetOptionAt)(JobHandle* job, int index, const char** name, const char** value);
  /* The number of job inputs, or -1. */
  int (*jobGetOptionCount)(JobHandle* job);
  /* A handle also when there is no such value, with *notFound 1. */
  JobDefaultValueHandle* (*jobGetDefaultValue)(JobHandle* job, const char* name, int* notFound);
  JobDefaultValueHandle* (*jobGetDefaultValueAt)(JobHandle* job, int index);
  int (*jobGetDefaultValueCount)(JobHandle* job);
  /* 1 a failed node ends the run, 2 the flow moves on, 3 the flow stops there; 0 unset. */
  int (*jobGetErrorBehavior)(JobHandle* job);
  /* The execution handle inside this job handle, freed with it; the same on every call. */
  ExecHandle* (*jobGetExec)(JobHandle* job);
  const char* (*jobGetId)(JobHandle* job);
  /* 1 when the job was converted from the older job designer's format on loading. */
  int (*jobIsConverted)(JobHandle* job);
  /* 1 or 2; 0 unset. */
  int (*jobGetMapFailBehavior)(JobHandle* job);
  /* A handle also when there is no such node, with *notFound 1 and the miss reported. */
  JobNodeHandle* (*jobGetNode)(JobHandle* job, const char* name, int* notFound);
  JobNodeHandle* (*jobGetNodeAt)(JobHandle* job, int index);
  /* The root node is not counted. */
  int (*jobGetNodeCount)(JobHandle* job);
  PropertySetHandle* (*jobGetPropertySet)(JobHandle* job);
  ResourceHandle* (*jobGetResource)(JobHandle* job, const char* id, int* notFound);
  ResourceHandle* (*jobGetResourceAt)(JobHandle* job, int index);
  int (*jobGetResourceCount)(JobHandle* job);
  /* A new job handle for the running sub-job of a node instance; it reports to its own
     record and the engine's, not to this job's. Null when there is none. */
  JobHandle* (*jobGetSubJob)(JobHandle* job, const char* nodeName, int instance);
  /* The fork container "__TLF" at the top of the job. */
  JobNodeHandle* (*jobGetRootNode)(JobHandle* job);
  VariableDefinitionHandle* (*jobGetVariableDefinition)(JobHandle* job, const char* name, int* notFound);
  VariableDefinitionHandle* (*jobGetVariableDefinitionAt)(JobHandle* job, int index);
  int (*jobGetVariableDefinitionCount)(JobHandle* job);
  /* The bean document of the variable definitions, with its length; null on failure. */
  int (*jobGetVariableDefinitionsXml)(JobHandle* job, const char** xml, int* length);
  /* Merges another job in; a source handle without a job changes nothing and gives 0. */
  int (*jobPasteFromJob)(JobHandle* job, JobHandle* source);
  int (*jobPasteXml)(JobHandle* job, const char* text, int length);
  /* Reads a node document into *node, or into a new node handed out in *node when null. */
  int (*jobReadNodeXml)(JobHandle* job, const char* text, int length, JobNodeHandle** node);
  /* Makes this job's definition the source's; a source handle without a job changes
     nothing and gives 0. */
  int (*jobSyncFromJob)(JobHandle* job, JobHandle* source);
  int (*jobSyncFromXml)(JobHandle* job, const char* text, int length);
  /* Releases the job and frees the handle with its execution handle. Free the handles made
     through this job first, and only while no run of it is under way. */
  void (*jobFree)(JobHandle* job);
  int (*jobSaveToFile)(JobHandle* job, const char* path);
  /* Sets a job input; a null value stores a null input. */
  int (*jobSetOption)(JobHandle* job, const char* name, const char* value);
  /* Sets job inputs from an attribute list ("A=1 B='two words'"); a bare name sets a null
     input. Stops at the first failure; the inputs before it stay set. */
  int (*jobSetOptions)(JobHandle* job, const char* text);
  /* Codes as jobGetErrorBehavior reads them; anything else stores 0. Always 0. */
  int (*jobSetErrorBehavior)(JobHandle* job, int behavior);
  /* Sets the job's own error record (null: none); its ancestors still receive reports. */
  void (*jobSetErrorCallback)(JobHandle* job, ErrorCallbackRecord* record);
  /* 1 or 2; anything else stores 0. Always 0. */
  int (*jobSetMapFailBehavior)(JobHandle* job, int behavior);
  /* Opens the listing of this job's state files below a folder; the row count, or -1. */
  int (*jobOpenStateFiles)(JobHandle* job, const char* folder);
  /* Removes one state file of this job with its run's files. */
  int (*jobDeleteStateFile)(JobHandle* job, const char* path);
  /* Row index of that listing: the state file's path and its time stamp. */
  int (*jobGetStateFile)(JobHandle* job, int index, const char** stateFile, const char** timestamp);
  /* The job's lineage with its length; null on failure. */
  int (*jobExportLineage)(JobHandle* job, const char* jobPath, const char** text, int* length);
};

/* ---- Execution ------------------------------------------------------------------ */

/* Host records of the execution. The library calls fn with the record itself first; 0
   means accepted. They may be called on the run thread or a node thread as well as on the
   host's: the record must be callable there, and stay alive until the job handle is freed.
   Texts are valid during the call only. */

/* The end of a run: success 1 when the run completed, else 0; text the execution's error
   text, which may be non-empty after a completed run that ignored a node failure. */
typedef struct CompletionCallbackRecord CompletionCallbackRecord;
struct CompletionCallbackRecord {
  int (*fn)(CompletionCallbackRecord* record, int success, const char* text);
};

/* Every change of the execution state (0 to 4; 5 for any other), with the execution's last
   error text. A non-zero answer makes the operation that changed the state fail. */
typedef struct StateCallbackRecord StateCallbackRecord;
struct StateCallbackRecord {
  int (*fn)(StateCallbackRecord* record, int state, const char* text);
};

/* A raised event; the event handle is valid during the call only. */
typedef struct EventCallbackRecord EventCallbackRecord;
struct EventCallbackRecord {
  int (*fn)(EventCallbackRecord* record, EventHandle* event);
};

/* One raised event, as an event record sees it: the handle and its texts are valid during
   the record's call only. */
struct EventHandleTable {
  /* A new cursor over the event's data (columns KEY and VALUE), freed by the host; null
     when none can be made. */
  KobCCursor* (*eventGetDataCursor)(EventHandle* event);
  const char* (*eventGetName)(EventHandle* event);
  const char* (*eventGetSource)(EventHandle* event);
  /* The node type that raised it. */
  const char* (*eventGetSourceType)(EventHandle* event);
};

/* Status results: 0 success, -1 failure; failures go to the execution's record, the job's
   and the engine's. Boolean out-parameters read 0 for true and -1 for false. Variable types
   are 1 and 2 with the meanings of the variable-definition handles, 0 for any other. Move
   types 1 or 2, anything else 0. State-file modes 0 or 1, anything else 2. "At" slots walk
   the listing their "Open" slot opened. */
struct ExecHandleTable {
  int (*execRemoveAllContexts)(ExecHandle* exec);
  int (*execClearJobVariables)(ExecHandle* exec);
  void (*execNoOperation)(ExecHandle* exec);
  int (*execRemoveJobVariable)(ExecHandle* exec, const char* name);
  /* Writes the job monitor to the log under the category. */
  int (*execDumpJobMonitor)(ExecHandle* exec, const char* category);
  int (*execGetSnapshotXml)(ExecHandle* exec, const char** xml, int* length);
  /* The engine's own bits: 0x1 keep node objects, 0x2 prefer in process, 0x4 keep job
     variables, 0x8 drop the state file. */
  int (*execGetRunFlags)(ExecHandle* exec, int* flags);
  int (*execGetKeepWorkTables)(ExecHandle* exec, int* keep);
  int (*execGetSingleStepMode)(ExecHandle* exec, int* singleStep, int* subJobSingleStep);
  /* message: the last error text when the run failed. */
  int (*execGetState)(ExecHandle* exec, int* state, const char** message);
  int (*execGetAllStatusAt)(ExecHandle* exec, int index, const char** nodeId, const char** execId, const char** name,
                            const char** value);
  /* Opens the listing of every status value, clearing them in the engine. */
  int (*execOpenAllStatus)(ExecHandle* exec, int* count);
  /* The bean document of at most maxRows rows of a work table, with its length. */
  int (*execGetTableXml)(ExecHandle* exec, const char* table, long long id, int maxRows, const char** xml, int* length);
  /* *failed becomes 1 on failure and is left alone otherwise. */
  int (*execGetJobVariable)(ExecHandle* exec, const char* name, const char** value, int* type, int* failed);
  int (*execGetJobVariableAt)(ExecHandle* exec, int index, const char** name, const char** value, int* type);
  int (*execOpenJobVariables)(ExecHandle* exec, int* count);
  int (*execInitJobVariable)(ExecHandle* exec, const char* name);
  int (*execInitJobVariables)(ExecHandle* exec);
  /* A new cursor over a work table, freed by the host; null on failure. */
  KobCCursor* (*execOpenTableCursor)(ExecHandle* exec, const char* table);
  int (*execResolveReference)(ExecHandle* exec, const char* reference, JobNodeHandle* node, int checkNode,
                              int addMappingParameters, const char** value, int* type);
  int (*execResumeAllContexts)(ExecHandle* exec);
  /* Starts the run and returns; record (may be null) is told its end. */
  int (*execRun)(ExecHandle* exec, CompletionCallbackRecord* record);
  int (*execSaveSnapshotFile)(ExecHandle* exec, const char* path);
  void (*execSetErrorCallback)(ExecHandle* exec, ErrorCallbackRecord* record);
  /* Every raised event is told to the record (null accepts them all) instead of being kept
     for the job's event-sink nodes. */
  void (*execSetEventCallback)(ExecHandle* exec, EventCallbackRecord* record);
  int (*execAddNodeContext)(ExecHandle* exec, JobNodeHandle* node, int moveType, int childMoveType);
  int (*execSetMoveTypes)(ExecHandle* exec, int moveType, int childMoveType);
  /* Bits 30, 29 and 28 set the engine's 0x1, 0x2 and 0x4; other bits are dropped. */
  int (*execSetRunFlags)(ExecHandle* exec, int flags);
  int (*execSetKeepWorkTables)(ExecHandle* exec, int keep);
  int (*execSetSingleStepMode)(ExecHandle* exec, int singleStep, int subJobSingleStep);
  /* Replaces the state record; null accepts every change. */
  void (*execSetStateCallback)(ExecHandle* exec, StateCallbackRecord* record);
  int (*execSetJobVariable)(ExecHandle* exec, const char* name, const char* value, int type);
  /* Sets job variables of type 0 from an attribute list; stops at the first failure. */
  int (*execSetJobInputs)(ExecHandle* exec, const char* text);
  /* Reads every row of the host's cursor during the call; the cursor stays the host's. */
  int (*execSetJobVariableFromCursor)(ExecHandle* exec, const char* name, KobCCursor* cursor);
  /* -1 when no context is stopped. */
  int (*execResumeOneContext)(ExecHandle* exec);
  /* hard 1 also cancels the running nodes; any other value cancels softly. */
  int (*execCancel)(ExecHandle* exec, int hard);
  int (*execCheckNodeNotActive)(ExecHandle* exec, JobNodeHandle* node);
  int (*execCloneStateFile)(ExecHandle* exec, const char* baseFolder, const char* name, const char* description,
                            int mode, const char** path);
  int (*execDeleteStateFile)(ExecHandle* exec, const char* path);
  int (*execInitWorkTableManager)(ExecHandle* exec);
  int (*execGetStateFilePath)(ExecHandle* exec, const char** path);
  int (*execLoadSnapshot)(ExecHandle* exec, const char* path, int flags);
  int (*execCreateStateFile)(ExecHandle* exec, const char* stateFolder, const char* jobFileName,
                             const char* description, int mode);
};

/* ---- Execution node ------------------------------------------------------------- */

/* One run instance of a job node, from jobNodeGetExecNode. Status results: 0 success, -1
   failure; failures go to this handle's record, the job node's, the job's and the
   engine's. Boolean out-parameters read 0 for true and -1 for false. Variable types as
   for the execution; move types and the execution mode 1 or 2, anything else 0. States:
   1 to 5 as the engine gives them, 0 for any other. */
struct ExecNodeHandleTable {
  void (*execNodeNoOperation)(ExecNodeHandle* node);
  int (*execNodeGetChildMoveType)(ExecNodeHandle* node, int* value);
  int (*execNodeHasExecContext)(ExecNodeHandle* node, int* has);
  int (*execNodeGetMoveType)(ExecNodeHandle* node, int* value);
  /* *failed becomes 1 when there is no such resolved input. */
  int (*execNodeGetInput)(ExecNodeHandle* node, const char* name, int* type, const char** value, int* failed);
  int (*execNodeGetInputAt)(ExecNodeHandle* node, int index, const char** name, int* type, const char** value);
  int (*execNodeOpenInputs)(ExecNodeHandle* node, int* count);
  /* A new job-node handle under the job handle. */
  JobNodeHandle* (*execNodeGetJobNode)(ExecNodeHandle* node);
  /* *metric 0 when the variable is a metric; *failed 1 when there is no such output. */
  int (*execNodeGetOutput)(ExecNodeHandle* node, const char* name, int* type, const char** value, int* metric,
                           int* failed);
  int (*execNodeGetOutputAt)(ExecNodeHandle* node, int index, const char** name, int* type, const char** value,
                             int* metric);
  int (*execNodeOpenOutputs)(ExecNodeHandle* node, int* count);
  int (*execNodeGetState)(ExecNodeHandle* node, int* state, const char** message);
  int (*execNodeGetStatus)(ExecNodeHandle* node, const char* key, const char** value);
  int (*execNodeGetStatusAt)(ExecNodeHandle* node, int index, const char** key, const char** value);
  /* Opens the listing of the status values, clearing them in the engine. */
  int (*execNodeOpenStatus)(ExecNodeHandle* node, int* count);
  /* -1 after a reset. */
  int (*execNodeGetChildSlot)(ExecNodeHandle* node, int* slot);
  int (*execNodeGetTableXml)(ExecNodeHandle* node, const char* table, long long id, int maxRows, const char** xml,
                             int* length);
  void (*execNodeFree)(ExecNodeHandle* node);
  int (*execNodeResume)(ExecNodeHandle* node);
  int (*execNodeSetChildMoveType)(ExecNodeHandle* node, int value);
  int (*execNodeSetMoveType)(ExecNodeHandle* node, int value);
  void (*execNodeSetErrorCallback)(ExecNodeHandle* node, ErrorCallbackRecord* record);
  /* 1 in process, 2 separate process, anything else the default. */
  int (*execNodeSetExecutionMode)(ExecNodeHandle* node, int mode);
};

/* ---- Job node ---------------------------------------------------------------------- */

/* Node callback records, registered per node and told on the run thread or a node thread
   by every instance of the node prepared after the call: node is the job node's name,
   instance the instance that calls. 0 means accepted; a refused status value, variable or
   checkpoint cancels the node. The records must stay alive until the job is freed. */
typedef struct CheckPointCallbackRecord CheckPointCallbackRecord;
struct CheckPointCallbackRecord {
  int (*fn)(CheckPointCallbackRecord* record, const char* node, int instance);
};
typedef struct LogCallbackRecord LogCallbackRecord;
struct LogCallbackRecord {
  int (*fn)(LogCallbackRecord* record, const char* node, int instance, const char* text);
};
typedef struct StatusCallbackRecord StatusCallbackRecord;
struct StatusCallbackRecord {
  int (*fn)(StatusCallbackRecord* record, const char* node, int instance, const char* key, const char* value);
};
/* type as for job variables (1 and 2, 0 for any other); isPublic and isMetric 1 or 0. */
typedef struct VariableCallbackRecord VariableCallbackRecord;
struct VariableCallbackRecord {
  int (*fn)(VariableCallbackRecord* record, const char* node, int instance, const char* name, const char* value,
            int type, int isPublic, int isMetric);
};

/* One node of a job. Every handle this table hands out hangs under the job handle.
   Failures of the slots that report go to this handle's record, the job's and the
   engine's; the graph edits, deletions, counts and behaviours are seen in their result
   only. A node argument whose handle wraps no node makes the slot give 0 and do nothing.
   Behaviour codes as for the job; skip 1 or 2, work type 1 or 2, anything else 0. */
struct JobNodeHandleTable {
  /* The child's index, or -1. */
  int (*jobNodeAddChild)(JobNodeHandle* node, JobNodeHandle* child);
  /* Links a following node; the link's index, or -1. */
  int (*jobNodeAddSubnode)(JobNodeHandle* node, JobNodeHandle* next);
  /* The children or links left, or -1. */
  int (*jobNodeRemoveChild)(JobNodeHandle* node, JobNodeHandle* child);
  int (*jobNodeRemoveChildAt)(JobNodeHandle* node, int index);
  int (*jobNodeRemoveSubnode)(JobNodeHandle* node, JobNodeHandle* next);
  int (*jobNodeRemoveSubnodeAt)(JobNodeHandle* node, int index);
  NodeDefaultValueHandle* (*jobNodeAddDefaultValue)(JobNodeHandle* node, const char* name);
  MappingHandle* (*jobNodeAddMapping)(JobNodeHandle* node, const char* target);
  int (*jobNodeDeleteDefaultValue)(JobNodeHandle* node, const char* name);
  int (*jobNodeDeleteDefaultValueAt)(JobNodeHandle* node, int index);
  int (*jobNodeDeleteMapping)(JobNodeHandle* node, const char* target);
  int (*jobNodeDeleteMappingAt)(JobNodeHandle* node, int index);
  /* Fills the open discovery table; its size in *rows and *columns. */
  int (*jobNodeExecuteDiscovery)(JobNodeHandle* node, int* rows, int* columns);
  /* The node's discovery document, with its length; 1 on failure. */
  int (*jobNodeDiscover)(JobNodeHandle* node, const char** xml, int* length);
  /* *node := a new handle of the entry node of this node's group. */
  int (*jobNodeFindGroupEntry)(JobNodeHandle* node, JobNodeHandle** entry);
  int (*jobNodeGetRequiredExecNodeCount)(JobNodeHandle* node);
  /* Bit 0 breakpoint, bit 1 terminate breakpoint; -1 on failure. */
  int (*jobNodeGetBreakpointFlags)(JobNodeHandle* node);
  JobNodeHandle* (*jobNodeGetChildAt)(JobNodeHandle* node, int index);
  int (*jobNodeGetChildCount)(JobNodeHandle* node);
  /* A handle also when there is no such value, with *notFound 1. */
  NodeDefaultValueHandle* (*jobNodeGetDefaultValue)(JobNodeHandle* node, const char* name, int* notFound);
  NodeDefaultValueHandle* (*jobNodeGetDefaultValueAt)(JobNodeHandle* node, int index);
  int (*jobNodeGetDefaultValueCount)(JobNodeHandle* node);
  /* A cell of the discovery table (row and column from 0), or null. */
  const char* (*jobNodeGetDiscoveryValue)(JobNodeHandle* node, int row, int column);
  int (*jobNodeGetErrorBehavior)(JobNodeHandle* node);
  /* A negative index makes the execution and instance 0 when missing. */
  ExecNodeHandle* (*jobNodeGetExecNode)(JobNodeHandle* node, int index);
  int (*jobNodeGetExecNodeCount)(JobNodeHandle* node);
  /* 0 when the node's container is the root node, else 1. */
  int (*jobNodeIsTopLevel)(JobNodeHandle* node);
  int (*jobNodeGetMapFailBehavior)(JobNodeHandle* node);
  /* A handle also when there is no such mapping, with *notFound 1 and the miss reported. */
  MappingHandle* (*jobNodeGetMapping)(JobNodeHandle* node, const char* target, int* notFound);
  MappingHandle* (*jobNodeGetMappingAt)(JobNodeHandle* node, int index);
  int (*jobNodeGetMappingCount)(JobNodeHandle* node);
  const char* (*jobNodeGetName)(JobNodeHandle* node);
  /* The container, or null. */
  JobNodeHandle* (*jobNodeGetParent)(JobNodeHandle* node);
  JobNodeHandle* (*jobNodeGetPreviousAt)(JobNodeHandle* node, int index);
  int (*jobNodeGetPreviousCount)(JobNodeHandle* node);
  /* The node's property set, under the job handle. */
  PropertySetHandle* (*jobNodeGetPropertySet)(JobNodeHandle* node);
  /* Opens the variable requirements; their size in *rows and *columns. */
  int (*jobNodeGetRequirements)(JobNodeHandle* node, int* rows, int* columns);
  const char* (*jobNodeGetRequirementValue)(JobNodeHandle* node, int row, int column);
  int (*jobNodeGetSkipExec)(JobNodeHandle* node);
  /* The linked node at index, its output slot in *slot. */
  JobNodeHandle* (*jobNodeGetSubnodeAt)(JobNodeHandle* node, int index, int* slot);
  int (*jobNodeGetSubnodeCount)(JobNodeHandle* node);
  const char* (*jobNodeGetType)(JobNodeHandle* node);
  int (*jobNodeGetWorkType)(JobNodeHandle* node);
  /* 0 ready, -1 the id is not offered, 1 failure. */
  int (*jobNodeInitDiscovery)(JobNodeHandle* node, const char* id);
  /* The node stays in the job; callbacks set through the handle stay registered. */
  void (*jobNodeFree)(JobNodeHandle* node);
  int (*jobNodeSetBreakpointFlags)(JobNodeHandle* node, int flags);
  void (*jobNodeSetCheckPointCallback)(JobNodeHandle* node, CheckPointCallbackRecord* record);
  int (*jobNodeSetDiscoveryParameter)(JobNodeHandle* node, const char* name, const char* value);
  int (*jobNodeSetErrorBehavior)(JobNodeHandle* node, int behavior);
  void (*jobNodeSetErrorCallback)(JobNodeHandle* node, ErrorCallbackRecord* record);
  /* The engine never tells log records; they are stored and copied only. */
  void (*jobNodeSetLogCallback)(JobNodeHandle* node, LogCallbackRecord* record);
  int (*jobNodeSetMapFailBehavior)(JobNodeHandle* node, int behavior);
  /* Always 0; -1 on a handle without a node. */
  int (*jobNodeSetSkipExec)(JobNodeHandle* node, int skip);
  void (*jobNodeSetStatusCallback)(JobNodeHandle* node, StatusCallbackRecord* record);
  int (*jobNodeSetSubnodeSlot)(JobNodeHandle* node, int index, int slot);
  void (*jobNodeSetVariableCallback)(JobNodeHandle* node, VariableCallbackRecord* record);
  int (*jobNodeSetWorkType)(JobNodeHandle* node, int type);
  int (*jobNodeCanAddChild)(JobNodeHandle* node, JobNodeHandle* child);
  int (*jobNodeCheckNesting)(JobNodeHandle* node, JobNodeHandle* other);
  int (*jobNodeCheckLinkable)(JobNodeHandle* node, JobNodeHandle* other);
};

/* ---- Default values ---------------------------------------------------------------- */

/* A job default value (from the job table) or a node default value (from the job-node
   table): two kinds with the same slots in the same order. Cells are given as (row,
   column), from 0. Types as for job variables (1 and 2, 0 for any other). Failures of the
   edits go to this handle's record and every ancestor's; the getters cannot fail. A handle
   made for a name that was not found answers -1 to the two add slots, 0 to counts,
   setters and deletions and "" to texts. */
struct JobDefaultValueHandleTable {
  /* The new column's index, or the engine's negative result. */
  int (*jobDefaultValueAddColumn)(JobDefaultValueHandle* value, const char* name);
  /* The new row's index, or the engine's negative result. */
  int (*jobDefaultValueAddRow)(JobDefaultValueHandle* value);
  int (*jobDefaultValueClear)(JobDefaultValueHandle* value);
  int (*jobDefaultValueDeleteColumn)(JobDefaultValueHandle* value, int index);
  int (*jobDefaultValueDeleteRow)(JobDefaultValueHandle* value, int index);
  int (*jobDefaultValueGetColumnCount)(JobDefaultValueHandle* value);
  const char* (*jobDefaultValueGetColumnName)(JobDefaultValueHandle* value, int index);
  const char* (*jobDefaultValueGetName)(JobDefaultValueHandle* value);
  /* 0 when the null-macro flag is set, 1 when it is clear. */
  int (*jobDefaultValueGetNullMacro)(JobDefaultValueHandle* value);
  int (*jobDefaultValueGetRowCount)(JobDefaultValueHandle* value);
  int (*jobDefaultValueGetType)(JobDefaultValueHandle* value);
  const char* (*jobDefaultValueGetValue)(JobDefaultValueHandle* value, int row, int column);
  void (*jobDefaultValueFree)(JobDefaultValueHandle* value);
  void (*jobDefaultValueSetErrorCallback)(JobDefaultValueHandle* value, ErrorCallbackRecord* record);
  /* Always 0. */
  int (*jobDefaultValueSetNullMacro)(JobDefaultValueHandle* value, int flag);
  int (*jobDefaultValueSetType)(JobDefaultValueHandle* value, int type);
  int (*jobDefaultValueSetValue)(JobDefaultValueHandle* value, int row, int column, const char* text);
};

struct NodeDefaultValueHandleTable {
  /* The new column's index, or the engine's negative result. */
  int (*nodeDefaultValueAddColumn)(NodeDefaultValueHandle* value, const char* name);
  /* The new row's index, or the engine's negative result. */
  int (*nodeDefaultValueAddRow)(NodeDefaultValueHandle* value);
  int (*nodeDefaultValueClear)(NodeDefaultValueHandle* value);
  int (*nodeDefaultValueDeleteColumn)(NodeDefaultValueHandle* value, int index);
  int (*nodeDefaultValueDeleteRow)(NodeDefaultValueHandle* value, int index);
  int (*nodeDefaultValueGetColumnCount)(NodeDefaultValueHandle* value);
  const char* (*nodeDefaultValueGetColumnName)(NodeDefaultValueHandle* value, int index);
  const char* (*nodeDefaultValueGetName)(NodeDefaultValueHandle* value);
  /* 0 when the null-macro flag is set, 1 when it is clear. */
  int (*nodeDefaultValueGetNullMacro)(NodeDefaultValueHandle* value);
  int (*nodeDefaultValueGetRowCount)(NodeDefaultValueHandle* value);
  int (*nodeDefaultValueGetType)(NodeDefaultValueHandle* value);
  const char* (*nodeDefaultValueGetValue)(NodeDefaultValueHandle* value, int row, int column);
  void (*nodeDefaultValueFree)(NodeDefaultValueHandle* value);
  void (*nodeDefaultValueSetErrorCallback)(NodeDefaultValueHandle* value, ErrorCallbackRecord* record);
  /* Always 0. */
  int (*nodeDefaultValueSetNullMacro)(NodeDefaultValueHandle* value, int flag);
  int (*nodeDefaultValueSetType)(NodeDefaultValueHandle* value, int type);
  int (*nodeDefaultValueSetValue)(NodeDefaultValueHandle* value, int row, int column, const char* text);
};

/* ---- Mapping, resource, variable definition, property set, property ----------------- */

/* An input mapping of a job node. Types as for job variables: 2 a table mapping with
   column pairs. Status results 0 / -1, failures sent up to the engine. */
struct MappingHandleTable {
  int (*mappingAddColumnMapping)(MappingHandle* mapping, const char* source, const char* target);
  int (*mappingClearColumnMappings)(MappingHandle* mapping);
  int (*mappingDeleteColumnMapping)(MappingHandle* mapping, int index);
  /* Always 0; an index outside the pairs gives two empty texts. */
  int (*mappingGetColumnMapping)(MappingHandle* mapping, int index, const char** source, const char** target);
  int (*mappingGetColumnMappingCount)(MappingHandle* mapping);
  /* "<node name>.<output name>" */
  const char* (*mappingGetSource)(MappingHandle* mapping);
  /* The input it feeds. */
  const char* (*mappingGetTarget)(MappingHandle* mapping);
  int (*mappingGetType)(MappingHandle* mapping);
  void (*mappingFree)(MappingHandle* mapping);
  void (*mappingSetErrorCallback)(MappingHandle* mapping, ErrorCallbackRecord* record);
  int (*mappingSetSource)(MappingHandle* mapping, const char* text);
  int (*mappingSetType)(MappingHandle* mapping, int type);
};

/* A document the job carries. Status results 0 / -1, failures sent up to the engine. */
struct ResourceHandleTable {
  const char* (*resourceGetId)(ResourceHandle* resource);
  const char* (*resourceGetText)(ResourceHandle* resource);
  const char* (*resourceGetType)(ResourceHandle* resource);
  /* Always 0; the content may hold zero bytes: use the length. */
  int (*resourceGetContent)(ResourceHandle* resource, const char** content, int* length);
  void (*resourceFree)(ResourceHandle* resource);
  void (*resourceSetErrorCallback)(ResourceHandle* resource, ErrorCallbackRecord* record);
  int (*resourceSetText)(ResourceHandle* resource, const char* text);
  /* Exactly length bytes of data, zero bytes included. */
  int (*resourceSetContent)(ResourceHandle* resource, const char* data, int length);
};

/* A declared job variable. Types as for job variables: 0 text, 2 a table with named
   columns (1 and 2 are exchanged on their way in and out, anything else is 0); scopes 1
   input, 2 output, 3 output recorded as a metric, anything else 0.
   Status results 0 / -1, failures sent up to the engine. */
struct VariableDefinitionHandleTable {
  /* The new column's index, or the engine's negative result. */
  int (*variableDefinitionAddColumn)(VariableDefinitionHandle* definition, const char* name);
  int (*variableDefinitionClearColumns)(VariableDefinitionHandle* definition);
  int (*variableDefinitionDeleteColumn)(VariableDefinitionHandle* definition, int index);
  int (*variableDefinitionGetColumnCount)(VariableDefinitionHandle* definition);
  const char* (*variableDefinitionGetColumnName)(VariableDefinitionHandle* definition, int index);
  const char* (*variableDefinitionGetDescription)(VariableDefinitionHandle* definition);
  const char* (*variableDefinitionGetName)(VariableDefinitionHandle* definition);
  int (*variableDefinitionGetXml)(VariableDefinitionHandle* definition, const char** xml, int* length);
  int (*variableDefinitionGetScope)(VariableDefinitionHandle* definition);
  int (*variableDefinitionGetType)(VariableDefinitionHandle* definition);
  void (*variableDefinitionFree)(VariableDefinitionHandle* definition);
  int (*variableDefinitionSetDescription)(VariableDefinitionHandle* definition, const char* text);
  void (*variableDefinitionSetErrorCallback)(VariableDefinitionHandle* definition, ErrorCallbackRecord* record);
  int (*variableDefinitionSetScope)(VariableDefinitionHandle* definition, int scope);
  int (*variableDefinitionSetType)(VariableDefinitionHandle* definition, int type);
};

/* The property set of a job or of a job node. Nothing is reported: a refused change is
   not visible. */
struct PropertySetHandleTable {
  /* Removes every property. */
  void (*propertySetClear)(PropertySetHandle* set);
  /* Replaces this set's properties with copies of other's. */
  void (*propertySetCopyFrom)(PropertySetHandle* set, PropertySetHandle* other);
  PropertyHandle* (*propertySetCreateProperty)(PropertySetHandle* set, const char* name);
  void (*propertySetDeleteProperty)(PropertySetHandle* set, const char* name);
  void (*propertySetDeletePropertyAt)(PropertySetHandle* set, int index);
  int (*propertySetGetPropertyCount)(PropertySetHandle* set);
  /* A handle also when there is no such property, with *notFound 1. */
  PropertyHandle* (*propertySetGetProperty)(PropertySetHandle* set, const char* name, int* notFound);
  PropertyHandle* (*propertySetGetPropertyAt)(PropertySetHandle* set, int index);
  /* Merges copies of other's properties in; a name already here gets other's values. */
  void (*propertySetMerge)(PropertySetHandle* set, PropertySetHandle* other);
  void (*propertySetFree)(PropertySetHandle* set);
};

/* One property: a name with a list of values. Nothing is reported. */
struct PropertyHandleTable {
  void (*propertyClear)(PropertyHandle* property);
  /* Replaces the values with copies of other's; the name stays. */
  void (*propertyCopyFrom)(PropertyHandle* property, PropertyHandle* other);
  /* Removes the value at index; later values move down. */
  void (*propertyDeleteValue)(PropertyHandle* property, int index);
  int (*propertyGetValueCount)(PropertyHandle* property);
  const char* (*propertyGetName)(PropertyHandle* property);
  const char* (*propertyGetValue)(PropertyHandle* property, int index);
  void (*propertyFree)(PropertyHandle* property);
  /* Grows the list with empty values up to index. */
  void (*propertySetValue)(PropertyHandle* property, int index, const char* value);
};

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KOWF_KOWF_H */
