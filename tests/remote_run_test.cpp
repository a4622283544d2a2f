// Whole runs whose plugin nodes run in node-host children: the child's reports in order
// before completion, work tables shared with the child, children that crash, hang or
// send nonsense, the descriptors a child gets, kept children, and the sample jobs out of
// process with the same results as in process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <flowrunner.h>
#include <kosync.h>
#include <koworkers.h>
#include <kowf/kowf.hpp>

#include "engine_fixture.h"
#include "exec_fixture.h"
#include "impl_we_engine.h"
#include "impl_we_exec.h"
#include "impl_we_execnode.h"
#include "impl_we_job.h"
#include "impl_we_jobnode.h"
#include "plugin_remote.h"
#include "run_waits.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kRemotePlugins = KOWF_REMOTE_PLUGINS;
const std::string kExamplePlugins = KOWF_EXAMPLE_PLUGINS;
const std::string kNodeHost = KOWF_NODEHOST;
const std::string kExamples = std::string(KOWF_TEST_DATA) + "/../../examples/";

// ---- Job documents

std::string val(const std::string& name, const std::string& value, const std::string& type = "STRING",
                bool nullMacro = false) {
  return "<val name=\"" + name + "\" type=\"" + type + "\" nullmacro=\"" + (nullMacro ? "1" : "0") + "\"><row><col>" +
         value + "</col></row></val>";
}
std::string table(const std::string& name, const std::vector<std::string>& cells) {
  std::string rows;
  for (const auto& cell : cells) rows += "<row><col>" + cell + "</col></row>";
  return "<val name=\"" + name + "\" type=\"TABLE\" nullmacro=\"0\"><colheader>C</colheader>" + rows + "</val>";
}
std::string valset(const std::string& vals) { return "<valset>" + vals + "</valset>"; }
std::string next(const std::string& id) { return "<subnodes><subnode id=\"" + id + "\" slot=\"0\"/></subnodes>"; }
std::string node(const std::string& id, const std::string& type, const std::string& body, bool top = false,
                 int errBehavior = 0) {
  return "<node id=\"" + id + "\" type=\"" + type + "\" errbehavior=\"" + std::to_string(errBehavior) +
         "\" mapfailbehavior=\"0\" worktype=\"0\" skipexecflag=\"0\" istoplevel=\"" + (top ? "1" : "0") + "\">" + body +
         "</node>";
}
std::string document(const std::string& nodes) {
  return "<?xml version=\"1.0\"?><korvanedocument class=\"wfjob\" version=\"1\"><job id=\"REMOTE\" "
         "newnodecounter=\"0\" errbehavior=\"2\" mapfailbehavior=\"1\">" +
         nodes + "</job></korvanedocument>";
}

// ---- What the nodes report, in one order

class Reports : public WEExecNodeStateCB,
                public WEExecNodeStatusCB,
                public WEExecNodeVariableCB,
                public WEExecNodeCheckPointCB,
                public WEExecEventCB {
 public:
  bool onStateChange(const KobString& node, int, int state, const KobString&) override {
    return add(node.str() + " state " + std::to_string(state));
  }
  bool onStatus(const KobString& node, int, const KobString& key, const KobString& value) override {
    return add(node.str() + " status " + key.str() + "=" + value.str());
  }
  bool onVariable(const KobString& node, int, const KobString& name, const KobString& value, int, bool, bool) override {
    if (name.startsWith("__", true)) return true;
    return add(node.str() + " variable " + name.str() + "=" + value.str());
  }
  bool onCheckPoint(const KobString& node, int) override { return add(node.str() + " checkpoint"); }
  bool onEvent(WEEvent* event) override {
    std::string text = event->getSource().str() + " event " + event->getName().str();
    if (WECursor* data = event->createDataCursor()) {
      while (data->next() == 1) text += " " + data->getValue(0).str() + "=" + data->getValue(1).str();
      data->release();
    }
    return add(text);
  }
  std::vector<std::string> of(const std::string& node) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> mine;
    for (const auto& entry : entries_) {
      if (entry.rfind(node + " ", 0) == 0) mine.push_back(entry.substr(node.size() + 1));
    }
    return mine;
  }

 private:
  bool add(std::string entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
    return true;
  }
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

class RemoteRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options = std::make_unique<ScopedOptions>(std::initializer_list<std::pair<const char*, const char*>>{
        {"BASE/PLUGIN_PATH", kRemotePlugins.c_str()}, {"ORX/NODEHOST", kNodeHost.c_str()}});
    engine = newEngine();
    ASSERT_NE(engine, nullptr);
  }
  void TearDown() override {
    for (WEJob* job : jobs) job->release();
    if (engine) engine->release();
    options.reset();
    // Every child is reaped once its runs are over.
    KOPool* pool = koppGetProcessPool();
    EXPECT_EQ(pool->query(), 0);
    pool->release();
  }
  static WEEngineImpl* newEngine() { return newRegisteredEngine(); }
  WEJob* load(const std::string& text, bool isFile = false) {
    WEJob* job = loadWiredJob(engine, jobs, text, isFile, [&](WECallCtx* ctx, WEJobNode* jobNode) {
      jobNode->setStateCallback(ctx, &reports);
      jobNode->setStatusCallback(ctx, &reports);
      jobNode->setVariableCallback(ctx, &reports);
      jobNode->setCheckPointCallback(ctx, &reports);
    });
    if (!job) return nullptr;
    WECallCtx ctx;
    job->getExec(&ctx)->setEventCallback(&ctx, &reports);
    return job;
  }
  static WEExecImpl* execOf(WEJob* job) {
    WECallCtx ctx;
    return static_cast<WEExecImpl*>(job->getExec(&ctx));
  }
  static void runToEnd(WEJob* job, CompleteCB& done, int flags = 0) {
    WECallCtx ctx;
    WEExec* exec = job->getExec(&ctx);
    ASSERT_TRUE(exec->setRunFlags(&ctx, flags));
    ASSERT_TRUE(exec->run(&ctx, &done)) << ctx.getErrorText().str();
    ASSERT_TRUE(done.waitDone(60s)) << "the run did not end";
  }
  static WEExecNodeImpl* instance(WEJob* job, const char* name) {
    WECallCtx ctx;
    WEJobNodeImpl* node = static_cast<WEJobImpl*>(job)->findNode(&ctx, KobString(name));
    return node && !node->execNodes.empty() ? node->execNodes[0] : nullptr;
  }
  static std::string var(WEJob* job, const char* name, const char* variable) {
    WEExecNodeImpl* node = instance(job, name);
    return node ? instanceVar(node, variable) : "<no instance>";
  }
  static std::string status(WEJob* job, const char* name, const char* key) {
    WEExecNodeImpl* node = instance(job, name);
    if (!node) return "<no instance>";
    KobString value;
    node->lookupStatusValue(KobString(key), value);
    return value.isNull() ? "<null>" : value.str();
  }
  static int state(WEJob* job, const char* name) {
    WEExecNodeImpl* node = instance(job, name);
    return node ? node->getState() : -1;
  }

  std::unique_ptr<ScopedOptions> options;
  WEEngineImpl* engine = nullptr;
  std::vector<WEJob*> jobs;
  Reports reports;
};

TEST_F(RemoteRunTest, TheChildsReportsArriveInOrderBeforeCompletion) {
  WEJob* job = load(
      document(node("R", "REPORT",
                    valset(val("A", "1") + val("B", "%%BASE/PLUGIN_PATH%%") +
                           val("C", "%%NO_SUCH_MACRO%%x", "STRING", true) + val("D", "%%KEPT%%", "STRINGNORESOLVE")),
                    true)));
  ASSERT_NE(job, nullptr);
  WECallCtx ctx;
  ASSERT_TRUE(job->setJobInput(&ctx, KobString("X"), KobString("from the job")));
  CompleteCB done;
  runToEnd(job, done);
  EXPECT_TRUE(done.success()) << done.message().str();
  EXPECT_THAT(reports.of("R"),
              ElementsAre("state 2", "variable A=1", "status STEP=1", "variable B=" + kRemotePlugins, "status STEP=2",
                          "variable C=x", "status STEP=3", "variable D=%%KEPT%%", "status STEP=4",
                          "variable JOB_X=from the job", "checkpoint", "event REPORTED COUNT=4",
                          "status __OVERALL=", "status __PCT_COMPLETE=", "checkpoint", "state 4"));
}

