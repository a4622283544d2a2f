#include "impl_we_job.h"

#include <kocore/testing.h>
#include <kowf/we_jobnode.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "impl_we_engine.h"
#include "impl_we_jobnode.h"
#include "impl_we_resource.h"
#include "test_support.h"

namespace {

bool looksLikeUuid(const KobString& text) {
  const std::string& s = text.str();
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// A job on its own engine, as the engine makes one.
class JobTest : public EngineJobTest {};

TEST_F(JobTest, NewJobHasItsIdentityRootAndOneReference) {
  WECallCtx ctx;
  KobString id;
  ASSERT_TRUE(job->getId(&ctx, id));
  EXPECT_TRUE(looksLikeUuid(id)) << id.str();
  EXPECT_EQ(job->getRunName(), "[ROOT]");
  EXPECT_EQ(job->getRefCount(), 1);

  WEJobNode* root = job->getRootNode(&ctx);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->getName(), "__TLF");
  EXPECT_EQ(root->getType(), "FORK");
  int count = -1;
  ASSERT_TRUE(job->getNodeCount(&ctx, &count));
  EXPECT_EQ(count, 0);
  // The root is not among the nodes, neither by name nor by position.
  EXPECT_EQ(job->getNode(&ctx, KobString("__TLF")), nullptr);
  EXPECT_EQ(messageNumber(ctx.getErrorText()), 1625);
  EXPECT_NE(job->getPropertySet(&ctx), nullptr);
  EXPECT_NE(job->workTableManager, nullptr);
  EXPECT_NE(job->engine, nullptr);
  // The engine outlives its creator's release through the job's reference.
  EXPECT_EQ(job->engine->getErrorText(), "");
}

TEST_F(JobTest, SetIdStoresTheTextOrANewUuid) {
  WECallCtx ctx;
  KobString first;
  KobString second;
  ASSERT_TRUE(job->setId(&ctx, first, KobString()));
  ASSERT_TRUE(job->setId(&ctx, second, KobString()));
  EXPECT_TRUE(looksLikeUuid(first));
  EXPECT_TRUE(looksLikeUuid(second));
  EXPECT_NE(first, second);

  KobString stored;
  ASSERT_TRUE(job->setId(&ctx, stored, KobString("my job")));
  EXPECT_EQ(stored, "my job");
  KobString read;
  ASSERT_TRUE(job->getId(&ctx, read));
  EXPECT_EQ(read, "my job");
  // An empty id is a text like any other, not a request for a UUID.
  ASSERT_TRUE(job->setId(&ctx, stored, KobString("")));
  EXPECT_FALSE(stored.isNull());
  EXPECT_EQ(stored, "");
}

TEST_F(JobTest, BehavioursStoreAnyValue) {
  WECallCtx ctx;
  for (int value : {7, -3, 0, 2}) {
    int error = 99;
    int mapFail = 99;
    ASSERT_TRUE(job->setErrorBehavior(&ctx, value));
    ASSERT_TRUE(job->setMapFailBehavior(&ctx, value + 1));
    ASSERT_TRUE(job->getErrorBehavior(&ctx, &error));
    ASSERT_TRUE(job->getMapFailBehavior(&ctx, &mapFail));
    EXPECT_EQ(error, value);
    EXPECT_EQ(mapFail, value + 1);
  }
}

TEST_F(JobTest, ReleaseKeepsTheJobUntilTheLastReference) {
  job->addReference();
  EXPECT_EQ(job->getRefCount(), 2);
  job->release();
  EXPECT_EQ(job->getRefCount(), 1);
  WECallCtx ctx;
  EXPECT_NE(job->addNode(&ctx, KobString("FORK"), KobString()), nullptr);
  // TearDown gives back the last one; the sanitizers see whether the job, its node and
  // the engine went.
}

TEST(JobLifeTest, AJobWithoutEngineLivesAndGoes) {
  auto* job = new WEJobImpl();
  WECallCtx ctx;
  ASSERT_TRUE(job->init(nullptr, &ctx));
  EXPECT_EQ(job->engine, nullptr);
  EXPECT_NE(job->addResource(&ctx, KobString("FILE"), KobString()), nullptr);
  job->release();
}

TEST(JobLifeTest, AJobThatNeverRanInitIsDeletedDirectly) {
  // What a creator does after a failed init: no locks, pool or engine to give back.
  delete new WEJobImpl();
}

// The last reference may drop on the job's own run thread (a run ends after the host let
// go of the job): the release must not wait for that thread.
TEST(JobLifeTest, TheLastReleaseMayRunOnTheJobsRunThread) {
  WEEngineImpl* engine = WEEngineImpl::create(true);
  ASSERT_NE(engine, nullptr);
  auto* job = new WEJobImpl();
  WECallCtx ctx;
  ASSERT_TRUE(job->init(engine, &ctx));
  engine->release();

  struct Run {
    WEJobImpl* job;
    std::promise<void> done;
  };
  static const ThreadPoolTaskDescriptor kRun = {0, [](ThreadPoolTask* task, void*, ThreadPoolContext*) {
                                                  auto* run = static_cast<Run*>(task->data);
                                                  std::free(task);
                                                  run->job->release();    // the last reference
                                                  run->done.set_value();  // only locals from here
                                                }};
  Run run{job, {}};
  std::future<void> finished = run.done.get_future();
  auto* task = static_cast<ThreadPoolTask*>(std::malloc(sizeof(ThreadPoolTask)));
  task->descriptor = &kRun;
  task->data = &run;
  ASSERT_EQ(koTPEnqueue(job->runPool, task, 0), 0);
  EXPECT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// ---- The busy token

TEST_F(JobTest, WhileTheTokenIsHeldEditsFailAndReadsWork) {
  WECallCtx setup;
  WEResourceImpl* resource = job->createResource(&setup, KobString("FILE"), KobString("r1"));
  ASSERT_NE(resource, nullptr);
  ASSERT_TRUE(resource->setContent(&setup, KobString("<a/>")));

  // A run takes the token on the host's thread and gives it back on its run thread.
  WECallCtx runCtx;
  ASSERT_TRUE(job->beginEdit(&runCtx));

  std::thread host([&] {
    WECallCtx ctx;
    EXPECT_EQ(job->addNode(&ctx, KobString("FORK"), KobString()), nullptr);
    EXPECT_EQ(messageNumber(ctx.getErrorText()), 1624);
    EXPECT_EQ(ctx.errorFlag, 1);

    WECallCtx c2;
    EXPECT_EQ(job->addResource(&c2, KobString("FILE"), KobString("r2")), nullptr);
    EXPECT_EQ(messageNumber(c2.getErrorText()), 1624);
    WECallCtx c3;
    EXPECT_FALSE(resource->setContent(&c3, KobString("<b/>")));
    EXPECT_EQ(messageNumber(c3.getErrorText()), 1624);
    WECallCtx c4;
    EXPECT_FALSE(job->deleteResource(&c4, KobString("r1")));
    EXPECT_EQ(messageNumber(c4.getErrorText()), 1624);
    job->setContextObject(KobString("obj"), job);  // refused without a word

    // Reads and the lock slots go on.
    WECallCtx reads;
    int count = -1;
    EXPECT_TRUE(job->getNodeCount(&reads, &count));
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(job->setErrorBehavior(&reads, 3));
    KobString id;
    EXPECT_TRUE(job->getId(&reads, id));
    EXPECT_EQ(job->getResource(&reads, KobString("r1")), resource);
    EXPECT_EQ(resource->getContent(), "<a/>");
    EXPECT_EQ(reads.errorFlag, 0);
  });
  host.join();

  std::thread runThread([&] { job->endEdit(); });
  runThread.join();

  // Nothing was changed, and the token is free again.
  EXPECT_EQ(job->nodeCounter, 0);
  EXPECT_EQ(job->resources.count(), 1u);
  EXPECT_TRUE(job->contextObjects.empty());
  EXPECT_EQ(koAtomGet(&job->busyToken), 0);
  WECallCtx after;
  EXPECT_NE(job->addNode(&after, KobString("FORK"), KobString()), nullptr);
  EXPECT_EQ(koAtomGet(&job->busyToken), 0);
}

TEST_F(JobTest, AnEditInsideAnEditIsRefused) {
  WECallCtx setup;
  WEResourceImpl* resource = job->createResource(&setup, KobString("FILE"), KobString("r1"));
  ASSERT_NE(resource, nullptr);
  {
    WECallCtx outer;
    JobEditGuard edit(job, &outer);
    ASSERT_TRUE(edit.ok());
    // The same thread already holds the job lock: the inner edit must fail on the token,
    // not wait or get in.
    WECallCtx inner;
    EXPECT_EQ(job->addNode(&inner, KobString("FORK"), KobString("A")), nullptr);
    EXPECT_EQ(messageNumber(inner.getErrorText()), 1624);
    WECallCtx inner2;
    EXPECT_FALSE(resource->setText(&inner2, KobString("t")));
    EXPECT_EQ(messageNumber(inner2.getErrorText()), 1624);
    // The unguarded bodies are how code under the token reaches the job.
    WECallCtx body;
    EXPECT_NE(job->createNode(&body, KobString("FORK"), KobString("A")), nullptr);
  }
  EXPECT_EQ(koAtomGet(&job->busyToken), 0);
  EXPECT_EQ(resource->getText(), KobString());
  WECallCtx ctx;
  EXPECT_TRUE(resource->setText(&ctx, KobString("t")));
  EXPECT_EQ(resource->getText(), "t");
}

// Two edits at once: the first takes the token and then waits for the job lock, which a
// reader holds; the second must fail at once with 1624 instead of waiting too.
TEST_F(JobTest, OfTwoConcurrentEditsExactlyOneWins) {
  std::atomic<int> finished{0};
  std::atomic<int> succeeded{0};
  std::vector<KobString> errors(2);
  auto edit = [&](int who) {
    WECallCtx ctx;
    if (job->addNode(&ctx, KobString("FORK"), KobString()))
      succeeded.fetch_add(1);
    else
      errors[static_cast<size_t>(who)] = ctx.getErrorText();
    finished.fetch_add(1);
  };

  std::thread a;
  std::thread b;
  {
    JobLockGuard reader(job);
    a = std::thread(edit, 0);
    b = std::thread(edit, 1);
    // One of them cannot finish while the lock is held; the other must.
    while (finished.load() < 1) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(finished.load(), 1);
    EXPECT_EQ(succeeded.load(), 0);
  }
  a.join();
  b.join();
  EXPECT_EQ(succeeded.load(), 1);
  const KobString& loser = errors[0].isNull() ? errors[1] : errors[0];
  EXPECT_EQ(messageNumber(loser), 1624);
  int count = 0;
  WECallCtx ctx;
  job->getNodeCount(&ctx, &count);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(job->nodeCounter, 1);  // the loser did not count a name
  EXPECT_EQ(koAtomGet(&job->busyToken), 0);
}

// Readers on other threads while edits add and remove: the edits hold the job lock while
// they change the collections (run under ThreadSanitizer to see it).
TEST_F(JobTest, ReadsOnOtherThreadsDuringEditsAreSafe) {
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    WECallCtx ctx;
    while (!stop.load()) {
      int count = 0;
      job->getResourceCount(&ctx, &count);
      job->getNodeCount(&ctx, &count);
      job->getResource(&ctx, KobString("r"));
      job->getNode(&ctx, KobString("FORK_0"));
      job->getNodeAt(&ctx, 0);
    }
  });
  for (int i = 0; i < 200; ++i) {
    WECallCtx ctx;
    // The reader holds the lock only for moments; an edit that meets another edit's token
    // would fail, but here the writer is alone.
    ASSERT_NE(job->addResource(&ctx, KobString("FILE"), KobString("r")), nullptr);
    ASSERT_TRUE(job->deleteResource(&ctx, KobString("r")));
    if (i % 20 == 0) {
      ASSERT_NE(job->addNode(&ctx, KobString("FORK"), KobString()), nullptr);
    }
  }
  stop.store(true);
  reader.join();
  int count = 0;
  WECallCtx ctx;
  job->getNodeCount(&ctx, &count);
  EXPECT_EQ(count, 10);
}

