// The scheduler's passes look only at contexts that may act; what they do must be what a
// pass over every context does: the same order, every branch seen to its end.
#include "impl_we_exec.h"

#include <gtest/gtest.h>

#include <kotrace/testing.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include <kowf/we_jobnode_defval.h>
#include <kowf/wp_execnode.h>
#include <kowf/wp_plugin.h>

#include "engine_fixture.h"
#include "exec_context.h"
#include "impl_we_engine.h"
#include "impl_we_execnode.h"
#include "impl_we_job.h"
#include "impl_we_jobnode.h"
#include "pluginregister.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kFakeType = "WORKTABLEAPPENDER";

// Odd instances fail; every run is counted.
std::atomic<int> executed{0};

class OddFailsNode final : public WPNode {
 public:
  bool init(WPExecNode* n) override {
    node = n;
    return true;
  }
  int reinit() override { return 0; }
  bool isReusable() override { return false; }
  void release() override { delete this; }
  void execute() override {
    ++executed;
    const bool odd = static_cast<WEExecNodeImpl*>(node)->instance % 2 == 1;
    if (odd) node->setErrorMessage(KobString("odd"));
    node->setCompletion(!odd, 0);
  }
  WECursor* getStatus(bool) override { return nullptr; }
  void cancel() override {}
  void setObject(const KobString&, void*) override {}

 private:
  WPExecNode* node = nullptr;
};

WPNode* makeNode() { return new OddFailsNode(); }

class Done final : public WEExecCompleteCB {
 public:
  bool onComplete(bool ok, const KobString&) override {
    std::lock_guard<std::mutex> lock(mutex);
    success = ok;
    done = true;
    changed.notify_all();
    return true;
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 30s, [&] { return done; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  bool success = false;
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

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = std::filesystem::temp_directory_path() /
             ("impl_we_exec_loop_test_" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder);
    kobGetConfigOptions("")->set("BASE/PLUGIN_PATH", KobString(folder.string()));
    kobGetConfigOptions("")->set("ORX/ENGINE_THREAD_LIMIT", KobString("4"));
    WEEngineImpl* engine = WEEngineImpl::create(true);
    ASSERT_NE(engine, nullptr);
    KobString error("");
    ASSERT_TRUE(engine->registerPlugins(error)) << error.str();
    NodeTypeInfo* info = engine->getRegistrar().findNodeType(KobString(kFakeType));
    ASSERT_NE(info, nullptr);
    info->createNode = &makeNode;
    info->flags = kWPFlagInProcess;
    job = new WEJobImpl();
    WECallCtx ctx;
    const bool ok = job->init(engine, &ctx);
    engine->release();
    ASSERT_TRUE(ok) << ctx.getErrorText().str();
    exec = static_cast<WEExecImpl*>(job->getExec(&ctx));
    ASSERT_NE(exec, nullptr) << ctx.getErrorText().str();
    executed = 0;
  }
  void TearDown() override {
    if (job) job->release();
    std::filesystem::remove_all(folder);
    kobGetConfigOptions("")->clear();
  }

  WEJobNodeImpl* addNode(const char* type, const std::string& name) {
    WECallCtx ctx;
    auto* node = static_cast<WEJobNodeImpl*>(job->addNode(&ctx, KobString(type), KobString(name.c_str())));
    EXPECT_NE(node, nullptr) << ctx.getErrorText().str();
    return node;
  }
  // Chains of empty FORKs in the root container: each completes within its start on the
  // run thread, so the order of starts is fixed by the passes alone.
  void chains(const std::vector<std::pair<char, int>>& shape) {
    for (const auto& [letter, length] : shape) {
      WEJobNodeImpl* previous = nullptr;
      for (int i = 1; i <= length; ++i) {
        WEJobNodeImpl* node = addNode("FORK", std::string(1, letter) + std::to_string(i));
        if (previous) {
          link(previous, node);
        } else {
          contain(job->rootNode, node);
        }
        previous = node;
      }
    }
  }
  bool runToEnd(Done& done) {
    WECallCtx ctx;
    EXPECT_TRUE(exec->run(&ctx, &done)) << ctx.getErrorText().str();
    return done.wait();
  }

  std::filesystem::path folder;
  WEJobImpl* job = nullptr;
  WEExecImpl* exec = nullptr;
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
    Done done;
    ASSERT_TRUE(runToEnd(done));
    EXPECT_TRUE(done.success);
    EXPECT_EQ(starts.names, expected);
    EXPECT_TRUE(exec->contexts.empty());
  }
  exec->nodeStartCallback = nullptr;
}

// Many branches ending on node threads, half of them failing and killed: every branch is
// seen to its end, the container is counted down to zero and the run completes.
TEST_F(LoopTest, WideForkLoopEndsEveryBranch) {
  constexpr int kBranches = 300;
  WEJobNodeImpl* loop = addNode("FORKLOOP", "LOOP");
  WEJobNodeImpl* body = addNode(kFakeType, "BODY");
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
    Done done;
    ASSERT_TRUE(runToEnd(done));
    EXPECT_TRUE(done.success);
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
