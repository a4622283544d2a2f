#pragma once
// Jobs made for a test, on an engine or on their own, and the helpers that wire their nodes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "impl_we_engine.h"
#include "impl_we_job.h"
#include "impl_we_jobnode.h"

// An engine with the types of BASE/PLUGIN_PATH registered; null (failing the test) when
// it cannot be made or registration fails.
inline WEEngineImpl* newRegisteredEngine() {
  WEEngineImpl* made = WEEngineImpl::create(true);
  if (!made) return nullptr;
  KobString error;
  if (made->registerPlugins(error)) return made;
  ADD_FAILURE() << error.str();
  made->release();
  return nullptr;
}

// A job without an engine: it edits and saves, but finds no plugins. Null when init fails
// (which fails the test).
inline WEJobImpl* newJob() {
  auto* job = new WEJobImpl();
  WECallCtx ctx;
  if (job->init(nullptr, &ctx)) return job;
  ADD_FAILURE() << ctx.getErrorText().str();
  delete job;
  return nullptr;
}

// A job on its own engine, as the engine makes one. The fixture gives its own engine
// reference back at once, so the job's reference is the only one left: an engine the job
// did not hold would be used after it was freed, and one it did not give back would leak.
// A link from one node to the next, and a node put into a container; both must succeed.
inline void link(WEJobNodeImpl* from, WEJobNodeImpl* to) {
  WECallCtx c;
  ASSERT_TRUE(from->addSubnode(&c, to, nullptr)) << c.getErrorText().str();
}
inline void contain(WEJobNodeImpl* container, WEJobNodeImpl* child) {
  WECallCtx c;
  ASSERT_TRUE(container->addChild(&c, child, nullptr)) << c.getErrorText().str();
}

class EngineJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WEEngineImpl* engine = WEEngineImpl::create(true);
    ASSERT_NE(engine, nullptr);
    job = new WEJobImpl();
    WECallCtx ctx;
    const bool ok = job->init(engine, &ctx);
    engine->release();
    ASSERT_TRUE(ok) << ctx.getErrorText().str();
  }
  void TearDown() override {
    if (job) job->release();
  }

  WEJobImpl* job = nullptr;
};

// A job without an engine (newJob) whose node graph a test wires by hand; a wiring that
// is refused fails the test.
class JobGraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    job = newJob();
    ASSERT_NE(job, nullptr);
    root = job->rootNode;
  }
  void TearDown() override {
    if (job) job->release();
  }

  WEJobImpl* job = nullptr;
  WEJobNodeImpl* root = nullptr;
};

// A job from document text (or from the file text names), kept in jobs for the test to
// release, with wire(ctx, node) called on each of its nodes; null (failing the test) when it
// does not load.
template <typename Wire>
WEJob* loadWiredJob(WEEngineImpl* engine, std::vector<WEJob*>& jobs, const std::string& text, bool isFile,
                    Wire&& wire) {
  WEJob* job = isFile ? engine->loadJobFile(KobString(text), nullptr) : engine->loadJobXml(KobString(text), nullptr);
  EXPECT_NE(job, nullptr) << engine->getErrorText().str();
  if (!job) return nullptr;
  jobs.push_back(job);
  WECallCtx ctx;
  int count = 0;
  job->getNodeCount(&ctx, &count);
  for (int i = 0; i < count; ++i) wire(&ctx, job->getNodeAt(&ctx, i));
  return job;
}
