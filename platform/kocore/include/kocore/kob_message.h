#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <kocore/ko_api.h>
#include <kocore/kob_string.h>

// One argument of a catalog message, already turned into text. Integers print in decimal.
// The integer constructors name the fundamental types, so int64_t, size_t, long and the
// rest each pick exactly one.
class KO_API KobMsgArg {
 public:
  KobMsgArg(const KobString& text) : text_(text.str()) {}
  KobMsgArg(std::string_view text) : text_(text) {}
  KobMsgArg(const std::string& text) : text_(text) {}
  KobMsgArg(const char* text) : text_(text ? text : "") {}
  KobMsgArg(int value) : text_(std::to_string(value)) {}
  KobMsgArg(long value) : text_(std::to_string(value)) {}
  KobMsgArg(long long value) : text_(std::to_string(value)) {}
  KobMsgArg(unsigned value) : text_(std::to_string(value)) {}
  KobMsgArg(unsigned long value) : text_(std::to_string(value)) {}
  KobMsgArg(unsigned long long value) : text_(std::to_string(value)) {}

  std::string_view text() const noexcept { return text_; }

 private:
  std::string text_;
};

// Catalog message `number` of `catalog` ("Process Flow", the only one) with {1}..{9}
// replaced by the arguments; a missing argument gives "", extras are ignored. The text
// starts "KOWF-<number>: ". An unknown number gives "KOWF-<number>: Unknown message." and
// raises an assertion. `file` and `line` go to the trace log, never into the text.
KO_API KobString kob_get_message(const char* catalog, int number, const char* file, int line,
                                 std::initializer_list<KobMsgArg> args);
KO_API KobString kob_get_message(const char* catalog, int number, const char* file, int line, const KobMsgArg* args,
                                 size_t count);
