// Life cycle of a state file: create, open, clone, remove, listing.
#include "wf_state.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <kolite.h>
#include <kotables.h>

#include "state_fixture.h"

namespace fs = std::filesystem;

namespace {

// Reads the option anew on each call, so a test sees what the last create or set left there. The
// options object asked for here is the same one the tests set and TearDown clears.
KobString sharedOutputPath() {
  KobString value;
  kobGetConfigOptions("")->get("BASE/SHARED_OUTPUT_PATH", value);
  return value;
}

// Yields the run folder without a trailing slash. The tests append "/" themselves and take
// filename() of the result as the folder's name, which would come out empty after a slash.
std::string folderOf(const KobString& path) { return kobParsePath(path).str(); }

// A work table with one column and the given rows, published in the manager's folder.
KobString makeTable(KoWorkTableManager* manager, std::initializer_list<const char*> values) {
  // Returns a null string when the table can't be made, after recording the failure. EXPECT is
  // used because ASSERT needs a function that returns void. The caller gets only the name; the
  // file stays behind under the manager's id.
  KobString error;
  WorkTable* table = manager->createTable(1, 0, 0, error);
  EXPECT_NE(table, nullptr) << error.c_str();
  if (!table) return KobString();
  // The column name matters beyond this helper: the "T=C" part of the table reference in
  // CopiesTableValuesIntoTheNewFolder refers to it.
  table->defineColumn(0, KobString("C"), 4, 0);
  for (const char* v : values) {
    // One cell stands for the whole row because the table has a single column. tableRows reads
    // back with one cell for the same reason, so a second column would mean changing both.
    KobDatavar cell;
    cell.assign(KobString(v));
    table->insertRowValues(&cell);
  }
  // The name is taken while the table object is still held, since release() gives up this
  // function's hold on it.
  KobString name;
  table->getName(name);
  EXPECT_TRUE(table->close());
  table->release();
  return name;
}

// The reference may be a bare table name or a full "kowt:" reference. A row range in it limits
// what comes back: for a table of r1 and r2, a reference ending in "$rows=0,1" yields only r1.
std::vector<std::string> tableRows(KoWorkTableManager* manager, const KobString& reference) {
  std::vector<std::string> out;
  KobString error;
  WorkTable* table = manager->openTable(reference, 0, error);
  EXPECT_NE(table, nullptr) << error.c_str();
  if (!table) return out;
  KobDatavar cell;
  bool atEnd = false;
  while (table->fetchRow(&cell, &atEnd)) out.push_back(cell.asString().str());
  table->release();
  return out;
}

// gtest builds a new fixture object for each test, so each one works in a base_ of its own and may
// check the folder's complete contents.
class StateTest : public ::testing::Test {
 protected:
  // A create without the keep flag writes this process-wide option. Without the reset, a path from
  // one test would still be set when the next one starts.
  void TearDown() override { kobGetConfigOptions("")->set("BASE/SHARED_OUTPUT_PATH", KobString()); }

  // A new state file of job "job1" in base_.
  WorkflowState* newState(int mode = WorkflowState::kModeFull, const char* name = "run") {
    // The caller owns the returned object and ends it with deleteWorkflowState, which leaves the
    // state file on disk. The keep flag passed is false, so each call also points
    // SHARED_OUTPUT_PATH at the new run folder.
    auto* state = new WorkflowState();
    KobString error;
    EXPECT_EQ(state->create(KobString("job1"), KobString("desc"), base_.path(), KobString(name), mode,
                            KobString("repo"), false, &error),
              0)
        << error.c_str();
    return state;
  }

