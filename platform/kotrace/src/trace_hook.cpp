// kocore sits below kotrace, so its own records (assertions, catalog lookups) reach the
// loggers through a hook installed when this library is loaded.
#include <kotrace/logger.h>

#include "kotrace_internal.h"

namespace {

void forwardCoreRecord(int level, const char* category, const char* file, int line, const char* text) {
  Logger* logger = kologGetLogger(category && *category ? category : kotrace::detail::kPlatformCategory);
  if (logger->isEnabled(level)) logger->log(level, file, line, "%s", text ? text : "");
}

struct InstallTraceHook {
  InstallTraceHook() { kobSetTraceHook(&forwardCoreRecord); }
};

const InstallTraceHook installTraceHook;

}  // namespace
