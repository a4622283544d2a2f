// The scheduler's passes look only at contexts that may act; what they do must be what a
// pass over every context does: the same order, every branch seen to its end.
#include "impl_we_exec.h"

#include <gtest/gtest.h>

#include <kotrace/testing.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <kowf/we_jobnode_defval.h>
#include <kowf/wp_execnode.h>

#include "exec_context.h"
#include "fake_node_fixture.h"
#include "impl_we_execnode.h"
#include "impl_we_job.h"

namespace {

// Odd instances fail; every run is counted.
std::atomic<int> executed{0};

class OddFailsNode final : public FakeNodeBase<OddFailsNode> {
 public:
  void execute() override {
    ++executed;
    const bool odd = static_cast<WEExecNodeImpl*>(node)->instance % 2 == 1;
    if (odd) node->setErrorMessage(KobString("odd"));
    node->setCompletion(!odd, 0);
  }
};

// Names of the nodes in the order they were started (run thread only).
class Starts final : public WEExecNodeStartCB {
 public:
  bool onNodeStart(WEExecNodePE* node) override {
    names.push_back(node->getNodeName().str());
    return true;
  }
  std::vector<std::string> names;
};

class LoopTest : public FakeTypeTest {
 protected:
  void SetUp() override {
    kobGetConfigOptions("")->set("ORX/ENGINE_THREAD_LIMIT", KobString("4"));
    start(&makeNode<OddFailsNode>);
    executed = 0;
  }

  // Chains of empty FORKs in the root container: each completes within its start on the
  // run thread, so the order of starts is fixed by the passes alone.
  void chains(const std::vector<std::pair<char, int>>& shape) {
    for (const auto& [letter, length] : shape) addChain(length, std::string(1, letter), "FORK", 1);
  }
};

// A pass starts the branches a container made in the same pass, in list order; each
// later pass moves every completed context before any moved one starts again.
TEST_F(LoopTest, StartsFollowListOrderPassByPass) {
  chains({{'A', 3}, {'B', 2}, {'C', 4}});
  Starts starts;
  exec->nodeStartCallback = &starts;
  using Names = std::vector<std::string>;
  const Names expected{"__TLF", "A1", "B1", "C1", "A2", "B2", "C2", "A3", "C3", "C4"};
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    starts.names.clear();
    CompleteCB done;
    ASSERT_NO_FATAL_FAILURE(runToEnd(done));
    EXPECT_TRUE(done.success());
    EXPECT_EQ(starts.names, expected);
    EXPECT_TRUE(exec->contexts.empty());
  }
  exec->nodeStartCallback = nullptr;
}

// Many branches ending on node threads, half of them failing and killed: every branch is
// seen to its end, the container is counted down to zero and the run completes.
TEST_F(LoopTest, WideForkLoopEndsEveryBranch) {
  constexpr int kBranches = 300;
  WEJobNodeImpl* loop = addNode("LOOP", "FORKLOOP");
  WEJobNodeImpl* body = addNode("BODY");
  contain(job->rootNode, loop);
  contain(loop, body);
  body->errorBehavior = 3;
  kotrace::CaptureSink quiet;  // one error record per failed branch
  WECallCtx ctx;
  WEJobNodeDefaultValue* count = loop->addDefaultValue(&ctx, KobString("BRANCH_COUNT"));
  ASSERT_NE(count, nullptr);
  ASSERT_TRUE(count->setType(&ctx, WE_VAR_STRING));
  ASSERT_TRUE(count->setValue(&ctx, KobString(std::to_string(kBranches).c_str()), 0, 0));
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    executed = 0;
    CompleteCB done;
    ASSERT_NO_FATAL_FAILURE(runToEnd(done));
    EXPECT_TRUE(done.success());
    EXPECT_EQ(executed.load(), kBranches);
    EXPECT_TRUE(exec->contexts.empty());
    int type = 0;
    bool isPublic = false;
    EXPECT_EQ(loop->execNodes.at(0)->getVariable(KobString("CONTEXT_COUNT"), &type, &isPublic).str(), "0");
    EXPECT_EQ(loop->execNodes.at(0)->getState(), WE_NODE_COMPLETED);
    EXPECT_EQ(body->execNodes.at(1)->getState(), WE_NODE_FAILED);
  }
}

// ---- One pass moves a context and starts the node it reached

Gate* passGate = nullptr;

// Waits at the test's gate, then completes.
class GatedNode final : public FakeNodeBase<GatedNode> {
 public:
  void execute() override {
    if (passGate) passGate->arriveAndWait();
    node->setCompletion(true, 0);
  }
};

class PassTest : public FakeTypeTest {
 protected:
  void SetUp() override { start(&makeNode<GatedNode>); }
};

bool wakeUpSet(WEExecImpl* exec) {
  int set = 0;
  return koEventTest(exec->wakeUpEvent, &set) == 0;
}

