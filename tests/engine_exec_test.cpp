// The node launcher: where a node runs, the node object made, reused or replaced, its
// context objects, the node task on a pool thread and the running-node count.
#include "engine_exec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <kowf/we_exec.h>

#include "fake_node_fixture.h"
#include "impl_we_execnode.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// What the fake node objects do and what was done to them; shared by every object.
struct FakeScript {
  std::atomic<int> reinitResult{0};
  std::atomic<bool> initResult{true};
  std::atomic<bool> reusable{true};
  std::atomic<bool> giveNull{false};
  std::atomic<int> made{0}, inits{0}, reinits{0}, executed{0}, released{0};
  std::mutex mutex;
  std::vector<std::pair<std::string, void*>> objects;  // setObject calls in order
  std::vector<std::thread::id> executeThreads;
};

FakeScript* script = nullptr;

class FakeNode final : public WPNode {
 public:
  bool init(WPExecNode* n) override {
    ++script->inits;
    node = n;
    if (!script->initResult) node->setErrorMessage(KobString("init refused"));
    return script->initResult;
  }
  int reinit() override {
    ++script->reinits;
    return script->reinitResult;
  }
  bool isReusable() override { return script->reusable; }
  void release() override {
    ++script->released;
    delete this;
  }
  void execute() override {
    ++script->executed;
    {
      std::lock_guard<std::mutex> lock(script->mutex);
      script->executeThreads.push_back(std::this_thread::get_id());
    }
    node->setCompletion(true, 2);
  }
  WECursor* getStatus(bool) override { return nullptr; }
  void cancel() override {}
  void setObject(const KobString& name, void* object) override {
    std::lock_guard<std::mutex> lock(script->mutex);
    script->objects.emplace_back(name.str(), object);
  }

 private:
  WPExecNode* node = nullptr;
};

WPNode* makeFakeNode() {
  if (script->giveNull) return nullptr;
  ++script->made;
  return new FakeNode();
}

// The fake type's node objects on an engine kept by the fixture, with an execution made
// for the job by hand.
class LauncherTest : public FakeTypeTest {
 protected:
  void SetUp() override {
    script = &fake;
    ASSERT_NO_FATAL_FAILURE(startEngine(&makeFakeNode));
    job = new WEJobImpl();
    WECallCtx ctx;
    const bool ok = job->init(engine, &ctx);
    ASSERT_TRUE(ok) << ctx.getErrorText().str();
    exec = new WEExecImpl();
    ASSERT_TRUE(exec->init(&ctx, job)) << ctx.getErrorText().str();
    node = addNode(kFakeType, "N1");
  }
  void TearDown() override {
    // The instances use their execution until they are destroyed with their job node.
    if (job) job->release();
    job = nullptr;
    delete exec;
    exec = nullptr;
    FakeTypeTest::TearDown();
    script = nullptr;
  }

  WEExecNodeImpl* addNode(const char* type, const char* name) {
    WECallCtx ctx;
    WEJobNodeImpl* jobNode = job->createNode(&ctx, KobString(type), KobString(name));
    EXPECT_NE(jobNode, nullptr) << ctx.getErrorText().str();
    if (!jobNode) return nullptr;
    jobNode->hostReuseMark = 1;
    EXPECT_TRUE(jobNode->ensureExecNodes(exec, &ctx, 1)) << ctx.getErrorText().str();
    return jobNode->execNodes[0];
  }

  // One launch as the scheduler makes it, with the job lock held; the launch's result.
  bool launch(WEExecNodeImpl* target, WECallCtx& ctx) {
    target->resetNode();
    target->clearSetMarks();
    JobLockGuard lock(job);
    return exec->engineExec->launchNode(&ctx, target);
  }

  // Waits for the node's completion and for its task to be gone; the final state.
  int waitDone(WEExecNodeImpl* target) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      const int state = target->getState();
      if ((state == WE_NODE_COMPLETED || state == WE_NODE_FAILED) &&
          (koAtomGet(&exec->runningNodeTasks) & ~WEExecImpl::kRunFinishedBit) == 0) {
        return state;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "the node did not complete";
    return target->getState();
  }

