#pragma once
// The body shared by the discovery objects of the node kinds the engine runs itself
// (plugin_fork, plugin_forkloop, plugin_eventsink, plugin_globalvariable,
// plugin_globalvariablemulti, plugin_terminate), and the slots the work-table types'
// discovery (plugin_worktable.h) shares with them. Each describes its kind with constant
// tables; nothing depends on the job node or on named context objects.
#include <initializer_list>
#include <new>

#include <kocore.h>
#include <kowf/wp_discovery.h>
#include <kowf/wp_plugin.h>

#include "catalog.h"

// One table a class offers: its fill callback and the discovery id it answers. A class's
// list ends with an entry whose callback is null.
struct DiscoveryTableEntry {
  bool (*fill)(WPDiscoveryCursor* table);
  const char* id;
};

namespace kind_discovery {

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

// The slots every discovery object of the engine's own node types shares. The layer above
// gives `int openTable(WPDiscoveryNode*, const KobString& id, bool* handled)` and `bool
// fillOpenTable(WPDiscoveryCursor*)` (never given null), both run under the allocation guard,
// and `static constexpr const char* kNoMemoryText` and `static constexpr bool kReusable`.
// Derived is the final class. Used by one thread at a time.
template <typename Derived>
class DiscoveryBody : public WPDiscovery {
 public:
  // ---- WPDiscovery, in slot order
  KobString getErrorText() override { return errorText; }

  int open(WPDiscoveryNode* discoveryNode, const KobString& id, bool* handled) override {
    try {
      return self()->openTable(discoveryNode, id, handled);
    } catch (...) {
      errorText = KobString(Derived::kNoMemoryText);
      return 0;
    }
  }

  void reset() override {}

  // These types take no discovery parameters: the columns only.
  bool getRequirements(WPDiscoveryCursor* table) override {
    if (!table) return false;
    try {
      kind_discovery::addColumns(table, {"Name", "Scope", "Type", "Description"});
      return true;
    } catch (...) {
      errorText = KobString(Derived::kNoMemoryText);
      return false;
    }
  }

  void setParameter(const KobString& /*name*/, const KobString& /*value*/) override {}

  bool fillTable(WPDiscoveryCursor* table) override {
    if (!table) return false;
    try {
      return self()->fillOpenTable(table);
    } catch (...) {
      errorText = KobString(Derived::kNoMemoryText);
      return false;
    }
  }

  void release() override { delete self(); }

  void setObject(const KobString& /*name*/, void* /*object*/) override {}

  bool isReusable() override { return Derived::kReusable; }

  // A new object, or null when it cannot be allocated.
  static WPDiscovery* create() { return new (std::nothrow) Derived(); }

 protected:
  DiscoveryBody() = default;
  ~DiscoveryBody() = default;

  // Used by one thread at a time --------------------------------------------------------
  KobString errorText;
  WPDiscoveryNode* node = nullptr;  // given to open; not owned and not used by any table
  KobString tableId;

 private:
  Derived* self() { return static_cast<Derived*>(this); }
};

// Derived gives `static const DiscoveryTableEntry kTables[]`, `static constexpr const char*
// kSourceFile` and `static constexpr int kNotOfferedLine`. Used by one thread at a time.
template <typename Derived>
class KindDiscovery : public DiscoveryBody<Derived> {
  friend class DiscoveryBody<Derived>;

 protected:
  KindDiscovery() = default;
  ~KindDiscovery() = default;

  static constexpr const char* kNoMemoryText = kind_discovery::kTextNoMemory;
  // False: the engine runs these kinds itself, so no node object is ever kept.
  static constexpr bool kReusable = false;

  int openTable(WPDiscoveryNode* discoveryNode, const KobString& id, bool* handled) {
    this->node = discoveryNode;
    this->tableId = id;
    selected = Derived::kTables;
    while (selected->fill && id.compare(selected->id, true) != 0) ++selected;
    if (selected->fill) {
      if (handled) *handled = true;
      return 1;
    }
    this->errorText = catalogMessage(Derived::kSourceFile, kind_discovery::kMsgNotOffered, Derived::kNotOfferedLine);
    return 2;
  }

  bool fillOpenTable(WPDiscoveryCursor* table) {
    if (!selected || !selected->fill) {
      this->errorText = KobString(kind_discovery::kTextNotOpen);
      return false;
    }
    return selected->fill(table);
  }

  // Used by one thread at a time --------------------------------------------------------
  const DiscoveryTableEntry* selected = nullptr;  // the list's end entry when none matched
};
