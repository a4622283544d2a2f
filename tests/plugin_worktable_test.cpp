// The work-table appender and publisher in whole runs on real work tables: publishing a
// table (whole, columns only, through a work-table URI), appending to it, the failures of
// bad inputs, missing tables, mismatched columns, taken names and unset variables, and the
// two discovery objects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <kotables.h>

#include "builtin_types.h"
#include "exec_fixture.h"
#include "fake_node_fixture.h"
#include "impl_we_jobnode_mapping.h"
#include "test_support.h"

namespace {

using ::testing::HasSubstr;
using Rows = std::vector<std::string>;

// The message numbers put the two kinds of bad input apart. 1663 is expected both for an input
// that was never given and for one given as an empty string, 1681 for one that has a value of the
// wrong type.
constexpr int kMsgInputEmpty = 1663;
constexpr int kMsgInputWrongType = 1681;

// Every status value a node set, as "key=value", in order.
class StatusLog : public WEExecNodeStatusCB {
 public:
  bool onStatus(const KobString&, int, const KobString& key, const KobString& value) override {
    // The nodes report from the run thread while the test thread may read, so both sides take the
    // lock.
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(key.str() + "=" + value.str());
    return true;
  }
  // Returns a copy made under the lock, so the caller can go through it while more values arrive.
  Rows entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  // Nothing clears the list, so it grows over all runs of one test. A test that makes several runs
  // compares either the whole sequence or just its tail.
  Rows entries_;
};

class WorkTableNodeTest : public FakeTypeTest {
 protected:
  // The record taken over by the fake-node suites keeps its own creation function here.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start(&createWorkTableAppenderNode));
    // Every run makes its manager anew: one key and folder let the tables made here outlive
    // the runs.
    const std::filesystem::path tables = folder / "tables";
    std::filesystem::create_directories(tables);
    WECallCtx ctx;
    // Both job inputs are set before the manager is made from them. The key also begins the file
    // name of every table, which tableCount() relies on.
    ASSERT_TRUE(job->setJobInput(&ctx, KobString("WTMGR_KEY"), KobString("wtnodes")));
    ASSERT_TRUE(job->setJobInput(&ctx, KobString("WTMGR_DIRS"), KobString(tables.string())));
    ASSERT_TRUE(exec->initWorkTableManager(&ctx)) << ctx.getErrorText().str();
  }

  // Reads the pointer anew on each call. A run replaces the manager, so a pointer kept from before
  // the run must not be used after it.
  KoWorkTableManager* manager() { return exec->workTableManager; }

