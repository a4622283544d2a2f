// The job's slots over its job inputs, built-in values, job default values and variable
// definitions.
#include <memory>
#include <new>

#include <kovault.h>

#include "impl_we_job.h"
#include "impl_we_job_defval.h"
#include "impl_we_job_vardef.h"

namespace {

constexpr int kMsgJobInputIndex = 1516;
constexpr int kLineJobInputIndex = 1843;
constexpr int kLineNoDefaultValue = 1702;
constexpr int kLineNoVariableDefinition = 1637;

// The job input whose value names the repository behind the built-in values below.
constexpr const char* kRepositoryInput = "REPOSITORY";
constexpr const char* kCurrentRepository = "_CURRENT_REPOSITORY";
constexpr const char* kCurrentConnection = "_CURRENT_REPOS_CONN";
constexpr const char* kCurrentFullPrefix = "_CURRENT_REPOS_FULL_PREFIX";
constexpr const char* kCurrentSchema = "_CURRENT_REPOS_SCHEMA";
constexpr const char* kCurrentPrefix = "_CURRENT_REPOS_PREFIX";

// Releases a kovault object when the scope ends.
template <typename Object>
struct Released {
  // These objects are given back through release(), not delete, so a plain unique_ptr would end
  // them the wrong way.
  void operator()(Object* object) const { object->release(); }
};
template <typename Object>
using ReleasedPtr = std::unique_ptr<Object, Released<Object>>;

// The entry at a host's position; past the end (a negative position included) the
// container's assertion is raised and null given.
template <typename Value>
Value* entryAt(const multi_container<KobString, Value*>& container, int index) {
  return container.getAt(static_cast<size_t>(index));
}

// Destroys the entry at a position when there is one; past the end the assertion only.
template <typename Value>
void deleteEntryAt(multi_container<KobString, Value*>& container, int index) {
  // Looked up before the range test on purpose, so that a bad index still raises the container's
  // assertion. An index of -1 becomes the largest size_t, which is past any end, and the test
  // below then stops the erase.
  Value* value = entryAt(container, index);
  if (index < 0 || static_cast<size_t>(index) >= container.count()) return;
  // The pointer is taken out of the container before the object is destroyed, so the container
  // never holds a dead entry.
  container.eraseAt(static_cast<size_t>(index));
  delete value;
}

template <typename Value>
void deleteEntry(multi_container<KobString, Value*>& container, const KobString& name) {
  // An unknown name is no error: nothing is erased and the callers still report success.
  Value* value = container.find(name);
  if (!value) return;
  container.erase(name);
  delete value;
}

// Adds a new value under name, replacing (and destroying) one of that name, which so
// moves to the end of the order. The new value is made first, so a failure to make it
// leaves the old one in place.
template <typename Value>
Value* replaceEntry(multi_container<KobString, Value*>& container, const KobString& name, std::unique_ptr<Value> made) {
  deleteEntry(container, name);
  // The unique_ptr keeps the value while set runs, so a throw there destroys it instead of leaking
  // it. Only after set has returned does release() pass ownership to the container, and the
  // returned pointer is just a view of that entry.
  container.set(name, made.get());
  return made.release();
}

}  // namespace

// ---- Job inputs and built-in values

bool WEJobImpl::assignJobInput(const KobString& name, const KobString& value) {
  // Takes no guard itself; setJobInput calls it with the edit guard held. The input is stored
  // whatever its name, and the built-in values are refreshed only when compare finds the name
  // equal to REPOSITORY. The answer is true even if no such repository is found.
  jobInputs.set(name, value);
  if (name.compare(kRepositoryInput, false) != 0) return true;
  addRepositoryBuiltIns(value, builtInValues);
  return true;
}

