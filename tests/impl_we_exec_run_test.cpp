// Whole runs of small jobs: chains in the root container with an in-process fake node
// type, error behaviours, skip, output slots, the completion callback and runs again.
#include "impl_we_exec.h"

#include <gtest/gtest.h>

#include <kotrace/testing.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <kowf/we_jobnode_defval.h>

#include "exec_context.h"
#include "fake_node_fixture.h"
#include "impl_we_execnode.h"
#include "state_fixture.h"
#include "test_support.h"
#include "wf_state.h"

namespace {

using namespace std::chrono_literals;

// What each fake node does, by node name, and the order they ran in.
struct Script {
  struct Outcome {
    bool success = true;
    int slot = 0;
  };
  std::mutex mutex;
  std::map<std::string, Outcome> outcomes;
  std::vector<std::string> executed;
  // A node named "HOLD" waits here in execute, cancelled or not.
  Gate hold;
  std::atomic<int> cancels{0};
  std::atomic<bool> reusable{false};  // whether the node objects may serve another run

  std::vector<std::string> order() {
    std::lock_guard<std::mutex> lock(mutex);
    return executed;
  }
};

Script* script = nullptr;

class FakeNode final : public FakeNodeBase<FakeNode> {
 public:
  void execute() override {
    const std::string name = node->getName().str();
    Script::Outcome outcome;
    {
      std::lock_guard<std::mutex> lock(script->mutex);
      script->executed.push_back(name);
      auto it = script->outcomes.find(name);
      if (it != script->outcomes.end()) outcome = it->second;
    }
    if (name == "HOLD") script->hold.arriveAndWait();
    if (!outcome.success) node->setErrorMessage(KobString("boom in " + name));
    node->setCompletion(outcome.success, outcome.slot);
  }
  void cancel() override { ++script->cancels; }
  bool isReusable() override { return script->reusable; }
  int reinit() override { return 0; }
};

class NodeStates : public WEExecNodeStateCB {
 public:
  bool onStateChange(const KobString& nodeName, int /*instance*/, int state, const KobString&) override {
    std::lock_guard<std::mutex> lock(mutex);
    states.push_back(nodeName.str() + ":" + std::to_string(state));
    return true;
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return states;
  }
  std::mutex mutex;
  std::vector<std::string> states;
};

class RunTest : public FakeTypeTest {
 protected:
  void SetUp() override {
    script = &fake;
    start(&makeNode<FakeNode>);
  }
  void TearDown() override {
    FakeTypeTest::TearDown();
    script = nullptr;
  }

  // A -> B -> C, with A in the root container.
  void chain() {
    a = addNode("A");
    b = addNode("B");
    c = addNode("C");
    contain(job->rootNode, a);
    link(a, b);
    link(b, c);
  }
  void clearOrder() {
    std::lock_guard<std::mutex> lock(fake.mutex);
    fake.executed.clear();
  }

