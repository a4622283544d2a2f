// Restoring an execution from a state file: a run cut off on a held node comes back with
// its state, job variables, node values and states, events and contexts, writes nothing
// while it is replayed, and runs on to its end into the same file; a finished run comes
// back idle of snapshots and runs again; an instance whose end the file recorded moves its
// context on without running again; branches that never reached their first node come back;
// a damaged file fails with a clear text and leaves nothing behind.
#include "impl_we_exec.h"

#include <gtest/gtest.h>

#include <kolite.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "exec_context.h"
#include "fake_node_fixture.h"
#include "impl_we_event.h"
#include "impl_we_execnode.h"
#include "state_fixture.h"
#include "wf_state.h"

namespace {

namespace fs = std::filesystem;

// A node named HOLD waits at the gate while holding is on, and ends on holdSlot.
Gate* hold = nullptr;
std::atomic<bool> holding{false};
std::atomic<int> holdSlot{0};
// How often HOLD and B ran.
std::atomic<int> holdRuns{0};
std::atomic<int> bRuns{0};

// Sets a public and a checkpointed private variable; A also raises an event.
class FakeNode final : public FakeNodeBase<FakeNode> {
 public:
  void execute() override {
    const std::string name = setStateVariables(node);
    if (name == "A") {
      WEEventMake* event = node->createEvent(KobString("DONE"));
      event->setData(KobString("K"), KobString("V"));
      event->post();
    }
    if (name == "HOLD") ++holdRuns;
    if (name == "B") ++bRuns;
    if (name == "HOLD" && holding.load()) hold->arriveAndWait();
    node->setCompletion(true, name == "HOLD" ? holdSlot.load() : 0);
  }
};

bool hasEnded(int state) { return state == WE_NODE_COMPLETED || state == WE_NODE_FAILED; }

// What a host does with a run restored as running before it runs it on: a completion
// callback, a cancel, the move types back to normal.
void cancelRestored(WEExecImpl* restored, CompleteCB& cancelled) {
  WECallCtx c;
  ASSERT_TRUE(restored->setCompleteCallback(&c, &cancelled)) << c.getErrorText().str();
  ASSERT_TRUE(restored->cancel(&c, false)) << c.getErrorText().str();
  ASSERT_TRUE(restored->setMoveTypes(&c, WE_MOVE_NORMAL, WE_MOVE_NORMAL)) << c.getErrorText().str();
}

// The first cell of every row of sql.
std::vector<std::string> column(const std::string& path, const std::string& sql) {
  RawDb db{KobString(path)};
  std::vector<std::string> cells;
  for (const std::string& row : db.rows(sql)) cells.push_back(row.substr(0, row.find('|')));
  return cells;
}

// Row counts of every table a run writes.
std::vector<int> rowCounts(const std::string& path) {
  RawDb db{KobString(path)};
  return {db.count("wfs_keyval"), db.count("wfs_event"), db.count("wfs_exeptr"), db.count("wfs_jobvars")};
}

class RestoreTest : public StateJobTest {
 protected:
  void SetUp() override {
    hold = &gate;
    holding = true;
    holdSlot = 0;
    ASSERT_NO_FATAL_FAILURE(startStateJob(&makeNode<FakeNode>, {"A", "HOLD", "B"}));
  }
  void TearDown() override {
    gate.open();
    if (loaded) loaded->release();
    loaded = nullptr;
    StateJobTest::TearDown();
    hold = nullptr;
  }

  // A job of this engine with the id kStateJobId: A in the root container, then A -> HOLD -> B.
  WEJobImpl* newEngineJob() { return StateJobTest::newEngineJob({"A", "HOLD", "B"}); }

  // One run, not held, to its end into a new state file under stateDir; the file's path.
  void finishedRun(std::string& path) {
    holding = false;
    WECallCtx c;
    ASSERT_TRUE(job->setJobInput(&c, KobString("STATE_DIR"), KobString(stateDir.string())));
    CompleteCB first;
    ASSERT_NO_FATAL_FAILURE(runToEnd(first));
    path = statePath(exec);
  }

