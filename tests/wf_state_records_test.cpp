// Rows of a state file: node values and completion stamps, execution pointers, events,
// job-level variables and job documents, suspension, and the readers a restore uses.
#include "wf_state.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <kolite.h>
#include <kolite/testing.h>

#include "state_fixture.h"

namespace fs = std::filesystem;

namespace {

// Runs WorkflowState against real state files in temporary folders and checks what it leaves
// there. A test writes through the state object, then looks at the outcome through the object's
// own readers, through plain SQL on a second connection, or both. The connection also damages rows
// on purpose, to show how the object copes when the file no longer matches what it remembers.
// Return codes carry much of the meaning: 0 is success, 1 an error with a text, 2 a duplicate that
// is refused, and -1 nothing found.
const KobString kRun("[ROOT]");
const KobString kNode("node1");

// Members are destroyed in reverse order of declaration, so the raw connection closes first, the
// state next, and the folder is removed last, when neither holds the file any more. No file exists
// until make() has run, and raw is null until then.
class StateRecordsTest : public ::testing::Test {
 protected:
  // The mode decides what happens to the rows of earlier runs: kModeFull keeps them, kModeLast
  // drops them once a later run writes one of their keys again.
  void make(int mode) {
    KobString error;
    ASSERT_EQ(state.create(KobString("job1"), KobString(""), folder.path(), KobString("Job"), mode, KobString("repo"),
                           true, &error),
              0)
        << error.str();
    // The connection can only be opened now, because the state chooses the file's path in
    // create().
    raw = std::make_unique<RawDb>(state.getPath());
  }
  // Writes one value for the fixed run and node, so that instance, key and use type are what tell
  // rows apart in these tests. It goes through putKey, which reports success also when the row is
  // merely held for a group's commit.
  void put(const char* key, const char* value, int valueType = 0, int useType = 0, bool metric = false,
           int instance = 0) {
    KobString error;
    ASSERT_EQ(state.putKey(&error, kRun, kNode, instance, KobString(key), KobString(value), valueType, useType, metric),
              0)
        << error.str();
  }
  // Ends the current run of one instance. Values put after it belong to the next run, even when
  // their keys are the same.
  void stamp(bool success = true, int instance = 0) {
    KobString error;
    ASSERT_EQ(state.setComplete(&error, kRun, kNode, instance, success), 0) << error.str();
  }
  // KEY=VAL of the instance's rows in row order.
  std::vector<std::string> keyRows(int instance = 0) {
    // Only the instance is filtered, not the run or the node, so rows of another node with that
    // instance number would show up too. Ordering by ID gives the order in which rows were
    // inserted; a value overwritten in place keeps its old position.
    return raw->rows("SELECT KEY || '=' || VAL FROM wfs_keyval WHERE NINST = " + std::to_string(instance) +
                     " ORDER BY ID");
  }
  // KEY=VAL of what loadNodeKeys gives; stamp number in `number`.
  std::vector<std::string> loaded(int& number, int instance = 0, int* rc = nullptr) {
    std::vector<StateKeyRow> rows;
    const int result = state.loadNodeKeys(kRun, kNode, instance, rows, number);
    if (rc) *rc = result;
    std::vector<std::string> out;
    for (const StateKeyRow& row : rows) {
      // The rows given back belong to one run, so they must carry the same stamp number as the one
      // returned beside them: the run's number once it is completed, -1 while it is still open.
      EXPECT_EQ(row.stampNumber, number);
      out.push_back(row.key.str() + "=" + row.value.str());
    }
    return out;
  }

