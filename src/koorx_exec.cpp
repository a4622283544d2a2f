// The execution handle: its table, its adapters and how the job handle obtains it. Each
// slot calls one execution operation and sends a failure to the execution's, the job's and
// the engine's records. The slots that take or hand out handles of kinds not in the library
// yet fail cleanly with the not-available text before they touch the execution.
#include "koorx_exec.h"

#include <new>

#include "bean_document.h"
#include "koorx_codes.h"
#include "koorx_job.h"
#include "not_available.h"

namespace koorx {

namespace {

constexpr int kOk = 0;
constexpr int kFailed = -1;
constexpr char kEmptyText[] = "";

constexpr const char* kNoCompleteAdapter = "Failed to create callback wrapper.";
constexpr const char* kNoStateAdapter = "Failed to create state callback wrapper.";
constexpr const char* kNoEventAdapter = "Failed to create event callback wrapper.";
constexpr AttributeTexts kInputTexts = {
    "Failed to parse job inputs.",
    "Failed to retrieve %d job input value.",
    "Failed to set job input '%s' (%s).",
};
constexpr const char* kNoCursor = "the listing cannot be made";

// Columns of the all-status listing and of the job-variable listing.
constexpr int kColStatusNodeId = 0;
constexpr int kColStatusExecId = 1;
constexpr int kColStatusName = 2;
constexpr int kColStatusValue = 3;
constexpr int kColVariableName = 0;
constexpr int kColVariableValue = 1;
constexpr int kColVariableType = 2;

void report(const ExecRecord* r, std::string_view text) noexcept { reportErrorToGrandparent(r, text); }

// The slot skeleton: no handle or no execution gives the quiet result; otherwise body runs
// with the record and its execution, and an exception becomes the failure result.
template <typename Result, typename Body>
Result withExec(ExecHandle* h, Result quiet, Result failure, Body&& body) noexcept {
  if (!h) return quiet;
  ExecRecord* r = execRecord(h);
  if (!r->exec) return quiet;
  return guardSlot(
      failure, [r](std::string_view text) { report(r, text); }, [&] { return body(r, r->exec); });
}

// A status result: success, or the call context's text sent up the chain and failure.
int statusOf(const ExecRecord* r, bool ok, const WECallCtx& ctx) {
  if (ok) return kOk;
  report(r, ctx.getErrorText().view());
  return kFailed;
}

// A slot that is a single call of the execution with a call context.
template <typename Call>
int simple(ExecHandle* h, Call&& call) noexcept {
  return withExec(h, kOk, kFailed, [&](ExecRecord* r, WEExec* exec) {
    WECallCtx ctx;
    return statusOf(r, call(exec, &ctx), ctx);
  });
}

template <typename T>
void setOut(T* out, T value) noexcept {
  if (out) *out = value;
}

// ---- Slots whose handles are not in the library yet

template <typename T>
void clearOut(T) noexcept {}
inline void clearOut(int* out) noexcept { setOut(out, 0); }
inline void clearOut(const char** out) noexcept { setOut<const char*>(out, kEmptyText); }

template <typename Fn, auto Failure>
struct NotAvailable;
template <typename R, typename... A, auto Failure>
struct NotAvailable<R (*)(ExecHandle*, A...), Failure> {
  static R call(ExecHandle* h, A... args) noexcept {
    (clearOut(args), ...);
    if (h && execRecord(h)->exec) report(execRecord(h), not_available::kCExecSlots);
    return Failure;
  }
};

#define KOORX_LATER(slot, failure) .slot = NotAvailable<decltype(ExecHandleTable::slot), failure>::call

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
    setOut(state, execStateToHost(value));
    setOut(message, keepText(r->stateMessage, text));
    return kOk;
  });
}

// ---- Listings: open a cursor into a field, then walk it row by row

// Opens a listing into field; its row count, or -1 with the cursor's or the call context's
// text sent. A null handle has nowhere to keep the listing and fails without a report.
template <typename Open>
int openListing(ExecHandle* h, int* count, CursorField ExecRecord::*field, Open&& open) noexcept {
  setOut(count, 0);
  if (!h) return kFailed;
  return withExec(h, kFailed, kFailed, [&](ExecRecord* r, WEExec* e) {
    CursorField& listing = r->*field;
    listing.close();
    WECallCtx ctx;
    WECursor* cursor = open(e, &ctx);
    if (!cursor) {
      const KobString text = ctx.getErrorText();
      report(r, text.isEmpty() ? std::string_view(kNoCursor) : text.view());
      return kFailed;
    }
    listing.open(cursor);
    int rows = 0;
    if (!cursor->getRowCount(&rows)) {
      report(r, cursor->getErrorText().view());
      return kFailed;
    }
    setOut(count, rows);
    return kOk;
  });
}