  // Runs the job into a new state file, stops it on HOLD, and copies the file as it stands
  // then (what a crash would leave); the run is let finish afterwards. The copy's path.
  std::string heldRunCopy() {
    WECallCtx c;
    EXPECT_TRUE(job->setJobInput(&c, KobString("STATE_DIR"), KobString(stateDir.string())));
    CompleteCB complete;
    EXPECT_TRUE(exec->run(&c, &complete)) << c.getErrorText().str();
    EXPECT_TRUE(gate.waitArrived());
    const std::string path = statePath(exec);
    // The rows of a running run reach the file within about a second, a commit at a time:
    // once HOLD's checkpoint (its last row before the gate) is there, all before it is too.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline &&
           (column(path, "SELECT NID FROM wfs_exeptr WHERE NID = 'HOLD'").empty() ||
            column(path, "SELECT NAME FROM wfs_event").empty() ||
            column(path, "SELECT NID FROM wfs_keyval WHERE NID = 'HOLD' AND KEY = 'CP'").empty())) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const fs::path copyFolder = folder / "copy";
    fs::create_directories(copyFolder);
    std::string copy = (copyFolder / "job1.wfs").string();
    {
      RawDb db{KobString(path)};
      EXPECT_TRUE(db.execute("VACUUM INTO '" + copy + "'"));
    }
    gate.open();
    EXPECT_TRUE(complete.waitDone());
    EXPECT_TRUE(complete.success());
    return copy;
  }

  // The job loaded by the engine from path, with its execution; fails the test when none.
  WEExecImpl* loadThroughEngine(const std::string& path) {
    loaded = static_cast<WEJobImpl*>(engine->loadJobFromStateFile(KobString(path)));
    if (!loaded) {
      ADD_FAILURE() << engine->getErrorText().str();
      return nullptr;
    }
    return loaded->exec;
  }

  static WEExecNodeImpl* instance(WEJobImpl* of, const char* name, size_t k = 0) {
    WECallCtx c;
    WEJobNodeImpl* node = std::string(name) == "__TLF" ? of->rootNode : of->findNode(&c, KobString(name));
    if (!node || node->execNodes.size() <= k) return nullptr;
    return node->execNodes[k];
  }
  static std::string variable(WEExecNodeImpl* node, const char* name) {
    int type = 0;
    bool isPublic = false;
    return node->getVariable(KobString(name), &type, &isPublic).str();
  }

  Gate gate;
  WEJobImpl* loaded = nullptr;
};

// ---------------------------------------------------------------------------------------