  // Text tables in the execution's manager.
  std::string makeTable(const Rows& columns, const std::vector<Rows>& rows) {
    return makeTextTable(manager(), columns, rows);
  }
  // The header comes first, then one string per row with the cells joined by "|". A table of three
  // rows therefore gives four entries.
  Rows readTable(const std::string& reference) { return readTextTable(manager(), reference); }
  // The work-table files of the execution's manager.
  size_t tableCount() {
    // This local folder hides the fixture's member of the same name. The directory setting is used
    // as a single path, which holds because SetUp gives just one folder.
    KobString key, folder;
    manager()->getKey(key);
    manager()->getDirectories(folder);
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder.str())) {
      const std::string file = entry.path().filename().string();
      // rfind with position 0 tests for a prefix. The dot belongs to it: with the key "wtnodes", a
      // file of a key "wtnodes2" is not counted.
      if (file.rfind(key.str() + ".", 0) == 0 && entry.path().extension() == ".kwt") ++n;
    }
    return n;
  }

  // A node in the root container, or after `after`; its inputs as (name, type, value).
  struct Input {
    const char* name;
    int type;
    std::string value;
  };
  // Returns null when the node cannot be added. The checks are EXPECT because the ASSERT macros
  // return without a value and do not compile in a function that returns one; a failed input is
  // reported and skipped.
  WEJobNodeImpl* node(const char* type, const char* name, const std::vector<Input>& inputs,
                      WEJobNodeImpl* after = nullptr) {
    WEJobNodeImpl* made = addNode(name, type);
    if (!made) return nullptr;
    if (after) {
      link(after, made);
    } else {
      contain(job->rootNode, made);
    }
    for (const Input& input : inputs) {
      WECallCtx ctx;
      WEJobNodeDefaultValue* value = made->addDefaultValue(&ctx, KobString(input.name));
      EXPECT_NE(value, nullptr) << ctx.getErrorText().str();
      if (!value) continue;
      EXPECT_TRUE(value->setType(&ctx, input.type));
      EXPECT_TRUE(value->setValue(&ctx, KobString(input.value), 0, 0)) << ctx.getErrorText().str();
    }
    WECallCtx ctx;
    // Every node made here reports to the same log, so the values of two linked nodes stand in it
    // in the order they were set.
    EXPECT_TRUE(made->setStatusCallback(&ctx, &statuses));
    return made;
  }
  // The node is always called "P" and the appender's "A", so one of each fits in a job. A second
  // publisher needs dropNode() on the first.
  WEJobNodeImpl* publisher(const std::string& var, const std::string& table, const std::string& truncate,
                           WEJobNodeImpl* after = nullptr) {
    return node("WORKTABLEPUBLISHER", "P",
                {{"JOBVARNAME", WE_VAR_STRING, var},
                 {"TABLE", WE_VAR_TABLENORESOLVE, table},
                 {"TRUNCATE", WE_VAR_STRING, truncate}},
                after);
  }
  WEJobNodeImpl* appender(const std::string& var, const std::string& source, WEJobNodeImpl* after = nullptr) {
    return node("WORKTABLEAPPENDER", "A",
                {{"JOBVARNAME", WE_VAR_STRING, var}, {"SOURCETABLE", WE_VAR_TABLENORESOLVE, source}}, after);
  }

  // Takes a node out of the job again, so that the next case runs alone.
  void dropNode(WEJobNodeImpl*& made) {
    // Null is accepted so that a loop can call this before its first node exists.
    if (!made) return;
    WECallCtx ctx;
    // The name is copied and the caller's pointer cleared before the delete, so the caller is not
    // left with a pointer to a deleted node even when the assertion fails.
    const KobString name = made->getName();
    made = nullptr;
    ASSERT_TRUE(job->deleteNode(&ctx, name)) << ctx.getErrorText().str();
  }
  void run(bool expectSuccess) {
    CompleteCB complete;
    ASSERT_NO_FATAL_FAILURE(runToEnd(complete));
    EXPECT_EQ(complete.success(), expectSuccess) << complete.message().str();
  }
  // Reads the first execution of the node. at() throws when the node was never started, so call
  // this only after a run that reached it.
  static std::string errorOf(WEJobNodeImpl* node) { return node->execNodes.at(0)->getErrorText().str(); }
  // The job variable's value and type; "<none>" when it is not set.
  std::string jobVar(const char* name, int* type = nullptr) {
    KobString value;
    // The type goes to the caller only when the variable exists. Callers start with -1, which then
    // stays as the sign that nothing was found.
    int found = -1;
    if (!exec->getJobVariableImpl(nullptr, KobString(name), value, &found, true)) return "<none>";
    if (type) *type = found;
    return value.str();
  }
  void setJobVar(const char* name, const std::string& value, int type) {
    WECallCtx ctx;
    ASSERT_TRUE(exec->setJobVariable(&ctx, KobString(name), KobString(value), type)) << ctx.getErrorText().str();
  }
  // Whether the name can be reserved in the manager now (from a thread of its own).
  bool nameIsFree(const char* name) {
    bool reserved = false;
    // The probe gives the name back in the same thread that took it, so it leaves no reservation
    // behind. The join must come before reserved is read, as the other thread writes it.
    std::thread other([&] {
      KobString error;
      reserved = manager()->reserveName(KobString(name), error);
      if (reserved) manager()->releaseName(KobString(name));
    });
    other.join();
    return reserved;
  }

  // The nodes keep the address of this log, so it lives in the fixture and not in a test body.
  // Each test gets a new fixture and starts with an empty log.
  StatusLog statuses;
};