  // Tests compare entries() with exact lists and counts, so a helper that puts something extra
  // directly into this folder would break them.
  TempFolder base_{"wf_state_test"};
};

// ---- create

TEST_F(StateTest, CreateWritesTheSixPrivateRowsInOrder) {
  WorkflowState* state = newState(WorkflowState::kModeLast);
  const KobString path = state->getPath();
  EXPECT_EQ(fs::path(path.str()).filename(), "job1.wfs");
  EXPECT_EQ(state->getMode(), WorkflowState::kModeLast);
  EXPECT_EQ(state->getJobId(), KobString("job1"));
  EXPECT_EQ(state->getRepository(), KobString("repo"));
  EXPECT_EQ(state->getStateId().length(), 36u);

  // A second connection to a file that the state still holds open. In WAL mode SQLite lets it read
  // beside the writer, and it sees committed rows only.
  RawDb raw(path);
  ASSERT_TRUE(raw.ok());
  const std::vector<std::string> expected = {
      "<null>|version|1", "<null>|jobID|job1",       "<null>|stateID|" + state->getStateId().str(),
      "<null>|mode|1",    "<null>|description|desc", "<null>|repository|repo",
  };
  // Ordering by ID makes this a check of the order in which create inserted the rows, not just of
  // their presence.
  EXPECT_EQ(raw.rows("SELECT TYPE, KEY, VAL FROM wfs_priv ORDER BY ID"), expected);
  // SQLite stores WAL mode in the database file, so a fresh connection reports it without having
  // set it.
  EXPECT_EQ(raw.rows("SELECT journal_mode FROM pragma_journal_mode"), std::vector<std::string>{"wal"});
  // Every table and index is there.
  EXPECT_EQ(raw.rows("SELECT count(*) FROM sqlite_master WHERE type = 'table'"), std::vector<std::string>{"6"});
  // sqlite_master also lists the indexes SQLite makes by itself for UNIQUE and non-integer primary
  // key constraints. A schema change of that kind alters this count even without a CREATE INDEX.
  EXPECT_EQ(raw.rows("SELECT count(*) FROM sqlite_master WHERE type = 'index'"), std::vector<std::string>{"4"});
  deleteWorkflowState(state);
}

TEST_F(StateTest, CreateNamesTheFolderByTimeAndNameAndSetsSharedOutputPath) {
  WorkflowState* first = newState(WorkflowState::kModeFull, "myjob");
  WorkflowState* second = newState(WorkflowState::kModeFull, "myjob");
  const std::string folder1 = folderOf(first->getPath());
  const std::string folder2 = folderOf(second->getPath());
  // The time in the folder name goes down only to the minute and both jobs share a name, so two
  // creates in quick succession are normally kept apart by the random characters alone.
  EXPECT_NE(folder1, folder2);
  for (const std::string& folder : {folder1, folder2}) {
    EXPECT_EQ(fs::path(folder).parent_path(), fs::path(base_.path().str()));
    // The time stamp fills positions 0 to 13, with '-' at 8 and '.' at 11. "_myjob_" takes 14 to
    // 20 and the random part 21 to 28, which makes 15 + 6 + 8 = 29 characters. The size is
    // asserted before the indexing below, because substr(14, 7) throws on a name shorter than 14.
    const std::string name = fs::path(folder).filename().string();
    // "YYYYMMDD-HH.MM_myjob_" and eight random characters.
    ASSERT_EQ(name.size(), 15u + 6u + 8u) << name;
    EXPECT_EQ(name[8], '-');
    EXPECT_EQ(name[11], '.');
    EXPECT_EQ(name.substr(14, 7), "_myjob_");
    EXPECT_TRUE(fs::exists(folder + "/job1.wfs"));
  }
  // The option holds one path, so the later create replaces the folder that the first one had set.
  EXPECT_EQ(sharedOutputPath(), KobString(folder2));
  deleteWorkflowState(first);
  deleteWorkflowState(second);
}

TEST_F(StateTest, CreateKeepsSharedOutputPathWhenAsked) {
  // The path need not exist: the test only compares the text before and after a create whose keep
  // flag is true.
  kobGetConfigOptions("")->set("BASE/SHARED_OUTPUT_PATH", KobString("/elsewhere"));
  WorkflowState state;
  KobString error;
  ASSERT_EQ(state.create(KobString("job1"), KobString(""), base_.path(), KobString("n"), 0, KobString(), true, &error),
            0);
  EXPECT_EQ(sharedOutputPath(), KobString("/elsewhere"));
}

TEST_F(StateTest, CreateRefusesUnsafeNamesAndLeavesNothing) {
  // Both strings end up in a path, the job id as the file name and the name as part of the folder
  // name. Each case therefore spoils one of them and keeps the other valid, so a refusal can be
  // pinned on the spoiled one.
  struct Case {
    const char* jobId;
    const char* name;
  };
  const Case cases[] = {
      {"", "n"},     {"a/b", "n"},    {"..", "n"},    {".", "n"},    {"a\\b", "n"},
      {"a\nb", "n"}, {"job", "../x"}, {"job", "a/b"}, {"job", ".."}, {"job", "x\ty"},
  };
  // The base is one level inside a folder of the test's own, so that a name leading out of
  // the base would show there.
  const std::string base = base_.path().str() + "/base";
  fs::create_directories(base);
  for (const Case& c : cases) {
    WorkflowState state;
    KobString error;
    EXPECT_EQ(state.create(KobString(c.jobId), KobString(), KobString(base), KobString(c.name), 0, KobString(), false,
                           &error),
              1)
        << c.jobId << " / " << c.name;
    EXPECT_FALSE(error.isEmpty());
    EXPECT_TRUE(state.getPath().isNull());
  }
  WorkflowState nul;
  KobString error;
  // The string is built with an explicit length of 3. From a plain C string it would end at the
  // zero byte and become "a", which is a valid job id, and the refusal would not be tested.
  EXPECT_EQ(nul.create(KobString(std::string_view("a\0b", 3)), KobString(), KobString(base), KobString("n"), 0,
                       KobString(), false, &error),
            1);
  // Two levels are checked: nothing may be left inside the base, and nothing may have appeared
  // beside it.
  EXPECT_TRUE(TempFolder::entriesOf(base).empty());
  EXPECT_EQ(base_.entries(), std::vector<std::string>{"base"});
}

TEST_F(StateTest, CreateFailuresReportAndLeaveNoFolder) {
  {  // a base folder that is not there
    WorkflowState state;
    KobString error;
    // A missing base folder is an error and is not created on the way; the check for an empty
    // base_ at the end of the test covers this.
    EXPECT_EQ(state.create(KobString("job1"), KobString(), base_.path() + "/missing", KobString("n"), 0, KobString(),
                           false, &error),
              1);
    EXPECT_TRUE(error.startsWith("KOWF-1656:", true)) << error.c_str();
  }
  {  // a bad mode
    WorkflowState state;
    KobString error;
    EXPECT_EQ(state.create(KobString("job1"), KobString(), base_.path(), KobString("n"), 5, KobString(), false, &error),
              1);
  }
  {  // a job id too long for a file name: the folder is made, the database file is not
    WorkflowState state;
    KobString error;
    // With ".wfs" added, 300 characters exceed the 255 bytes that common Linux file systems allow
    // for a name. The characters themselves are valid, so the id passes the name check and the
    // failure comes only after the run folder exists.
    const std::string longId(300, 'j');
    EXPECT_EQ(state.create(KobString(longId), KobString(), base_.path(), KobString("n"), 0, KobString(), false, &error),
              1);
    EXPECT_FALSE(error.isEmpty());
    EXPECT_TRUE(state.getPath().isNull());
    EXPECT_EQ(state.getMode(), -1);
  }
  // Checked once for all three failures. For the long job id it means that create took back the
  // folder it had already made.
  EXPECT_TRUE(base_.entries().empty());
}

TEST_F(StateTest, CreateOrOpenTwiceIsRefused) {
  WorkflowState* state = newState();
  KobString error;
  EXPECT_EQ(state->create(KobString("job1"), KobString(), base_.path(), KobString("n"), 0, KobString(), false, &error),
            1);
  EXPECT_TRUE(error.startsWith("KOWF-1649:", true));
  // The text is cleared so that the next check can't pass on the message left by the refused
  // create.
  error.setNull();
  EXPECT_EQ(state->open(&error, state->getPath(), nullptr), 1);
  EXPECT_TRUE(error.startsWith("KOWF-1649:", true));
  // Still one run folder: the second create was refused before it made another.
  EXPECT_EQ(base_.entries().size(), 1u);
  deleteWorkflowState(state);
}

// A process killed while it creates state files leaves only whole ones under the state
// file's name: every listed file opens, and whatever else a kill left is deleted by path.
TEST_F(StateTest, AKillDuringCreateLeavesNoFileThatCannotBeLoaded) {
  // The seed changes from run to run and the trace prints it with a failure, so the same delays
  // can be used again. The exact moment of each kill still depends on scheduling.
  const unsigned seed = static_cast<unsigned>(::time(nullptr));
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::minstd_rand prng(seed);
  // A delay between 2 and about 22 milliseconds lets the kill fall into different steps of a
  // create, and into early as well as later rounds of the child's loop.
  std::uniform_int_distribution<int> delayUs(2000, 21999);
  for (int kill = 0; kill < 25; ++kill) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child loops until it is killed. It must not leave this loop, or a second process would
      // go on through the rest of the test and run the destructors of its copy of the fixture on
      // the shared folder.
      for (;;) {
        WorkflowState state;
        state.create(KobString("job1"), KobString(), base_.path(), KobString("k"), 0, KobString(), true, nullptr);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(prng)));
    ::kill(child, SIGKILL);
    int status = 0;
    // Waiting reaps the child and makes sure that it is gone before the next round and before the
    // folder is listed; a child still alive could change the files under the checks.
    ASSERT_EQ(waitpid(child, &status, 0), child);
  }
  std::vector<KobString> paths;
  std::vector<int64_t> times;
  KobString error;
  // The listing must hold only files that open. A file still being built has another name and is
  // left to the deletion loop below.
  ASSERT_EQ(findStateFiles(base_.path(), KobString("job1"), paths, times, &error), 0) << error.c_str();
  for (const KobString& path : paths) {
    WorkflowState opened;
    EXPECT_EQ(opened.open(&error, path, nullptr), 0) << path.c_str() << ": " << error.c_str();
  }
  // Every run folder goes when its state file is deleted, a leftover of a cut-off create too;
  // a kill before the file was begun leaves an empty folder.
  for (const std::string& name : base_.entries()) {
    const std::string folder = base_.path().str() + "/" + name;
    // An empty folder holds no file to delete by path, so it is passed over here and stays until
    // the fixture goes.
    if (TempFolder::entriesOf(folder).empty()) continue;
    // The path names the finished file even when only the unfinished one lies in the folder;
    // removeStateFileOf accepts that and clears the folder too.
    const std::string path = folder + "/job1.wfs";
    EXPECT_EQ(removeStateFileOf(KobString("job1"), KobString(path), &error), 0) << path << ": " << error.c_str();
    EXPECT_FALSE(fs::exists(folder)) << folder;
  }
}