  TempFolder folder{"wf_state_records_test"};
  WorkflowState state;
  std::unique_ptr<RawDb> raw;
};

using Rows = std::vector<std::string>;

// A value is identified by run, node, instance, key and use type. Writing it again before a stamp
// updates the row instead of adding one.
TEST_F(StateRecordsTest, ValueWrittenTwiceInOneRunKeepsOneRowWithSecondValueAndFirstType) {
  make(WorkflowState::kModeFull);
  put("x", "first", 4, 0, false);
  ASSERT_TRUE(raw->execute("UPDATE wfs_keyval SET TIME = 5"));  // so that the second write shows
  put("x", "second", 0, 0, true);
  // Of the single row, VAL, METRIC and TIME come from the second write, while VTYPE is still the 4
  // of the first although the second passed 0.
  EXPECT_EQ(raw->rows("SELECT VAL, VTYPE, UTYPE, METRIC, TIME > 5 FROM wfs_keyval"), Rows{"second|4|0|1|1"});
  // Another use type is another value.
  put("x", "input", 0, 2);
  EXPECT_EQ(raw->count("wfs_keyval"), 2);

  int number = 0;
  EXPECT_EQ(loaded(number), (Rows{"x=second", "x=input"}));
  // No stamp was written, so the run counts as open.
  EXPECT_EQ(number, -1);
}

TEST_F(StateRecordsTest, FullModeKeepsEveryRunAndLoadsTheLatest) {
  make(WorkflowState::kModeFull);
  int number = 0;
  int rc = 0;
  loaded(number, 0, &rc);
  EXPECT_EQ(rc, -1);  // nothing stored

  put("a", "1");
  put("b", "1");
  stamp(true);
  put("a", "2");
  stamp(false);
  // The stamp's value is its running number within the instance. The second run wrote only a, and
  // the first run's a stays as a row of its own.
  EXPECT_EQ(keyRows(), (Rows{"a=1", "b=1", "_CStamp_=1", "a=2", "_CStamp_=2"}));

  int count = 0, success = -1;
  int64_t newest = 0;
  EXPECT_EQ(state.findLatestStamp(kRun, kNode, 0, &count, &newest, &success), 0);
  EXPECT_EQ(count, 2);
  // The newest stamp is given by row id: a, b, stamp, a, stamp take ids 1 to 5.
  EXPECT_EQ(newest, 5);
  EXPECT_EQ(success, 0);

  // Only rows between the last two stamps are loaded, here the one with id 4. The b of the first
  // run is not carried over into the second.
  EXPECT_EQ(loaded(number, 0, &rc), Rows{"a=2"});
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(number, 2);

  put("c", "3");  // a third run has begun
  EXPECT_EQ(loaded(number), Rows{"c=3"});
  // Rows after the newest stamp win over the completed run before them, so a restore sees the run
  // that was under way.
  EXPECT_EQ(number, -1);
  // Instance 1 has no stamp, which is -1 and not an error. The three outputs may be null when the
  // caller needs only the answer.
  EXPECT_EQ(state.findLatestStamp(kRun, kNode, 1, nullptr, nullptr, nullptr), -1);
}

// The first run has no earlier stamp to mark where it begins, so everything before stamp 1 must
// count as its rows.
TEST_F(StateRecordsTest, FirstRunWithStampLoadsWithStampNumberOne) {
  make(WorkflowState::kModeFull);
  put("a", "1");
  stamp();
  int number = 0;
  EXPECT_EQ(loaded(number), Rows{"a=1"});
  EXPECT_EQ(number, 1);
}

TEST_F(StateRecordsTest, LastModeKeepsOnlyTheLatestRunAndWhatItWroteBeforeOverwriting) {
  make(WorkflowState::kModeLast);
  put("a", "1");
  put("b", "1");
  stamp();
  put("fresh", "2");  // a key the first run never wrote: appended, old rows stay for now
  // The four rows are a, b and the stamp of the first run, plus fresh. Deleting is put off until
  // an old key is written, so a run that has only added new keys still leaves the earlier one in
  // the file.
  EXPECT_EQ(raw->count("wfs_keyval"), 4);
  put("a", "2");  // the first old key: the earlier run goes, this run's rows stay
  put("b", "2");
  stamp();
  // The stamp of the earlier run went with its values, so numbering starts at 1 again. Row fresh
  // comes first because it was inserted before the a and b that replaced the deleted ones.
  EXPECT_EQ(keyRows(), (Rows{"fresh=2", "a=2", "b=2", "_CStamp_=1"}));

  int number = 0;
  EXPECT_EQ(loaded(number), (Rows{"fresh=2", "a=2", "b=2"}));
  EXPECT_EQ(number, 1);

  // Other instances are not touched.
  put("a", "x", 0, 0, false, 1);
  stamp(true, 1);
  // This begins another run of instance 0 with an old key and so wipes that instance's earlier
  // rows. Instance 1 must keep both its value and its stamp.
  put("a", "y");
  EXPECT_EQ(keyRows(1), (Rows{"a=x", "_CStamp_=1"}));
}

TEST_F(StateRecordsTest, VariablesThatLookLikeStampsAreNotStamps) {
  make(WorkflowState::kModeFull);
  put("a", "1");
  stamp();
  put("a", "2");
  put("_CStamp_", "1", 0, 0);  // a node variable of that name, valued like stamp 1
  stamp();
  // The variable does not overwrite the stamp of the run before, nor is it overwritten by the one
  // that follows, although the key is the same.
  EXPECT_EQ(keyRows(), (Rows{"a=1", "_CStamp_=1", "a=2", "_CStamp_=1", "_CStamp_=2"}));

  int count = 0;
  EXPECT_EQ(state.findLatestStamp(kRun, kNode, 0, &count, nullptr, nullptr), 0);
  // Counting by key alone would give 3 here and make the next stamp number wrong.
  EXPECT_EQ(count, 2);
  int number = 0;
  // The variable is loaded like any other value of the second run, and it does not cut that run
  // short at its own row.
  EXPECT_EQ(loaded(number), (Rows{"a=2", "_CStamp_=1"}));
  EXPECT_EQ(number, 2);

  // Alone it makes no stamp.
  KobString error;
  // Use type 1 this time, where the case above used 0: neither turns a value of this name into a
  // stamp.
  ASSERT_EQ(state.putKey(&error, kRun, KobString("other"), 0, KobString("_CStamp_"), KobString("1"), 0, 1, false), 0);
  EXPECT_EQ(state.findLatestStamp(kRun, KobString("other"), 0, nullptr, nullptr, nullptr), -1);
}

TEST_F(StateRecordsTest, MaxStartedInstanceCountsStartTimesOfTheNodeOnly) {
  make(WorkflowState::kModeFull);
  int highest = -1;
  EXPECT_EQ(state.getMaxStartedInstance(kRun, kNode, highest), 0);
  // Having no started instance is not an error and gives 0, the same number as when only instance
  // 0 was started.
  EXPECT_EQ(highest, 0);
  put("__START_TIME", "t", 0, 0, false, 2);
  put("__START_TIME", "t", 0, 1, false, 5);
  put("other", "t", 0, 0, false, 9);
  KobString error;
  ASSERT_EQ(
      state.putKey(&error, KobString("[ROOT][x]"), kNode, 7, KobString("__START_TIME"), KobString("t"), 0, 0, false),
      0);
  EXPECT_EQ(state.getMaxStartedInstance(kRun, kNode, highest), 0);
  // Start times count with use type 0 and 1 alike, hence 5 rather than 2. The 9 belongs to another
  // key and the 7 to another run, so neither may raise the result.
  EXPECT_EQ(highest, 5);

  EXPECT_EQ(state.getMaxStartedInstance(kRun, KobString("nobody"), highest), 0);
  EXPECT_EQ(highest, 0);

  // One number is negative, the other is 2 to the power of 32, which would turn into a harmless
  // looking 0 if it were cut to 32 bits. Both must be refused, with the number as stored in the
  // text.
  for (const char* bad : {"-3", "4294967296"}) {
    ASSERT_TRUE(raw->execute(std::string("UPDATE wfs_keyval SET NINST = ") + bad +
                             " WHERE NID = 'node1' AND KEY = '__START_TIME'"));
    EXPECT_EQ(state.getMaxStartedInstance(kRun, kNode, highest), 1) << bad;
    EXPECT_NE(state.getErrorText().str().find(std::string("invalid instance ") + bad), std::string::npos)
        << state.getErrorText().str();
  }
}

TEST_F(StateRecordsTest, ExecPtrsAreUniquePerInstance) {
  make(WorkflowState::kModeFull);
  KobString error;
  EXPECT_EQ(state.addExecPtr(&error, kRun, KobString("A"), 0, KobString(""), 0, 1, 0, 0), 0);
  EXPECT_EQ(state.addExecPtr(&error, kRun, KobString("B"), 2, KobString("F"), 1, 1, 1, 2), 0);
  // The same run, node and instance a second time gives 2 and a message, and leaves the first
  // pointer as it is.
  EXPECT_EQ(state.addExecPtr(&error, kRun, KobString("A"), 0, KobString(""), 0, 1, 0, 0), 2);
  EXPECT_EQ(error.str().rfind("KOWF-1660", 0), 0u) << error.str();
  // The run name is part of the key, so a sub-job's run may have a pointer on a node of the same
  // name.
  EXPECT_EQ(state.addExecPtr(&error, KobString("[ROOT][sub]"), KobString("A"), 0, KobString(""), 0, 1, 0, 0), 0);

  // A move onto a place that is taken is refused like a duplicate add, and A stays where it was.
  // The later move to C depends on that.
  EXPECT_EQ(state.moveExecPtr(&error, kRun, KobString("A"), 0, KobString("B"), 2), 2);
  EXPECT_EQ(error, "New exec ptr for node ID B(2) already exists");
  // Moving a pointer that does not exist is reported as -1, while updating or deleting one is
  // accepted silently below.
  EXPECT_EQ(state.moveExecPtr(&error, kRun, KobString("none"), 0, KobString("C"), 0), -1);
  EXPECT_EQ(state.moveExecPtr(&error, kRun, KobString("A"), 0, KobString("C"), 3), 0);
  EXPECT_EQ(state.updateExecPtrState(&error, kRun, KobString("C"), 3, 2, 1, 2), 0);
  EXPECT_EQ(state.updateExecPtrState(&error, kRun, KobString("gone"), 3, 2, 1, 2), 0);
  EXPECT_EQ(state.deleteExecPtr(&error, kRun, KobString("B"), 2), 0);
  EXPECT_EQ(state.deleteExecPtr(&error, kRun, KobString("B"), 2), 0);  // not there: no error
  EXPECT_EQ(state.addExecPtr(&error, kRun, KobString("D"), 0, KobString("F"), 4, 1, 0, 0), 0);

  std::vector<StateExecPtrRow> rows;
  ASSERT_EQ(state.loadExecPtrs(kRun, rows), 0);
  // C is the moved A and D was added last. B was deleted, and the pointer of the sub-job's run is
  // not part of this run.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].nodeName, "C");  // a move keeps the pointer's place
  EXPECT_EQ(rows[0].instance, 3);
  EXPECT_EQ(rows[0].containerName, "");
  EXPECT_EQ(rows[0].state, 2);
  EXPECT_EQ(rows[0].moveType, 1);
  EXPECT_EQ(rows[0].childMoveType, 2);
  EXPECT_EQ(rows[0].runName, kRun);
  EXPECT_GT(rows[0].time, 0);
  EXPECT_EQ(rows[1].nodeName, "D");
  EXPECT_EQ(rows[1].containerName, "F");
  EXPECT_EQ(rows[1].containerInstance, 4);
}

// The pointers are known without a query once read; a second object on the file reads them
// first, and a pointer the first object wrote still refuses a second one.
TEST_F(StateRecordsTest, ASecondObjectKnowsThePointersOfTheFirst) {
  make(WorkflowState::kModeFull);
  KobString error;
  ASSERT_EQ(state.addExecPtr(&error, kRun, KobString("A"), 0, KobString(""), 0, 1, 0, 0), 0);
  ASSERT_EQ(state.addExecPtr(&error, kRun, KobString("B"), 0, KobString(""), 0, 1, 0, 0), 0);
  ASSERT_EQ(state.moveExecPtr(&error, kRun, KobString("B"), 0, KobString("C"), 0), 0);
  WorkflowState second;
  ASSERT_EQ(second.open(&error, state.getPath(), nullptr), 0) << error.str();
  EXPECT_EQ(second.addExecPtr(&error, kRun, KobString("A"), 0, KobString(""), 0, 1, 0, 0), 2);
  // The target C exists only through the first object's move, so the second must have read the
  // current names from the file and not just the pointers once added.
  EXPECT_EQ(second.moveExecPtr(&error, kRun, KobString("A"), 0, KobString("C"), 0), 2);
  EXPECT_EQ(second.addExecPtr(&error, kRun, KobString("B"), 0, KobString(""), 0, 1, 0, 0), 0);  // moved away
  EXPECT_EQ(second.deleteExecPtr(&error, kRun, KobString("A"), 0), 0);
  EXPECT_EQ(second.moveExecPtr(&error, kRun, KobString("C"), 0, KobString("A"), 0), 0);
  // The A listed here is not the first row but the second one, added as B, moved to C and then to
  // A. The original A was deleted, and B is the row the second object added.
  EXPECT_EQ(raw->rows("SELECT NID FROM wfs_exeptr ORDER BY ID"), (Rows{"A", "B"}));
}

TEST_F(StateRecordsTest, ReadersRefuseNegativeInstances) {
  make(WorkflowState::kModeFull);
  KobString error;
  ASSERT_EQ(state.addExecPtr(&error, kRun, KobString("A"), 0, KobString("F"), 0, 1, 0, 0), 0);
  ASSERT_EQ(state.addEvent(&error, kRun, KobString("A"), 0, KobString("T"), KobString("e"), KobString(""), 1), 0);
  ASSERT_TRUE(raw->execute("UPDATE wfs_exeptr SET PNINST = -1"));
  ASSERT_TRUE(raw->execute("UPDATE wfs_event SET NINST = -2"));

  // Filled beforehand to show that a failed load empties the vector, so a caller cannot take old
  // entries for loaded ones.
  std::vector<StateExecPtrRow> pointers(3);
  EXPECT_EQ(state.loadExecPtrs(kRun, pointers), 1);
  // One bad row fails the whole load; the reader does not return the good part of a damaged table.
  EXPECT_TRUE(pointers.empty());
  EXPECT_NE(state.getErrorText().str().find("invalid container instance -1"), std::string::npos)
      << state.getErrorText().str();
  std::vector<StateEventRow> events;
  EXPECT_EQ(state.loadEvents(kRun, events), 1);
  EXPECT_NE(state.getErrorText().str().find("invalid instance -2"), std::string::npos) << state.getErrorText().str();
}

TEST_F(StateRecordsTest, EventIdsAreUniquePerRunAndKeepSixtyFourBits) {
  make(WorkflowState::kModeFull);
  // Equals 2147483653, just beyond a signed 32-bit number, so an id narrowed anywhere on its way
  // to the file or back would no longer match.
  const int64_t big = (int64_t{1} << 31) + 5;
  const int64_t bigger = int64_t{1} << 40;
  KobString error;
  // The largest id is added first so that the order of loading can be told from the order of
  // insertion. The data holds a control character, which must come back unchanged.
  EXPECT_EQ(
      state.addEvent(&error, kRun, KobString("A"), 1, KobString("T"), KobString("late"), KobString("k\x07v"), bigger),
      0);
  EXPECT_EQ(state.addEvent(&error, kRun, KobString("A"), 1, KobString("T"), KobString("ev"), KobString("d"), big), 0);
  // Node and instance differ from the event before, but an event is identified by run and id
  // alone, so this is still a duplicate.
  EXPECT_EQ(state.addEvent(&error, kRun, KobString("B"), 2, KobString("T"), KobString("ev"), KobString("d"), big), 2);
  EXPECT_EQ(error.str().rfind("KOWF-1661", 0), 0u) << error.str();
  EXPECT_NE(error.str().find(std::to_string(big)), std::string::npos) << error.str();
  EXPECT_EQ(state.addEvent(&error, KobString("[ROOT][s]"), KobString("B"), 2, KobString("T"), KobString("ev"),
                           KobString("d"), big),
            0);
  // A low id that only matches the high id's lower 32 bits is a different event.
  EXPECT_EQ(state.addEvent(&error, kRun, KobString("A"), 1, KobString("T"), KobString("low"), KobString(""), 5), 0);

  std::vector<StateEventRow> rows;
  ASSERT_EQ(state.loadEvents(kRun, rows), 0);
  ASSERT_EQ(rows.size(), 3u);
  // Events come back by rising id, the reverse of the order in which these three were added.
  EXPECT_EQ(rows[0].eventId, 5);
  EXPECT_EQ(rows[1].eventId, big);
  EXPECT_EQ(rows[2].eventId, bigger);
  EXPECT_EQ(rows[2].name, "late");
  EXPECT_EQ(rows[2].data, "k\x07v");
  EXPECT_EQ(rows[2].nodeName, "A");
  EXPECT_EQ(rows[2].instance, 1);
  EXPECT_EQ(rows[2].nodeType, "T");
  EXPECT_EQ(rows[2].runName, kRun);
}

TEST_F(StateRecordsTest, JobVariablesUpdateInPlaceAndLoadInRowOrder) {
  make(WorkflowState::kModeFull);
  KobString error;
  ASSERT_EQ(state.putJobVar(&error, kRun, KobString("job1"), KobString("z"), KobString("1"), 4), 0);
  ASSERT_EQ(state.putJobVar(&error, kRun, KobString("job1"), KobString("a"), KobString("x"), 0), 0);
  // Finds the row of z by run and key although the job id is another one. Only the value changes:
  // the row keeps job1 and value type 4.
  ASSERT_EQ(state.putJobVar(&error, kRun, KobString("other"), KobString("z"), KobString("2"), 0), 0);
  ASSERT_EQ(state.putJobVar(&error, KobString("[ROOT][s]"), KobString("sub"), KobString("z"), KobString("3"), 0), 0);
  EXPECT_EQ(raw->rows("SELECT JLID, JID, KEY, VAL, VTYPE FROM wfs_jobvars ORDER BY ID"),
            (Rows{"[ROOT]|job1|z|2|4", "[ROOT]|job1|a|x|0", "[ROOT][s]|sub|z|3|0"}));

  KobString value;
  int type = -1;
  EXPECT_EQ(state.getJobVar(&error, kRun, KobString("z"), value, &type), 0);
  EXPECT_EQ(value, "2");
  EXPECT_EQ(type, 4);
  EXPECT_EQ(state.getJobVar(&error, kRun, KobString("missing"), value, nullptr), -1);

  std::vector<StateJobVarRow> rows;
  ASSERT_EQ(state.loadJobVars(&error, kRun, rows), 0);
  ASSERT_EQ(rows.size(), 2u);
  // Insertion order puts z before a; sorting by name would swap them.
  EXPECT_EQ(rows[0].key, "z");
  EXPECT_EQ(rows[1].key, "a");
  EXPECT_EQ(rows[1].value, "x");
  EXPECT_EQ(rows[1].runName, kRun);
}

TEST_F(StateRecordsTest, JobDocumentsAreStoredOnceAndReadAsText) {
  make(WorkflowState::kModeFull);
  const KobString document("<korvanedocument class='wfjob'/>");
  KobString error;
  ASSERT_EQ(state.putJobVar(&error, kRun, KobString("job1"), KobString("__WFS_JOB__"), document, 0), 0);
  ASSERT_EQ(state.putJobVar(&error, kRun, KobString("job1"), KobString("__WFS_JOB__"), document, 0), 0);
  ASSERT_EQ(state.putJobVar(&error, KobString("[ROOT][s]"), KobString("job1"), KobString("__WFS_JOB__"), document, 0),
            0);
  EXPECT_EQ(raw->count("wfs_jobfile"), 1);
  // The variable's row holds the id of the document's row and not its text. Both runs refer to row
  // 1, so storing the same document again costs only the reference.
  EXPECT_EQ(raw->rows("SELECT VAL FROM wfs_jobvars"), (Rows{"1", "1"}));

  KobString value;
  // The reader follows the reference and hands out the text, so callers do not see the id.
  EXPECT_EQ(state.getJobVar(&error, kRun, KobString("__WFS_JOB__"), value, nullptr), 0);
  EXPECT_EQ(value, document);
  std::vector<StateJobVarRow> rows;
  ASSERT_EQ(state.loadJobVars(&error, kRun, rows), 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].value, document);