// Moves field to row index and hands its cursor to read; -1 with the walk's text sent.
template <typename Read>
int readRow(ExecHandle* h, int index, CursorField ExecRecord::*field, Read&& read) noexcept {
  if (!h) return kFailed;
  return withExec(h, kFailed, kFailed, [&](ExecRecord* r, WEExec*) {
    CursorField& listing = r->*field;
    KobString error;
    if (!listing.moveTo(index, error)) {
      report(r, error.view());
      return kFailed;
    }
    read(r, listing.cursor);
    return kOk;
  });
}

int execGetAllStatusAt(ExecHandle* h, int index, const char** nodeId, const char** execId, const char** name,
                       const char** value) {
  for (const char** out : {nodeId, execId, name, value}) setOut<const char*>(out, kEmptyText);
  return readRow(h, index, &ExecRecord::allStatus, [&](ExecRecord* r, WECursor* c) {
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
    r->tableXml = KobString("");
    const bool written = writeTableBeanXml(&ctx, name, rows, maxRows, r->tableXml);
    rows->release();
    if (!written) return statusOf(r, false, ctx);
    setOut(xml, r->tableXml.c_str());
    setOut(length, textLength(r->tableXml));
    return kOk;
  });
}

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
    setOut(type, variableTypeTextToHost(c->getValue(kColVariableType)));
  });
}

int execOpenJobVariables(ExecHandle* h, int* count) {
  return openListing(h, count, &ExecRecord::jobVariables,
                     [](WEExec* e, WECallCtx* ctx) { return e->getJobVariablesCursor(ctx); });
}

int execInitJobVariable(ExecHandle* h, const char* name) {
  if (!h) return kFailed;
  return simple(h, [&](WEExec* e, WECallCtx* ctx) { return e->initJobVariable(ctx, KobString(name)); });
}

int execInitJobVariables(ExecHandle* h) {
  if (!h) return kFailed;
  return simple(h, [](WEExec* e, WECallCtx* ctx) { return e->initJobVariables(ctx); });
}

int execResumeAllContexts(ExecHandle* h) {
  return simple(h, [](WEExec* e, WECallCtx* ctx) { return e->resumeAllContexts(ctx); });
}

// ---- Run, callbacks, settings

int execRun(ExecHandle* h, CompletionCallbackRecord* record) {
  return withExec(h, kOk, kFailed, [&](ExecRecord* r, WEExec* e) {
    r->completionRecord.store(record);
    WECallCtx ctx;
    return statusOf(r, e->run(&ctx, r->completeAdapter.get()), ctx);
  });
}

int execSaveSnapshotFile(ExecHandle* h, const char* path) {
  return simple(h, [&](WEExec* e, WECallCtx* ctx) { return e->saveSnapshotFile(ctx, KobString(path)); });
}

void execSetErrorCallback(ExecHandle* h, ErrorCallbackRecord* record) {
  if (h) setErrorRecord(execRecord(h), record);
}

