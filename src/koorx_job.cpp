// The job handle: its record, its maker and its free slot. The slots whose handles are not
// in the library yet fail cleanly with the not-available text, reported up the chain.
#include "koorx_job.h"

#include <new>

#include "not_available.h"

namespace koorx {

namespace {

constexpr const char* kSource = "koorx_job";
constexpr int kLineNoHandle = 3134;
constexpr const char* kWrapper = "(Process Job Wrapper)";

constexpr char kEmptyText[] = "";

// Out-parameters read as empty after a failure.
template <typename T>
void clearOut(T) noexcept {}
inline void clearOut(const char** out) noexcept {
  if (out) *out = "";
}
inline void clearOut(int* out) noexcept {
  if (out) *out = 0;
}

// A slot of a later piece: reports the not-available text and gives its failure result.
template <typename Fn, auto Failure>
struct NotAvailable;
template <typename R, typename... A, auto Failure>
struct NotAvailable<R (*)(JobHandle*, A...), Failure> {
  static R call(JobHandle* h, A... args) noexcept {
    (clearOut(args), ...);
    if (h) reportErrorToParent(jobRecord(h), not_available::kCJobSlots);
    return Failure;
  }
};

#define KOORX_LATER(slot, failure) .slot = NotAvailable<decltype(JobHandleTable::slot), failure>::call

void jobFree(JobHandle* h) {
  if (!h) return;
  JobRecord* record = jobRecord(h);
  if (record->job) record->job->release();
  delete record;
}

int jobIsConverted(JobHandle* h) { return h ? jobRecord(h)->converted : 0; }

void jobSetErrorCallback(JobHandle* h, ErrorCallbackRecord* record) {
  if (h) setErrorRecord(jobRecord(h), record);
}

const JobHandleTable kJobTable = {
    KOORX_LATER(jobCreateStringCursor, nullptr),
    KOORX_LATER(jobAddDefaultValue, nullptr),
    KOORX_LATER(jobAddNode, nullptr),
    KOORX_LATER(jobAddResource, nullptr),
    KOORX_LATER(jobAddVariableDefinition, nullptr),
    KOORX_LATER(jobDeleteDefaultValue, -1),
    KOORX_LATER(jobDeleteDefaultValueAt, -1),
    KOORX_LATER(jobDeleteNode, 1),
    KOORX_LATER(jobDeleteNodeAt, 1),
    KOORX_LATER(jobDeleteResource, 1),
    KOORX_LATER(jobDeleteResourceAt, 1),
    KOORX_LATER(jobDeleteVariableDefinition, 1),
    KOORX_LATER(jobDeleteVariableDefinitionAt, 1),
    KOORX_LATER(jobSetId, nullptr),
    KOORX_LATER(jobGetXml, 1),
    KOORX_LATER(jobGetOption, nullptr),
    KOORX_LATER(jobGetOptionAt, 1),
    KOORX_LATER(jobGetOptionCount, -1),
    KOORX_LATER(jobGetDefaultValue, nullptr),
    KOORX_LATER(jobGetDefaultValueAt, nullptr),
    KOORX_LATER(jobGetDefaultValueCount, 0),
    KOORX_LATER(jobGetErrorBehavior, 0),
    KOORX_LATER(jobGetExec, nullptr),
    KOORX_LATER(jobGetId, kEmptyText),
    .jobIsConverted = jobIsConverted,
    KOORX_LATER(jobGetMapFailBehavior, 0),
    KOORX_LATER(jobGetNode, nullptr),
    KOORX_LATER(jobGetNodeAt, nullptr),
    KOORX_LATER(jobGetNodeCount, 0),
    KOORX_LATER(jobGetPropertySet, nullptr),
    KOORX_LATER(jobGetResource, nullptr),
    KOORX_LATER(jobGetResourceAt, nullptr),
    KOORX_LATER(jobGetResourceCount, 0),
    KOORX_LATER(jobGetSubJob, nullptr),
    KOORX_LATER(jobGetRootNode, nullptr),
    KOORX_LATER(jobGetVariableDefinition, nullptr),
    KOORX_LATER(jobGetVariableDefinitionAt, nullptr),
    KOORX_LATER(jobGetVariableDefinitionCount, 0),
    KOORX_LATER(jobGetVariableDefinitionsXml, -1),
    KOORX_LATER(jobPasteFromJob, -1),
    KOORX_LATER(jobPasteXml, -1),
    KOORX_LATER(jobReadNodeXml, -1),
    KOORX_LATER(jobSyncFromJob, -1),
    KOORX_LATER(jobSyncFromXml, -1),
    .jobFree = jobFree,
    KOORX_LATER(jobSaveToFile, -1),
    KOORX_LATER(jobSetOption, -1),
    KOORX_LATER(jobSetOptions, -1),
    KOORX_LATER(jobSetErrorBehavior, -1),
    .jobSetErrorCallback = jobSetErrorCallback,
    KOORX_LATER(jobSetMapFailBehavior, -1),
    KOORX_LATER(jobOpenStateFiles, -1),
    KOORX_LATER(jobDeleteStateFile, -1),
    KOORX_LATER(jobGetStateFile, -1),
    KOORX_LATER(jobExportLineage, -1),
};

#undef KOORX_LATER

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
