// The discovery objects of the node kinds the engine runs itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <string>
#include <vector>

#include <kocore.h>

#include "builtin_types.h"
#include "impl_wp_discoverynode.h"
#include "pluginregister.h"

namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

using Rows = std::vector<std::vector<std::string>>;

// Holds plain copies of what a cursor delivered, so two tables can be compared with == after the
// cursor is gone. The event sink's "__OUTPUT_SLOTS", for example, becomes columns {"Slot number",
// "Label"} and rows {{"1", "Event received"}}.
struct Table {
  std::vector<std::string> columns;
  Rows rows;
};

// Fills a fresh discovery table through the object and reads it back as the caller does.
Table fill(WPDiscovery* discovery, bool* ok) {
  Table table;
  ImplWPDiscoveryCursor* cursor = ImplWPDiscoveryCursor::create();
  // ADD_FAILURE is used because the ASSERT macros cannot return from a function that has a result.
  // On this path *ok keeps the value the caller gave it.
  if (!cursor) {
    ADD_FAILURE() << "no cursor";
    return table;
  }
  *ok = discovery->fillTable(cursor->fillFace());
  // The fill face and the read face belong to the same cursor: the discovery object writes through
  // one, and the copy below is made through the other. This also runs after a failed fill, so the
  // caller can check what a failure left in the table.
  WECursor* read = cursor->readFace();
  for (int j = 0; j < read->getColumnCount(); ++j) table.columns.push_back(read->getColumnName(j).str());
  // Only a result of 1 is a row; any other value ends the loop.
  while (read->next() == 1) {
    // The reference stays valid while the row is filled, since the next row is added only in the
    // next pass.
    std::vector<std::string>& row = table.rows.emplace_back();
    for (int j = 0; j < read->getColumnCount(); ++j) row.push_back(read->getValue(j).str());
  }
  // The only release made for this cursor. Names and values have been copied into strings by now,
  // so neither face is needed again.
  read->release();
  return table;
}

// Pairs the type name the registrar knows with the function that makes that kind's discovery
// object directly.
struct Kind {
  const char* type;
  WPDiscoveryCreateFn create;
};
const Kind kKinds[] = {
    {"EVENTSINK", createEventSinkDiscovery},
    {"FORK", createForkDiscovery},
    {"FORKLOOP", createForkLoopDiscovery},
    {"JOBVARIABLE", createGlobalVariableDiscovery},
    {"JOBVARIABLEMULTI", createGlobalVariableMultiDiscovery},
    {"TERMINATE", createTerminateDiscovery},
};

const std::vector<std::string> kStandard = {"Name", "Type", "Description", "Needs Encoding"};
const std::vector<std::string> kSlots = {"Slot number", "Label"};
// Differs from kStandard in its second heading, STRING instead of Type. The "__INPUTS" tables of
// both variable kinds are expected with it, their "__OUTPUTS" tables with kStandard.
const std::vector<std::string> kVariableInputs = {"Name", "STRING", "Description", "Needs Encoding"};