  // Another document becomes a second row; the variable names it.
  ASSERT_EQ(state.putJobVar(&error, kRun, KobString("job1"), KobString("__WFS_JOB__"), KobString("<v2/>"), 0), 0);
  EXPECT_EQ(raw->count("wfs_jobfile"), 2);
  EXPECT_EQ(state.getJobVar(&error, kRun, KobString("__WFS_JOB__"), value, nullptr), 0);
  EXPECT_EQ(value, "<v2/>");

  // A reference to a document that is gone is a damaged file, not a missing variable.
  ASSERT_TRUE(raw->execute("DELETE FROM wfs_jobfile WHERE ID = 2"));
  // The result is 1 and not -1: the variable itself is there, and a restore must not mistake the
  // damage for a job that was never stored.
  EXPECT_EQ(state.getJobVar(&error, kRun, KobString("__WFS_JOB__"), value, nullptr), 1);
  EXPECT_NE(error.str().find("missing"), std::string::npos) << error.str();
  EXPECT_EQ(state.loadJobVars(&error, kRun, rows), 1);
  // The vector still held one row from the load above; the failed load clears it.
  EXPECT_TRUE(rows.empty());
}

TEST_F(StateRecordsTest, SuspensionSilencesTheRecordingWritesButNotPointerStates) {
  make(WorkflowState::kModeFull);
  KobString error;
  ASSERT_EQ(state.addExecPtr(&error, kRun, KobString("A"), 0, KobString(""), 0, 1, 0, 0), 0);
  state.suspendRecording();
  // A marker text: calls that are silenced must report success without touching the error, so it
  // has to survive until the check below.
  error = KobString("untouched");
  EXPECT_EQ(state.putKey(&error, kRun, kNode, 0, KobString("k"), KobString("v"), 0, 0, false), 0);
  EXPECT_EQ(state.setComplete(&error, kRun, kNode, 0, true), 0);
  EXPECT_EQ(state.addExecPtr(&error, kRun, KobString("A"), 0, KobString(""), 0, 1, 0, 0), 0);  // would be 2
  // Neither this move nor the delete after it reaches the file or the object's own list of
  // pointers, so A is still there for the state update.
  EXPECT_EQ(state.moveExecPtr(&error, kRun, KobString("A"), 0, KobString("B"), 0), 0);
  EXPECT_EQ(state.deleteExecPtr(&error, kRun, KobString("A"), 0), 0);
  EXPECT_EQ(state.addEvent(&error, kRun, kNode, 0, KobString("T"), KobString("e"), KobString(""), 1), 0);
  EXPECT_EQ(state.putJobVar(&error, kRun, KobString("job1"), KobString("k"), KobString("v"), 0), 0);
  EXPECT_EQ(error, "untouched");
  // Pointer states are written even while recording is suspended, and the row read back further
  // down shows them: state 2 and both move types 1.
  EXPECT_EQ(state.updateExecPtrState(&error, kRun, KobString("A"), 0, 2, 1, 1), 0);
  KobString value;
  EXPECT_EQ(state.getJobVar(&error, kRun, KobString("k"), value, nullptr), -1);  // reads work
  state.resumeRecording();

  EXPECT_EQ(raw->count("wfs_keyval"), 0);
  EXPECT_EQ(raw->count("wfs_event"), 0);
  EXPECT_EQ(raw->count("wfs_jobvars"), 0);
  EXPECT_EQ(raw->rows("SELECT NID, STATE, MTYPE, CLDMTYPE FROM wfs_exeptr"), Rows{"A|2|1|1"});
  // The same call that was swallowed before now leaves a row, so suspension ends completely with
  // resumeRecording().
  EXPECT_EQ(state.putKey(&error, kRun, kNode, 0, KobString("k"), KobString("v"), 0, 0, false), 0);
  EXPECT_EQ(raw->count("wfs_keyval"), 1);
}