// Looks the repository up by name and copies its connection, prefixes and schema into builtIns.
// Without a manager, or without a repository of that name, it returns before the first set, so
// builtIns keeps what it had.
void addRepositoryBuiltIns(const KobString& repositoryName, multi_container<KobString, KobString>& builtIns) {
  ReleasedPtr<RepositoryConfigurationManager> manager(getRepositoryConfigurationManager());
  if (!manager) return;
  ReleasedPtr<RepositoryConfiguration> repository(manager->getRepository(repositoryName));
  if (!repository) return;
  KobString connection;
  KobString fullPrefix;
  KobString prefix;
  KobString schema;
  repository->getConnection(connection);
  repository->getFullPrefix(fullPrefix);
  // One call fills both strings, prefix first and schema second; swapping the arguments would
  // compile and exchange the two built-in values.
  repository->getPrefixAndSchema(prefix, schema);
  // Nothing is written until all the reads are done, so the five entries describe the same
  // repository.
  builtIns.set(KobString(kCurrentRepository), repositoryName);
  builtIns.set(KobString(kCurrentConnection), connection);
  builtIns.set(KobString(kCurrentFullPrefix), fullPrefix);
  builtIns.set(KobString(kCurrentSchema), schema);
  builtIns.set(KobString(kCurrentPrefix), prefix);
  // The repository goes back before its manager.
  repository.reset();
  manager.reset();
}

bool WEJobImpl::setJobInput(WECallCtx* ctx, const KobString& name, const KobString& value) {
  return jobSlot(ctx, false, [&] {
    JobEditGuard edit(this, ctx);
    if (!edit.ok()) return false;
    return assignJobInput(name, value);
  });
}

bool WEJobImpl::getJobInput(WECallCtx* ctx, const KobString& name, KobString& out) {
  return jobSlot(ctx, false, [&] {
    JobLockGuard lock(this);
    const KobString* found = jobInputs.find(name);
    // A missing input gives a default KobString and still answers true, so the answer does not
    // tell whether the input exists. The value is copied out while the lock is held.
    out = found ? *found : KobString();
    return true;
  });
}

bool WEJobImpl::getJobInputAt(WECallCtx* ctx, int index, KobString& name, KobString& value) {
  return jobSlot(ctx, false, [&] {
    JobLockGuard lock(this);
    // Checked under the same lock as the read, so the count cannot change in between. With two
    // inputs, 0 and 1 are accepted, while 2 and -1 fail and leave name and value untouched.
    if (index < 0 || static_cast<size_t>(index) >= jobInputs.count()) {
      return jobFail(ctx, kMsgJobInputIndex, kLineJobInputIndex);
    }
    value = jobInputs.getAt(static_cast<size_t>(index), &name);
    return true;
  });
}

// ---- Job default values

ImplWEJobDefaultValue* WEJobImpl::createDefaultValue(WECallCtx* ctx, const KobString& name) {
  // The nothrow form gives null when memory runs out, which becomes an error on ctx. This happens
  // before replaceEntry, so an existing default value of that name survives the failure. The
  // caller must hold the edit guard, as addDefaultValue does.
  std::unique_ptr<ImplWEJobDefaultValue> made(new (std::nothrow) ImplWEJobDefaultValue(this, name));
  if (!made) {
    jobFail(ctx, kMsgNoMemory, kLineNoDefaultValue, {"Default Value"});
    return nullptr;
  }
  return replaceEntry(defaultValues, name, std::move(made));
}

WEJobDefaultValue* WEJobImpl::getDefaultValue(WECallCtx* ctx, const KobString& name) {
  return jobSlot(ctx, static_cast<WEJobDefaultValue*>(nullptr), [&]() -> WEJobDefaultValue* {
    JobLockGuard lock(this);
    // The job keeps ownership of what it hands out. The lock covers only the lookup, so the
    // pointer is good until the entry is deleted or replaced by another add under the same name.
    return defaultValues.find(name);
  });
}

WEJobDefaultValue* WEJobImpl::getDefaultValueAt(WECallCtx* ctx, int index) {
  return jobSlot(ctx, static_cast<WEJobDefaultValue*>(nullptr), [&]() -> WEJobDefaultValue* {
    JobLockGuard lock(this);
    return entryAt(defaultValues, index);
  });
}

WEJobDefaultValue* WEJobImpl::addDefaultValue(WECallCtx* ctx, const KobString& name) {
  return jobSlot(ctx, static_cast<WEJobDefaultValue*>(nullptr), [&]() -> WEJobDefaultValue* {
    JobEditGuard edit(this, ctx);
    if (!edit.ok()) return nullptr;
    // Adding a name that already exists is no error: the old object is destroyed, and pointers
    // handed out for it earlier must no longer be used.
    return createDefaultValue(ctx, name);
  });
}

