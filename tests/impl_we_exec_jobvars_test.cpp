// Job-level variables: the host slots, ownership of their work tables, and their
// initialisation from variable definitions and job default values.
#include "impl_we_exec.h"

#include <gtest/gtest.h>
#include <kowf/we_jobvars.h>
#include <kowf/we_resource.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "exec_fixture.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// Drives the job-variable calls of one execution and checks the stored value, its type and what
// becomes of a work table the value names. A test puts definitions and default values on the job
// first, since the initialisation reads them from there, or sets values on the execution directly
// as a host would. It then reads the outcome back as a single value, as the contents of the named
// table or as the cursor's list of variables. The helpers use call contexts of their own, so an
// error they meet does not land in the one a test inspects.
class JobVarsTest : public ExecGraphTest {
 protected:
  // Returns void because the ASSERT macros need it; a failure ends this helper, not the test that
  // called it.
  void define(const char* name, int type = 0) {
    WECallCtx ctx;
    WEJobVariableDefinition* definition = job->addVariableDefinition(&ctx, KobString(name));
    ASSERT_NE(definition, nullptr) << ctx.getErrorText().str();
    ASSERT_TRUE(definition->setType(&ctx, type));
  }
  // A null text leaves the value unset, which is what tableDefault needs: it wants the type in
  // place and fills in the column, row and cell itself.
  WEJobDefaultValue* defaultValue(const char* name, int type, const char* text, bool nullMacro = false) {
    WECallCtx ctx;
    WEJobDefaultValue* value = job->addDefaultValue(&ctx, KobString(name));
    EXPECT_NE(value, nullptr);
    EXPECT_TRUE(value->setType(&ctx, type));
    if (text) {
      EXPECT_TRUE(value->setValue(&ctx, KobString(text), 0, 0)) << ctx.getErrorText().str();
    }
    value->setNullMacro(nullMacro);
    return value;
  }
  void tableDefault(const char* name, const char* column, const char* cell, bool nullMacro) {
    WEJobDefaultValue* value = defaultValue(name, WE_VAR_TABLE, nullptr, nullMacro);
    WECallCtx ctx;
    ASSERT_EQ(value->addColumn(&ctx, KobString(column)), 0);
    ASSERT_EQ(value->addRow(&ctx), 0);
    // Position 0, 0 is the single cell of the table here; for a plain value defaultValue writes
    // its text at the same position.
    ASSERT_TRUE(value->setValue(&ctx, KobString(cell), 0, 0));
  }
  std::pair<std::string, int> get(const char* name) {
    WECallCtx ctx;
    KobString value;
    int type = -1;
    // Absence comes back as a pair that can be compared like a value; -1 cannot be mistaken for a
    // stored type, since the types used here start at 0.
    if (!exec->getJobVariable(&ctx, KobString(name), value, &type)) return {"<none>", -1};
    return {value.str(), type};
  }
  // Column 0's name and cells, or "<fail>" when the table cannot be opened.
  std::vector<std::string> readTable(const std::string& table) {
    WECallCtx ctx;
    WECursor* cursor = exec->openWorkTableCursor(&ctx, KobString(table), 0);
    if (!cursor) return {"<fail>"};
    // The column name goes in first, so a table without rows still differs from one that cannot be
    // opened: the SRC table further down reads as just S.
    std::vector<std::string> out{cursor->getColumnName(0).str()};
    while (cursor->next() == 1) out.push_back(cursor->getValue(0).str());
    cursor->release();
    return out;
  }
  std::vector<std::string> cursorRows() {
    WECallCtx ctx;
    WECursor* cursor = exec->getJobVariablesCursor(&ctx);
    EXPECT_NE(cursor, nullptr);
    std::vector<std::string> rows;
    if (!cursor) return rows;
    while (cursor->next() == 1) {
      // A row reads as name=value:type, with the type in its text form, hence variableTypeToString
      // in the expected lists.
      rows.push_back(cursor->getValue(0).str() + "=" + cursor->getValue(1).str() + ":" + cursor->getValue(2).str());
    }
    cursor->release();
    return rows;
  }
};

TEST_F(JobVarsTest, SetGetRemoveAndTheCursorKeepsTheOrderOfSetting) {
  WECallCtx ctx;
  ASSERT_TRUE(exec->setJobVariable(&ctx, KobString("A"), KobString("1"), 0));
  ASSERT_TRUE(exec->setJobVariable(&ctx, KobString("B"), KobString("2"), 4));
  // Setting a name again replaces its value and also moves it to the end: after A, B, A the cursor
  // gives B and then A.
  ASSERT_TRUE(exec->setJobVariable(&ctx, KobString("A"), KobString("3"), 0));
  EXPECT_EQ(cursorRows(),
            (std::vector<std::string>{"B=2:" + variableTypeToString(4).str(), "A=3:" + variableTypeToString(0).str()}));
  EXPECT_EQ(get("B"), (std::pair<std::string, int>{"2", 4}));

  ASSERT_TRUE(exec->removeJobVariable(&ctx, KobString("B")));
  ASSERT_TRUE(exec->removeJobVariable(&ctx, KobString("B")));  // an unknown name is no failure
  WECallCtx missing;
  // Starts out non-null, so the null check below proves that the failed lookup cleared it.
  KobString value("x");
  EXPECT_FALSE(exec->getJobVariable(&missing, KobString("B"), value, nullptr));
  EXPECT_TRUE(value.isNull());
  EXPECT_EQ(missing.getErrorText().str(), "Job variable B not found");

  ASSERT_TRUE(exec->clearJobVariables(&ctx));
  EXPECT_TRUE(cursorRows().empty());
}

