// The handle kinds a job hands out (default values, mappings, resources, variable
// definitions, property sets and properties), the execution-node and job-node handles and
// the cursors, over mocks of the objects they wrap: the codes that cross the boundary, the
// quiet results of a handle that wraps nothing, and the records a failure reaches.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <kowf/kowf.h>
#include <kowf/we_execnode.h>
#include <kowf/we_jobnode.h>

#include "koorx_cursor.h"
#include "koorx_defaultvalue.h"
#include "koorx_execnode.h"
#include "koorx_job.h"
#include "koorx_jobnode.h"
#include "koorx_small.h"
#include "test_support.h"

namespace {

using namespace koorx;
using ::testing::_;
using ::testing::DoAll;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::SetArgPointee;
using ::testing::SetArgReferee;

// A failure as the call context carries it.
auto failWith(const char* text) {
  // The lambda takes the call context first and swallows the remaining arguments, so one helper
  // fits mock methods of different shapes. It keeps only the pointer, so the text must outlive the
  // mock's actions; the tests pass string literals. For a method that returns int, such as
  // initDiscovery, the false becomes 0.
  return [text](WECallCtx* ctx, auto&&...) {
    ctx->setError(KobString(text));
    return false;
  };
}

// The two default-value interfaces have the same set of methods, so one template serves both. The
// tests instantiate it with WEJobDefaultValue, hung below the job, and with WEJobNodeDefaultValue,
// hung below the node.
template <typename Base>
class MockValue : public Base {
 public:
  MOCK_METHOD(KobString, getErrorText, (), (override));
  MOCK_METHOD(KobString, getName, (), (override));
  MOCK_METHOD(int, getType, (), (override));
  MOCK_METHOD(bool, setType, (WECallCtx*, int), (override));
  MOCK_METHOD(int, getRowCount, (), (override));
  MOCK_METHOD(int, getColumnCount, (), (override));
  MOCK_METHOD(KobString, getColumnName, (int), (override));
  MOCK_METHOD(int, addColumn, (WECallCtx*, const KobString&), (override));
  MOCK_METHOD(bool, deleteColumn, (WECallCtx*, int), (override));
  MOCK_METHOD(int, addRow, (WECallCtx*), (override));
  MOCK_METHOD(bool, deleteRow, (WECallCtx*, int), (override));
  MOCK_METHOD(bool, clear, (WECallCtx*), (override));
  // The two numbers are column and then row, the reverse of the order in the C slots. A host call
  // for row 2, column 0 must arrive here as 0, 2.
  MOCK_METHOD(bool, setValue, (WECallCtx*, const KobString&, int, int), (override));
  MOCK_METHOD(KobString, getValue, (int, int), (override));
  MOCK_METHOD(bool, getNullMacro, (), (override));
  MOCK_METHOD(void, setNullMacro, (bool), (override));
};

class MockMapping : public WEJobNodeMapping {
 public:
  MOCK_METHOD(KobString, getErrorText, (), (override));
  MOCK_METHOD(KobString, getTarget, (), (override));
  MOCK_METHOD(KobString, getSource, (), (override));
  MOCK_METHOD(bool, setSource, (WECallCtx*, const KobString&), (override));
  MOCK_METHOD(int, getType, (), (override));
  MOCK_METHOD(bool, setType, (WECallCtx*, int), (override));
  MOCK_METHOD(int, getColumnMappingCount, (), (override));
  MOCK_METHOD(void, getColumnMapping, (int, KobString&, KobString&), (override));
  MOCK_METHOD(bool, deleteColumnMapping, (WECallCtx*, int), (override));
  MOCK_METHOD(bool, clearColumnMappings, (WECallCtx*), (override));
  MOCK_METHOD(bool, addColumnMapping, (WECallCtx*, const KobString&, const KobString&), (override));
};

class MockResource : public WEResource {
 public:
  MOCK_METHOD(KobString, getId, (), (override));
  MOCK_METHOD(KobString, getType, (), (override));
  MOCK_METHOD(KobString, getContent, (), (override));
  MOCK_METHOD(bool, setContent, (WECallCtx*, const KobString&), (override));
  MOCK_METHOD(KobString, getText, (), (override));
  MOCK_METHOD(bool, setText, (WECallCtx*, const KobString&), (override));
};

class MockDefinition : public WEJobVariableDefinition {
 public:
  MOCK_METHOD(KobString, getName, (), (override));
  MOCK_METHOD(int, getType, (), (override));
  MOCK_METHOD(bool, setType, (WECallCtx*, int), (override));
  MOCK_METHOD(KobString, getDescription, (), (override));
  MOCK_METHOD(bool, setDescription, (WECallCtx*, const KobString&), (override));
  MOCK_METHOD(int, getScope, (), (override));
  MOCK_METHOD(bool, setScope, (WECallCtx*, int), (override));
  MOCK_METHOD(int, getColumnCount, (), (override));
  MOCK_METHOD(KobString, getColumn, (int), (override));
  MOCK_METHOD(int, addColumn, (WECallCtx*, const KobString&), (override));
  MOCK_METHOD(bool, removeColumn, (WECallCtx*, int), (override));
  MOCK_METHOD(bool, clearColumns, (WECallCtx*), (override));
  MOCK_METHOD(bool, getDefinitionXml, (WECallCtx*, KobString&), (override));
};

class MockExecNode : public WEExecNode {
 public:
  MOCK_METHOD(bool, setExecutionMode, (WECallCtx*, int), (override));
  MOCK_METHOD(WEJobNode*, getJobNode, (WECallCtx*), (override));
  MOCK_METHOD(bool, getExecState, (WECallCtx*, int*, KobString&), (override));
  MOCK_METHOD(bool, resume, (WECallCtx*), (override));
  MOCK_METHOD(bool, getChildSlot, (WECallCtx*, int*), (override));
  MOCK_METHOD(bool, setStateCallback, (WECallCtx*, WEExecNodeStateCB*), (override));
  MOCK_METHOD(bool, setLogCallback, (WECallCtx*, WEExecNodeLogCB*), (override));
  MOCK_METHOD(bool, setStatusCallback, (WECallCtx*, WEExecNodeStatusCB*), (override));
  MOCK_METHOD(bool, setVariableCallback, (WECallCtx*, WEExecNodeVariableCB*), (override));
  MOCK_METHOD(bool, setCheckPointCallback, (WECallCtx*, WEExecNodeCheckPointCB*), (override));
  MOCK_METHOD(bool, getStatusValue, (WECallCtx*, const KobString&, KobString&), (override));
  MOCK_METHOD(WECursor*, getStatusCursor, (WECallCtx*, bool), (override));
  MOCK_METHOD(WECursor*, getInputValuesCursor, (WECallCtx*), (override));
  MOCK_METHOD(bool, getInputValue, (WECallCtx*, const KobString&, int*, KobString&), (override));
  MOCK_METHOD(WECursor*, getOutputValuesCursor, (WECallCtx*), (override));
  MOCK_METHOD(bool, getOutputValue, (WECallCtx*, const KobString&, int*, KobString&, bool*), (override));
  MOCK_METHOD(void, restoreVariable, (const KobString&, const KobString&, int, bool, bool), (override));
  MOCK_METHOD(void, clearRunVariables, (bool), (override));
  MOCK_METHOD(KoWorkTableManager*, getWorkTableManager, (), (override));
  MOCK_METHOD(WECursor*, openWorkTableCursor, (const KobString&, int64_t), (override));
  MOCK_METHOD(bool, setMoveType, (WECallCtx*, int), (override));
  MOCK_METHOD(bool, getMoveType, (WECallCtx*, int*), (override));
  MOCK_METHOD(bool, setChildMoveType, (WECallCtx*, int), (override));
  MOCK_METHOD(bool, getChildMoveType, (WECallCtx*, int*), (override));
  MOCK_METHOD(bool, hasExecContext, (WECallCtx*, bool*), (override));
};

class MockJobNode : public WEJobNode {
 public:
  MOCK_METHOD(KobString, getName, (), (override));
  MOCK_METHOD(KobString, getType, (), (override));
  MOCK_METHOD(bool, setSkipExec, (WECallCtx*, int), (override));
  MOCK_METHOD(bool, getSkipExec, (WECallCtx*, int*), (override));
  MOCK_METHOD(bool, setBreakpointFlags, (WECallCtx*, int), (override));
  MOCK_METHOD(bool, getBreakpointFlags, (WECallCtx*, int*), (override));
  MOCK_METHOD(bool, getDefaultValueCount, (WECallCtx*, int*), (override));
  MOCK_METHOD(WEJobNodeDefaultValue*, getDefaultValue, (WECallCtx*, const KobString&), (override));
  MOCK_METHOD(WEJobNodeDefaultValue*, getDefaultValueAt, (WECallCtx*, int), (override));
  MOCK_METHOD(WEJobNodeDefaultValue*, addDefaultValue, (WECallCtx*, const KobString&), (override));
  MOCK_METHOD(bool, deleteDefaultValue, (WECallCtx*, const KobString&), (override));
  MOCK_METHOD(bool, deleteDefaultValueAt, (WECallCtx*, int), (override));
  MOCK_METHOD(bool, getMappingCount, (WECallCtx*, int*), (override));
  MOCK_METHOD(WEJobNodeMapping*, getMappingAt, (WECallCtx*, int), (override));
  MOCK_METHOD(WEJobNodeMapping*, getMapping, (WECallCtx*, const KobString&), (override));
  MOCK_METHOD(WEJobNodeMapping*, addMapping, (WECallCtx*, const KobString&), (override));
  MOCK_METHOD(bool, deleteMappingAt, (WECallCtx*, int), (override));
  MOCK_METHOD(bool, deleteMapping, (WECallCtx*, const KobString&), (override));
  MOCK_METHOD(bool, checkNesting, (WECallCtx*, WEJobNode*), (override));
  MOCK_METHOD(bool, isTopLevel, (), (override));
  MOCK_METHOD(WEJobNode*, getParent, (WECallCtx*), (override));
  MOCK_METHOD(WEJobNode*, findEntryNode, (WECallCtx*), (override));
  MOCK_METHOD(bool, getPreviousCount, (WECallCtx*, int*), (override));
  MOCK_METHOD(WEJobNode*, getPreviousAt, (WECallCtx*, int), (override));
  MOCK_METHOD(bool, getSubnodeCount, (WECallCtx*, int*), (override));
  MOCK_METHOD(WEJobNode*, getSubnodeAt, (WECallCtx*, int, int*), (override));
  MOCK_METHOD(bool, addSubnode, (WECallCtx*, WEJobNode*, int*), (override));
  MOCK_METHOD(bool, setSubnodeSlot, (WECallCtx*, int, int), (override));
  MOCK_METHOD(bool, removeSubnode, (WECallCtx*, WEJobNode*, int*), (override));
  MOCK_METHOD(bool, removeSubnodeAt, (WECallCtx*, int, int*), (override));
  MOCK_METHOD(bool, checkLinkable, (WECallCtx*, WEJobNode*), (override));
  MOCK_METHOD(bool, getChildCount, (WECallCtx*, int*), (override));
  MOCK_METHOD(WEJobNode*, getChildAt, (WECallCtx*, int), (override));
  MOCK_METHOD(bool, addChild, (WECallCtx*, WEJobNode*, int*), (override));
  MOCK_METHOD(bool, removeChild, (WECallCtx*, WEJobNode*, int*), (override));
  MOCK_METHOD(bool, removeChildAt, (WECallCtx*, int, int*), (override));
  MOCK_METHOD(bool, canAddChild, (WECallCtx*, WEJobNode*), (override));
  MOCK_METHOD(bool, getExecNodeCount, (WECallCtx*, int*), (override));
  MOCK_METHOD(bool, getRequiredExecNodeCount, (WECallCtx*, int*), (override));
  MOCK_METHOD(WEExecNode*, getExecNode, (WECallCtx*, int), (override));
  MOCK_METHOD(PropertySet*, getPropertySet, (WECallCtx*), (override));
  MOCK_METHOD(bool, setErrorBehavior, (WECallCtx*, int), (override));
  MOCK_METHOD(bool, getErrorBehavior, (WECallCtx*, int*), (override));
  MOCK_METHOD(bool, setMapFailBehavior, (WECallCtx*, int), (override));
  MOCK_METHOD(bool, getMapFailBehavior, (WECallCtx*, int*), (override));
  MOCK_METHOD(bool, setWorkType, (WECallCtx*, int), (override));
  MOCK_METHOD(bool, getWorkType, (WECallCtx*, int*), (override));
  MOCK_METHOD(bool, setStateCallback, (WECallCtx*, WEExecNodeStateCB*), (override));
  MOCK_METHOD(bool, setLogCallback, (WECallCtx*, WEExecNodeLogCB*), (override));
  MOCK_METHOD(bool, setStatusCallback, (WECallCtx*, WEExecNodeStatusCB*), (override));
  MOCK_METHOD(bool, setVariableCallback, (WECallCtx*, WEExecNodeVariableCB*), (override));
  MOCK_METHOD(bool, setCheckPointCallback, (WECallCtx*, WEExecNodeCheckPointCB*), (override));
  MOCK_METHOD(bool, findGroupEntry, (WECallCtx*, WEJobNode**), (override));
  // The result is an outcome code and not an index: the tests answer 1, 2 and, through failWith,
  // 0, and expect the host to see 0, -1 and 1 for them.
  MOCK_METHOD(int, initDiscovery, (WECallCtx*, const KobString&), (override));
  MOCK_METHOD(WECursor*, getRequirements, (WECallCtx*), (override));
  MOCK_METHOD(bool, setDiscoveryParameter, (WECallCtx*, const KobString&, const KobString&), (override));
  MOCK_METHOD(WECursor*, executeDiscovery, (WECallCtx*, bool*), (override));
  MOCK_METHOD(bool, resetNode, (WECallCtx*), (override));
  MOCK_METHOD(bool, discoverNode, (WECallCtx*, KobString&), (override));
};

class MockExec : public WEExec {
 public:
  MOCK_METHOD(bool, getRunFlags, (WECallCtx*, int*), (override));
  MOCK_METHOD(bool, setRunFlags, (WECallCtx*, int), (override));
  MOCK_METHOD(bool, addNodeContext, (WECallCtx*, WEJobNode*, int, int), (override));
  MOCK_METHOD(bool, checkNodeNotActive, (WECallCtx*, WEJobNode*), (override));
  MOCK_METHOD(bool, removeAllContexts, (WECallCtx*), (override));
  MOCK_METHOD(bool, getSingleStepMode, (WECallCtx*, bool*, bool*), (override));
  MOCK_METHOD(bool, setSingleStepMode, (WECallCtx*, bool, bool), (override));
  MOCK_METHOD(bool, setKeepWorkTables, (WECallCtx*, bool), (override));
  MOCK_METHOD(bool, getKeepWorkTables, (WECallCtx*, bool*), (override));
  MOCK_METHOD(bool, setMoveTypes, (WECallCtx*, int, int), (override));
  // The tests save the callback passed here and later call its onComplete themselves. That stands
  // in for the end of a run, so no thread is involved and the moment of completion can be placed
  // exactly.
  MOCK_METHOD(bool, run, (WECallCtx*, WEExecCompleteCB*), (override));
  MOCK_METHOD(bool, cancel, (WECallCtx*, bool), (override));
  MOCK_METHOD(bool, resumeOneContext, (WECallCtx*), (override));
  MOCK_METHOD(bool, resumeAllContexts, (WECallCtx*), (override));
  MOCK_METHOD(bool, getExecState, (WECallCtx*, int*, KobString&), (override));
  MOCK_METHOD(KoWorkTableManager*, getWorkTableManager, (WECallCtx*), (override));
  MOCK_METHOD(WECursor*, getJobVariablesCursor, (WECallCtx*), (override));
  MOCK_METHOD(bool, getJobVariable, (WECallCtx*, const KobString&, KobString&, int*), (override));
  MOCK_METHOD(bool, setJobVariableFromCursor, (WECallCtx*, const KobString&, WECursor*), (override));
  MOCK_METHOD(bool, setJobVariable, (WECallCtx*, const KobString&, const KobString&, int), (override));
  MOCK_METHOD(bool, removeJobVariable, (WECallCtx*, const KobString&), (override));
  MOCK_METHOD(bool, clearJobVariables, (WECallCtx*), (override));
  MOCK_METHOD(bool, initJobVariables, (WECallCtx*), (override));
  MOCK_METHOD(bool, initJobVariable, (WECallCtx*, const KobString&), (override));
  MOCK_METHOD(WECursor*, openWorkTableCursor, (WECallCtx*, const KobString&, int64_t), (override));
  MOCK_METHOD(WEEventMake*, createEvent, (WECallCtx*, const KobString&, const KobString&, int, const KobString&),
              (override));
  MOCK_METHOD(bool, setEventCallback, (WECallCtx*, WEExecEventCB*), (override));
  MOCK_METHOD(bool, setNodeStartCallback, (WECallCtx*, WEExecNodeStartCB*), (override));
  MOCK_METHOD(bool, setStateCallback, (WECallCtx*, WEExecStateCB*), (override));
  MOCK_METHOD(bool, loadSnapshot, (WECallCtx*, const KobString&, int), (override));
  MOCK_METHOD(bool, initWorkTableManager, (WECallCtx*), (override));
  MOCK_METHOD(bool, createStateFile, (WECallCtx*, const KobString&, const KobString&, const KobString&, int),
              (override));
  MOCK_METHOD(bool, cloneStateFile, (WECallCtx*, const KobString&, const KobString&, const KobString&, int, KobString&),
              (override));
  MOCK_METHOD(bool, resolveReference, (WECallCtx*, const KobString&, KobString&, int*, WEJobNode*, bool, int),
              (override));
  MOCK_METHOD(bool, getStateFilePath, (WECallCtx*, KobString&), (override));
  MOCK_METHOD(WECursor*, getAllStatusCursor, (WECallCtx*, bool), (override));
  MOCK_METHOD(bool, createWorkTableFromDefaultValue, (WECallCtx*, WEJobNode*, const KobString&, KobString&),
              (override));
  MOCK_METHOD(bool, removeWorkTable, (WECallCtx*, const KobString&), (override));
  MOCK_METHOD(bool, saveSnapshotFile, (WECallCtx*, const KobString&), (override));
  MOCK_METHOD(bool, getSnapshotXml, (WECallCtx*, KobString&), (override));
  MOCK_METHOD(bool, setCompleteCallback, (WECallCtx*, WEExecCompleteCB*), (override));
  MOCK_METHOD(bool, dumpJobMonitor, (WECallCtx*, const KobString&, WECursor**), (override));
};

// A cursor over fixed rows that counts its steps; it may claim more rows than it gives.
class TableCursor final : public WECursor {
 public:
  // A negative claimedRows means an honest cursor that claims as many rows as it holds. With one
  // row and a claim of 3, getRowCount says 3 while next() ends after the first row. The
  // initializer reads the member rows_ and not the moved-from parameter, which works because rows_
  // is declared before claimed_.
  TableCursor(std::vector<std::string> columns, std::vector<std::vector<std::string>> rows, int claimedRows = -1)
      : columns_(std::move(columns)),
        rows_(std::move(rows)),
        claimed_(claimedRows < 0 ? static_cast<int>(rows_.size()) : claimedRows) {}
  KobString getErrorText() override { return KobString("table cursor broke"); }
  // The cursor deletes itself, so it must be created with new and has to be released exactly once
  // by whoever ends up holding it. A test that keeps a raw pointer may use it only until then.
  void release() override { delete this; }
  int next() override {
    // Every call counts, also the one that finds the end. A walk from the start to row 1 therefore
    // costs two steps, and reset() costs none.
    ++*steps;
    // The engine's codes are 1 for a row, 0 for the end and 2 for an error. The position starts at
    // -1, so the first call lands on row 0; with two rows the answers are 1, 1, 0.
    if (++current_ < static_cast<int>(rows_.size())) return 1;
    // Pinning the position just past the last row makes further calls give the end again and keeps
    // the counter from growing. Only reset() brings the rows back.
    current_ = static_cast<int>(rows_.size());
    return failAtEnd ? 2 : 0;
  }
  int getColumnCount() override { return static_cast<int>(columns_.size()); }
  KobString getColumnName(int c) override { return KobString(columns_.at(static_cast<size_t>(c))); }
  KobString getValue(int c) override {
    // Before the first next(), after the end, or for a column outside the table the value is an
    // empty text. getColumnName is stricter: its at() throws on a bad column.
    if (current_ < 0 || current_ >= static_cast<int>(rows_.size()) || c < 0 || c >= static_cast<int>(columns_.size())) {
      return KobString("");
    }
    return KobString(rows_[static_cast<size_t>(current_)][static_cast<size_t>(c)]);
  }
  // The claim is written even when countable is false, so a caller that ignored the result would
  // pick up a plausible number. A test can thus tell whether the wrapper looks at the result.
  bool getRowCount(int* count) override {
    *count = claimed_;
    return countable;
  }
  bool isValid() override { return true; }
  // The position goes back to before the first row and not onto it, so a next() is needed before
  // values can be read again.
  bool reset() override {
    current_ = -1;
    return true;
  }

