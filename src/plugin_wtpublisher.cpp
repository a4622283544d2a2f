// The work-table publisher "WORKTABLEPUBLISHER": copies a table, whole or its columns only,
// into a new work table of the execution and stores it in a job-level variable, where later
// nodes and sub-jobs find it.
#include <memory>

#include "builtin_types.h"
#include "plugin_worktable.h"

namespace {

using worktable_node::InputCheck;

constexpr const char* kSourceFile = "plugin_wtpublisher";
constexpr InputCheck kJobVarName{"JOBVARNAME", WE_VAR_STRING, "String", 84, 89};
constexpr InputCheck kTable{"TABLE", WE_VAR_TABLE, "Table", 97, 102};
constexpr InputCheck kTruncate{"TRUNCATE", WE_VAR_STRING, "String", 110, 115};
constexpr const char* kSchemeWorkTable = "kowt";
constexpr const char* kTextBadUri = "the work table gave a reference that is not a URI: ";

struct UriRelease {
  void operator()(KoURI* uri) const { uri->release(); }
};
using UriPtr = std::unique_ptr<KoURI, UriRelease>;

class WTPublisherNode final : public WorkTableNode<WTPublisherNode> {
 public:
  static constexpr const char* kLoggerName = "KO.WorkFlow.Plugin.WTPublisher.Execution";
  static constexpr bool kInitClearsJob = true;

 private:
  friend WorkTableNode;

  void run() {
    reportStart("Creating table");

    KobString name, table, truncate, error;
    if (!worktable_node::readInput(node, kJobVarName, kSourceFile, name, error) ||
        !worktable_node::readInput(node, kTable, kSourceFile, table, error) ||
        !worktable_node::readInput(node, kTruncate, kSourceFile, truncate, error)) {
      fail(error);
      return;
    }
    const bool structureOnly = truncate.compare("1", true) == 0;
    KoWorkTableManager* manager = managerOrFail();
    if (!manager) return;

    // The reservation keeps other writers of this variable out until it is published.
    worktable_node::NameReservation reservation(manager);
    if (!reservation.reserve(name, error)) return fail(error);

    UriPtr uri = sourceUri(manager, table, error);
    if (!uri) return fail(error);
    if (structureOnly && !uri->setRowRange(0, 0, error)) return fail(error);

    KobString key, reference;
    manager->getKey(key);
    uri->toString(reference);
    WorkTable* copy = manager->copyTable(0, 0, key, reference, error);
    if (!copy) return fail(error);
    KobString copyName;
    copy->getName(copyName);
    copy->release();

    WECallCtx setting;
    if (!publish(name, copyName, setting)) {
      // Nothing may name the copy now: it would be a table nobody owns.
      KobString ignored;
      manager->dropTable(copyName, ignored);
      return fail(setting.getErrorText());
    }

    reservation.release();
    node->setVariable(KobString("JOBVAR"), name, WE_VAR_STRING, true, false);
    succeed("Global table published");
  }

  // The table to copy as a work-table URI: a "kowt" URI as given, else the URI of the table
  // the manager opens under that name. Null with the reason in error.
  static UriPtr sourceUri(KoWorkTableManager* manager, const KobString& table, KobString& error) {
    UriPtr uri(getURIFromURIString(table));
    if (uri) {
      KobString scheme;
      uri->getScheme(scheme);
      if (scheme.compare(kSchemeWorkTable, false) == 0) return uri;
      uri.reset();
    }
    WorkTable* opened = manager->openTable(table, 0, error);
    if (!opened) return nullptr;
    KobString text;
    opened->getUri(text, 0);
    opened->release();
    uri.reset(getURIFromURIString(text));
    if (!uri) error = KobString(kTextBadUri) + text;
    return uri;
  }

  // Stores the copy's name under the job-level variable. A set whose state-file record
  // failed keeps the value stored; the variable is then removed as well, so that it never
  // names the copy the caller drops.
  bool publish(const KobString& name, const KobString& copyName, WECallCtx& setting) {
    KoLockGuard lock(exec->execMutex);
    if (exec->setJobVariableImpl(&setting, name, copyName, WE_VAR_TABLE, false, false)) return true;
    KobString held;
    int heldType = WE_VAR_STRING;
    if (exec->getJobVariableImpl(nullptr, name, held, &heldType, false) && heldType == WE_VAR_TABLE &&
        held.compare(copyName, true) == 0) {
      exec->removeJobVariableImpl(nullptr, name, false);
    }
    return false;
  }
};

class WTPublisherDiscovery final : public WorkTableDiscovery<WTPublisherDiscovery> {
 public:
  static bool fillInputs(WPDiscoveryCursor* table) {
    using kind_discovery::addCells;
    return addCells(table, {"JOBVARNAME", "STRING", "Job variable to contain the global table", "FALSE"}) &&
           addCells(table, {"TABLE", "TABLE", "Table to create", "FALSE"}) &&
           addCells(table,
                    {"TRUNCATE", "STRING",
                     "Create the table truncated (Value = 1) the table for meta data only or entire table", "FALSE"});
  }
  static bool fillOutputs(WPDiscoveryCursor* table) {
    return kind_discovery::addCells(table, {"JOBVAR", "STRING", "Job variable name", "FALSE"});
  }
};

}  // namespace

WPNode* createWorkTablePublisherNode() { return WTPublisherNode::create(); }
WPDiscovery* createWorkTablePublisherDiscovery() { return WTPublisherDiscovery::create(); }