// A table input reaches the child by name, which reads it through the shared work tables,
// and the table the child writes is there for the parent.
TEST_F(RemoteRunTest, TablesTravelThroughTheSharedWorkTables) {
  WEJob* job = load(document(node("R", "REPORT", valset(table("TABLE_IN", {"a", "b", "c"})), true)));
  ASSERT_NE(job, nullptr);
  CompleteCB done;
  runToEnd(job, done);
  ASSERT_TRUE(done.success()) << done.message().str();
  EXPECT_EQ(var(job, "R", "ROWS"), "3");
  const std::string written = var(job, "R", "TABLE_OUT");
  EXPECT_THAT(readTextTable(execOf(job)->workTableManager, written), ElementsAre("N", "0", "1", "2", "3"));
}

// A child that dies fails its node with the death status; the run goes on by the node's
// error behaviour.
TEST_F(RemoteRunTest, ACrashingChildFailsOnlyItsNode) {
  auto deaths = [&] {
    const auto seen = reports.of("BAD");
    return std::count(seen.begin(), seen.end(), std::string("status __DEATHCB=") + ExecNodeRemote::kTextDeath);
  };
  for (const char* mode : {"abort", "segv"}) {
    SCOPED_TRACE(mode);
    const auto deathsBefore = deaths();
    WEJob* job = load(document(node("BAD", "CRASH", valset(val("MODE", mode)) + next("NEXT"), true, 2) +
                               node("NEXT", "REPORT", valset(val("A", "after")))));
    ASSERT_NE(job, nullptr);
    CompleteCB done;
    runToEnd(job, done);
    EXPECT_TRUE(done.success()) << done.message().str();
    EXPECT_EQ(state(job, "BAD"), WE_NODE_FAILED);
    EXPECT_EQ(status(job, "BAD", ExecNodeRemote::kStatusDeath), ExecNodeRemote::kTextDeath);
    EXPECT_EQ(deaths(), deathsBefore + 1);  // told once
    EXPECT_EQ(var(job, "NEXT", "A"), "after");
  }
}

// A frame the parent cannot take ends that child's node with a clear text, not the host.
TEST_F(RemoteRunTest, AMalformedFrameEndsTheChild) {
  WEJob* job = load(document(node("BAD", "BADFRAME", "", true, 2)));
  ASSERT_NE(job, nullptr);
  CompleteCB done;
  runToEnd(job, done);
  EXPECT_EQ(state(job, "BAD"), WE_NODE_FAILED);
  EXPECT_EQ(status(job, "BAD", ExecNodeRemote::kStatusDeath), ExecNodeRemote::kTextDeath);
}

// A child that ignores its cancel is killed once the cancel time-out passes, and reaped.
TEST_F(RemoteRunTest, AHangingChildIsKilledOnCancel) {
  ScopedOptions quick({{"ORX/CANCEL_TIMEOUT", "300"}});
  WEJob* job = load(document(node("HANG", "HANG", "", true)));
  ASSERT_NE(job, nullptr);
  WECallCtx ctx;
  CompleteCB done;
  WEExec* exec = job->getExec(&ctx);
  ASSERT_TRUE(exec->run(&ctx, &done));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Told by the status callback: the run's instances are not read while it goes on.
  auto hanging = [&] {
    const auto seen = reports.of("HANG");
    return std::find(seen.begin(), seen.end(), "status HANGING=1") != seen.end();
  };
  while (!hanging() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(hanging());
  ASSERT_TRUE(exec->cancel(&ctx, true)) << ctx.getErrorText().str();
  ASSERT_TRUE(done.waitDone(30s));
  EXPECT_FALSE(done.success());
  EXPECT_EQ(state(job, "HANG"), WE_NODE_FAILED);
}

// The child gets 0-2 and its channel, and nothing the host left inheritable.
TEST_F(RemoteRunTest, OnlyTheExpectedDescriptorsReachTheChild) {
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);  // no O_CLOEXEC on purpose
  WEJob* job = load(document(node("FDS", "FDS", "", true)));
  ASSERT_NE(job, nullptr);
  CompleteCB done;
  runToEnd(job, done);
  ::close(leaked[0]);
  ::close(leaked[1]);
  ASSERT_TRUE(done.success()) << done.message().str();
  EXPECT_EQ(var(job, "FDS", "FDS"), "0,1,2,3");
}