// Opens each table by its id and compares headings and rows exactly, so a changed text, order or
// row count in a kind's table fails here and must be changed in both places.
TEST(KindDiscovery, EveryOfferedTableHoldsTheKindsConstantRows) {
  const Table forkOutputs{kStandard,
                          {{"CONTEXT_COUNT", "STRING", "Count of execution contexts that were created", "FALSE"}}};
  // A single slot numbered 0 whose label is empty; it still counts as a row, unlike the terminate
  // node's slot table, which has headings and no rows.
  const Table forkSlots{kSlots, {{"0", ""}}};
  struct Case {
    WPDiscoveryCreateFn create;
    const char* id;
    Table expected;
  };
  const Case cases[] = {
      {createEventSinkDiscovery,
       "__INPUTS",
       {kStandard,
        {{"NAME", "STRING", "Event name filter", "FALSE"},
         {"SOURCE", "STRING", "Event source filter", "FALSE"},
         {"SOURCETYPE", "STRING", "Event source type filter", "FALSE"}}}},
      {createEventSinkDiscovery,
       "__OUTPUTS",
       {kStandard,
        {{"_LAST_SEEN", "STRING", "ID of the event that was last seen by the node", "FALSE"},
         {"_NAME", "STRING", "Name of triggered event", "FALSE"},
         {"_SOURCE", "STRING", "Source node of triggered event", "FALSE"},
         {"_SOURCETYPE", "STRING", "Source node type", "FALSE"}}}},
      {createEventSinkDiscovery, "__OUTPUT_SLOTS", {kSlots, {{"1", "Event received"}}}},
      {createForkDiscovery, "__OUTPUTS", forkOutputs},
      {createForkDiscovery, "__OUTPUT_SLOTS", forkSlots},
      {createForkLoopDiscovery,
       "__INPUTS",
       {kStandard, {{"BRANCH_COUNT", "STRING", "Number of branches to create", "FALSE"}}}},
      // The fork loop's outputs and slots are the fork's.
      {createForkLoopDiscovery, "__OUTPUTS", forkOutputs},
      {createForkLoopDiscovery, "__OUTPUT_SLOTS", forkSlots},
      {createGlobalVariableDiscovery,
       "__INPUTS",
       {kVariableInputs,
        {{"NAME", "STRING", "Name of global variable", "FALSE"},
         {"OPERATION", "STRING", "Operation performed", "FALSE"},
         {"PARAMETER", "STRING", "Argument to operation", "FALSE"}}}},
      {createGlobalVariableDiscovery, "__OUTPUTS", {kStandard, {{"VALUE", "STRING", "Result of operation", "FALSE"}}}},
      {createGlobalVariableMultiDiscovery,
       "__INPUTS",
       {kVariableInputs, {{"VARIABLES", "TABLE", "Table of global variable and operations", "FALSE"}}}},
      {createGlobalVariableMultiDiscovery,
       "__OUTPUTS",
       {kStandard, {{"VALUES", "TABLE", "Table of global variable, operations and results", "FALSE"}}}},
      {createGlobalVariableMultiDiscovery,
       "__INPUTS_TABLE",
       {{"Column Name"}, {{"NAME"}, {"OPERATION"}, {"PARAMETER"}}}},
      {createGlobalVariableMultiDiscovery,
       "__OUTPUTS_TABLE",
       {{"Column Name"}, {{"NAME"}, {"OPERATION"}, {"PARAMETER"}, {"VALUE"}}}},
      {createTerminateDiscovery,
       "__INPUTS",
       {kStandard,
        {{"TYPE", "STRING",
          "Type of terminate operation (NICE - stop after running nodes finish, KILL - cancel running nodes)",
          "FALSE"}}}},
      {createTerminateDiscovery, "__OUTPUT_SLOTS", {kSlots, {}}},
      // Accepted although not in its list: an empty standard table.
      {createTerminateDiscovery, "__OUTPUTS", {kStandard, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    WPDiscovery* discovery = c.create();
    ASSERT_NE(discovery, nullptr);
    // Starts false so that the check below passes only if open sets it.
    bool handled = false;
    EXPECT_EQ(discovery->open(nullptr, KobString(c.id), &handled), 1);
    EXPECT_TRUE(handled);
    // A kept object is filled again for each use: the same table every time.
    for (int round = 0; round < 2; ++round) {
      // Set back for each round, so a success in the first round cannot hide a failing second
      // fill.
      bool ok = false;
      const Table table = fill(discovery, &ok);
      EXPECT_TRUE(ok);
      // Headings are compared apart from the rows because a table without rows must still bring
      // its columns.
      EXPECT_EQ(table.columns, c.expected.columns);
      EXPECT_EQ(table.rows, c.expected.rows);
      // There is no second open: round 1 fills straight after this reset, so reset has to leave
      // the opened table selected.
      discovery->reset();
    }
    discovery->release();
  }
}

TEST(KindDiscovery, AnIdNotOfferedGives257AndLeavesHandledAlone) {
  // The ids are of three sorts: real table ids that the kind does not offer, offered ids in the
  // wrong letter case, and an empty id.
  struct Case {
    WPDiscoveryCreateFn create;
    const char* id;
  };
  const Case cases[] = {
      {createForkDiscovery, "__INPUTS"},
      {createEventSinkDiscovery, "__EVENTS"},
      {createForkLoopDiscovery, "__inputs"},  // ids are compared exactly
      {createGlobalVariableDiscovery, "__OUTPUT_SLOTS"},
      {createGlobalVariableMultiDiscovery, "EXPFUNCS"},
      {createTerminateDiscovery, "__outputs"},
      {createTerminateDiscovery, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    WPDiscovery* discovery = c.create();
    ASSERT_NE(discovery, nullptr);
    // A new object has no error text at all, which makes the text checked after the refused open
    // the result of that open.
    EXPECT_TRUE(discovery->getErrorText().isNull());
    bool handled = false;
    // The result 2 means the id was refused, where 1 means the table is open.
    EXPECT_EQ(discovery->open(nullptr, KobString(c.id), &handled), 2);
    EXPECT_FALSE(handled);
    // Only the message number at the start is compared, so the wording after it may change.
    EXPECT_THAT(discovery->getErrorText().str(), StartsWith("KOWF-257:"));
    // Still usable: a later open of an offered table works (every kind offers outputs).
    EXPECT_EQ(discovery->open(nullptr, KobString("__OUTPUTS"), &handled), 1);
    // The flag was still false after the refused open, so it is this second open that set it.
    EXPECT_TRUE(handled);
    discovery->release();
  }
}

TEST(KindDiscovery, RequirementsAreFourColumnsWithoutRowsAndNoKindIsReusable) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.type);
    WPDiscovery* discovery = kind.create();
    ASSERT_NE(discovery, nullptr);
    // The named context objects and parameters are not used; they must be harmless.
    discovery->setObject(KobString("__WE_ENGINE__"), nullptr);
    discovery->setParameter(KobString("TABLE"), KobString("X"));
    // The cursor is handled here and not by fill(), because the table comes from getRequirements.
    // No table has been opened before, so the requirements must be available without one.
    ImplWPDiscoveryCursor* cursor = ImplWPDiscoveryCursor::create();
    ASSERT_NE(cursor, nullptr);
    EXPECT_TRUE(discovery->getRequirements(cursor->fillFace()));
    WECursor* read = cursor->readFace();
    std::vector<std::string> columns;
    columns.reserve(static_cast<size_t>(read->getColumnCount()));
    for (int j = 0; j < read->getColumnCount(); ++j) columns.push_back(read->getColumnName(j).str());
    EXPECT_THAT(columns, ElementsAre("Name", "Scope", "Type", "Description"));
    // Starts at -1 so that a call which writes nothing is not taken for an empty table.
    int rows = -1;
    EXPECT_TRUE(read->getRowCount(&rows));
    EXPECT_EQ(rows, 0);
    read->release();
    EXPECT_FALSE(discovery->isReusable());
    discovery->release();
  }
}

