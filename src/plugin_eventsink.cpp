// The discovery object of the event sink "EVENTSINK".
#include "builtin_types.h"
#include "plugin_kind_discovery.h"

namespace {

using kind_discovery::addCells;

// The columns must be added first, because addCells places its cells by position: in the NAME row
// "FALSE" is the fourth cell and so lands under "Needs Encoding". The && chain stops at the first
// row that cannot be added and reports the whole table as failed.
bool fillInputs(WPDiscoveryCursor* table) {
  kind_discovery::addStandardColumns(table);
  return addCells(table, {"NAME", "STRING", "Event name filter", "FALSE"}) &&
         addCells(table, {"SOURCE", "STRING", "Event source filter", "FALSE"}) &&
         addCells(table, {"SOURCETYPE", "STRING", "Event source type filter", "FALSE"});
}

bool fillOutputs(WPDiscoveryCursor* table) {
  kind_discovery::addStandardColumns(table);
  return addCells(table, {"_LAST_SEEN", "STRING", "ID of the event that was last seen by the node", "FALSE"}) &&
         addCells(table, {"_NAME", "STRING", "Name of triggered event", "FALSE"}) &&
         addCells(table, {"_SOURCE", "STRING", "Source node of triggered event", "FALSE"}) &&
         addCells(table, {"_SOURCETYPE", "STRING", "Source node type", "FALSE"});
}

// A sink that received its event moves on through slot 1.
bool fillOutputSlots(WPDiscoveryCursor* table) {
  kind_discovery::addSlotColumns(table);
  // Two cells match the two slot columns: "1" is the slot number, "Event received" its label.
  return addCells(table, {"1", "Event received"});
}

class DiscoveryEventSink final : public KindDiscovery<DiscoveryEventSink> {
 public:
  static constexpr const char* kSourceFile = "plugin_eventsink";
  static constexpr int kNotOfferedLine = 143;
  // openTable walks this list until an id matches or the null callback stops it, so the end entry
  // must stay last.
  static constexpr DiscoveryTableEntry kTables[] = {
      {fillInputs, "__INPUTS"},
      {fillOutputs, "__OUTPUTS"},
      {fillOutputSlots, "__OUTPUT_SLOTS"},
      {nullptr, nullptr},
  };
};

}  // namespace

WPDiscovery* createEventSinkDiscovery() { return DiscoveryEventSink::create(); }
