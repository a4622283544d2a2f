// The job node's life cycle, its properties, behaviours, breakpoints and callbacks, its
// default values and mappings, and the copy of a node's contents.
#include "impl_we_jobnode.h"

#include <new>

#include <kocore/kob_message.h>

#include "catalog.h"
#include "impl_we_job.h"
#include "impl_we_jobnode_mapping.h"

namespace {

// Goes with a message number and a line constant into catalogMessage, through which nodeFail
// builds its error text.
constexpr const char* kSource = "impl_we_jobnode";
constexpr const char* kLoggerName = "KO.WorkFlow.JobNode";

// Fixed values handed to catalogMessage, so moving the code that reports the error does not change
// them.
constexpr int kLineDefaultValueMemory = 753;
constexpr int kLineMappingMemory = 816;

// Not catalog entries: a node handed in from elsewhere is refused before any rule runs.
constexpr const char* kTextNoNode = "no job node was given";
constexpr const char* kTextOtherJob = "the job node belongs to another job";

// A null out is accepted: nothing is written and the call still succeeds.
bool writeOut(int* out, int value) {
  if (out) *out = value;
  return true;
}

bool writeCount(int* out, size_t count) { return writeOut(out, static_cast<int>(count)); }

}  // namespace

// Returns false even when ctx is null, so a caller can report and fail in one statement; callers
// that return a pointer ignore the result and return nullptr themselves.
bool nodeFail(WECallCtx* ctx, int number, int line, std::initializer_list<KobMsgArg> args) {
  if (ctx) ctx->setError(catalogMessage(kSource, number, line, args));
  return false;
}

// ---- Life cycle

WEJobNodeImpl::WEJobNodeImpl(WEJobImpl* owner, const KobString& nodeType, const KobString& nodeName)
    : logger(kologGetLogger(kLoggerName)),
      job(owner),
      name(nodeName),
      type(nodeType),
      propertySet(createPropertySet()) {}

// The property set pointer is nulled after its release, so the teardown steps that follow cannot
// reach a released object through it. The default values and mappings are deleted here because the
// node owns them.
WEJobNodeImpl::~WEJobNodeImpl() {
  if (propertySet) propertySet->release();
  propertySet = nullptr;
  dropDiscoveryObjects();
  destroyDefaultValuesAndMappings();
  destroyExecNodes();
}

// Both maps hold plain pointers, so each object is deleted before its map is cleared; clearing
// first would lose the only pointers the node has to them. The maps end up empty and usable, which
// copyFrom relies on when it refills them.
void WEJobNodeImpl::destroyDefaultValuesAndMappings() {
  for (size_t i = 0; i < defaultValues.count(); ++i) delete *defaultValues.valueAt(i);
  defaultValues.clear();
  for (size_t i = 0; i < mappings.count(); ++i) delete *mappings.valueAt(i);
  mappings.clear();
}

// A run named "nightly" and a node named "load" give "nightly[load]". A node without a job uses an
// empty run name instead of reading through the null pointer.
KobString WEJobNodeImpl::logPrefix() const {
  const KobString runName = job ? job->getRunName() : KobString();
  return kobStringFormat("%s[%s]", runName.c_str(), name.c_str());
}

// A fork loop counts as a container too, so a caller that must tell the two apart asks isForkLoop
// as well.
bool WEJobNodeImpl::isContainerType() const {
  return type.compare(kTypeFork, true) == 0 || type.compare(kTypeForkLoop, true) == 0;
}

bool WEJobNodeImpl::isForkLoop() const { return type.compare(kTypeForkLoop, true) == 0; }

// Turns an interface pointer into the node class, and refuses null and nodes of another job. The
// result is the same object, not a copy, and nullptr means refused, with the reason in ctx if
// there is one.
WEJobNodeImpl* WEJobNodeImpl::ownNode(WECallCtx* ctx, WEJobNode* other) {
  if (!other) {
    if (ctx) ctx->setError(KobString(kTextNoNode));
    return nullptr;
  }
  // Every WEJobNode the library hands out is one of these.
  auto* node = static_cast<WEJobNodeImpl*>(other);
  if (node->job != job) {
    if (ctx) ctx->setError(KobString(kTextOtherJob));
    return nullptr;
  }
  return node;
}