// ---- Nodes

TEST_F(JobTest, UnnamedNodesAreNamedByTypeAndCounter) {
  WECallCtx ctx;
  WEJobNode* first = job->addNode(&ctx, KobString("FORK"), KobString());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->getName(), "FORK_0");
  EXPECT_EQ(first->getType(), "FORK");
  EXPECT_EQ(job->nodeCounter, 1);

  ASSERT_NE(job->addNode(&ctx, KobString("FORK"), KobString("FORK_1")), nullptr);
  EXPECT_EQ(job->nodeCounter, 1);  // a given name does not count
  WEJobNode* third = job->addNode(&ctx, KobString("FORK"), KobString());
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->getName(), "FORK_2");  // FORK_1 was taken: tried, counted, passed over
  EXPECT_EQ(job->nodeCounter, 3);
  WEJobNode* job3 = job->addNode(&ctx, KobString("JOB"), KobString());
  ASSERT_NE(job3, nullptr);
  EXPECT_EQ(job3->getName(), "JOB_3");

  // A used name fails and leaves counter and nodes alone.
  WECallCtx dup;
  EXPECT_EQ(job->addNode(&dup, KobString("FORK"), KobString("FORK_0")), nullptr);
  EXPECT_EQ(messageNumber(dup.getErrorText()), 1626);
  EXPECT_EQ(job->nodeCounter, 4);

  // An empty name is a name: once.
  WECallCtx empty;
  WEJobNode* blank = job->addNode(&empty, KobString("X"), KobString(""));
  ASSERT_NE(blank, nullptr);
  EXPECT_EQ(blank->getName(), "");
  EXPECT_EQ(job->addNode(&empty, KobString("X"), KobString("")), nullptr);
  EXPECT_EQ(messageNumber(empty.getErrorText()), 1626);

  int count = 0;
  ASSERT_TRUE(job->getNodeCount(&ctx, &count));
  EXPECT_EQ(count, 5);
  // Found by name and by position, in insertion order.
  WECallCtx find;
  EXPECT_EQ(job->getNode(&find, KobString("FORK_2")), third);
  EXPECT_EQ(job->getNodeAt(&find, 0), first);
  EXPECT_EQ(job->getNodeAt(&find, 2), third);
  EXPECT_EQ(find.errorFlag, 0);
  for (int index : {-1, 5}) {
    WECallCtx bad;
    EXPECT_EQ(job->getNodeAt(&bad, index), nullptr);
    EXPECT_EQ(messageNumber(bad.getErrorText()), 1625);
  }
  WECallCtx missing;
  EXPECT_EQ(job->getNode(&missing, KobString("fork_0")), nullptr);  // names match exactly
  EXPECT_EQ(messageNumber(missing.getErrorText()), 1625);
}

