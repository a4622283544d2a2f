#pragma once
#include <cstdarg>
#include <initializer_list>

#include <kocore.h>

// A logger writes records of one category. Levels run 1 trace, 2 detail, 3 info,
// 4 warning, 5 error; a record is written when its level is at least the threshold.
// Plugins and hosts are compiled against this slot order: never reorder, add new
// virtuals last. Loggers live until the process ends; nobody deletes one.
class KO_API Logger {
 public:
  virtual int getLevel() = 0;
  virtual void vlog(int level, const char* file, int line, const char* format, va_list args) = 0;
  // The text is catalog message `messageNumber` of "Process Flow" with `args`.
  virtual void vlogMessage(int level, const char* file, int line, int messageNumber,
                           std::initializer_list<KobMsgArg> args) = 0;

  void log(int level, const char* file, int line, const char* format, ...) __attribute__((format(printf, 5, 6)));
  bool isEnabled(int level) { return level >= getLevel(); }

 protected:
  ~Logger() = default;
};

// The logger of a category, made on first request and never released. Thread-safe.
KO_API Logger* kologGetLogger(const char* category);
