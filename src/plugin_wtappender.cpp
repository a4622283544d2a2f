// The work-table appender "WORKTABLEAPPENDER": appends the rows of a table to the table a
// job-level variable holds.
#include "builtin_types.h"
#include "plugin_worktable.h"

namespace {

using worktable_node::InputCheck;

constexpr const char* kSourceFile = "plugin_wtappender";
// The last two numbers are the lines reported with the catalog text: an empty JOBVARNAME gives
// message 1663 with 78, a value of another type gives 1681 with 83.
constexpr InputCheck kJobVarName{"JOBVARNAME", WE_VAR_STRING, "String", 78, 83};
constexpr InputCheck kSourceTable{"SOURCETABLE", WE_VAR_TABLE, "Table", 91, 96};

class WTAppenderNode final : public WorkTableNode<WTAppenderNode> {
 public:
  static constexpr const char* kLoggerName = "KO.WorkFlow.Plugin.WTAppender.Execution";
  // With false, init leaves the job and execution of an earlier setObject in place.
  static constexpr bool kInitClearsJob = false;

 private:
  friend WorkTableNode;

  void run() {
    reportStart("Appending table");

    KobString destination, source, error;
    if (!worktable_node::readInput(node, kJobVarName, kSourceFile, destination, error) ||
        !worktable_node::readInput(node, kSourceTable, kSourceFile, source, error)) {
      fail(error);
      return;
    }
    KoWorkTableManager* manager = managerOrFail();
    if (!manager) return;

    // The reservation keeps other writers of this variable out until the append is done.
    worktable_node::NameReservation reservation(manager);
    // destination is the variable's name, not the table's. The table is looked up only once the
    // name is held, so no other reserving writer comes between the lookup and the append. Every
    // early return below gives the name back through the destructor.
    if (!reservation.reserve(destination, error)) return fail(error);

    KobString table;
    int type = WE_VAR_STRING;
    WECallCtx lookup;
    if (!exec->getJobVariableImpl(&lookup, destination, table, &type, true)) return fail(lookup.getErrorText());
    if (!manager->appendTable(table, source, error)) return fail(error);

    // Frees the name before completion is reported; the destructor then finds nothing held and
    // does nothing.
    reservation.release();
    succeed("Data appended");
  }
};

class WTAppenderDiscovery final : public WorkTableDiscovery<WTAppenderDiscovery> {
 public:
  static bool fillInputs(WPDiscoveryCursor* table) {
    using kind_discovery::addCells;
    return addCells(table, {"JOBVARNAME", "STRING", "Job variable containing the destination table", "FALSE"}) &&
           addCells(table, {"SOURCETABLE", "TABLE", "Table to appended to the end of the destination table", "FALSE"});
  }
  // Success with no rows: an append sets no output variable.
  static bool fillOutputs(WPDiscoveryCursor* /*table*/) { return true; }
};

}  // namespace

WPNode* createWorkTableAppenderNode() { return WTAppenderNode::create(); }
WPDiscovery* createWorkTableAppenderDiscovery() { return WTAppenderDiscovery::create(); }
