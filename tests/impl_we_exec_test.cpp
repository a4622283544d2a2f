#include "impl_we_exec.h"

#include <kotrace/testing.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "exec_context.h"
#include "impl_we_job.h"
#include "impl_we_jobnode.h"
#include "run_waits.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// Records every state change with the thread that told it; optionally refuses one state
// or runs a hook (on the telling thread) when a state arrives.
class RecordingStateCB : public WEExecStateCB {
 public:
  struct Change {
    int state;
    std::thread::id thread;
  };
  bool onStateChange(int state, const KobString& /*lastError*/) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      changes.push_back({state, std::this_thread::get_id()});
    }
    if (hook) hook(state);
    return state != refuse;
  }
  std::vector<Change> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return changes;
  }
  std::vector<int> states() {
    std::vector<int> out;
    for (const Change& c : snapshot()) out.push_back(c.state);
    return out;
  }

  int refuse = -1;
  std::function<void(int)> hook;
  std::mutex mutex;
  std::vector<Change> changes;
};

class ExecTest : public EngineJobTest {
 protected:
  void SetUp() override {
    EngineJobTest::SetUp();
    WECallCtx ctx;
    exec = static_cast<WEExecImpl*>(job->getExec(&ctx));
    ASSERT_NE(exec, nullptr) << ctx.getErrorText().str();
  }

  WEExecImpl* exec = nullptr;
};

TEST_F(ExecTest, JobMakesItsExecutionOnceAndStartsIdle) {
  WECallCtx ctx;
  EXPECT_EQ(job->getExec(&ctx), exec);
  int state = -1;
  KobString message("x");
  ASSERT_TRUE(exec->getExecState(&ctx, &state, message));
  EXPECT_EQ(state, WE_EXEC_IDLE);
  EXPECT_TRUE(message.isNull());
  EXPECT_NE(exec->getWorkTableManager(&ctx), nullptr);
  EXPECT_EQ(exec->nodeReinitCount, -1);
  EXPECT_EQ(exec->remoteCacheCount, 5);
  EXPECT_EQ(exec->engineExec->threadLimit, 0);
}

// Each option: a value that is not a number warns with the default and uses it; an
// out-of-range one is replaced silently.
TEST(ExecInit, IntegerOptionsFallBackToTheirDefaults) {
  struct Case {
    const char* key;
    const char* value;
    bool warns;
    int expected;
  };
  const std::vector<Case> cases = {
      {"ORX/ENGINE_THREAD_LIMIT", "many", true, 0}, {"ORX/ENGINE_THREAD_LIMIT", "-3", false, 0},
      {"ORX/ENGINE_THREAD_LIMIT", "4", false, 4},   {"ORX/NODE_REINIT_COUNT", "x1", true, -1},
      {"ORX/NODE_REINIT_COUNT", "-7", false, -1},   {"ORX/NODE_REINIT_COUNT", "3", false, 3},
      {"ORX/REMOTE_CACHE_COUNT", "five", true, 5},  {"ORX/REMOTE_CACHE_COUNT", "-2", false, 5},
      {"ORX/REMOTE_CACHE_COUNT", "0", false, 0},
  };
  for (const Case& c : cases) {
    ScopedOptions options({{c.key, c.value}});
    kotrace::CaptureSink sink;
    WEJobImpl* job = newJob();
    ASSERT_NE(job, nullptr);
    WECallCtx ctx;
    auto* exec = static_cast<WEExecImpl*>(job->getExec(&ctx));
    ASSERT_NE(exec, nullptr) << ctx.getErrorText().str();
    const std::string key(c.key);
    const int actual = key == "ORX/ENGINE_THREAD_LIMIT" ? exec->engineExec->threadLimit
                       : key == "ORX/NODE_REINIT_COUNT" ? exec->nodeReinitCount
                                                        : exec->remoteCacheCount;
    EXPECT_EQ(actual, c.expected) << c.key << "=" << c.value;
    const std::string warning = std::string("[ROOT]Failed to convert '") + c.key + "' option value '" + c.value +
                                "' to an integer.  Using the default value '";
    EXPECT_EQ(sink.contains(warning), c.warns) << c.key << "=" << c.value;
    job->release();
  }
}

