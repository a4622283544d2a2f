// The job monitor dump (rows and log lines, beside a run too) and the table bean document.
#include "impl_we_exec.h"

#include <gtest/gtest.h>

#include <kotrace/testing.h>

#include <atomic>
#include <string>
#include <vector>

#include "bean_document.h"
#include "fake_node_fixture.h"
#include "impl_we_execnode.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// The same name is spelled out in the option paths of the tests below, after KOLOG/LEVEL/, so both
// must change together or the level would no longer apply to the dump's records.
constexpr const char* kCategory = "KO.Test.JobMonitor";

// One row of the monitor cursor without its JOB_LEVEL_ID column, which readRows checks and then
// drops.
struct Row {
  std::string node;
  std::string instance;
  std::string key;
  std::string value;
  // Tells a null value from an empty one, since both read as an empty string. An instance with no
  // start time gives an empty value, one with no error text a null.
  bool null = false;
  // Compares the null flag too, so a null where an empty text is expected fails the test.
  bool operator==(const Row&) const = default;
};

// GoogleTest picks this up to print rows when a comparison fails; a null is spelled out because it
// would otherwise look like an empty value.
std::ostream& operator<<(std::ostream& out, const Row& row) {
  return out << row.node << "/" << row.instance << "/" << row.key << "=" << (row.null ? "<null>" : row.value);
}

