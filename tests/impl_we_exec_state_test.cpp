// Runs that record into a state file: the folder and file a run makes, the rows its
// execution, contexts and nodes write in each mode, a second run, cloning, listing and
// deleting through the engine and the job, names that cannot be path components, and
// loading a job from its file.
#include "impl_we_exec.h"

#include <gtest/gtest.h>

#include <kolite.h>
#include <kotrace/testing.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <kowf/we_jobnode_defval.h>

#include "fake_node_fixture.h"
#include "impl_we_execnode.h"
#include "wf_state.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kJobId = StateJobTest::kStateJobId;

// A node named HOLD waits at the gate, so that a test can look at the file while the run
// stands on it.
Gate* hold = nullptr;

// Sets a public variable and a checkpointed private one, then completes.
class FakeNode final : public FakeNodeBase<FakeNode> {
 public:
  void execute() override {
    const std::string name = setStateVariables(node);
    if (name == "HOLD") hold->arriveAndWait();
    const bool success = name != "FAIL";
    if (!success) node->setErrorMessage(KobString("boom"));
    node->setCompletion(success, 0);
  }
};

using Rows = std::vector<std::vector<std::string>>;

// Every row of sql, as texts of its first `columns` columns, through a connection of its own.
Rows query(const std::string& path, const std::string& sql, int columns) {
  Rows rows;
  SqliteDatabase* db = openSqliteDatabase(KobString(path));
  if (!db) {
    ADD_FAILURE() << "cannot open " << path;
    return rows;
  }
  SqliteResultSet* result = db->queryBuffered(KobString(sql));
  if (!result) {
    KobString error;
    db->getLastError(error);
    ADD_FAILURE() << sql << ": " << error.str();
  } else {
    while (result->next() == 1) {
      std::vector<std::string> row;
      for (int c = 0; c < columns; ++c) {
        KobString cell;
        result->getString(cell, c);
        row.push_back(cell.isNull() ? "<null>" : cell.str());
      }
      rows.push_back(row);
    }
    delete result;
  }
  db->close(false);
  return rows;
}

std::string one(const std::string& path, const std::string& sql) {
  const Rows rows = query(path, sql, 1);
  return rows.size() == 1 ? rows[0][0] : "<" + std::to_string(rows.size()) + " rows>";
}

