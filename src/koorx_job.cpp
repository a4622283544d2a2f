// The job handle: its maker, its free slot and the job table. Each slot calls one job
// operation and sends a failure up to the job's and the engine's records, except the
// families that signal failure by their result alone.
#include "koorx_job.h"

#include <new>

#include "bean_document.h"
#include "impl_we_job.h"
#include "koorx_codes.h"
#include "koorx_defaultvalue.h"
#include "koorx_jobnode.h"
#include "koorx_small.h"

namespace koorx {

namespace {

constexpr const char* kSource = "koorx_job";
constexpr int kLineNoHandle = 3134;
constexpr const char* kWrapper = "(Process Job Wrapper)";

// The delete slots of nodes, resources and definitions, jobGetXml and jobGetOptionAt.
constexpr int kFailedOne = 1;
// The second text takes the attribute's index from 0, so a third attribute that cannot be read
// gives "Failed to retrieve 2 job options value." The third takes the option's name and then the
// engine's text, and the order of its two %s must stay.
constexpr AttributeTexts kOptionTexts = {
    "Failed to parse job options.",
    "Failed to retrieve %d job options value.",
    "Failed to set job option '%s' (%s).",
};

// This text and the next are sent when the call context carries none, so that the host still
// learns which name was missed.
constexpr const char* kNoResource = "there is no resource '%s'";
constexpr const char* kNoDefinition = "there is no variable definition '%s'";
constexpr const char* kNoNodeGiven = "the node handle wraps no node";

using Job = SlotKind<JobRecord, &JobRecord::job, reportErrorToParent>;

// A body given to withJob can count on a non-null record and job and may throw. quiet answers a
// null handle or one without a job, failure answers an exception; with Reports::kNo the
// exception's text is dropped. What the engine refuses without throwing is for the body to report.
template <typename Result, typename Body>
Result withJob(JobHandle* h, Result quiet, Result failure, Reports reports, Body&& body) noexcept {
  return Job::run(jobRecord(h), quiet, failure, reports, std::forward<Body>(body));
}

int statusOf(JobRecord* r, bool ok, const WECallCtx& ctx, int failure) { return Job::status(r, ok, ctx, failure); }

// Sends the call context's text up the chain, or fallback when the engine gave none.
void reportMiss(JobRecord* r, const WECallCtx& ctx, const KobString& fallback) {
  const KobString text = ctx.getErrorText();
  reportErrorToParent(r, text.isEmpty() ? fallback.view() : text.view());
}

// A handle the engine's object is wrapped into, or null, the miss sent when the family
// reports it.
template <typename Made, typename Object, typename Wrap>
Made* wrapMade(JobRecord* r, Object* object, const WECallCtx& ctx, Reports reports, Wrap&& wrap,
               const KobString& fallback = KobString()) {
  // ctx comes by reference because callers make the engine call in the same argument list: its
  // text is read here, after that call has filled it. The new handle is made under r, the next
  // link of its report chain.
  if (!object) {
    if (reports == Reports::kYes) reportMiss(r, ctx, fallback);
    return nullptr;
  }
  return wrap(r, object);
}

// A get-by-name slot: a handle also when nothing is found, *notFound 1 then, the miss sent
// when the family reports it. A handle without a job finds nothing.
template <typename Made, typename Find, typename Wrap>
Made* getByName(JobHandle* h, int* notFound, Reports reports, const KobString& fallback, Find&& find,
                Wrap&& wrap) noexcept {
  // Cleared before the handle is looked at, so a null handle gives null with *notFound 0, while a
  // name that is not found gives a handle with *notFound 1.
  setOut(notFound, 0);
  if (!h) return nullptr;
  JobRecord* r = jobRecord(h);
  try {
    WECallCtx ctx;
    auto* object = r->job ? find(r->job, &ctx) : nullptr;
    if (!object) {
      setOut(notFound, 1);
      if (r->job && reports == Reports::kYes) reportMiss(r, ctx, fallback);
    }
    // object may be null here: the wrapper is still made, over nothing, so the host must tell a
    // miss by *notFound and not by the pointer.
    return wrap(r, object);
  } catch (...) {
    const KobString text = exceptionText();
    if (reports == Reports::kYes) reportErrorToParent(r, text.view());
    // *notFound keeps the value it had when the exception came: 0 when the lookup itself threw, so
    // null with 0 means a failure and not a miss.
    return nullptr;
  }
}

// ---- Edits of nodes, resources, definitions and default values

KobCCursor* jobCreateStringCursor(JobHandle* /*h*/) {
  // Has no use for the handle, so a null one works as well; a failure shows as null alone, with no
  // report. This try stands in for the guard that withJob gives the other slots.
  try {
    KobStringKOWFCursor* cursor = createStringKOWFCursor();
    return cursor ? cursor->getHandle() : nullptr;
  } catch (...) {
    return nullptr;
  }
}

JobDefaultValueHandle* jobAddDefaultValue(JobHandle* h, const char* name) {
  using Made = JobDefaultValueHandle*;
  // The pattern of the add slots: the engine makes the object, and a wrapper for it under this
  // job's handle is returned. Null means no job, a refusal by the engine, whose text is reported,
  // or a wrapper that could not be made.
  return withJob(h, Made(nullptr), Made(nullptr), Reports::kYes, [&](JobRecord* r, WEJob* job) {
    WECallCtx ctx;
    return wrapMade<JobDefaultValueHandle>(r, job->addDefaultValue(&ctx, KobString(name)), ctx, Reports::kYes,
                                           jobDefaultValueWrap);
  });
}

JobNodeHandle* jobAddNode(JobHandle* h, const char* type, const char* name) {
  using Made = JobNodeHandle*;
  return withJob(h, Made(nullptr), Made(nullptr), Reports::kYes, [&](JobRecord* r, WEJob* job) {
    WECallCtx ctx;
    return wrapMade<JobNodeHandle>(r, job->addNode(&ctx, KobString(type), KobString(name)), ctx, Reports::kYes,
                                   jobNodeWrap);
  });
}

ResourceHandle* jobAddResource(JobHandle* h, const char* type, const char* id) {
  using Made = ResourceHandle*;
  return withJob(h, Made(nullptr), Made(nullptr), Reports::kYes, [&](JobRecord* r, WEJob* job) {
    WECallCtx ctx;
    return wrapMade<ResourceHandle>(r, job->addResource(&ctx, KobString(type), KobString(id)), ctx, Reports::kYes,
                                    resourceWrap);
  });
}

VariableDefinitionHandle* jobAddVariableDefinition(JobHandle* h, const char* name) {
  using Made = VariableDefinitionHandle*;
  return withJob(h, Made(nullptr), Made(nullptr), Reports::kYes, [&](JobRecord* r, WEJob* job) {
    WECallCtx ctx;
    return wrapMade<VariableDefinitionHandle>(r, job->addVariableDefinition(&ctx, KobString(name)), ctx, Reports::kYes,
                                              variableDefinitionWrap);
  });
}

int jobDeleteDefaultValue(JobHandle* h, const char* name) {
  // The default-value deletes report nothing: a refusal is -1 alone, and the engine's text is lost
  // with ctx at the end of the body. A null handle gives 0, as if the value had been deleted.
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
  // Unlike the default-value deletes, a refusal here is 1 and its text goes to the job's and the
  // engine's records; the same holds for resources and variable definitions below. A host that
  // tests for -1 would miss it, so neither number can be swapped for the other.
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
  // Three outcomes: the text setId wrote to now on success, null on failure, and the empty text
  // for a handle without a job. The text sits in setIdText, apart from idText, so a later jobGetId
  // does not invalidate it.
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
  // Filled in first, so that a null handle or a failure leaves the host an empty text and length 0
  // rather than whatever its variables held before.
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
    // Both texts are kept before either pointer goes out: should the second copy throw, the host
    // still has the two empty texts and not half a pair.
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

// ---- Gets of the job's objects

JobDefaultValueHandle* jobGetDefaultValue(JobHandle* h, const char* name, int* notFound) {
  return getByName<JobDefaultValueHandle>(
      h, notFound, Reports::kNo, KobString(),
      [&](WEJob* job, WECallCtx* ctx) { return job->getDefaultValue(ctx, KobString(name)); },
      [](JobRecord* r, WEJobDefaultValue* value) { return jobDefaultValueWrap(r, value); });
}

JobDefaultValueHandle* jobGetDefaultValueAt(JobHandle* h, int index) {
  using Made = JobDefaultValueHandle*;
  return withJob(h, Made(nullptr), Made(nullptr), Reports::kNo, [&](JobRecord* r, WEJob* job) {
    WECallCtx ctx;
    return wrapMade<JobDefaultValueHandle>(r, job->getDefaultValueAt(&ctx, index), ctx, Reports::kNo,
                                           jobDefaultValueWrap);
  });
}

JobNodeHandle* jobGetNode(JobHandle* h, const char* name, int* notFound) {
  return getByName<JobNodeHandle>(
      h, notFound, Reports::kYes, KobString(),
      [&](WEJob* job, WECallCtx* ctx) { return job->getNode(ctx, KobString(name)); },
      [](JobRecord* r, WEJobNode* node) { return jobNodeWrap(r, node); });
}

JobNodeHandle* jobGetNodeAt(JobHandle* h, int index) {
  using Made = JobNodeHandle*;
  return withJob(h, Made(nullptr), Made(nullptr), Reports::kYes, [&](JobRecord* r, WEJob* job) {
    WECallCtx ctx;
    return wrapMade<JobNodeHandle>(r, job->getNodeAt(&ctx, index), ctx, Reports::kYes, jobNodeWrap);
  });
}

PropertySetHandle* jobGetPropertySet(JobHandle* h) {
  using Made = PropertySetHandle*;
  return withJob(h, Made(nullptr), Made(nullptr), Reports::kNo, [&](JobRecord* r, WEJob* job) {
    WECallCtx ctx;
    return wrapMade<PropertySetHandle>(r, job->getPropertySet(&ctx), ctx, Reports::kNo, propertySetWrap);
  });
}

ResourceHandle* jobGetResource(JobHandle* h, const char* id, int* notFound) {
  // id is replaced by an empty text for the message, since %s must not be given a null pointer;
  // the lookup itself gets id as it came. A miss on r1 reads "there is no resource 'r1'" when the
  // engine gives no text.
  return getByName<ResourceHandle>(
      h, notFound, Reports::kYes, kobStringFormat(kNoResource, id ? id : ""),
      [&](WEJob* job, WECallCtx* ctx) { return job->getResource(ctx, KobString(id)); },
      [](JobRecord* r, WEResource* resource) { return resourceWrap(r, resource); });
}

ResourceHandle* jobGetResourceAt(JobHandle* h, int index) {
  using Made = ResourceHandle*;
  return withJob(h, Made(nullptr), Made(nullptr), Reports::kYes, [&](JobRecord* r, WEJob* job) {
    WECallCtx ctx;
    return wrapMade<ResourceHandle>(r, job->getResourceAt(&ctx, index), ctx, Reports::kYes, resourceWrap,
                                    kobStringFormat("the job has no resource %d", index));
  });
}

JobNodeHandle* jobGetRootNode(JobHandle* h) {
  using Made = JobNodeHandle*;
  return withJob(h, Made(nullptr), Made(nullptr), Reports::kYes, [&](JobRecord* r, WEJob* job) {
    WECallCtx ctx;
    return wrapMade<JobNodeHandle>(r, job->getRootNode(&ctx), ctx, Reports::kYes, jobNodeWrap);
  });
}

VariableDefinitionHandle* jobGetVariableDefinition(JobHandle* h, const char* name, int* notFound) {
  return getByName<VariableDefinitionHandle>(
      h, notFound, Reports::kYes, kobStringFormat(kNoDefinition, name ? name : ""),
      [&](WEJob* job, WECallCtx* ctx) { return job->getVariableDefinition(ctx, KobString(name)); },
      [](JobRecord* r, WEJobVariableDefinition* definition) { return variableDefinitionWrap(r, definition); });
}

VariableDefinitionHandle* jobGetVariableDefinitionAt(JobHandle* h, int index) {
  using Made = VariableDefinitionHandle*;
  return withJob(h, Made(nullptr), Made(nullptr), Reports::kYes, [&](JobRecord* r, WEJob* job) {
    WECallCtx ctx;
    return wrapMade<VariableDefinitionHandle>(r, job->getVariableDefinitionAt(&ctx, index), ctx, Reports::kYes,
                                              variableDefinitionWrap,
                                              kobStringFormat("the job has no variable definition %d", index));
  });
}

int jobReadNodeXml(JobHandle* h, const char* text, int length, JobNodeHandle** node) {
  // node decides where the text goes: null lets the engine make a node that is not handed out, a
  // pointer to null receives a handle for the new node, and a pointer to a handle has that
  // handle's node read into, with the handle left as it is.
  return withJob(h, kOk, kFailed, Reports::kYes, [&](JobRecord* r, WEJob* job) {
    // Refused here because textOf would take a negative length for 0 and pass an empty text on; 0
    // itself is let through.
    if (length < 0) {
      reportErrorToParent(r, kNegativeLength);
      return kFailed;
    }
    // Into the given node, or into one the engine makes and this slot hands out.
    const bool given = node && *node;
    WEJobNode* target = given ? jobNodeOf(*node) : nullptr;
    // Without this test the null target would look to the engine like a request for a new node,
    // and the host's handle would stay empty while the slot gave success.
    if (given && !target) {
      reportErrorToParent(r, kNoNodeGiven);
      return kFailed;
    }
    WECallCtx ctx;
    if (!job->readNodeXml(&ctx, textOf(text, length), &target)) return statusOf(r, false, ctx, kFailed);
    if (!given && node) {
      *node = jobNodeWrap(r, target);
      if (!*node) return kFailed;
    }
    return kOk;
  });
}

// ---- Counts and behaviours: the value the operation writes, 0 when it writes none

int jobGetDefaultValueCount(JobHandle* h) {
  return withJob(h, 0, 0, Reports::kNo, [&](JobRecord*, WEJob* job) {
    WECallCtx ctx;
    int count = 0;
    // count is used when the call succeeds and dropped otherwise; the three counts further down
    // return whatever the call left in the variable, 0 if it wrote nothing.
    return job->getDefaultValueCount(&ctx, &count) ? count : 0;
  });
}

int jobGetErrorBehavior(JobHandle* h) {
  return withJob(h, 0, 0, Reports::kNo, [&](JobRecord*, WEJob* job) {
    WECallCtx ctx;
    // The call's own result is not looked at: a value the engine does not write stays 0 and passes
    // through keepOneToThree, which jobSetErrorBehavior applies on the way in too.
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
                   // Whatever a failed read left in id is dropped for the empty text, so the host
                   // gets an empty text and no null, whether the job is missing, the read fails or
                   // it throws.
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
                   // jobFree is what releases a wrapped job, so with no handle made the sub-job
                   // has to be released here. jobWrap reports its failure through r->parent, so
                   // message 29 does not reach this job's own record.
                   if (!handle) sub->release();
                   return handle;
                 });
}

int jobGetVariableDefinitionsXml(JobHandle* h, const char** xml, int* length) {
  // Null and -1 also answer a handle without a job, where jobGetXml gives an empty text and 0; a
  // host has to test the result before it reads the text.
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
    // A source that is null or wraps no job counts as nothing to paste: the slot returns 0,
    // reports nothing and leaves the job as it was. jobSyncFromJob keeps the same rule.
    WEJob* from = sourceJob(source);
    if (!from) return kOk;
    WECallCtx ctx;
    return statusOf(r, job->pasteJob(&ctx, from, nullptr), ctx, kFailed);
  });
}

int jobPasteXml(JobHandle* h, const char* text, int length) {
  return withJob(h, kOk, kFailed, Reports::kYes, [&](JobRecord* r, WEJob* job) {
    if (length < 0) {
      reportErrorToParent(r, kNegativeLength);
      return kFailed;
    }
    WECallCtx ctx;
    // textOf takes exactly length bytes, so the host's text needs no terminator; a null text is
    // passed on as a null string and is not refused here.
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
    if (length < 0) {
      reportErrorToParent(r, kNegativeLength);
      return kFailed;
    }
    WECallCtx ctx;
    return statusOf(r, job->syncFromXml(&ctx, textOf(text, length)), ctx, kFailed);
  });
}

void jobFree(JobHandle* h) {
  if (!h) return;
  JobRecord* record = jobRecord(h);
  // Listings go first, while the job they came from is still held; the release below may end it.
  record->stateFiles.close();
  record->exec.closeListings();
  // Every adapter the job may still call, ended only once no run of it can call them.
  Keepsakes keep = std::move(record->detachedNodeAdapters);
  // keep ends up with the adapters from both places, the record's own list and exec. Ending them
  // before the release would leave a run of the job calling into adapters that are gone.
  record->exec.detachAdapters(keep);
  if (record->job) record->job->release();
  // Works on exec, which is part of the record, so the record can be deleted only afterwards.
  record->exec.endAdapters(std::move(keep));
  // Handles made under this one hold a plain pointer to the record for their report chain, so a
  // host has to be done with them before it frees the job's handle.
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
    // Not all or nothing: if the second of three pairs is refused, the first stays set and the
    // third is not tried. A refusal of x with the engine text t is reported as "Failed to set job
    // option 'x' (t)." The lambda must use the ctx it is handed, since the walk reads the error
    // text from that one.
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
    // The engine's answer is not passed on: the quiet, failure and normal results are all 0, so a
    // host can check the setting only through jobGetErrorBehavior.
    job->setErrorBehavior(&ctx, keepOneToThree(behavior));
    return kOk;
  });
}