  Script fake;
  WEJobNodeImpl* a = nullptr;
  WEJobNodeImpl* b = nullptr;
  WEJobNodeImpl* c = nullptr;
};

using Order = std::vector<std::string>;

TEST_F(RunTest, ChainRunsInOrderAndRunsAgain) {
  chain();
  CompleteCB first;
  runToEnd(first);
  EXPECT_EQ(first.calls(), 1);
  EXPECT_TRUE(first.success()) << first.message().str();
  EXPECT_EQ(fake.order(), (Order{"A", "B", "C"}));
  EXPECT_EQ(exec->getExecStateValue(), WE_EXEC_COMPLETED);
  EXPECT_TRUE(exec->contexts.empty());
  EXPECT_EQ(koAtomGet(&job->busyToken), 0);
  EXPECT_EQ(b->execNodes.at(0)->getState(), WE_NODE_COMPLETED);

  clearOrder();
  CompleteCB second;
  runToEnd(second);
  EXPECT_EQ(second.calls(), 1);
  EXPECT_TRUE(second.success()) << second.message().str();
  EXPECT_EQ(fake.order(), (Order{"A", "B", "C"}));
  EXPECT_EQ(exec->getExecStateValue(), WE_EXEC_COMPLETED);
}

// A chain is as deep as it is long: nothing that walks it (the reset at run start among
// others) may take a stack frame per node.
TEST_F(RunTest, AChainDeeperThanAThreadStackRuns) {
  constexpr int kNodes = 15000;
  WEJobNodeImpl* previous = addChain(kNodes);
  CompleteCB done;
  runToEnd(done, std::chrono::minutes(2));
  ASSERT_TRUE(done.success()) << done.message().str();
  EXPECT_EQ(fake.order().size(), static_cast<size_t>(kNodes));
  EXPECT_EQ(previous->execNodes.at(0)->getState(), WE_NODE_COMPLETED);
}

// B fails; what happens to the run and to C follows the node's behaviour, else the job's.
TEST_F(RunTest, ErrorBehaviours) {
  struct Case {
    int nodeBehavior;
    int jobBehavior;
    bool runSucceeds;
    bool cRuns;
  };
  const std::vector<Case> cases = {
      {0, 0, false, false}, {1, 2, false, false}, {2, 0, true, true},
      {3, 0, true, false},  {0, 2, true, true},   {0, 3, true, false},
  };
  chain();
  fake.outcomes["B"] = {false, 0};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.nodeBehavior) + "/" + std::to_string(k.jobBehavior));
    b->errorBehavior = k.nodeBehavior;
    job->errorBehavior = k.jobBehavior;
    clearOrder();
    CompleteCB complete;
    runToEnd(complete);
    EXPECT_EQ(complete.calls(), 1);
    EXPECT_EQ(complete.success(), k.runSucceeds) << complete.message().str();
    EXPECT_EQ(exec->getExecStateValue(), k.runSucceeds ? WE_EXEC_COMPLETED : WE_EXEC_FAILED);
    EXPECT_EQ(fake.order(), k.cRuns ? (Order{"A", "B", "C"}) : (Order{"A", "B"}));
    if (!k.runSucceeds) {
      EXPECT_EQ(messageNumber(complete.message()), WEExecImpl::kMsgNodeFailed);
      EXPECT_NE(complete.message().str().find("boom in B"), std::string::npos) << complete.message().str();
    }
    EXPECT_TRUE(exec->contexts.empty());
  }
}

TEST_F(RunTest, SkippedNodeIsNotStartedAndMovesOnSlotZero) {
  chain();
  NodeStates states;
  b->stateCallback = &states;
  b->skipExec = 1;
  fake.outcomes["B"] = {false, 7};  // would fail if it ran
  CompleteCB complete;
  runToEnd(complete);
  EXPECT_TRUE(complete.success()) << complete.message().str();
  EXPECT_EQ(fake.order(), (Order{"A", "C"}));
  const auto told = states.snapshot();
  EXPECT_NE(std::find(told.begin(), told.end(), "B:5"), told.end());
}

// An output slot without a link ends the flow there; only the first link of a slot is
// followed.
TEST_F(RunTest, SlotsChooseTheLink) {
  a = addNode("A");
  b = addNode("B");
  c = addNode("C");
  WEJobNodeImpl* d = addNode("D");
  contain(job->rootNode, a);
  link(a, b);
  link(a, c);
  link(a, d);
  WECallCtx ctx;
  ASSERT_TRUE(a->setSubnodeSlot(&ctx, 0, 1)) << ctx.getErrorText().str();
  ASSERT_TRUE(a->setSubnodeSlot(&ctx, 1, 1)) << ctx.getErrorText().str();
  ASSERT_TRUE(a->setSubnodeSlot(&ctx, 2, 0)) << ctx.getErrorText().str();

  fake.outcomes["A"] = {true, 1};
  CompleteCB first;
  runToEnd(first);
  EXPECT_TRUE(first.success());
  EXPECT_EQ(fake.order(), (Order{"A", "B"}));

  fake.outcomes["A"] = {true, 2};
  clearOrder();
  CompleteCB second;
  runToEnd(second);
  EXPECT_TRUE(second.success());
  EXPECT_EQ(fake.order(), (Order{"A"}));
  EXPECT_TRUE(exec->contexts.empty());
}

TEST_F(RunTest, EmptyRootCompletesAndBadTimeoutWarns) {
  kobGetConfigOptions("")->set("ORX/CANCEL_TIMEOUT", KobString("x"));
  kotrace::CaptureSink sink;
  CompleteCB complete;
  runToEnd(complete);
  EXPECT_TRUE(complete.success());
  EXPECT_EQ(exec->getExecStateValue(), WE_EXEC_COMPLETED);
  EXPECT_TRUE(
      sink.contains("Failed to convert 'ORX/CANCEL_TIMEOUT' option value 'x' to an integer.  Using the "
                    "default value '3000'."));
}

