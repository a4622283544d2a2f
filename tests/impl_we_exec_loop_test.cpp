// The scheduler's passes look only at contexts that may act; what they do must be what a
// pass over every context does: the same order, every branch seen to its end.
#include "impl_we_exec.h"

#include <gtest/gtest.h>

#include <kotrace/testing.h>

#include <atomic>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <kowf/we_jobnode_defval.h>
#include <kowf/wp_execnode.h>

#include "exec_context.h"
#include "fake_node_fixture.h"
#include "impl_we_execnode.h"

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
    for (const auto& [letter, length] : shape) {
      WEJobNodeImpl* previous = nullptr;
      for (int i = 1; i <= length; ++i) {
        WEJobNodeImpl* node = addNode(std::string(1, letter) + std::to_string(i), "FORK");
        if (previous) {
          link(previous, node);
        } else {
          contain(job->rootNode, node);
        }
        previous = node;
      }
    }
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

}  // namespace
