// The engine handle: kowfEngineCreate, the engine table and the C host's configuration
// call. Each slot calls one engine operation and sends a failure to the host's record.
// The library has no entry-point work: a shared library here gets no per-thread attach
// notifications to turn off, and static initialisation does the rest.
#include "koorx_engine.h"

#include <memory>
#include <new>

#include <kowf/we_job.h>

#include "koorx_codes.h"
#include "koorx_job.h"

namespace koorx {

namespace {

// Gives C hosts an EngineHandle whose function table leads to the slots below, each working on the
// EngineRecord behind the handle. kowfEngineCreate hands a record over only once its engine has
// registered its plugins, and engineFree ends both. Listings take two calls: one slot opens a
// cursor into the record and gives the count, another then reads a row by index. Texts given to
// the host are kept in fields of the record, so a later call of the same slot replaces them. The
// load slots turn an engine job into a job handle through wrapJob, and release the job when a step
// after loading fails.
constexpr const char* kSource = "koorx_engine";
// Passed to couldNotCreate together with kSource. They are fixed numbers and do not follow the
// position of the calls here, so moving code leaves the messages unchanged.
constexpr int kLineNoHandle = 753;
constexpr int kLineNoEngine = 775;
constexpr const char* kHandleWrapper = "(Engine Wrapper)";
constexpr const char* kEngineWrapper = "(Engine)";

constexpr int kOk = 0;
constexpr int kFailed = 1;
// engineOpenStateFiles returns a row count, where 0 is an empty listing and 1 a single file.
// Failure therefore needs a value that no count can take, which kFailed is not.
constexpr int kListingFailed = -1;
constexpr int kFlagDeferStepEngine = 0x1;

constexpr const char* kInputRepository = "REPOSITORY";
constexpr const char* kNoDefaultRepository = "Failed to acquire default repository (%s).";
constexpr const char* kRepositoryJobRefused = "Execution of content repository job is not permitted.";
constexpr const char* kCannotResolve = "Failed to resolve job path '%s' (%s).";
constexpr const char* kCannotSetRepository = "Failed to set default repository (%s).";
constexpr const char* kNoRepositoryManager = "the repository configuration cannot be read: out of memory";

// Columns of the listings the engine gives.
constexpr int kColType = 0;
constexpr int kColDescription = 1;
constexpr int kColHasExec = 2;
constexpr int kColHasDiscovery = 3;
constexpr int kColDynamicDiscovery = 4;

// The manager is ended with its own release() rather than delete. unique_ptr skips the deleter for
// null, so a manager that could not be had needs no extra test at the end of a scope.
struct ManagerRelease {
  void operator()(RepositoryConfigurationManager* manager) const { manager->release(); }
};
using ManagerPtr = std::unique_ptr<RepositoryConfigurationManager, ManagerRelease>;

// The reporter holds the bare record pointer, so it must not outlive the record. The slots use it
// only within their own call.
auto reportTo(EngineRecord* r) {
  return [r](std::string_view text) { engineReportError(r, text); };
}

// The text comes from the engine itself and not from a call context. Call this directly after the
// failed engine call, since another call in between could replace the text.
void reportEngineError(EngineRecord* r) { engineReportError(r, r->engine->getErrorText().view()); }

// A path that yields no URI object counts as not being a web reference. The URI can be released
// before the comparison because the scheme has been fetched into a string of its own.
bool isWebReference(const KobString& path) {
  KoURI* uri = getURIFromURIString(path);
  if (!uri) return false;
  KobString scheme;
  uri->getScheme(scheme);
  uri->release();
  return scheme.compare("http", false) == 0 || scheme.compare("https", false) == 0;
}

// The default repository's name, or false with the acquire text sent.
bool defaultRepository(EngineRecord* r, RepositoryConfigurationManager* manager, KobString& name) {
  // There is no object to ask for a reason here, so a fixed one fills the placeholder of the
  // message.
  if (!manager) {
    engineReportError(r, kobStringFormat(kNoDefaultRepository, kNoRepositoryManager).view());
    return false;
  }
  if (manager->getDefaultRepository(name)) return true;
  KobString why;
  manager->getLastError(why);
  engineReportError(r, kobStringFormat(kNoDefaultRepository, why.c_str()).view());
  return false;
}

// A job handle for a job the engine gave; a job no handle can be made for is released.
JobHandle* wrapJob(EngineRecord* r, WEJob* job, bool converted) {
  JobHandle* handle = jobWrap(r, job);
  if (!handle) {
    if (job) job->release();
    return nullptr;
  }
  // Only engineLoadJob passes on what the engine found out. New jobs, jobs from XML and jobs from
  // state files are marked 0.
  jobRecord(handle)->converted = converted ? 1 : 0;
  return handle;
}

// A null handle gives null without a report, because the record to report to would have to come
// from the handle. The other slots treat it the same way, each with its own failure value.
JobHandle* engineCreateJob(EngineHandle* h) {
  if (!h) return nullptr;
  EngineRecord* r = engineRecord(h);
  return guardSlot(static_cast<JobHandle*>(nullptr), reportTo(r), [&]() -> JobHandle* {
    // A handle without a job would answer every later slot quietly, as if it had worked.
    WEJob* job = r->engine->createJob();
    if (!job) {
      reportEngineError(r);
      return nullptr;
    }
    return wrapJob(r, job, false);
  });
}

// 0 is also the answer for a null handle and for an exception, so only the error record tells
// these cases apart.
int engineQueryProcessPool(EngineHandle* h) {
  if (!h) return 0;
  EngineRecord* r = engineRecord(h);
  return guardSlot(0, reportTo(r), [&] { return r->engine->queryProcessPool(); });
}

// Each call puts a new cursor in nodeTypes, and engineGetNodeType reads from that one, so this has
// to be called first. A failure returns 0 just as an empty listing does; the difference shows only
// in the error record.
int engineGetNodeTypeCount(EngineHandle* h) {
  if (!h) return 0;
  EngineRecord* r = engineRecord(h);
  return guardSlot(0, reportTo(r), [&] {
    r->nodeTypes.open(r->engine->createNodeTypeCursor());
    if (!r->nodeTypes.cursor) {
      reportEngineError(r);
      return 0;
    }
    int count = 0;
    if (!r->nodeTypes.cursor->getRowCount(&count)) {
      engineReportError(r, r->nodeTypes.cursor->getErrorText().view());
      return 0;
    }
    return count;
  });
}

// The index refers to the listing that engineGetNodeTypeCount opened last. Outputs are cleared
// before the handle is tested, so they hold defined values on every failure, and a host may pass
// null for those it does not want.
int engineGetNodeType(EngineHandle* h, int index, const char** type, const char** description, int* hasExec,
                      int* hasDiscovery, int* dynamicDiscovery) {
  for (const char** out : {type, description})
    if (out) *out = "";
  for (int* out : {hasExec, hasDiscovery, dynamicDiscovery})
    if (out) *out = 0;
  if (!h) return kFailed;
  EngineRecord* r = engineRecord(h);
  return guardSlot(kFailed, reportTo(r), [&] {
    KobString error;
    if (!r->nodeTypes.moveTo(index, error)) {
      engineReportError(r, error.view());
      return kFailed;
    }
    WECursor* cursor = r->nodeTypes.cursor;
    // Both texts are stored before either pointer is handed out. If storing the second one throws,
    // the host still sees the empty texts set at the start.
    const char* typeText = keepText(r->nodeType, cursor->getValue(kColType));
    const char* descriptionText = keepText(r->description, cursor->getValue(kColDescription));
    if (type) *type = typeText;
    if (description) *description = descriptionText;
    // The cell goes through a KobDatavar, so asBool decides what counts as true, and the host
    // receives exactly 0 or 1.
    const auto flag = [cursor](int column) {
      KobDatavar value;
      value.assign(cursor->getValue(column));
      return value.asBool() ? 1 : 0;
    };
    if (hasExec) *hasExec = flag(kColHasExec);
    if (hasDiscovery) *hasDiscovery = flag(kColHasDiscovery);
    if (dynamicDiscovery) *dynamicDiscovery = flag(kColDynamicDiscovery);
    return kOk;
  });
}

int engineGetDiscoveryXml(EngineHandle* h, const char** xml, int* length) {
  if (xml) *xml = "";
  if (length) *length = 0;
  if (!h) return kFailed;
  EngineRecord* r = engineRecord(h);
  return guardSlot(kFailed, reportTo(r), [&] {
    // Failure is recognised by this text and not by an empty document, so it has to start out
    // empty.
    KobString error("");
    const KobString document = r->engine->getDiscoveryXml(false, error);
    if (!error.isEmpty()) {
      engineReportError(r, error.view());
      return kFailed;
    }
    const char* text = keepText(r->discoveryXml, document);
    if (xml) *xml = text;
    // Measured on the stored copy, the same text that xml points to.
    if (length) *length = textLength(r->discoveryXml);
    return kOk;
  });
}

// Without useRepository the path goes to the engine as given. With it, the path is first resolved
// against the default repository, and the loaded job then gets that repository's name as its
// REPOSITORY input.
JobHandle* engineLoadJob(EngineHandle* h, const char* path, int useRepository) {
  if (!h) return nullptr;
  EngineRecord* r = engineRecord(h);
  return guardSlot(static_cast<JobHandle*>(nullptr), reportTo(r), [&]() -> JobHandle* {
    const KobString given(path);
    KobString file = given;
    KobString repository("");
    if (hostBool(useRepository)) {
      ManagerPtr manager(getRepositoryConfigurationManager());
      // defaultRepository reports its failure by itself. A host can therefore get an error text
      // and a job handle from the same call.
      KobString name;
      // Without a default repository the plain path is loaded.
      if (defaultRepository(r, manager.get(), name)) {
        if (isWebReference(given)) {
          engineReportError(r, kRepositoryJobRefused);
          return nullptr;
        }
        // From here on a non-empty repository also means that the job input is set after loading.
        repository = name;
        KobString error("");
        void* subject = kobSubjectAccess();
        // file is passed twice and may be overwritten by the call. The untouched path stays in
        // given, for the message and for the fallback below.
        const bool resolved = generateFilenameFromURIandRepository(subject, file, repository, file, nullptr, error);
        if (subject) kobSubjectRelease(subject);
        if (!resolved) {
          // A failure with a text ends the load. A failure without one means loading the path as
          // given: file goes back to given, while repository keeps its name, so the job still gets
          // its REPOSITORY input.
          if (!error.isEmpty()) {
            engineReportError(r, kobStringFormat(kCannotResolve, given.c_str(), error.c_str()).view());
            return nullptr;
          }
          file = given;
        }
      }
    }

    bool converted = false;
    WEJob* job = r->engine->loadJobFile(file, &converted);
    if (!job) {
      reportEngineError(r);
      return nullptr;
    }
    if (!repository.isEmpty()) {
      WECallCtx ctx;
      if (!job->setJobInput(&ctx, KobString(kInputRepository), repository)) {
        engineReportError(r, kobStringFormat(kCannotSetRepository, ctx.getErrorText().c_str()).view());
        // No handle owns the job yet, so the reference has to be given back here.
        job->release();
        return nullptr;
      }
    }
    return wrapJob(r, job, converted);
  });
}

JobHandle* engineLoadJobXml(EngineHandle* h, const char* text, int length) {
  if (!h) return nullptr;
  EngineRecord* r = engineRecord(h);
  return guardSlot(static_cast<JobHandle*>(nullptr), reportTo(r), [&]() -> JobHandle* {
    // Tested before textOf uses the length. A length of 0 is let through, and the engine judges
    // the empty text.
    if (length < 0) {
      engineReportError(r, kNegativeLength);
      return nullptr;
    }
    WEJob* job = r->engine->loadJobXml(textOf(text, length), nullptr);
    if (!job) {
      reportEngineError(r);
      return nullptr;
    }
    return wrapJob(r, job, false);
  });
}

// The cursors came from the engine, so they are closed before its reference is given back, and the
// record that holds them goes last. Job handles were made with this record as their parent and
// report through it, so they have to be finished before this call.
void engineFree(EngineHandle* h) {
  if (!h) return;
  EngineRecord* r = engineRecord(h);
  r->stateFiles.close();
  r->nodeTypes.close();
  r->engine->release();
  delete r;
}

// The handle is only tested for null. The manager is installed through a free function of the
// repository library and not in this engine.
int engineSetFileCacheManager(EngineHandle* h, FileCacheRecord* record) {
  if (!h) return kFailed;
  if (!record) return setFileCacheManager(nullptr);
  auto* manager = new (std::nothrow) MyFileAccessCacheManager(record);
  if (!manager) return kFailed;
  // From here on the repository library owns the manager.
  setFileCacheManager(manager);
  return kOk;
}

int engineSetWorkType(EngineHandle* h, int type) {
  if (!h) return kFailed;
  engineRecord(h)->engine->setWorkType(keepOneOrTwo(type));
  return kOk;
}

// The old listing is closed before the new one is asked for, so after a failure engineGetStateFile
// cannot return rows of an earlier folder.
int engineOpenStateFiles(EngineHandle* h, const char* jobId, const char* folder) {
  if (!h) return kListingFailed;
  EngineRecord* r = engineRecord(h);
  return guardSlot(kListingFailed, reportTo(r), [&] {
    r->stateFiles.close();
    WECursor* cursor = nullptr;
    if (!r->engine->getStateFilesCursor(KobString(jobId), KobString(folder), &cursor)) {
      reportEngineError(r);
      return kListingFailed;
    }
    int count = 0;
    KobString error;
    if (!takeStateFiles(r->stateFiles, cursor, count, error)) {
      engineReportError(r, error.view());
      return kListingFailed;
    }
    return count;
  });
}

// A listing that is already open is not refreshed. The host has to open it again to see the file
// gone.
int engineDeleteStateFile(EngineHandle* h, const char* jobId, const char* path) {
  if (!h) return kFailed;
  EngineRecord* r = engineRecord(h);
  return guardSlot(kFailed, reportTo(r), [&] {
    if (r->engine->deleteStateFile(KobString(jobId), KobString(path))) return kOk;
    reportEngineError(r);
    return kFailed;
  });
}

int engineGetStateFile(EngineHandle* h, int index, const char** stateFile, const char** timestamp) {
  if (stateFile) *stateFile = "";
  if (timestamp) *timestamp = "";
  if (!h) return kFailed;
  EngineRecord* r = engineRecord(h);
  return guardSlot(kFailed, reportTo(r), [&] {
    KobString error;
    if (!readStateFileRow(r->stateFiles, index, r->stateFile, r->timestamp, stateFile, timestamp, error)) {
      engineReportError(r, error.view());
      return kFailed;
    }
    return kOk;
  });
}

JobHandle* engineLoadJobFromStateFile(EngineHandle* h, const char* path, int useRepository) {
  if (!h) return nullptr;
  EngineRecord* r = engineRecord(h);
  return guardSlot(static_cast<JobHandle*>(nullptr), reportTo(r), [&]() -> JobHandle* {
    KobString repository("");
    if (hostBool(useRepository)) {
      ManagerPtr manager(getRepositoryConfigurationManager());
      KobString name;
      // Unlike a job file, a state file is not loaded without its repository.
      if (!defaultRepository(r, manager.get(), name)) return nullptr;
      repository = name;
    }
    WEJob* job = r->engine->loadJobFromStateFile(KobString(path));
    if (!job) {
      reportEngineError(r);
      return nullptr;
    }
    // The state file's path is not resolved against the repository; the name serves only as the
    // job input. As in engineLoadJob, a refused input means releasing a job that has no handle
    // yet.
    if (!repository.isEmpty()) {
      WECallCtx ctx;
      if (!job->setJobInput(&ctx, KobString(kInputRepository), repository)) {
        engineReportError(r, ctx.getErrorText().view());
        job->release();
        return nullptr;
      }
    }
    return wrapJob(r, job, false);
  });
}

// C++ wants designated initialisers in the order of declaration, so the order of the slots is set
// by EngineHandleTable. A slot left out here would compile and be a null pointer.
const EngineHandleTable kEngineTable = {
    .engineCreateJob = engineCreateJob,
    .engineQueryProcessPool = engineQueryProcessPool,
    .engineGetNodeTypeCount = engineGetNodeTypeCount,
    .engineGetNodeType = engineGetNodeType,
    .engineGetDiscoveryXml = engineGetDiscoveryXml,
    .engineLoadJob = engineLoadJob,
    .engineLoadJobXml = engineLoadJobXml,
    .engineFree = engineFree,
    .engineSetFileCacheManager = engineSetFileCacheManager,
    .engineSetWorkType = engineSetWorkType,
    .engineOpenStateFiles = engineOpenStateFiles,
    .engineDeleteStateFile = engineDeleteStateFile,
    .engineGetStateFile = engineGetStateFile,
    .engineLoadJobFromStateFile = engineLoadJobFromStateFile,
};

// Releases an engine on every way out of kowfEngineCreate that does not hand it over.
struct EngineRelease {
  void operator()(WEEngine* engine) const { engine->release(); }
};

constexpr AttributeTexts kConfigTexts = {
    "Failed to parse configuration options.",
    "Failed to retrieve %d configuration options value.",
    "Failed to set configuration option '%s' (%s).",
};
constexpr const char* kConfigNotSet = "the option name is empty or memory ran out";

}  // namespace

}  // namespace koorx