  int ownSteps = 0;
  // By default the count stays in the cursor. A test may point this at an int of its own and then
  // read the count without going through the cursor, whose lifetime belongs to the handle that
  // received it.
  int* steps = &ownSteps;
  bool failAtEnd = false;
  bool countable = true;

 private:
  std::vector<std::string> columns_;
  std::vector<std::vector<std::string>> rows_;
  int claimed_;
  int current_ = -1;
};

// Records on an engine link, a job handle (wrapping no job) and a job-node handle over a
// mock node; each new handle kind hangs below them as the library hangs it.
class KoorxHandlesTest : public ::testing::Test {
 protected:
  // The chain is built from the top down because a handle is given its parent link when it is
  // wrapped: first the engine link, then the job handle below it, then the node handle below the
  // job's record. With a recorder on each level, a failure in the node is expected as node, job,
  // engine.
  void SetUp() override {
    engineLink.errorRecord = &engineErrors.record;
    job = jobWrap(&engineLink, nullptr);
    ASSERT_NE(job, nullptr);
    job->functions->jobSetErrorCallback(job, &jobErrors.record);
    node = jobNodeWrap(jobRecord(job), &jobNode);
    ASSERT_NE(node, nullptr);
    node->functions->jobNodeSetErrorCallback(node, &nodeErrors.record);
  }
  void TearDown() override {
    // The node handle goes before the job handle, since its chain leads through the job's record.
    // The mocks are fixture members and are still alive here, which matters because freeing a job
    // handle can call its execution once more to unregister callbacks.
    node->functions->jobNodeFree(node);
    job->functions->jobFree(job);
  }
  // Pick the parent by what the wrapped object belongs to. A handle hung here reports to job and
  // engine, one hung on nodeLink() to node, job and engine, and the expected lists in the tests
  // depend on that choice.
  ChainLink* jobLink() { return jobRecord(job); }
  ChainLink* nodeLink() { return jobNodeRecord(node); }
  const JobNodeHandleTable& n() const { return *node->functions; }