TEST_F(StateRecordsTest, ScanFailureWithoutTextReportsMessage444) {
  make(WorkflowState::kModeFull);
  put("a", "1");
  stamp();
  std::vector<StateKeyRow> rows;
  int number = 0;
  kolite::testing::failNextAfter(0);
  // Checked with EXPECT and not ASSERT so that the next line runs in either case. The failure
  // setting belongs to no object and would otherwise stay on for later tests.
  EXPECT_EQ(state.loadNodeKeys(kRun, kNode, 0, rows, number), 1);
  kolite::testing::failNextAfter(-1);
  EXPECT_EQ(state.getErrorText().str().rfind("KOWF-444", 0), 0u) << state.getErrorText().str();
  EXPECT_TRUE(rows.empty());
}

// Values are found again by the row ids the object keeps; a second object on the file reads
// them from the file first. Whichever object writes which part of the runs, the file ends
// up with the same rows as when one object writes them all.
TEST_F(StateRecordsTest, AnObjectThatOpensTheFileGoesOnWithTheSameRows) {
  struct Op {
    const char* key;  // null: a completion stamp
    const char* value;
    int instance;
  };
  // Two instances are interleaved, with a value overwritten inside a run, a new key before an old
  // one, and values left without a stamp at the end. Each place between two steps is a different
  // state for the second object to pick up.
  const std::vector<Op> script{{"a", "1", 0},         {"b", "1", 0}, {"a", "x", 1}, {nullptr, nullptr, 0},
                               {"fresh", "2", 0},     {"a", "2", 0}, {"a", "3", 0}, {nullptr, nullptr, 1},
                               {nullptr, nullptr, 0}, {"b", "4", 0}, {"a", "y", 1}};
  for (int mode : {WorkflowState::kModeFull, WorkflowState::kModeLast}) {
    Rows whole;
    // At split 0 the second object writes everything, and that result is the reference. At the
    // last split no step is left for it, so the first object writes everything.
    for (size_t split = 0; split <= script.size(); ++split) {
      SCOPED_TRACE(std::to_string(mode) + " split " + std::to_string(split));
      TempFolder own{"wf_state_records_split"};
      KobString error;
      auto first = std::make_unique<WorkflowState>();
      ASSERT_EQ(first->create(KobString("job1"), KobString(""), own.path(), KobString("Job"), mode, KobString("repo"),
                              true, &error),
                0)
          << error.str();
      const KobString path = first->getPath();
      WorkflowState* writer = first.get();
      std::unique_ptr<WorkflowState> second;
      for (size_t i = 0; i < script.size(); ++i) {
        if (i == split) {
          // The first object is destroyed before the second opens the file, so what the second
          // knows can only come from the rows.
          first.reset();
          second = std::make_unique<WorkflowState>();
          ASSERT_EQ(second->open(&error, path, nullptr), 0) << error.str();
          writer = second.get();
        }
        const Op& op = script[i];
        const int rc = op.key ? writer->putKey(&error, kRun, kNode, op.instance, KobString(op.key), KobString(op.value),
                                               0, 0, false)
                              : writer->setComplete(&error, kRun, kNode, op.instance, true);
        ASSERT_EQ(rc, 0) << error.str();
      }
      // Both are closed before the file is read, so nothing can still be pending in either of
      // them.
      first.reset();
      second.reset();
      RawDb file(path);
      const Rows rows = file.rows("SELECT NINST || ':' || KEY || '=' || VAL FROM wfs_keyval ORDER BY ID");
      if (split == 0) {
        whole = rows;
      } else {
        EXPECT_EQ(rows, whole);
      }
    }
    // In full mode the second run of instance 0 writes a=2 and then a=3 into one row, so only
    // 0:a=3 shows. In last mode b=4 wipes nothing, because the b of the first run was already
    // gone, while a=y wipes the a and the stamp of instance 1.
    const Rows expected = mode == WorkflowState::kModeFull
                              ? Rows{"0:a=1", "0:b=1",        "1:a=x",        "0:_CStamp_=1", "0:fresh=2",
                                     "0:a=3", "1:_CStamp_=1", "0:_CStamp_=2", "0:b=4",        "1:a=y"}
                              // LAST: the first old key a run writes wipes the runs before; a
                              // new key alone wipes nothing.
                              : Rows{"0:fresh=2", "0:a=3", "0:_CStamp_=1", "0:b=4", "1:a=y"};
    EXPECT_EQ(whole, expected);
  }
}