// A breakpoint stops the context; the run keeps waking on the time-out until resumed.
TEST_F(RunTest, BreakpointStopsUntilResume) {
  kobGetConfigOptions("")->set("ORX/CANCEL_TIMEOUT", KobString("20"));
  chain();
  b->breakpointFlags = 0x1;
  CompleteCB complete;
  WECallCtx ctx;
  ASSERT_TRUE(exec->run(&ctx, &complete)) << ctx.getErrorText().str();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool resumed = false;
  Order beforeResume;
  while (!resumed && std::chrono::steady_clock::now() < deadline) {
    // Read before the resume: once it succeeds, B may start at any moment.
    beforeResume = fake.order();
    WECallCtx resume;
    resumed = exec->resumeOneContext(&resume);
    if (!resumed) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(resumed);
  EXPECT_EQ(std::count(beforeResume.begin(), beforeResume.end(), "B"), 0);
  ASSERT_TRUE(complete.waitDone());
  EXPECT_TRUE(complete.success()) << complete.message().str();
  EXPECT_EQ(fake.order(), (Order{"A", "B", "C"}));
}

// Every branch of a wide loop runs its chain once per instance; the loop then moves on.
TEST_F(RunTest, WideForkLoopRunsEveryBranchThenMovesOn) {
  constexpr int kBranches = 64;
  WEJobNodeImpl* loop = addNode("LOOP", "FORKLOOP");
  WEJobNodeImpl* after = addNode("AFTER");
  a = addNode("W");
  b = addNode("X");
  contain(job->rootNode, loop);
  link(loop, after);
  contain(loop, a);
  link(a, b);
  WECallCtx ctx;
  WEJobNodeDefaultValue* count = loop->addDefaultValue(&ctx, KobString("BRANCH_COUNT"));
  ASSERT_NE(count, nullptr) << ctx.getErrorText().str();
  ASSERT_TRUE(count->setType(&ctx, WE_VAR_STRING));
  ASSERT_TRUE(count->setValue(&ctx, KobString(std::to_string(kBranches)), 0, 0)) << ctx.getErrorText().str();

  CompleteCB complete;
  runToEnd(complete);
  EXPECT_TRUE(complete.success()) << complete.message().str();
  const Order order = fake.order();
  EXPECT_EQ(std::count(order.begin(), order.end(), "W"), kBranches);
  EXPECT_EQ(std::count(order.begin(), order.end(), "X"), kBranches);
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.back(), "AFTER");
  ASSERT_EQ(b->execNodes.size(), static_cast<size_t>(kBranches));
  for (WEExecNodeImpl* instance : b->execNodes) EXPECT_EQ(instance->getState(), WE_NODE_COMPLETED);
  EXPECT_TRUE(exec->contexts.empty());
}

// A soft cancel lets the running node finish, then kills its context: cancelled, 1579.
TEST_F(RunTest, SoftCancelWhileANodeRuns) {
  WEJobNodeImpl* hold = addNode("HOLD");
  b = addNode("B");
  contain(job->rootNode, hold);
  link(hold, b);
  CompleteCB complete;
  WECallCtx ctx;
  ASSERT_TRUE(exec->run(&ctx, &complete)) << ctx.getErrorText().str();
  ASSERT_TRUE(fake.hold.waitArrived());
  WECallCtx cancelCtx;
  ASSERT_TRUE(exec->cancel(&cancelCtx, false)) << cancelCtx.getErrorText().str();
  fake.hold.open();
  ASSERT_TRUE(complete.waitDone());
  EXPECT_EQ(complete.calls(), 1);
  EXPECT_FALSE(complete.success());
  EXPECT_EQ(messageNumber(complete.message()), WEExecImpl::kMsgCancelled);
  EXPECT_EQ(exec->getExecStateValue(), WE_EXEC_CANCELLED);
  EXPECT_EQ(fake.order(), (Order{"HOLD"}));
  EXPECT_TRUE(exec->contexts.empty());
}