  // One log is shared by the four recorders, so it shows the order in which they were told and not
  // just that they were. It is declared before them because they are constructed with its address.
  std::vector<std::string> log;
  ErrorRecorder engineErrors{"engine", &log};
  ErrorRecorder jobErrors{"job", &log};
  ErrorRecorder nodeErrors{"node", &log};
  ErrorRecorder ownErrors{"own", &log};
  ChainLink engineLink;
  JobHandle* job = nullptr;
  NiceMock<MockJobNode> jobNode;
  JobNodeHandle* node = nullptr;
  NiceMock<MockExec> mockExec;  // wrapped by the tests that set it
};

// Builds the expected log of one failure, nearest record first. For example chain({"job",
// "engine"}, "active") gives "job: active" and then "engine: active". Comparing whole vectors also
// catches a record that was told twice or in the wrong order.
std::vector<std::string> chain(std::initializer_list<const char*> names, const std::string& text) {
  std::vector<std::string> entries;
  for (const char* name : names) entries.push_back(std::string(name) + ": " + text);
  return entries;
}

// ---- Codes -------------------------------------------------------------------------------

TEST_F(KoorxHandlesTest, VariableTypesSwapOneAndTwoAndLoseTheRestBothWays) {
  NiceMock<MockValue<WEJobDefaultValue>> value;
  JobDefaultValueHandle* h = jobDefaultValueWrap(jobLink(), &value);
  const JobDefaultValueHandleTable& t = *h->functions;
  struct Case {
    int host;
    int engine;
    int back;  // what the engine's value reads as on the host
  };
  // Host 1 is stored as engine 2 and host 2 as engine 1. Values outside 0 to 2 are not refused:
  // host 3 is stored as 0, the call still answers 0, and the type reads back as 0.
  const Case cases[] = {{1, 2, 1}, {2, 1, 2}, {0, 0, 0}, {3, 0, 0}, {-1, 0, 0}};
  for (const Case& c : cases) {
    // The expectation has to be set before the slot is called. Several rounds expect the same
    // engine value 0; gMock tries the newest matching expectation first, so the one of the current
    // round takes the call and the used-up ones do not get in the way.
    EXPECT_CALL(value, setType(_, c.engine)).WillOnce(Return(true));
    EXPECT_EQ(t.jobDefaultValueSetType(h, c.host), 0) << c.host;
    EXPECT_CALL(value, getType()).WillOnce(Return(c.engine));
    EXPECT_EQ(t.jobDefaultValueGetType(h), c.back) << c.host;
  }
  // The engine's types 3 to 5 have no host code.
  for (int engine : {3, 4, 5}) {
    EXPECT_CALL(value, getType()).WillOnce(Return(engine));
    EXPECT_EQ(t.jobDefaultValueGetType(h), 0) << engine;
  }
  t.jobDefaultValueFree(h);
}

TEST_F(KoorxHandlesTest, ScopesModesAndStatesKeepTheirListedValues) {
  NiceMock<MockDefinition> definition;
  VariableDefinitionHandle* d = variableDefinitionWrap(jobLink(), &definition);
  // Scopes 1 and 3 pass unchanged, while 7 and -2 are stored as 0 without an error. The read below
  // follows the same rule: an engine scope of 4 reaches the host as 0.
  for (auto [host, engine] : std::vector<std::pair<int, int>>{{1, 1}, {3, 3}, {7, 0}, {-2, 0}}) {
    EXPECT_CALL(definition, setScope(_, engine)).WillOnce(Return(true));
    EXPECT_EQ(d->functions->variableDefinitionSetScope(d, host), 0);
  }
  EXPECT_CALL(definition, getScope()).WillOnce(Return(4));
  EXPECT_EQ(d->functions->variableDefinitionGetScope(d), 0);
  d->functions->variableDefinitionFree(d);

  NiceMock<MockExecNode> instance;
  ExecNodeHandle* x = execNodeWrap(nodeLink(), &instance);
  const ExecNodeHandleTable& t = *x->functions;
  // A mode the host may not set is turned into 0 before the engine sees it. The expectation names
  // 0, so passing the 3 through would fail here.
  EXPECT_CALL(instance, setExecutionMode(_, 0)).WillOnce(Return(true));
  EXPECT_EQ(t.execNodeSetExecutionMode(x, 3), 0);
  // The states 0, 1 and 5 keep their numbers and 6, which is outside the list, reads as 0. The
  // call still succeeds, so a host cannot tell such a state from a real 0 by the result.
  for (auto [engine, host] : std::vector<std::pair<int, int>>{{0, 0}, {1, 1}, {5, 5}, {6, 0}}) {
    // Argument 0 is the call context, so index 1 is the state pointer. The message is left
    // untouched on purpose: the host must then get an empty string and not the null pointer it
    // passed in.
    EXPECT_CALL(instance, getExecState(_, _, _)).WillOnce(DoAll(SetArgPointee<1>(engine), Return(true)));
    int state = -1;
    const char* message = nullptr;
    EXPECT_EQ(t.execNodeGetState(x, &state, &message), 0);
    EXPECT_EQ(state, host) << engine;
    EXPECT_STREQ(message, "");
  }
  t.execNodeFree(x);
}

TEST_F(KoorxHandlesTest, TheMoveTypeSlotReadsTheMoveTypeAndTheChildSlotTheChildMoveType) {
  NiceMock<MockExecNode> instance;
  ExecNodeHandle* x = execNodeWrap(nodeLink(), &instance);
  // The two getters answer different values so that a mix-up of the slots shows. Crossed slots
  // would give 0 for the move type and 2 for the child, where 2 and 0 are expected, the engine's 7
  // having no host code.
  ON_CALL(instance, getMoveType(_, _)).WillByDefault(DoAll(SetArgPointee<1>(2), Return(true)));
  ON_CALL(instance, getChildMoveType(_, _)).WillByDefault(DoAll(SetArgPointee<1>(7), Return(true)));
  int move = -1;
  int child = -1;
  EXPECT_EQ(x->functions->execNodeGetMoveType(x, &move), 0);
  EXPECT_EQ(x->functions->execNodeGetChildMoveType(x, &child), 0);
  EXPECT_EQ(move, 2);
  EXPECT_EQ(child, 0);
  x->functions->execNodeFree(x);
}

// ---- Quiet results ----------------------------------------------------------------------

TEST_F(KoorxHandlesTest, HandlesThatWrapNothingAnswerQuietlyAndReportNothing) {
  JobDefaultValueHandle* jv = jobDefaultValueWrap(jobLink(), nullptr);
  NodeDefaultValueHandle* nv = nodeDefaultValueWrap(nodeLink(), nullptr);
  MappingHandle* m = mappingWrap(nodeLink(), nullptr);
  ResourceHandle* r = resourceWrap(jobLink(), nullptr);
  VariableDefinitionHandle* d = variableDefinitionWrap(jobLink(), nullptr);
  PropertySetHandle* s = propertySetWrap(jobLink(), nullptr);
  PropertyHandle* p = propertyWrap(jobLink(), nullptr);
  ExecNodeHandle* x = execNodeWrap(nodeLink(), nullptr);
  JobNodeHandle* none = jobNodeWrap(jobLink(), nullptr);
  // With this recorder in place a report from the default value would show up in the log as well.
  // The check for an empty log further down therefore covers the handle's own record and not just
  // its ancestors.
  jv->functions->jobDefaultValueSetErrorCallback(jv, &ownErrors.record);
  const char* text = "x";
  int length = 7;
  int flag = 7;
  struct Case {
    const char* slot;
    int result;
    int quiet;
  };
  // The slots are called while this array is built; the loop afterwards only compares. The calls
  // share text, length and flag as throwaway outputs, so their final contents say nothing. Most
  // quiet results are 0, but calls that would return a new index give -1, because 0 would look
  // like a first row or column.
  const Case ints[] = {
      {"jobDefaultValueAddColumn", jv->functions->jobDefaultValueAddColumn(jv, "C"), -1},
      {"jobDefaultValueAddRow", jv->functions->jobDefaultValueAddRow(jv), -1},
      {"jobDefaultValueClear", jv->functions->jobDefaultValueClear(jv), 0},
      {"jobDefaultValueDeleteRow", jv->functions->jobDefaultValueDeleteRow(jv, 0), 0},
      {"jobDefaultValueGetRowCount", jv->functions->jobDefaultValueGetRowCount(jv), 0},
      {"jobDefaultValueGetNullMacro", jv->functions->jobDefaultValueGetNullMacro(jv), 0},
      {"jobDefaultValueSetValue", jv->functions->jobDefaultValueSetValue(jv, 0, 0, "v"), 0},
      {"nodeDefaultValueAddColumn", nv->functions->nodeDefaultValueAddColumn(nv, "C"), -1},
      {"nodeDefaultValueSetType", nv->functions->nodeDefaultValueSetType(nv, 1), 0},
      {"mappingSetType", m->functions->mappingSetType(m, 1), 0},
      {"mappingGetColumnMapping", m->functions->mappingGetColumnMapping(m, 0, &text, &text), 0},
      {"resourceSetContent", r->functions->resourceSetContent(r, "abc", 3), 0},
      {"resourceGetContent", r->functions->resourceGetContent(r, &text, &length), 0},
      {"variableDefinitionAddColumn", d->functions->variableDefinitionAddColumn(d, "C"), -1},
      {"variableDefinitionGetXml", d->functions->variableDefinitionGetXml(d, &text, &length), 0},
      {"propertySetGetPropertyCount", s->functions->propertySetGetPropertyCount(s), 0},
      {"propertyGetValueCount", p->functions->propertyGetValueCount(p), 0},
      {"execNodeGetInput", x->functions->execNodeGetInput(x, "A", &flag, &text, &flag), 0},
      {"execNodeOpenStatus", x->functions->execNodeOpenStatus(x, &flag), 0},
      {"jobNodeSetSkipExec", none->functions->jobNodeSetSkipExec(none, 1), -1},
      {"jobNodeIsTopLevel", none->functions->jobNodeIsTopLevel(none), 1},
      {"jobNodeInitDiscovery", none->functions->jobNodeInitDiscovery(none, "X"), -1},
      {"jobNodeGetChildCount", none->functions->jobNodeGetChildCount(none), 0},
  };
  for (const Case& c : ints) EXPECT_EQ(c.result, c.quiet) << c.slot;
  // A text slot must give an empty string here and not null, so that a host can use the result
  // without a check. EXPECT_STREQ fails on a null pointer, so the comparison covers both.
  const char* texts[] = {
      jv->functions->jobDefaultValueGetName(jv),
      jv->functions->jobDefaultValueGetValue(jv, 0, 0),
      nv->functions->nodeDefaultValueGetColumnName(nv, 0),
      m->functions->mappingGetSource(m),
      r->functions->resourceGetId(r),
      d->functions->variableDefinitionGetName(d),
      p->functions->propertyGetName(p),
      p->functions->propertyGetValue(p, 0),
      none->functions->jobNodeGetName(none),
  };
  for (const char* t : texts) EXPECT_STREQ(t, "");
  // A slot that creates something has nothing to hand out and gives null. A lookup behaves
  // differently: it returns a usable handle that wraps nothing and sets notFound to 1. The caller
  // owns that handle and has to free it like a found one.
  EXPECT_EQ(s->functions->propertySetCreateProperty(s, "P"), nullptr);
  EXPECT_EQ(none->functions->jobNodeAddDefaultValue(none, "V"), nullptr);
  int notFound = 7;
  NodeDefaultValueHandle* missing = none->functions->jobNodeGetDefaultValue(none, "V", &notFound);
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(notFound, 1);
  // These slots return nothing, so what is checked is that they do not crash and, with the next
  // expectation, that they report no error.
  s->functions->propertySetClear(s);
  p->functions->propertyCopyFrom(p, nullptr);
  EXPECT_TRUE(log.empty()) << log.front();

  // This handle was obtained from none, so it is freed first; the others follow in the reverse of
  // the order in which they were wrapped.
  missing->functions->nodeDefaultValueFree(missing);
  none->functions->jobNodeFree(none);
  x->functions->execNodeFree(x);
  p->functions->propertyFree(p);
  s->functions->propertySetFree(s);
  d->functions->variableDefinitionFree(d);
  r->functions->resourceFree(r);
  m->functions->mappingFree(m);
  nv->functions->nodeDefaultValueFree(nv);
  jv->functions->jobDefaultValueFree(jv);
}

// ---- Report chains ----------------------------------------------------------------------

TEST_F(KoorxHandlesTest, EachKindsFailureReachesEveryRecordUpToTheEngine) {
  NiceMock<MockValue<WEJobDefaultValue>> jobValue;
  NiceMock<MockValue<WEJobNodeDefaultValue>> nodeValue;
  NiceMock<MockMapping> mapping;
  NiceMock<MockResource> resource;
  NiceMock<MockDefinition> definition;
  NiceMock<MockExecNode> instance;
  ON_CALL(jobValue, setValue(_, _, _, _)).WillByDefault(failWith("cell refused"));
  // failWith does not fit here: its false would turn into 0, which is a valid row index. The
  // lambda reports the text and returns -3, and the test expects the host to get that very number
  // and not a general -1.
  ON_CALL(nodeValue, addRow(_)).WillByDefault([](WECallCtx* ctx) {
    ctx->setError(KobString("no rows here"));
    return -3;
  });
  ON_CALL(mapping, setType(_, _)).WillByDefault(failWith("type refused"));
  ON_CALL(resource, setText(_, _)).WillByDefault(failWith("busy"));
  ON_CALL(definition, setDescription(_, _)).WillByDefault(failWith("busy too"));
  ON_CALL(instance, resume(_)).WillByDefault(failWith("nothing stopped"));

  JobDefaultValueHandle* jv = jobDefaultValueWrap(jobLink(), &jobValue);
  NodeDefaultValueHandle* nv = nodeDefaultValueWrap(nodeLink(), &nodeValue);
  MappingHandle* m = mappingWrap(nodeLink(), &mapping);
  ResourceHandle* r = resourceWrap(jobLink(), &resource);
  VariableDefinitionHandle* d = variableDefinitionWrap(jobLink(), &definition);
  ExecNodeHandle* x = execNodeWrap(nodeLink(), &instance);
  jv->functions->jobDefaultValueSetErrorCallback(jv, &ownErrors.record);
  nv->functions->nodeDefaultValueSetErrorCallback(nv, &ownErrors.record);
  m->functions->mappingSetErrorCallback(m, &ownErrors.record);
  r->functions->resourceSetErrorCallback(r, &ownErrors.record);
  d->functions->variableDefinitionSetErrorCallback(d, &ownErrors.record);
  x->functions->execNodeSetErrorCallback(x, &ownErrors.record);

  // The call is kept as a function and not run while the table is built, because the log must be
  // cleared right before it. Otherwise the reports of the cases would run together.
  struct Case {
    const char* slot;
    std::function<int()> call;
    int failure;
    std::vector<std::string> heard;
  };
  // The expected lists follow from the parent given at wrapping: the job's value, resource and
  // definition skip the node record, while the node's value, mapping and instance pass it. The
  // case with length -1 is refused with the library's own kNegativeLength text, which no mock here
  // has set, and it must climb the chain like an engine failure.
  const std::vector<Case> cases = {
      {"jobDefaultValueSetValue", [&] { return jv->functions->jobDefaultValueSetValue(jv, 2, 0, "v"); }, -1,
       chain({"own", "job", "engine"}, "cell refused")},
      {"nodeDefaultValueAddRow", [&] { return nv->functions->nodeDefaultValueAddRow(nv); }, -3,
       chain({"own", "node", "job", "engine"}, "no rows here")},
      {"mappingSetType", [&] { return m->functions->mappingSetType(m, 1); }, -1,
       chain({"own", "node", "job", "engine"}, "type refused")},
      {"resourceSetText", [&] { return r->functions->resourceSetText(r, "t"); }, -1,
       chain({"own", "job", "engine"}, "busy")},
      {"resourceSetContent", [&] { return r->functions->resourceSetContent(r, "t", -1); }, -1,
       chain({"own", "job", "engine"}, kNegativeLength)},
      {"variableDefinitionSetDescription", [&] { return d->functions->variableDefinitionSetDescription(d, "t"); }, -1,
       chain({"own", "job", "engine"}, "busy too")},
      {"execNodeResume", [&] { return x->functions->execNodeResume(x); }, -1,
       chain({"own", "node", "job", "engine"}, "nothing stopped")},
  };
  for (const Case& c : cases) {
    log.clear();
    EXPECT_EQ(c.call(), c.failure) << c.slot;
    EXPECT_EQ(log, c.heard) << c.slot;
  }
  // Without its own record a handle's ancestors still hear.
  log.clear();
  // Passing null takes the record off this handle alone. The failure must still be passed on, so
  // the same call now gives three entries in place of four.
  m->functions->mappingSetErrorCallback(m, nullptr);
  EXPECT_EQ(m->functions->mappingSetType(m, 1), -1);
  EXPECT_EQ(log, chain({"node", "job", "engine"}, "type refused"));

  x->functions->execNodeFree(x);
  d->functions->variableDefinitionFree(d);
  r->functions->resourceFree(r);
  m->functions->mappingFree(m);
  nv->functions->nodeDefaultValueFree(nv);
  jv->functions->jobDefaultValueFree(jv);
}

TEST_F(KoorxHandlesTest, DefaultValueCellsAreGivenRowFirstAndTheNullMacroReadsInverted) {
  NiceMock<MockValue<WEJobNodeDefaultValue>> value;
  NodeDefaultValueHandle* h = nodeDefaultValueWrap(nodeLink(), &value);
  const NodeDefaultValueHandleTable& t = *h->functions;
  // The host says row 2, column 0 and the engine must get column 0, row 2. The two numbers differ
  // so that an unswapped call would miss the expectation. The read below checks the same swap.
  EXPECT_CALL(value, setValue(_, KobString("x"), 0, 2)).WillOnce(Return(true));
  EXPECT_EQ(t.nodeDefaultValueSetValue(h, 2, 0, "x"), 0);
  EXPECT_CALL(value, getValue(0, 2)).WillOnce(Return(KobString("x")));
  EXPECT_STREQ(t.nodeDefaultValueGetValue(h, 2, 0), "x");
  // Any non-zero flag counts as true, here 5. The setter passes the sense on unchanged while the
  // getter turns it round: engine true reads as 0 and false as 1. A host that sets 5 therefore
  // reads back 0.
  EXPECT_CALL(value, setNullMacro(true));
  EXPECT_EQ(t.nodeDefaultValueSetNullMacro(h, 5), 0);
  EXPECT_CALL(value, getNullMacro()).WillOnce(Return(true)).WillOnce(Return(false));
  EXPECT_EQ(t.nodeDefaultValueGetNullMacro(h), 0);
  EXPECT_EQ(t.nodeDefaultValueGetNullMacro(h), 1);
  t.nodeDefaultValueFree(h);
}

TEST_F(KoorxHandlesTest, ResourceContentKeepsExactlyItsLengthZeroBytesIncluded) {
  NiceMock<MockResource> resource;
  ResourceHandle* h = resourceWrap(jobLink(), &resource);
  // The literal holds five bytes with a zero in the middle, plus its terminator. Code that
  // measured the text with strlen would stop after "ab", so such a slip shows both in writing and
  // in reading.
  const char data[] = "ab\0cd";
  // Only four of the five bytes are offered, so the engine must get "ab", the zero byte and "c".
  // The view needs its explicit length; built from the plain pointer it would end at the zero.
  EXPECT_CALL(resource, setContent(_, KobString(std::string_view(data, 4)))).WillOnce(Return(true));
  EXPECT_EQ(h->functions->resourceSetContent(h, data, 4), 0);
  EXPECT_CALL(resource, getContent()).WillOnce(Return(KobString(std::string_view(data, 5))));
  const char* content = nullptr;
  int length = 0;
  EXPECT_EQ(h->functions->resourceGetContent(h, &content, &length), 0);
  // The host has to rely on the returned length, since the content may contain zero bytes.
  // Building the string from pointer and length compares all five bytes.
  EXPECT_EQ(std::string(content, static_cast<size_t>(length)), std::string(data, 5));
  h->functions->resourceFree(h);
}

// ---- Property sets and properties, over the library's own -------------------------------

TEST_F(KoorxHandlesTest, PropertySetsClearCopyAndMergeWithoutSharingProperties) {
  // The test owns these two sets. Freeing a property-set handle does not release the set it wraps,
  // so both are released at the end, after the handles that point to them are gone.
  PropertySet* first = createPropertySet();
  PropertySet* second = createPropertySet();
  PropertySetHandle* a = propertySetWrap(jobLink(), first);
  PropertySetHandle* b = propertySetWrap(jobLink(), second);
  const PropertySetHandleTable& s = *a->functions;
  PropertyHandle* p = s.propertySetCreateProperty(a, "P");
  ASSERT_NE(p, nullptr);
  const PropertyHandleTable& t = *p->functions;
  // Writing at the index just past the last value appends, so the property grows to "0", "1", "2".
  // Deleting index 1 then leaves two values, and index 1 reads "2".
  for (int i = 0; i < 3; ++i) t.propertySetValue(p, i, std::to_string(i).c_str());
  // Deleting a value removes the one at the index; the later ones move down.
  t.propertyDeleteValue(p, 1);
  ASSERT_EQ(t.propertyGetValueCount(p), 2);
  EXPECT_STREQ(t.propertyGetValue(p, 1), "2");

  // The first handle is the target and the second the source: b receives P and a keeps its own.
  // The test changes the original afterwards, and the merged one must still read "0".
  s.propertySetMerge(b, a);
  int notFound = 7;
  PropertyHandle* merged = s.propertySetGetProperty(b, "P", &notFound);
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(notFound, 0);
  t.propertySetValue(p, 0, "changed");
  EXPECT_STREQ(t.propertyGetValue(merged, 0), "0");  // a copy, not the same property
  t.propertyFree(merged);

  // A name that is not in the set still gives a handle, with notFound set to 1. It reads as an
  // empty property and must be freed by the caller like a real one.
  PropertyHandle* absent = s.propertySetGetProperty(a, "NONE", &notFound);
  ASSERT_NE(absent, nullptr);
  EXPECT_EQ(notFound, 1);
  EXPECT_STREQ(t.propertyGetName(absent), "");
  EXPECT_EQ(t.propertyGetValueCount(absent), 0);
  t.propertyCopyFrom(p, absent);  // nothing to copy from: nothing changes
  EXPECT_EQ(t.propertyGetValueCount(p), 2);
  t.propertyFree(absent);

  // Clearing one set must leave the merged copy in the other, so the counts are 0 and 1. The
  // handle p came from the cleared set, and from here on the test only frees it.
  s.propertySetClear(a);
  EXPECT_EQ(s.propertySetGetPropertyCount(a), 0);
  EXPECT_EQ(s.propertySetGetPropertyCount(b), 1);
  t.propertyFree(p);
  s.propertySetFree(b);
  s.propertySetFree(a);
  // The sets go last because the handles freed just above still referred to them.
  second->release();
  first->release();
}

// ---- The job-node handle's discovery cells ----------------------------------------------

TEST_F(KoorxHandlesTest, DiscoveryCellsAreCheckedWalkedAndRewound) {
  auto* table = new TableCursor({"A", "B", "C"}, {{"a0", "b0", "c0"}, {"a1", "b1", "c1"}});
  int steps = 0;
  table->steps = &steps;
  // Asking for a cell before a discovery has run gives null and a report on the node's record, not
  // an empty text. A host can so tell a missing table from an empty cell.
  EXPECT_EQ(n().jobNodeGetDiscoveryValue(node, 0, 0), nullptr);
  EXPECT_EQ(nodeErrors.last(), "No discovery initalized");
  // The cursor is handed over with this return: the test does not release it, and the node handle
  // has to do so. The test may still use its raw pointer while the handle holds the cursor.
  EXPECT_CALL(jobNode, executeDiscovery(_, _)).WillOnce(DoAll(SetArgPointee<1>(false), Return(table)));
  int rows = 0;
  int columns = 0;
  // The counts come from the cursor's own getRowCount and getColumnCount, without stepping through
  // it. That is why the step count is still 0 in the first cases below.
  ASSERT_EQ(n().jobNodeExecuteDiscovery(node, &rows, &columns), 0);
  EXPECT_EQ(rows, 2);
  EXPECT_EQ(columns, 3);

  struct Case {
    int row;
    int column;
    const char* cell;  // null: refused with text
    const char* text;
    int steps;  // next() calls so far
  };
  // The order of these cases matters because the cursor keeps its position between them. Refused
  // cells must not move it. Row 1 then takes two steps from the start, its second cell none, and
  // row 0 a rewind, which is not counted, plus one step, making three.
  const Case cases[] = {
      {0, 3, nullptr, "Invalid column 3, Max column 2", 0},
      {2, 0, nullptr, "Invalid row 2, Max row 1", 0},
      {-1, 0, nullptr, "Invalid row -1, Max row 1", 0},
      {1, 1, "b1", nullptr, 2},
      {1, 2, "c1", nullptr, 2},  // the same row: no walk
      {0, 0, "a0", nullptr, 3},  // an earlier row: rewound
  };
  for (const Case& c : cases) {
    const char* cell = n().jobNodeGetDiscoveryValue(node, c.row, c.column);
    if (c.cell) {
      EXPECT_STREQ(cell, c.cell) << c.row << "," << c.column;
    } else {
      EXPECT_EQ(cell, nullptr);
      EXPECT_EQ(nodeErrors.last(), c.text);
    }
    EXPECT_EQ(steps, c.steps) << c.row << "," << c.column;
  }

  // A table that claims more rows than it gives ends early.
  EXPECT_CALL(jobNode, getRequirements(_)).WillOnce(Return(new TableCursor({"N"}, {{"x"}}, 3)));
  ASSERT_EQ(n().jobNodeGetRequirements(node, &rows, &columns), 0);
  // Row 2 passes the bounds check, since the cursor claims three rows. The walk then gets one row
  // and hits the end, which must be reported as an error and not be answered with the last row's
  // cell.
  EXPECT_EQ(n().jobNodeGetRequirementValue(node, 2, 0), nullptr);
  EXPECT_EQ(log.back(), "engine: Reach cursor eof");
}

TEST_F(KoorxHandlesTest, DiscoveryOutcomesAndGraphEditsGiveTheirResults) {
  // The actions are used up in this order, one for each call. The last one sets an error text and
  // its false becomes the outcome 0.
  EXPECT_CALL(jobNode, initDiscovery(_, _)).WillOnce(Return(1)).WillOnce(Return(2)).WillOnce(failWith("no discoverer"));
  EXPECT_EQ(n().jobNodeInitDiscovery(node, "A"), 0);
  // Outcome 2 gives -1 without an error text, and the log is still empty after it. Only the
  // failure that follows gives 1 and is reported, so here the positive result is the error.
  EXPECT_EQ(n().jobNodeInitDiscovery(node, "B"), -1);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(n().jobNodeInitDiscovery(node, "C"), 1);
  EXPECT_EQ(log, chain({"node", "job", "engine"}, "no discoverer"));

  log.clear();
  NiceMock<MockJobNode> other;
  // The handle is passed in, but the engine must be given the node inside it; the expectations
  // below therefore ask for &other itself.
  JobNodeHandle* child = jobNodeWrap(jobLink(), &other);
  JobNodeHandle* empty = jobNodeWrap(jobLink(), nullptr);
  // On success the result is the index the engine wrote through its third argument, here 4. It is
  // not a plain 0, so a host has to treat any non-negative result as success.
  EXPECT_CALL(jobNode, addChild(_, &other, _)).WillOnce(DoAll(SetArgPointee<2>(4), Return(true)));
  EXPECT_EQ(n().jobNodeAddChild(node, child), 4);
  EXPECT_CALL(jobNode, addSubnode(_, &other, _)).WillOnce(failWith("refused"));
  EXPECT_EQ(n().jobNodeAddSubnode(node, child), -1);
  // Once a method has an expectation, gMock fails the test on a call that matches none, even on a
  // NiceMock. Passing a null node on to the engine would be caught that way.
  EXPECT_EQ(n().jobNodeAddChild(node, empty), 0);  // wraps no node: the engine is not asked
  EXPECT_EQ(n().jobNodeCheckLinkable(node, nullptr), 0);
  EXPECT_TRUE(log.empty());  // graph edits are seen in the result only
  // The engine's 4 has no host code and reads as 0. In the same way the 9 set below is passed on
  // as 0, and the call still succeeds.
  EXPECT_CALL(jobNode, getWorkType(_, _)).WillOnce(DoAll(SetArgPointee<1>(4), Return(true)));
  EXPECT_EQ(n().jobNodeGetWorkType(node), 0);
  EXPECT_CALL(jobNode, setErrorBehavior(_, 0)).WillOnce(Return(true));
  EXPECT_EQ(n().jobNodeSetErrorBehavior(node, 9), 0);
  empty->functions->jobNodeFree(empty);
  child->functions->jobNodeFree(child);
}

TEST_F(KoorxHandlesTest, NodeCallbacksReachTheHostRecordsWithHostCodes) {
  struct Heard {
    // This member must stay first: its callback gets the record's address and casts it straight to
    // the enclosing struct, which holds only at offset 0.
    VariableCallbackRecord variable{&Heard::onVariable};
    StatusCallbackRecord status{&Heard::onStatus};
    std::string seen;
    int answer = 0;
    static int onVariable(VariableCallbackRecord* r, const char* node, int instance, const char* name,
                          const char* value, int type, int isPublic, int isMetric) {
      auto* self = reinterpret_cast<Heard*>(r);
      self->seen = std::string(node) + "[" + std::to_string(instance) + "] " + name + "=" + value + " " +
                   std::to_string(type) + std::to_string(isPublic) + std::to_string(isMetric);
      return self->answer;
    }
    static int onStatus(StatusCallbackRecord* r, const char*, int, const char* key, const char* value) {
      // The status record is not the first member, so the distance to the start of the struct has
      // to be taken off before the cast. A record moved within the struct stays correct this way.
      auto* self = reinterpret_cast<Heard*>(reinterpret_cast<char*>(r) - offsetof(Heard, status));
      self->seen = std::string(key) + "=" + value;
      return self->answer;
    }
  } heard;
  // The mock saves the adapters the handle registers. The test then calls them as a run would, and
  // what arrives at the host's records shows how they translate.
  WEExecNodeVariableCB* variables = nullptr;
  WEExecNodeStatusCB* statuses = nullptr;
  EXPECT_CALL(jobNode, setVariableCallback(_, _)).WillOnce(DoAll(testing::SaveArg<1>(&variables), Return(true)));
  EXPECT_CALL(jobNode, setStatusCallback(_, _)).WillOnce(DoAll(testing::SaveArg<1>(&statuses), Return(true)));
  n().jobNodeSetVariableCallback(node, &heard.variable);
  n().jobNodeSetStatusCallback(node, &heard.status);
  ASSERT_NE(variables, nullptr);
  ASSERT_NE(statuses, nullptr);
  // The three digits are type, public and metric. Engine type 1 becomes host 2, public is true and
  // metric false, which gives 210. The next call has type 3, which has no host code and becomes 0,
  // so with the flags reversed it reads 001.
  EXPECT_TRUE(variables->onVariable(KobString("N"), 2, KobString("V"), KobString("x"), 1, true, false));
  EXPECT_EQ(heard.seen, "N[2] V=x 210");
  EXPECT_TRUE(variables->onVariable(KobString("N"), 0, KobString("V"), KobString("x"), 3, false, true));
  EXPECT_EQ(heard.seen, "N[0] V=x 001");
  // A non-zero answer from the host's record is a refusal, and the adapter must hand it to the
  // engine as false. The record is still told the values.
  heard.answer = 1;
  EXPECT_FALSE(statuses->onStatus(KobString("N"), 0, KobString("K"), KobString("v")));
  EXPECT_EQ(heard.seen, "K=v");
}

// ---- The execution handle over a mock execution ----------------------------------------

struct DoneRecord {
  // The record has to be the first member, because the callback casts the pointer it gets back to
  // the whole struct.
  CompletionCallbackRecord record{&DoneRecord::call};
  std::vector<std::string> told;
  static int call(CompletionCallbackRecord* r, int success, const char* text) {
    reinterpret_cast<DoneRecord*>(r)->told.push_back(std::to_string(success) + ":" + text);
    return 0;
  }
};

// An execution handle of a job handle of its own over the fixture's mock execution.
ExecHandle* mockExecHandle(JobHandle* job, WEExec* exec) {
  // The execution record is embedded in the job's record, so the returned handle lives as long as
  // the job handle and is not freed by itself. The execution put into it must outlive the job
  // handle too, because freeing that handle can still call it.
  ExecRecord& r = jobRecord(job)->exec;
  r.exec = exec;
  r.completionAdapters = true;
  return &r;
}

TEST_F(KoorxHandlesTest, ReferencesAreResolvedWithTheNodeOnlyWhenItIsToBeChecked) {
  ExecHandle* e = mockExecHandle(job, &mockExec);
  const ExecHandleTable& t = *e->functions;
  // The first flag is 0, so the node handle is dropped and the engine gets null; the second is 1
  // and arrives as true. The engine's type 1 comes back as host type 2. In the call below the
  // flags are 5 and 0, so the node is passed on and the last flag is false.
  EXPECT_CALL(mockExec, resolveReference(_, KobString("R"), _, _, nullptr, true, 0))
      .WillOnce(DoAll(SetArgReferee<2>(KobString("v")), SetArgPointee<3>(1), Return(true)));
  const char* value = nullptr;
  int type = -1;
  EXPECT_EQ(t.execResolveReference(e, "R", node, 0, 1, &value, &type), 0);
  EXPECT_STREQ(value, "v");
  EXPECT_EQ(type, 2);
  EXPECT_CALL(mockExec, resolveReference(_, KobString("R"), _, _, &jobNode, false, 0)).WillOnce(Return(true));
  EXPECT_EQ(t.execResolveReference(e, "R", node, 5, 0, &value, &type), 0);

  // The unlisted move type 9 becomes 0, while the last number, 2, is passed on as it is.
  EXPECT_CALL(mockExec, addNodeContext(_, &jobNode, 0, 2)).WillOnce(Return(true));
  EXPECT_EQ(t.execAddNodeContext(e, node, 9, 2), 0);
  // The failure belongs to the execution, so it climbs from there to job and engine. The node's
  // record stays silent although a node handle was an argument. No record is set on the execution
  // handle here, which leaves two entries.
  EXPECT_CALL(mockExec, checkNodeNotActive(_, &jobNode)).WillOnce(failWith("active"));
  EXPECT_EQ(t.execCheckNodeNotActive(e, node), -1);
  EXPECT_EQ(log, chain({"job", "engine"}, "active"));
  // Without a work-table manager there is no table to open, and the host is told why.
  log.clear();
  EXPECT_CALL(mockExec, getWorkTableManager(_)).WillOnce(Return(nullptr));
  EXPECT_EQ(t.execOpenTableCursor(e, "T"), nullptr);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find("work-table manager"), std::string::npos) << log[0];
  // A node handle that wraps nothing is refused before the execution is asked.
  log.clear();
  // The mock has no failing answer left for this call, so the two reports must come from the
  // handle's own check, once at the job and once at the engine.
  EXPECT_EQ(t.execCheckNodeNotActive(e, nullptr), -1);
  EXPECT_EQ(log.size(), 2u);
}

