#pragma once
#include <string>
#include <string_view>
#include <type_traits>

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
  void assign(const std::string& text) { value = KobString(text); }  // else ambiguous
  void assign(const char* text) { value = KobString(text); }         // keeps a pointer off the bool overload
  void assign(bool flag) { value = KobString(flag ? "TRUE" : "FALSE"); }
  // A number would otherwise convert to bool silently; make it text first.
  template <typename T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) void assign(T) = delete;

  const KobString& asString() const noexcept { return value; }
  bool isNull() const noexcept { return value.isNull(); }
  // "TRUE", "1", "YES" and "Y", in any case.
  bool asBool() const noexcept;
};