TEST_F(JobVarsTest, InitialisationByDefaultValueType) {
  // A known replacement makes each result show how its text was treated: "me" where macros were
  // resolved, %%WHO%% where the text was left alone.
  job->builtInValues.set(KobString("WHO"), KobString("me"));
  WECallCtx ctx;
  WEResource* flow = job->addResource(&ctx, KobString("DATAFLOW"), KobString("R1"));
  ASSERT_NE(flow, nullptr);
  ASSERT_TRUE(flow->setContent(&ctx, KobString("%%WHO%%")));
  WEResource* file = job->addResource(&ctx, KobString("FILE"), KobString("R2"));
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(file->setContent(&ctx, KobString("<%%WHO%%>")));
  for (const char* name : {"TEXT", "RAW", "FLOW", "FILE", "REF", "TABLE", "UNSET"}) define(name);
  // NOPE_M is not defined anywhere, but the null macro flag turns it into nothing, so the text
  // ends as "hi me". Without the flag the same macro is an error, as the CELL case of the next
  // test shows.
  defaultValue("TEXT", 0, "hi %%WHO%%%%NOPE_M%%", true);
  defaultValue("RAW", 4, "%%WHO%%");
  // With type 2 the text is a resource id, and the resource's own type decides the rest: DATAFLOW
  // content is stored unresolved with type 4, FILE content is resolved and stored with type 0.
  defaultValue("FLOW", 2, "R1");
  defaultValue("FILE", 2, "R2");
  defaultValue("REF", 5, "some_table");
  tableDefault("TABLE", "C_%%WHO%%", "%%WHO%%", false);

  ASSERT_TRUE(exec->initJobVariables(&ctx)) << ctx.getErrorText().str();
  using Value = std::pair<std::string, int>;
  EXPECT_EQ(get("TEXT"), (Value{"hi me", 0}));
  EXPECT_EQ(get("RAW"), (Value{"%%WHO%%", 4}));
  EXPECT_EQ(get("FLOW"), (Value{"%%WHO%%", 4}));
  EXPECT_EQ(get("FILE"), (Value{"<me>", 0}));
  EXPECT_EQ(get("REF"), (Value{"some_table", 5}));
  EXPECT_EQ(get("UNSET"), (Value{"<none>", -1}));  // defined without a default value
  // A table variable holds the name of a work table built from the default value, so the resolved
  // column name and cell have to be read through that name.
  const auto [table, type] = get("TABLE");
  EXPECT_EQ(type, WE_VAR_TABLE);
  EXPECT_EQ(readTable(table), (std::vector<std::string>{"C_me", "me"}));

  WECallCtx undefined;
  EXPECT_FALSE(exec->initJobVariable(&undefined, KobString("NOT_DEFINED")));
  EXPECT_EQ(messageNumber(undefined.getErrorText()), 1602);
}

TEST_F(JobVarsTest, InitialisationFailures) {
  define("COLUMN");
  tableDefault("COLUMN", "%%NOPE_M%%", "x", true);  // column names never take the flag
  define("CELL");
  // The flag is off here, so the undefined macro fails the variable instead of giving empty text.
  defaultValue("CELL", 0, "%%NOPE_M%%");
  define("RESOURCE");
  defaultValue("RESOURCE", 2, "NO_SUCH_ID");
  struct Case {
    const char* name;
    int message;
  };
  for (const Case c : {Case{"COLUMN", 1619}, Case{"CELL", 1619}, Case{"RESOURCE", 1610}}) {
    WECallCtx ctx;
    EXPECT_FALSE(exec->initJobVariable(&ctx, KobString(c.name))) << c.name;
    EXPECT_EQ(messageNumber(ctx.getErrorText()), c.message) << c.name;
    // A failed initialisation leaves no variable behind, not even an empty one.
    EXPECT_EQ(get(c.name).second, -1) << c.name;
  }
  WECallCtx all;
  EXPECT_FALSE(exec->initJobVariables(&all));
}

TEST_F(JobVarsTest, KeepJobVariablesFlagKeepsValuesSetBeforehand) {
  define("V");
  defaultValue("V", 0, "default");
  for (const bool keep : {true, false}) {
    WECallCtx ctx;
    // The flags are replaced, not added to: the 0 of the second round takes the keep flag away
    // again, and the default then overwrites "host".
    ASSERT_TRUE(exec->setRunFlags(&ctx, keep ? WE_RUN_KEEP_JOB_VARIABLES : 0));
    ASSERT_TRUE(exec->setJobVariable(&ctx, KobString("V"), KobString("host"), 0));
    ASSERT_TRUE(exec->initJobVariables(&ctx));
    EXPECT_EQ(get("V").first, keep ? "host" : "default");
  }
}

