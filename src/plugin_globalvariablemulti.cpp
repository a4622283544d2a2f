// The discovery object of the multi-variable node "JOBVARIABLEMULTI", whose input and
// output are tables.
#include "builtin_types.h"
#include "plugin_kind_discovery.h"

namespace {

using kind_discovery::addCells;

// The second column is named "STRING", as clients of this table have always read it.
bool fillInputs(WPDiscoveryCursor* table) {
  kind_discovery::addColumns(table, {"Name", "STRING", "Description", "Needs Encoding"});
  return addCells(table, {"VARIABLES", "TABLE", "Table of global variable and operations", "FALSE"});
}

bool fillOutputs(WPDiscoveryCursor* table) {
  kind_discovery::addStandardColumns(table);
  return addCells(table, {"VALUES", "TABLE", "Table of global variable, operations and results", "FALSE"});
}

// The columns of the VARIABLES table the node reads, in the order it reads them.
bool fillInputColumns(WPDiscoveryCursor* table) {
  kind_discovery::addColumns(table, {"Column Name"});
  return addCells(table, {"NAME"}) && addCells(table, {"OPERATION"}) && addCells(table, {"PARAMETER"});
}

// The columns of the VALUES table the node writes.
bool fillOutputColumns(WPDiscoveryCursor* table) {
  kind_discovery::addColumns(table, {"Column Name"});
  return addCells(table, {"NAME"}) && addCells(table, {"OPERATION"}) && addCells(table, {"PARAMETER"}) &&
         addCells(table, {"VALUE"});
}

class DiscoveryGlobalVariableMulti final : public KindDiscovery<DiscoveryGlobalVariableMulti> {
 public:
  static constexpr const char* kSourceFile = "plugin_globalvariablemulti";
  static constexpr int kNotOfferedLine = 142;
  static constexpr DiscoveryTableEntry kTables[] = {
      {fillInputs, "__INPUTS"},
      {fillOutputs, "__OUTPUTS"},
      {fillInputColumns, "__INPUTS_TABLE"},
      {fillOutputColumns, "__OUTPUTS_TABLE"},
      {nullptr, nullptr},
  };
};

}  // namespace

WPDiscovery* createGlobalVariableMultiDiscovery() { return DiscoveryGlobalVariableMulti::create(); }