TEST_F(ExecTest, RunTellsEveryStateOnItsThreadAndCompletes) {
  RecordingStateCB states;
  CompleteCB complete;
  WECallCtx ctx;
  ASSERT_TRUE(exec->setStateCallback(&ctx, &states));
  ASSERT_TRUE(exec->run(&ctx, &complete)) << ctx.getErrorText().str();
  ASSERT_TRUE(complete.waitDone());

  const auto changes = states.snapshot();
  ASSERT_EQ(states.states(), (std::vector<int>{WE_EXEC_RUNNING, WE_EXEC_ENDING, WE_EXEC_COMPLETED}));
  const std::thread::id host = std::this_thread::get_id();
  EXPECT_EQ(changes[0].thread, host);
  EXPECT_NE(changes[1].thread, host);
  EXPECT_EQ(changes[2].thread, changes[1].thread);
  EXPECT_EQ(complete.thread(), changes[1].thread);
  EXPECT_TRUE(complete.success());

  // The run task gives the token and its job reference back before telling the host.
  EXPECT_EQ(koAtomGet(&job->busyToken), 0);
  EXPECT_EQ(job->getRefCount(), 1);
  int state = -1;
  KobString message("x");
  ASSERT_TRUE(exec->getExecState(&ctx, &state, message));
  EXPECT_EQ(state, WE_EXEC_COMPLETED);
  EXPECT_TRUE(message.isNull());

  // A finished execution runs again.
  CompleteCB again;
  ASSERT_TRUE(exec->run(&ctx, &again)) << ctx.getErrorText().str();
  ASSERT_TRUE(again.waitDone());
  EXPECT_TRUE(again.success());
}

TEST_F(ExecTest, TokenOperationsAreRefusedWhileARunIsActive) {
  Gate gate;
  RecordingStateCB states;
  states.hook = [&](int state) {
    if (state == WE_EXEC_ENDING) gate.arriveAndWait();
  };
  CompleteCB complete;
  WECallCtx ctx;
  ASSERT_TRUE(exec->setStateCallback(&ctx, &states));
  ASSERT_TRUE(exec->run(&ctx, &complete));
  ASSERT_TRUE(gate.waitArrived());

  WECallCtx second;
  EXPECT_FALSE(exec->run(&second, &complete));
  EXPECT_EQ(messageNumber(second.getErrorText()), 1624);
  int flags = 0;
  WECallCtx flagsCtx;
  EXPECT_FALSE(exec->getRunFlags(&flagsCtx, &flags));
  EXPECT_EQ(messageNumber(flagsCtx.getErrorText()), 1624);
  WECallCtx setCtx;
  EXPECT_FALSE(exec->setRunFlags(&setCtx, 3));
  EXPECT_EQ(messageNumber(setCtx.getErrorText()), 1624);
  // The state can be read without waiting for the run thread's lock.
  EXPECT_EQ(exec->getExecStateValue(), WE_EXEC_ENDING);

  gate.open();
  ASSERT_TRUE(complete.waitDone());
  WECallCtx after;
  ASSERT_TRUE(exec->setRunFlags(&after, 0x10 | WE_RUN_KEEP_NODE_OBJECTS));
  ASSERT_TRUE(exec->getRunFlags(&after, &flags));
  EXPECT_EQ(flags, 0x11);
}

// A refused state 1 fails run; the execution then stands at FAILED, not at a RUNNING that
// no run thread would ever end, so the next run starts.
TEST_F(ExecTest, RefusedRunningStateFailsRunAndTheNextRunStarts) {
  RecordingStateCB states;
  states.refuse = WE_EXEC_RUNNING;
  CompleteCB complete;
  WECallCtx ctx;
  ASSERT_TRUE(exec->setStateCallback(&ctx, &states));
  EXPECT_FALSE(exec->run(&ctx, &complete));
  EXPECT_EQ(ctx.getErrorText().str(), "Execution State callback returned false");
  EXPECT_EQ(exec->getExecStateValue(), WE_EXEC_FAILED);
  EXPECT_EQ(koAtomGet(&job->busyToken), 0);
  EXPECT_EQ(job->getRefCount(), 1);
  EXPECT_EQ(complete.calls(), 0);

  states.refuse = -1;
  WECallCtx again;
  EXPECT_TRUE(exec->run(&again, &complete)) << again.getErrorText().str();
  EXPECT_TRUE(complete.waitDone());
  EXPECT_EQ(complete.calls(), 1);  // only the run that started
}