TEST_F(WorkTableNodeTest, PublishThenAppendAndRunAgain) {
  const std::string first = makeTable({"ID", "NAME"}, {{"1", "one"}, {"2", "two"}});
  // The column names differ from the first table's on purpose. Only the count has to match: the
  // row 3|three goes in by position and the result keeps the header ID|NAME.
  const std::string second = makeTable({"X", "Y"}, {{"3", "three"}});
  WEJobNodeImpl* p = publisher("GT", first, "0");
  // Linked after the publisher, because the appender looks up GT and would fail if it were not set
  // yet.
  WEJobNodeImpl* a = appender("GT", second, p);

  // The second round shows that publishing starts from a new copy. Both rounds end with 2 copied
  // rows plus 1 appended; appending to the first round's table would give more.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_NO_FATAL_FAILURE(run(true));
    int type = -1;
    const std::string published = jobVar("GT", &type);
    EXPECT_EQ(type, WE_VAR_TABLE);
    // A name other than the source's, together with the unchanged source below, shows that the
    // variable holds a copy and the append went there.
    EXPECT_NE(published, first);
    EXPECT_EQ(readTable(published), (Rows{"ID|NAME", "1|one", "2|two", "3|three"}));
    EXPECT_EQ(readTable(first), (Rows{"ID|NAME", "1|one", "2|two"}));
    EXPECT_EQ(instanceVar(p->execNodes.at(0), "JOBVAR"), "GT");
    EXPECT_EQ(a->execNodes.at(0)->getState(), WE_NODE_COMPLETED);
    EXPECT_TRUE(nameIsFree("GT"));
  }
  // Kept between runs, the second run's table replaced the first's: source, second, copy.
  EXPECT_EQ(tableCount(), 3u);
  // Each node sets six values: its start text and 0, its end text and 100, then both emptied. Two
  // nodes in two runs make 24 entries.
  EXPECT_EQ(
      statuses.entries(),
      (Rows{"__OVERALL=Creating table", "__PCT_COMPLETE=0", "__OVERALL=Global table published", "__PCT_COMPLETE=100",
            "__OVERALL=", "__PCT_COMPLETE=", "__OVERALL=Appending table", "__PCT_COMPLETE=0", "__OVERALL=Data appended",
            "__PCT_COMPLETE=100", "__OVERALL=", "__PCT_COMPLETE=",
            // the second run
            "__OVERALL=Creating table", "__PCT_COMPLETE=0", "__OVERALL=Global table published", "__PCT_COMPLETE=100",
            "__OVERALL=", "__PCT_COMPLETE=", "__OVERALL=Appending table", "__PCT_COMPLETE=0", "__OVERALL=Data appended",
            "__PCT_COMPLETE=100", "__OVERALL=", "__PCT_COMPLETE="}));
}

// TRUNCATE "1" copies the columns only; any other text copies every row. TABLE may be a
// plain name or a work-table URI, whose row range is honoured.
TEST_F(WorkTableNodeTest, PublishedCopyFollowsTruncateAndReference) {
  const std::string source = makeTable({"A", "B"}, {{"1", "x"}, {"2", "y"}, {"3", "z"}});
  struct Case {
    std::string table;
    const char* truncate;
    Rows expected;
  };
  // Rows count from zero in the URI: $rows=1,1 on the rows 1|x, 2|y, 3|z leaves just 2|y. With
  // TRUNCATE "1" the range makes no difference, since no row is copied.
  const std::vector<Case> cases = {
      {source, "1", {"A|B"}},
      {source, "0", {"A|B", "1|x", "2|y", "3|z"}},
      {source, "yes", {"A|B", "1|x", "2|y", "3|z"}},
      {"kowt:" + source, "0", {"A|B", "1|x", "2|y", "3|z"}},
      {"kowt:" + source + "?$rows=1,1", "0", {"A|B", "2|y"}},
      {"kowt:" + source + "?$rows=1,1", "1", {"A|B"}},
  };
  WEJobNodeImpl* p = nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table + " / " + c.truncate);
    ASSERT_NO_FATAL_FAILURE(dropNode(p));
    p = publisher("GT", c.table, c.truncate);
    ASSERT_NO_FATAL_FAILURE(run(true));
    EXPECT_EQ(readTable(jobVar("GT")), c.expected);
  }
  // The header and three rows: the source is intact although GT was replaced in every case after
  // the first.
  EXPECT_EQ(readTable(source).size(), 4u);
}

