#pragma once
// Runs on an engine whose compiled-in type kFakeType has its record taken over by a test's
// own node objects, as a plugin library would provide them: the slots such an object leaves
// alone, and the fixture that makes the engine, a job on it and the job's execution.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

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
    folder = std::filesystem::temp_directory_path() / (std::string("kowf_") + test->test_suite_name() + "_" +
                                                       std::to_string(::getpid()) + "_" + test->name());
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

  // A node of the job; a refusal fails the test.
  WEJobNodeImpl* addNode(const std::string& name, const char* type = kFakeType) {
    WECallCtx ctx;
    auto* node = static_cast<WEJobNodeImpl*>(job->addNode(&ctx, KobString(type), KobString(name.c_str())));
    EXPECT_NE(node, nullptr) << ctx.getErrorText().str();
    return node;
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