TEST_F(ExecTest, CancelDuringARunEndsItCancelled) {
  RecordingStateCB states;
  WECallCtx cancelCtx;
  bool cancelled = false;
  // On the run thread, which holds the job lock: the lock is recursive.
  states.hook = [&](int state) {
    if (state == WE_EXEC_ENDING && !cancelled) cancelled = exec->cancel(&cancelCtx, true);
  };
  CompleteCB complete;
  WECallCtx ctx;
  ASSERT_TRUE(exec->setStateCallback(&ctx, &states));
  ASSERT_TRUE(exec->run(&ctx, &complete));
  ASSERT_TRUE(complete.waitDone());
  EXPECT_TRUE(cancelled) << cancelCtx.getErrorText().str();
  EXPECT_FALSE(complete.success());
  EXPECT_EQ(messageNumber(complete.message()), 1579);
  EXPECT_EQ(states.states().back(), WE_EXEC_CANCELLED);
  int state = -1;
  KobString message;
  ASSERT_TRUE(exec->getExecState(&ctx, &state, message));
  EXPECT_EQ(state, WE_EXEC_CANCELLED);
  EXPECT_TRUE(message.isNull());  // only a failed state hands out its text
}

TEST_F(ExecTest, CancelOnAnIdleExecutionChangesNoState) {
  RecordingStateCB states;
  WECallCtx ctx;
  ASSERT_TRUE(exec->setStateCallback(&ctx, &states));
  EXPECT_TRUE(exec->cancel(&ctx, false));
  EXPECT_TRUE(exec->cancelRequested);
  EXPECT_EQ(exec->getExecStateValue(), WE_EXEC_IDLE);
  EXPECT_TRUE(states.states().empty());
  EXPECT_EQ(ctx.errorFlag, 0);
}

// cancel kills every context's move types, detaches the new and the stopped ones and leaves
// an active one standing (a soft cancel lets its node finish).
TEST_F(ExecTest, CancelKillsAndDetachesContextsByState) {
  WECallCtx ctx;
  WEJobNode* nodes[3] = {};
  const char* names[3] = {"NEW", "STOPPED", "ACTIVE"};
  for (int i = 0; i < 3; ++i) {
    nodes[i] = job->addNode(&ctx, KobString("SLEEP"), KobString(names[i]));
    ASSERT_NE(nodes[i], nullptr) << ctx.getErrorText().str();
    ASSERT_TRUE(exec->addNodeContext(&ctx, nodes[i], WE_MOVE_NORMAL, WE_MOVE_SINGLE_STEP)) << ctx.getErrorText().str();
  }
  ASSERT_EQ(exec->contexts.size(), 3u);
  exec->contexts[1]->setState(ExecContext::kStateStopped);
  exec->contexts[2]->state = ExecContext::kStateActive;

  // Resume takes up the first stopped context only.
  EXPECT_TRUE(exec->resumeOneContext(&ctx));
  EXPECT_EQ(exec->contexts[1]->state, ExecContext::kStateActive);
  EXPECT_FALSE(exec->resumeOneContext(&ctx));
  exec->contexts[1]->setState(ExecContext::kStateStopped);

  ASSERT_TRUE(exec->cancel(&ctx, false)) << ctx.getErrorText().str();
  for (ExecContext* context : exec->contexts) {
    EXPECT_EQ(context->moveType, WE_MOVE_KILL);
    EXPECT_EQ(context->childMoveType, WE_MOVE_KILL);
  }
  EXPECT_EQ(exec->contexts[0]->execNode, nullptr);
  EXPECT_EQ(exec->contexts[1]->execNode, nullptr);
  EXPECT_NE(exec->contexts[2]->execNode, nullptr);
  // A stopped context that cancel detached is not resumed.
  EXPECT_FALSE(exec->resumeOneContext(&ctx));
  EXPECT_EQ(exec->getExecStateValue(), WE_EXEC_IDLE);
}

// A node a context stands on cannot be deleted; once the context is gone it can.
TEST_F(ExecTest, NodeHeldByAContextIsNotDeleted) {
  WECallCtx ctx;
  WEJobNode* node = job->addNode(&ctx, KobString("SLEEP"), KobString("A"));
  ASSERT_NE(node, nullptr);
  ASSERT_TRUE(exec->addNodeContext(&ctx, node, WE_MOVE_NORMAL, WE_MOVE_NORMAL)) << ctx.getErrorText().str();
  WECallCtx refused;
  EXPECT_FALSE(job->deleteNode(&refused, KobString("A")));
  EXPECT_EQ(refused.errorFlag, 1);
  ASSERT_TRUE(exec->removeAllContexts(&ctx));
  EXPECT_TRUE(job->deleteNode(&ctx, KobString("A"))) << ctx.getErrorText().str();
}

