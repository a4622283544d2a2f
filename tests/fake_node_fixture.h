#pragma once
// Runs on an engine whose compiled-in type kFakeType has its record taken over by a test's
// own node objects, as a plugin library would provide them: the slots such an object leaves
// alone, the fixture that makes the engine, a job on it and the job's execution, and the
// one whose jobs record into state files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include <kowf/wp_execnode.h>
#include <kowf/wp_plugin.h>

#include "engine_fixture.h"
#include "impl_we_engine.h"
#include "impl_we_exec.h"
#include "impl_we_job.h"
#include "impl_we_jobnode.h"
#include "pluginregister.h"
#include "run_waits.h"

// A compiled-in type whose record the tests take over.
inline constexpr const char* kFakeType = "WORKTABLEAPPENDER";

// A node object that is made fresh for every run and ignores status, cancel and objects;
// what it does when it runs is the test's execute(). Self is the test's class, which
// release deletes as what it is (WPNode has no virtual destructor).
template <class Self>
class FakeNodeBase : public WPNode {
 public:
  bool init(WPExecNode* n) override {
    node = n;
    return true;
  }
  int reinit() override { return 0; }
  bool isReusable() override { return false; }
  void release() override { delete static_cast<Self*>(this); }
  WECursor* getStatus(bool) override { return nullptr; }
  void cancel() override {}
  void setObject(const KobString&, void*) override {}

 protected:
  WPExecNode* node = nullptr;
};

// What a fake node of the state-file suites writes: the public variable OUT ("out of"
// and its name) and the private CP, checkpointed. Its name.
inline std::string setStateVariables(WPExecNode* node) {
  std::string name = node->getName().str();
  node->setVariable(KobString("OUT"), KobString("out of " + name), 0, true, false);
  node->setVariable(KobString("CP"), KobString("cp"), 0, false, true);
  node->checkPoint();
  return name;
}

template <class Node>
WPNode* makeNode() {
  return new Node();
}

// An engine that knows the compiled-in types, kFakeType's record taken over, and an empty
// plugin folder of the test's own. Options the engine or the execution must see are set
// before startEngine; TearDown clears every option.
class FakeTypeTest : public ::testing::Test {
 protected:
  // The folder and the engine, with make creating kFakeType's node objects in process.
  void startEngine(WPNode* (*make)()) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string leaf =
        std::string("kowf_") + test->test_suite_name() + "_" + std::to_string(::getpid()) + "_" + test->name();
    // A parameterised test's names hold slashes: one folder, not a tree left behind.
    std::replace(leaf.begin(), leaf.end(), '/', '_');
    folder = std::filesystem::temp_directory_path() / leaf;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    kobGetConfigOptions("")->set("BASE/PLUGIN_PATH", KobString(folder.string()));
    engine = WEEngineImpl::create(true);
    ASSERT_NE(engine, nullptr);
    KobString error("");
    ASSERT_TRUE(engine->registerPlugins(error)) << error.str();
    fakeType = engine->getRegistrar().findNodeType(KobString(kFakeType));
    ASSERT_NE(fakeType, nullptr);
    fakeType->createNode = make;
    fakeType->flags = kWPFlagInProcess;
  }
  // A job on the engine and its execution. The fixture gives its engine reference back, so
  // the job's is the only one left: an engine the job did not hold would be used after it
  // was freed, and one it did not give back would leak.
  void startJob() {
    job = new WEJobImpl();
    WECallCtx ctx;
    const bool ok = job->init(engine, &ctx);
    engine->release();
    engine = nullptr;
    ASSERT_TRUE(ok) << ctx.getErrorText().str();
    exec = static_cast<WEExecImpl*>(job->getExec(&ctx));
    ASSERT_NE(exec, nullptr) << ctx.getErrorText().str();
  }
  void start(WPNode* (*make)()) {
    ASSERT_NO_FATAL_FAILURE(startEngine(make));
    ASSERT_NO_FATAL_FAILURE(startJob());
  }
  void TearDown() override {
    if (job) job->release();
    job = nullptr;
    if (engine) engine->release();
    engine = nullptr;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    kobGetConfigOptions("")->clear();
  }

  // A node of the job, or of owner; a refusal fails the test.
  WEJobNodeImpl* addNode(const std::string& name, const char* type = kFakeType) {
    return addNode(job, name.c_str(), type);
  }
  static WEJobNodeImpl* addNode(WEJobImpl* owner, const char* name, const char* type = kFakeType) {
    WECallCtx ctx;
    auto* node = static_cast<WEJobNodeImpl*>(owner->addNode(&ctx, KobString(type), KobString(name)));
    EXPECT_NE(node, nullptr) << ctx.getErrorText().str();
    return node;
  }
  // count nodes of type, named prefix followed by first, first + 1, ..., each linked after
  // the one before it and the first in the root container; the last one.
  WEJobNodeImpl* addChain(int count, const std::string& prefix = "N", const char* type = kFakeType, int first = 0) {
    WEJobNodeImpl* previous = nullptr;
    for (int i = first; i < first + count; ++i) {
      WEJobNodeImpl* node = addNode(prefix + std::to_string(i), type);
      if (previous) {
        link(previous, node);
      } else {
        contain(job->rootNode, node);
      }
      previous = node;
    }
    return previous;
  }
  // One run to its end.
  void runToEnd(CompleteCB& complete, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    WECallCtx ctx;
    ASSERT_TRUE(exec->run(&ctx, &complete)) << ctx.getErrorText().str();
    ASSERT_TRUE(complete.waitDone(limit));
  }

  std::filesystem::path folder;
  WEEngineImpl* engine = nullptr;  // null once given back to the job
  NodeTypeInfo* fakeType = nullptr;
  WEJobImpl* job = nullptr;
  WEExecImpl* exec = nullptr;
};

