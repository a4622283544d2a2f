// The job handle: its maker, its free slot and the job table. Each slot calls one job
// operation and sends a failure up to the job's and the engine's records. The slots that
// hand out handles of kinds not in the library yet fail cleanly with the not-available
// text before they touch the job, so that nothing is changed that the host cannot reach.
#include "koorx_job.h"

#include <new>

#include "bean_document.h"
#include "impl_we_job.h"
#include "koorx_codes.h"
#include "not_available.h"

namespace koorx {

namespace {

constexpr const char* kSource = "koorx_job";
constexpr int kLineNoHandle = 3134;
constexpr const char* kWrapper = "(Process Job Wrapper)";

constexpr int kOk = 0;
constexpr int kFailed = -1;
// The delete slots of nodes, resources and definitions, jobGetXml and jobGetOptionAt.
constexpr int kFailedOne = 1;
constexpr char kEmptyText[] = "";

constexpr AttributeTexts kOptionTexts = {
    "Failed to parse job options.",
    "Failed to retrieve %d job options value.",
    "Failed to set job option '%s' (%s).",
};

// Whether a slot's failure goes up the chain: some families signal failure by their result
// alone.
enum class Reports { kYes, kNo };

// The slot skeleton: no handle or no job gives the quiet result; otherwise body runs with
// the record and its job, and an exception becomes the failure result.
template <typename Result, typename Body>
Result withJob(JobHandle* h, Result quiet, Result failure, Reports reports, Body&& body) noexcept {
  if (!h) return quiet;
  JobRecord* r = jobRecord(h);
  if (!r->job) return quiet;
  return guardSlot(
      failure,
      [r, reports](std::string_view text) {
        if (reports == Reports::kYes) reportErrorToParent(r, text);
      },
      [&] { return body(r, r->job); });
}

// A status result: success, or the call context's text sent up the chain and failure.
int statusOf(JobRecord* r, bool ok, const WECallCtx& ctx, int failure) {
  if (ok) return kOk;
  reportErrorToParent(r, ctx.getErrorText().view());
  return failure;
}

// ---- Slots whose handles are not in the library yet

template <typename T>
void clearOut(T) noexcept {}
inline void clearOut(int* out) noexcept {
  if (out) *out = 0;
}

template <typename Fn, auto Failure>
struct NotAvailable;
template <typename R, typename... A, auto Failure>
struct NotAvailable<R (*)(JobHandle*, A...), Failure> {
  static R call(JobHandle* h, A... args) noexcept {
    (clearOut(args), ...);
    if (h && jobRecord(h)->job) reportErrorToParent(jobRecord(h), not_available::kCJobSlots);
    return Failure;
  }
};

#define KOORX_LATER(slot, failure) .slot = NotAvailable<decltype(JobHandleTable::slot), failure>::call

// ---- Edits of nodes, resources, definitions and default values

KobCCursor* jobCreateStringCursor(JobHandle* /*h*/) {
  try {
    KobStringKOWFCursor* cursor = createStringKOWFCursor();
    return cursor ? cursor->getHandle() : nullptr;
  } catch (...) {
    return nullptr;
  }
}

int jobDeleteDefaultValue(JobHandle* h, const char* name) {
  return withJob(h, kOk, kFailed, Reports::kNo, [&](JobRecord*, WEJob* job) {
    WECallCtx ctx;
    return job->deleteDefaultValue(&ctx, KobString(name)) ? kOk : kFailed;
  });
}

int jobDeleteDefaultValueAt(JobHandle* h, int index) {
  return withJob(h, kOk, kFailed, Reports::kNo, [&](JobRecord*, WEJob* job) {
    WECallCtx ctx;
    return job->deleteDefaultValueAt(&ctx, index) ? kOk : kFailed;
  });
}

int jobDeleteNode(JobHandle* h, const char* name) {
  return withJob(h, kOk, kFailedOne, Reports::kYes, [&](JobRecord* r, WEJob* job) {
    WECallCtx ctx;
    return statusOf(r, job->deleteNode(&ctx, KobString(name)), ctx, kFailedOne);
  });
}

int jobDeleteNodeAt(JobHandle* h, int index) {
  return withJob(h, kOk, kFailedOne, Reports::kYes, [&](JobRecord* r, WEJob* job) {
    WECallCtx ctx;
    return statusOf(r, job->deleteNodeAt(&ctx, index), ctx, kFailedOne);
  });
}

int jobDeleteResource(JobHandle* h, const char* id) {
  return withJob(h, kOk, kFailedOne, Reports::kYes, [&](JobRecord* r, WEJob* job) {
    WECallCtx ctx;
    return statusOf(r, job->deleteResource(&ctx, KobString(id)), ctx, kFailedOne);
  });
}

int jobDeleteResourceAt(JobHandle* h, int index) {
  return withJob(h, kOk, kFailedOne, Reports::kYes, [&](JobRecord* r, WEJob* job) {
    WECallCtx ctx;
    return statusOf(r, job->deleteResourceAt(&ctx, index), ctx, kFailedOne);
  });
}

int jobDeleteVariableDefinition(JobHandle* h, const char* name) {
  return withJob(h, kOk, kFailedOne, Reports::kYes, [&](JobRecord* r, WEJob* job) {
    WECallCtx ctx;
    return statusOf(r, job->deleteVariableDefinition(&ctx, KobString(name)), ctx, kFailedOne);
  });
}

int jobDeleteVariableDefinitionAt(JobHandle* h, int index) {
  return withJob(h, kOk, kFailedOne, Reports::kYes, [&](JobRecord* r, WEJob* job) {
    WECallCtx ctx;
    return statusOf(r, job->deleteVariableDefinitionAt(&ctx, index), ctx, kFailedOne);
  });
}

// ---- Identity, document and job inputs

const char* jobSetId(JobHandle* h, const char* id) {
  return withJob(h, static_cast<const char*>(kEmptyText), static_cast<const char*>(nullptr), Reports::kYes,
                 [&](JobRecord* r, WEJob* job) -> const char* {
                   WECallCtx ctx;
                   KobString now;
                   if (!job->setId(&ctx, now, KobString(id))) {
                     reportErrorToParent(r, ctx.getErrorText().view());
                     return nullptr;
                   }
                   return keepText(r->setIdText, now);
                 });
}

int jobGetXml(JobHandle* h, const char** xml, int* length) {
  if (xml) *xml = kEmptyText;
  if (length) *length = 0;
  return withJob(h, kOk, kFailedOne, Reports::kYes, [&](JobRecord* r, WEJob* job) {
    WECallCtx ctx;
    KobString document;
    if (!job->getXml(&ctx, document)) return statusOf(r, false, ctx, kFailedOne);
    const char* text = keepText(r->documentText, document);
    if (xml) *xml = text;
    if (length) *length = textLength(r->documentText);
    return kOk;
  });
}

const char* jobGetOption(JobHandle* h, const char* name) {
  return withJob(h, static_cast<const char*>(kEmptyText), static_cast<const char*>(nullptr), Reports::kYes,
                 [&](JobRecord* r, WEJob* job) -> const char* {
                   WECallCtx ctx;
                   KobString value;
                   if (!job->getJobInput(&ctx, KobString(name), value)) {
                     reportErrorToParent(r, ctx.getErrorText().view());
                     return nullptr;
                   }
                   // An absent input reads as the empty text.
                   return keepText(r->optionValue, value);
                 });
}

int jobGetOptionAt(JobHandle* h, int index, const char** name, const char** value) {
  if (name) *name = kEmptyText;
  if (value) *value = kEmptyText;
  return withJob(h, kOk, kFailedOne, Reports::kYes, [&](JobRecord* r, WEJob* job) {
    WECallCtx ctx;
    KobString inputName;
    KobString inputValue;
    if (!job->getJobInputAt(&ctx, index, inputName, inputValue)) return statusOf(r, false, ctx, kFailedOne);
    const char* nameText = keepText(r->optionAtName, inputName);
    const char* valueText = keepText(r->optionAtValue, inputValue);
    if (name) *name = nameText;
    if (value) *value = valueText;
    return kOk;
  });
}

int jobGetOptionCount(JobHandle* h) {
  return withJob(h, 0, kFailed, Reports::kYes, [&](JobRecord* r, WEJob* job) {
    WECallCtx ctx;
    int count = 0;
    if (!job->getJobInputCount(&ctx, &count)) return statusOf(r, false, ctx, kFailed);
    return count;
  });
}

// ---- Counts and behaviours: the value the operation writes, 0 when it writes none

int jobGetDefaultValueCount(JobHandle* h) {
  return withJob(h, 0, 0, Reports::kNo, [&](JobRecord*, WEJob* job) {
    WECallCtx ctx;
    int count = 0;
    return job->getDefaultValueCount(&ctx, &count) ? count : 0;
  });
}

int jobGetErrorBehavior(JobHandle* h) {
  return withJob(h, 0, 0, Reports::kNo, [&](JobRecord*, WEJob* job) {
    WECallCtx ctx;
    int behavior = 0;
    job->getErrorBehavior(&ctx, &behavior);
    return keepOneToThree(behavior);
  });
}

ExecHandle* jobGetExec(JobHandle* h) {
  return withJob(h, static_cast<ExecHandle*>(nullptr), static_cast<ExecHandle*>(nullptr), Reports::kYes,
                 [](JobRecord* r, WEJob* job) { return execObtain(r->exec, job); });
}

const char* jobGetId(JobHandle* h) {
  return withJob(h, static_cast<const char*>(kEmptyText), static_cast<const char*>(kEmptyText), Reports::kNo,
                 [&](JobRecord* r, WEJob* job) -> const char* {
                   WECallCtx ctx;
                   KobString id;
                   if (!job->getId(&ctx, id)) id = KobString("");
                   return keepText(r->idText, id);
                 });
}

int jobIsConverted(JobHandle* h) { return h ? jobRecord(h)->converted : 0; }

int jobGetMapFailBehavior(JobHandle* h) {
  return withJob(h, 0, 0, Reports::kNo, [&](JobRecord*, WEJob* job) {
    WECallCtx ctx;
    int behavior = 0;
    job->getMapFailBehavior(&ctx, &behavior);
    return keepOneOrTwo(behavior);
  });
}

int jobGetNodeCount(JobHandle* h) {
  return withJob(h, 0, 0, Reports::kNo, [&](JobRecord*, WEJob* job) {
    WECallCtx ctx;
    int count = 0;
    job->getNodeCount(&ctx, &count);
    return count;
  });
}

int jobGetResourceCount(JobHandle* h) {
  return withJob(h, 0, 0, Reports::kNo, [&](JobRecord*, WEJob* job) {
    WECallCtx ctx;
    int count = 0;
    job->getResourceCount(&ctx, &count);
    return count;
  });
}

int jobGetVariableDefinitionCount(JobHandle* h) {
  return withJob(h, 0, 0, Reports::kNo, [&](JobRecord*, WEJob* job) {
    WECallCtx ctx;
    int count = 0;
    job->getVariableDefinitionCount(&ctx, &count);
    return count;
  });
}

// ---- Sub-jobs, documents of definitions, combining jobs

JobHandle* jobGetSubJob(JobHandle* h, const char* nodeName, int instance) {
  return withJob(h, static_cast<JobHandle*>(nullptr), static_cast<JobHandle*>(nullptr), Reports::kYes,
                 [&](JobRecord* r, WEJob* job) -> JobHandle* {
                   WECallCtx ctx;
                   WEJob* sub = job->getSubJob(&ctx, KobString(nodeName), instance);
                   if (!sub) {
                     reportErrorToParent(r, ctx.getErrorText().view());
                     return nullptr;
                   }
                   // A sub-job's handle hangs under the engine handle, not under this one.
                   JobHandle* handle = jobWrap(r->parent, sub);
                   if (!handle) sub->release();
                   return handle;
                 });
}

int jobGetVariableDefinitionsXml(JobHandle* h, const char** xml, int* length) {
  if (xml) *xml = nullptr;
  if (length) *length = 0;
  return withJob(h, kFailed, kFailed, Reports::kYes, [&](JobRecord* r, WEJob* job) {
    WECallCtx ctx;
    KobString document;
    // Every job reaches the C layer from the engine, which makes only WEJobImpl jobs.
    if (!exportVariableDefinitions(static_cast<WEJobImpl*>(job), &ctx, document)) {
      return statusOf(r, false, ctx, kFailed);
    }
    const char* text = keepText(r->variableDefinitionsXml, document);
    if (xml) *xml = text;
    if (length) *length = textLength(r->variableDefinitionsXml);
    return kOk;
  });
}

// The job a source handle wraps, or null.
WEJob* sourceJob(JobHandle* source) noexcept { return source ? jobRecord(source)->job : nullptr; }

int jobPasteFromJob(JobHandle* h, JobHandle* source) {
  return withJob(h, kOk, kFailed, Reports::kYes, [&](JobRecord* r, WEJob* job) {
    WEJob* from = sourceJob(source);
    if (!from) return kOk;
    WECallCtx ctx;
    return statusOf(r, job->pasteJob(&ctx, from, nullptr), ctx, kFailed);
  });
}

int jobPasteXml(JobHandle* h, const char* text, int length) {
  return withJob(h, kOk, kFailed, Reports::kYes, [&](JobRecord* r, WEJob* job) {
    WECallCtx ctx;
    return statusOf(r, job->pasteXml(&ctx, textOf(text, length), nullptr), ctx, kFailed);
  });
}

int jobSyncFromJob(JobHandle* h, JobHandle* source) {
  return withJob(h, kOk, kFailed, Reports::kYes, [&](JobRecord* r, WEJob* job) {
    WEJob* from = sourceJob(source);
    if (!from) return kOk;
    WECallCtx ctx;
    return statusOf(r, job->syncFromJob(&ctx, from), ctx, kFailed);
  });
}

int jobSyncFromXml(JobHandle* h, const char* text, int length) {
  return withJob(h, kOk, kFailed, Reports::kYes, [&](JobRecord* r, WEJob* job) {
    WECallCtx ctx;
    return statusOf(r, job->syncFromXml(&ctx, textOf(text, length)), ctx, kFailed);
  });
}

void jobFree(JobHandle* h) {
  if (!h) return;
  JobRecord* record = jobRecord(h);
  record->stateFiles.close();
  record->exec.closeListings();
  if (record->job) record->job->release();
  // The execution handle's adapters go with the record, once the job no longer calls them.
  delete record;
}

// ---- Saving, options, behaviours

int jobSaveToFile(JobHandle* h, const char* path) {
  return withJob(h, kOk, kFailed, Reports::kYes, [&](JobRecord* r, WEJob* job) {
    WECallCtx ctx;
    return statusOf(r, job->saveToFile(&ctx, KobString(path)), ctx, kFailed);
  });
}

int jobSetOption(JobHandle* h, const char* name, const char* value) {
  return withJob(h, kOk, kFailed, Reports::kYes, [&](JobRecord* r, WEJob* job) {
    WECallCtx ctx;
    return statusOf(r, job->setJobInput(&ctx, KobString(name), KobString(value)), ctx, kFailed);
  });
}

int jobSetOptions(JobHandle* h, const char* text) {
  return withJob(h, kOk, kFailed, Reports::kYes, [&](JobRecord* r, WEJob* job) {
    KobString error;
    const bool set = walkAttributeList(KobString(text), kOptionTexts, error,
                                       [job](WECallCtx* ctx, const KobString& name, const KobString& value) {
                                         return job->setJobInput(ctx, name, value);
                                       });
    if (set) return kOk;
    reportErrorToParent(r, error.view());
    return kFailed;
  });
}

int jobSetErrorBehavior(JobHandle* h, int behavior) {
  return withJob(h, kOk, kOk, Reports::kNo, [&](JobRecord*, WEJob* job) {
    WECallCtx ctx;
    job->setErrorBehavior(&ctx, keepOneToThree(behavior));
    return kOk;
  });
}

void jobSetErrorCallback(JobHandle* h, ErrorCallbackRecord* record) {
  if (h) setErrorRecord(jobRecord(h), record);
}

int jobSetMapFailBehavior(JobHandle* h, int behavior) {
  return withJob(h, kOk, kOk, Reports::kNo, [&](JobRecord*, WEJob* job) {
    WECallCtx ctx;
    job->setMapFailBehavior(&ctx, keepOneOrTwo(behavior));
    return kOk;
  });
}

// ---- State files and lineage

int jobOpenStateFiles(JobHandle* h, const char* folder) {
  return withJob(h, 0, kFailed, Reports::kYes, [&](JobRecord* r, WEJob* job) {
    r->stateFiles.close();
    WECallCtx ctx;
    WECursor* cursor = nullptr;
    if (!job->getStateFilesCursor(&ctx, KobString(folder), &cursor)) return statusOf(r, false, ctx, kFailed);
    int count = 0;
    KobString error;
    if (!takeStateFiles(r->stateFiles, cursor, count, error)) {
      reportErrorToParent(r, error.view());
      return kFailed;
    }
    return count;
  });
}

int jobDeleteStateFile(JobHandle* h, const char* path) {
  return withJob(h, kOk, kFailed, Reports::kYes, [&](JobRecord* r, WEJob* job) {
    WECallCtx ctx;
    return statusOf(r, job->deleteStateFile(&ctx, KobString(path)), ctx, kFailed);
  });
}

int jobGetStateFile(JobHandle* h, int index, const char** stateFile, const char** timestamp) {
  if (stateFile) *stateFile = kEmptyText;
  if (timestamp) *timestamp = kEmptyText;
  return withJob(h, kOk, kFailed, Reports::kYes, [&](JobRecord* r, WEJob*) {
    KobString error;
    if (!readStateFileRow(r->stateFiles, index, r->stateFile, r->timestamp, stateFile, timestamp, error)) {
      reportErrorToParent(r, error.view());
      return kFailed;
    }
    return kOk;
  });
}

int jobExportLineage(JobHandle* h, const char* jobPath, const char** text, int* length) {
  if (text) *text = nullptr;
  if (length) *length = 0;
  return withJob(h, kFailed, kFailed, Reports::kYes, [&](JobRecord* r, WEJob* job) {
    WECallCtx ctx;
    KobString lineage;
    if (!job->exportLineage(&ctx, KobString(jobPath), lineage)) return statusOf(r, false, ctx, kFailed);
    const char* out = keepText(r->lineageText, lineage);
    if (text) *text = out;
    if (length) *length = textLength(r->lineageText);
    return kOk;
  });
}

// In the slot order hosts call through.
const JobHandleTable kJobTable = {
    .jobCreateStringCursor = jobCreateStringCursor,
    KOORX_LATER(jobAddDefaultValue, nullptr),
    KOORX_LATER(jobAddNode, nullptr),
    KOORX_LATER(jobAddResource, nullptr),
    KOORX_LATER(jobAddVariableDefinition, nullptr),
    .jobDeleteDefaultValue = jobDeleteDefaultValue,
    .jobDeleteDefaultValueAt = jobDeleteDefaultValueAt,
    .jobDeleteNode = jobDeleteNode,
    .jobDeleteNodeAt = jobDeleteNodeAt,
    .jobDeleteResource = jobDeleteResource,
    .jobDeleteResourceAt = jobDeleteResourceAt,
    .jobDeleteVariableDefinition = jobDeleteVariableDefinition,
    .jobDeleteVariableDefinitionAt = jobDeleteVariableDefinitionAt,
    .jobSetId = jobSetId,
    .jobGetXml = jobGetXml,
    .jobGetOption = jobGetOption,
    .jobGetOptionAt = jobGetOptionAt,
    .jobGetOptionCount = jobGetOptionCount,
    KOORX_LATER(jobGetDefaultValue, nullptr),
    KOORX_LATER(jobGetDefaultValueAt, nullptr),
    .jobGetDefaultValueCount = jobGetDefaultValueCount,
    .jobGetErrorBehavior = jobGetErrorBehavior,
    .jobGetExec = jobGetExec,
    .jobGetId = jobGetId,
    .jobIsConverted = jobIsConverted,
    .jobGetMapFailBehavior = jobGetMapFailBehavior,
    KOORX_LATER(jobGetNode, nullptr),
    KOORX_LATER(jobGetNodeAt, nullptr),
    .jobGetNodeCount = jobGetNodeCount,
    KOORX_LATER(jobGetPropertySet, nullptr),
    KOORX_LATER(jobGetResource, nullptr),
    KOORX_LATER(jobGetResourceAt, nullptr),
    .jobGetResourceCount = jobGetResourceCount,
    .jobGetSubJob = jobGetSubJob,
    KOORX_LATER(jobGetRootNode, nullptr),
    KOORX_LATER(jobGetVariableDefinition, nullptr),
    KOORX_LATER(jobGetVariableDefinitionAt, nullptr),
    .jobGetVariableDefinitionCount = jobGetVariableDefinitionCount,
    .jobGetVariableDefinitionsXml = jobGetVariableDefinitionsXml,
    .jobPasteFromJob = jobPasteFromJob,
    .jobPasteXml = jobPasteXml,
    KOORX_LATER(jobReadNodeXml, -1),
    .jobSyncFromJob = jobSyncFromJob,
    .jobSyncFromXml = jobSyncFromXml,
    .jobFree = jobFree,
    .jobSaveToFile = jobSaveToFile,
    .jobSetOption = jobSetOption,
    .jobSetOptions = jobSetOptions,
    .jobSetErrorBehavior = jobSetErrorBehavior,
    .jobSetErrorCallback = jobSetErrorCallback,
    .jobSetMapFailBehavior = jobSetMapFailBehavior,
    .jobOpenStateFiles = jobOpenStateFiles,
    .jobDeleteStateFile = jobDeleteStateFile,
    .jobGetStateFile = jobGetStateFile,
    .jobExportLineage = jobExportLineage,
};

#undef KOORX_LATER

// Hosts index the table by position: it has exactly its 55 slots.
static_assert(sizeof(JobHandleTable) == 55 * sizeof(void (*)()));

}  // namespace

JobHandle* jobWrap(ChainLink* parent, WEJob* job) noexcept {
  JobRecord* record = new (std::nothrow) JobRecord();
  if (!record) {
    reportWrapFailure(parent, kWrapper, kSource, kLineNoHandle);
    return nullptr;
  }
  record->functions = &kJobTable;
  record->parent = parent;
  record->job = job;
  record->exec.parent = record;
  return record;
}

}  // namespace koorx