TEST_F(KoorxHandlesTest, ARefusedRunLeavesTheRunningRunsRecordAlone) {
  ExecHandle* e = mockExecHandle(job, &mockExec);
  WEExecCompleteCB* running = nullptr;
  // The first run is accepted and its adapter saved; the second is refused as long as the first
  // has not ended. Only the first adapter may ever be completed.
  EXPECT_CALL(mockExec, run(_, _))
      .WillOnce(DoAll(testing::SaveArg<1>(&running), Return(true)))
      .WillOnce(failWith("a run is under way"));
  DoneRecord first;
  DoneRecord second;
  // Set again and again: every earlier adapter goes with the handle (LeakSanitizer).
  for (int i = 0; i < 3; ++i) {
    e->functions->execSetStateCallback(e, nullptr);
    e->functions->execSetEventCallback(e, nullptr);
  }
  ASSERT_EQ(e->functions->execRun(e, &first.record), 0);
  EXPECT_EQ(e->functions->execRun(e, &second.record), -1);
  ASSERT_NE(running, nullptr);
  // The completion comes after the refused run on purpose. Had that run replaced or destroyed the
  // first adapter, this call would tell the second record or touch freed memory.
  EXPECT_TRUE(running->onComplete(true, KobString("")));
  EXPECT_EQ(first.told, std::vector<std::string>{"1:"});
  EXPECT_TRUE(second.told.empty());
}

