// Job-level variables: the host slots, the bodies other parts of the engine call, and the
// initialisation from the job's variable definitions and default values.
//
// Ownership of work tables: a type-1 variable made by the initialisation owns its table
// and drops it with itself. Any other type-1 table is dropped with its variable only when
// nothing else will want it later (no state file records the run and work tables are not
// kept). Types 3 and 5 name tables they never own.
#include <new>

#include <kowf/log.h>

#include "impl_shared.h"
#include "impl_we_exec.h"
#include "impl_we_job.h"
#include "impl_we_job_defval.h"
#include "impl_we_job_vardef.h"
#include "impl_we_resource.h"
#include "wf_state.h"

namespace {

constexpr int kMsgNotDefined = 1602;
constexpr int kMsgNoResource = 1610;
constexpr int kLineCursor = 3332;
constexpr int kLineSetLog = 3401;
constexpr int kLineSetMemory = 3406;
constexpr int kLineCursorSetLog = 3465;
constexpr int kLineCursorSetMemory = 3470;
constexpr int kLineDropFailed = 3524;
constexpr int kLineNotDefined = 3600;
constexpr int kLineNoResource = 3627;
constexpr const char* kTextNotFound = "Job variable %s not found";

}  // namespace

// ---- Slots

WECursor* WEExecImpl::getJobVariablesCursor(WECallCtx* ctx) {
  return jobSlot(ctx, static_cast<WECursor*>(nullptr), [&] {
    JobLockGuard lock(job);
    return getJobVariablesCursorImpl(ctx);
  });
}

bool WEExecImpl::getJobVariable(WECallCtx* ctx, const KobString& name, KobString& value, int* type) {
  value = KobString();
  return jobSlot(ctx, false, [&] {
    JobLockGuard lock(job);
    return getJobVariableImpl(ctx, name, value, type, true);
  });
}

bool WEExecImpl::setJobVariableFromCursor(WECallCtx* ctx, const KobString& name, WECursor* rows) {
  return jobSlot(ctx, false, [&] {
    JobEditGuard edit(job, ctx);
    if (!edit.ok()) return false;
    return setJobVariableFromCursorImpl(ctx, name, rows);
  });
}

bool WEExecImpl::setJobVariable(WECallCtx* ctx, const KobString& name, const KobString& value, int type) {
  return jobSlot(ctx, false, [&] {
    JobEditGuard edit(job, ctx);
    if (!edit.ok()) return false;
    return setJobVariableImpl(ctx, name, value, type, false, true);
  });
}

bool WEExecImpl::removeJobVariable(WECallCtx* ctx, const KobString& name) {
  return jobSlot(ctx, false, [&] {
    JobEditGuard edit(job, ctx);
    if (!edit.ok()) return false;
    return removeJobVariableImpl(ctx, name, true);
  });
}

bool WEExecImpl::clearJobVariables(WECallCtx* ctx) {
  return jobSlot(ctx, false, [&] {
    JobEditGuard edit(job, ctx);
    if (!edit.ok()) return false;
    return clearJobVariablesImpl(ctx);
  });
}

// The host slots hold the mutex around the initialisation: node objects on pool threads
// of a finished run, and sub-job nodes of a parent, may still read the variables.
bool WEExecImpl::initJobVariables(WECallCtx* ctx) {
  return jobSlot(ctx, false, [&] {
    JobEditGuard edit(job, ctx);
    if (!edit.ok()) return false;
    KoLockGuard lock(execMutex);
    return initJobVariablesImpl(ctx);
  });
}

bool WEExecImpl::initJobVariable(WECallCtx* ctx, const KobString& name) {
  return jobSlot(ctx, false, [&] {
    JobEditGuard edit(job, ctx);
    if (!edit.ok()) return false;
    KoLockGuard lock(execMutex);
    return initJobVariableImpl(ctx, name);
  });
}

// ---- Bodies