TEST_F(RestoreTest, HeldRunComesBackWithItsValuesEventsAndContexts) {
  const std::string copy = heldRunCopy();
  {
    RawDb db{KobString(copy)};
    ASSERT_TRUE(db.execute("INSERT INTO wfs_jobvars VALUES (NULL, 0, '[ROOT]', 'job1', 'JV', 'kept', 0)"));
    ASSERT_TRUE(db.execute("INSERT INTO wfs_jobvars VALUES (NULL, 0, '[ROOT]', 'job1', '__WFS_OTHER', 'x', 0)"));
  }
  const std::vector<int> before = rowCounts(copy);

  WEExecImpl* restored = loadThroughEngine(copy);
  ASSERT_NE(restored, nullptr);
  EXPECT_EQ(restored->getExecStateValue(), WE_EXEC_RUNNING);
  EXPECT_TRUE(restored->snapshotLoaded);
  EXPECT_EQ(statePath(restored), copy);

  KobString value;
  int type = -1;
  EXPECT_TRUE(restored->getJobVariableImpl(&ctx, KobString("JV"), value, &type, true));
  EXPECT_EQ(value, "kept");
  EXPECT_EQ(restored->jobVariables.count(), 1u);  // the engine's own rows are no variables

  WEExecNodeImpl* a = instance(loaded, "A");
  WEExecNodeImpl* held = instance(loaded, "HOLD");
  WEExecNodeImpl* b = instance(loaded, "B");
  WEExecNodeImpl* root = instance(loaded, "__TLF");
  ASSERT_TRUE(a && held && b && root);
  EXPECT_EQ(a->getState(), WE_NODE_COMPLETED);
  EXPECT_EQ(variable(a, "OUT"), "out of A");
  EXPECT_EQ(variable(a, "CP"), "cp");
  EXPECT_EQ(held->getState(), WE_NODE_RUNNING);
  EXPECT_EQ(variable(held, "OUT"), "out of HOLD");
  // A node that never started has one idle instance.
  EXPECT_EQ(b->getState(), WE_NODE_IDLE);
  EXPECT_EQ(loaded->findNode(&ctx, KobString("B"))->execNodes.size(), 1u);

  // Contexts: the root container's, and the one it made standing on HOLD.
  ASSERT_EQ(restored->contexts.size(), 2u);
  ExecContext* top = restored->contexts[0];
  ExecContext* branch = restored->contexts[1];
  EXPECT_EQ(top->execNode, root);
  EXPECT_EQ(top->parent, nullptr);
  EXPECT_EQ(branch->execNode, held);
  EXPECT_EQ(branch->parent, top);
  EXPECT_EQ(branch->containerNode, root);
  EXPECT_EQ(branch->state, WE_CONTEXT_ACTIVE);
  EXPECT_EQ(held->context, branch);

  // The event, with its id and data.
  {
    KoLockGuard lock(restored->eventDispatch.lock);
    int64_t cursor = 0;
    WEEventImpl* event = restored->eventDispatch.nextEvent(cursor, KobString(), KobString(), KobString());
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->name, "DONE");
    EXPECT_EQ(event->nid, "A");
    EXPECT_EQ(event->evid, std::stoll(column(copy, "SELECT EVID FROM wfs_event")[0]));
    const KobString* data = event->data.find(KobString("K"));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(*data, "V");
  }

  // Nothing of the replay went back into the file, and recording is on again.
  EXPECT_EQ(rowCounts(copy), before);
  EXPECT_FALSE(restored->stateFile->isRecordingSuspended());
}

TEST_F(RestoreTest, CutOffRunIsCancelledAndThenRunsOnIntoTheSameFile) {
  const std::string copy = heldRunCopy();
  WEExecImpl* restored = loadThroughEngine(copy);
  ASSERT_NE(restored, nullptr);

  // No run thread drives a loaded snapshot: its cancel ends it and tells the callback.
  CompleteCB cancelled;
  ASSERT_TRUE(restored->setCompleteCallback(&ctx, &cancelled)) << ctx.getErrorText().str();
  ASSERT_TRUE(restored->cancel(&ctx, false)) << ctx.getErrorText().str();
  EXPECT_EQ(cancelled.calls(), 1);
  EXPECT_FALSE(cancelled.success());
  EXPECT_EQ(cancelled.message(), "");
  EXPECT_EQ(restored->getExecStateValue(), WE_EXEC_CANCELLED);
  EXPECT_FALSE(restored->snapshotLoaded);

  // Run on from where the flow stood: A is not run again, HOLD and B are.
  holding = false;
  ASSERT_TRUE(restored->setMoveTypes(&ctx, WE_MOVE_NORMAL, WE_MOVE_NORMAL));
  CompleteCB complete;
  ASSERT_TRUE(restored->run(&ctx, &complete)) << ctx.getErrorText().str();
  ASSERT_TRUE(complete.waitDone());
  EXPECT_TRUE(complete.success()) << complete.message().str();
  EXPECT_EQ(restored->getExecStateValue(), WE_EXEC_COMPLETED);

  // A finished run's rows are all in the file.
  const std::string stamps = "SELECT VAL FROM wfs_keyval WHERE KEY = '_CStamp_' AND UTYPE = 3 AND NID = ";
  EXPECT_EQ(column(copy, stamps + "'A'").size(), 1u);
  EXPECT_EQ(column(copy, stamps + "'HOLD'").size(), 1u);
  EXPECT_EQ(column(copy, stamps + "'B'").size(), 1u);
  EXPECT_EQ(column(copy, "SELECT VAL FROM wfs_keyval WHERE NID = 'B' AND KEY = 'OUT'"),
            std::vector<std::string>{"out of B"});
  EXPECT_TRUE(column(copy, "SELECT NID FROM wfs_exeptr").empty());
  EXPECT_EQ(column(copy, "SELECT VAL FROM wfs_jobvars WHERE JLID = '[ROOT]' AND KEY = '__WFS_STATE__'"),
            std::vector<std::string>{std::to_string(WE_EXEC_COMPLETED)});
}

