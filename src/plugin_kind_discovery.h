#pragma once
// The body shared by the discovery objects of the node kinds the engine runs itself
// (plugin_fork, plugin_forkloop, plugin_eventsink, plugin_globalvariable,
// plugin_globalvariablemulti, plugin_terminate). Each describes its kind with constant
// tables; nothing depends on the job node or on named context objects.
#include <initializer_list>
#include <new>

#include <kocore.h>
#include <kowf/wp_discovery.h>
#include <kowf/wp_plugin.h>

// One table a class offers: its fill callback and the discovery id it answers. A class's
// list ends with an entry whose callback is null.
struct DiscoveryTableEntry {
  bool (*fill)(WPDiscoveryCursor* table);
  const char* id;
};

namespace kind_discovery {

inline constexpr const char* kCatalog = "Process Flow";
inline constexpr int kMsgNotOffered = 257;  // the id is not one of the class's tables
inline constexpr const char* kTextNoMemory = "out of memory while filling a discovery table";

inline constexpr const char* kTextNotOpen = "no discovery table is selected";

inline void addColumns(WPDiscoveryCursor* table, std::initializer_list<const char*> names) {
  for (const char* name : names) table->addColumn(KobString(name));
}

// The columns of the standard input and output tables, and of output slot tables.
inline void addStandardColumns(WPDiscoveryCursor* table) {
  addColumns(table, {"Name", "Type", "Description", "Needs Encoding"});
}
inline void addSlotColumns(WPDiscoveryCursor* table) { addColumns(table, {"Slot number", "Label"}); }

// Appends one row with the cells in column order; false when the row cannot be added.
inline bool addCells(WPDiscoveryCursor* table, std::initializer_list<const char*> cells) {
  const int row = table->addRow();
  if (row < 0) return false;
  int column = 0;
  for (const char* cell : cells) table->setCell(column++, row, KobString(cell));
  return true;
}

}  // namespace kind_discovery

// FORK's two tables, which FORKLOOP offers too (plugin_fork.cpp).
bool fillForkOutputs(WPDiscoveryCursor* table);
bool fillForkOutputSlots(WPDiscoveryCursor* table);

// Derived gives `static const DiscoveryTableEntry kTables[]`, `static constexpr const char*
// kSourceFile` and `static constexpr int kNotOfferedLine`. Used by one thread at a time.
template <typename Derived>
class KindDiscovery : public WPDiscovery {
 public:
  // ---- WPDiscovery, in slot order
  KobString getErrorText() override { return errorText; }

  int open(WPDiscoveryNode* discoveryNode, const KobString& id, bool* handled) override {
    try {
      node = discoveryNode;
      tableId = id;
      selected = Derived::kTables;
      while (selected->fill && id.compare(selected->id, true) != 0) ++selected;
      if (selected->fill) {
        if (handled) *handled = true;
        return 1;
      }
      errorText = kob_get_message(kind_discovery::kCatalog, kind_discovery::kMsgNotOffered, Derived::kSourceFile,
                                  Derived::kNotOfferedLine, {});
      return 2;
    } catch (...) {
      errorText = KobString(kind_discovery::kTextNoMemory);
      return 0;
    }
  }

  void reset() override {}

  // These kinds take no discovery parameters: the columns only.
  bool getRequirements(WPDiscoveryCursor* table) override {
    if (!table) return false;
    try {
      kind_discovery::addColumns(table, {"Name", "Scope", "Type", "Description"});
      return true;
    } catch (...) {
      errorText = KobString(kind_discovery::kTextNoMemory);
      return false;
    }
  }

  void setParameter(const KobString& /*name*/, const KobString& /*value*/) override {}

  bool fillTable(WPDiscoveryCursor* table) override {
    if (!table) return false;
    if (!selected || !selected->fill) {
      errorText = KobString(kind_discovery::kTextNotOpen);
      return false;
    }
    try {
      return selected->fill(table);
    } catch (...) {
      errorText = KobString(kind_discovery::kTextNoMemory);
      return false;
    }
  }

  void release() override { delete static_cast<Derived*>(this); }

  void setObject(const KobString& /*name*/, void* /*object*/) override {}

  // False: the engine runs these kinds itself, so no node object is ever kept.
  bool isReusable() override { return false; }

  // A new object, or null when it cannot be allocated.
  static WPDiscovery* create() { return new (std::nothrow) Derived(); }

 protected:
  KindDiscovery() = default;
  ~KindDiscovery() = default;

  // Used by one thread at a time --------------------------------------------------------
  KobString errorText;
  WPDiscoveryNode* node = nullptr;  // given to open; not owned and not used by any table
  KobString tableId;
  const DiscoveryTableEntry* selected = nullptr;  // the list's end entry when none matched
};