TEST_F(KoorxHandlesTest, ARunsAdaptersOutliveAJobHandleFreedDuringTheRun) {
  // The test frees this job handle itself in the middle of the run, so it needs one of its own.
  // The fixture's handle is freed in TearDown and would otherwise be freed twice.
  JobHandle* other = jobWrap(&engineLink, nullptr);
  ExecHandle* e = mockExecHandle(other, &mockExec);
  WEExecCompleteCB* running = nullptr;
  WEExecStateCB* states = nullptr;
  EXPECT_CALL(mockExec, run(_, _)).WillOnce(DoAll(testing::SaveArg<1>(&running), Return(true)));
  // Both calls save into the same variable. After the first it holds the registered adapter, and
  // the free overwrites it with null, which is how the test sees that the handle unregistered
  // itself.
  EXPECT_CALL(mockExec, setStateCallback(_, _))
      .WillOnce(DoAll(testing::SaveArg<1>(&states), Return(true)))
      .WillOnce(DoAll(testing::SaveArg<1>(&states), Return(true)));  // unregistered by the free
  StateCallbackRecord stateRecord{[](StateCallbackRecord*, int, const char*) { return 0; }};
  e->functions->execSetStateCallback(e, &stateRecord);
  DoneRecord done;
  ASSERT_EQ(e->functions->execRun(e, &done.record), 0);
  // After this line neither other nor e may be used, since the execution handle is part of the job
  // handle's record. Only the adapters and the host's own records remain.
  other->functions->jobFree(other);
  EXPECT_EQ(states, nullptr);
  // The run ends after its handle: the adapter tells the record and ends itself and the
  // state adapter (AddressSanitizer and LeakSanitizer hold it to both).
  ASSERT_NE(running, nullptr);
  // The saved pointer may be used for this one call only, because the adapter destroys itself in
  // it. The host must still hear the result although its handles are gone.
  EXPECT_TRUE(running->onComplete(false, KobString("late")));
  EXPECT_EQ(done.told, std::vector<std::string>{"0:late"});
}