WECursor* WEExecImpl::getJobVariablesCursorImpl(WECallCtx* ctx) {
  ResidentCursor* cursor = createResidentCursor();
  if (!cursor) {
    execFail(ctx, kMsgNoMemory, kLineCursor, {"variables cursor"});
    return nullptr;
  }
  for (const char* column : {"NAME", "VALUE", "TYPE"}) cursor->addColumn(KobString(column));
  KoLockGuard lock(execMutex);
  for (size_t i = 0; i < jobVariables.count(); ++i) {
    KobString name;
    const JobVariableValue* variable = jobVariables.getAt(i, &name);
    const int row = cursor->addRow();
    cursor->setCell(0, row, name);
    cursor->setCell(1, row, variable->value);
    cursor->setCell(2, row, variableTypeToString(variable->type));
  }
  return cursor;
}

bool WEExecImpl::getJobVariableImpl(WECallCtx* ctx, const KobString& name, KobString& value, int* type,
                                    bool takeMutex) {
  KoLockGuard lock(takeMutex ? execMutex : nullptr);
  const JobVariableValue* variable = jobVariables.find(name);
  if (!variable) {
    value = KobString();
    if (ctx) ctx->setError(kobStringFormat(kTextNotFound, name.c_str()));
    return false;
  }
  value = variable->value;
  if (type) *type = variable->type;
  return true;
}

bool WEExecImpl::removeJobVariableImpl(WECallCtx* ctx, const KobString& name, bool takeMutex) {
  KoLockGuard lock(takeMutex ? execMutex : nullptr);
  JobVariableValue* variable = jobVariables.find(name);
  if (!variable) return true;
  bool ok = true;
  const bool ownsTable = variable->createdByInit || (!stateFile && !keepWorkTables.load());
  if (variable->type == WE_VAR_TABLE && ownsTable && workTableManager) {
    KobString error;
    if (!workTableManager->dropTable(variable->value, error)) {
      if (ctx) ctx->setError(error);
      KOWF_LOG(logger, 2, kSource, kLineDropFailed, "%sFailed to remove global worktable %s(%s)", logPrefix().c_str(),
               name.c_str(), variable->value.c_str());
      ok = false;
    }
  }
  // The variable goes even when its table stays behind: a caller that sets it again
  // must not find the old value.
  jobVariables.erase(name);
  delete variable;
  return ok;
}

bool WEExecImpl::setJobVariableImpl(WECallCtx* ctx, const KobString& name, const KobString& value, int type,
                                    bool createdByInit, bool takeMutex) {
  KoLockGuard lock(takeMutex ? execMutex : nullptr);
  if (!removeJobVariableImpl(ctx, name, false)) return false;
  KOWF_LOG(logger, 3, kSource, kLineSetLog, "%sSetting job level variable: %s = %s", logPrefix().c_str(), name.c_str(),
           value.c_str());
  auto* variable = new (std::nothrow) JobVariableValue{value, type, createdByInit};
  if (!variable) return execFail(ctx, kMsgNoMemory, kLineSetMemory, {"variable"});
  try {
    jobVariables.set(name, variable);
  } catch (...) {
    delete variable;
    return execFail(ctx, kMsgNoMemory, kLineSetMemory, {"variable"});
  }
  if (stateFile) {
    KobString error;
    if (stateFile->putJobVar(&error, job->getRunName(), job->id, name, value, type) != 0) {
      if (ctx) ctx->setError(error);
      return false;
    }
  }
  return true;
}