// ---- Resources

TEST_F(JobTest, ResourcesAreFoundByIdWithTheirType) {
  WECallCtx ctx;
  WEResource* generated = job->addResource(&ctx, KobString("PROFILE"), KobString());
  ASSERT_NE(generated, nullptr);
  EXPECT_TRUE(looksLikeUuid(generated->getId()));
  EXPECT_EQ(generated->getType(), "PROFILE");
  EXPECT_TRUE(generated->getContent().isNull());
  EXPECT_TRUE(generated->getText().isNull());

  WEResource* table = job->addResource(&ctx, KobString("TABLE"), KobString("t1"));
  WEResource* flow = job->addResource(&ctx, KobString("DATAFLOW"), KobString("d1"));
  ASSERT_NE(table, nullptr);
  ASSERT_NE(flow, nullptr);
  ASSERT_TRUE(flow->setContent(&ctx, KobString("<job/>")));
  ASSERT_TRUE(flow->setText(&ctx, KobString("note")));

  WECallCtx find;
  WEResource* found = job->getResource(&find, KobString("d1"));
  ASSERT_EQ(found, flow);
  EXPECT_EQ(found->getType(), "DATAFLOW");
  EXPECT_EQ(found->getContent(), "<job/>");
  EXPECT_EQ(found->getText(), "note");
  EXPECT_EQ(job->getResourceAt(&find, 1), table);
  EXPECT_EQ(job->getResource(&find, KobString("nope")), nullptr);
  EXPECT_EQ(find.errorFlag, 0);  // not found is an answer, not a failure

  WECallCtx dup;
  EXPECT_EQ(job->addResource(&dup, KobString("FILE"), KobString("t1")), nullptr);
  EXPECT_EQ(messageNumber(dup.getErrorText()), 1509);
  EXPECT_EQ(table->getType(), "TABLE");  // the first keeps its place and type

  int count = 0;
  ASSERT_TRUE(job->getResourceCount(&ctx, &count));
  EXPECT_EQ(count, 3);
}

