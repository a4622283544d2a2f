// Restoring an execution from a state file: a run cut off on a held node comes back with
// its state, job variables, node values and states, events and contexts, writes nothing
// while it is replayed, and runs on to its end into the same file; a finished run comes
// back idle of snapshots and runs again; a damaged file fails with a clear text and
// leaves nothing behind.
#include "impl_we_exec.h"

#include <gtest/gtest.h>

#include <kolite.h>
#include <kowf/we_jobnode_defval.h>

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

// A node named HOLD waits at the gate while holding is on.
Gate* hold = nullptr;
std::atomic<bool> holding{false};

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
    if (name == "HOLD" && holding.load()) hold->arriveAndWait();
    node->setCompletion(true, 0);
  }
};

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
    const std::string copy = copyOf(path, "copy");
    gate.open();
    EXPECT_TRUE(complete.waitDone());
    EXPECT_TRUE(complete.success());
    return copy;
  }

  // A copy of the state file as it stands (what a crash would leave), in a folder of its own.
  std::string copyOf(const std::string& path, const char* subfolder) {
    const fs::path copyFolder = folder / subfolder;
    fs::create_directories(copyFolder);
    const std::string copy = (copyFolder / "job1.wfs").string();
    RawDb db{KobString(path)};
    EXPECT_TRUE(db.execute("VACUUM INTO '" + copy + "'"));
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

// Branches of a FORKLOOP held at a breakpoint stand on instances that never started: they
// come back on those instances, under the loop's context.
TEST_F(RestoreTest, RunHeldInTheBranchesOfALoopComesBack) {
  holding = false;
  WEJobImpl* looped = StateJobTest::newEngineJob({});
  ASSERT_NE(looped, nullptr);
  WEJobNodeImpl* loop = addNode(looped, "LOOP", "FORKLOOP");
  WEJobNodeImpl* branch = addNode(looped, "W");
  contain(looped->rootNode, loop);
  contain(loop, branch);
  WEJobNodeDefaultValue* count = loop->addDefaultValue(&ctx, KobString("BRANCH_COUNT"));
  ASSERT_NE(count, nullptr) << ctx.getErrorText().str();
  ASSERT_TRUE(count->setValue(&ctx, KobString("2"), 0, 0)) << ctx.getErrorText().str();
  branch->breakpointFlags = 0x1;
  ASSERT_TRUE(looped->setJobInput(&ctx, KobString("STATE_DIR"), KobString(stateDir.string())));
  auto* loopExec = static_cast<WEExecImpl*>(looped->getExec(&ctx));
  CompleteCB first;
  ASSERT_TRUE(loopExec->run(&ctx, &first)) << ctx.getErrorText().str();
  const std::string path = statePath(loopExec);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline &&
         column(path, "SELECT NID FROM wfs_exeptr WHERE NID = 'W'").size() < 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string copy = copyOf(path, "loopcopy");
  ASSERT_TRUE(loopExec->cancel(&ctx, false));
  ASSERT_TRUE(first.waitDone());
  looped->release();

  WEExecImpl* restored = loadThroughEngine(copy);
  ASSERT_NE(restored, nullptr);
  ASSERT_NE(instance(loaded, "W", 1), nullptr);
  EXPECT_NE(instance(loaded, "W", 0)->context, nullptr);
  EXPECT_NE(instance(loaded, "W", 1)->context, nullptr);
  EXPECT_EQ(instance(loaded, "W", 1)->context->containerNode, instance(loaded, "LOOP"));
  EXPECT_TRUE(restored->snapshotLoaded);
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
        Damage{"NegativeNodeInstance", {"UPDATE wfs_keyval SET NINST = -3 WHERE NID = 'B' OR NID = 'HOLD'"},
               "instance"},
        Damage{"PointerInstanceIsNull", {"UPDATE wfs_exeptr SET NINST = NULL WHERE NID = 'HOLD'"},
               "invalid instance NULL"},
        Damage{"NodeInstanceIsText", {"UPDATE wfs_keyval SET NINST = 'one' WHERE NID = 'HOLD'"}, "invalid instance one"},
        Damage{"PointerBeyondTheInstances", {"UPDATE wfs_exeptr SET NINST = 7 WHERE NID = 'HOLD'"}, "never started"},
        Damage{"UnknownNodeState",
               {"UPDATE wfs_keyval SET VAL = '9' WHERE NID = 'A' AND KEY = '__WFS_STATE__' AND UTYPE = 3"},
               "unknown state '9' of A(0)"},
        Damage{"UnknownExecutionState", {"UPDATE wfs_jobvars SET VAL = 'busy' WHERE KEY = '__WFS_STATE__'"},
               "unknown execution state 'busy'"},
        Damage{"MissingExecutionState", {"DELETE FROM wfs_jobvars WHERE KEY = '__WFS_STATE_ERROR__'"},
               "execution state"},
        Damage{"UnknownMoveType", {"UPDATE wfs_exeptr SET MTYPE = 12 WHERE NID = 'HOLD'"}, "move type"},
        Damage{"PointerOnAMissingNode", {"UPDATE wfs_exeptr SET NID = 'NOPE' WHERE NID = 'HOLD'"}, "1625"},
        Damage{"PointerWithoutItsContainer", {"DELETE FROM wfs_exeptr WHERE NID = '__TLF'"}, "holds no context"},
        Damage{"PointerLeavesItsContainer", {"UPDATE wfs_exeptr SET PNID = '' WHERE NID = 'HOLD'"},
               "__TLF(0) counts 1 branches, but 0 are recorded"},
        Damage{"BranchCountOff",
               {"UPDATE wfs_keyval SET VAL = '3' WHERE NID = '__TLF' AND KEY = 'CONTEXT_COUNT'"},
               "__TLF(0) counts 3 branches, but 1 are recorded"},
        Damage{"EveryPointerDeleted", {"DELETE FROM wfs_exeptr"}, "__TLF(0) counts 1 branches, but 0 are recorded"},
        Damage{"ContainerIsNoContainer", {"UPDATE wfs_exeptr SET PNID = 'A' WHERE NID = 'HOLD'"}, "no container"},
        Damage{"SubJobRecorded",
               {"INSERT INTO wfs_jobvars SELECT NULL, TIME, '[ROOT][job1_SUB_0]', JID, KEY, VAL, VTYPE "
                "FROM wfs_jobvars WHERE JLID = '[ROOT]' AND KEY = '__WFS_JOB__'",
                "INSERT INTO wfs_keyval VALUES (NULL, 0, '[ROOT]', 'SUB', 0, '__START_TIME', 't', 0, 1, 1)"},
               "sub-jobs are not available"}),
    [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

}  // namespace