TEST_F(RestoreTest, FinishedRunComesBackAsItEndedAndRunsAgain) {
  std::string path;
  ASSERT_NO_FATAL_FAILURE(finishedRun(path));

  WEExecImpl* restored = loadThroughEngine(path);
  ASSERT_NE(restored, nullptr);
  EXPECT_EQ(restored->getExecStateValue(), WE_EXEC_COMPLETED);
  EXPECT_FALSE(restored->snapshotLoaded);
  EXPECT_TRUE(restored->contexts.empty());
  EXPECT_EQ(instance(loaded, "B")->getState(), WE_NODE_COMPLETED);
  CompleteCB unused;
  EXPECT_FALSE(restored->setCompleteCallback(&ctx, &unused));
  EXPECT_EQ(ctx.getErrorText(), WEExecImpl::kTextCompleteCallback);

  CompleteCB again;
  WECallCtx runCtx;
  ASSERT_TRUE(restored->run(&runCtx, &again)) << runCtx.getErrorText().str();
  ASSERT_TRUE(again.waitDone());
  EXPECT_TRUE(again.success()) << again.message().str();
}

TEST_F(RestoreTest, AnotherJobsFileIsRefused) {
  std::string path;
  ASSERT_NO_FATAL_FAILURE(finishedRun(path));

  WEJobImpl* other = newEngineJob();
  ASSERT_NE(other, nullptr);
  WECallCtx c;
  KobString id;
  ASSERT_TRUE(other->setId(&c, id, KobString("job2")));
  WEExecImpl* otherExec = static_cast<WEExecImpl*>(other->getExec(&c));
  ASSERT_NE(otherExec, nullptr);
  WECallCtx loadCtx;
  EXPECT_FALSE(otherExec->loadSnapshot(&loadCtx, KobString(path), 1));
  EXPECT_NE(loadCtx.getErrorText().str().find("1597"), std::string::npos) << loadCtx.getErrorText().str();
  EXPECT_EQ(otherExec->stateFile, nullptr);
  EXPECT_TRUE(statePath(otherExec).empty());
  other->release();
}

// ---- The sample FORKLOOP job in single-step mode, one step taken: the branches stand
// stopped on WORK[0..2], which never started. The file comes back with every branch and
// runs on to its end.
class SingleStepLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kobGetConfigOptions("")->set("BASE/PLUGIN_PATH", KobString(KOWF_EXAMPLE_PLUGINS));
    engine = WEEngineImpl::create(true);
    ASSERT_NE(engine, nullptr);
    KobString error;
    ASSERT_TRUE(engine->registerPlugins(error)) << error.str();
  }
  void TearDown() override {
    for (WEJob* job : jobs) job->release();
    if (engine) engine->release();
    kobGetConfigOptions("")->clear();
  }
  WEJob* keep(WEJob* job) {
    if (job) jobs.push_back(job);
    return job;
  }

  TempFolder folder{"kowf_restore_loop"};
  WEEngineImpl* engine = nullptr;
  std::vector<WEJob*> jobs;
};