// What a create cut off before it was whole left behind (also by builds that made the file
// in place): refused on open with a clear text, deleted by path with its folder.
TEST_F(StateTest, AHalfMadeStateFileIsRefusedOnOpenAndDeletedByPath) {
  // Each case describes one stage at which a create can stop. The flag listed tells whether
  // findStateFiles reports the leftover, which depends on the file's name and not on its contents.
  struct Case {
    const char* name;
    const char* file;  // the file left in the run folder
    const char* sql;   // made in it, or null for an empty file
    bool listed;
  };
  const Case cases[] = {
      {"an empty file", "job1.wfs", nullptr, true},
      {"a database without tables", "job1.wfs", "PRAGMA user_version = 1", true},
      {"the tables without their rows", "job1.wfs",
       "CREATE TABLE wfs_priv (ID INTEGER PRIMARY KEY, TIME INTEGER, TYPE INTEGER, KEY VARCHAR, VAL VARCHAR); "
       "CREATE TABLE wfs_keyval (ID INTEGER PRIMARY KEY)",
       true},
      {"a file still being built", "job1.wfs.part", "CREATE TABLE wfs_priv (ID INTEGER PRIMARY KEY)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder name has the form create uses. It is the same for all cases, which works because
    // each case ends by checking that the folder is gone.
    const std::string folder = base_.path().str() + "/20261219-10.00_run_abcdefgh";
    fs::create_directories(folder);
    const std::string left = folder + "/" + c.file;
    // This leaves a file of zero bytes, which SQLite accepts as an empty database. The SQL below
    // can therefore be run in it, and without SQL it stays the empty-file case.
    std::ofstream(left).close();
    if (c.sql) {
      SqliteDatabase* db = createSqliteDatabase(KobString(left), 0);
      ASSERT_NE(db, nullptr);
      EXPECT_TRUE(db->execute(KobString(c.sql), 0));
      db->close(false);
    }
    // The path is that of the finished file in each case. For the ".part" leftover nothing exists
    // under it, so open fails for a missing file and the text about an incomplete file is expected
    // only when listed is true.
    const KobString path(folder + "/job1.wfs");

    std::vector<KobString> paths;
    std::vector<int64_t> times;
    KobString error;
    ASSERT_EQ(findStateFiles(base_.path(), KobString("job1"), paths, times, &error), 0);
    EXPECT_EQ(paths.size(), c.listed ? 1u : 0u);

    WorkflowState opened;
    EXPECT_EQ(opened.open(&error, path, nullptr), 1);
    if (c.listed) {
      EXPECT_NE(error.find("is incomplete: its creation did not finish", 0), -1) << error.c_str();
    }
    // Another job's name does not delete it.
    EXPECT_EQ(removeStateFileOf(KobString("job2"), path, &error), 1);
    EXPECT_TRUE(fs::exists(left));
    EXPECT_EQ(removeStateFileOf(KobString("job1"), path, &error), 0) << error.c_str();
    EXPECT_TRUE(base_.entries().empty());
  }
}

// Deleting by path removes no state file that is whole: a damaged one and another job's stay.
TEST_F(StateTest, DeletingByPathLeavesWholeFilesItMustNotRemove) {
  WorkflowState* state = newState();
  const KobString path = state->getPath();
  deleteWorkflowState(state);
  KobString error;
  EXPECT_EQ(removeStateFileOf(KobString("job2"), path, &error), 1);
  EXPECT_TRUE(error.startsWith("KOWF-1654:", true)) << error.c_str();
  // The temporary RawDb closes its connection at the end of this statement, so the tampered row is
  // in the file and no other connection is open when the deletion is tried.
  RawDb(path).execute("UPDATE wfs_priv SET VAL = '2' WHERE KEY = 'version'");
  EXPECT_EQ(removeStateFileOf(KobString("job1"), path, &error), 1);
  EXPECT_TRUE(error.startsWith("KOWF-1651:", true)) << error.c_str();
  EXPECT_TRUE(fs::exists(path.str()));
  // Putting the version back and deleting with success shows that the version row alone caused the
  // refusal above.
  RawDb(path).execute("UPDATE wfs_priv SET VAL = '1' WHERE KEY = 'version'");
  EXPECT_EQ(removeStateFileOf(KobString("job1"), path, &error), 0) << error.c_str();
  EXPECT_TRUE(base_.entries().empty());
}

// ---- open

TEST_F(StateTest, OpenReadsBackWhatCreateWrote) {
  WorkflowState* created = newState(WorkflowState::kModeStats);
  const KobString path = created->getPath();
  const KobString stateId = created->getStateId();
  // The creating object goes first, so the values compared below can only come from the file.
  deleteWorkflowState(created);

  WorkflowState opened;
  KobString error;
  const KobString expected("job1");
  ASSERT_EQ(opened.open(&error, path, &expected), 0) << error.c_str();
  EXPECT_EQ(opened.getMode(), WorkflowState::kModeStats);
  EXPECT_EQ(opened.getPath(), path);
  EXPECT_EQ(opened.getStateId(), stateId);
  EXPECT_EQ(opened.getRepository(), KobString("repo"));
  EXPECT_EQ(opened.getJobId(), expected);

  // Without an expected id any job's file opens, and the job id is not taken.
  WorkflowState anyJob;
  ASSERT_EQ(anyJob.open(&error, path, nullptr), 0) << error.c_str();
  EXPECT_TRUE(anyJob.getJobId().isNull());
  EXPECT_EQ(anyJob.getStateId(), stateId);
}

TEST_F(StateTest, OpenChecksThePrivateRows) {
  // The SQL in tamper damages one row or the table of a good file; message is the start of the
  // error text that open must then give. expectJob passes an expected job id, without which open
  // does not look at the jobID row. The 'JOB1' case shows that this comparison respects case,
  // unlike the file name comparison in findStateFiles.
  struct Case {
    const char* tamper;
    bool expectJob;
    const char* message;
  };
  const Case cases[] = {
      {"UPDATE wfs_priv SET VAL = '2' WHERE KEY = 'version'", false, "KOWF-1651: "},
      {"DELETE FROM wfs_priv WHERE KEY = 'version'", false, "KOWF-1650:"},
      {"UPDATE wfs_priv SET VAL = '3' WHERE KEY = 'mode'", false, "KOWF-1652:"},
      {"UPDATE wfs_priv SET VAL = 'x' WHERE KEY = 'mode'", false, "KOWF-1652:"},
      {"DELETE FROM wfs_priv WHERE KEY = 'mode'", false, "KOWF-1662:"},
      {"DELETE FROM wfs_priv WHERE KEY = 'jobID'", true, "KOWF-512:"},
      {"UPDATE wfs_priv SET VAL = 'JOB1' WHERE KEY = 'jobID'", true, "KOWF-1654:"},
      {"DELETE FROM wfs_priv WHERE KEY = 'stateID'", false, "KOWF-1655:"},
      {"DELETE FROM wfs_priv WHERE KEY = 'repository'", false, "KOWF-506:"},
      {"DROP TABLE wfs_priv", false, ""},
  };
  for (const Case& c : cases) {
    // A new file for each case keeps the damage from adding up, so each message belongs to a
    // single change.
    WorkflowState* created = newState(WorkflowState::kModeStats);
    const KobString path = created->getPath();
    deleteWorkflowState(created);
    {
      // The inner block closes this connection before the state object opens the file.
      RawDb raw(path);
      ASSERT_TRUE(raw.execute(c.tamper)) << c.tamper;
    }
    WorkflowState opened;
    KobString error;
    const KobString expected("job1");
    EXPECT_EQ(opened.open(&error, path, c.expectJob ? &expected : nullptr), 1) << c.tamper;
    EXPECT_TRUE(error.startsWith(c.message, true)) << c.tamper << ": " << error.c_str();
    EXPECT_FALSE(error.isEmpty()) << c.tamper;
    // A failed open puts the object back to its unloaded state, with mode -1 and a null path, even
    // if some rows had been read by then.
    EXPECT_EQ(opened.getMode(), -1);
    EXPECT_TRUE(opened.getPath().isNull());
    // Not loaded: a second open is not refused as "already open".
    error.setNull();
    EXPECT_EQ(opened.open(&error, path, c.expectJob ? &expected : nullptr), 1);
    EXPECT_FALSE(error.startsWith("KOWF-1649", true));
  }
  // Version 2 names the value read.
  WorkflowState* created = newState();
  const KobString path = created->getPath();
  deleteWorkflowState(created);
  RawDb(path).execute("UPDATE wfs_priv SET VAL = '2' WHERE KEY = 'version'");
  WorkflowState opened;
  KobString error;
  opened.open(&error, path, nullptr);
  // The search starts at index 10, right after the ten characters of "KOWF-1651:", so that only
  // the text after the code can match.
  EXPECT_NE(error.find("2", 10), -1) << error.c_str();
}

TEST_F(StateTest, OpenOfAMissingOrForeignFileFails) {
  WorkflowState missing;
  KobString error;
  EXPECT_EQ(missing.open(&error, base_.path() + "/none.wfs", nullptr), 1);
  EXPECT_FALSE(error.isEmpty());
  // SQLite by default creates a database that it is asked to open. An empty folder shows that open
  // doesn't let this happen for a missing state file.
  EXPECT_TRUE(base_.entries().empty());

  // The temporary stream is closed at the end of the statement, so the text is on disk before open
  // reads it.
  std::ofstream(base_.path().str() + "/junk.wfs") << "this is not a database, not at all, no";
  WorkflowState junk;
  error.setNull();
  EXPECT_EQ(junk.open(&error, base_.path() + "/junk.wfs", nullptr), 1);
  EXPECT_FALSE(error.isEmpty());
}

// ---- recording and Batch

TEST_F(StateTest, SuspendCountsAndNeverGoesBelowZero) {
  WorkflowState* state = newState();
  EXPECT_FALSE(state->isRecordingSuspended());
  // A resume with nothing suspended must leave the count at 0. Were it to become -1, the two
  // suspends would bring it to 1 and the next resume to 0, and the check for a suspended state
  // would fail.
  state->resumeRecording();
  state->suspendRecording();
  state->suspendRecording();
  state->resumeRecording();
  EXPECT_TRUE(state->isRecordingSuspended());
  state->resumeRecording();
  EXPECT_FALSE(state->isRecordingSuspended());
  deleteWorkflowState(state);
}

TEST_F(StateTest, BatchHoldsTheLockAndNests) {
  WorkflowState* state = newState();
  std::atomic<bool> taken{false};
  // Declared outside the block because the thread can be joined only after the outer Batch has
  // ended. Joining it inside would hang: the thread waits for the lock that the Batch holds.
  std::thread other;
  {
    WorkflowState::Batch outer(state);
    {
      WorkflowState::Batch inner(state);  // same thread: joins the outer one
    }
    other = std::thread([&] {
      KoLockGuard guard(state->getLock());
      taken = true;
    });
    // The pause gives the thread time to reach the lock. If the end of the inner Batch had
    // released it, taken would now be true.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(taken.load());
  }
  other.join();
  EXPECT_TRUE(taken.load());
  // A Batch on an object that is not loaded guards nothing and does no harm.
  WorkflowState empty;
  { WorkflowState::Batch nothing(&empty); }
  deleteWorkflowState(state);
}

TEST_F(StateTest, BatchWritesItsRowsInOneTransaction) {
  WorkflowState* state = newState();
  RawDb raw(state->getPath());
  {
    // Both writes join the transaction of this Batch, which commits when the block ends. Until
    // then raw reads 0 rows, as SQLite shows uncommitted rows only to the connection that wrote
    // them.
    WorkflowState::Batch batch(state);
    KobString error;
    ASSERT_EQ(
        state->putKey(&error, KobString("[ROOT]"), KobString("N"), 1, KobString("k"), KobString("v"), 0, 0, false), 0)
        << error.c_str();
    ASSERT_EQ(
        state->putKey(&error, KobString("[ROOT]"), KobString("N"), 1, KobString("k2"), KobString("v"), 0, 0, false), 0);
    // Another connection sees nothing before the batch ends.
    EXPECT_EQ(raw.rows("SELECT count(*) FROM wfs_keyval"), std::vector<std::string>{"0"});
  }
  EXPECT_EQ(raw.rows("SELECT count(*) FROM wfs_keyval"), std::vector<std::string>{"2"});
  deleteWorkflowState(state);
}

// A file made for a run (syncLater) stays closed after its rename: job-level values wait
// for its first use, which opens it, begins the group asked for meanwhile and writes them
// first; removing a file never opened again deletes it all the same.
TEST_F(StateTest, AFileMadeToSyncLaterOpensAtItsFirstUseWithTheValuesThatWaited) {
  for (const bool removeUnopened : {false, true}) {
    SCOPED_TRACE(removeUnopened ? "removed before any use" : "used");
    auto* state = new WorkflowState();
    KobString error;
    // The additional argument after the error pointer asks for the late opening. The other calls
    // of create in these tests leave it out.
    ASSERT_EQ(state->create(KobString("job1"), KobString("desc"), base_.path(), KobString("run"), 0, KobString(), false,
                            &error, true),
              0)
        << error.c_str();
    const std::string path = state->getPath().str();
    EXPECT_TRUE(fs::exists(path));
    state->openGroup();
    ASSERT_EQ(
        state->putJobVar(&error, KobString("[ROOT]"), KobString("job1"), KobString("__WFS_STATE__"), KobString("1"), 0),
        0);
    // SQLite keeps a "-wal" file beside a WAL database in use. Its absence shows that neither
    // openGroup nor putJobVar opened the database.
    EXPECT_FALSE(fs::exists(path + "-wal")) << "opened before its first use";
    if (removeUnopened) {
      // The folder is noted before the removal because remove clears the path of the object.
      const std::string folder = folderOf(state->getPath());
      EXPECT_EQ(state->remove(&error), 0) << error.c_str();
      EXPECT_FALSE(fs::exists(folder));
      deleteWorkflowState(state);
      continue;
    }
    // This connection is opened only after the check for the "-wal" file, since reading a WAL
    // database can create that file by itself.
    RawDb raw{KobString(path)};
    EXPECT_EQ(raw.rows("SELECT count(*) FROM wfs_jobvars"), std::vector<std::string>{"0"});
    // Before this call raw finds no row, as the value is still waiting in the object; after it the
    // row is committed and raw can read it.
    ASSERT_TRUE(state->flushGroup(false, &error)) << error.c_str();
    EXPECT_EQ(raw.rows("SELECT VAL FROM wfs_jobvars WHERE KEY = '__WFS_STATE__'"), std::vector<std::string>{"1"});
    KobString value;
    EXPECT_EQ(state->getJobVar(&error, KobString("[ROOT]"), KobString("__WFS_STATE__"), value, nullptr), 0);
    EXPECT_EQ(value, KobString("1"));
    deleteWorkflowState(state);
  }
}

// A COMMIT that fails once is tried again; one that keeps failing loses the rows and tells
// why: the group commit's result and text, the Batch's text in the state's error.
int commitFailuresLeft = 0;
// Fails as often as the count says and then hands over to the real commit. With a count of 1 the
// first call fails and the second commits; with 2 both tries fail. A failing call leaves the
// database alone, so the transaction is still open for the second try.
bool commitFailing(SqliteDatabase* database, KobString* error) {
  if (commitFailuresLeft-- > 0) {
    *error = KobString("disk I/O error (made by the test)");
    return false;
  }
  return WorkflowState::commitDatabase(database, error);
}

TEST_F(StateTest, AFailedCommitIsTriedOnceMoreThenRolledBack) {
  struct Case {
    bool group;  // else a Batch
    int failures;
    bool kept;
  };
  // One failure is made good by the second try and two use up both tries, so the rows are kept for
  // 1 and lost for 2, in a group as well as in a Batch.
  const Case cases[] = {{true, 1, true}, {true, 2, false}, {false, 1, true}, {false, 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.group ? "group" : "batch") + " failing " + std::to_string(c.failures));
    WorkflowState* state = newState();
    // Installed only after newState, so the file is created with the real commit and the failures
    // fall on the write under test.
    state->commitTransaction = &commitFailing;
    commitFailuresLeft = c.failures;
    KobString error;
    // putKey returns 0 even in the cases that lose the row: inside a group or Batch it doesn't
    // commit, so the failure shows only at the end.
    auto write = [&] {
      EXPECT_EQ(
          state->putKey(&error, KobString("[ROOT]"), KobString("N"), 1, KobString("k"), KobString("v"), 0, 0, false),
          0);
    };
    if (c.group) {
      state->openGroup();
      write();
      // The group commit reports through its result and the error argument, so both can be checked
      // at the call.
      EXPECT_EQ(state->flushGroup(false, &error), c.kept);
      if (!c.kept) {
        EXPECT_EQ(error.str(), "disk I/O error (made by the test)");
      }
    } else {
      {
        // A Batch commits in its destructor, which can't return a result. This is why its failure
        // text is read from the state afterwards.
        WorkflowState::Batch batch(state);
        write();
      }
      if (!c.kept) {
        EXPECT_EQ(state->getErrorText().str(), "disk I/O error (made by the test)");
      }
    }
    // The rows are counted through a new connection, so the count tells what was committed and not
    // what the state object believes.
    EXPECT_EQ(RawDb(state->getPath()).rows("SELECT count(*) FROM wfs_keyval"),
              std::vector<std::string>{c.kept ? "1" : "0"});
    deleteWorkflowState(state);
  }
}

