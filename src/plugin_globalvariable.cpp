// The discovery object of the job-variable node "JOBVARIABLE".
#include "builtin_types.h"
#include "plugin_kind_discovery.h"

namespace {

using kind_discovery::addCells;

// The second column is named "STRING", as clients of this table have always read it.
bool fillInputs(WPDiscoveryCursor* table) {
  kind_discovery::addColumns(table, {"Name", "STRING", "Description", "Needs Encoding"});
  return addCells(table, {"NAME", "STRING", "Name of global variable", "FALSE"}) &&
         addCells(table, {"OPERATION", "STRING", "Operation performed", "FALSE"}) &&
         addCells(table, {"PARAMETER", "STRING", "Argument to operation", "FALSE"});
}

bool fillOutputs(WPDiscoveryCursor* table) {
  kind_discovery::addStandardColumns(table);
  return addCells(table, {"VALUE", "STRING", "Result of operation", "FALSE"});
}

class DiscoveryGlobalVariable final : public KindDiscovery<DiscoveryGlobalVariable> {
 public:
  static constexpr const char* kSourceFile = "plugin_globalvariable";
  static constexpr int kNotOfferedLine = 117;
  static constexpr DiscoveryTableEntry kTables[] = {
      {fillInputs, "__INPUTS"},
      {fillOutputs, "__OUTPUTS"},
      {nullptr, nullptr},
  };
};

}  // namespace

WPDiscovery* createGlobalVariableDiscovery() { return DiscoveryGlobalVariable::create(); }