// A container that can never end (its count is above its branches) wedges the run; a hard
// cancel ends it all the same, also when the run waits without a time-out.
TEST_F(RunTest, AHardCancelEndsAWedgedRun) {
  kobGetConfigOptions("")->set("ORX/CANCEL_TIMEOUT", KobString("-1"));
  WEJobNodeImpl* fork = addNode("F", "FORK");
  WEJobNodeImpl* hold = addNode("HOLD");
  contain(job->rootNode, fork);
  contain(fork, hold);
  CompleteCB complete;
  WECallCtx ctx;
  ASSERT_TRUE(exec->run(&ctx, &complete)) << ctx.getErrorText().str();
  ASSERT_TRUE(fake.hold.waitArrived());
  {
    JobLockGuard lock(job);
    ASSERT_FALSE(fork->execNodes.empty());
    fork->execNodes[0]->setVariable(KobString("CONTEXT_COUNT"), KobString("5"), WE_VAR_STRING, true, false);
  }
  fake.hold.open();
  // The branch ends and counts the fork down to 4: nothing is left that could end it.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (hold->execNodes.at(0)->getState() != WE_NODE_COMPLETED && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(complete.calls(), 0);
  EXPECT_EQ(fork->execNodes[0]->getState(), WE_NODE_RUNNING);

  WECallCtx cancelCtx;
  ASSERT_TRUE(exec->cancel(&cancelCtx, true)) << cancelCtx.getErrorText().str();
  ASSERT_TRUE(complete.waitDone(10s));
  EXPECT_FALSE(complete.success());
  EXPECT_EQ(messageNumber(complete.message()), WEExecImpl::kMsgCancelled) << complete.message().str();
  EXPECT_EQ(exec->getExecStateValue(), WE_EXEC_CANCELLED);
  EXPECT_TRUE(exec->contexts.empty());
  EXPECT_TRUE(exec->runningContainers.empty());
}

// A terminate breakpoint (0x2) kills the context once its node has ended, whatever the
// node's error behaviour would have done with it.
TEST_F(RunTest, TerminateBreakpointKillsTheContextAfterTheNode) {
  struct Case {
    bool bSucceeds;
    int behavior;
    bool runSucceeds;
  };
  const std::vector<Case> cases = {{true, 0, true}, {false, 2, true}, {false, 3, true}, {false, 1, false}};
  chain();
  b->breakpointFlags = 0x2;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.bSucceeds) + "/" + std::to_string(k.behavior));
    fake.outcomes["B"] = {k.bSucceeds, 0};
    b->errorBehavior = k.behavior;
    clearOrder();
    CompleteCB complete;
    runToEnd(complete);
    EXPECT_EQ(complete.success(), k.runSucceeds) << complete.message().str();
    EXPECT_EQ(fake.order(), (Order{"A", "B"}));  // without the breakpoint C runs in the first two
    EXPECT_TRUE(exec->contexts.empty());
  }
}

// Run flag 0x1 keeps the node objects when the run ends; without it they are released.
TEST_F(RunTest, RunFlagKeepsNodeObjects) {
  fake.reusable = true;
  chain();
  for (int flags : {0, static_cast<int>(WE_RUN_KEEP_NODE_OBJECTS)}) {
    SCOPED_TRACE(flags);
    WECallCtx ctx;
    ASSERT_TRUE(exec->setRunFlags(&ctx, flags));
    CompleteCB complete;
    runToEnd(complete);
    EXPECT_TRUE(complete.success()) << complete.message().str();
    for (WEJobNodeImpl* node : {a, b, c}) {
      EXPECT_EQ(node->execNodes.at(0)->getHost() != nullptr, flags != 0) << node->name.str();
    }
  }
  // A kept object serves the next run.
  WPNode* kept = a->execNodes[0]->getHost();
  clearOrder();
  CompleteCB again;
  runToEnd(again);
  EXPECT_TRUE(again.success());
  EXPECT_EQ(fake.order(), (Order{"A", "B", "C"}));
  EXPECT_EQ(a->execNodes[0]->getHost(), kept);
}

