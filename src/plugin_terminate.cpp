// The discovery object of the terminate node "TERMINATE".
#include <iterator>

#include "builtin_types.h"
#include "plugin_kind_discovery.h"

namespace {

constexpr const char* kOutputsId = "__OUTPUTS";

bool fillInputs(WPDiscoveryCursor* table) {
  kind_discovery::addStandardColumns(table);
  return kind_discovery::addCells(
      table,
      {"TYPE", "STRING",
       "Type of terminate operation (NICE - stop after running nodes finish, KILL - cancel running nodes)", "FALSE"});
}

// A terminate node ends flows: it names no slot to follow.
bool fillOutputSlots(WPDiscoveryCursor* table) {
  kind_discovery::addSlotColumns(table);
  return true;
}

class DiscoveryTerminate final : public KindDiscovery<DiscoveryTerminate> {
 public:
  static constexpr const char* kSourceFile = "plugin_terminate";
  static constexpr int kNotOfferedLine = 93;
  static constexpr DiscoveryTableEntry kTables[] = {
      {fillInputs, "__INPUTS"},
      {fillOutputSlots, "__OUTPUT_SLOTS"},
      {nullptr, nullptr},
  };

  // "__OUTPUTS" is accepted as well, as an empty standard table: the node has no output
  // of its own, only the reserved ones every node gets.
  int open(WPDiscoveryNode* discoveryNode, const KobString& id, bool* handled) override {
    if (id.compare(kOutputsId, true) != 0) return KindDiscovery::open(discoveryNode, id, handled);
    try {
      node = discoveryNode;
      tableId = id;
      selected = endOfTables();
      if (handled) *handled = true;
      return 1;
    } catch (...) {
      errorText = KobString(kind_discovery::kTextNoMemory);
      return 0;
    }
  }

  bool fillTable(WPDiscoveryCursor* table) override {
    if (!table || selected != endOfTables() || tableId.compare(kOutputsId, true) != 0) {
      return KindDiscovery::fillTable(table);
    }
    try {
      kind_discovery::addStandardColumns(table);
      return true;
    } catch (...) {
      errorText = KobString(kind_discovery::kTextNoMemory);
      return false;
    }
  }

 private:
  static const DiscoveryTableEntry* endOfTables() { return &kTables[std::size(kTables) - 1]; }
};

}  // namespace

WPDiscovery* createTerminateDiscovery() { return DiscoveryTerminate::create(); }