TEST_F(WorkTableNodeTest, BadInputsFailBeforeAnyTableWork) {
  const std::string table = makeTable({"A"}, {{"1"}});
  struct Case {
    const char* type;
    std::vector<Input> inputs;
    int message;
    const char* named;
  };
  // GT is not set in any case, yet the appender cases expect the input's message and not "Job
  // variable GT not found". The inputs must therefore be checked before the variable is looked up.
  const std::vector<Case> cases = {
      {"WORKTABLEAPPENDER", {{"SOURCETABLE", WE_VAR_TABLENORESOLVE, table}}, kMsgInputEmpty, "'JOBVARNAME'"},
      {"WORKTABLEAPPENDER",
       {{"JOBVARNAME", WE_VAR_TABLENORESOLVE, table}, {"SOURCETABLE", WE_VAR_TABLENORESOLVE, table}},
       kMsgInputWrongType,
       "'JOBVARNAME' must be of type String"},
      {"WORKTABLEAPPENDER", {{"JOBVARNAME", WE_VAR_STRING, "GT"}}, kMsgInputEmpty, "'SOURCETABLE'"},
      {"WORKTABLEAPPENDER",
       {{"JOBVARNAME", WE_VAR_STRING, "GT"}, {"SOURCETABLE", WE_VAR_STRING, table}},
       kMsgInputWrongType,
       "'SOURCETABLE' must be of type Table"},
      {"WORKTABLEPUBLISHER",
       {{"JOBVARNAME", WE_VAR_STRING, ""}, {"TABLE", WE_VAR_TABLENORESOLVE, table}, {"TRUNCATE", WE_VAR_STRING, "0"}},
       kMsgInputEmpty,
       "'JOBVARNAME'"},
      {"WORKTABLEPUBLISHER",
       {{"JOBVARNAME", WE_VAR_STRING, "GT"}, {"TABLE", WE_VAR_STRING, table}, {"TRUNCATE", WE_VAR_STRING, "0"}},
       kMsgInputWrongType,
       "'TABLE' must be of type Table"},
      {"WORKTABLEPUBLISHER",
       {{"JOBVARNAME", WE_VAR_STRING, "GT"}, {"TABLE", WE_VAR_TABLENORESOLVE, table}},
       kMsgInputEmpty,
       "'TRUNCATE'"},
      {"WORKTABLEPUBLISHER",
       {{"JOBVARNAME", WE_VAR_STRING, "GT"},
        {"TABLE", WE_VAR_TABLENORESOLVE, table},
        {"TRUNCATE", WE_VAR_TABLENORESOLVE, table}},
       kMsgInputWrongType,
       "'TRUNCATE' must be of type String"},
  };
  WEJobNodeImpl* made = nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.named);
    ASSERT_NO_FATAL_FAILURE(dropNode(made));
    made = node(c.type, "N", c.inputs);
    ASSERT_NO_FATAL_FAILURE(run(false));
    EXPECT_EQ(made->execNodes.at(0)->getState(), WE_NODE_FAILED);
    // The number tells an empty input from a wrong type; the text check below tells which input
    // was meant.
    EXPECT_EQ(messageNumber(KobString(errorOf(made))), c.message) << errorOf(made);
    EXPECT_THAT(errorOf(made), HasSubstr(c.named));
  }
  EXPECT_EQ(jobVar("GT"), "<none>");
  // Only the source made above. The publisher cases failed before a copy was left in the folder.
  EXPECT_EQ(tableCount(), 1u);
}