// ---- clone

class CloneTest : public StateTest {
 protected:
  // A FULL source with a pointer, an event, job-level variables (one a table) and node
  // values over two runs of one instance.
  WorkflowState* richSource(int mode = WorkflowState::kModeFull) {
    WorkflowState* state = newState(mode, "src");
    KobString error;
    const KobString root("[ROOT]");
    // The last three numbers differ, so a clone that swapped two columns would be noticed; 2 and 3
    // come back as moveType and childMoveType.
    EXPECT_EQ(state->addExecPtr(&error, root, KobString("A"), 1, KobString(""), 0, 1, 2, 3), 0) << error.c_str();
    // The event id is larger than 4294967295, the highest unsigned 32-bit value, so a copy through
    // a narrower integer would change it.
    EXPECT_EQ(state->addEvent(&error, root, KobString("A"), 1, KobString("T"), KobString("ev"), KobString("d"),
                              int64_t{5000000000}),
              0);
    EXPECT_EQ(state->putJobVar(&error, root, KobString("job1"), KobString("__WFS_JOB__"), KobString("<job/>"), 0), 0);
    EXPECT_EQ(state->putKey(&error, root, KobString("A"), 1, KobString("x"), KobString("run1"), 0, 0, false), 0);
    // Completing an instance writes a "_CStamp_" row that closes the run. Its value is the number
    // of the run and its VTYPE the success flag, so the two runs here end with 1|1 and 2|0.
    EXPECT_EQ(state->setComplete(&error, root, KobString("A"), 1, true), 0);
    EXPECT_EQ(state->putKey(&error, root, KobString("A"), 1, KobString("x"), KobString("run2"), 0, 0, true), 0);
    EXPECT_EQ(state->setComplete(&error, root, KobString("A"), 1, false), 0);
    return state;
  }

