#pragma once
// A job default value: the initial value of one job-level variable of a run.
#include <kocore/kob_string.h>
#include <kowf/we_jobvars.h>

#include "base_defval.h"
#include "impl_defval_common.h"

class WEJobImpl;

// Made only by its job (createDefaultValue, and the copies of jobs): name := its key,
// type 0, nullMacro false, empty table. The job owns it.
class ImplWEJobDefaultValue final : public DefaultValueCommon<WEJobDefaultValue, ImplWEJobDefaultValue> {
 public:
  ImplWEJobDefaultValue(WEJobImpl* owner, const KobString& name);
  ~ImplWEJobDefaultValue() override = default;

  // The job whose busy token guards changes: the owner.
  WEJobImpl* editJob() const { return job; }

  // Set by the job that owns the value; copies re-point it --------------------------
  WEJobImpl* job;  // the owner; not owned
};

// target := source's name, type, null-macro flag, table and owning job, written directly
// (no guard, no token): the caller holds what guards both.
void copyDefaultValue(const ImplWEJobDefaultValue& source, ImplWEJobDefaultValue& target);