// A reusable node's child is kept for the next run when the run keeps node objects and
// the cache has room; otherwise each run gets a new child.
TEST_F(RemoteRunTest, KeptChildrenServeLaterRuns) {
  struct Case {
    int flags;
    const char* cacheCount;
    bool sameChild;
  };
  const Case cases[] = {{WE_RUN_KEEP_NODE_OBJECTS, "5", true}, {WE_RUN_KEEP_NODE_OBJECTS, "0", false}, {0, "5", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.flags) + "/" + c.cacheCount);
    ScopedOptions cache({{"ORX/REMOTE_CACHE_COUNT", c.cacheCount}});
    WEJob* job = load(document(node("K", "KEEP", "", true)));
    ASSERT_NE(job, nullptr);
    std::vector<std::string> pids;
    std::vector<std::string> runs;
    for (int round = 0; round < 2; ++round) {
      CompleteCB done;
      runToEnd(job, done, c.flags);
      ASSERT_TRUE(done.success()) << done.message().str();
      pids.push_back(var(job, "K", "PID"));
      runs.push_back(var(job, "K", "RUNS"));
    }
    EXPECT_EQ(pids[0] == pids[1], c.sameChild);
    EXPECT_EQ(runs[1], c.sameChild ? "2" : "1");
    if (c.flags & WE_RUN_KEEP_NODE_OBJECTS) {
      // The kept child goes with its node.
      job->release();
      jobs.pop_back();
    }
  }
}

// A runner whose status reports go to onStatus with context; null when there is none.
NodeExecProcess* runnerReporting(void* context, NodeExecStatusFn onStatus) {
  NodeExecProcess* process = createNodeExecProc(0);
  if (!process) return nullptr;
  process->setCallbackContext(context);
  process->setStatusCallback(onStatus);
  return process;
}

// The runner on its own: a status request is answered while the reader thread waits in
// a callback for a lock the requester holds, and the callbacks of a run come before its
// run-done event.
TEST_F(RemoteRunTest, StatusIsAnsweredWhileACallbackWaitsForTheRequestersLock) {
  struct Seen {
    std::mutex lock;  // what the status callback needs
    std::mutex mutex;
    std::vector<std::string> entries;
  } seen;
  NodeExecProcess* process = runnerReporting(&seen, [](void* context, const KobString& key, const KobString& value) {
    auto* s = static_cast<Seen*>(context);
    std::lock_guard<std::mutex> needed(s->lock);
    std::lock_guard<std::mutex> lock(s->mutex);
    s->entries.push_back(key.str() + "=" + value.str());
  });
  ASSERT_NE(process, nullptr);
  process->setCompletionCallback([](void* context, int state, int slot) {
    auto* s = static_cast<Seen*>(context);
    std::lock_guard<std::mutex> lock(s->mutex);
    s->entries.push_back("completion " + std::to_string(state) + " " + std::to_string(slot));
  });
  ASSERT_TRUE(process->start(0));
  ASSERT_TRUE(process->loadNode(KobString("W"), KobString("WAIT"), false));
  KoEvent* done = koEventCreate(0);
  {
    std::unique_lock<std::mutex> held(seen.lock);
    ASSERT_TRUE(process->run(done));
    NodeExecCursor* rows = process->getStatus();
    ASSERT_NE(rows, nullptr);
    ASSERT_EQ(rows->next(), 1);
    KobString key;
    rows->getString(key, 0);
    EXPECT_EQ(key.str(), "TICK");
    rows->release();
    process->cancel();
    EXPECT_EQ(koEventWait(1, &done, 0, 200, nullptr), 1) << "run-done came before the waiting callback";
  }
  ASSERT_EQ(koEventWait(1, &done, 0, 20000, nullptr), 0);
  {
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_THAT(seen.entries, ElementsAre("WAITING=1", "completion 3 0"));
  }
  process->finish(1);
  process->release();
  koEventDestroy(done);
}