  // The manager is tied to the state's id and folder, as table files are named from the state id,
  // the table name and ".kwt". The caller must release it.
  KoWorkTableManager* managerOf(WorkflowState* state) {
    KobString error;
    KoWorkTableManager* manager = kowtCreateManager(state->getStateId(), kobParsePath(state->getPath()), &error);
    EXPECT_NE(manager, nullptr) << error.c_str();
    return manager;
  }
};

TEST_F(CloneTest, FullIntoLastKeepsTheLatestRunAndEveryOtherRow) {
  WorkflowState* source = richSource();
  // Set after the source is made, because creating the source overwrites the option. The clone
  // must leave this value as it is.
  kobGetConfigOptions("")->set("BASE/SHARED_OUTPUT_PATH", KobString("/kept"));
  KobString error;
  WorkflowState* clone = source->cloneState(base_.path(), KobString("copy"), KobString("cd"), WorkflowState::kModeLast,
                                            KobString("repo2"), &error);
  ASSERT_NE(clone, nullptr) << error.c_str();
  EXPECT_EQ(sharedOutputPath(), KobString("/kept"));
  EXPECT_NE(folderOf(clone->getPath()), folderOf(source->getPath()));
  EXPECT_NE(fs::path(folderOf(clone->getPath())).filename().string().find("_copy_"), std::string::npos);
  EXPECT_EQ(clone->getMode(), WorkflowState::kModeLast);
  EXPECT_EQ(clone->getRepository(), KobString("repo2"));
  EXPECT_EQ(clone->getJobId(), KobString("job1"));
  // The clone has its own id, so managers and table files of the two runs stay apart.
  EXPECT_NE(clone->getStateId(), source->getStateId());

  std::vector<StateExecPtrRow> pointers;
  ASSERT_EQ(clone->loadExecPtrs(KobString("[ROOT]"), pointers), 0);
  ASSERT_EQ(pointers.size(), 1u);
  EXPECT_EQ(pointers[0].nodeName, KobString("A"));
  EXPECT_EQ(pointers[0].moveType, 2);
  EXPECT_EQ(pointers[0].childMoveType, 3);

  std::vector<StateEventRow> events;
  ASSERT_EQ(clone->loadEvents(KobString("[ROOT]"), events), 0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].eventId, int64_t{5000000000});

  KobString document;
  ASSERT_EQ(clone->getJobVar(&error, KobString("[ROOT]"), KobString("__WFS_JOB__"), document, nullptr), 0);
  EXPECT_EQ(document, KobString("<job/>"));

  std::vector<StateKeyRow> keys;
  int stamp = 0;
  // The completion stamp is a row of the same table but is not returned among the keys, so a
  // single value is expected.
  ASSERT_EQ(clone->loadNodeKeys(KobString("[ROOT]"), KobString("A"), 1, keys, stamp), 0);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].value, KobString("run2"));
  EXPECT_EQ(keys[0].metric, 1);
  // The source has four rows, two values each followed by a stamp. The copy skips the first pair
  // and renumbers the stamp of the second from 2 to 1, keeping its flag 0.
  RawDb raw(clone->getPath());
  // Only the latest run stays, closed by one stamp numbered 1 with its failure flag.
  EXPECT_EQ(raw.rows("SELECT KEY, VAL, VTYPE FROM wfs_keyval ORDER BY ID"),
            (std::vector<std::string>{"x|run2|0", "_CStamp_|1|0"}));
  deleteWorkflowState(clone);

  // FULL into FULL keeps both runs with their stamps.
  clone =
      source->cloneState(base_.path(), KobString("copy"), KobString(), WorkflowState::kModeFull, KobString(), &error);
  ASSERT_NE(clone, nullptr) << error.c_str();
  EXPECT_EQ(RawDb(clone->getPath()).rows("SELECT KEY, VAL, VTYPE FROM wfs_keyval ORDER BY ID"),
            (std::vector<std::string>{"x|run1|0", "_CStamp_|1|1", "x|run2|0", "_CStamp_|2|0"}));
  deleteWorkflowState(clone);
  deleteWorkflowState(source);
}