// Each failure reports the reason, gives the reserved name back and leaves the status values
// of the start.
TEST_F(WorkTableNodeTest, AppendFailures) {
  const std::string two = makeTable({"A", "B"}, {{"1", "x"}});
  const std::string three = makeTable({"A", "B", "C"}, {{"1", "x", "y"}});
  struct Case {
    const char* name;
    const char* variable;  // null: the variable is not set
    std::string holds;
    std::string source;
    const char* reason;
  };
  // The unset case has to stay first. The later ones set GT and nothing in the loop removes it
  // again.
  const std::vector<Case> cases = {
      {"unset variable", nullptr, "", two, "Job variable GT not found"},
      {"column mismatch", "GT", two, three, "columns"},
      {"missing destination", "GT", "WTNOSUCHTABLE", two, "WTNOSUCHTABLE"},
      {"missing source", "GT", two, "WTNOSUCHTABLE", "WTNOSUCHTABLE"},
  };
  WEJobNodeImpl* a = nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(dropNode(a));
    a = appender("GT", c.source);
    // As a table reference, GT does not own what it names. The third case replaces the reference
    // to two with another name, and two can still be read afterwards; with WE_VAR_TABLE the old
    // table would be dropped.
    if (c.variable) setJobVar(c.variable, c.holds, WE_VAR_TABLEREF);
    ASSERT_NO_FATAL_FAILURE(run(false));
    EXPECT_EQ(a->execNodes.at(0)->getState(), WE_NODE_FAILED);
    EXPECT_THAT(errorOf(a), HasSubstr(c.reason));
    EXPECT_TRUE(nameIsFree("GT"));
    // In two of the cases this table is the destination, so this also shows that a failed append
    // adds no row.
    EXPECT_EQ(readTable(two), (Rows{"A|B", "1|x"}));
    const Rows seen = statuses.entries();
    // Guards the end() - 4 below, which would be invalid on a shorter list. Only the tail is
    // compared because the log still holds the earlier cases.
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(Rows(seen.end() - 4, seen.end()),
              (Rows{"__OVERALL=Appending table", "__PCT_COMPLETE=0", "__OVERALL=", "__PCT_COMPLETE="}));
  }
}

TEST_F(WorkTableNodeTest, PublishFailuresLeaveNoTableBehind) {
  const std::string source = makeTable({"A"}, {{"1"}});
  const size_t before = tableCount();

  // TABLE names no table.
  WEJobNodeImpl* p = publisher("GT", "WTNOSUCHTABLE", "0");
  ASSERT_NO_FATAL_FAILURE(run(false));
  EXPECT_THAT(errorOf(p), HasSubstr("WTNOSUCHTABLE"));
  EXPECT_EQ(jobVar("GT"), "<none>");
  EXPECT_TRUE(nameIsFree("GT"));

  // The variable cannot be set: its old table cannot be dropped. The copy goes again.
  ASSERT_NO_FATAL_FAILURE(dropNode(p));
  p = publisher("GT", source, "0");
  // The first set works because GT has no old value. The run then has to drop the table named here
  // before it can store the new one, and that fails after the copy was made.
  setJobVar("GT", "WTNOSUCHTABLE", WE_VAR_TABLE);
  ASSERT_NO_FATAL_FAILURE(run(false));
  EXPECT_THAT(errorOf(p), HasSubstr("WTNOSUCHTABLE"));
  // The failed replacement also loses the old value: GT is unset afterwards, not back at
  // WTNOSUCHTABLE.
  EXPECT_EQ(jobVar("GT"), "<none>");
  EXPECT_EQ(instanceVar(p->execNodes.at(0), "JOBVAR"), "<null>");
  EXPECT_EQ(tableCount(), before);
  EXPECT_TRUE(nameIsFree("GT"));
}

// A writer that holds the variable's name keeps it: the node fails and leaves the
// reservation alone. The holder takes the name in the run's own manager, on the run
// thread, when the first node (the root) starts.
class NameHolder : public WEExecNodeStartCB {
 public:
  explicit NameHolder(WEExecImpl* exec) : exec_(exec) {}
  bool onNodeStart(WEExecNodePE*) override {
    KobString error;
    // Called at every node start, but held limits it to one successful reservation per run. The
    // manager is read here and not in the constructor, because each run has its own.
    if (!held) held = exec_->workTableManager->reserveName(KobString("GT"), error);
    return true;
  }
  bool held = false;

 private:
  WEExecImpl* exec_;
};

TEST_F(WorkTableNodeTest, ANameHeldElsewhereFailsAndStaysHeld) {
  const std::string source = makeTable({"A"}, {{"1"}});
  NameHolder holder(exec);
  WECallCtx ctx;
  ASSERT_TRUE(exec->setNodeStartCallback(&ctx, &holder));
  for (const char* type : {"WORKTABLEPUBLISHER", "WORKTABLEAPPENDER"}) {
    SCOPED_TRACE(type);
    // The next run has a new manager without the reservation. With held still true the callback
    // would skip it and the name would be free for the node.
    holder.held = false;
    WEJobNodeImpl* made =
        std::string(type) == "WORKTABLEAPPENDER" ? appender("GT", source) : publisher("gt", source, "0");
    ASSERT_NO_FATAL_FAILURE(run(false));
    EXPECT_TRUE(holder.held);
    EXPECT_THAT(errorOf(made), HasSubstr("already reserved"));
    EXPECT_FALSE(nameIsFree("GT"));
    ASSERT_NO_FATAL_FAILURE(dropNode(made));
  }
  // Taken off before holder goes out of scope, because the execution belongs to the fixture and
  // outlives it.
  ASSERT_TRUE(exec->setNodeStartCallback(&ctx, nullptr));
  EXPECT_EQ(tableCount(), 1u);
}