class DataEvent final : public WEEvent {
 public:
  KobString getName() override { return KobString("ping"); }
  KobString getSource() override { return KobString("N"); }
  KobString getSourceType() override { return KobString("T"); }
  // A new cursor is made on each call and passes to the caller. In the test it ends up behind the
  // C cursor handle, and the host's free call releases it.
  WECursor* createDataCursor() override { return new TableCursor({"KEY", "VALUE"}, {{"k", "v"}}); }
};

TEST_F(KoorxHandlesTest, AnEventRecordIsHandedToTheExecutionAndReadsTheEventsData) {
  ExecHandle* e = mockExecHandle(job, &mockExec);
  WEExecEventCB* registered = nullptr;
  // Two calls are expected, so the test also fails if the free in TearDown does not unregister the
  // event callback.
  EXPECT_CALL(mockExec, setEventCallback(_, _))
      .WillOnce(DoAll(testing::SaveArg<1>(&registered), Return(true)))
      .WillOnce(Return(true));  // unregistered when the job handle goes
  struct Heard {
    EventCallbackRecord record{&Heard::call};
    std::string seen;
    static int call(EventCallbackRecord* r, EventHandle* event) {
      auto* self = reinterpret_cast<Heard*>(r);
      const EventHandleTable& t = *event->functions;
      self->seen =
          std::string(t.eventGetName(event)) + "/" + t.eventGetSource(event) + "/" + t.eventGetSourceType(event);
      KobCCursor* data = t.eventGetDataCursor(event);
      // Answering 1 makes onEvent return false, so a missing data cursor shows in the test as a
      // refused event as well as in the text.
      if (!data) return 1;
      const char* key = nullptr;
      const char* value = nullptr;
      // The C cursor answers 0 for a row, where the engine's cursor answers 1. The loop ends on
      // the end of the rows and on an error alike.
      while (data->functions->next(data) == 0) {
        data->functions->getValue(data, 0, &key);
        // The key is copied into the text before the value is fetched. A cursor handle keeps its
        // texts in one buffer, so after the second getValue the key pointer would show the value.
        self->seen += std::string(" ") + key;
        data->functions->getValue(data, 1, &value);
        self->seen += std::string("=") + value;
      }
      // The host owns the cursor it asked for and must free it before it returns; this also
      // releases the engine cursor behind it.
      data->functions->free(data);
      return 0;
    }
  } heard;
  e->functions->execSetEventCallback(e, &heard.record);
  ASSERT_NE(registered, nullptr);
  DataEvent event;
  EXPECT_TRUE(registered->onEvent(&event));
  EXPECT_EQ(heard.seen, "ping/N/T k=v");
}