  // Launches and waits; the final state.
  int runOnce(WEExecNodeImpl* target = nullptr) {
    target = target ? target : node;
    WECallCtx ctx;
    EXPECT_TRUE(launch(target, ctx)) << ctx.getErrorText().str();
    return waitDone(target);
  }

  KobString variable(WEExecNodeImpl* target, const char* name) {
    int type = -1;
    bool isPublic = false;
    return target->getVariable(KobString(name), &type, &isPublic);
  }

  std::vector<std::string> objectNames() {
    std::lock_guard<std::mutex> lock(fake.mutex);
    std::vector<std::string> names;
    for (auto& [name, object] : fake.objects) names.push_back(name);
    return names;
  }

  FakeScript fake;
  WEExecNodeImpl* node = nullptr;
};

TEST_F(LauncherTest, AnUnknownTypeFailsOnlyTheNodeWith1592) {
  exec->engineExec->registrar = nullptr;  // as for a job without an engine: no type is known
  WECallCtx ctx;
  EXPECT_TRUE(launch(node, ctx));
  EXPECT_EQ(ctx.errorFlag, 0);
  EXPECT_EQ(node->getState(), WE_NODE_FAILED);
  EXPECT_THAT(node->getErrorText().str(), StartsWith("KOWF-1592:"));
  EXPECT_EQ(fake.made, 0);
  EXPECT_EQ(koAtomGet(&exec->runningNodeTasks), 0);
}

TEST_F(LauncherTest, ANewObjectRunsOnAPoolThreadWithItsContextObjects) {
  int first = 1, second = 2;
  job->contextObjects[KobString("B_OBJECT")] = &second;
  job->contextObjects[KobString("A_OBJECT")] = &first;

  EXPECT_EQ(runOnce(), WE_NODE_COMPLETED);
  EXPECT_EQ(node->getChildSlotValue(), 2);
  EXPECT_EQ(fake.made, 1);
  EXPECT_EQ(fake.inits, 1);
  EXPECT_EQ(fake.executed, 1);
  ASSERT_EQ(fake.executeThreads.size(), 1u);
  EXPECT_NE(fake.executeThreads[0], std::this_thread::get_id());
  // The job's own objects first, then the engine and the job.
  EXPECT_THAT(objectNames(), ElementsAre("A_OBJECT", "B_OBJECT", "__WE_ENGINE__", "__WE_JOB__"));
  EXPECT_EQ(fake.objects[0].second, &first);
  EXPECT_EQ(fake.objects[2].second, static_cast<WEEngine*>(engine));
  EXPECT_EQ(fake.objects[3].second, static_cast<WEJob*>(job));
  EXPECT_EQ(variable(node, "__PLUGIN_LOADED").str(), "1");
  EXPECT_NE(node->getHost(), nullptr);
  EXPECT_EQ(koAtomGet(&exec->runningNodeTasks), 0);
}

