// The discovery object of the parallelizing container "FORKLOOP". Its outputs and output
// slots are the fork's.
#include "builtin_types.h"
#include "plugin_kind_discovery.h"

namespace {

bool fillInputs(WPDiscoveryCursor* table) {
  kind_discovery::addStandardColumns(table);
  return kind_discovery::addCells(table, {"BRANCH_COUNT", "STRING", "Number of branches to create", "FALSE"});
}

class DiscoveryForkLoop final : public KindDiscovery<DiscoveryForkLoop> {
 public:
  static constexpr const char* kSourceFile = "plugin_forkloop";
  static constexpr int kNotOfferedLine = 115;
  static constexpr DiscoveryTableEntry kTables[] = {
      {fillInputs, "__INPUTS"},
      {fillForkOutputs, "__OUTPUTS"},
      {fillForkOutputSlots, "__OUTPUT_SLOTS"},
      {nullptr, nullptr},
  };
};

}  // namespace

WPDiscovery* createForkLoopDiscovery() { return DiscoveryForkLoop::create(); }
