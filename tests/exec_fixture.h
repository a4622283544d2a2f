#pragma once
// The execution of a job without an engine, wired by hand, for suites that drive the
// execution's parts directly rather than through a run.
#include <gtest/gtest.h>

#include <string>

#include "engine_fixture.h"
#include "exec_context.h"
#include "impl_we_exec.h"
#include "impl_we_execnode.h"
#include "impl_we_jobnode.h"

// The value of an instance's variable, "<null>" when it has none.
inline std::string instanceVar(WEExecNodeImpl* node, const char* name) {
  KoLockGuard lock(node->nodeLock);
  const ExecNodeVariable* variable = node->variables.find(KobString(name));
  return variable ? variable->value.str() : "<null>";
}

// A JobGraphTest with the job's execution.
class ExecGraphTest : public JobGraphTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(JobGraphTest::SetUp());
    WECallCtx ctx;
    exec = static_cast<WEExecImpl*>(job->getExec(&ctx));
    ASSERT_NE(exec, nullptr) << ctx.getErrorText().str();
  }

  WEExecImpl* exec = nullptr;
};

// An ExecGraphTest whose thread holds the job lock throughout, as the run thread does while
// it runs the kinds the engine runs itself.
class RunThreadTest : public ExecGraphTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ExecGraphTest::SetUp());
    koLockGet(job->jobLock, 1, 1);
    locked_ = true;
  }
  void TearDown() override {
    if (locked_) koLockRelease(job->jobLock);
    ExecGraphTest::TearDown();
  }

  // A node of the job, put into container when one is given.
  WEJobNodeImpl* addNode(const char* type, const char* name, WEJobNodeImpl* container = nullptr) {
    WECallCtx ctx;
    auto* node = static_cast<WEJobNodeImpl*>(job->addNode(&ctx, KobString(type), KobString(name)));
    EXPECT_NE(node, nullptr) << ctx.getErrorText().str();
    if (node && container) contain(container, node);
    return node;
  }
  // A context standing on node's instance 0, made as a host would.
  ExecContext* contextOn(WEJobNodeImpl* node, int moveType = 0, int childMoveType = 0) {
    WECallCtx ctx;
    EXPECT_TRUE(exec->addNodeContextImpl(&ctx, node, moveType, childMoveType)) << ctx.getErrorText().str();
    return node->execNodes.empty() ? nullptr : node->execNodes[0]->context;
  }

 private:
  bool locked_ = false;
};