TEST_F(JobTest, DeletingResourcesByIdOrPosition) {
  WECallCtx ctx;
  for (const char* id : {"a", "b", "c", "d"})
    ASSERT_NE(job->addResource(&ctx, KobString("FILE"), KobString(id)), nullptr);

  ASSERT_TRUE(job->deleteResourceAt(&ctx, 1));  // "b"
  EXPECT_EQ(job->getResourceAt(&ctx, 1)->getId(), "c");
  EXPECT_EQ(job->getResource(&ctx, KobString("d")), job->getResourceAt(&ctx, 2));
  ASSERT_TRUE(job->deleteResource(&ctx, KobString("a")));
  EXPECT_EQ(job->getResourceAt(&ctx, 0)->getId(), "c");

  // Unknown ids and positions past the end change nothing and still succeed; a position
  // past the end is an inconsistency the container reports, without failing the call.
  KobAssertWatch watch;
  EXPECT_TRUE(job->deleteResource(&ctx, KobString("zz")));
  EXPECT_TRUE(job->deleteResourceAt(&ctx, 2));
  EXPECT_TRUE(job->deleteResourceAt(&ctx, -1));
  EXPECT_EQ(job->getResourceAt(&ctx, 2), nullptr);
  EXPECT_EQ(watch.raised(), 3);
  EXPECT_EQ(ctx.errorFlag, 0);
  int count = 0;
  job->getResourceCount(&ctx, &count);
  EXPECT_EQ(count, 2);
}