// ---- Identity, flags, behaviours, callbacks

KobString WEJobNodeImpl::getName() {
  // The string to return is made while the job lock is held, so the caller gets its own value and
  // not a reference that a later rename would change.
  return jobSlot(nullptr, KobString(), [&] {
    JobLockGuard lock(job);
    return name;
  });
}

KobString WEJobNodeImpl::getType() {
  return jobSlot(nullptr, KobString(), [&] {
    JobLockGuard lock(job);
    return type;
  });
}

// Stores or reads one int field under the job lock.
#define KOWF_NODE_INT_FIELD(setter, getter, field)            \
  bool WEJobNodeImpl::setter(WECallCtx* /*ctx*/, int value) { \
    JobLockGuard lock(job);                                   \
    (field) = value;                                          \
    return true;                                              \
  }                                                           \
  bool WEJobNodeImpl::getter(WECallCtx* /*ctx*/, int* out) {  \
    JobLockGuard lock(job);                                   \
    return writeOut(out, (field));                            \
  }

// The generated setters store any int without a range check and take the job lock alone; unlike
// the calls that add or delete default values and mappings, they do not ask JobEditGuard. The
// getters accept a null out through writeOut.
KOWF_NODE_INT_FIELD(setSkipExec, getSkipExec, skipExec)
KOWF_NODE_INT_FIELD(setBreakpointFlags, getBreakpointFlags, breakpointFlags)
KOWF_NODE_INT_FIELD(setErrorBehavior, getErrorBehavior, errorBehavior)
KOWF_NODE_INT_FIELD(setMapFailBehavior, getMapFailBehavior, mapFailBehavior)
KOWF_NODE_INT_FIELD(setWorkType, getWorkType, workType)
#undef KOWF_NODE_INT_FIELD

// kind names a type: it cannot be parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define KOWF_NODE_CALLBACK(setter, kind, field)                    \
  bool WEJobNodeImpl::setter(WECallCtx* /*ctx*/, kind* callback) { \
    JobLockGuard lock(job);                                        \
    (field) = callback;                                            \
    return true;                                                   \
  }
// NOLINTEND(bugprone-macro-parentheses)

KOWF_NODE_CALLBACK(setStateCallback, WEExecNodeStateCB, stateCallback)
KOWF_NODE_CALLBACK(setLogCallback, WEExecNodeLogCB, logCallback)
KOWF_NODE_CALLBACK(setStatusCallback, WEExecNodeStatusCB, statusCallback)
KOWF_NODE_CALLBACK(setVariableCallback, WEExecNodeVariableCB, variableCallback)
KOWF_NODE_CALLBACK(setCheckPointCallback, WEExecNodeCheckPointCB, checkPointCallback)
#undef KOWF_NODE_CALLBACK

PropertySet* WEJobNodeImpl::getPropertySet(WECallCtx* /*ctx*/) { return propertySet; }

// ---- Default values

bool WEJobNodeImpl::getDefaultValueCount(WECallCtx* /*ctx*/, int* out) {
  JobLockGuard lock(job);
  return writeCount(out, defaultValues.count());
}

// The lock covers the lookup only. The node keeps ownership of the returned object, which is gone
// once the value is deleted, replaced by addDefaultValue or overwritten by copyFrom.
WEJobNodeDefaultValue* WEJobNodeImpl::getDefaultValue(WECallCtx* /*ctx*/, const KobString& valueName) {
  JobLockGuard lock(job);
  return defaultValues.find(valueName);
}

WEJobNodeDefaultValue* WEJobNodeImpl::getDefaultValueAt(WECallCtx* /*ctx*/, int index) {
  JobLockGuard lock(job);
  // A negative index is past the end like any other outside position.
  return defaultValues.getAt(static_cast<size_t>(static_cast<unsigned>(index)));
}