// A variable set from a cursor counts as a host's: its table follows the rules of tables
// set by hosts (kept while a state file records the run).
bool WEExecImpl::setJobVariableFromCursorImpl(WECallCtx* ctx, const KobString& name, WECursor* rows) {
  KoLockGuard lock(execMutex);
  if (!removeJobVariableImpl(ctx, name, false)) return false;
  if (!rows) return ctx ? ctx->fail(KobString("no cursor was given for the job variable")) : false;
  KobString table;
  if (!copyCursorToWorkTable(ctx, workTableManager, rows, table)) return false;
  KOWF_LOG(logger, 3, kSource, kLineCursorSetLog, "%sSetting job level variable: %s = %s", logPrefix().c_str(),
           name.c_str(), table.c_str());
  auto* variable = new (std::nothrow) JobVariableValue{table, WE_VAR_TABLE, false};
  bool stored = variable != nullptr;
  if (variable) {
    try {
      jobVariables.set(name, variable);
    } catch (...) {
      delete variable;
      stored = false;
    }
  }
  if (!stored) {
    // Nothing names the new table: drop it rather than leave it behind.
    KobString ignored;
    workTableManager->dropTable(table, ignored);
    return execFail(ctx, kMsgNoMemory, kLineCursorSetMemory, {"variable"});
  }
  if (stateFile) {
    KobString error;
    if (stateFile->putJobVar(&error, job->getRunName(), job->id, name, table, WE_VAR_TABLE) != 0) {
      if (ctx) ctx->setError(error);
      return false;
    }
  }
  return true;
}

bool WEExecImpl::clearJobVariablesImpl(WECallCtx* ctx) {
  if (!execMutex) return true;  // never initialised: nothing was ever set
  KoLockGuard lock(execMutex);
  while (jobVariables.count() > 0) {
    KobString name;
    jobVariables.getAt(0, &name);
    removeJobVariableImpl(ctx, name, false);
  }
  jobVariables.clear();
  return true;
}

bool WEExecImpl::initJobVariablesImpl(WECallCtx* ctx) {
  for (size_t i = 0; i < job->variableDefinitions.count(); ++i) {
    KobString name;
    job->variableDefinitions.getAt(i, &name);
    if (!initJobVariableImpl(ctx, name)) return false;
  }
  return true;
}

bool WEExecImpl::initJobVariableImpl(WECallCtx* ctx, const KobString& name) {
  if (!job->variableDefinitions.find(name)) return execFail(ctx, kMsgNotDefined, kLineNotDefined, {name});
  if ((runFlags & WE_RUN_KEEP_JOB_VARIABLES) && jobVariables.find(name)) return true;
  const ImplWEJobDefaultValue* defaultValue = job->defaultValues.find(name);
  if (!defaultValue) return true;

  const int defaultType = defaultValue->value.getType();
  const KobString cell = defaultValue->value.getTable().getCell(0, 0);
  KobString value;
  int type = defaultType;
  if (defaultType == WE_VAR_RESOURCE) {
    WEResourceImpl* resource = job->resources.find(cell);
    if (!resource) return execFail(ctx, kMsgNoResource, kLineNoResource, {cell});
    value = resource->getContent();
    type = resource->getType().compare(kResourceTypeDataflow, true) == 0 ? WE_VAR_STRINGNORESOLVE : WE_VAR_STRING;
  } else if (defaultType == WE_VAR_TABLE) {
    ImplWEJobDefaultValue copy(job, name);
    copyDefaultValue(*defaultValue, copy);
    if (!expandTableMacros(ctx, copy.value, defaultValue->nullMacro)) return false;
    if (!copyTableToWorkTable(copy.value, ctx, workTableManager, value)) return false;
    type = WE_VAR_TABLE;
  } else {
    value = cell;
  }
  if (type == WE_VAR_STRING) {
    KobString expanded;
    if (!expandMacros(ctx, value, defaultValue->nullMacro, expanded)) return false;
    value = expanded;
  }
  if (setJobVariableImpl(ctx, name, value, type, true, false)) return true;
  // A new table that no variable came to name is dropped again.
  const JobVariableValue* stored = jobVariables.find(name);
  if (type == WE_VAR_TABLE && (!stored || stored->value.compare(value, false) != 0)) {
    KobString ignored;
    workTableManager->dropTable(value, ignored);
  }
  return false;
}
