// The discovery object of the fork container "FORK".
#include "builtin_types.h"
#include "plugin_kind_discovery.h"

using kind_discovery::addCells;

bool fillForkOutputs(WPDiscoveryCursor* table) {
  kind_discovery::addStandardColumns(table);
  return addCells(table, {"CONTEXT_COUNT", "STRING", "Count of execution contexts that were created", "FALSE"});
}

// A fork moves on through slot 0 once all its branches have ended.
bool fillForkOutputSlots(WPDiscoveryCursor* table) {
  kind_discovery::addSlotColumns(table);
  return addCells(table, {"0", ""});
}

namespace {

class DiscoveryFork final : public KindDiscovery<DiscoveryFork> {
 public:
  static constexpr const char* kSourceFile = "plugin_fork";
  static constexpr int kNotOfferedLine = 98;
  static constexpr DiscoveryTableEntry kTables[] = {
      {fillForkOutputs, "__OUTPUTS"},
      {fillForkOutputSlots, "__OUTPUT_SLOTS"},
      {nullptr, nullptr},
  };
};

}  // namespace

WPDiscovery* createForkDiscovery() { return DiscoveryFork::create(); }