// A row that went from the file behind the object's back is written again, not lost.
TEST_F(StateRecordsTest, ARowGoneFromTheFileIsWrittenAgain) {
  make(WorkflowState::kModeFull);
  put("x", "1");
  ASSERT_TRUE(raw->execute("DELETE FROM wfs_keyval"));
  // The row id remembered from the first put no longer matches a row. The write has to notice that
  // nothing was updated and insert instead.
  put("x", "2");
  EXPECT_EQ(keyRows(), Rows{"x=2"});
  stamp();
  put("x", "3");
  EXPECT_EQ(keyRows(), (Rows{"x=2", "_CStamp_=1", "x=3"}));
}

// Values handed over together, or held back for a group's commit, leave the rows the same
// values written one by one leave: the same rows in the same order with the same ids,
// across runs, in both modes that keep rows differently, over more rows than one statement
// takes, with a key given twice.
TEST_F(StateRecordsTest, ValuesTogetherOrHeldForTheCommitLeaveTheRowsOfValuesOneByOne) {
  struct Value {
    std::string key;
    std::string value;
    int valueType;
    int useType;
  };
  // A run may span several steps: it goes on until a step that carries a stamp.
  struct Step {
    std::vector<Value> values;
    int stamp;  // -1 none, else the success of the stamp that follows the values
  };
  std::vector<Value> many;
  many.reserve(20);
  for (int i = 0; i < 20; ++i) many.push_back({"k" + std::to_string(i), "v" + std::to_string(i), i % 3, i % 2});
  // The first 20 values have use type i % 2, so k3 with use type 1 and k4 with 0 hit their
  // existing rows, while k6 with use type 2 is a new value. The step without values ends a run
  // that wrote nothing, and the last step leaves its run open.
  const std::vector<Step> steps = {
      {many, -1},
      {{{"k3", "again", 4, 1}, {"new", "n", 0, 0}, {"new", "n2", 5, 0}, {"k4", "in place", 0, 0}}, 1},
      {{{"k5", "second run", 0, 1}, {"k6", "input", 0, 2}}, -1},
      {{{"k5", "second run again", 0, 1}}, 0},
      {{}, 1},
      {{{"k7", "third run", 2, 1}, {"k7", "third run again", 0, 1}}, -1},
  };
  struct Way {
    const char* name;
    bool together;
    bool group;
  };
  const Way ways[] = {{"one by one", false, false},
                      {"together", true, false},
                      {"one by one in a group", false, true},
                      {"together in a group", true, true}};
  for (int mode : {WorkflowState::kModeFull, WorkflowState::kModeLast}) {
    std::vector<std::string> expected;
    for (const Way& way : ways) {
      SCOPED_TRACE(std::string(way.name) + ", mode " + std::to_string(mode));
      TempFolder folders("wf_state_records_batch");
      WorkflowState state;
      KobString error;
      ASSERT_EQ(state.create(KobString("job1"), KobString(""), folders.path(), KobString("Job"), mode,
                             KobString("repo"), true, &error),
                0)
          << error.str();
      if (way.group) state.openGroup();
      for (const Step& step : steps) {
        std::vector<KobString> texts;
        // Needed for more than speed: values keeps pointers to these strings, and a vector that
        // grew on the way would move them and leave the pointers dangling.
        texts.reserve(step.values.size() * 2);
        std::vector<StateKeyValue> values;
        values.reserve(step.values.size());
        for (const Value& value : step.values) {
          texts.emplace_back(value.key.c_str());
          texts.emplace_back(value.value.c_str());
          values.push_back({&texts[texts.size() - 2], &texts.back(), value.valueType, value.useType, false});
          if (!way.together) {
            ASSERT_EQ(state.putKey(&error, kRun, kNode, 0, texts[texts.size() - 2], texts.back(), value.valueType,
                                   value.useType, false),
                      0)
                << error.str();
          }
        }
        const bool success = step.stamp == 1;
        if (way.together) {
          // The stamp goes along in the same call: a null pointer means none, otherwise it points
          // to the success to record. For the step without values the count is 0 and only the
          // stamp is written.
          ASSERT_EQ(
              state.putKeys(&error, kRun, kNode, 0, values.data(), values.size(), step.stamp >= 0 ? &success : nullptr),
              0)
              << error.str();
        } else if (step.stamp >= 0) {
          ASSERT_EQ(state.setComplete(&error, kRun, kNode, 0, success), 0) << error.str();
        }
      }
      if (way.group) {
        // The rows are read over another connection, which sees nothing of the group until it is
        // committed.
        ASSERT_TRUE(state.flushGroup(false, &error)) << error.str();
      }
      const std::vector<std::string> rows =
          RawDb(state.getPath())
              .rows("SELECT ID, NID, NINST, KEY, VAL, VTYPE, UTYPE, METRIC FROM wfs_keyval ORDER BY ID");
      // The plain way, one by one without a group, comes first in each mode and sets what the
      // other three must match, row ids included.
      if (expected.empty()) {
        expected = rows;
        // Keeps the comparison from passing merely because no rows were written at all.
        EXPECT_GT(expected.size(), 3u);
      } else {
        EXPECT_EQ(rows, expected);
      }
    }
  }
}