// There is no handle to report through yet, so failures go straight to errorRecord. Only the sign
// of flags counts: 0x80000000 is negative as an int and passes kFlagDeferStepEngine on, while 1
// passes 0.
extern "C" KO_API EngineHandle* kowfEngineCreate(int flags, ErrorCallbackRecord* errorRecord) {
  using namespace koorx;
  try {
    std::unique_ptr<EngineRecord> record(new (std::nothrow) EngineRecord());
    if (!record) {
      callErrorRecord(errorRecord, couldNotCreate(kHandleWrapper, kSource, kLineNoHandle).view());
      return nullptr;
    }
    record->functions = &kEngineTable;
    record->errorRecord = errorRecord;
    // Bit 31 asks to defer the step engine, as bit 0 does for the C++ factory.
    std::unique_ptr<WEEngine, EngineRelease> engine(createWorkflowEngine(flags < 0 ? kFlagDeferStepEngine : 0));
    if (!engine) {
      callErrorRecord(errorRecord, couldNotCreate(kEngineWrapper, kSource, kLineNoEngine).view());
      return nullptr;
    }
    KobString error("");
    if (!engine->registerPlugins(error)) {
      callErrorRecord(errorRecord, error.view());
      return nullptr;
    }
    // Past this line the smart pointer no longer ends the engine, and deleting the record alone
    // would not release it. Nothing that can fail may come between this and the return.
    record->engine = engine.release();
    return record.release();
  } catch (...) {
    const KobString text = exceptionText();
    callErrorRecord(errorRecord, text.view());
    return nullptr;
  }
}

// Takes no error record, so the host learns only 0 or -1. A missing options object, a refused list
// and an exception all give -1.
extern "C" KO_API int kowfSetConfigOptions(const char* text) {
  using namespace koorx;
  try {
    KobConfigOptions* options = kobGetConfigOptions("");
    if (!options) return -1;
    KobString error;
    const bool set = walkAttributeList(KobString(text), kConfigTexts, error,
                                       [options](WECallCtx* ctx, const KobString& name, const KobString& value) {
                                         // The pointer is captured by value. On a refusal the
                                         // reason goes into the walker's call context, from which
                                         // the message for that option is made.
                                         if (options->set(name.view(), value)) return true;
                                         ctx->setError(KobString(kConfigNotSet));
                                         return false;
                                       });
    return set ? 0 : -1;
  } catch (...) {
    return -1;
  }
}
