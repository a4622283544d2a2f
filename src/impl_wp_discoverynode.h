#pragma once
// What a discovery object sees of a job node (WPDiscoveryNodeImpl), and the table it
// fills and the caller reads (ImplWPDiscoveryCursor).
#include <set>

#include <flowcommon.h>
#include <kocore/kob_string.h>
#include <kotables.h>
#include <kowf/multi_container.h>
#include <kowf/wp_discovery.h>

// Names ordered as the node bean compares them (ASCII case ignored).
struct DiscoveredNameLess {
  bool operator()(const KobString& a, const KobString& b) const noexcept { return a.compare(b, false) < 0; }
};
using DiscoveredNames = std::set<KobString, DiscoveredNameLess>;

// A resolved input: its value text and its WEVariableType.
struct NamedValue {
  KobString value;
  int type = 0;
};

// The discovery view embedded in every job node. Its two faces are one object: the
// discovery node a discovery object is given, and the cursor over the resolved inputs
// (columns "NAME", "VALUE", "TYPE", one row per input in insertion order), which belongs
// to the node: releasing it does nothing.
// Guarded by the owning node's job lock: discovery objects call it only from inside the
// node's discovery calls.
class WPDiscoveryNodeImpl final : public WPDiscoveryNode, public WECursor {
 public:
  // Catalog message when no work-table cursor could be allocated, and its line.
  static constexpr int kMsgNoCursor = 1641;
  static constexpr int kLineNoCursor = 48;

  WPDiscoveryNodeImpl() = default;
  ~WPDiscoveryNodeImpl() = default;
  WPDiscoveryNodeImpl(const WPDiscoveryNodeImpl&) = delete;
  WPDiscoveryNodeImpl& operator=(const WPDiscoveryNodeImpl&) = delete;

  // ---- WPDiscoveryNode, in slot order (getErrorText serves both faces)
  KobString getErrorText() override;
  WECursor* getInputsCursor() override;
  KobString getInput(const KobString& name, int* type) override;
  WECursor* openWorkTableCursor(const KobString& tableReference) override;
  KobString getJobInput(const KobString& name) override;
  KobString getType() override;

  // ---- WECursor, in slot order (after getErrorText)
  void release() override;
  int next() override;
  int getColumnCount() override;
  KobString getColumnName(int column) override;
  KobString getValue(int column) override;
  bool getRowCount(int* count) override;
  bool isValid() override;
  bool reset() override;

  // Ties the view to the job's work tables and the node's type before a discovery object
  // opens a table: row -1, no inputs (the job inputs stay for the next resolution).
  void bind(KoWorkTableManager* workTables, const KobString& nodeType);

  // Guarded by the owning node's job lock ----------------------------------------------
  KobString errorText;                    // the last failure of openWorkTableCursor
  int row = -1;                           // current row of the inputs cursor
  KoWorkTableManager* manager = nullptr;  // the job's; not owned
  KobString type;
  multi_container<KobString, NamedValue> inputs;    // resolved inputs by name
  multi_container<KobString, KobString> jobInputs;  // a copy of the job's inputs
};

// A table a discovery object fills (WPDiscoveryCursor face) and the caller reads and
// releases (ResidentCursor face). Both faces forward to one inner resident cursor; the
// three fill operations have the same signatures in both, so one override serves both.
// Used by one thread at a time.
class ImplWPDiscoveryCursor final : public WPDiscoveryCursor, public ResidentCursor {
 public:
  // A new cursor over a new, empty resident cursor; null when either cannot be allocated.
  static ImplWPDiscoveryCursor* create();

  // ---- ResidentCursor, in slot order; the last three are the WPDiscoveryCursor face too
  KobString getErrorText() override;
  // Releases the inner cursor and frees this object.
  void release() override;
  int next() override;
  int getColumnCount() override;
  KobString getColumnName(int column) override;
  KobString getValue(int column) override;
  bool getRowCount(int* count) override;
  bool isValid() override;
  bool reset() override;
  void addColumn(const KobString& name) override;
  int addRow() override;
  void setCell(int column, int row, const KobString& value) override;

  // The face a discovery object fills.
  WPDiscoveryCursor* fillFace() { return this; }
  // The face handed to the caller, who reads and releases it.
  WECursor* readFace() { return static_cast<ResidentCursor*>(this); }

 private:
  explicit ImplWPDiscoveryCursor(ResidentCursor* rows) : inner(rows) {}
  ~ImplWPDiscoveryCursor() = default;

  // Constant after construction; owned ----------------------------------------------
  ResidentCursor* inner;
};