// Every row of a monitor cursor; the run name must be runName in each.
std::vector<Row> readRows(WECursor* cursor, const std::string& runName = "[ROOT]") {
  std::vector<Row> rows;
  EXPECT_EQ(cursor->getColumnCount(), 5);
  const char* columns[] = {"JOB_LEVEL_ID", "NODE_ID", "EXEC_INST_ID", "KEY", "VALUE"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(cursor->getColumnName(i).str(), columns[i]);
  // The cursor answers 1 for a row and 0 at its end. Another number also ends the loop, and the
  // check after it then reports the cursor's error text, so rows cut short by an error don't pass
  // as a full read.
  int step = 0;
  while ((step = cursor->next()) == 1) {
    EXPECT_EQ(cursor->getValue(0).str(), runName);
    // Held as a KobString because the null state has to be read beside the text; str() alone would
    // lose it.
    const KobString value = cursor->getValue(4);
    rows.push_back(
        {cursor->getValue(1).str(), cursor->getValue(2).str(), cursor->getValue(3).str(), value.str(), value.isNull()});
  }
  EXPECT_EQ(step, 0) << cursor->getErrorText().str();
  return rows;
}

// A node that publishes step status values until told to stop.
std::atomic<bool> publishing{false};
// Together with publishing this forms a handshake: the node raises publishing after its first full
// pass, and the test raises stopPublishing once it has taken its dumps. Both are shared by the
// whole file, so a test that runs the node must clear them first.
std::atomic<bool> stopPublishing{false};

// Keeps rewriting the same three status keys so that dumps on another thread meet values in
// motion. Only DumpBesideARun runs it; the other tests make instances and set their values and
// states by hand.
class PublishingNode final : public FakeNodeBase<PublishingNode> {
 public:
  void execute() override {
    for (int i = 0; !stopPublishing.load(); ++i) {
      node->setStatus(KobString("load.__ARCH_NODE_NAME"), KobString("Load " + std::to_string(i)));
      // Stays within 0 to 99 however long the loop runs: pass 250 publishes 50.
      node->setStatus(KobString("load.__PCT_COMPLETE"), KobString(std::to_string(i % 100)));
      node->setStatus(KobString("__OVERALL"), KobString("pass " + std::to_string(i)));
      // Raised only after all three keys are set. A test that has seen it can rely on the overall
      // text and the step rows being there; raised earlier, the first dump could miss them.
      publishing.store(true);
      std::this_thread::yield();
    }
    // Set before the completion, so a dump that sees the node completed also finds the summary,
    // which then takes the place of the last "pass" text.
    node->setVariable(KobString("__SUMMARY"), KobString("all loaded"), 0, false, false);
    node->setCompletion(true, 0);
  }
};

class MonitorTest : public FakeTypeTest {
 protected:
  void SetUp() override { start(&makeNode<PublishingNode>); }

  // A node with count instances (none made for 0).
  WEJobNodeImpl* nodeWith(const std::string& name, int count, const char* type = kFakeType) {
    WEJobNodeImpl* node = addNode(name, type);
    WECallCtx ctx;
    // ensureExecNodes makes the instances without a run, which lets a test store states and values
    // directly. A null node is passed back to the caller as it is.
    if (node && count > 0) {
      EXPECT_TRUE(node->ensureExecNodes(exec, &ctx, count)) << ctx.getErrorText().str();
    }
    return node;
  }
  // The description is what the dump reports as NODE_NAME, and what the PROC log line shows after
  // its character count.
  static void describe(WEJobNodeImpl* node, const char* text) {
    Property* property = node->propertySet->add(KobString("description"));
    ASSERT_NE(property, nullptr);
    ASSERT_TRUE(property->setValue(KobString(text), 0));
  }
  // Copies the rows out and releases the cursor, so callers own nothing. With the default empty
  // category the dump logs nothing.
  std::vector<Row> dumpRows(const char* category = "") {
    WECallCtx ctx;
    WECursor* rows = nullptr;
    EXPECT_TRUE(exec->dumpJobMonitor(&ctx, KobString(category), &rows)) << ctx.getErrorText().str();
    if (!rows) return {};
    std::vector<Row> result = readRows(rows);
    rows->release();
    return result;
  }
};

// One node with a completed and a running instance, one without instances: 4 node rows
// and 12 instance rows, in table order; the node's own progress keys add no row.
TEST_F(MonitorTest, NodeAndInstanceRowsInTableOrder) {
  WEJobNodeImpl* a = nodeWith("A", 2);
  describe(a, "loads <all> & more");
  nodeWith("B", 0);
  WEExecNodeImpl* done = a->execNodes[0];
  done->setVariable(KobString("__START_TIME"), KobString("t0"), 0, false, false);
  done->setVariable(KobString("__END_TIME"), KobString("t1"), 0, false, false);
  done->setVariable(KobString("__SUMMARY"), KobString("summary text"), 0, false, false);
  // Must not appear in the rows: for this completed instance NODE_OVERALL comes from __SUMMARY,
  // while the running one below shows its __OVERALL.
  done->setStatus(KobString("__OVERALL"), KobString("not this"));
  done->setStatus(KobString("__PCT_COMPLETE"), KobString("100"));
  done->state.store(WE_NODE_COMPLETED);
  WEExecNodeImpl* running = a->execNodes[1];
  running->setStatus(KobString("__OVERALL"), KobString("halfway"));
  // An error text is reported for a failed instance only; here NODE_ERROR_STR is expected to be
  // null although a text is set.
  running->setErrorMessage(KobString("not failed: not shown"));
  running->state.store(WE_NODE_RUNNING);

  // The state texts come from the function itself, so rewording a state doesn't break the expected
  // rows.
  const std::string completed = execNodeStateToString(WE_NODE_COMPLETED).str();
  const std::string runningText = execNodeStateToString(WE_NODE_RUNNING).str();
  // Unset values differ by key: the running instance's missing times are empty texts, its missing
  // percentage and error are nulls.
  const std::vector<Row> expected = {
      {"A", "-1", "NODE_TYPE", kFakeType},
      {"A", "-1", "NODE_NAME", "loads <all> & more"},
      {"A", "0", "NODE_STATE", completed},
      {"A", "0", "NODE_START_TIME", "t0"},
      {"A", "0", "NODE_END_TIME", "t1"},
      {"A", "0", "NODE_ERROR_STR", "", true},
      {"A", "0", "NODE_PERCENT_COMPLETE", "100"},
      {"A", "0", "NODE_OVERALL", "summary text"},
      {"A", "1", "NODE_STATE", runningText},
      {"A", "1", "NODE_START_TIME", ""},
      {"A", "1", "NODE_END_TIME", ""},
      {"A", "1", "NODE_ERROR_STR", "", true},
      {"A", "1", "NODE_PERCENT_COMPLETE", "", true},
      {"A", "1", "NODE_OVERALL", "halfway"},
      {"B", "-1", "NODE_TYPE", kFakeType},
      {"B", "-1", "NODE_NAME", ""},
  };
  EXPECT_EQ(dumpRows(), expected);
}

// Step rows from "<step>.<marker>" keys, the PROC and DATA lines, and what is skipped.
TEST_F(MonitorTest, StepRowsAndLogLines) {
  WEJobNodeImpl* a = nodeWith("A", 2);
  describe(a, "d\xC3\xA9sc");  // 4 characters, 5 bytes
  WEExecNodeImpl* first = a->execNodes[0];
  first->setVariable(KobString("__START_TIME"), KobString("09:00"), 0, false, false);
  first->setVariable(KobString("__END_TIME"), KobString("09:05"), 0, false, false);
  // The rows and their log lines keep the line break, while the PROC and DATA lines turn each of
  // its two characters into a space, hence the two spaces in the texts expected below.
  first->setStatus(KobString("__OVERALL"), KobString("over\r\nall"));
  first->setStatus(KobString("__PCT_COMPLETE"), KobString("40"));
  first->setStatus(KobString("x.y.__PCT_COMPLETE"), KobString("10"));  // before any step name or status
  first->setStatus(KobString("x.y.__ARCH_NODE_NAME"), KobString("Extract"));
  first->setStatus(KobString("x.y.__ARCH_NODE_STATUS"), KobString("reading\nrows"));
  first->setStatus(KobString("x.y.__PCT_COMPLETE"), KobString("20"));  // replaces the value, keeps its place
  // An empty status still makes a row. In the DATA line it counts as a status that is set, so the
  // overall text isn't shown in its place.
  first->setStatus(KobString("z.__ARCH_NODE_STATUS"), KobString(""));
  first->setStatus(KobString("z.__PCT_COMPLETE"), KobString("30"));
  first->state.store(WE_NODE_RUNNING);
  WEExecNodeImpl* second = a->execNodes[1];
  second->setVariable(KobString("__START_TIME"), KobString("10:00"), 0, false, false);
  second->setVariable(KobString("__END_TIME"), KobString("10:01"), 0, false, false);
  second->setErrorMessage(KobString("bad\nthing"));
  second->state.store(WE_NODE_FAILED);

  // Level 1 lets through both the record written for each row, at level 1, and the block, PROC and
  // DATA lines, at level 3.
  ScopedOptions level{{"KOLOG/LEVEL/KO.Test.JobMonitor", "1"}};
  kotrace::CaptureSink sink;
  const std::vector<Row> rows = dumpRows(kCategory);

  std::vector<Row> steps;
  for (const Row& row : rows) {
    // Only step keys hold a dot, as in "z.ARCH_NODE_STATUS"; the node and instance keys have none.
    if (row.key.find('.') != std::string::npos) steps.push_back(row);
  }
  const std::vector<Row> expectedSteps = {
      {"A", "0", "x.y.ARCH_PERCENT_COMPLETE", "20"},       {"A", "0", "x.y.NODE_NAME", "Extract"},
      {"A", "0", "x.y.ARCH_NODE_STATUS", "reading\nrows"}, {"A", "0", "z.ARCH_NODE_STATUS", ""},
      {"A", "0", "z.ARCH_PERCENT_COMPLETE", "30"},
  };
  EXPECT_EQ(steps, expectedSteps);
  // Two node rows, six rows for each of two instances and five step rows: 2 + 12 + 5 = 19.
  EXPECT_EQ(rows.size(), 2u + 12u + expectedSteps.size());

  std::vector<std::string> info;
  size_t rowLines = 0;
  for (const kotrace::CapturedRecord& record : sink.records()) {
    if (record.category.str() != kCategory) continue;
    if (record.level == 3) info.push_back(record.text.str());
    // Searching from position 0 and asking for 0 makes this a prefix test. It counts the row
    // records, which must match the rows of the cursor one for one.
    if (record.level == 1 && record.text.str().rfind("WE_DUMPMONITORINFO_JOB_LEVEL_ID: [ROOT]", 0) == 0) ++rowLines;
  }
  const std::string runningText = execNodeStateToString(WE_NODE_RUNNING).str();
  const std::string failedText = execNodeStateToString(WE_NODE_FAILED).str();
  // Each percentage key brings out one DATA line: 20 from x.y and 30 from z. The second shows step
  // x.y and its name, the last ones named, as z has no name key.
  const std::vector<std::string> expectedInfo = {
      "...Begin JobMon Block...",
      // Running: no end time yet, whatever the variable says.
      "JobMon: PROC | 0 | 09:00 | " + std::string(23, ' ') + " | " + runningText +
          " | A | 4:d\xC3\xA9sc | 40%, over  all",
      // The first DATA line knows no step and no step status: it shows the instance's overall text.
      "JobMon: DATA |  | 20%, over  all | ",
      "JobMon: DATA | x.y | 30% | Extract",
      "JobMon: PROC | 1 | 10:00 | 10:01 | " + failedText + " | A | 4:d\xC3\xA9sc | bad thing. ",
  };
  EXPECT_EQ(info, expectedInfo);
  EXPECT_EQ(rowLines, rows.size());
  EXPECT_TRUE(sink.contains("[ROOT]Skipping: __OVERALL=over\r\nall"));
  EXPECT_TRUE(sink.contains("[ROOT]Skipping: __PCT_COMPLETE=40"));
  EXPECT_TRUE(
      sink.contains("WE_DUMPMONITORINFO_EXEC_INST_ID: 1, WE_DUMPMONITORINFO_KEY: NODE_ERROR_STR, "
                    "WE_DUMPMONITORINFO_VALUE: bad\nthing"));
}

// A sub-job node reports its node and instance rows only; its status rows are its own nodes'.
TEST_F(MonitorTest, JobNodeReportsNoStatusRows) {
  WEJobNodeImpl* sub = nodeWith("SUB", 1, "job");
  sub->execNodes[0]->setStatus(KobString("inner.__ARCH_NODE_NAME"), KobString("Inner"));
  const std::vector<Row> rows = dumpRows();
  // Two node rows and six instance rows; the status value set above would otherwise add a ninth
  // with a dot in its key.
  ASSERT_EQ(rows.size(), 8u);
  for (const Row& row : rows) EXPECT_EQ(row.key.find('.'), std::string::npos) << row;
}

// A dump needs a cursor or a log category. With neither it fails with a text, with a category
// alone it only logs, and with a cursor alone it only returns rows.
TEST_F(MonitorTest, OutputTargets) {
  nodeWith("A", 1);
  {
    WECallCtx ctx;
    EXPECT_FALSE(exec->dumpJobMonitor(&ctx, KobString(""), nullptr));
    EXPECT_EQ(ctx.getErrorText().str(), "Missing output target");
  }
  {
    ScopedOptions level{{"KOLOG/LEVEL/KO.Test.JobMonitor", "1"}};
    kotrace::CaptureSink sink;
    WECallCtx ctx;
    EXPECT_TRUE(exec->dumpJobMonitor(&ctx, KobString(kCategory), nullptr)) << ctx.getErrorText().str();
    // One record for each row, two for the node and six for its instance, though no cursor was
    // asked for.
    EXPECT_EQ(sink.count("WE_DUMPMONITORINFO_JOB_LEVEL_ID"), 8u);
  }
  {
    // Rows without a category: nothing is logged.
    ScopedOptions level{{"KOLOG/LEVEL", "1"}};
    kotrace::CaptureSink sink;
    EXPECT_EQ(dumpRows().size(), 8u);
    EXPECT_EQ(sink.count("WE_DUMPMONITORINFO"), 0u);
    EXPECT_EQ(sink.count("JobMon"), 0u);
  }
}

// Dumps taken while a node publishes its status: each sees a consistent instance, and the
// last one, after the run, the completed node with its summary.
TEST_F(MonitorTest, DumpBesideARun) {
  // Cleared before the run starts: a value left from an earlier pass of this test would end the
  // node at once or let the wait below through too soon.
  publishing.store(false);
  stopPublishing.store(false);
  WEJobNodeImpl* a = addNode("A");
  contain(job->rootNode, a);
  CompleteCB complete;
  WECallCtx ctx;
  ASSERT_TRUE(exec->run(&ctx, &complete)) << ctx.getErrorText().str();
  // Waits at most 200 times 10 ms, about two seconds, for the node's first full pass.
  for (int i = 0; i < 200 && !publishing.load(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(publishing.load());

  const std::string runningText = execNodeStateToString(WE_NODE_RUNNING).str();
  ScopedOptions level{{"KOLOG/LEVEL/KO.Test.JobMonitor", "3"}};
  kotrace::CaptureSink sink;
  for (int i = 0; i < 20; ++i) {
    const std::vector<Row> rows = dumpRows(kCategory);
    // Two node rows, six instance rows and at least one step row. The assertion also guards the
    // fixed indexes up to 8 used below.
    ASSERT_GE(rows.size(), 9u);
    EXPECT_EQ(rows[2], (Row{"A", "0", "NODE_STATE", runningText}));
    EXPECT_EQ(rows[7].key, "NODE_OVERALL");
    // The pass number changes between dumps, so only the start of the text can be checked.
    EXPECT_EQ(rows[7].value.rfind("pass ", 0), 0u) << rows[7];
    EXPECT_EQ(rows[8].key, "load.NODE_NAME");
  }
  stopPublishing.store(true);
  ASSERT_TRUE(complete.waitDone());
  EXPECT_TRUE(complete.success()) << complete.message().str();

  const std::vector<Row> rows = dumpRows();
  ASSERT_GE(rows.size(), 8u);
  EXPECT_EQ(rows[2].value, execNodeStateToString(WE_NODE_COMPLETED).str());
  EXPECT_FALSE(rows[4].value.empty());  // the end time
  EXPECT_EQ(rows[7], (Row{"A", "0", "NODE_OVERALL", "all loaded"}));
  // Each of the 20 dumps logs at least one DATA line for the step. The name key is published
  // before the percentage, so the line already knows its step; the final dump has no category and
  // adds none.
  EXPECT_GE(sink.count("JobMon: DATA | load | "), 20u);
}

// ---- The table document

constexpr const char* kHeader =
    "<?xml version='1.0' encoding='UTF-8'?>"
    "<beans xmlns='http://www.springframework.org/schema/beans'"
    " xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance'"
    " xmlns:aop='http://www.springframework.org/schema/aop'"
    " xsi:schemaLocation='http://www.springframework.org/schema/beans"
    " http://www.springframework.org/schema/beans/spring-beans-3.0.xsd"
    " http://www.springframework.org/schema/aop"
    " http://www.springframework.org/schema/aop/spring-aop.xsd'>";

// Builds an in-memory cursor from literal cells, columns first and then row by row. The caller
// must release it.
ResidentCursor* table(const std::vector<const char*>& columns, const std::vector<std::vector<const char*>>& cells) {
  ResidentCursor* cursor = createResidentCursor();
  for (const char* column : columns) cursor->addColumn(KobString(column));
  for (const auto& row : cells) {
    const int index = cursor->addRow();
    for (size_t c = 0; c < row.size(); ++c) cursor->setCell(static_cast<int>(c), index, KobString(row[c]));
  }
  return cursor;
}

// The whole expected document for texts that are already escaped; it escapes nothing itself, so a
// test states the escaped form in full.
std::string document(const std::string& name, const std::string& columns, const std::string& rows) {
  return std::string(kHeader) +
         "<bean id='Table' factory-bean='TableFactoryBean' factory-method='createInstance'>"
         "<constructor-arg index='0'><value>" +
         name + "</value></constructor-arg><constructor-arg index='1'><list>" + columns +
         "</list></constructor-arg><constructor-arg index='2'><list>" + rows +
         "</list></constructor-arg></bean></beans>";
}

TEST(TableBeanDocument, RowsUpToTheMaximumAllTextsEscaped) {
  struct Case {
    int maxRows;
    std::string rows;
  };
  const std::string row1 = "<list><value>1</value><value>a&lt;b &amp; c&apos;s</value></list>";
  // The cell already holds an escaped ampersand, and its ampersand is escaped once more, so a
  // reader of the document gets the same five characters back. The line break is written as a
  // character reference.
  const std::string row2 = "<list><value>2</value><value>&amp;amp;&gt;&quot;&#10;</value></list>";
  // Zero and a negative maximum both give an empty row list, and a maximum above the two rows
  // present gives just those two.
  const Case cases[] = {{0, ""}, {-1, ""}, {1, row1}, {2, row1 + row2}, {5, row1 + row2}};
  for (const Case& c : cases) {
    // Made anew for each case, because writing the document moves the cursor forward.
    ResidentCursor* rows = table({"ID", "N'AME<&"}, {{"1", "a<b & c's"}, {"2", "&amp;>\"\n"}});
    // The text already in the buffer must survive, which shows that the writer appends.
    KobString out("kept|");
    WECallCtx ctx;
    EXPECT_TRUE(writeTableBeanXml(&ctx, KobString("T&'<"), rows, c.maxRows, out)) << ctx.getErrorText().str();
    EXPECT_EQ(out.str(),
              "kept|" + document("T&amp;&apos;&lt;", "<value>ID</value><value>N&apos;AME&lt;&amp;</value>", c.rows))
        << c.maxRows;
    rows->release();
  }
}

// A cursor that gives one row and then fails.
class FailingCursor final : public WECursor {
 public:
  KobString getErrorText() override { return KobString("disk went away"); }
  // Does nothing because the cursor lives on the test's stack.
  void release() override {}
  // The first call gives 1, a row; each later call gives 2, which is neither a row nor the end and
  // so stands for an error.
  int next() override { return ++calls == 1 ? 1 : 2; }
  int getColumnCount() override { return 1; }
  KobString getColumnName(int) override { return KobString("C"); }
  KobString getValue(int) override { return KobString("v"); }
  bool getRowCount(int*) override { return false; }
  bool isValid() override { return true; }
  bool reset() override { return false; }
  int calls = 0;
};

TEST(TableBeanDocument, CursorErrorFailsWithItsTextAndKeepsWhatWasWritten) {
  FailingCursor rows;
  KobString out("");
  WECallCtx ctx;
  // The maximum of 10 lies above the single row, so the writer has to ask for a second one and
  // meets the error.
  EXPECT_FALSE(writeTableBeanXml(&ctx, KobString("T"), &rows, 10, out));
  EXPECT_EQ(ctx.getErrorText().str(), "disk went away");
  // The text stops right after the first row with its lists and elements still open: on failure
  // nothing is closed or taken back, so a caller must look at the result before using the buffer.
  EXPECT_EQ(out.str(), std::string(kHeader) +
                           "<bean id='Table' factory-bean='TableFactoryBean' factory-method='createInstance'>"
                           "<constructor-arg index='0'><value>T</value></constructor-arg><constructor-arg "
                           "index='1'><list><value>C</value></list></constructor-arg><constructor-arg "
                           "index='2'><list><list><value>v</value></list>");

  KobString none("");
  WECallCtx noCursor;
  EXPECT_FALSE(writeTableBeanXml(&noCursor, KobString("T"), nullptr, 1, none));
  EXPECT_FALSE(noCursor.getErrorText().isEmpty());
}

}  // namespace

// The execution's status cursor: one row per status value of every instance, in node and
// instance order, the instance number as EXEC_ID.
TEST_F(MonitorTest, StatusCursorListsEveryInstancesStatusValues) {
  WEJobNodeImpl* a = nodeWith("A", 2);
  WEJobNodeImpl* b = nodeWith("B", 1);
  // A node without instances has no status values and must add no row.
  nodeWith("C", 0);
  a->execNodes[0]->setStatus(KobString("P"), KobString("1"));
  a->execNodes[1]->setStatus(KobString("Q"), KobString("2"));
  // The angle brackets must come back as they were set: the cursor hands out plain values, unlike
  // the bean document, which escapes them.
  a->execNodes[1]->setStatus(KobString("S"), KobString("<4>"));
  b->execNodes[0]->setStatus(KobString("R"), KobString("3"));
  WECallCtx ctx;
  WECursor* rows = exec->getAllStatusCursor(&ctx, false);
  ASSERT_NE(rows, nullptr) << ctx.getErrorText().str();
  std::vector<std::vector<std::string>> read;
  while (rows->next() == 1) {
    read.push_back(
        {rows->getValue(0).str(), rows->getValue(1).str(), rows->getValue(2).str(), rows->getValue(3).str()});
  }
  rows->release();
  const std::vector<std::vector<std::string>> expected = {
      {"A", "0", "P", "1"}, {"A", "1", "Q", "2"}, {"A", "1", "S", "<4>"}, {"B", "0", "R", "3"}};
  EXPECT_EQ(read, expected);
}