TEST(ResourceTypeNamesTest, TheNineLineageTypesInTheirOrder) {
  const auto& names = resourceTypeNames();
  const char* expected[] = {"FILE", "PROFILE", "RULE", "TABLE", "DATA", "MONITOR", "SOURCE", "QMVJOB", "ZELFILE"};
  ASSERT_EQ(names.size(), 9u);
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], expected[i]);
}

// ---- Services of the execution, and what is not in the library yet

TEST_F(JobTest, StatusCursorOfAJobWithoutInstancesHasItsColumnsAndNoRows) {
  WECallCtx ctx;
  ASSERT_NE(job->addNode(&ctx, KobString("FORK"), KobString()), nullptr);
  WECursor* cursor = job->getAllStatusCursor(&ctx, false);
  ASSERT_NE(cursor, nullptr);
  ASSERT_EQ(cursor->getColumnCount(), 4);
  const char* columns[] = {"NODE_ID", "EXEC_ID", "NAME", "VALUE"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(cursor->getColumnName(i), columns[i]);
  EXPECT_EQ(cursor->next(), 0);
  cursor->release();
}

TEST_F(JobTest, ContextObjectsAreStoredAndReplacedByName) {
  int a = 0;
  int b = 0;
  job->setContextObject(KobString("obj"), &a);
  job->setContextObject(KobString("obj"), &b);
  job->setContextObject(KobString("none"), nullptr);
  ASSERT_EQ(job->contextObjects.size(), 2u);
  EXPECT_EQ(job->contextObjects[KobString("obj")], &b);
  EXPECT_EQ(koAtomGet(&job->busyToken), 0);
}

// ---- The sub-job registry

// A parent with node JOB_1 of two execution instances, and two sub-jobs on the parent's
// engine; every reference is given back at the end.
class SubJobRegistryTest : public JobTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(JobTest::SetUp());
    WECallCtx ctx;
    KobString stored;
    ASSERT_TRUE(job->setId(&ctx, stored, KobString("P")));
    auto* node = static_cast<WEJobNodeImpl*>(job->addNode(&ctx, KobString("JOB"), KobString("JOB_1")));
    ASSERT_NE(node, nullptr) << ctx.getErrorText().str();
    WEExecImpl* exec = job->ensureExec(&ctx);
    ASSERT_NE(exec, nullptr) << ctx.getErrorText().str();
    ASSERT_TRUE(node->ensureExecNodes(exec, &ctx, 2)) << ctx.getErrorText().str();
    instance0 = node->execNodes[0];
    for (WEJobImpl*& sub : subs) {
      sub = new WEJobImpl();
      ASSERT_TRUE(sub->init(job->engine, &ctx)) << ctx.getErrorText().str();
    }
  }
  void TearDown() override {
    for (WEJobImpl* sub : subs) {
      if (sub && job) job->unregisterSubJob(sub);
    }
    for (WEJobImpl* sub : subs) {
      if (sub) sub->release();
    }
    JobTest::TearDown();
  }

  WEExecNodeImpl* instance0 = nullptr;
  WEJobImpl* subs[2] = {nullptr, nullptr};
};