// The pass that moves a context on from a completed node starts the next node itself, and
// wakes no one for it; a stop rule (single step, a breakpoint) or a kill still holds there.
TEST_F(PassTest, AMoveStartsTheNextNodeInTheSamePassUnlessAStopRuleHolds) {
  struct Case {
    const char* name;
    bool singleStep;
    int breakpointFlags;
    int moveType;
    bool started;      // B was started by that pass
    bool contextLeft;  // the context left the flow
  };
  const Case cases[] = {
      {"plain", false, 0, WE_MOVE_NORMAL, true, false},
      {"single step", true, 0, WE_MOVE_NORMAL, false, false},
      {"breakpoint", false, 0x1, WE_MOVE_NORMAL, false, false},
      {"step move type", false, 0, WE_MOVE_SINGLE_STEP, false, false},
      {"kill", false, 0, WE_MOVE_KILL, false, true},
  };
  Starts starts;
  exec->nodeStartCallback = &starts;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string suffix = std::to_string(n++);
    WEJobNodeImpl* a = addNode("A" + suffix);
    WEJobNodeImpl* b = addNode("B" + suffix);
    link(a, b);
    b->breakpointFlags = c.breakpointFlags;
    Gate gate;
    passGate = &gate;
    {
      JobLockGuard lock(job);
      WECallCtx ctx;
      ASSERT_TRUE(exec->addNodeContextImpl(&ctx, a, c.moveType, WE_MOVE_NORMAL)) << ctx.getErrorText().str();
      ExecContext* context = a->execNodes.at(0)->context;
      ASSERT_NE(context, nullptr);
      context->state = WE_CONTEXT_ACTIVE;
      a->execNodes[0]->completeNode(true, 0);  // as its node thread would
      koEventClear(exec->wakeUpEvent);
      exec->singleStep = c.singleStep;
      starts.names.clear();

      EXPECT_TRUE(exec->processContexts(&ctx)) << ctx.getErrorText().str();
      exec->singleStep = false;
      EXPECT_EQ(!starts.names.empty() && starts.names.back() == "B" + suffix, c.started);
      EXPECT_FALSE(wakeUpSet(exec));  // the pass did it all; B (if started) waits at the gate
      WEExecNodeImpl* target = b->execNodes.empty() ? nullptr : b->execNodes[0];
      if (c.contextLeft) {
        EXPECT_TRUE(target == nullptr || target->context == nullptr);
        EXPECT_EQ(a->execNodes[0]->context, nullptr);
      } else {
        ASSERT_NE(target, nullptr);
        ASSERT_EQ(target->context, context);
        EXPECT_EQ(context->state, c.started ? WE_CONTEXT_ACTIVE : WE_CONTEXT_STOPPED);
        EXPECT_EQ(target->getState(), c.started ? WE_NODE_RUNNING : WE_NODE_BREAKPOINT);
      }
    }
    if (c.started) {
      ASSERT_TRUE(gate.waitArrived());
      gate.open();
      WEExecNodeImpl* target = b->execNodes[0];
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (target->getState() != WE_NODE_COMPLETED && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_EQ(target->getState(), WE_NODE_COMPLETED);
      EXPECT_TRUE(wakeUpSet(exec));  // a node thread's change wakes the run loop
      // Wait for the node task to be counted out before the next case.
      while ((koAtomGet(&exec->runningNodeTasks) & ~WEExecImpl::kRunFinishedBit) != 0 &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    passGate = nullptr;
  }
  exec->nodeStartCallback = nullptr;
  JobLockGuard lock(job);
  WECallCtx ctx;
  exec->removeAllContextsImpl(&ctx);
}

// Contexts that left the flow leave the list in one sweep, from its front, middle or back,
// and the others keep their order.
TEST_F(PassTest, EndedContextsLeaveTheListAndTheOthersKeepTheirOrder) {
  const std::vector<std::vector<size_t>> cases{
      {0, 1, 2}, {7, 8, 9}, {0, 5, 9}, {3}, {1, 2, 6, 7}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {}};
  JobLockGuard lock(job);
  for (const std::vector<size_t>& ended : cases) {
    SCOPED_TRACE(testing::PrintToString(ended));
    std::vector<ExecContext*> made;
    made.reserve(10);
    for (int i = 0; i < 10; ++i) made.push_back(exec->newContext(nullptr, nullptr, 0, 0));
    std::vector<ExecContext*> expected;
    for (size_t i = 0; i < made.size(); ++i) {
      if (std::find(ended.begin(), ended.end(), i) == ended.end()) expected.push_back(made[i]);
    }
    for (size_t at : ended) exec->passEnded.push_back(made[at]->seq);
    exec->endLeftContexts();
    EXPECT_EQ(std::vector<ExecContext*>(exec->contexts.begin(), exec->contexts.end()), expected);
    WECallCtx ctx;
    exec->removeAllContextsImpl(&ctx);
  }
}

// A chain run to its end: every node once, in order, without a stray context; twice, so
// that the second run finds every instance used by the first.
TEST_F(PassTest, ChainRunsEveryNodeOnceInOrder) {
  constexpr int kNodes = 50;
  addChain(kNodes);
  Starts starts;
  exec->nodeStartCallback = &starts;
  std::vector<std::string> expected{"__TLF"};
  for (int i = 0; i < kNodes; ++i) expected.push_back("N" + std::to_string(i));
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    starts.names.clear();
    CompleteCB done;
    ASSERT_NO_FATAL_FAILURE(runToEnd(done));
    EXPECT_TRUE(done.success()) << done.message().str();
    EXPECT_EQ(starts.names, expected);
    EXPECT_TRUE(exec->contexts.empty());
  }
  exec->nodeStartCallback = nullptr;
}

}  // namespace