TEST_F(CloneTest, ModeRulesAndMissingSource) {
  KobString error;
  WorkflowState* stats = newState(WorkflowState::kModeStats);
  // Cloning a STATS source into FULL is refused, while STATS into STATS below is allowed.
  EXPECT_EQ(stats->cloneState(base_.path(), KobString("c"), KobString(), WorkflowState::kModeFull, KobString(), &error),
            nullptr);
  EXPECT_TRUE(error.startsWith("KOWF-1657:", true)) << error.c_str();
  WorkflowState* statsClone =
      stats->cloneState(base_.path(), KobString("c"), KobString(), WorkflowState::kModeStats, KobString(), &error);
  EXPECT_NE(statsClone, nullptr) << error.c_str();
  deleteWorkflowState(statsClone);

  WorkflowState* full = newState();
  // 5 lies outside the modes, and -1 is what getMode returns for an object that isn't loaded.
  for (int bad : {5, -1}) {
    EXPECT_EQ(full->cloneState(base_.path(), KobString("c"), KobString(), bad, KobString(), &error), nullptr);
    EXPECT_EQ(error, KobString("State mode mismatch"));
  }
  EXPECT_EQ(full->cloneState(base_.path(), KobString("../c"), KobString(), 0, KobString(), &error), nullptr);
  EXPECT_FALSE(error.isEmpty());

  WorkflowState empty;
  EXPECT_EQ(empty.cloneState(base_.path(), KobString("c"), KobString(), 0, KobString(), &error), nullptr);
  EXPECT_EQ(error, KobString("State file not loaded"));

  // A null error pointer makes cloneState return null and raise one assertion, without stopping
  // the process. The count is compared with its earlier value because other tests in the same
  // process may have raised it.
  const int asserts = kobAssertCount();
  EXPECT_EQ(full->cloneState(base_.path(), KobString("c"), KobString(), 0, KobString(), nullptr), nullptr);
  EXPECT_EQ(kobAssertCount(), asserts + 1);
  EXPECT_EQ(base_.entries().size(), 3u);  // the two sources and the STATS clone
  deleteWorkflowState(full);
  deleteWorkflowState(stats);
}