// Adding a name that exists replaces its value with a new object and moves it to the end: with A
// and B present, adding A again gives B, A. The new object is allocated first, so a failed
// allocation leaves the old value in place.
WEJobNodeDefaultValue* WEJobNodeImpl::addDefaultValue(WECallCtx* ctx, const KobString& valueName) {
  return jobSlot(ctx, static_cast<WEJobNodeDefaultValue*>(nullptr), [&]() -> WEJobNodeDefaultValue* {
    JobEditGuard edit(job, ctx);
    if (!edit.ok()) return nullptr;
    auto* value = new (std::nothrow) ImplWEJobNodeDefaultValue(this, valueName);
    if (!value) {
      nodeFail(ctx, kMsgNoMemory, kLineDefaultValueMemory, {"Default Value"});
      return nullptr;
    }
    // The old value goes first, so that the new one is appended at the end.
    if (ImplWEJobNodeDefaultValue* old = defaultValues.find(valueName)) {
      delete old;
      defaultValues.erase(valueName);
    }
    // Until set succeeds the map does not hold the new object, so it is deleted here before the
    // exception goes on.
    try {
      defaultValues.set(valueName, value);
    } catch (...) {
      delete value;
      throw;
    }
    return value;
  });
}

// An unknown name is no error: the result is true with nothing changed, and false means that the
// edit guard refused.
bool WEJobNodeImpl::deleteDefaultValue(WECallCtx* ctx, const KobString& valueName) {
  JobEditGuard edit(job, ctx);
  if (!edit.ok()) return false;
  if (ImplWEJobNodeDefaultValue* value = defaultValues.find(valueName)) {
    delete value;
    defaultValues.erase(valueName);
  }
  return true;
}

bool WEJobNodeImpl::deleteDefaultValueAt(WECallCtx* ctx, int index) {
  JobEditGuard edit(job, ctx);
  if (!edit.ok()) return false;
  // Going through unsigned turns -1 into 4294967295, a position getAt is expected not to find, so
  // nothing is deleted and the call returns true.
  const size_t position = static_cast<size_t>(static_cast<unsigned>(index));
  if (ImplWEJobNodeDefaultValue* value = defaultValues.getAt(position)) {
    delete value;
    defaultValues.eraseAt(position);
  }
  return true;
}

// ---- Mappings

bool WEJobNodeImpl::getMappingCount(WECallCtx* /*ctx*/, int* out) {
  JobLockGuard lock(job);
  return writeCount(out, mappings.count());
}

WEJobNodeMapping* WEJobNodeImpl::getMappingAt(WECallCtx* /*ctx*/, int index) {
  JobLockGuard lock(job);
  return mappings.getAt(static_cast<size_t>(static_cast<unsigned>(index)));
}

WEJobNodeMapping* WEJobNodeImpl::getMapping(WECallCtx* /*ctx*/, const KobString& target) {
  JobLockGuard lock(job);
  return mappings.find(target);
}

// Works as addDefaultValue does: an existing mapping for the target is deleted and the new one
// takes its place at the end. The new mapping starts with an empty source, which the caller fills
// in.
WEJobNodeMapping* WEJobNodeImpl::addMapping(WECallCtx* ctx, const KobString& target) {
  return jobSlot(ctx, static_cast<WEJobNodeMapping*>(nullptr), [&]() -> WEJobNodeMapping* {
    JobEditGuard edit(job, ctx);
    if (!edit.ok()) return nullptr;
    auto* mapping = new (std::nothrow) ImplWEJobNodeMapping();
    if (!mapping) {
      nodeFail(ctx, kMsgNoMemory, kLineMappingMemory, {"Mapping"});
      return nullptr;
    }
    try {
      mapping->target = target;
      mapping->source = KobString("");
      // The mapping points back to its node without owning it; copyFrom sets this to the receiving
      // node, not to the source's.
      mapping->node = this;
      if (ImplWEJobNodeMapping* old = mappings.find(target)) {
        delete old;
        mappings.erase(target);
      }
      mappings.set(target, mapping);
    } catch (...) {
      delete mapping;
      throw;
    }
    return mapping;
  });
}