// A report that a caller waiting for its reply received in the reader thread's place is
// called at once, not only when the next frame comes: the node reports once, then waits
// for its cancel, so nothing else would come before it.
TEST_F(RemoteRunTest, AReportAStatusRequestReceivedIsCalledWithoutAnotherFrame) {
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> entries;
  } seen;
  NodeExecProcess* process = runnerReporting(&seen, [](void* context, const KobString& key, const KobString& value) {
    auto* s = static_cast<Seen*>(context);
    std::lock_guard<std::mutex> lock(s->mutex);
    s->entries.push_back(key.str() + "=" + value.str());
    s->changed.notify_all();
  });
  ASSERT_NE(process, nullptr);
  ASSERT_TRUE(process->start(0));
  KoEvent* done = koEventCreate(0);
  // Each round a new run races its report against the status request's reply.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(process->loadNode(KobString("W"), KobString("WAIT"), round > 0));
    koEventClear(done);
    ASSERT_TRUE(process->run(done));
    NodeExecCursor* rows = process->getStatus();
    ASSERT_NE(rows, nullptr);
    rows->release();
    {
      std::unique_lock<std::mutex> lock(seen.mutex);
      EXPECT_TRUE(seen.changed.wait_for(lock, 10s, [&] { return seen.entries.size() == size_t(round) + 1; }));
    }
    process->cancel();
    ASSERT_EQ(koEventWait(1, &done, 0, 20000, nullptr), 0);
    process->finish(1);
  }
  process->release();
  koEventDestroy(done);
}

// The sample jobs end the same with every plugin node in a separate process: the same
// job variables, and for the job whose branches do not race, the same variables of the
// plugin nodes (the job-variable nodes count in the order the branches end).
TEST_F(RemoteRunTest, SampleJobsOutOfProcessEndAsInProcess) {
  ScopedOptions examples({{"BASE/PLUGIN_PATH", kExamplePlugins.c_str()}});
  struct Sample {
    const char* file;
    const char* jobVariable;
    const char* value;
    bool compareNodes;
  };
  const Sample samples[] = {{"plugin_fork_join.kjf", "ROUNDS", "11", true},
                            {"plugin_loop.kjf", "FINISHED", "3", false}};
  for (const Sample& sample : samples) {
    SCOPED_TRACE(sample.file);
    std::map<std::string, std::string> results[2];
    for (const char* workType : {"tp", "op"}) {
      ScopedOptions where({{"ORX/WORKTYPE", workType}});
      WEEngineImpl* local = newEngine();
      ASSERT_NE(local, nullptr);
      WEJob* job = local->loadJobFile(KobString(kExamples + sample.file), nullptr);
      ASSERT_NE(job, nullptr);
      CompleteCB done;
      runToEnd(job, done);
      EXPECT_TRUE(done.success()) << done.message().str();
      auto& result = results[workType[0] == 'o'];
      WECallCtx ctx;
      KobString value;
      int type = 0;
      EXPECT_TRUE(execOf(job)->getJobVariable(&ctx, KobString(sample.jobVariable), value, &type));
      result[sample.jobVariable] = value.str();
      int count = 0;
      job->getNodeCount(&ctx, &count);
      for (int i = 0; sample.compareNodes && i < count; ++i) {
        auto* jobNode = static_cast<WEJobNodeImpl*>(job->getNodeAt(&ctx, i));
        if (jobNode->type.compare("ECHO", true) != 0 && jobNode->type.compare("SLEEP", true) != 0) continue;
        for (WEExecNodeImpl* instanceNode : jobNode->execNodes) {
          KoLockGuard lock(instanceNode->nodeLock);
          for (size_t v = 0; v < instanceNode->variables.count(); ++v) {
            KobString variable;
            ExecNodeVariable* held = instanceNode->variables.getAt(v, &variable);
            if (variable.startsWith("__", true)) continue;
            result[jobNode->name.str() + "[" + std::to_string(instanceNode->instance) + "]." + variable.str()] =
                held->value.str();
          }
        }
      }
      job->release();
      local->release();
    }
    EXPECT_EQ(results[1][sample.jobVariable], sample.value);
    EXPECT_EQ(results[0], results[1]);
  }
}

}  // namespace