void jobSetErrorCallback(JobHandle* h, ErrorCallbackRecord* record) {
  // Works without a job, since it touches only the record. The pointer is stored as it is and
  // followed on later reports, those of handles further down the chain included, so the host keeps
  // the record alive until it sets another or frees the handle.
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
    // Closed before the engine is asked: takeStateFiles would do it too, but is not reached when
    // the call fails, and jobGetStateFile would then go on reading the earlier folder's rows.
    r->stateFiles.close();
    WECallCtx ctx;
    WECursor* cursor = nullptr;
    if (!job->getStateFilesCursor(&ctx, KobString(folder), &cursor)) return statusOf(r, false, ctx, kFailed);
    int count = 0;
    KobString error;
    // Covers a call that succeeds without giving a cursor as well as one whose cursor gives no
    // count. A listing without rows is neither: it returns 0, the same as a handle without a job.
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
    // Needs an earlier jobOpenStateFiles: without one this fails with the text that no listing is
    // open. Rows count from 0, and the two texts handed out last until the next row is read into
    // the same buffers.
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
    // Follows jobGetVariableDefinitionsXml: null, length 0 and -1 on a refusal and for a handle
    // without a job, the text kept in lineageText on success.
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
    .jobAddDefaultValue = jobAddDefaultValue,
    .jobAddNode = jobAddNode,
    .jobAddResource = jobAddResource,
    .jobAddVariableDefinition = jobAddVariableDefinition,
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
    .jobGetDefaultValue = jobGetDefaultValue,
    .jobGetDefaultValueAt = jobGetDefaultValueAt,
    .jobGetDefaultValueCount = jobGetDefaultValueCount,
    .jobGetErrorBehavior = jobGetErrorBehavior,
    .jobGetExec = jobGetExec,
    .jobGetId = jobGetId,
    .jobIsConverted = jobIsConverted,
    .jobGetMapFailBehavior = jobGetMapFailBehavior,
    .jobGetNode = jobGetNode,
    .jobGetNodeAt = jobGetNodeAt,
    .jobGetNodeCount = jobGetNodeCount,
    .jobGetPropertySet = jobGetPropertySet,
    .jobGetResource = jobGetResource,
    .jobGetResourceAt = jobGetResourceAt,
    .jobGetResourceCount = jobGetResourceCount,
    .jobGetSubJob = jobGetSubJob,
    .jobGetRootNode = jobGetRootNode,
    .jobGetVariableDefinition = jobGetVariableDefinition,
    .jobGetVariableDefinitionAt = jobGetVariableDefinitionAt,
    .jobGetVariableDefinitionCount = jobGetVariableDefinitionCount,
    .jobGetVariableDefinitionsXml = jobGetVariableDefinitionsXml,
    .jobPasteFromJob = jobPasteFromJob,
    .jobPasteXml = jobPasteXml,
    .jobReadNodeXml = jobReadNodeXml,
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

// Hosts index the table by position: it has exactly its 55 slots.
static_assert(sizeof(JobHandleTable) == 55 * sizeof(void (*)()));

}  // namespace

JobHandle* jobWrap(ChainLink* parent, WEJob* job) noexcept {
  // The nothrow form gives null when memory runs out, which is then reported; a throw could not
  // leave this noexcept function. On that failure job is not released here: it stays with the
  // caller, as jobGetSubJob shows.
  JobRecord* record = new (std::nothrow) JobRecord();
  if (!record) {
    reportWrapFailure(parent, kWrapper, kSource, kLineNoHandle);
    return nullptr;
  }
  record->functions = &kJobTable;
  record->parent = parent;
  // From here on the handle owns the job, and jobFree releases it. A null job is accepted too: the
  // slots then give their quiet results.
  record->job = job;
  // exec's reports climb through this record to the engine's, so its link has to point at the
  // record itself; the record must stay at this address and not be copied or moved.
  record->exec.parent = record;
  return record;
}

}  // namespace koorx