// The rows of sql once they equal expected, or what they were after a few seconds: while a
// run goes on, its rows reach the file within about a second (group commit).
Rows eventually(const std::string& path, const std::string& sql, int columns, const Rows& expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    Rows rows = query(path, sql, columns);
    if (rows == expected || std::chrono::steady_clock::now() > deadline) return rows;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<fs::path> subFolders(const fs::path& base) {
  std::vector<fs::path> found;
  if (!fs::exists(base)) return found;
  for (const auto& entry : fs::directory_iterator(base)) {
    if (entry.is_directory()) found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The engine is kept: its jobs are made by the engine, and it lists and deletes their files.
class StateRunTest : public StateJobTest {
 protected:
  void SetUp() override {
    hold = &holdState;
    ASSERT_NO_FATAL_FAILURE(startStateJob(&makeNode<FakeNode>, {"A", "B"}));
  }
  void TearDown() override {
    holdState.open();
    StateJobTest::TearDown();
    hold = nullptr;
  }

  // A job of this engine with the id kJobId and the chain A -> B in its root container.
  WEJobImpl* newEngineJob() { return StateJobTest::newEngineJob({"A", "B"}); }

  void setInput(const char* name, const std::string& value) {
    WECallCtx c;
    ASSERT_TRUE(job->setJobInput(&c, KobString(name), KobString(value))) << c.getErrorText().str();
  }
  using FakeTypeTest::runToEnd;
  // One run to its end, which succeeds.
  void runToEnd() {
    CompleteCB complete;
    ASSERT_NO_FATAL_FAILURE(runToEnd(complete));
    EXPECT_TRUE(complete.success());
  }
  // One run into a new state file under stateDir; its path.
  std::string runWithState(const char* mode = nullptr, const char* jobFileName = "daily.kjf") {
    setInput("STATE_DIR", stateDir.string());
    if (mode) setInput("STATE_MODE", mode);
    if (jobFileName) setInput("JOBFILENAME", jobFileName);
    runToEnd();
    return statePath();
  }
  using StateJobTest::statePath;
  std::string statePath() { return statePath(exec); }

  Gate holdState;
};

// ---------------------------------------------------------------------------------------
// The folder, the file and the rows of the state file itself.

TEST_F(StateRunTest, RunWithStateDirMakesItsFolderAndFile) {
  kobGetConfigOptions("")->set("KOLOG/LEVEL/KO.WorkFlow.Exec", KobString("3"));
  kotrace::CaptureSink log;
  const std::string path = runWithState();
  ASSERT_FALSE(path.empty());

  const std::vector<fs::path> folders = subFolders(stateDir);
  ASSERT_EQ(folders.size(), 1u);
  const std::string folderName = folders[0].filename().string();
  EXPECT_TRUE(std::regex_match(folderName, std::regex(R"(\d{8}-\d{2}\.\d{2}_daily_.+)"))) << folderName;
  EXPECT_EQ(fs::path(path), folders[0] / "job1.wfs");
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(log.contains("New state file:(" + path + ")"));

  // The run's inputs are used up; the shared output folder is the new one.
  EXPECT_EQ(job->jobInputs.find(KobString("STATE_DIR")), nullptr);
  EXPECT_EQ(job->jobInputs.find(KobString("STATE_MODE")), nullptr);
  KobString shared;
  ASSERT_TRUE(kobGetConfigOptions("")->get("BASE/SHARED_OUTPUT_PATH", shared));
  EXPECT_EQ(fs::path(shared.str()), folders[0]);

  EXPECT_EQ(query(path, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", 1),
            (Rows{{"wfs_event"}, {"wfs_exeptr"}, {"wfs_jobfile"}, {"wfs_jobvars"}, {"wfs_keyval"}, {"wfs_priv"}}));
  const Rows priv = query(path, "SELECT KEY, VAL, TYPE FROM wfs_priv ORDER BY ID", 3);
  ASSERT_EQ(priv.size(), 6u);
  const std::vector<std::string> keys = {"version", "jobID", "stateID", "mode", "description", "repository"};
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(priv[i][0], keys[i]);
    EXPECT_EQ(priv[i][2], "<null>");
  }
  EXPECT_EQ(priv[0][1], "1");
  EXPECT_EQ(priv[1][1], kJobId);
  EXPECT_EQ(priv[3][1], "0");

  // The execution's own rows: the final state, and the job's document by reference.
  EXPECT_EQ(one(path, "SELECT VAL FROM wfs_jobvars WHERE JLID = '[ROOT]' AND KEY = '__WFS_STATE__'"),
            std::to_string(WE_EXEC_COMPLETED));
  EXPECT_EQ(query(path, "SELECT VAL FROM wfs_jobvars WHERE KEY = '__WFS_STATE_ERROR__'", 1).size(), 1u);
  const std::string documentId = one(path, "SELECT VAL FROM wfs_jobvars WHERE KEY = '__WFS_JOB__'");
  const std::string document = one(path, "SELECT JOB FROM wfs_jobfile WHERE ID = " + documentId);
  EXPECT_NE(document.find("korvanedocument"), std::string::npos) << document;
  EXPECT_EQ(one(path, "SELECT JID FROM wfs_jobfile WHERE ID = " + documentId), kJobId);
}

// A run that was made ready but refused before its run thread began (here the execution
// state callback refuses RUNNING) still leaves its file whole: no run thread will commit
// its first rows, so the refusal does, with the job document.
TEST_F(StateRunTest, ARunRefusedAtItsStartLeavesItsFileWithTheJobDocumentAndFailed) {
  class RefuseRunning : public WEExecStateCB {
   public:
    bool onStateChange(int state, const KobString&) override { return state != WE_EXEC_RUNNING; }
  } refuse;
  ASSERT_TRUE(exec->setStateCallback(&ctx, &refuse));
  setInput("STATE_DIR", stateDir.string());
  CompleteCB complete;
  EXPECT_FALSE(exec->run(&ctx, &complete));
  EXPECT_EQ(exec->getExecStateValue(), WE_EXEC_FAILED);
  ASSERT_TRUE(exec->setStateCallback(&ctx, nullptr));

  const std::string path = statePath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(one(path, "SELECT VAL FROM wfs_jobvars WHERE JLID = '[ROOT]' AND KEY = '__WFS_STATE__'"),
            std::to_string(WE_EXEC_FAILED));
  const std::string documentId = one(path, "SELECT VAL FROM wfs_jobvars WHERE KEY = '__WFS_JOB__'");
  EXPECT_NE(one(path, "SELECT JOB FROM wfs_jobfile WHERE ID = " + documentId).find("korvanedocument"),
            std::string::npos);

  // The job comes back from the file as the failed run it was, and runs again.
  WEJob* loaded = engine->loadJobFromStateFile(KobString(path));
  ASSERT_NE(loaded, nullptr) << engine->getErrorText().str();
  int state = -1;
  KobString message;
  WEExec* again = loaded->getExec(&ctx);
  ASSERT_NE(again, nullptr);
  again->getExecState(&ctx, &state, message);
  EXPECT_EQ(state, WE_EXEC_FAILED);
  loaded->release();
  runToEnd();
}

TEST_F(StateRunTest, JobFileNameNamesTheFolder) {
  struct Case {
    const char* input;  // null: no JOBFILENAME
    const char* part;
  };
  for (const Case& c :
       {Case{"weekly.kjf", "weekly"}, Case{".kjf", ".kjf"}, Case{"plain", "plain"}, Case{nullptr, "Job"}}) {
    job->jobInputs.erase(KobString("JOBFILENAME"));
    const std::string path = runWithState(nullptr, c.input);
    const std::string name = fs::path(path).parent_path().filename().string();
    EXPECT_EQ(name.substr(15, std::string(c.part).size() + 1), std::string(c.part) + "_") << name;
  }
}

// ---------------------------------------------------------------------------------------
// What the nodes, contexts and the execution write while the run goes on.

TEST_F(StateRunTest, ARunRecordsNodeValuesStampsAndPointers) {
  // HOLD between A and B keeps the run standing, so that its pointer can be seen.
  WEJobNodeImpl* holdNode = addNode(job, "HOLD");
  WECallCtx c;
  WEJobNodeImpl* a = job->findNode(&c, KobString("A"));
  WEJobNodeImpl* b = job->findNode(&c, KobString("B"));
  ASSERT_TRUE(a && b && holdNode);
  ASSERT_TRUE(a->removeSubnode(&c, b, nullptr)) << c.getErrorText().str();
  link(a, holdNode);
  link(holdNode, b);
  WEJobNodeDefaultValue* input = a->addDefaultValue(&c, KobString("IN"));
  ASSERT_NE(input, nullptr) << c.getErrorText().str();
  ASSERT_TRUE(input->setType(&c, WE_VAR_STRING));
  ASSERT_TRUE(input->setValue(&c, KobString("given"), 0, 0)) << c.getErrorText().str();

  setInput("STATE_DIR", stateDir.string());
  CompleteCB complete;
  ASSERT_TRUE(exec->run(&c, &complete)) << c.getErrorText().str();
  ASSERT_TRUE(holdState.waitArrived());
  const std::string path = statePath();
  // The root container's context and the one standing on HOLD, made by the container.
  const Rows pointers{{"__TLF", "0", "", "0", "1"}, {"HOLD", "0", "__TLF", "0", "1"}};
  EXPECT_EQ(eventually(path, "SELECT NID, NINST, PNID, PNINST, STATE FROM wfs_exeptr WHERE JLID = '[ROOT]' ORDER BY ID",
                       5, pointers),
            pointers);
  EXPECT_EQ(one(path, "SELECT VAL FROM wfs_jobvars WHERE KEY = '__WFS_STATE__'"), std::to_string(WE_EXEC_RUNNING));
  holdState.open();
  ASSERT_TRUE(complete.waitDone());
  EXPECT_TRUE(complete.success());

  for (const char* node : {"A", "HOLD", "B"}) {
    const std::string where = std::string(" FROM wfs_keyval WHERE JLID = '[ROOT]' AND NID = '") + node + "' AND ";
    SCOPED_TRACE(node);
    EXPECT_EQ(query(path, "SELECT VAL, UTYPE, METRIC" + where + "KEY = 'OUT'", 3),
              (Rows{{std::string("out of ") + node, "1", "0"}}));
    EXPECT_EQ(query(path, "SELECT VAL, UTYPE, METRIC" + where + "KEY = 'CP'", 3), (Rows{{"cp", "0", "1"}}));
    EXPECT_EQ(query(path, "SELECT VAL, VTYPE, UTYPE" + where + "KEY = '_CStamp_'", 3), (Rows{{"1", "1", "3"}}));
    EXPECT_EQ(query(path, "SELECT VAL" + where + "KEY = '__WFS_STATE__' AND UTYPE = 3", 1),
              (Rows{{std::to_string(WE_NODE_COMPLETED)}}));
    EXPECT_EQ(query(path, "SELECT UTYPE" + where + "KEY = '__START_TIME'", 1).size(), 1u);
  }
  EXPECT_EQ(query(path, "SELECT VAL, UTYPE FROM wfs_keyval WHERE NID = 'A' AND KEY = 'IN'", 2), (Rows{{"given", "2"}}));
  // Every context has left the flow: its pointer went with it.
  EXPECT_TRUE(query(path, "SELECT NID FROM wfs_exeptr", 1).empty());
  EXPECT_EQ(one(path, "SELECT VAL FROM wfs_jobvars WHERE KEY = '__WFS_STATE__'"), std::to_string(WE_EXEC_COMPLETED));
}

// A value reaches the file once per run: what the file holds for a run of a node is what
// the node ended that run with, one row per value, also in the run after it.
TEST_F(StateRunTest, EveryValueOfARunIsInTheFileAsTheRunEndedIt) {
  const std::string path = runWithState("FULL");
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    if (run == 2) runToEnd();
    WECallCtx c;
    WEJobNodeImpl* a = job->findNode(&c, KobString("A"));
    ASSERT_NE(a, nullptr);
    WECursor* cursor = a->execNodes.at(0)->getVariablesCursor();
    ASSERT_NE(cursor, nullptr);
    Rows variables;
    while (cursor->next() == 1) variables.push_back({cursor->getValue(0).str(), cursor->getValue(1).str()});
    cursor->release();
    ASSERT_GE(variables.size(), 9u);  // the reserved ones, OUT and CP
    std::sort(variables.begin(), variables.end());
    // The run's rows lie after the stamp of the run before.
    const std::string after =
        run == 1 ? "0" : "(SELECT ID FROM wfs_keyval WHERE NID = 'A' AND KEY = '_CStamp_' AND VAL = 1)";
    EXPECT_EQ(
        query(path,
              "SELECT KEY, VAL FROM wfs_keyval WHERE NID = 'A' AND UTYPE IN (0, 1) AND ID > " + after + " ORDER BY KEY",
              2),
        variables);
  }
}

TEST_F(StateRunTest, AFailedNodeAndRunAreRecordedAsFailed) {
  WEJobNodeImpl* failing = addNode(job, "FAIL");
  WECallCtx c;
  WEJobNodeImpl* b = job->findNode(&c, KobString("B"));
  ASSERT_TRUE(failing && b);
  link(b, failing);
  setInput("STATE_DIR", stateDir.string());
  CompleteCB complete;
  runToEnd(complete);
  EXPECT_FALSE(complete.success());
  const std::string path = statePath();
  const std::string where = " FROM wfs_keyval WHERE NID = 'FAIL' AND ";
  EXPECT_EQ(query(path, "SELECT VAL, VTYPE" + where + "KEY = '_CStamp_'", 2), (Rows{{"1", "0"}}));
  EXPECT_EQ(query(path, "SELECT VAL" + where + "KEY = '__WFS_STATE__'", 1), (Rows{{std::to_string(WE_NODE_FAILED)}}));
  EXPECT_EQ(query(path, "SELECT VAL" + where + "KEY = '__ERRORMSG'", 1), (Rows{{"boom"}}));
  EXPECT_EQ(one(path, "SELECT VAL FROM wfs_jobvars WHERE KEY = '__WFS_STATE__'"), std::to_string(WE_EXEC_FAILED));
  EXPECT_NE(one(path, "SELECT VAL FROM wfs_jobvars WHERE KEY = '__WFS_STATE_ERROR__'").find("boom"), std::string::npos);
}

// A second run without STATE_DIR records into the same file, as a second run of each
// instance: the mode decides whether the first run's rows stay.
TEST_F(StateRunTest, EachModeKeepsWhatItShouldOverTwoRuns) {
  struct Case {
    const char* mode;
    int stored;
    Rows stamps;
  };
  for (const Case& c : {Case{"FULL", 0, {{"1"}, {"2"}}}, Case{"LAST", 1, {{"1"}}}, Case{"STATS", 2, {{"1"}, {"2"}}},
                        Case{"", 0, {{"1"}, {"2"}}}}) {
    SCOPED_TRACE(c.mode);
    const std::string path = runWithState(c.mode);
    runToEnd();
    EXPECT_EQ(statePath(), path);
    EXPECT_EQ(one(path, "SELECT VAL FROM wfs_priv WHERE KEY = 'mode'"), std::to_string(c.stored));
    EXPECT_EQ(query(path, "SELECT VAL FROM wfs_keyval WHERE NID = 'A' AND KEY = '_CStamp_' ORDER BY ID", 1), c.stamps);
    EXPECT_EQ(query(path, "SELECT VAL FROM wfs_keyval WHERE NID = 'A' AND KEY = 'OUT'", 1).size(), c.stamps.size());
  }
}

TEST_F(StateRunTest, ASecondRunWithStateDirMakesASecondFile) {
  const std::string first = runWithState();
  const std::string second = runWithState();
  EXPECT_NE(first, second);
  EXPECT_EQ(statePath(), second);
  EXPECT_TRUE(fs::exists(first));
  EXPECT_TRUE(fs::exists(second));
  EXPECT_EQ(subFolders(stateDir).size(), 2u);
}

TEST_F(StateRunTest, CreateStateFileSlotMakesANewFileAndLeavesTheOldOne) {
  const std::string first = runWithState();
  WECallCtx c;
  ASSERT_TRUE(exec->createStateFile(&c, KobString(stateDir.string()), KobString("manual"), KobString("by hand"), 1))
      << c.getErrorText().str();
  const std::string second = statePath();
  EXPECT_NE(second, first);
  EXPECT_TRUE(fs::exists(first));
  EXPECT_EQ(one(second, "SELECT VAL FROM wfs_priv WHERE KEY = 'description'"), "by hand");
  EXPECT_EQ(one(second, "SELECT VAL FROM wfs_priv WHERE KEY = 'mode'"), "1");
  EXPECT_NE(fs::path(second).parent_path().filename().string().find("_manual_"), std::string::npos);
  // The reset left the execution idle.
  EXPECT_EQ(exec->getExecStateValue(), WE_EXEC_IDLE);
}

// ---------------------------------------------------------------------------------------
// Names that cannot be path components are refused before anything is made.

TEST_F(StateRunTest, UnsafeNamesFailTheRunBeforeAnyFolderIsMade) {
  struct Case {
    const char* id;
    const char* jobFileName;
  };
  for (const Case& c : {Case{kJobId, "../up.kjf"}, Case{kJobId, "a\\b"}, Case{kJobId, ".."}, Case{kJobId, "x\x01y"},
                        Case{"bad/id", "daily.kjf"}, Case{"..", "daily.kjf"}}) {
    SCOPED_TRACE(std::string(c.id) + " " + c.jobFileName);
    job->id = KobString(c.id);
    setInput("STATE_DIR", stateDir.string());
    setInput("JOBFILENAME", c.jobFileName);
    WECallCtx run;
    CompleteCB complete;
    EXPECT_FALSE(exec->run(&run, &complete));
    EXPECT_NE(run.getErrorText().str().find("cannot name a state file"), std::string::npos) << run.getErrorText().str();
    EXPECT_EQ(complete.calls(), 0);
    EXPECT_EQ(exec->getExecStateValue(), WE_EXEC_IDLE);
    EXPECT_TRUE(fs::is_empty(stateDir));
    EXPECT_EQ(job->jobInputs.find(KobString("STATE_DIR")), nullptr);
    EXPECT_EQ(koAtomGet(&job->busyToken), 0);
  }
  // The job runs again once its names are sound.
  job->id = KobString(kJobId);
  EXPECT_FALSE(runWithState().empty());
}

TEST_F(StateRunTest, CloneIntoAnUnsafeNameIsRefused) {
  runWithState();
  KobString out;
  WECallCtx c;
  EXPECT_FALSE(exec->cloneStateFile(&c, KobString(folder.string()), KobString("../x"), KobString(""), 0, out));
  EXPECT_NE(c.getErrorText().str().find("cannot name"), std::string::npos);
  EXPECT_EQ(subFolders(folder).size(), 1u);  // only stateDir
}

// ---------------------------------------------------------------------------------------
// Cloning, sub-jobs, listing and deleting.

TEST_F(StateRunTest, CloneCopiesTheRowsAndAJobTableIntoANewFolder) {
  const std::string source = runWithState();
  WECallCtx c;
  ResidentCursor* rows = createResidentCursor();
  ASSERT_NE(rows, nullptr);
  rows->addColumn(KobString("C"));
  rows->setCell(0, rows->addRow(), KobString("cell"));
  ASSERT_TRUE(exec->setJobVariableFromCursor(&c, KobString("T"), rows)) << c.getErrorText().str();
  rows->release();
  setInput("REPOSITORY", "repo-now");

  const fs::path cloneBase = folder / "clones";
  fs::create_directories(cloneBase);
  KobString shared;
  kobGetConfigOptions("")->get("BASE/SHARED_OUTPUT_PATH", shared);
  KobString clonePath;
  ASSERT_TRUE(
      exec->cloneStateFile(&c, KobString(cloneBase.string()), KobString("copy"), KobString("cloned"), 0, clonePath))
      << c.getErrorText().str();
  const std::string clone = clonePath.str();
  EXPECT_EQ(fs::path(clone).parent_path().parent_path(), cloneBase);
  EXPECT_NE(fs::path(clone).parent_path().filename().string().find("_copy_"), std::string::npos);
  EXPECT_EQ(statePath(), source);  // the execution keeps its own file
  KobString sharedAfter;
  kobGetConfigOptions("")->get("BASE/SHARED_OUTPUT_PATH", sharedAfter);
  EXPECT_EQ(sharedAfter, shared);

  EXPECT_EQ(one(clone, "SELECT VAL FROM wfs_priv WHERE KEY = 'repository'"), "repo-now");
  EXPECT_EQ(one(clone, "SELECT VAL FROM wfs_priv WHERE KEY = 'description'"), "cloned");
  EXPECT_EQ(query(clone, "SELECT VAL FROM wfs_keyval WHERE NID = 'A' AND KEY = 'OUT'", 1), (Rows{{"out of A"}}));
  // The table variable names a copy that lives in the clone's folder.
  const std::string table = one(clone, "SELECT VAL FROM wfs_jobvars WHERE KEY = 'T' AND VTYPE = 1");
  const std::string cloneId = one(clone, "SELECT VAL FROM wfs_priv WHERE KEY = 'stateID'");
  KobString error;
  KoWorkTableManager* manager =
      kowtCreateManager(KobString(cloneId), KobString(fs::path(clone).parent_path().string()), &error);
  ASSERT_NE(manager, nullptr) << error.str();
  WorkTable* copied = manager->openTable(KobString(table), 0, error);
  EXPECT_NE(copied, nullptr) << table << ": " << error.str();
  if (copied) copied->release();
  manager->release();
}

TEST_F(StateRunTest, CloneWithoutAStateFileFails) {
  KobString out;
  WECallCtx c;
  EXPECT_FALSE(exec->cloneStateFile(&c, KobString(folder.string()), KobString("copy"), KobString(""), 0, out));
  EXPECT_EQ(c.getErrorText(), "State file not loaded");
  KobString path("x");
  EXPECT_TRUE(exec->getStateFilePath(&c, path));
  EXPECT_TRUE(path.isNull());
}

TEST_F(StateRunTest, ASubJobRecordsItsDocumentUnderItsRunNameInTheParentsFile) {
  const std::string path = runWithState();
  WEJobImpl* sub = static_cast<WEJobImpl*>(engine->createJob());
  ASSERT_NE(sub, nullptr);
  KobString id;
  WECallCtx c;
  ASSERT_TRUE(sub->setId(&c, id, KobString("subjob")));
  sub->setRunName(KobString("[ROOT][job1_S_0]"));
  auto* subExec = static_cast<WEExecImpl*>(sub->getExec(&c));
  ASSERT_NE(subExec, nullptr);
  ASSERT_TRUE(subExec->attachParentStateFile(&c, exec->stateFile)) << c.getErrorText().str();
  EXPECT_TRUE(subExec->stateFileBorrowed);
  KobString subPath;
  EXPECT_TRUE(subExec->getStateFilePath(&c, subPath));
  EXPECT_EQ(subPath.str(), path);
  sub->release();  // leaves the parent's file alone

  const std::string documentId =
      one(path, "SELECT VAL FROM wfs_jobvars WHERE JLID = '[ROOT][job1_S_0]' AND KEY = '__WFS_JOB__'");
  EXPECT_EQ(one(path, "SELECT JID FROM wfs_jobfile WHERE ID = " + documentId), "subjob");
  EXPECT_EQ(one(path, "SELECT VAL FROM wfs_priv WHERE KEY = 'mode'"), "0");  // still open and sound
}

TEST_F(StateRunTest, EngineAndJobListAndDeleteTheJobsFiles) {
  const std::string first = runWithState();
  const std::string second = runWithState();

  auto listed = [](WECursor* cursor) {
    std::vector<std::string> paths;
    EXPECT_EQ(cursor->getColumnCount(), 2);
    EXPECT_EQ(cursor->getColumnName(0), "STATEFILE");
    EXPECT_EQ(cursor->getColumnName(1), "TIMESTAMP");
    while (cursor->next() == 1) {
      const KobString path = cursor->getValue(0);
      const KobString stamp = cursor->getValue(1);
      EXPECT_TRUE(std::regex_match(stamp.str(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << stamp.str();
      paths.push_back(path.str());
    }
    cursor->release();
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  const std::vector<std::string> both = [&] {
    std::vector<std::string> v = {first, second};
    std::sort(v.begin(), v.end());
    return v;
  }();

  WECursor* cursor = nullptr;
  ASSERT_TRUE(engine->getStateFilesCursor(KobString(kJobId), KobString(stateDir.string()), &cursor))
      << engine->getErrorText().str();
  EXPECT_EQ(listed(cursor), both);
  cursor = nullptr;
  WECallCtx c;
  ASSERT_TRUE(job->getStateFilesCursor(&c, KobString(stateDir.string()), &cursor)) << c.getErrorText().str();
  EXPECT_EQ(listed(cursor), both);
  ASSERT_TRUE(engine->getStateFilesCursor(KobString("other"), KobString(stateDir.string()), &cursor));
  EXPECT_TRUE(listed(cursor).empty());
  EXPECT_FALSE(engine->getStateFilesCursor(KobString(kJobId), KobString((folder / "none").string()), &cursor));
  EXPECT_EQ(cursor, nullptr);
  EXPECT_FALSE(engine->getErrorText().isEmpty());

  // Another job's id is refused and the files stay.
  EXPECT_FALSE(engine->deleteStateFile(KobString("other"), KobString(first)));
  EXPECT_FALSE(engine->getErrorText().isEmpty());
  EXPECT_TRUE(fs::exists(first));
  WEJobImpl* other = newEngineJob();
  ASSERT_NE(other, nullptr);
  KobString id;
  ASSERT_TRUE(other->setId(&c, id, KobString("other")));
  EXPECT_FALSE(other->deleteStateFile(&c, KobString(second)));
  EXPECT_EQ(c.errorFlag, 1);
  other->release();
  EXPECT_TRUE(fs::exists(second));

  EXPECT_TRUE(engine->deleteStateFile(KobString(kJobId), KobString(first))) << engine->getErrorText().str();
  EXPECT_FALSE(fs::exists(fs::path(first).parent_path()));
  WECallCtx d;
  EXPECT_TRUE(job->deleteStateFile(&d, KobString(second))) << d.getErrorText().str();
  EXPECT_FALSE(fs::exists(fs::path(second).parent_path()));
  EXPECT_TRUE(fs::is_empty(stateDir));
  EXPECT_EQ(koAtomGet(&job->busyToken), 0);
}

// ---------------------------------------------------------------------------------------
// Loading a job from its state file.

TEST_F(StateRunTest, LoadJobFromStateFileGivesTheRestoredJob) {
  const std::string path = runWithState();
  WEJob* loaded = engine->loadJobFromStateFile(KobString(path));
  ASSERT_NE(loaded, nullptr) << engine->getErrorText().str();
  const WEExecImpl* restored = static_cast<WEJobImpl*>(loaded)->exec;
  ASSERT_NE(restored, nullptr);
  EXPECT_EQ(restored->getExecStateValue(), WE_EXEC_COMPLETED);
  loaded->release();
  EXPECT_EQ(one(path, "SELECT VAL FROM wfs_priv WHERE KEY = 'jobID'"), kJobId);

  EXPECT_EQ(engine->loadJobFromStateFile(KobString((folder / "none.wfs").string())), nullptr);
  EXPECT_NE(engine->getErrorText().str().find("1597"), std::string::npos) << engine->getErrorText().str();
}

}  // namespace