TEST_F(SingleStepLoopTest, BranchesStoppedBeforeTheirFirstNodeComeBack) {
  const std::string examples = std::string(KOWF_TEST_DATA) + "/../../examples/";
  WEJob* job = keep(engine->loadJobFile(KobString(examples + "plugin_loop.kjf"), nullptr));
  ASSERT_NE(job, nullptr) << engine->getErrorText().str();
  WECallCtx c;
  ASSERT_TRUE(job->setJobInput(&c, KobString("STATE_DIR"), KobString(folder.path().str() + "/states")));
  fs::create_directories(folder.path().str() + "/states");
  auto* exec = static_cast<WEExecImpl*>(job->getExec(&c));
  ASSERT_NE(exec, nullptr);
  ASSERT_TRUE(exec->setSingleStepMode(&c, true, false));
  CompleteCB first;
  ASSERT_TRUE(exec->run(&c, &first)) << c.getErrorText().str();

  // The one step: LOOP, stopped before it starts, runs and makes its three branches.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool stepped = false;
  while (!stepped && std::chrono::steady_clock::now() < deadline) {
    WECallCtx step;
    stepped = exec->resumeOneContext(&step);
    if (!stepped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(stepped);
  KobString statePath;
  ASSERT_TRUE(exec->getStateFilePath(&c, statePath));
  const std::string path = statePath.str();
  while (std::chrono::steady_clock::now() < deadline &&
         column(path, "SELECT NID FROM wfs_exeptr WHERE NID = 'WORK' AND STATE = 2").size() < 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string copy = folder.path().str() + "/copy.wfs";
  {
    RawDb db{KobString(path)};
    ASSERT_TRUE(db.execute("VACUUM INTO '" + copy + "'"));
  }
  ASSERT_TRUE(exec->cancel(&c, true));
  ASSERT_TRUE(first.waitDone());
  ASSERT_EQ(column(copy, "SELECT NINST FROM wfs_exeptr WHERE NID = 'WORK' ORDER BY NINST"),
            (std::vector<std::string>{"0", "1", "2"}));
  ASSERT_TRUE(column(copy, "SELECT NINST FROM wfs_keyval WHERE NID = 'WORK' AND KEY = '__START_TIME'").empty());

  auto* loaded = static_cast<WEJobImpl*>(keep(engine->loadJobFromStateFile(KobString(copy))));
  ASSERT_NE(loaded, nullptr) << engine->getErrorText().str();
  WEExecImpl* restored = loaded->exec;
  WEJobNodeImpl* work = loaded->findNode(&c, KobString("WORK"));
  ASSERT_NE(work, nullptr);
  ASSERT_EQ(work->execNodes.size(), 3u);
  for (WEExecNodeImpl* branch : work->execNodes) {
    ASSERT_NE(branch->context, nullptr);
    EXPECT_EQ(branch->context->state, WE_CONTEXT_STOPPED);
  }

  CompleteCB cancelled;
  CompleteCB done;
  ASSERT_NO_FATAL_FAILURE(cancelRestored(restored, cancelled));
  ASSERT_TRUE(restored->run(&c, &done)) << c.getErrorText().str();
  ASSERT_TRUE(done.waitDone());
  EXPECT_TRUE(done.success()) << done.message().str();
  KobString finished;
  int type = 0;
  EXPECT_TRUE(restored->getJobVariable(&c, KobString("FINISHED"), finished, &type));
  EXPECT_EQ(finished.str(), "3");
}

// ---- An instance whose end the file recorded, with its context still on it: a group
// commit can land between a completion and the pass that moves its context on. Run on, the
// instance never runs again; its context moves on as after that completion.
struct Ended {
  const char* name;
  std::vector<const char*> sql;  // makes HOLD's run end in the copy
  bool succeeds;
  int bRuns;
  const char* message;  // part of the run's last error, or ""
};

class EndedInstanceTest : public RestoreTest, public ::testing::WithParamInterface<Ended> {};

TEST_P(EndedInstanceTest, MovesOnWithoutRunningAgain) {
  const Ended& ended = GetParam();
  const std::string copy = heldRunCopy();
  {
    RawDb db{KobString(copy)};
    for (const char* sql : ended.sql) ASSERT_TRUE(db.execute(sql)) << sql;
  }
  WEExecImpl* restored = loadThroughEngine(copy);
  ASSERT_NE(restored, nullptr);
  CompleteCB cancelled;
  ASSERT_NO_FATAL_FAILURE(cancelRestored(restored, cancelled));
  EXPECT_TRUE(hasEnded(instance(loaded, "HOLD")->getState()));

  holding = false;
  holdRuns = 0;
  bRuns = 0;
  CompleteCB complete;
  ASSERT_TRUE(restored->run(&ctx, &complete)) << ctx.getErrorText().str();
  ASSERT_TRUE(complete.waitDone());
  EXPECT_EQ(complete.success(), ended.succeeds) << complete.message().str();
  EXPECT_NE(complete.message().str().find(ended.message), std::string::npos) << complete.message().str();
  EXPECT_EQ(holdRuns.load(), 0);
  EXPECT_EQ(bRuns.load(), ended.bRuns);
}

// HOLD's state row says it ended; its stamp (and slot) follow, as the completion writes them.
constexpr const char* kHoldCompleted =
    "UPDATE wfs_keyval SET VAL = '4' WHERE NID = 'HOLD' AND KEY = '__WFS_STATE__' AND UTYPE = 3";
constexpr const char* kHoldFailed =
    "UPDATE wfs_keyval SET VAL = '3' WHERE NID = 'HOLD' AND KEY = '__WFS_STATE__' AND UTYPE = 3";
constexpr const char* kHoldSlot7 =
    "INSERT INTO wfs_keyval VALUES (NULL, 0, '[ROOT]', 'HOLD', 0, '__WFS_SLOT__', '7', 0, 3, 0)";
constexpr const char* kHoldStamp =
    "INSERT INTO wfs_keyval VALUES (NULL, 0, '[ROOT]', 'HOLD', 0, '_CStamp_', '1', 1, 3, 0)";
constexpr const char* kHoldFailStamp =
    "INSERT INTO wfs_keyval VALUES (NULL, 0, '[ROOT]', 'HOLD', 0, '_CStamp_', '1', 0, 3, 0)";

INSTANTIATE_TEST_SUITE_P(
    Cases, EndedInstanceTest,
    ::testing::Values(Ended{"Completed", {kHoldCompleted, kHoldStamp}, true, 1, ""},
                      // No link for slot 7: the context ends there.
                      Ended{"CompletedOnAnotherSlot", {kHoldCompleted, kHoldSlot7, kHoldStamp}, true, 0, ""},
                      // Error behaviour 1: the run fails on it, as it would have.
                      Ended{"Failed", {kHoldFailed, kHoldFailStamp}, false, 0, "1757"}),
    [](const ::testing::TestParamInfo<Ended>& info) { return std::string(info.param.name); });

TEST_F(RestoreTest, ACompletionOnAnotherSlotThanZeroRecordsIt) {
  holdSlot = 3;
  std::string path;
  ASSERT_NO_FATAL_FAILURE(finishedRun(path));
  // Before the stamp that closes the run, so a restore reads it with that run.
  EXPECT_EQ(column(path,
                   "SELECT VAL FROM wfs_keyval WHERE NID = 'HOLD' AND UTYPE = 3 AND KEY = '__WFS_SLOT__' AND "
                   "ID < (SELECT ID FROM wfs_keyval WHERE NID = 'HOLD' AND KEY = '_CStamp_')"),
            std::vector<std::string>{"3"});
  EXPECT_TRUE(column(path, "SELECT VAL FROM wfs_keyval WHERE NID = 'A' AND KEY = '__WFS_SLOT__'").empty());
}

// A damaged count that the run can never bring to zero (made here in memory, as a file
// with it is refused): a hard cancel still ends the run.
TEST_F(RestoreTest, HardCancelEndsARunThatCouldNeverEnd) {
  const std::string copy = heldRunCopy();
  WEExecImpl* restored = loadThroughEngine(copy);
  ASSERT_NE(restored, nullptr);
  CompleteCB cancelled;
  ASSERT_NO_FATAL_FAILURE(cancelRestored(restored, cancelled));
  instance(loaded, "__TLF")->setVariable(KobString("CONTEXT_COUNT"), KobString("3"), 0, true, false);

  holding = false;
  CompleteCB complete;
  ASSERT_TRUE(restored->run(&ctx, &complete)) << ctx.getErrorText().str();
  EXPECT_FALSE(complete.waitDone(std::chrono::milliseconds(500)));
  WECallCtx c;
  EXPECT_TRUE(restored->cancel(&c, true)) << c.getErrorText().str();
  ASSERT_TRUE(complete.waitDone(std::chrono::seconds(10)));
  EXPECT_FALSE(complete.success());
  EXPECT_EQ(restored->getExecStateValue(), WE_EXEC_CANCELLED);
}

// Each case damages a copy of a cut-off run; loading it into a fresh job of the same id
// fails with a text naming the fault, and leaves the execution idle without a file, a
// context, a job variable, an event or a node value; the file keeps its rows.
struct Damage {
  const char* name;
  std::vector<const char*> sql;
  const char* text;  // part of the failure text
};

class DamagedFileTest : public RestoreTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedFileTest, FailsCleanly) {
  const Damage& damage = GetParam();
  const std::string copy = heldRunCopy();
  {
    RawDb db{KobString(copy)};
    ASSERT_TRUE(db.execute("INSERT INTO wfs_jobvars VALUES (NULL, 0, '[ROOT]', 'job1', 'JV', 'kept', 0)"));
    for (const char* sql : damage.sql) ASSERT_TRUE(db.execute(sql)) << sql;
  }
  const std::vector<int> before = rowCounts(copy);

  WEJobImpl* fresh = newEngineJob();
  ASSERT_NE(fresh, nullptr);
  addNode(fresh, "SUB", "JOB");
  WECallCtx c;
  auto* freshExec = static_cast<WEExecImpl*>(fresh->getExec(&c));
  ASSERT_NE(freshExec, nullptr);
  WECallCtx loadCtx;
  EXPECT_FALSE(freshExec->loadSnapshot(&loadCtx, KobString(copy), 1));
  EXPECT_NE(loadCtx.getErrorText().str().find(damage.text), std::string::npos) << loadCtx.getErrorText().str();

  EXPECT_EQ(freshExec->getExecStateValue(), WE_EXEC_IDLE);
  EXPECT_FALSE(freshExec->snapshotLoaded);
  EXPECT_EQ(freshExec->stateFile, nullptr);
  EXPECT_TRUE(statePath(freshExec).empty());
  EXPECT_TRUE(freshExec->contexts.empty());
  EXPECT_EQ(freshExec->jobVariables.count(), 0u);
  {
    KoLockGuard lock(freshExec->eventDispatch.lock);
    int64_t cursor = 0;
    EXPECT_EQ(freshExec->eventDispatch.nextEvent(cursor, KobString(), KobString(), KobString()), nullptr);
  }
  for (const char* name : {"__TLF", "A", "HOLD", "B"}) {
    WEExecNodeImpl* node = instance(fresh, name);
    if (!node) continue;
    EXPECT_EQ(node->getState(), WE_NODE_IDLE) << name;
    EXPECT_EQ(node->context, nullptr) << name;
    EXPECT_EQ(variable(node, "OUT"), "") << name;
  }
  EXPECT_EQ(rowCounts(copy), before);
  fresh->release();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedFileTest,
    ::testing::Values(
        Damage{"NegativePointerInstance", {"UPDATE wfs_exeptr SET NINST = -1 WHERE NID = 'HOLD'"}, "instance"},
        Damage{
            "NegativeNodeInstance", {"UPDATE wfs_keyval SET NINST = -3 WHERE NID = 'B' OR NID = 'HOLD'"}, "instance"},
        Damage{"PointerInstanceIsNull",
               {"UPDATE wfs_exeptr SET NINST = NULL WHERE NID = 'HOLD'"},
               "invalid instance NULL"},
        Damage{
            "NodeInstanceIsText", {"UPDATE wfs_keyval SET NINST = 'one' WHERE NID = 'HOLD'"}, "invalid instance one"},
        Damage{"PointerOffItsForksInstance",
               {"UPDATE wfs_exeptr SET NINST = 7 WHERE NID = 'HOLD'"},
               "another instance than its container __TLF(0)"},
        Damage{"ContainerIsNoContainer", {"UPDATE wfs_exeptr SET PNID = 'A' WHERE NID = 'HOLD'"}, "no container"},
        Damage{"BranchPointerMissing",
               {"DELETE FROM wfs_exeptr WHERE NID = 'HOLD'"},
               "container __TLF(0) counts '1' branches (CONTEXT_COUNT) but 0"},
        Damage{"CountAboveItsBranches",
               {"UPDATE wfs_keyval SET VAL = '3' WHERE NID = '__TLF' AND KEY = 'CONTEXT_COUNT'"},
               "counts '3' branches (CONTEXT_COUNT) but 1"},
        Damage{"IdleContainerWaitsForNoBranch",
               {"DELETE FROM wfs_exeptr WHERE NID = 'HOLD'",
                "UPDATE wfs_keyval SET VAL = '0' WHERE NID = '__TLF' AND KEY = '__WFS_STATE__' AND UTYPE = 3"},
               "counts '1' branches (CONTEXT_COUNT) but 0"},
        Damage{"RootOnAnotherInstance",
               {"UPDATE wfs_exeptr SET NINST = 3 WHERE NID = '__TLF'"},
               "names no container, but an instance other than 0"},
        Damage{"CountLeftWithoutAnyPointer",
               {"DELETE FROM wfs_exeptr",
                "UPDATE wfs_keyval SET VAL = '0' WHERE NID = '__TLF' AND KEY = '__WFS_STATE__' AND UTYPE = 3"},
               "counts '1' branches (CONTEXT_COUNT) but 0"},
        Damage{"BranchesOfAContainerNotRunning",
               {"UPDATE wfs_keyval SET VAL = '4' WHERE NID = '__TLF' AND KEY = '__WFS_STATE__' AND UTYPE = 3"},
               "which is not running"},
        // One edited number must not size what the restore makes.
        Damage{"HugeInstanceNumber",
               {"INSERT INTO wfs_keyval VALUES (NULL, 0, '[ROOT]', 'B', 1048575, '__START_TIME', 't', 0, 1, 1)"},
               "names instance 1048575, more than the"},
        Damage{"HugeContainerInstance",
               {"UPDATE wfs_exeptr SET PNINST = 1048575 WHERE NID = 'HOLD'"},
               "node '__TLF' names instance 1048575"},
        Damage{"UnknownNodeState",
               {"UPDATE wfs_keyval SET VAL = '9' WHERE NID = 'A' AND KEY = '__WFS_STATE__' AND UTYPE = 3"},
               "unknown state '9' of A(0)"},
        Damage{"UnknownExecutionState",
               {"UPDATE wfs_jobvars SET VAL = 'busy' WHERE KEY = '__WFS_STATE__'"},
               "unknown execution state 'busy'"},
        Damage{
            "MissingExecutionState", {"DELETE FROM wfs_jobvars WHERE KEY = '__WFS_STATE_ERROR__'"}, "execution state"},
        Damage{"UnknownMoveType", {"UPDATE wfs_exeptr SET MTYPE = 12 WHERE NID = 'HOLD'"}, "move type"},
        Damage{"PointerOnAMissingNode", {"UPDATE wfs_exeptr SET NID = 'NOPE' WHERE NID = 'HOLD'"}, "1625"},
        Damage{"SubJobRecorded",
               {"INSERT INTO wfs_jobvars SELECT NULL, TIME, '[ROOT][job1_SUB_0]', JID, KEY, VAL, VTYPE "
                "FROM wfs_jobvars WHERE JLID = '[ROOT]' AND KEY = '__WFS_JOB__'",
                "INSERT INTO wfs_keyval VALUES (NULL, 0, '[ROOT]', 'SUB', 0, '__START_TIME', 't', 0, 1, 1)"},
               "[ROOT][job1_SUB_0]"}),
    [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

}  // namespace