// Rows held for the group's commit are read back before it, and a row that cannot be
// written then fails the group: nothing of it is committed.
TEST_F(StateRecordsTest, RowsHeldForTheCommitAreReadAndAFailedOneFailsTheGroup) {
  make(WorkflowState::kModeFull);
  KobString error;
  state.openGroup();
  put("a", "1");
  put("a", "2");
  int number = 0;
  // The second put replaced the value that was still held, and the reader sees it although nothing
  // has been committed.
  EXPECT_EQ(loaded(number), Rows{"a=2"});
  put("b", "3");
  // With true the group goes on after the commit, so the next put is held again.
  ASSERT_TRUE(state.flushGroup(true, &error)) << error.str();
  EXPECT_EQ(keyRows(), (Rows{"a=2", "b=3"}));

  put("c", "4");  // waits: the group holds no lock yet
  // Works from the other connection only because the held value has not been written yet. The put
  // has already reported success, so its failure can come to light only in the flush.
  ASSERT_TRUE(raw->execute("DROP TABLE wfs_keyval"));
  EXPECT_FALSE(state.flushGroup(false, &error));
  EXPECT_NE(error.str().find("wfs_keyval"), std::string::npos) << error.str();
}

// Pointers are moved and their states written by row id: the right row changes also after
// the file changed behind the object's back, and a key that two rows bear (a damaged file)
// still changes both.
TEST_F(StateRecordsTest, PointerWritesByRowIdFollowTheFile) {
  make(WorkflowState::kModeFull);
  KobString error;
  ASSERT_EQ(state.addExecPtr(&error, kRun, KobString("A"), 0, KobString(""), 0, 1, 0, 0), 0);
  ASSERT_EQ(state.addExecPtr(&error, kRun, KobString("B"), 0, KobString(""), 0, 1, 0, 0), 0);
  ASSERT_EQ(state.moveExecPtr(&error, kRun, KobString("A"), 0, KobString("C"), 1), 0);
  ASSERT_EQ(state.updateExecPtrState(&error, kRun, KobString("C"), 1, 2, 1, 2), 0);
  const std::string pointers = "SELECT NID, NINST, STATE, MTYPE, CLDMTYPE FROM wfs_exeptr ORDER BY ID";
  // C is still the first row: the move and the state update changed the row that was added as A.
  EXPECT_EQ(raw->rows(pointers), (Rows{"C|1|2|1|2", "B|0|1|0|0"}));

  // The row of C went, and another took its place under a new id.
  ASSERT_TRUE(raw->execute("DELETE FROM wfs_exeptr WHERE NID = 'C'"));
  ASSERT_TRUE(raw->execute("INSERT INTO wfs_exeptr VALUES (NULL, 0, '[ROOT]', 'C', 1, '', 0, 0, 0, 0)"));
  // The id remembered for C belongs to the deleted row. The write must fall back to run, node and
  // instance, and so reach the row inserted by hand.
  EXPECT_EQ(state.updateExecPtrState(&error, kRun, KobString("C"), 1, 1, 2, 0), 0);
  EXPECT_EQ(state.moveExecPtr(&error, kRun, KobString("C"), 1, KobString("D"), 0), 0);
  EXPECT_EQ(raw->rows(pointers), (Rows{"B|0|1|0|0", "D|0|1|2|0"}));

  // The table itself accepts a second row with the same key; refusing duplicates is the work of
  // addExecPtr. The second object is opened afterwards, so it meets both rows when it reads the
  // file.
  ASSERT_TRUE(raw->execute("INSERT INTO wfs_exeptr VALUES (NULL, 0, '[ROOT]', 'B', 0, '', 0, 1, 0, 0)"));
  WorkflowState second;
  ASSERT_EQ(second.open(&error, state.getPath(), nullptr), 0) << error.str();
  EXPECT_EQ(second.updateExecPtrState(&error, kRun, KobString("B"), 0, 2, 2, 2), 0);
  EXPECT_EQ(second.moveExecPtr(&error, kRun, KobString("B"), 0, KobString("E"), 0), 0);
  // Both rows of B took the new state and then the new name. Changing only one would leave a stale
  // pointer for a restore to find.
  EXPECT_EQ(raw->rows(pointers), (Rows{"E|0|2|2|2", "D|0|1|2|0", "E|0|2|2|2"}));
  EXPECT_EQ(second.addExecPtr(&error, kRun, KobString("E"), 0, KobString(""), 0, 1, 0, 0), 2);
  EXPECT_EQ(second.updateExecPtrState(&error, kRun, KobString("none"), 0, 2, 2, 2), 0);
}