TEST_F(JobVarsTest, TablesOwnedByTheInitialisationGoWithTheirVariable) {
  define("INIT", 1);
  tableDefault("INIT", "C", "v", false);
  WECallCtx ctx;
  ASSERT_TRUE(exec->initJobVariable(&ctx, KobString("INIT"))) << ctx.getErrorText().str();
  // The name has to be taken now, because once the variable is removed nothing here leads to the
  // table.
  const std::string initTable = get("INIT").first;

  // A host's table (set from a cursor, hence owned like a host's) while tables are kept.
  ResidentCursor* rows = createResidentCursor();
  ASSERT_NE(rows, nullptr);
  rows->addColumn(KobString("H"));
  rows->setCell(0, rows->addRow(), KobString("h"));
  ASSERT_TRUE(exec->setJobVariableFromCursor(&ctx, KobString("HOST"), rows)) << ctx.getErrorText().str();
  rows->release();
  const auto [hostTable, hostType] = get("HOST");
  EXPECT_EQ(hostType, WE_VAR_TABLE);
  EXPECT_EQ(readTable(hostTable), (std::vector<std::string>{"H", "h"}));

  // Keeping work tables protects the host's table but not the one made by the initialisation, so
  // the two removals below end differently.
  ASSERT_TRUE(exec->setKeepWorkTables(&ctx, true));
  ASSERT_TRUE(exec->removeJobVariable(&ctx, KobString("INIT")));
  ASSERT_TRUE(exec->removeJobVariable(&ctx, KobString("HOST")));
  EXPECT_EQ(readTable(initTable), std::vector<std::string>{"<fail>"});
  EXPECT_EQ(readTable(hostTable), (std::vector<std::string>{"H", "h"}));

  // Without kept tables or a state file, a host's table goes with its variable.
  ASSERT_TRUE(exec->setKeepWorkTables(&ctx, false));
  // The host's table outlived its variable, so it can be attached again by name; the table type
  // makes the variable its owner once more, and clearing then drops it.
  ASSERT_TRUE(exec->setJobVariable(&ctx, KobString("HOST"), KobString(hostTable), WE_VAR_TABLE));
  ASSERT_TRUE(exec->clearJobVariables(&ctx));
  EXPECT_EQ(readTable(hostTable), std::vector<std::string>{"<fail>"});
  // A reference type never owns what it names.
  rows = createResidentCursor();
  ASSERT_NE(rows, nullptr);
  rows->addColumn(KobString("S"));
  ASSERT_TRUE(exec->setJobVariableFromCursor(&ctx, KobString("SRC"), rows)) << ctx.getErrorText().str();
  rows->release();
  const std::string sourceTable = get("SRC").first;
  // SRC still holds this table while REF comes and goes, so a drop along with REF would leave SRC
  // naming a table that is gone.
  for (const int type : {WE_VAR_TABLEREF, WE_VAR_TABLENORESOLVE}) {
    ASSERT_TRUE(exec->setJobVariable(&ctx, KobString("REF"), KobString(sourceTable), type));
    ASSERT_TRUE(exec->removeJobVariable(&ctx, KobString("REF")));
    EXPECT_EQ(readTable(sourceTable), std::vector<std::string>{"S"}) << type;
  }
}

TEST_F(JobVarsTest, AFailedTableDropStillRemovesTheVariable) {
  WECallCtx ctx;
  // The name is stored although no such table exists; the failure comes when replacing T has to
  // drop the old table.
  ASSERT_TRUE(exec->setJobVariable(&ctx, KobString("T"), KobString("no_such_table"), WE_VAR_TABLE));
  WECallCtx drop;
  EXPECT_FALSE(exec->setJobVariable(&drop, KobString("T"), KobString("x"), 0));
  EXPECT_EQ(drop.errorFlag, 1);
  EXPECT_EQ(get("T").second, -1);  // the old one is gone and nothing is stored
}

// The host's initialisation holds the execution mutex, so a pool thread that reads or
// writes variables under it never sees the initialisation half done.
TEST_F(JobVarsTest, HostInitialisationTakesTheExecutionMutex) {
  define("V");
  defaultValue("V", 0, "default");
  std::promise<void> held;
  std::promise<void> letGo;
  std::thread holder([&] {
    koLockGet(exec->execMutex, 1, 1);
    held.set_value();
    letGo.get_future().wait();
    koLockRelease(exec->execMutex);
  });
  // Without this wait the initialisation could get the mutex before the holder does, and the
  // timeout check would fail.
  held.get_future().wait();
  auto init = std::async(std::launch::async, [&] {
    WECallCtx ctx;
    return exec->initJobVariables(&ctx);
  });
  // The mutex stays taken until letGo is set, so a slow machine cannot upset this check; a
  // initialisation that ignored the mutex would normally be finished within the 100 ms.
  EXPECT_EQ(init.wait_for(100ms), std::future_status::timeout);
  letGo.set_value();
  holder.join();
  EXPECT_TRUE(init.get());
  EXPECT_EQ(get("V").first, "default");
}

}  // namespace