TEST_F(LauncherTest, AKeptObjectIsMadeReadyFailedOrReplacedByItsReinit) {
  struct Case {
    int reinitResult;
    int state;
    int made, inits, executed, released, setObjects;
  };
  // After a first run that made, initialised and ran one object with two context objects.
  const Case cases[] = {
      {0, WE_NODE_COMPLETED, 1, 1, 2, 0, 2},
      {7, WE_NODE_COMPLETED, 1, 1, 2, 0, 2},  // any other value counts as ready
      {1, WE_NODE_FAILED, 1, 1, 1, 0, 2},
      {-1, WE_NODE_COMPLETED, 2, 2, 2, 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reinitResult);
    WEExecNodeImpl* target = addNode(kFakeType, ("R" + std::to_string(c.reinitResult + 10)).c_str());
    ASSERT_NE(target, nullptr);
    fake.made = fake.inits = fake.executed = fake.released = fake.reinits = 0;
    {
      std::lock_guard<std::mutex> lock(fake.mutex);
      fake.objects.clear();
    }
    fake.reinitResult = 0;
    ASSERT_EQ(runOnce(target), WE_NODE_COMPLETED);
    fake.reinitResult = c.reinitResult;
    EXPECT_EQ(runOnce(target), c.state);
    EXPECT_EQ(fake.reinits, 1);
    EXPECT_EQ(fake.made, c.made);
    EXPECT_EQ(fake.inits, c.inits);
    EXPECT_EQ(fake.executed, c.executed);
    EXPECT_EQ(fake.released, c.released);
    EXPECT_EQ(objectNames().size(), static_cast<size_t>(c.setObjects));
    EXPECT_NE(target->getHost(), nullptr);
    EXPECT_EQ(koAtomGet(&exec->runningNodeTasks), 0);
  }
}

TEST_F(LauncherTest, AnObjectThatMayNotBeKeptIsReleasedAfterItsRun) {
  fake.reusable = false;
  EXPECT_EQ(runOnce(), WE_NODE_COMPLETED);
  EXPECT_EQ(fake.released, 1);
  EXPECT_EQ(node->getHost(), nullptr);
  EXPECT_EQ(variable(node, "__PLUGIN_LOADED").str(), "0");
  // The next run makes a new one and hands it everything again.
  EXPECT_EQ(runOnce(), WE_NODE_COMPLETED);
  EXPECT_EQ(fake.made, 2);
  EXPECT_EQ(fake.reinits, 0);
  EXPECT_THAT(objectNames(), ElementsAre("__WE_ENGINE__", "__WE_JOB__", "__WE_ENGINE__", "__WE_JOB__"));
}

TEST_F(LauncherTest, AFailedInitOrNoObjectFailsOnlyTheNode) {
  fake.initResult = false;
  WECallCtx ctx;
  EXPECT_TRUE(launch(node, ctx));
  EXPECT_EQ(ctx.errorFlag, 0);
  EXPECT_EQ(node->getState(), WE_NODE_FAILED);
  EXPECT_EQ(node->getErrorText().str(), "init refused");
  EXPECT_EQ(fake.executed, 0);
  EXPECT_TRUE(objectNames().empty());
  EXPECT_NE(node->getHost(), nullptr);  // kept: the reuse rules decide at the end of the run

  WEExecNodeImpl* other = addNode(kFakeType, "N2");
  fake.giveNull = true;
  EXPECT_TRUE(launch(other, ctx));
  EXPECT_EQ(ctx.errorFlag, 0);
  EXPECT_EQ(other->getState(), WE_NODE_FAILED);
  EXPECT_THAT(other->getErrorText().str(), HasSubstr(kFakeType));
  EXPECT_EQ(koAtomGet(&exec->runningNodeTasks), 0);
}