TEST_F(ExecTest, ResumeWithoutStoppedContextsAndSingleStep) {
  WECallCtx ctx;
  EXPECT_FALSE(exec->resumeOneContext(&ctx));
  EXPECT_EQ(ctx.errorFlag, 0);
  EXPECT_TRUE(exec->resumeAllContexts(&ctx));

  bool single = false;
  bool subJobs = true;
  ASSERT_TRUE(exec->setSingleStepMode(&ctx, true, false));
  ASSERT_TRUE(exec->getSingleStepMode(&ctx, &single, &subJobs));
  EXPECT_TRUE(single);
  EXPECT_FALSE(subJobs);
  ASSERT_TRUE(exec->setSingleStepMode(&ctx, false, true));
  ASSERT_TRUE(exec->getSingleStepMode(&ctx, &single, &subJobs));
  EXPECT_FALSE(single);
  EXPECT_TRUE(subJobs);
  EXPECT_TRUE(exec->setMoveTypes(&ctx, WE_MOVE_SINGLE_STEP, WE_MOVE_NORMAL));
}

TEST_F(ExecTest, CompleteCallbackOnlyOnALoadedSnapshot) {
  CompleteCB complete;
  WECallCtx ctx;
  EXPECT_FALSE(exec->setCompleteCallback(&ctx, &complete));
  EXPECT_EQ(ctx.getErrorText().str(), "set complete callback only valid on a loaded a snapshot");

  // A loaded snapshot has no run thread: its cancel ends it and tells the callback here.
  exec->snapshotLoaded = true;
  WECallCtx loaded;
  ASSERT_TRUE(exec->setCompleteCallback(&loaded, &complete));
  RecordingStateCB states;
  ASSERT_TRUE(exec->setStateCallback(&loaded, &states));
  EXPECT_TRUE(exec->cancel(&loaded, false));
  EXPECT_FALSE(exec->snapshotLoaded);
  EXPECT_EQ(states.states(), std::vector<int>{WE_EXEC_CANCELLED});
  EXPECT_EQ(complete.calls(), 1);
  EXPECT_FALSE(complete.success());
  EXPECT_TRUE(complete.message().isEmpty());
  EXPECT_EQ(complete.thread(), std::this_thread::get_id());
}

// The inputs that ask for a state file are gone even when the state file cannot be made,
// and the run does not start.
TEST_F(ExecTest, StateDirInputsAreRemovedBeforeTheStateFileIsMade) {
  WECallCtx ctx;
  ASSERT_TRUE(job->setJobInput(&ctx, KobString("STATE_DIR"), KobString("/tmp/kowf-no-such-state")));
  ASSERT_TRUE(job->setJobInput(&ctx, KobString("STATE_MODE"), KobString("LAST")));
  RecordingStateCB states;
  ASSERT_TRUE(exec->setStateCallback(&ctx, &states));
  WECallCtx runCtx;
  EXPECT_FALSE(exec->run(&runCtx, nullptr));
  EXPECT_EQ(runCtx.errorFlag, 1);
  EXPECT_FALSE(runCtx.getErrorText().isEmpty());
  KobString value("x");
  ASSERT_TRUE(job->getJobInput(&ctx, KobString("STATE_DIR"), value));
  EXPECT_TRUE(value.isNull());
  ASSERT_TRUE(job->getJobInput(&ctx, KobString("STATE_MODE"), value));
  EXPECT_TRUE(value.isNull());
  EXPECT_TRUE(states.states().empty());
  EXPECT_EQ(koAtomGet(&job->busyToken), 0);
}

// The host lets go of the job while its run goes on: the run's own reference keeps job
// and execution alive until the run thread has finished with them.
TEST(ExecLifetime, HostMayReleaseTheJobDuringItsRun) {
  WEJobImpl* job = newJob();
  ASSERT_NE(job, nullptr);
  WECallCtx ctx;
  auto* exec = static_cast<WEExecImpl*>(job->getExec(&ctx));
  ASSERT_NE(exec, nullptr);
  Gate gate;
  RecordingStateCB states;
  states.hook = [&](int state) {
    if (state == WE_EXEC_ENDING) gate.arriveAndWait();
  };
  CompleteCB complete;
  ASSERT_TRUE(exec->setStateCallback(&ctx, &states));
  ASSERT_TRUE(exec->run(&ctx, &complete));
  ASSERT_TRUE(gate.waitArrived());
  job->release();
  gate.open();
  ASSERT_TRUE(complete.waitDone());
  EXPECT_TRUE(complete.success());
}

}  // namespace
