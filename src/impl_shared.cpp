// The engine's log calls. Logging never fails the operation that logs, so whatever a
// logger throws stops here.
#include <kowf/log.h>

#include <cstdarg>

void logPrintf(Logger* logger, int level, const char* file, int line, const char* format, ...) {
  if (!logEnabled(logger, level)) return;
  va_list args;
  va_start(args, format);
  try {
    logger->vlog(level, file, line, format, args);
  } catch (...) {
  }
  va_end(args);
}

void logCatalogMessage(Logger* logger, int level, const char* file, int line, int messageNumber,
                       std::initializer_list<KobMsgArg> args) {
  if (!logEnabled(logger, level)) return;
  try {
    logger->vlogMessage(level, file, line, messageNumber, args);
  } catch (...) {
  }
}