bool WEJobImpl::deleteDefaultValue(WECallCtx* ctx, const KobString& name) {
  return jobSlot(ctx, false, [&] {
    JobEditGuard edit(this, ctx);
    if (!edit.ok()) return false;
    deleteEntry(defaultValues, name);
    return true;
  });
}

bool WEJobImpl::deleteDefaultValueAt(WECallCtx* ctx, int index) {
  return jobSlot(ctx, false, [&] {
    JobEditGuard edit(this, ctx);
    if (!edit.ok()) return false;
    deleteEntryAt(defaultValues, index);
    return true;
  });
}

void WEJobImpl::destroyDefaultValues() {
  // Between these deletes and the clear() the container holds dead pointers, so nothing may look
  // into it meanwhile. No guard is taken here; that is left to the caller.
  for (size_t i = 0; i < defaultValues.count(); ++i) delete *defaultValues.valueAt(i);
  defaultValues.clear();
}

// ---- Variable definitions

WEJobVariableDefinitionImpl* WEJobImpl::createVariableDefinition(WECallCtx* ctx, const KobString& name) {
  std::unique_ptr<WEJobVariableDefinitionImpl> made(new (std::nothrow) WEJobVariableDefinitionImpl());
  if (!made) {
    jobFail(ctx, kMsgNoMemory, kLineNoVariableDefinition, {"variable"});
    return nullptr;
  }
  made->name = name;
  // The owner is set before the definition is registered, so later changes to it go through this
  // job's edit guard. With job left null they would run without one.
  made->job = this;
  return replaceEntry(variableDefinitions, name, std::move(made));
}

WEJobVariableDefinition* WEJobImpl::getVariableDefinition(WECallCtx* ctx, const KobString& name) {
  return jobSlot(ctx, static_cast<WEJobVariableDefinition*>(nullptr), [&]() -> WEJobVariableDefinition* {
    JobLockGuard lock(this);
    return variableDefinitions.find(name);
  });
}

WEJobVariableDefinition* WEJobImpl::getVariableDefinitionAt(WECallCtx* ctx, int index) {
  return jobSlot(ctx, static_cast<WEJobVariableDefinition*>(nullptr), [&]() -> WEJobVariableDefinition* {
    JobLockGuard lock(this);
    // An index past the end raises the container's assertion and gives null, unlike getJobInputAt,
    // which reports an error on ctx.
    return entryAt(variableDefinitions, index);
  });
}

WEJobVariableDefinition* WEJobImpl::addVariableDefinition(WECallCtx* ctx, const KobString& name) {
  return jobSlot(ctx, static_cast<WEJobVariableDefinition*>(nullptr), [&]() -> WEJobVariableDefinition* {
    JobEditGuard edit(this, ctx);
    if (!edit.ok()) return nullptr;
    // As with default values, an existing definition of this name is replaced, not reused: its
    // type, scope, description and columns are gone, and the new one starts as text with no
    // columns.
    return createVariableDefinition(ctx, name);
  });
}

bool WEJobImpl::deleteVariableDefinition(WECallCtx* ctx, const KobString& name) {
  return jobSlot(ctx, false, [&] {
    JobEditGuard edit(this, ctx);
    if (!edit.ok()) return false;
    deleteEntry(variableDefinitions, name);
    return true;
  });
}

bool WEJobImpl::deleteVariableDefinitionAt(WECallCtx* ctx, int index) {
  return jobSlot(ctx, false, [&] {
    JobEditGuard edit(this, ctx);
    if (!edit.ok()) return false;
    // Answers true even when the index was out of range and nothing was deleted; false comes only
    // from the guard or the slot. Later definitions move down one position, so a loop deleting
    // several by index should run from the end.
    deleteEntryAt(variableDefinitions, index);
    return true;
  });
}

void WEJobImpl::destroyVariableDefinitions() {
  // valueAt gives the address of the stored pointer, hence the dereference before delete. The
  // container does not destroy what it points to, so clear() alone would leak each definition.
  for (size_t i = 0; i < variableDefinitions.count(); ++i) delete *variableDefinitions.valueAt(i);
  variableDefinitions.clear();
}