TEST_F(CloneTest, CopiesTableValuesIntoTheNewFolder) {
  WorkflowState* source = newState();
  KoWorkTableManager* sourceTables = managerOf(source);
  const KobString jobTable = makeTable(sourceTables, {"r1", "r2"});
  const KobString nodeTable = makeTable(sourceTables, {"n1"});
  KobString error;
  const KobString root("[ROOT]");
  // Table values occur in two forms, and both are cloned here: a full "kowt:" reference with a
  // query part, and the bare table name stored for the node value below.
  const KobString uri = KobString("kowt:") + jobTable + "?T=C&$rows=0,1";
  ASSERT_EQ(source->putJobVar(&error, root, KobString("job1"), KobString("TV"), uri, 1), 0);
  // An empty value of table type names no table. The clone must carry it over as it is and not
  // fail on looking it up.
  ASSERT_EQ(source->putJobVar(&error, root, KobString("job1"), KobString("EMPTY"), KobString(""), 1), 0);
  ASSERT_EQ(source->putKey(&error, root, KobString("A"), 1, KobString("nt"), nodeTable, 1, 1, false), 0);
  // A resolved input of table type names a table that is not the node's: it is not copied.
  ASSERT_EQ(source->putKey(&error, root, KobString("A"), 1, KobString("in"), KobString("WTnotcopied"), 1, 2, false), 0);

  WorkflowState* clone = source->cloneState(base_.path(), KobString("copy"), KobString(), 0, KobString(), &error);
  ASSERT_NE(clone, nullptr) << error.c_str();
  KoWorkTableManager* cloneTables = managerOf(clone);

  KobString copiedUri;
  ASSERT_EQ(clone->getJobVar(&error, root, KobString("TV"), copiedUri, nullptr), 0);
  ASSERT_TRUE(copiedUri.startsWith("kowt:WT", true)) << copiedUri.c_str();
  EXPECT_NE(copiedUri, uri);
  EXPECT_TRUE(copiedUri.endsWith("?T=C&$rows=0,1", true)) << copiedUri.c_str();
  // The copy is whole, in the clone's folder; the reference keeps its mapping and range.
  KobString copiedName = copiedUri.substr(5, copiedUri.find("?") - 5);
  EXPECT_EQ(tableRows(cloneTables, copiedName), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(tableRows(cloneTables, copiedUri), (std::vector<std::string>{"r1"}));
  EXPECT_TRUE(
      fs::exists(folderOf(clone->getPath()) + "/" + clone->getStateId().str() + "." + copiedName.str() + ".kwt"));

  KobString emptyValue;
  ASSERT_EQ(clone->getJobVar(&error, root, KobString("EMPTY"), emptyValue, nullptr), 0);
  EXPECT_EQ(emptyValue, KobString(""));

  std::vector<StateKeyRow> keys;
  int stamp = 0;
  ASSERT_EQ(clone->loadNodeKeys(root, KobString("A"), 1, keys, stamp), 0);
  // Both node values arrive, but only the first has a new table name. The second refers to no
  // existing table, so an attempt to copy it would have made the whole clone fail.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_NE(keys[0].value, nodeTable);
  EXPECT_EQ(tableRows(cloneTables, keys[0].value), std::vector<std::string>{"n1"});
  EXPECT_EQ(keys[1].value, KobString("WTnotcopied"));

  cloneTables->release();
  sourceTables->release();
  deleteWorkflowState(clone);
  deleteWorkflowState(source);
}

TEST_F(CloneTest, AFailedCopyLeavesNoFolder) {
  // The first value isn't a work table reference at all; the second looks like a table name but no
  // such table exists. The copy thus fails once on the form of the value and once on opening the
  // table.
  const char* values[] = {"http://host/table", "WTmissingtable"};
  for (const char* value : values) {
    WorkflowState* source = newState();
    KobString error;
    ASSERT_EQ(source->putJobVar(&error, KobString("[ROOT]"), KobString("job1"), KobString("TV"), KobString(value), 1),
              0);
    ASSERT_EQ(source->addExecPtr(&error, KobString("[ROOT]"), KobString("A"), 1, KobString(""), 0, 1, 0, 0), 0);
    // The list already holds the source's folder, so comparing with it afterwards shows that the
    // clone's folder was taken back and the source's left alone.
    const std::vector<std::string> before = base_.entries();
    EXPECT_EQ(source->cloneState(base_.path(), KobString("copy"), KobString(), 0, KobString(), &error), nullptr);
    if (std::string(value).rfind("http", 0) == 0) {
      EXPECT_EQ(error, KobString("URI in not a worktable definition"));
    } else {
      EXPECT_FALSE(error.isEmpty());
    }
    EXPECT_EQ(base_.entries(), before) << value;
    KobString removeError;
    // The source must still be usable after the failed clone. Removing it also clears its folder
    // before the next round.
    EXPECT_EQ(source->remove(&removeError), 0) << removeError.c_str();
    deleteWorkflowState(source);
  }
}

// ---- destroy and remove

TEST_F(StateTest, DestroyDropsTablesOnlyInStatsMode) {
  // The same steps run in both modes: only in STATS mode does deleting the object drop the tables
  // its rows name. The state file itself remains in both.
  for (int mode : {WorkflowState::kModeFull, WorkflowState::kModeStats}) {
    WorkflowState* state = newState(mode);
    KoWorkTableManager* manager = kowtCreateManager(state->getStateId(), kobParsePath(state->getPath()), nullptr);
    ASSERT_NE(manager, nullptr);
    const KobString table = makeTable(manager, {"a"});
    KobString error;
    ASSERT_EQ(state->putJobVar(&error, KobString("[ROOT]"), KobString("job1"), KobString("TV"),
                               KobString("kowt:") + table, 1),
              0);
    // This path and the one below are built before the object is deleted, since they need its id
    // and path.
    const std::string file = folderOf(state->getPath()) + "/" + state->getStateId().str() + "." + table.str() + ".kwt";
    const KobString path = state->getPath();
    deleteWorkflowState(state);
    EXPECT_EQ(fs::exists(file), mode != WorkflowState::kModeStats) << mode;
    EXPECT_TRUE(fs::exists(path.str()));
    manager->release();
  }
}

TEST_F(StateTest, AFailedOpenDropsNothingInStatsMode) {
  WorkflowState* state = newState(WorkflowState::kModeStats);
  KoWorkTableManager* manager = kowtCreateManager(state->getStateId(), kobParsePath(state->getPath()), nullptr);
  const KobString table = makeTable(manager, {"a"});
  manager->release();
  KobString error;
  ASSERT_EQ(state->putJobVar(&error, KobString("[ROOT]"), KobString("job1"), KobString("TV"), table, 1), 0);
  const std::string file = folderOf(state->getPath()) + "/" + state->getStateId().str() + "." + table.str() + ".kwt";
  const KobString path = state->getPath();
  // Written rows reach the file before another connection opens it.
  WorkflowState* other = new WorkflowState();
  const KobString wrongJob("job2");
  EXPECT_EQ(other->open(&error, path, &wrongJob), 1);
  EXPECT_TRUE(error.startsWith("KOWF-1654:", true));
  deleteWorkflowState(other);
  EXPECT_TRUE(fs::exists(file));
  // The owner of the file drops them.
  deleteWorkflowState(state);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(StateTest, RemoveOfAnObjectNeverLoadedFails) {
  WorkflowState state;
  KobString error;
  EXPECT_EQ(state.remove(&error), 1);
  EXPECT_EQ(error, KobString("WorkFlow State was not initialized"));
}

TEST_F(StateTest, RemoveDeletesTheRunFolder) {
  WorkflowState* state = newState();
  KoWorkTableManager* manager = kowtCreateManager(state->getStateId(), kobParsePath(state->getPath()), nullptr);
  const KobString recorded = makeTable(manager, {"a"});
  makeTable(manager, {"b"});  // a table of the run that no row names
  manager->release();
  KobString error;
  ASSERT_EQ(state->putKey(&error, KobString("[ROOT]"), KobString("A"), 1, KobString("t"), recorded, 1, 0, false), 0);
  // Taken before the removal, after which getPath returns null.
  const std::string folder = folderOf(state->getPath());
  EXPECT_EQ(state->remove(&error), 0) << error.c_str();
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(state->getPath().isNull());
  EXPECT_EQ(state->getMode(), -1);
  EXPECT_TRUE(state->getStateId().isNull());
  // After a successful remove the object counts as never loaded, so a second remove fails. The
  // object itself still has to be deleted.
  EXPECT_EQ(state->remove(&error), 1);
  deleteWorkflowState(state);
}

TEST_F(StateTest, RemoveLeavesFilesThatAreNotTheRunsOwn) {
  WorkflowState* state = newState();
  const std::string folder = folderOf(state->getPath());
  KoWorkTableManager* own = kowtCreateManager(state->getStateId(), KobString(folder), nullptr);
  // A second manager in the same folder with another id. Its files begin with "other-run." instead
  // of the state id, and this prefix, not the rows, decides which tables belong to the run.
  KoWorkTableManager* foreign = kowtCreateManager(KobString("other-run"), KobString(folder), nullptr);
  ASSERT_NE(own, nullptr);
  ASSERT_NE(foreign, nullptr);
  const KobString ownTable = makeTable(own, {"a"});
  const KobString foreignTable = makeTable(foreign, {"b"});
  KobString error;
  // A row naming the foreign table does not make it the run's.
  ASSERT_EQ(state->putJobVar(&error, KobString("[ROOT]"), KobString("job1"), KobString("F"), foreignTable, 1), 0);
  ASSERT_EQ(state->putJobVar(&error, KobString("[ROOT]"), KobString("job1"), KobString("O"), ownTable, 1), 0);
  std::ofstream(folder + "/notes.txt") << "keep me";
  std::ofstream(folder + "/job2.wfs") << "another job's state";

  EXPECT_EQ(state->remove(&error), 0) << error.c_str();
  // The state file and the run's own table are gone. The folder stays because these three files
  // are left in it.
  EXPECT_EQ(TempFolder::entriesOf(folder),
            (std::vector<std::string>{"job2.wfs", "notes.txt", "other-run." + foreignTable.str() + ".kwt"}));
  EXPECT_EQ(tableRows(foreign, foreignTable), std::vector<std::string>{"b"});
  own->release();
  foreign->release();
  deleteWorkflowState(state);
}

// ---- listing

TEST_F(StateTest, FindStateFilesListsTheJobsFilesOneLevelDown) {
  WorkflowState* first = newState();
  WorkflowState* second = newState();
  WorkflowState other;
  KobString error;
  ASSERT_EQ(other.create(KobString("job2"), KobString(), base_.path(), KobString("run"), 0, KobString(), false, &error),
            0);
  // Both decoys have the right file name, so only their depth can keep them out of the result.
  std::ofstream(base_.path().str() + "/job1.wfs") << "decoy at the top";
  fs::create_directories(base_.path().str() + "/deep/inner");
  std::ofstream(base_.path().str() + "/deep/inner/job1.wfs") << "decoy two levels down";

  std::vector<KobString> paths;
  std::vector<int64_t> times;
  ASSERT_EQ(findStateFiles(base_.path(), KobString("job1"), paths, times, &error), 0) << error.c_str();
  std::vector<KobString> expected = {first->getPath(), second->getPath()};
  // The result is ordered by path. The order of creation doesn't predict this, as folders made in
  // the same minute differ only in their random part.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(paths, expected);
  ASSERT_EQ(times.size(), 2u);
  EXPECT_GT(times[0], 0);

  // The file name compares without case.
  paths.clear();
  times.clear();
  ASSERT_EQ(findStateFiles(base_.path(), KobString("JOB2"), paths, times, &error), 0);
  EXPECT_EQ(paths, std::vector<KobString>{other.getPath()});

  paths.clear();
  // A missing base folder is reported as an error and not as an empty list.
  EXPECT_EQ(findStateFiles(base_.path() + "/missing", KobString("job1"), paths, times, &error), 1);
  EXPECT_FALSE(error.isEmpty());
  deleteWorkflowState(first);
  deleteWorkflowState(second);
}

TEST(StatePathComponent, Table) {
  struct Case {
    // A string_view carries its length, so the case with a zero byte in the middle reaches the
    // function as three characters.
    std::string_view text;
    bool safe;
  };
  const Case cases[] = {
      {"job1", true}, {"a.b", true},  {"...", true},   {"My Job", true}, {"", false},     {".", false},
      {"..", false},  {"a/b", false}, {"a\\b", false}, {"a\x01", false}, {"\x7f", false}, {{"a\0b", 3}, false},
  };
  // Only the exact names "." and ".." are refused for their dots, so "..." and "a.b" pass. A space
  // is allowed, while separators of both kinds and control characters, 0x7f included, are not.
  for (const Case& c : cases) EXPECT_EQ(isSafePathComponent(KobString(c.text)), c.safe) << c.text;
}

}  // namespace
