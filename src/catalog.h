// The engine's message catalog: its name and the one way a text is taken from it.
#pragma once

#include <initializer_list>

#include <kocore/kob_message.h>
#include <kocore/kob_string.h>

inline constexpr const char* kCatalog = "Process Flow";

// The catalog's text for number, reported from source at line.
inline KobString catalogMessage(const char* source, int number, int line,
                                std::initializer_list<KobMsgArg> args = {}) {
  return kob_get_message(kCatalog, number, source, line, args);
}