void execSetEventCallback(ExecHandle* h, EventCallbackRecord* record) {
  if (!h) return;
  ExecRecord* r = execRecord(h);
  guardVoidSlot([r](std::string_view text) { report(r, text); },
                [&] {
                  r->eventRecord.store(record);
                  std::unique_ptr<KOWFExecEvent> adapter(new (std::nothrow) KOWFExecEvent(r));
                  if (!adapter) {
                    report(r, kNoEventAdapter);
                    return;
                  }
                  // Not handed to the execution: while an event callback is set, raised
                  // events no longer reach the event store, and event-sink nodes would miss
                  // them.
                  r->eventAdapters.push_back(std::move(adapter));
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
  guardVoidSlot([r](std::string_view text) { report(r, text); },
                [&] {
                  r->stateRecord.store(record);
                  std::unique_ptr<KOWFExecStateCB> adapter(new (std::nothrow) KOWFExecStateCB(r));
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

int execResumeOneContext(ExecHandle* h) {
  return simple(h, [](WEExec* e, WECallCtx* ctx) { return e->resumeOneContext(ctx); });
}

int execCancel(ExecHandle* h, int hard) {
  return simple(h, [&](WEExec* e, WECallCtx* ctx) { return e->cancel(ctx, hard == 1); });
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
    KOORX_LATER(execOpenTableCursor, nullptr),
    KOORX_LATER(execResolveReference, kFailed),
    .execResumeAllContexts = execResumeAllContexts,
    .execRun = execRun,
    .execSaveSnapshotFile = execSaveSnapshotFile,
    .execSetErrorCallback = execSetErrorCallback,
    .execSetEventCallback = execSetEventCallback,
    KOORX_LATER(execAddNodeContext, kFailed),
    .execSetMoveTypes = execSetMoveTypes,
    .execSetRunFlags = execSetRunFlags,
    .execSetKeepWorkTables = execSetKeepWorkTables,
    .execSetSingleStepMode = execSetSingleStepMode,
    .execSetStateCallback = execSetStateCallback,
    .execSetJobVariable = execSetJobVariable,
    .execSetJobInputs = execSetJobInputs,
    KOORX_LATER(execSetJobVariableFromCursor, kFailed),
    .execResumeOneContext = execResumeOneContext,
    .execCancel = execCancel,
    KOORX_LATER(execCheckNodeNotActive, kFailed),
    .execCloneStateFile = execCloneStateFile,
    .execDeleteStateFile = execDeleteStateFile,
    .execInitWorkTableManager = execInitWorkTableManager,
    .execGetStateFilePath = execGetStateFilePath,
    .execLoadSnapshot = execLoadSnapshot,
    .execCreateStateFile = execCreateStateFile,
};

#undef KOORX_LATER

// Hosts index the table by position: it has exactly its 43 slots.
static_assert(sizeof(ExecHandleTable) == 43 * sizeof(void (*)()));

// ---- The event handle

EventRecord* eventRecordOf(EventHandle* h) noexcept { return static_cast<EventRecord*>(h); }

// The data cursor needs the C cursor wrapper, which is not in the library yet.
KobCCursor* eventGetDataCursor(EventHandle*) { return nullptr; }
const char* eventGetName(EventHandle* h) { return h ? eventRecordOf(h)->name.c_str() : kEmptyText; }
const char* eventGetSource(EventHandle* h) { return h ? eventRecordOf(h)->source.c_str() : kEmptyText; }
const char* eventGetSourceType(EventHandle* h) { return h ? eventRecordOf(h)->sourceType.c_str() : kEmptyText; }

const EventHandleTable kEventTable = {
    .eventGetDataCursor = eventGetDataCursor,
    .eventGetName = eventGetName,
    .eventGetSource = eventGetSource,
    .eventGetSourceType = eventGetSourceType,
};

static_assert(sizeof(EventHandleTable) == 4 * sizeof(void (*)()));

}  // namespace

// ---- Adapters: no exception goes back into the execution; one counts as refused

bool KOWFExecComplete::onComplete(bool success, const KobString& text) {
  CompletionCallbackRecord* record = exec_->completionRecord.load();
  if (!record || !record->fn) return true;
  try {
    return record->fn(record, success ? 1 : 0, text.c_str()) == 0;
  } catch (...) {
    return false;
  }
}

bool KOWFExecStateCB::onStateChange(int state, const KobString& text) {
  StateCallbackRecord* record = exec_->stateRecord.load();
  if (!record || !record->fn) return true;
  try {
    return record->fn(record, execStateToHost(state), text.c_str()) == 0;
  } catch (...) {
    return false;
  }
}

KOWFExecEvent::KOWFExecEvent(ExecRecord* exec) noexcept : exec_(exec) { handle_.functions = &kEventTable; }

bool KOWFExecEvent::onEvent(WEEvent* event) {
  EventCallbackRecord* record = exec_->eventRecord.load();
  if (!record || !record->fn || !event) return true;
  try {
    handle_.event = event;
    handle_.name = event->getName();
    handle_.source = event->getSource();
    handle_.sourceType = event->getSourceType();
    return record->fn(record, &handle_) == 0;
  } catch (...) {
    return false;
  }
}

// ---- The record

ExecRecord::ExecRecord() noexcept { functions = &kExecTable; }

ExecRecord::~ExecRecord() { closeListings(); }

void ExecRecord::closeListings() noexcept {
  allStatus.close();
  jobVariables.close();
}

ExecHandle* execObtain(ExecRecord& record, WEJob* job) noexcept {
  if (record.exec) return &record;
  try {
    WECallCtx ctx;
    record.exec = job->getExec(&ctx);
    if (!record.exec) {
      reportErrorToParent(record.parent, ctx.getErrorText().view());
      return nullptr;
    }
    record.completeAdapter.reset(new (std::nothrow) KOWFExecComplete(&record));
    if (!record.completeAdapter) {
      reportErrorToParent(record.parent, kNoCompleteAdapter);
      return nullptr;
    }
    return &record;
  } catch (...) {
    const KobString text = exceptionText();
    reportErrorToParent(record.parent, text.view());
    return nullptr;
  }
}

}  // namespace koorx