// A negative time-out waits for wake-ups without a limit, and without a warning: the run
// still ends, driven by its nodes' completions and by a cancel.
TEST_F(RunTest, NegativeCancelTimeoutWaitsWithoutLimit) {
  kobGetConfigOptions("")->set("ORX/CANCEL_TIMEOUT", KobString("-5"));
  kotrace::CaptureSink log;
  WEJobNodeImpl* hold = addNode("HOLD");
  b = addNode("B");
  contain(job->rootNode, hold);
  link(hold, b);
  CompleteCB first;
  WECallCtx ctx;
  ASSERT_TRUE(exec->run(&ctx, &first)) << ctx.getErrorText().str();
  ASSERT_TRUE(fake.hold.waitArrived());
  fake.hold.open();
  ASSERT_TRUE(first.waitDone());
  EXPECT_TRUE(first.success()) << first.message().str();
  EXPECT_EQ(fake.order(), (Order{"HOLD", "B"}));
  EXPECT_FALSE(log.contains("Failed to convert 'ORX/CANCEL_TIMEOUT'"));

  // A breakpoint holds the run; the cancel wakes nothing, but the run ends cancelled at
  // once when the stopped context is detached by a hard cancel.
  b->breakpointFlags = 0x1;
  clearOrder();
  CompleteCB second;
  ASSERT_TRUE(exec->run(&ctx, &second)) << ctx.getErrorText().str();
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (fake.order().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  WECallCtx cancelCtx;
  ASSERT_TRUE(exec->cancel(&cancelCtx, true)) << cancelCtx.getErrorText().str();
  ASSERT_TRUE(second.waitDone(10s));
  EXPECT_EQ(exec->getExecStateValue(), WE_EXEC_CANCELLED);
}

// Error behaviour 1 ends the run: the running sibling is cancelled, and the run ends only
// once that node has ended.
TEST_F(RunTest, ErrorBehaviourEndCancelsARunningSiblingAndWaitsForIt) {
  WEJobNodeImpl* fork = addNode("F", "FORK");
  WEJobNodeImpl* hold = addNode("HOLD");
  b = addNode("B");
  contain(job->rootNode, fork);
  contain(fork, hold);
  contain(fork, b);
  fake.outcomes["B"] = {false, 0};
  CompleteCB complete;
  WECallCtx ctx;
  ASSERT_TRUE(exec->run(&ctx, &complete)) << ctx.getErrorText().str();
  ASSERT_TRUE(fake.hold.waitArrived());
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (fake.cancels == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(fake.cancels, 1);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(complete.calls(), 0);  // HOLD is still in its execute
  EXPECT_EQ(exec->getExecStateValue(), WE_EXEC_ENDING);
  fake.hold.open();
  ASSERT_TRUE(complete.waitDone());
  EXPECT_FALSE(complete.success());
  EXPECT_EQ(messageNumber(complete.message()), WEExecImpl::kMsgNodeFailed) << complete.message().str();
  EXPECT_NE(complete.message().str().find("boom in B"), std::string::npos);
  WEExecNodeImpl* held = hold->execNodes.at(0);
  EXPECT_EQ(held->getState(), WE_NODE_FAILED);
  EXPECT_EQ(messageNumber(held->getErrorText()), WEExecNodeImpl::kMsgCancelled) << held->getErrorText().str();
  EXPECT_EQ(exec->getExecStateValue(), WE_EXEC_FAILED);
}

// ---- Host callbacks that throw

class ThrowOnCompletion : public WEExecNodeStateCB {
 public:
  bool onStateChange(const KobString&, int, int state, const KobString&) override {
    if (state == WE_NODE_COMPLETED) throw std::runtime_error("state callback exploded");
    return true;
  }
};

class ThrowOnStart : public WEExecNodeStartCB {
 public:
  bool onNodeStart(WEExecNodePE*) override { throw std::runtime_error("start callback exploded"); }
};

class ThrowOnEnding : public WEExecStateCB {
 public:
  bool onStateChange(int state, const KobString&) override {
    if (state == WE_EXEC_ENDING) throw std::runtime_error("exec callback exploded");
    return true;
  }
};

// A throw is a refusal or fails the node with its text: the run ends failed, gives back
// its lock and token, and the job can be cancelled and run again.
TEST_F(RunTest, AThrowingHostCallbackEndsTheRunAsFailed) {
  struct Case {
    const char* name;
    const char* text;  // in the run's error text
  };
  const std::vector<Case> cases = {
      {"node state callback on completion", "state callback exploded"},
      {"node start callback", "start callback exploded"},
      {"execution state callback on ending", WEExecImpl::kTextStateRefused},
  };
  chain();
  ThrowOnCompletion onCompletion;
  ThrowOnStart onStart;
  ThrowOnEnding onEnding;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string name = k.name;
    WECallCtx ctx;
    b->stateCallback = name.find("node state") == 0 ? &onCompletion : nullptr;
    ASSERT_TRUE(exec->setNodeStartCallback(&ctx, name.find("start") != std::string::npos ? &onStart : nullptr));
    ASSERT_TRUE(exec->setStateCallback(&ctx, name.find("execution") == 0 ? &onEnding : nullptr));
    clearOrder();
    CompleteCB complete;
    runToEnd(complete);
    EXPECT_FALSE(complete.success());
    EXPECT_NE(complete.message().str().find(k.text), std::string::npos) << complete.message().str();
    EXPECT_EQ(exec->getExecStateValue(), WE_EXEC_FAILED);
    EXPECT_EQ(koAtomGet(&job->busyToken), 0);
    for (WEJobNodeImpl* node : {a, b, c}) {
      if (!node->execNodes.empty()) {
        EXPECT_NE(node->execNodes[0]->getState(), WE_NODE_RUNNING) << node->name.str();
      }
    }
    // Neither a cancel nor the next run waits for anything the failed run held.
    WECallCtx cancelCtx;
    EXPECT_TRUE(exec->cancel(&cancelCtx, true)) << cancelCtx.getErrorText().str();
    b->stateCallback = nullptr;
    ASSERT_TRUE(exec->setNodeStartCallback(&ctx, nullptr));
    ASSERT_TRUE(exec->setStateCallback(&ctx, nullptr));
    clearOrder();
    CompleteCB again;
    runToEnd(again);
    EXPECT_TRUE(again.success()) << again.message().str();
    EXPECT_EQ(fake.order(), (Order{"A", "B", "C"}));
  }
}

// A state file whose pointer move throws: the throw reaches the run thread's barrier.
class ThrowingState : public WorkflowState {
 public:
  int moveExecPtr(KobString*, const KobString&, const KobString&, int, const KobString&, int) override {
    throw std::runtime_error("pointer move exploded");
  }
};

// Whatever throws on the run thread ends the run as failed with its text; the job is not
// left locked or busy.
TEST_F(RunTest, AThrowOnTheRunThreadEndsTheRunAsFailed) {
  chain();
  auto* state = new ThrowingState();
  KobString error;
  ASSERT_EQ(state->create(KobString("JOB"), KobString("d"), KobString(folder.string()), KobString("throws"),
                          WorkflowState::kModeFull, KobString(""), true, &error),
            0)
      << error.str();
  exec->stateFile = state;
  exec->stateFileBorrowed = true;  // this test frees it
  CompleteCB complete;
  runToEnd(complete);
  EXPECT_FALSE(complete.success());
  EXPECT_EQ(complete.message().str(), "pointer move exploded");
  EXPECT_EQ(exec->getExecStateValue(), WE_EXEC_FAILED);
  EXPECT_EQ(koAtomGet(&job->busyToken), 0);
  EXPECT_TRUE(exec->contexts.empty());
  {
    WECallCtx ctx;
    EXPECT_TRUE(exec->cancel(&ctx, true));
  }
  exec->stateFile = nullptr;
  exec->stateFileBorrowed = false;
  state->remove(&error);
  delete state;
  clearOrder();
  CompleteCB again;
  runToEnd(again);
  EXPECT_TRUE(again.success()) << again.message().str();
  EXPECT_EQ(fake.order(), (Order{"A", "B", "C"}));
}

// ---- Cancel at the start of a run, on fresh jobs

// Waits while its execution is still running, so that a run it belongs to cannot end
// before the cancel has been seen.
std::atomic<WEExecImpl*> waitingExec{nullptr};

class WaitWhileRunning final : public FakeNodeBase<WaitWhileRunning> {
 public:
  void execute() override {
    const auto until = std::chrono::steady_clock::now() + 5s;
    WEExecImpl* exec = waitingExec.load();
    while (exec && exec->getExecStateValue() == WE_EXEC_RUNNING && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    node->setCompletion(true, 0);
  }
};

// Cancels as soon as RUNNING is told.
class CancelOnRunning : public WEExecStateCB {
 public:
  bool onStateChange(int state, const KobString&) override {
    if (state == WE_EXEC_RUNNING) {
      WECallCtx ctx;
      cancelled = exec->cancel(&ctx, false);
    }
    return true;
  }
  WEExecImpl* exec = nullptr;
  bool cancelled = false;
};

class StartCancelTest : public FakeTypeTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(startEngine(&makeNode<WaitWhileRunning>)); }
  void TearDown() override {
    waitingExec = nullptr;
    FakeTypeTest::TearDown();
  }
};