// Calls fillTable on a new object without any open before it; the object must refuse with a text
// and add no columns.
TEST(KindDiscovery, FillWithoutAnOpenTableFailsWithAText) {
  WPDiscovery* discovery = createForkDiscovery();
  ASSERT_NE(discovery, nullptr);
  // Starts true, so the expected false can only come from fillTable.
  bool ok = true;
  const Table table = fill(discovery, &ok);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(discovery->getErrorText().isEmpty());
  EXPECT_TRUE(table.columns.empty());
  discovery->release();
}

// The registrar's built-in table hands out these objects for the six kinds.
TEST(KindDiscovery, TheRegistrarMakesThemForTheBuiltInTypes) {
  namespace fs = std::filesystem;
  // The process id keeps test processes that run at the same time in separate folders. Nothing is
  // put into the folder, so the kinds below do not depend on plugin files.
  const fs::path folder = fs::temp_directory_path() / ("plugin_discovery_test_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  // Must be set before registerPlugins is called, so that the plugin path is this folder during
  // registration.
  kobGetConfigOptions("")->set("BASE/PLUGIN_PATH", KobString(folder.string()));
  PluginRegistrar registrar;
  KobString error("");
  ASSERT_TRUE(registrar.registerPlugins(error)) << error.str();
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.type);
    // Starts true, so createDiscovery has to clear it on success.
    bool failed = true;
    WPDiscovery* discovery = registrar.createDiscovery(&failed, KobString(kind.type));
    ASSERT_NE(discovery, nullptr);
    EXPECT_FALSE(failed);
    bool handled = false;
    EXPECT_EQ(discovery->open(nullptr, KobString("__OUTPUTS"), &handled), 1);
    discovery->release();
  }
  // Each discovery object was released in the loop above, so none is alive when the registrar
  // unloads.
  registrar.unloadAll();
  // The options outlive this test; clearing them keeps the path of the removed folder from later
  // tests.
  kobGetConfigOptions("")->clear();
  fs::remove_all(folder);
}

}  // namespace