// A FakeTypeTest that keeps its engine, whose jobs are the engine's own and record into
// state files under stateDir: job is a job of the engine with the id kStateJobId and its
// nodes chained in the root container, exec its execution.
class StateJobTest : public FakeTypeTest {
 public:
  static constexpr const char* kStateJobId = "job1";

 protected:
  void startStateJob(WPNode* (*make)(), std::initializer_list<const char*> chain) {
    ASSERT_NO_FATAL_FAILURE(startEngine(make));
    stateDir = folder / "states";
    std::filesystem::create_directories(stateDir);
    job = newEngineJob(chain);
    ASSERT_NE(job, nullptr);
    exec = static_cast<WEExecImpl*>(job->getExec(&ctx));
    ASSERT_NE(exec, nullptr) << ctx.getErrorText().str();
  }

  // A job of the engine with the id kStateJobId: the first of chain in the root container,
  // each of the others linked after the one before it.
  WEJobImpl* newEngineJob(std::initializer_list<const char*> chain) {
    auto* made = static_cast<WEJobImpl*>(engine->createJob());
    if (!made) return nullptr;
    KobString id;
    WECallCtx c;
    EXPECT_TRUE(made->setId(&c, id, KobString(kStateJobId))) << c.getErrorText().str();
    std::vector<WEJobNodeImpl*> nodes;
    for (const char* name : chain) nodes.push_back(addNode(made, name));
    if (nodes.empty() || std::count(nodes.begin(), nodes.end(), nullptr) != 0) return made;
    contain(made->rootNode, nodes.front());
    for (size_t i = 1; i < nodes.size(); ++i) link(nodes[i - 1], nodes[i]);
    return made;
  }

  // The state file of an execution; empty when it has none.
  static std::string statePath(WEExecImpl* of) {
    KobString path;
    WECallCtx c;
    EXPECT_TRUE(of->getStateFilePath(&c, path));
    return path.isNull() ? std::string() : path.str();
  }

  std::filesystem::path stateDir;
  WECallCtx ctx;
};