// ---- Discovery

// A discovery table as rows of cells; the header first.
class TableRecorder : public WPDiscoveryCursor {
 public:
  void addColumn(const KobString& name) override { header.push_back(name.str()); }
  int addRow() override {
    // The row gets as many cells as there are columns now, so all columns must be added before the
    // first row. The returned index counts from zero.
    rows.emplace_back(header.size());
    return static_cast<int>(rows.size()) - 1;
  }
  void setCell(int column, int row, const KobString& value) override {
    // at() throws for a row or column that was not added, so a wrong index ends the test instead
    // of writing outside the table.
    rows.at(static_cast<size_t>(row)).at(static_cast<size_t>(column)) = value.str();
  }
  Rows header;
  std::vector<Rows> rows;
};

// Discovery objects are given back through release(), not delete. unique_ptr does not call this
// for null.
struct DiscoveryRelease {
  void operator()(WPDiscovery* d) const { d->release(); }
};

// For a table the object knows, open() returns 1 and sets handled. Each call fills a new recorder,
// so rows of an earlier table cannot mix in.
TableRecorder fill(WPDiscovery* discovery, const char* id) {
  TableRecorder table;
  bool handled = false;
  EXPECT_EQ(discovery->open(nullptr, KobString(id), &handled), 1);
  EXPECT_TRUE(handled);
  EXPECT_TRUE(discovery->fillTable(&table));
  return table;
}

TEST(WorkTableDiscoveryTest, TablesOfBothTypes) {
  const Rows columns{"Name", "Type", "Description", "Needs Encoding"};
  std::unique_ptr<WPDiscovery, DiscoveryRelease> appender(createWorkTableAppenderDiscovery());
  std::unique_ptr<WPDiscovery, DiscoveryRelease> publisher(createWorkTablePublisherDiscovery());
  ASSERT_TRUE(appender && publisher);

  TableRecorder inputs = fill(appender.get(), "__INPUTS");
  EXPECT_EQ(inputs.header, columns);
  EXPECT_EQ(
      inputs.rows,
      (std::vector<Rows>{{"JOBVARNAME", "STRING", "Job variable containing the destination table", "FALSE"},
                         {"SOURCETABLE", "TABLE", "Table to appended to the end of the destination table", "FALSE"}}));
  TableRecorder outputs = fill(appender.get(), "__OUTPUTS");
  EXPECT_EQ(outputs.header, columns);
  EXPECT_TRUE(outputs.rows.empty());

  inputs = fill(publisher.get(), "__INPUTS");
  EXPECT_EQ(inputs.header, columns);
  // An ASSERT, since the next line indexes the third row.
  ASSERT_EQ(inputs.rows.size(), 3u);
  EXPECT_EQ(inputs.rows[2][0], "TRUNCATE");
  outputs = fill(publisher.get(), "__OUTPUTS");
  EXPECT_EQ(outputs.rows, (std::vector<Rows>{{"JOBVAR", "STRING", "Job variable name", "FALSE"}}));

  for (WPDiscovery* discovery : {appender.get(), publisher.get()}) {
    bool handled = false;
    // An id the object does not serve is declined, not failed: the result is 2, handled stays
    // false and there is no error text.
    EXPECT_EQ(discovery->open(nullptr, KobString("__OUTPUT_SLOTS"), &handled), 2);
    EXPECT_FALSE(handled);
    EXPECT_TRUE(discovery->getErrorText().isEmpty());
    EXPECT_TRUE(discovery->isReusable());
    TableRecorder requirements;
    EXPECT_TRUE(discovery->getRequirements(&requirements));
    EXPECT_EQ(requirements.header, (Rows{"Name", "Scope", "Type", "Description"}));
    EXPECT_TRUE(requirements.rows.empty());
  }
}

}  // namespace
