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
   the same buffer, or until the handle is freed. One handle is used by one thread at a
   time. Host records (error, cache) must stay alive as long as any handle can call them.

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
typedef struct DefaultValueHandleTable DefaultValueHandleTable;
typedef struct MappingHandleTable MappingHandleTable;
typedef struct ResourceHandleTable ResourceHandleTable;
typedef struct VariableDefinitionHandleTable VariableDefinitionHandleTable;
typedef struct PropertySetHandleTable PropertySetHandleTable;
typedef struct PropertyHandleTable PropertyHandleTable;
typedef struct EventHandleTable EventHandleTable;

/* Only the first word of each handle is public. */
struct EngineHandle { const EngineHandleTable* functions; };
struct JobHandle { const JobHandleTable* functions; };
struct ExecHandle { const ExecHandleTable* functions; };
struct ExecNodeHandle { const ExecNodeHandleTable* functions; };
struct JobNodeHandle { const JobNodeHandleTable* functions; };
struct JobDefaultValueHandle { const DefaultValueHandleTable* functions; };
struct NodeDefaultValueHandle { const DefaultValueHandleTable* functions; };
struct MappingHandle { const MappingHandleTable* functions; };
struct ResourceHandle { const ResourceHandleTable* functions; };
struct VariableDefinitionHandle { const VariableDefinitionHandleTable* functions; };
struct PropertySetHandle { const PropertySetHandleTable* functions; };
struct PropertyHandle { const PropertyHandleTable* functions; };
struct EventHandle { const EventHandleTable* functions; };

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
  int (*engineGetNodeType)(EngineHandle* engine, int index, const char** type, const char** description,
                           int* hasExec, int* hasDiscovery, int* dynamicDiscovery);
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
   delete slots, jobGetDefaultValueAt, and the count and behaviour getters, which are seen
   in the result only. Names, types, ids, values, paths and folders are C strings; a text
   given with a length is exactly that many bytes. */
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

/* One raised event, as an event record sees it. Texts live until the next event. */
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
  int (*execGetAllStatusAt)(ExecHandle* exec, int index, const char** nodeId, const char** execId,
                            const char** name, const char** value);
  /* Opens the listing of every status value, clearing them in the engine. */
  int (*execOpenAllStatus)(ExecHandle* exec, int* count);
  /* The bean document of at most maxRows rows of a work table, with its length. */
  int (*execGetTableXml)(ExecHandle* exec, const char* table, long long id, int maxRows, const char** xml,
                         int* length);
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
  /* Stores the record; events are kept by the execution for its event-sink nodes and are
     not told to it. */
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

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* KOWF_KOWF_H */