// ---- Cursors ----------------------------------------------------------------------------

// A host cursor whose answers a test scripts.
struct HostCursor {
  // The function table passes only this member's address, and of() casts it back to the whole
  // struct, so it must stay the first member.
  KobCCursor c;
  int nextAnswer = 0;
  int valueAnswer = 0;
  int rows = 1;
  static HostCursor* of(KobCCursor* c) { return reinterpret_cast<HostCursor*>(c); }
  static int unsupported(KobCCursor*) { return 1; }
  static int next(KobCCursor* c) { return of(c)->nextAnswer; }
  // The text is written whatever the answer is. A reader that ignored a failing answer would
  // return "cell", and the test would notice.
  static int value(KobCCursor* c, int, const char** v) {
    *v = "cell";
    return of(c)->valueAnswer;
  }
  static int name(KobCCursor*, int, const char** n) {
    *n = "COL";
    return 0;
  }
  static const char* error(KobCCursor*) { return "host cursor broke"; }
  static int columns(KobCCursor*) { return 1; }
  static int rowCount(KobCCursor* c) { return of(c)->rows; }
};

TEST(KoorxCursorTest, AHostCursorIsReadInEngineTerms) {
  // The entries are positional and must follow the member order of KobCCursorFunctions. Several
  // slots share a signature, next and unsupported among them, so swapped entries would still
  // compile and answer for each other. The table is static because the cursor stores only a
  // pointer to it.
  static const KobCCursorFunctions table = {nullptr,
                                            HostCursor::unsupported,
                                            nullptr,
                                            nullptr,
                                            HostCursor::name,
                                            HostCursor::error,
                                            HostCursor::columns,
                                            HostCursor::rowCount,
                                            HostCursor::value,
                                            HostCursor::unsupported,
                                            HostCursor::next,
                                            nullptr,
                                            HostCursor::unsupported,
                                            HostCursor::unsupported};
  HostCursor host;
  host.c.functions = &table;
  WECursorKOWF rows(&host.c);
  struct Case {
    int hostNext;
    int engineNext;
  };
  // The sign of the host's answer decides: 0 is a row and becomes 1, a positive number such as 7
  // is the end and becomes 0, and a negative one such as -3 is an error and becomes 2.
  for (const Case c : {Case{0, 1}, Case{7, 0}, Case{-3, 2}}) {
    host.nextAnswer = c.hostNext;
    EXPECT_EQ(rows.next(), c.engineNext) << c.hostNext;
  }
  EXPECT_EQ(rows.getErrorText(), "host cursor broke");
  EXPECT_EQ(rows.getValue(0), "cell");
  // With a non-zero answer the value counts as failed, and the engine gets an empty text although
  // the host wrote "cell".
  host.valueAnswer = 1;
  EXPECT_EQ(rows.getValue(0), "");
  EXPECT_EQ(rows.getColumnName(0), "COL");
  int count = -1;
  // A negative row count means that the host does not know it. The engine then gets false, and the
  // count is set to 0 so that neither the -1 nor an old value can be used as a size.
  host.rows = -1;
  EXPECT_FALSE(rows.getRowCount(&count));
  EXPECT_EQ(count, 0);
  EXPECT_FALSE(rows.reset());  // the host's rewind answered 1
}