TEST_F(SubJobRegistryTest, RegisterLookUpReplaceAndUnregister) {
  WECallCtx ctx;
  EXPECT_EQ(job->getSubJob(&ctx, KobString("JOB_1"), 0), nullptr);
  EXPECT_EQ(messageNumber(ctx.getErrorText()), 1628);

  job->registerSubJob(KobString("JOB_1"), 0, subs[0], false);
  EXPECT_EQ(subs[0]->getRunName(), "[ROOT][P_JOB_1_0]");
  EXPECT_EQ(subs[0]->parentJob, job);
  EXPECT_EQ(subs[0]->parentExecNode, instance0);
  ctx.clear();
  WEJob* found = job->getSubJob(&ctx, KobString("JOB_1"), 0);
  EXPECT_EQ(found, subs[0]);
  EXPECT_EQ(subs[0]->getRefCount(), 2);
  if (found) found->release();
  EXPECT_EQ(job->getSubJob(&ctx, KobString("JOB_1"), 1), nullptr);

  // The same instance again: the new sub-job replaces the old, which loses its links.
  job->registerSubJob(KobString("JOB_1"), 0, subs[1], false);
  EXPECT_EQ(subs[0]->getRunName().isNull(), true);
  EXPECT_EQ(subs[0]->parentJob, nullptr);
  EXPECT_EQ(subs[0]->parentExecNode, nullptr);
  found = job->getSubJob(&ctx, KobString("JOB_1"), 0);
  EXPECT_EQ(found, subs[1]);
  if (found) found->release();

  job->unregisterSubJob(subs[1]);
  EXPECT_TRUE(subs[1]->getRunName().isNull());
  EXPECT_EQ(subs[1]->parentJob, nullptr);
  ctx.clear();
  EXPECT_EQ(job->getSubJob(&ctx, KobString("JOB_1"), 0), nullptr);
  EXPECT_EQ(messageNumber(ctx.getErrorText()), 1628);
  EXPECT_EQ(subs[1]->getRefCount(), 1);
  EXPECT_EQ(koAtomGet(&job->busyToken), 0);
}

TEST_F(SubJobRegistryTest, AMissingNodeOrInstanceIsAnAssertionAndKeepsTheEntry) {
  struct Case {
    const char* node;
    int instance;
  };
  for (const Case& c : {Case{"NOPE", 0}, Case{"JOB_1", 5}}) {
    SCOPED_TRACE(c.node);
    const int asserts = kobAssertCount();
    job->registerSubJob(KobString(c.node), c.instance, subs[0], false);
    EXPECT_EQ(kobAssertCount(), asserts + 1);
    EXPECT_EQ(subs[0]->parentJob, job);
    EXPECT_EQ(subs[0]->parentExecNode, nullptr);
    EXPECT_EQ(subs[0]->getRunName(), "[ROOT]");
    WECallCtx ctx;
    WEJob* found = job->getSubJob(&ctx, KobString(c.node), c.instance);
    EXPECT_EQ(found, subs[0]);
    if (found) found->release();
    job->unregisterSubJob(subs[0]);
    subs[0]->setRunName(KobString("[ROOT]"));
  }
}

// An owned entry holds the sub-job's reference: it is given back when the entry goes,
// and when the parent is destroyed with it still registered.
TEST_F(SubJobRegistryTest, AnOwnedSubJobIsReleasedWithItsEntryOrItsParent) {
  subs[0]->addReference();
  job->registerSubJob(KobString("JOB_1"), 0, subs[0], true);
  EXPECT_EQ(subs[0]->getRefCount(), 2);
  job->unregisterSubJob(subs[0]);
  EXPECT_EQ(subs[0]->getRefCount(), 1);

  subs[1]->addReference();
  job->registerSubJob(KobString("JOB_1"), 1, subs[1], true);
  job->release();
  job = nullptr;
  EXPECT_EQ(subs[1]->getRefCount(), 1);
  EXPECT_EQ(subs[1]->parentJob, nullptr);
  EXPECT_TRUE(subs[1]->getRunName().isNull());
}

}  // namespace
