// A job default value; its slots are the bodies shared with the node default values.
#include "impl_we_job_defval.h"

ImplWEJobDefaultValue::ImplWEJobDefaultValue(WEJobImpl* owner, const KobString& valueName) : job(owner) {
  value.setName(valueName);
}

void copyDefaultValue(const ImplWEJobDefaultValue& source, ImplWEJobDefaultValue& target) {
  target.value.setName(source.value.getName());
  target.value.setType(source.value.getType());
  target.nullMacro = source.nullMacro;
  source.value.getTable().copyTo(target.value.getTable());
  target.job = source.job;
}