// Uses no fixture, since no file may exist. Readers and writers alike give 1 here: -1 would claim
// that the file was searched and had nothing.
TEST(StateRecordsNotOpenTest, OperationsOnAStateThatIsNotOpenFail) {
  WorkflowState state;
  KobString error;
  EXPECT_EQ(state.putKey(&error, kRun, kNode, 0, KobString("k"), KobString("v"), 0, 0, false), 1);
  EXPECT_EQ(error, "the state file is not open");
  EXPECT_EQ(state.addEvent(&error, kRun, kNode, 0, KobString("T"), KobString("e"), KobString(""), 1), 1);
  std::vector<StateKeyRow> rows;
  int number = 0;
  EXPECT_EQ(state.loadNodeKeys(kRun, kNode, 0, rows, number), 1);
  std::vector<StateJobVarRow> vars;
  EXPECT_EQ(state.loadJobVars(&error, kRun, vars), 1);
}

TEST_F(StateRecordsTest, ConcurrentWritersLoseNoRow) {
  make(WorkflowState::kModeFull);
  constexpr int kThreads = 6;
  constexpr int kWrites = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread writes to a node of its own, so no two threads share a value or a stamp count;
      // what they share is the state object and its file.
      const KobString node(("n" + std::to_string(t)).c_str());
      for (int i = 0; i < kWrites; ++i) {
        KobString error;
        // Event ids must be unique within the run, so each thread has its own block of 40: thread
        // 0 takes 1 to 40, thread 1 takes 41 to 80, and the last ends at 240.
        if (state.putKey(&error, kRun, node, 0, KobString(("k" + std::to_string(i)).c_str()), KobString("v"), 0, 0,
                         false) != 0 ||
            state.addEvent(&error, kRun, node, 0, KobString("T"), KobString("e"), KobString(""),
                           int64_t{t} * kWrites + i + 1) != 0) {
          ++failures;
        }
        // Stamps after i = 9, 19, 29 and 39, four for each node. Keys never repeat, so no write
        // overwrites an earlier row.
        if (i % 10 == 9 && state.setComplete(&error, kRun, node, 0, true) != 0) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // 6 * (40 + 4) = 264 rows; a lost write or a value put twice would change the number.
  EXPECT_EQ(raw->count("wfs_keyval"), kThreads * (kWrites + kWrites / 10));
  std::vector<StateEventRow> events;
  ASSERT_EQ(state.loadEvents(kRun, events), 0);
  ASSERT_EQ(events.size(), static_cast<size_t>(kThreads * kWrites));
  // The ids must run from 1 to 240 without a gap, which shows that no event was lost or doubled,
  // whatever order the threads wrote in.
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].eventId, static_cast<int64_t>(i) + 1);
  int count = 0;
  EXPECT_EQ(state.findLatestStamp(kRun, KobString("n0"), 0, &count, nullptr, nullptr), 0);
  EXPECT_EQ(count, kWrites / 10);
}

}  // namespace