// However soon after run the cancel comes, a cancel that succeeded ends the run cancelled.
TEST_F(StartCancelTest, ACancelRightAfterRunIsNeverLost) {
  enum class When { StateCallback, OtherThread, AfterRun };
  struct Case {
    When when;
    int jobs;
  };
  for (const Case& k : {Case{When::StateCallback, 5}, Case{When::OtherThread, 100}, Case{When::AfterRun, 5}}) {
    SCOPED_TRACE(static_cast<int>(k.when));
    for (int i = 0; i < k.jobs; ++i) {
      auto* fresh = static_cast<WEJobImpl*>(engine->createJob());
      ASSERT_NE(fresh, nullptr);
      contain(fresh->rootNode, addNode(fresh, "A"));
      WECallCtx ctx;
      auto* run = static_cast<WEExecImpl*>(fresh->getExec(&ctx));
      ASSERT_NE(run, nullptr) << ctx.getErrorText().str();
      waitingExec = run;
      CancelOnRunning onRunning;
      onRunning.exec = run;
      if (k.when == When::StateCallback) {
        ASSERT_TRUE(run->setStateCallback(&ctx, &onRunning));
      }
      bool cancelled = false;
      std::thread other;
      if (k.when == When::OtherThread) {
        other = std::thread([&] {
          const auto until = std::chrono::steady_clock::now() + 10s;
          while (run->getExecStateValue() != WE_EXEC_RUNNING && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
          }
          WECallCtx c;
          cancelled = run->cancel(&c, false);
        });
      }
      CompleteCB complete;
      ASSERT_TRUE(run->run(&ctx, &complete)) << ctx.getErrorText().str();
      if (k.when == When::AfterRun) {
        WECallCtx c;
        cancelled = run->cancel(&c, false);
      }
      if (other.joinable()) other.join();
      if (k.when == When::StateCallback) cancelled = onRunning.cancelled;
      EXPECT_TRUE(cancelled);
      ASSERT_TRUE(complete.waitDone());
      EXPECT_FALSE(complete.success());
      EXPECT_EQ(messageNumber(complete.message()), WEExecImpl::kMsgCancelled) << complete.message().str();
      EXPECT_EQ(run->getExecStateValue(), WE_EXEC_CANCELLED) << "job " << i;
      EXPECT_TRUE(run->contexts.empty());
      ASSERT_TRUE(run->setStateCallback(&ctx, nullptr));
      waitingExec = nullptr;
      fresh->release();
    }
  }
}

