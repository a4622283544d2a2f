#pragma once
#include <string_view>

#include <kocore/kob_string.h>

// A variant value carried as text; a null text is an absent value (a NULL cell).
// The layout { KobString } is frozen.
class KO_API KobDatavar {
 public:
  KobString value;

  KobDatavar() = default;
  explicit KobDatavar(const KobString& text) : value(text) {}

  void assign(const KobString& text) { value = text; }
  void assign(std::string_view text) { value = KobString(text); }
  void assign(const char* text) { value = KobString(text); }  // keeps a pointer off the bool overload
  void assign(bool flag) { value = KobString(flag ? "TRUE" : "FALSE"); }

  const KobString& asString() const noexcept { return value; }
  bool isNull() const noexcept { return value.isNull(); }
  // "TRUE", "1", "YES" and "Y", in any case.
  bool asBool() const noexcept;
};