bool WEJobNodeImpl::deleteMappingAt(WECallCtx* ctx, int index) {
  JobEditGuard edit(job, ctx);
  if (!edit.ok()) return false;
  const size_t position = static_cast<size_t>(static_cast<unsigned>(index));
  if (ImplWEJobNodeMapping* mapping = mappings.getAt(position)) {
    delete mapping;
    mappings.eraseAt(position);
  }
  return true;
}

// As with default values, a target without a mapping still gives true.
bool WEJobNodeImpl::deleteMapping(WECallCtx* ctx, const KobString& target) {
  JobEditGuard edit(job, ctx);
  if (!edit.ok()) return false;
  if (ImplWEJobNodeMapping* mapping = mappings.find(target)) {
    delete mapping;
    mappings.erase(target);
  }
  return true;
}

// ---- Copy of another node's contents

bool WEJobNodeImpl::copyFrom(WEJobNodeImpl* other) {
  // The self check matters: further down this node's values and mappings are destroyed before
  // other's are read, so copying a node onto itself would lose them.
  if (!other || other == this) return true;
  try {
    // getType takes the lock of other's job, but the fields after it are read without one here. A
    // caller whose source can be changed elsewhere holds that lock around the whole call, as
    // copyNodesIntoJob does.
    const KobString otherType = other->getType();
    // Has to come before the assignment of the type, since afterwards the two types would always
    // compare equal and the discovery objects of the old type would stay.
    if (type.compare(otherType, true) != 0) dropDiscoveryObjects();
    type = otherType;
    // Name, links, containment, breakpoint flags and callbacks are not copied; the callers rebuild
    // links and containment themselves.
    skipExec = other->skipExec;
    errorBehavior = other->errorBehavior;
    mapFailBehavior = other->mapFailBehavior;
    workType = other->workType;

    // From here a failure leaves the node with only part of the new contents. The false result
    // carries no message, so the caller supplies one, and pasteJobXml then takes such nodes out
    // with removeCopies.
    destroyDefaultValuesAndMappings();
    for (size_t i = 0; i < other->defaultValues.count(); ++i) {
      KobString key;
      ImplWEJobNodeDefaultValue* source = *other->defaultValues.valueAt(i, &key);
      // The copy belongs to this node and gets its own table, so later changes to the source do
      // not reach it.
      auto* copy = new (std::nothrow) ImplWEJobNodeDefaultValue(this, source->value.getName());
      if (!copy) return false;
      copy->value.setType(source->value.getType());
      copy->nullMacro = source->nullMacro;
      try {
        source->value.getTable().copyTo(copy->value.getTable());
        // Stored under the source's map key and in the source's order, so lookups by name and by
        // index give matching entries in both nodes.
        defaultValues.set(key, copy);
      } catch (...) {
        delete copy;
        throw;
      }
    }
    for (size_t i = 0; i < other->mappings.count(); ++i) {
      KobString key;
      ImplWEJobNodeMapping* source = *other->mappings.valueAt(i, &key);
      auto* copy = new (std::nothrow) ImplWEJobNodeMapping();
      if (!copy) return false;
      try {
        copy->node = this;
        copy->type = source->type;
        copy->source = source->source;
        copy->target = source->target;
        source->columns.copyTo(copy->columns);
        // The map holds the copy only once set returns; an exception before that deletes it here,
        // and the outer handler turns it into false.
        mappings.set(key, copy);
      } catch (...) {
        delete copy;
        throw;
      }
    }
    // The contents go into the existing property set, so a pointer handed out earlier by
    // getPropertySet stays valid.
    if (propertySet && other->propertySet) propertySet->copyFrom(other->propertySet);
    return true;
  } catch (...) {
    return false;
  }
}
