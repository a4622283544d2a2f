/*
 * Translates enum values to texts and back through one constant table per enum, which both
 * directions share, so the two cannot drift apart. The public functions only pick the table and
 * cast the result. A table's order must follow its enum's numbering, since the position alone
 * links a text to its value.
 */
#include <flowcommon/we_enums.h>

#include <string_view>

namespace {

// Texts by value: index i is the text of value first + i.
template <size_t N>
struct EnumTexts {
  int first;
  std::string_view texts[N];
};

constexpr EnumTexts<6> kExecStates{0, {"IDLE", "RUNNING", "ENDING", "COMPLETED", "FAILED", "CANCELLED"}};
// FAILED comes before COMPLETED here, the reverse of the execution states, so the two tables are
// not interchangeable.
constexpr EnumTexts<6> kExecNodeStates{0, {"IDLE", "BREAKPOINT", "RUNNING", "FAILED", "COMPLETED", "SKIPPED"}};
constexpr EnumTexts<6> kVariableTypes{0,
                                      {"STRING", "TABLE", "RESOURCE", "TABLEREF", "STRINGNORESOLVE", "TABLENORESOLVE"}};
constexpr EnumTexts<3> kVariableScopes{1, {"INPUT", "OUTPUT", "METRIC"}};

template <size_t N>
KobString toText(const EnumTexts<N>& table, int value) {
  // Widened to 64 bits so that subtracting from the smallest int cannot overflow. Scope 1 gives
  // index 0, INPUT; scope 0 gives -1 and a null text.
  const int64_t i = int64_t{value} - table.first;
  if (i < 0 || i >= static_cast<int64_t>(N)) return KobString();
  return KobString(table.texts[i]);
}

template <size_t N>
int fromText(const EnumTexts<N>& table, const KobString& text) {
  if (text.isEmpty()) return 0;
  for (size_t i = 0; i < N; ++i) {
    if (text.compare(table.texts[i], false) == 0) return table.first + static_cast<int>(i);
  }
  // For the tables starting at 0 this equals the first entry, so an unknown state reads as IDLE.
  return 0;
}

}  // namespace

KobString execStateToString(int state) { return toText(kExecStates, state); }
KobString execNodeStateToString(int state) { return toText(kExecNodeStates, state); }
KobString variableTypeToString(int type) { return toText(kVariableTypes, type); }
KobString variableScopeToString(int scope) { return toText(kVariableScopes, scope); }

WEExecState stringToExecState(const KobString& text) { return static_cast<WEExecState>(fromText(kExecStates, text)); }
WEExecNodeState stringToExecNodeState(const KobString& text) {
  return static_cast<WEExecNodeState>(fromText(kExecNodeStates, text));
}
WEVariableType stringToVariableType(const KobString& text) {
  return static_cast<WEVariableType>(fromText(kVariableTypes, text));
}
WEVariableScope stringToVariableScope(const KobString& text) {
  return static_cast<WEVariableScope>(fromText(kVariableScopes, text));
}