// ---- A state file whose commit fails

// "SLOW" takes long enough for the run loop to commit a group while the run goes on.
class SlowNode final : public FakeNodeBase<SlowNode> {
 public:
  void execute() override {
    if (node->getName().str() == "SLOW") std::this_thread::sleep_for(150ms);
    node->setCompletion(true, 0);
  }
};

constexpr const char* kStorageText = "disk I/O error (made by the test)";

bool failingCommit(WorkflowState*, bool, KobString* error) {
  *error = KobString(kStorageText);
  return false;
}

class StateFileRunTest : public StateJobTest {};

// Rows that could not be committed are the run's error: never a success with rows missing.
TEST_F(StateFileRunTest, AFailedCommitFailsTheRunWithTheStorageText) {
  struct Case {
    const char* name;
    bool slow;  // a node keeps the run going past a group commit
  };
  const std::vector<Case> cases = {
      {"the commit while the run goes on", true},
      {"the last commit", false},
  };
  ASSERT_NO_FATAL_FAILURE(startEngine(&makeNode<SlowNode>));
  stateDir = folder / "states";
  std::filesystem::create_directories(stateDir);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    WEJobImpl* made = k.slow ? newEngineJob({"A", "SLOW", "B"}) : newEngineJob({"A"});
    ASSERT_NE(made, nullptr);
    auto* run = static_cast<WEExecImpl*>(made->getExec(&ctx));
    ASSERT_NE(run, nullptr) << ctx.getErrorText().str();
    ASSERT_TRUE(made->setJobInput(&ctx, KobString("STATE_DIR"), KobString(stateDir.string())));
    run->stateCommit = &failingCommit;
    CompleteCB complete;
    ASSERT_TRUE(run->run(&ctx, &complete)) << ctx.getErrorText().str();
    ASSERT_TRUE(complete.waitDone());
    EXPECT_FALSE(complete.success());
    EXPECT_EQ(complete.message().str(), kStorageText);
    EXPECT_EQ(run->getExecStateValue(), WE_EXEC_FAILED);
    EXPECT_TRUE(run->contexts.empty());
    made->release();
  }
}

