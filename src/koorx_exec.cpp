// The execution handle: its table, its adapters and how the job handle obtains it. Each
// slot calls one execution operation and sends a failure to the execution's, the job's and
// the engine's records.
#include "koorx_exec.h"

#include <new>

#include "bean_document.h"
#include "koorx_codes.h"
#include "koorx_cursor.h"
#include "koorx_job.h"
#include "koorx_jobnode.h"

namespace koorx {

namespace {

// Carries host calls to a WEExec and the execution's callbacks back to the host's records. Most
// slots run through withExec or simple, which settle missing objects, exceptions and reports in
// one place. Listings are opened into a cursor field of the ExecRecord and then read by row index.
// Callbacks go through adapter objects that the record keeps, because the engine may still be
// inside one when the host replaces it. At the end detachAdapters must run before endAdapters,
// which passes the collected adapters to the completions that are still awaited.
constexpr const char* kNoCompleteAdapter = "Failed to create callback wrapper.";
constexpr const char* kNoStateAdapter = "Failed to create state callback wrapper.";
constexpr const char* kNoEventAdapter = "Failed to create event callback wrapper.";
constexpr AttributeTexts kInputTexts = {
    "Failed to parse job inputs.",
    "Failed to retrieve %d job input value.",
    "Failed to set job input '%s' (%s).",
};
constexpr const char* kOutOfMemory = "Out of memory.";
constexpr const char* kNoManager = "the execution has no work-table manager: initialise it or run the job first";
constexpr const char* kNoNode = "no job node given: the node handle wraps none";

// Columns of the all-status listing and of the job-variable listing.
constexpr int kColStatusNodeId = 0;
constexpr int kColStatusExecId = 1;
constexpr int kColStatusName = 2;
constexpr int kColStatusValue = 3;
constexpr int kColVariableName = 0;
constexpr int kColVariableValue = 1;
constexpr int kColVariableType = 2;

using Exec = SlotKind<ExecRecord, &ExecRecord::exec, reportErrorToGrandparent>;

void report(const ExecRecord* r, std::string_view text) noexcept { Exec::report(r, text); }

// quiet is the answer when there is nothing behind the handle to call, and failure is the answer
// when the body does not get through. The slots that pass kOk as quiet thus report success for a
// null handle.
template <typename Result, typename Body>
Result withExec(ExecHandle* h, Result quiet, Result failure, Body&& body) noexcept {
  return Exec::run(execRecord(h), quiet, failure, Reports::kYes, std::forward<Body>(body));
}

// ctx has to be the very context the call was made with, because its text is what gets reported.
int statusOf(const ExecRecord* r, bool ok, const WECallCtx& ctx) { return Exec::status(r, ok, ctx); }

// A slot that is a single call of the execution with a call context.
template <typename Call>
int simple(ExecHandle* h, Call&& call) noexcept {
  // The context is new for each call, so the text of an earlier failure cannot turn up in this
  // one's report.
  return withExec(h, kOk, kFailed, [&](ExecRecord* r, WEExec* exec) {
    WECallCtx ctx;
    return statusOf(r, call(exec, &ctx), ctx);
  });
}

// The job node a node argument wraps, or null with the refusal sent up the chain.
WEJobNode* nodeArgument(const ExecRecord* r, JobNodeHandle* node) {
  // The refusal is sent here, so a caller just returns kFailed and the host gets one message.
  WEJobNode* jobNode = jobNodeOf(node);
  if (!jobNode) report(r, kNoNode);
  return jobNode;
}

// ---- Contexts, job variables, monitor

int execRemoveAllContexts(ExecHandle* h) {
  return simple(h, [](WEExec* e, WECallCtx* ctx) { return e->removeAllContexts(ctx); });
}

int execClearJobVariables(ExecHandle* h) {
  return simple(h, [](WEExec* e, WECallCtx* ctx) { return e->clearJobVariables(ctx); });
}

void execNoOperation(ExecHandle*) {}

int execRemoveJobVariable(ExecHandle* h, const char* name) {
  return simple(h, [&](WEExec* e, WECallCtx* ctx) { return e->removeJobVariable(ctx, KobString(name)); });
}

int execDumpJobMonitor(ExecHandle* h, const char* category) {
  return simple(h, [&](WEExec* e, WECallCtx* ctx) { return e->dumpJobMonitor(ctx, KobString(category), nullptr); });
}

// ---- Getters

int execGetSnapshotXml(ExecHandle* h, const char** xml, int* length) {
  // Stays null, not empty text, until a document has been kept. The pointer then leads into the
  // record and lasts until the next snapshot.
  setOut<const char*>(xml, nullptr);
  setOut(length, 0);
  return withExec(h, kOk, kFailed, [&](ExecRecord* r, WEExec* e) {
    WECallCtx ctx;
    KobString document;
    if (!e->getSnapshotXml(&ctx, document)) return statusOf(r, false, ctx);
    setOut(xml, keepText(r->snapshotXml, document));
    setOut(length, textLength(r->snapshotXml));
    return kOk;
  });
}

// Gives the engine's value without conversion, whereas execSetRunFlags sends the host's through
// runFlagsToEngine.
int execGetRunFlags(ExecHandle* h, int* flags) {
  setOut(flags, 0);
  return withExec(h, kOk, kFailed, [&](ExecRecord* r, WEExec* e) {
    WECallCtx ctx;
    int value = 0;
    if (!e->getRunFlags(&ctx, &value)) return statusOf(r, false, ctx);
    setOut(flags, value);
    return kOk;
  });
}

int execGetKeepWorkTables(ExecHandle* h, int* keep) {
  // Starts from execBool(false) and not from a plain 0, so a failed call leaves false in the same
  // coding that a successful one uses.
  setOut(keep, execBool(false));
  return withExec(h, kOk, kFailed, [&](ExecRecord* r, WEExec* e) {
    WECallCtx ctx;
    bool value = false;
    if (!e->getKeepWorkTables(&ctx, &value)) return statusOf(r, false, ctx);
    setOut(keep, execBool(value));
    return kOk;
  });
}

int execGetSingleStepMode(ExecHandle* h, int* singleStep, int* subJobSingleStep) {
  setOut(singleStep, execBool(false));
  setOut(subJobSingleStep, execBool(false));
  return withExec(h, kOk, kFailed, [&](ExecRecord* r, WEExec* e) {
    WECallCtx ctx;
    bool single = false;
    bool subJobs = false;
    if (!e->getSingleStepMode(&ctx, &single, &subJobs)) return statusOf(r, false, ctx);
    setOut(singleStep, execBool(single));
    setOut(subJobSingleStep, execBool(subJobs));
    return kOk;
  });
}

int execGetState(ExecHandle* h, int* state, const char** message) {
  setOut(state, 0);
  setOut<const char*>(message, kEmptyText);
  return withExec(h, kOk, kFailed, [&](ExecRecord* r, WEExec* e) {
    WECallCtx ctx;
    int value = 0;
    KobString text;
    if (!e->getExecState(&ctx, &value, text)) return statusOf(r, false, ctx);
    // The mapping that onStateChange uses as well, so a polled state and a reported one have the
    // same numbers. The 0 set at the start is not mapped.
    setOut(state, execStateToHost(value));
    setOut(message, keepText(r->stateMessage, text));
    return kOk;
  });
}

// ---- Listings: open a cursor into a field, then walk it row by row

// Opens a listing into field; -1 with the call context's or the cursor's text sent. A null
// handle has nowhere to keep the listing and fails without a report.
template <typename Open>
int openListing(ExecHandle* h, int* count, CursorField ExecRecord::*field, Open&& open) noexcept {
  // count is cleared before the handle is tested, so it is defined for a null handle too. The
  // pointer to member lets one function serve both listings.
  setOut(count, 0);
  if (!h) return kFailed;
  return withExec(h, kFailed, kFailed, [&](ExecRecord* r, WEExec* e) {
    CursorField& listing = r->*field;
    // Closed before the new listing is asked for, so a failed open leaves no older rows that could
    // pass for new ones.
    listing.close();
    WECallCtx ctx;
    int rows = 0;
    KobString error;
    // open runs inside the argument list. A null cursor therefore reaches takeListing too, along
    // with ctx, which can explain it.
    if (!takeListing(listing, open(e, &ctx), ctx, rows, error)) {
      report(r, error.view());
      return kFailed;
    }
    setOut(count, rows);
    return kOk;
  });
}

// The index counts within the listing opened last into this field. read runs for the row at that
// index and copies its cells into the record.
template <typename Read>
int readRow(ExecHandle* h, int index, CursorField ExecRecord::*field, Read&& read) noexcept {
  if (!h) return kFailed;
  return withExec(h, kFailed, kFailed,
                  [&](ExecRecord* r, WEExec*) { return readListingRow<Exec>(r, r->*field, index, read); });
}

int execGetAllStatusAt(ExecHandle* h, int index, const char** nodeId, const char** execId, const char** name,
                       const char** value) {
  for (const char** out : {nodeId, execId, name, value}) setOut<const char*>(out, kEmptyText);
  return readRow(h, index, &ExecRecord::allStatus, [&](ExecRecord* r, WECursor* c) {
    // Every column has a text field of its own. With a shared one, storing the second cell would
    // spoil the pointer already given out for the first.
    setOut(nodeId, keepText(r->statusNodeId, c->getValue(kColStatusNodeId)));
    setOut(execId, keepText(r->statusExecId, c->getValue(kColStatusExecId)));
    setOut(name, keepText(r->statusName, c->getValue(kColStatusName)));
    setOut(value, keepText(r->statusValue, c->getValue(kColStatusValue)));
  });
}

int execOpenAllStatus(ExecHandle* h, int* count) {
  // Reading the status values clears them in the engine, so each listing shows what is new.
  return openListing(h, count, &ExecRecord::allStatus,
                     [](WEExec* e, WECallCtx* ctx) { return e->getAllStatusCursor(ctx, true); });
}

int execGetTableXml(ExecHandle* h, const char* table, long long id, int maxRows, const char** xml, int* length) {
  setOut<const char*>(xml, nullptr);
  setOut(length, 0);
  return withExec(h, kOk, kFailed, [&](ExecRecord* r, WEExec* e) {
    WECallCtx ctx;
    const KobString name(table);
    WECursor* rows = e->openWorkTableCursor(&ctx, name, static_cast<int64_t>(id));
    if (!rows) return statusOf(r, false, ctx);
    // The writer fills the record's field directly, so the last table's text is cleared first.
    // This also ends the pointer that the previous call gave the host.
    r->tableXml = KobString("");
    const bool written = writeTableBeanXml(&ctx, name, rows, maxRows, r->tableXml);
    // Released before the result is looked at, so that success and failure both pass through here.
    rows->release();
    if (!written) return statusOf(r, false, ctx);
    setOut(xml, r->tableXml.c_str());
    setOut(length, textLength(r->tableXml));
    return kOk;
  });
}

// failed is set to 1 when the engine refuses the read and is otherwise left as the host passed it,
// unlike value and type, which are reset first.
int execGetJobVariable(ExecHandle* h, const char* name, const char** value, int* type, int* failed) {
  setOut<const char*>(value, kEmptyText);
  setOut(type, 0);
  return withExec(h, kOk, kFailed, [&](ExecRecord* r, WEExec* e) {
    WECallCtx ctx;
    KobString text;
    int engineType = 0;
    if (!e->getJobVariable(&ctx, KobString(name), text, &engineType)) {
      setOut(failed, 1);
      return statusOf(r, false, ctx);
    }
    setOut(value, keepText(r->variableValue, text));
    // execSetJobVariable puts the host's type through the same function on the way in.
    setOut(type, swapVariableType(engineType));
    return kOk;
  });
}

int execGetJobVariableAt(ExecHandle* h, int index, const char** name, const char** value, int* type) {
  setOut<const char*>(name, kEmptyText);
  setOut<const char*>(value, kEmptyText);
  setOut(type, 0);
  return readRow(h, index, &ExecRecord::jobVariables, [&](ExecRecord* r, WECursor* c) {
    setOut(name, keepText(r->variableAtName, c->getValue(kColVariableName)));
    setOut(value, keepText(r->variableAtValue, c->getValue(kColVariableValue)));
    // In the listing the type is a text and not a number, hence a different conversion from
    // execGetJobVariable.
    setOut(type, variableTypeTextToHost(c->getValue(kColVariableType)));
  });
}

int execOpenJobVariables(ExecHandle* h, int* count) {
  return openListing(h, count, &ExecRecord::jobVariables,
                     [](WEExec* e, WECallCtx* ctx) { return e->getJobVariablesCursor(ctx); });
}

int execInitJobVariable(ExecHandle* h, const char* name) {
  // simple would answer kOk for a null handle; this slot and the next one make it a failure.
  if (!h) return kFailed;
  return simple(h, [&](WEExec* e, WECallCtx* ctx) { return e->initJobVariable(ctx, KobString(name)); });
}

int execInitJobVariables(ExecHandle* h) {
  if (!h) return kFailed;
  return simple(h, [](WEExec* e, WECallCtx* ctx) { return e->initJobVariables(ctx); });
}

// Works in steps: the work-table manager, a string cursor made from it, the table, and the joining
// of the two. What the host gets is the handle of that cursor, which is why it is destroyed on
// failure only.
KobCCursor* execOpenTableCursor(ExecHandle* h, const char* table) {
  if (!h) return nullptr;
  return withExec(h, static_cast<KobCCursor*>(nullptr), static_cast<KobCCursor*>(nullptr),
                  [&](ExecRecord* r, WEExec* e) -> KobCCursor* {
                    WECallCtx ctx;
                    KoWorkTableManager* manager = e->getWorkTableManager(&ctx);
                    if (!manager) {
                      const KobString text = ctx.getErrorText();
                      // An empty context text would tell the host nothing, so the fixed hint
                      // replaces it. text has to live until report returns, because the view
                      // points into it.
                      report(r, text.isEmpty() ? std::string_view(kNoManager) : text.view());
                      return nullptr;
                    }
                    KoWorkTableStringKOWFCursor* rows = kowtCreateStringKOWFCursor(manager);
                    if (!rows) {
                      report(r, kOutOfMemory);
                      return nullptr;
                    }
                    KobString error;
                    WorkTable* opened = manager->openTable(KobString(table), 0, error);
                    // Either failure leaves its reason in the same error. When the table was not
                    // opened, attach is not called.
                    if (!opened || !rows->attach(opened, error)) {
                      rows->destroy();
                      report(r, error.view());
                      return nullptr;
                    }
                    return rows->getHandle();
                  });
}

int execResolveReference(ExecHandle* h, const char* reference, JobNodeHandle* node, int checkNode,
                         int addMappingParameters, const char** value, int* type) {
  setOut<const char*>(value, kEmptyText);
  setOut(type, 0);
  return withExec(h, kOk, kFailed, [&](ExecRecord* r, WEExec* e) {
    WECallCtx ctx;
    KobString resolved;
    int engineType = 0;
    // The node takes part only when the host asks for it to be checked; always instance 0.
    WEJobNode* jobNode = hostBool(checkNode) ? jobNodeOf(node) : nullptr;
    if (!e->resolveReference(&ctx, KobString(reference), resolved, &engineType, jobNode, hostBool(addMappingParameters),
                             0)) {
      return statusOf(r, false, ctx);
    }
    setOut(value, keepText(r->resolvedValue, resolved));
    setOut(type, swapVariableType(engineType));
    return kOk;
  });
}

int execResumeAllContexts(ExecHandle* h) {
  return simple(h, [](WEExec* e, WECallCtx* ctx) { return e->resumeAllContexts(ctx); });
}

// ---- Run, callbacks, settings

int execRun(ExecHandle* h, CompletionCallbackRecord* record) {
  return withExec(h, kOk, kFailed, [&](ExecRecord* r, WEExec* e) {
    WECallCtx ctx;
    // The flag is set once execObtain has made its first adapter. Without it the run starts with
    // no callback, and the host's record goes unused.
    if (!r->completionAdapters) return statusOf(r, e->run(&ctx, nullptr), ctx);
    // Each run its own adapter with its own record: a run refused while another is under
    // way leaves that run's record alone.
    r->completeAdapters.reserve(r->completeAdapters.size() + 1);
    // The first run takes the spare adapter from execObtain, later runs make their own. The room
    // reserved above keeps the push_back below from throwing while this raw pointer is the
    // adapter's only owner.
    KOWFExecComplete* adapter = r->nextComplete ? r->nextComplete : new (std::nothrow) KOWFExecComplete();
    r->nextComplete = nullptr;
    if (!adapter) {
      report(r, kNoCompleteAdapter);
      return kFailed;
    }
    // Kept also when refused: the execution may hold it from a run refused late.
    r->completeAdapters.push_back(adapter);
    // The record must be in place before run, because the execution may report completion before
    // run returns.
    adapter->start(record);
    const bool started = e->run(&ctx, adapter);
    if (!started) {
      // Otherwise the adapter would still count as started and not told, and release would leave
      // its deletion to a completion that a refused run may never send.
      adapter->markRefused();
      return statusOf(r, false, ctx);
    }
    // Set only after a successful start, so a refused run leaves the record of the earlier one
    // here.
    r->completionRecord = record;
    return kOk;
  });
}

int execSaveSnapshotFile(ExecHandle* h, const char* path) {
  return simple(h, [&](WEExec* e, WECallCtx* ctx) { return e->saveSnapshotFile(ctx, KobString(path)); });
}

// Swaps the record alone and asks nothing of the execution, so it works before there is one.
void execSetErrorCallback(ExecHandle* h, ErrorCallbackRecord* record) {
  if (h) setErrorRecord(execRecord(h), record);
}

void execSetEventCallback(ExecHandle* h, EventCallbackRecord* record) {
  if (!h) return;
  ExecRecord* r = execRecord(h);
  // Does not use withExec, because the record and the adapter are to be kept even when there is no
  // execution. Each call adds an adapter and removes none, since the execution may be inside an
  // older one. A null record does not take the callback away either: the new adapter is installed
  // and onEvent simply answers true.
  guardVoidSlot([r](std::string_view text) { report(r, text); },
                [&] {
                  r->eventRecord = record;
                  // Room is made before the adapter exists, so nothing can fail between making it
                  // and storing it.
                  r->eventAdapters.reserve(r->eventAdapters.size() + 1);
                  std::unique_ptr<KOWFExecEvent> adapter(new (std::nothrow) KOWFExecEvent(record));
                  if (!adapter) {
                    report(r, kNoEventAdapter);
                    return;
                  }
                  // Taken before the move, which leaves adapter empty. The list owns the object,
                  // and the execution gets only this plain pointer.
                  KOWFExecEvent* made = adapter.get();
                  r->eventAdapters.push_back(std::move(adapter));
                  // A host that asks for events gets them; the execution then keeps none
                  // for its event-sink nodes, as with a C++ host's event callback.
                  if (r->exec) {
                    WECallCtx ctx;
                    r->exec->setEventCallback(&ctx, made);
                  }
                });
}

int execAddNodeContext(ExecHandle* h, JobNodeHandle* node, int moveType, int childMoveType) {
  return withExec(h, kOk, kFailed, [&](ExecRecord* r, WEExec* e) {
    WEJobNode* jobNode = nodeArgument(r, node);
    if (!jobNode) return kFailed;
    WECallCtx ctx;
    return statusOf(r, e->addNodeContext(&ctx, jobNode, keepOneOrTwo(moveType), keepOneOrTwo(childMoveType)), ctx);
  });
}

int execSetMoveTypes(ExecHandle* h, int moveType, int childMoveType) {
  return simple(h, [&](WEExec* e, WECallCtx* ctx) {
    return e->setMoveTypes(ctx, keepOneOrTwo(moveType), keepOneOrTwo(childMoveType));
  });
}

int execSetRunFlags(ExecHandle* h, int flags) {
  return simple(h, [&](WEExec* e, WECallCtx* ctx) { return e->setRunFlags(ctx, runFlagsToEngine(flags)); });
}

int execSetKeepWorkTables(ExecHandle* h, int keep) {
  return simple(h, [&](WEExec* e, WECallCtx* ctx) { return e->setKeepWorkTables(ctx, hostBool(keep)); });
}

int execSetSingleStepMode(ExecHandle* h, int singleStep, int subJobSingleStep) {
  return simple(h, [&](WEExec* e, WECallCtx* ctx) {
    return e->setSingleStepMode(ctx, hostBool(singleStep), hostBool(subJobSingleStep));
  });
}

void execSetStateCallback(ExecHandle* h, StateCallbackRecord* record) {
  if (!h) return;
  ExecRecord* r = execRecord(h);
  // Follows the same steps as execSetEventCallback. Replaced adapters stay in stateAdapters until
  // detachAdapters collects them.
  guardVoidSlot([r](std::string_view text) { report(r, text); },
                [&] {
                  r->stateRecord = record;
                  r->stateAdapters.reserve(r->stateAdapters.size() + 1);
                  std::unique_ptr<KOWFExecStateCB> adapter(new (std::nothrow) KOWFExecStateCB(record));
                  if (!adapter) {
                    report(r, kNoStateAdapter);
                    return;
                  }
                  KOWFExecStateCB* made = adapter.get();
                  r->stateAdapters.push_back(std::move(adapter));
                  if (r->exec) {
                    WECallCtx ctx;
                    r->exec->setStateCallback(&ctx, made);
                  }
                });
}

int execSetJobVariable(ExecHandle* h, const char* name, const char* value, int type) {
  return simple(h, [&](WEExec* e, WECallCtx* ctx) {
    return e->setJobVariable(ctx, KobString(name), KobString(value), swapVariableType(type));
  });
}

// The pairs are set one by one as job variables of the execution, with type 0 and no type mapping.
// Nothing is rolled back here, so a pair refused late in the list can leave earlier ones set.
int execSetJobInputs(ExecHandle* h, const char* text) {
  return withExec(h, kOk, kFailed, [&](ExecRecord* r, WEExec* e) {
    KobString error;
    const bool set = walkAttributeList(KobString(text), kInputTexts, error,
                                       [e](WECallCtx* ctx, const KobString& name, const KobString& value) {
                                         return e->setJobVariable(ctx, name, value, 0);
                                       });
    if (set) return kOk;
    report(r, error.view());
    return kFailed;
  });
}

int execSetJobVariableFromCursor(ExecHandle* h, const char* name, KobCCursor* cursor) {
  return withExec(h, kOk, kFailed, [&](ExecRecord* r, WEExec* e) {
    WECallCtx ctx;
    // A null cursor is not refused here. It goes on as a typed null pointer, and the engine
    // decides what that means for the variable.
    if (!cursor) {
      WECursorKOWF* none = nullptr;
      return statusOf(r, e->setJobVariableFromCursor(&ctx, KobString(name), none), ctx);
    }
    // Lives for the call only: the execution reads every row before it returns.
    WECursorKOWF rows(cursor);
    return statusOf(r, e->setJobVariableFromCursor(&ctx, KobString(name), &rows), ctx);
  });
}

int execResumeOneContext(ExecHandle* h) {
  return simple(h, [](WEExec* e, WECallCtx* ctx) { return e->resumeOneContext(ctx); });
}

int execCancel(ExecHandle* h, int hard) {
  // Exactly 1 asks for a hard cancel. Values such as 2 or -1 pass false, and hostBool is not used
  // here.
  return simple(h, [&](WEExec* e, WECallCtx* ctx) { return e->cancel(ctx, hard == 1); });
}

// The answer is a status: when the engine's check says no, the host gets kFailed and a report.
int execCheckNodeNotActive(ExecHandle* h, JobNodeHandle* node) {
  return withExec(h, kOk, kFailed, [&](ExecRecord* r, WEExec* e) {
    WEJobNode* jobNode = nodeArgument(r, node);
    if (!jobNode) return kFailed;
    WECallCtx ctx;
    return statusOf(r, e->checkNodeNotActive(&ctx, jobNode), ctx);
  });
}

// ---- State files

int execCloneStateFile(ExecHandle* h, const char* baseFolder, const char* name, const char* description, int mode,
                       const char** path) {
  setOut<const char*>(path, kEmptyText);
  return withExec(h, kOk, kFailed, [&](ExecRecord* r, WEExec* e) {
    WECallCtx ctx;
    KobString cloned;
    if (!e->cloneStateFile(&ctx, KobString(baseFolder), KobString(name), KobString(description),
                           stateFileModeToEngine(mode), cloned)) {
      return statusOf(r, false, ctx);
    }
    setOut(path, keepText(r->clonedPath, cloned));
    return kOk;
  });
}

int execDeleteStateFile(ExecHandle* h, const char* path) {
  return withExec(h, kOk, kFailed, [&](ExecRecord* r, WEExec*) {
    // The parent is the job handle the record lies in.
    WEJob* job = static_cast<JobRecord*>(r->parent)->job;
    // A job handle without a job answers quietly with kOk. Deletion goes to the job and not to the
    // execution, though withExec still looks at the execution first.
    if (!job) return kOk;
    WECallCtx ctx;
    return statusOf(r, job->deleteStateFile(&ctx, KobString(path)), ctx);
  });
}

int execInitWorkTableManager(ExecHandle* h) {
  return simple(h, [](WEExec* e, WECallCtx* ctx) { return e->initWorkTableManager(ctx); });
}

int execGetStateFilePath(ExecHandle* h, const char** path) {
  setOut<const char*>(path, kEmptyText);
  return withExec(h, kOk, kFailed, [&](ExecRecord* r, WEExec* e) {
    WECallCtx ctx;
    KobString file;
    if (!e->getStateFilePath(&ctx, file)) return statusOf(r, false, ctx);
    setOut(path, keepText(r->stateFilePath, file));
    return kOk;
  });
}

// flags go to the engine as given, without the mapping that execSetRunFlags applies.
int execLoadSnapshot(ExecHandle* h, const char* path, int flags) {
  return simple(h, [&](WEExec* e, WECallCtx* ctx) { return e->loadSnapshot(ctx, KobString(path), flags); });
}

int execCreateStateFile(ExecHandle* h, const char* stateFolder, const char* jobFileName, const char* description,
                        int mode) {
  return simple(h, [&](WEExec* e, WECallCtx* ctx) {
    return e->createStateFile(ctx, KobString(stateFolder), KobString(jobFileName), KobString(description),
                              stateFileModeToEngine(mode));
  });
}

// In the slot order hosts call through.
const ExecHandleTable kExecTable = {
    .execRemoveAllContexts = execRemoveAllContexts,
    .execClearJobVariables = execClearJobVariables,
    .execNoOperation = execNoOperation,
    .execRemoveJobVariable = execRemoveJobVariable,
    .execDumpJobMonitor = execDumpJobMonitor,
    .execGetSnapshotXml = execGetSnapshotXml,
    .execGetRunFlags = execGetRunFlags,
    .execGetKeepWorkTables = execGetKeepWorkTables,
    .execGetSingleStepMode = execGetSingleStepMode,
    .execGetState = execGetState,
    .execGetAllStatusAt = execGetAllStatusAt,
    .execOpenAllStatus = execOpenAllStatus,
    .execGetTableXml = execGetTableXml,
    .execGetJobVariable = execGetJobVariable,
    .execGetJobVariableAt = execGetJobVariableAt,
    .execOpenJobVariables = execOpenJobVariables,
    .execInitJobVariable = execInitJobVariable,
    .execInitJobVariables = execInitJobVariables,
    .execOpenTableCursor = execOpenTableCursor,
    .execResolveReference = execResolveReference,
    .execResumeAllContexts = execResumeAllContexts,
    .execRun = execRun,
    .execSaveSnapshotFile = execSaveSnapshotFile,
    .execSetErrorCallback = execSetErrorCallback,
    .execSetEventCallback = execSetEventCallback,
    .execAddNodeContext = execAddNodeContext,
    .execSetMoveTypes = execSetMoveTypes,
    .execSetRunFlags = execSetRunFlags,
    .execSetKeepWorkTables = execSetKeepWorkTables,
    .execSetSingleStepMode = execSetSingleStepMode,
    .execSetStateCallback = execSetStateCallback,
    .execSetJobVariable = execSetJobVariable,
    .execSetJobInputs = execSetJobInputs,
    .execSetJobVariableFromCursor = execSetJobVariableFromCursor,
    .execResumeOneContext = execResumeOneContext,
    .execCancel = execCancel,
    .execCheckNodeNotActive = execCheckNodeNotActive,
    .execCloneStateFile = execCloneStateFile,
    .execDeleteStateFile = execDeleteStateFile,
    .execInitWorkTableManager = execInitWorkTableManager,
    .execGetStateFilePath = execGetStateFilePath,
    .execLoadSnapshot = execLoadSnapshot,
    .execCreateStateFile = execCreateStateFile,
};

// Hosts index the table by position: it has exactly its 43 slots.
static_assert(sizeof(ExecHandleTable) == 43 * sizeof(void (*)()));

// ---- The event handle

EventRecord* eventRecordOf(EventHandle* h) noexcept { return static_cast<EventRecord*>(h); }

// Each call asks the event for a new cursor. The event handle has no error record in use here, so
// every failure is a plain null.
KobCCursor* eventGetDataCursor(EventHandle* h) {
  if (!h || !eventRecordOf(h)->event) return nullptr;
  try {
    return cursorWrap(eventRecordOf(h)->event->createDataCursor());
  } catch (...) {
    return nullptr;
  }
}
// These pointers lead into the EventRecord that onEvent keeps on its stack, so they end when the
// host's callback returns. A host that needs the text longer has to copy it.
const char* eventGetName(EventHandle* h) { return h ? eventRecordOf(h)->name.c_str() : kEmptyText; }
const char* eventGetSource(EventHandle* h) { return h ? eventRecordOf(h)->source.c_str() : kEmptyText; }
const char* eventGetSourceType(EventHandle* h) { return h ? eventRecordOf(h)->sourceType.c_str() : kEmptyText; }

const EventHandleTable kEventTable = {
    .eventGetDataCursor = eventGetDataCursor,
    .eventGetName = eventGetName,
    .eventGetSource = eventGetSource,
    .eventGetSourceType = eventGetSourceType,
};

// Hosts find these slots by position too, so adding or dropping one stops the build here.
static_assert(sizeof(EventHandleTable) == 4 * sizeof(void (*)()));

}  // namespace

// ---- Adapters: no exception goes back into the execution; one counts as refused

bool KOWFExecComplete::onComplete(bool success, const KobString& text) {
  // Without a record or a function the completion counts as accepted. Otherwise the host accepts
  // by returning 0.
  bool accepted = true;
  if (record_ && record_->fn) {
    try {
      accepted = record_->fn(record_, success ? 1 : 0, text.c_str()) == 0;
    } catch (...) {
      accepted = false;
    }
  }
  // Nothing of this object is touched past the mark unless the handle is already gone,
  // which leaves the ending to this call.
  if (state_.fetch_or(kTold) & kGone) delete this;
  // accepted is a local, so it can still be returned after the object has deleted itself.
  return accepted;
}

// Decides who deletes the adapter. True leaves it to the caller; false means that a completion is
// still to come and onComplete will delete it, so the caller must not touch it again.
bool KOWFExecComplete::release(std::shared_ptr<Keepsakes> keep) noexcept {
  // Stored before the mark is set. Once kGone can be seen, a completion on another thread may
  // delete this object, and a later write would hit freed memory.
  keep_ = std::move(keep);
  // fetch_or sets one mark and returns the earlier ones in a single step, so of release and
  // onComplete exactly one finds the other's mark. With only kStarted set before, onComplete later
  // sees kGone and deletes; with kTold also set, the caller does.
  const unsigned before = state_.fetch_or(kGone);
  if ((before & kStarted) && !(before & kTold)) return false;
  keep_.reset();
  return true;
}

bool KOWFExecStateCB::onStateChange(int state, const KobString& text) {
  // With nobody to ask, the change counts as accepted. A host function accepts by returning 0, as
  // for completion.
  if (!record_ || !record_->fn) return true;
  try {
    return record_->fn(record_, execStateToHost(state), text.c_str()) == 0;
  } catch (...) {
    return false;
  }
}

bool KOWFExecEvent::onEvent(WEEvent* event) {
  if (!record_ || !record_->fn || !event) return true;
  try {
    // Lives only for the callback, and the event inside it is borrowed. The host must keep neither
    // the handle nor its texts after returning.
    EventRecord handle;
    handle.functions = &kEventTable;
    handle.event = event;
    handle.name = event->getName();
    handle.source = event->getSource();
    handle.sourceType = event->getSourceType();
    return record_->fn(record_, &handle) == 0;
  } catch (...) {
    return false;
  }
}

// ---- The record

ExecRecord::ExecRecord() noexcept { functions = &kExecTable; }

ExecRecord::~ExecRecord() {
  closeListings();
  // Normally ended by the job's free slot; this is for a record that never had a job.
  Keepsakes none;
  // After the job's free slot has done its part, exec is null and the lists are empty, so these
  // two calls find nothing left to end.
  detachAdapters(none);
  endAdapters(std::move(none));
}

// Unhooks the callbacks and moves the adapters to keep instead of deleting them, since a call that
// began earlier may still be running in one. Their lives then depend on what endAdapters does with
// keep.
void ExecRecord::detachAdapters(Keepsakes& keep) noexcept {
  try {
    if (exec) {
      // Under the job lock: once these return, no new call reaches the adapters.
      WECallCtx ctx;
      exec->setStateCallback(&ctx, nullptr);
      exec->setEventCallback(&ctx, nullptr);
      // The job goes next: nothing is asked of its execution any more.
      exec = nullptr;
    }
    // All the room is taken in one step, so the moves below cannot fail halfway. With 1 already in
    // keep, 2 state adapters and 1 event adapter, it reserves 4.
    keep.reserve(keep.size() + stateAdapters.size() + eventAdapters.size());
    for (auto& adapter : stateAdapters) keep.push_back(std::move(adapter));
    for (auto& adapter : eventAdapters) keep.push_back(std::move(adapter));
    stateAdapters.clear();
    eventAdapters.clear();
  } catch (...) {
    // Out of memory: the adapters are left to leak rather than freed under a running call.
    for (auto& adapter : stateAdapters) static_cast<void>(adapter.release());
    for (auto& adapter : eventAdapters) static_cast<void>(adapter.release());
    stateAdapters.clear();
    eventAdapters.clear();
  }
}

// Puts the collected adapters under shared ownership. Each completion adapter still waiting for
// its call holds a share, and the last share to go frees them all.
void ExecRecord::endAdapters(Keepsakes keep) noexcept {
  std::shared_ptr<Keepsakes> shared;
  try {
    // If memory runs out, this throws before anything is moved, so keep still holds the adapters
    // that the handler has to let go.
    shared = std::make_shared<Keepsakes>(std::move(keep));
  } catch (...) {
    // Out of memory: nothing the engine may still call is freed.
    for (auto& adapter : keep) static_cast<void>(adapter.release());
    // The list holds raw pointers, so clearing it deletes none of the adapters.
    completeAdapters.clear();
    return;
  }
  // The spare was never handed to a run, so no completion can be on its way to it. Deleting null
  // does nothing.
  delete nextComplete;
  nextComplete = nullptr;
  for (KOWFExecComplete* adapter : completeAdapters) {
    // Suppose two runs, one finished and one still under way. The finished run's adapter is
    // deleted here; the other stays, keeps its share, and is deleted by its own onComplete.
    if (adapter->release(shared)) delete adapter;
  }
  completeAdapters.clear();
}

void ExecRecord::closeListings() noexcept {
  allStatus.close();
  jobVariables.close();
}

ExecHandle* execObtain(ExecRecord& record, WEJob* job) noexcept {
  // Later calls reuse the execution already obtained, so the adapters and listings in the record
  // stay with it until detachAdapters clears exec.
  if (record.exec) return &record;
  try {
    WECallCtx ctx;
    record.exec = job->getExec(&ctx);
    if (!record.exec) {
      // The host has no execution handle yet at this point, so the report starts at the job, the
      // record's parent.
      reportErrorToParent(record.parent, ctx.getErrorText().view());
      return nullptr;
    }
    // Each run makes its own completion adapter; this one serves the first.
    record.nextComplete = new (std::nothrow) KOWFExecComplete();
    // exec stays set even though this call returns null. A later call then returns the record with
    // completionAdapters still false, and execRun starts runs without an adapter.
    if (!record.nextComplete) {
      reportErrorToParent(record.parent, kNoCompleteAdapter);
      return nullptr;
    }
    record.completionAdapters = true;
    return &record;
  } catch (...) {
    // exceptionText takes no argument and reads the exception in flight, so it has to be called
    // inside the handler. The named string keeps the view valid during the report.
    const KobString text = exceptionText();
    reportErrorToParent(record.parent, text.view());
    return nullptr;
  }
}

}  // namespace koorx