TEST(KoorxCursorTest, ACursorHandleShowsAnEngineCursorWithOneSharedBuffer) {
  auto* table = new TableCursor({"KEY", "VALUE"}, {{"k", "v"}});
  // The handle takes over the cursor. The test keeps the raw pointer to change its answers further
  // down, which is allowed only until the handle is freed.
  KobCCursor* c = cursorWrap(table);
  ASSERT_NE(c, nullptr);
  const KobCCursorFunctions& f = *c->functions;
  // A handle over an engine cursor is for reading only: the editing slot answers 1 and adds
  // nothing, and the column count below is still 2.
  EXPECT_EQ(f.addColumn(c, "X"), 1);
  EXPECT_EQ(f.getRowCount(c), 1);
  EXPECT_EQ(f.getColumnCount(c), 2);
  EXPECT_EQ(f.next(c), 0);
  const char* value = nullptr;
  EXPECT_EQ(f.getValue(c, 0, &value), 0);
  EXPECT_STREQ(value, "k");
  const char* name = nullptr;
  EXPECT_EQ(f.getColumnName(c, 1, &name), 0);
  EXPECT_STREQ(value, "VALUE");  // the one buffer now holds the column name
  // The table has one row, so the second next() is already the end. The engine's 0 for the end
  // becomes the host's 1, and the engine's 1 for a row the host's 0.
  EXPECT_EQ(f.next(c), 1);
  EXPECT_EQ(f.next(c), 1);  // exhausted until rewound
  EXPECT_EQ(f.rewind(c), 0);
  EXPECT_EQ(f.next(c), 0);
  table->countable = false;
  // A count the engine cannot give is -1 for the host, although the cursor wrote 1 next to its
  // refusal.
  EXPECT_EQ(f.getRowCount(c), -1);
  table->failAtEnd = true;
  // The rewind and the next() above left the cursor on its only row, so this step reaches the end,
  // where failAtEnd makes it answer 2. The host sees -1 and finds the reason through getErrorText.
  EXPECT_EQ(f.next(c), -1);
  EXPECT_STREQ(f.getErrorText(c), "table cursor broke");
  f.free(c);  // releases the engine cursor: LeakSanitizer holds it to that
}

}  // namespace