// The COMMIT of the state file itself fails as many times as asked, then commits.
std::atomic<int> commitFailuresLeft{0};
bool commitFailing(SqliteDatabase* database, KobString* error) {
  if (commitFailuresLeft.fetch_sub(1) > 0) {
    *error = KobString(kStorageText);
    return false;
  }
  return WorkflowState::commitDatabase(database, error);
}

// A COMMIT that fails once is tried again and the run completes with its rows; one that
// keeps failing fails the run with the storage text.
TEST_F(StateFileRunTest, AFailedCommitIsTriedOnceMore) {
  struct Case {
    const char* name;
    bool slow;
    int failures;
    bool completes;
  };
  const std::vector<Case> cases = {
      {"the last commit fails once", false, 1, true},
      {"a commit while the run goes on fails once", true, 1, true},
      {"the last commit keeps failing", false, 1000, false},
      {"a commit while the run goes on keeps failing", true, 1000, false},
  };
  ASSERT_NO_FATAL_FAILURE(startEngine(&makeNode<SlowNode>));
  stateDir = folder / "states";
  std::filesystem::create_directories(stateDir);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    WEJobImpl* made = k.slow ? newEngineJob({"A", "SLOW", "B"}) : newEngineJob({"A", "B"});
    ASSERT_NE(made, nullptr);
    auto* run = static_cast<WEExecImpl*>(made->getExec(&ctx));
    ASSERT_NE(run, nullptr) << ctx.getErrorText().str();
    // The file is made before the run so that its commit is the test's before anything writes.
    ASSERT_TRUE(run->createStateFile(&ctx, KobString(stateDir.string()), KobString("job"), KobString(""), 0))
        << ctx.getErrorText().str();
    run->stateFile->commitTransaction = &commitFailing;
    commitFailuresLeft = k.failures;
    CompleteCB complete;
    ASSERT_TRUE(run->run(&ctx, &complete)) << ctx.getErrorText().str();
    ASSERT_TRUE(complete.waitDone());
    EXPECT_EQ(complete.success(), k.completes) << complete.message().str();
    const std::string path = statePath(run);
    if (k.completes) {
      EXPECT_EQ(run->getExecStateValue(), WE_EXEC_COMPLETED);
      EXPECT_LE(commitFailuresLeft.load(), 0);
      // The rows of the retried commit are in the file.
      RawDb raw{KobString(path)};
      EXPECT_EQ(raw.rows("SELECT count(*) FROM wfs_keyval WHERE NID = 'B' AND KEY = '_CStamp_'"),
                std::vector<std::string>{"1"});
    } else {
      EXPECT_EQ(complete.message().str(), kStorageText);
      EXPECT_EQ(run->getExecStateValue(), WE_EXEC_FAILED);
    }
    made->release();
  }
  commitFailuresLeft = 0;
}

// Run flag 0x8 drops the state file when the run has ended; its path is still given.
TEST_F(StateFileRunTest, RunFlagDropsTheStateFileAndKeepsItsPath) {
  ASSERT_NO_FATAL_FAILURE(startStateJob(&makeNode<SlowNode>, {"A"}));
  for (int flags : {0, static_cast<int>(WE_RUN_DROP_STATE_FILE)}) {
    SCOPED_TRACE(flags);
    ASSERT_TRUE(job->setJobInput(&ctx, KobString("STATE_DIR"), KobString(stateDir.string())));
    ASSERT_TRUE(exec->setRunFlags(&ctx, flags));
    CompleteCB complete;
    runToEnd(complete);
    EXPECT_TRUE(complete.success()) << complete.message().str();
    EXPECT_EQ(exec->stateFile != nullptr, flags == 0);
    const std::string path = statePath(exec);
    EXPECT_FALSE(path.empty());
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
    EXPECT_EQ(std::filesystem::path(path).parent_path().parent_path(), stateDir);
  }
}

}  // namespace
