#pragma once
// The engine's two log calls: a printf-style record and a catalog message by number,
// written through a logger looked up once by category (kologGetLogger) and kept.
// Levels: 1 trace, 2 detail, 3 info, 4 warning, 5 error. `file` is the caller's source
// file name without folder and extension, `line` the line of the call.
#include <initializer_list>

#include <kocore/ko_api.h>
#include <kocore/kob_message.h>
#include <kotrace.h>

// Whether a record at `level` would be written. Guard a call with it when building its
// arguments costs something; the calls below check it themselves before formatting.
inline bool logEnabled(Logger* logger, int level) { return logger && logger->isEnabled(level); }

// Nothing happens for a null logger or a level below the logger's. Never throws.
KO_API void logPrintf(Logger* logger, int level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

KO_API void logCatalogMessage(Logger* logger, int level, const char* file, int line, int messageNumber,
                              std::initializer_list<KobMsgArg> args);

// The two calls behind a level check that comes before their arguments are evaluated: a
// record the logger will not write costs no formatting of its prefix, texts or message.
// KOWF_LOG(logger, level, file, line, format, ...) and
// KOWF_LOG_MESSAGE(logger, level, file, line, messageNumber, {args...}).
#define KOWF_LOG(logger, level, ...) KOWF_LOG_WHEN_ENABLED_(logPrintf, logger, level, __VA_ARGS__)
#define KOWF_LOG_MESSAGE(logger, level, ...) KOWF_LOG_WHEN_ENABLED_(logCatalogMessage, logger, level, __VA_ARGS__)

#define KOWF_LOG_WHEN_ENABLED_(call, logger, level, ...) \
  do {                                                   \
    Logger* const kowfLogLogger_ = (logger);             \
    const int kowfLogLevel_ = (level);                   \
    if (logEnabled(kowfLogLogger_, kowfLogLevel_)) {     \
      call(kowfLogLogger_, kowfLogLevel_, __VA_ARGS__);  \
    }                                                    \
  } while (0)