// The registrar's last error is shared by the jobs of an engine: a node whose object
// cannot be made fails with its own reason, whatever another job failed with before.
TEST_F(LauncherTest, ANodeFailsWithItsOwnReasonNotAnotherJobsLastError) {
  WECallCtx ctx;
  WEJobImpl* otherJob = new WEJobImpl();
  ASSERT_TRUE(otherJob->init(engine, &ctx)) << ctx.getErrorText().str();
  auto* otherExec = new WEExecImpl();
  ASSERT_TRUE(otherExec->init(&ctx, otherJob)) << ctx.getErrorText().str();
  struct Case {
    const char* what;
    const char* otherType;  // the other job's node, failing with 284 naming it
    bool describe;          // by its discovery, else by its launch
  };
  const Case cases[] = {
      {"discovery of an unknown type", "SOME_OTHER_TYPE", true},
      {"launch of a type without node objects", "FORK", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string suffix = std::to_string(n++);
    WEJobNodeImpl* otherNode = otherJob->createNode(&ctx, KobString(c.otherType), KobString(("O" + suffix).c_str()));
    ASSERT_NE(otherNode, nullptr) << ctx.getErrorText().str();
    KobString otherText;
    if (c.describe) {
      WECallCtx described;
      EXPECT_NE(otherNode->initDiscovery(&described, KobString("")), 1);
      otherText = described.getErrorText();
    } else {
      ASSERT_TRUE(otherNode->ensureExecNodes(otherExec, &ctx, 1)) << ctx.getErrorText().str();
      WEExecNodeImpl* instance = otherNode->execNodes[0];
      instance->resetNode();
      {
        JobLockGuard lock(otherJob);
        EXPECT_TRUE(otherExec->engineExec->launchNode(&ctx, instance));
      }
      EXPECT_EQ(instance->getState(), WE_NODE_FAILED);
      otherText = instance->getErrorText();
    }
    EXPECT_THAT(otherText.str(), StartsWith("KOWF-284:"));
    EXPECT_THAT(otherText.str(), HasSubstr(c.otherType));

    // This job's node: its creation function gives no object.
    WEExecNodeImpl* mine = addNode(kFakeType, ("M" + suffix).c_str());
    ASSERT_NE(mine, nullptr);
    fake.giveNull = true;
    EXPECT_TRUE(launch(mine, ctx));
    fake.giveNull = false;
    EXPECT_EQ(mine->getState(), WE_NODE_FAILED);
    EXPECT_THAT(mine->getErrorText().str(), HasSubstr(kFakeType));
    EXPECT_THAT(mine->getErrorText().str(), ::testing::Not(HasSubstr("Unknown node type")));
    EXPECT_THAT(mine->getErrorText().str(), ::testing::Not(HasSubstr(c.otherType)));
  }
  otherJob->release();
  delete otherExec;
}

TEST_F(LauncherTest, TypeFlagsRunFlagsAndWorkTypesDecideWhereANodeRuns) {
  struct Case {
    int flags, runFlags, nodeWorkType, engineWorkType;
    bool inProcess;
  };
  const Case cases[] = {
      {0x1, 0, 2, 2, true},                           // always in process
      {0x2, 0, 1, 1, false},                          // in process only on the run's flag
      {0x2, 0x2, 2, 2, true}, {0x0, 0, 1, 2, true},   // the node's work type before the engine's
      {0x4, 0, 2, 1, false},  {0x0, 0, 0, 1, true},   // then the engine's
      {0x4, 0, 0, 2, false},  {0x0, 0, 0, 0, false},  // then the type's default
      {0x4, 0, 0, 0, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    fakeType->flags = c.flags;
    exec->runFlags = c.runFlags;
    engine->setWorkType(c.engineWorkType);
    WEExecNodeImpl* target = addNode(kFakeType, ("W" + std::to_string(n++)).c_str());
    ASSERT_NE(target, nullptr);
    target->workType = c.nodeWorkType;
    const int executedBefore = fake.executed;
    if (c.inProcess) {
      EXPECT_EQ(runOnce(target), WE_NODE_COMPLETED);
      EXPECT_EQ(fake.executed, executedBefore + 1);
    } else {
      WECallCtx ctx;
      EXPECT_TRUE(launch(target, ctx));
      EXPECT_EQ(ctx.errorFlag, 0);
      EXPECT_EQ(target->getState(), WE_NODE_FAILED);
      // A remote node took it; without a node host to start here, it fails its init.
      EXPECT_TRUE(target->isHostOutOfProcess());
      EXPECT_THAT(target->getErrorText().str(), HasSubstr("remote node support"));
      EXPECT_EQ(fake.executed, executedBefore);
    }
  }
  EXPECT_EQ(koAtomGet(&exec->runningNodeTasks), 0);
}

TEST_F(LauncherTest, AnUnknownWorkTypeFailsTheLaunchWith1593) {
  fakeType->flags = 0;
  node->workType = 7;
  WECallCtx ctx;
  EXPECT_FALSE(launch(node, ctx));
  EXPECT_THAT(ctx.getErrorText().str(), StartsWith("KOWF-1593:"));
  EXPECT_EQ(fake.made, 0);
}

TEST_F(LauncherTest, ARefusedTaskLeavesTheCountAsItWasAndFailsNodeAndLaunch) {
  exec->engineExec->shutdown();
  WECallCtx ctx;
  EXPECT_FALSE(launch(node, ctx));
  EXPECT_THAT(ctx.getErrorText().str(), StartsWith("KOWF-1594:"));
  EXPECT_EQ(node->getState(), WE_NODE_FAILED);
  EXPECT_EQ(fake.executed, 0);
  EXPECT_EQ(koAtomGet(&exec->runningNodeTasks), 0);
}

TEST_F(LauncherTest, TheLastTaskAfterTheRunEndedPostsTheCompleteEvent) {
  koEventClear(exec->completeEvent);
  koAtomOr(&exec->runningNodeTasks, WEExecImpl::kRunFinishedBit);
  EXPECT_EQ(runOnce(), WE_NODE_COMPLETED);
  EXPECT_EQ(koEventWait(1, &exec->completeEvent, 0, 20000, nullptr), 0);
  EXPECT_EQ(koAtomGet(&exec->runningNodeTasks), WEExecImpl::kRunFinishedBit);
}

// Jobs of one engine whose run threads launch at the same time: the registrar makes every
// object, each node runs once, and every count goes back to 0.
TEST_F(LauncherTest, RunThreadsOfSeveralJobsLaunchAtOnce) {
  constexpr int kJobs = 6;
  constexpr int kNodes = 4;
  struct Run {
    WEJobImpl* job = nullptr;
    WEExecImpl* exec = nullptr;
    std::vector<WEExecNodeImpl*> nodes;
  };
  std::vector<Run> runs(kJobs);
  for (int j = 0; j < kJobs; ++j) {
    WECallCtx ctx;
    runs[j].job = new WEJobImpl();
    ASSERT_TRUE(runs[j].job->init(engine, &ctx)) << ctx.getErrorText().str();
    runs[j].exec = new WEExecImpl();
    ASSERT_TRUE(runs[j].exec->init(&ctx, runs[j].job)) << ctx.getErrorText().str();
    for (int k = 0; k < kNodes; ++k) {
      WEJobNodeImpl* jobNode =
          runs[j].job->createNode(&ctx, KobString(kFakeType), KobString(("P" + std::to_string(k)).c_str()));
      ASSERT_NE(jobNode, nullptr) << ctx.getErrorText().str();
      ASSERT_TRUE(jobNode->ensureExecNodes(runs[j].exec, &ctx, 1)) << ctx.getErrorText().str();
      runs[j].nodes.push_back(jobNode->execNodes[0]);
    }
  }
  std::atomic<int> launched{0};
  std::vector<std::thread> threads;
  threads.reserve(runs.size());
  for (Run& run : runs) {
    threads.emplace_back([&run, &launched] {
      JobLockGuard lock(run.job);
      for (WEExecNodeImpl* target : run.nodes) {
        target->resetNode();
        target->clearSetMarks();
        WECallCtx ctx;
        if (run.exec->engineExec->launchNode(&ctx, target)) ++launched;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(launched, kJobs * kNodes);
  for (Run& run : runs) {
    for (WEExecNodeImpl* target : run.nodes) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (target->getState() != WE_NODE_COMPLETED && target->getState() != WE_NODE_FAILED &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_EQ(target->getState(), WE_NODE_COMPLETED);
    }
    while (koAtomGet(&run.exec->runningNodeTasks) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(fake.made, kJobs * kNodes);
  EXPECT_EQ(fake.executed, kJobs * kNodes);
  for (Run& run : runs) {
    run.job->release();
    delete run.exec;
  }
}

}  // namespace
