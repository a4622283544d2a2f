// The sub-job node "JOB" end to end through the engine: a parent job runs a child job from
// its file with text and table inputs and takes its outputs back; failures, cancels, the
// embedded-run limit, single step and state files reach through the tree; every step of
// the node that fails gives back what it took.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <kowf/kowf.hpp>

#include "builtin_types.h"
#include "exec_context.h"
#include "exec_fixture.h"
#include "impl_we_engine.h"
#include "impl_we_exec.h"
#include "impl_we_execnode.h"
#include "impl_we_job.h"
#include "impl_we_jobnode.h"
#include "impl_wp_discoverynode.h"
#include "plugin_wfjob.h"
#include "run_waits.h"
#include "test_support.h"
#include "wf_state.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kPlugins = KOWF_EXAMPLE_PLUGINS;
constexpr const char* kEmbedLimitText = "Failure to create embedded job. Max job count 2 reached.";

// ---- Job documents

std::string val(const std::string& name, const std::string& value, const std::string& type = "STRING") {
  return "<val name=\"" + name + "\" type=\"" + type + "\" nullmacro=\"0\"><row><col>" + value + "</col></row></val>";
}
// A one-column table value with the rows given.
std::string tableVal(const std::string& name, const std::string& column, const std::vector<std::string>& rows) {
  std::string text = "<val name=\"" + name + "\" type=\"TABLE\" nullmacro=\"0\"><colheader>" + column + "</colheader>";
  for (const auto& row : rows) text += "<row><col>" + row + "</col></row>";
  return text + "</val>";
}
std::string node(const std::string& id, const std::string& type, const std::string& body, bool top = false) {
  return "<node id=\"" + id + "\" type=\"" + type +
         "\" errbehavior=\"0\" mapfailbehavior=\"0\" worktype=\"0\" skipexecflag=\"0\" istoplevel=\"" +
         (top ? "1" : "0") + "\">" + body + "</node>";
}
std::string next(const std::string& id) { return "<subnodes><subnode id=\"" + id + "\" slot=\"0\"/></subnodes>"; }
std::string mapping(const std::string& type, const std::string& source, const std::string& target) {
  return "<mapping type=\"" + type + "\" source=\"" + source + "\" target=\"" + target + "\"/>";
}
std::string document(const std::string& id, const std::string& head, const std::string& nodes) {
  return "<?xml version=\"1.0\"?><korvanedocument class=\"wfjob\" version=\"1\"><job id=\"" + id +
         "\" newnodecounter=\"0\" errbehavior=\"1\" mapfailbehavior=\"1\">" + head + nodes + "</job></korvanedocument>";
}
// A JOB node running file, with further default values.
std::string jobNode(const std::string& id, const std::string& file, const std::string& values = "",
                    const std::string& rest = "", bool top = true) {
  return node(id, "JOB", "<valset>" + val("FILENAME", file) + values + "</valset>" + rest, top);
}

// The child: inputs TEXT and ROWS (a table), outputs OUT (TEXT echoed), COPY (a copy of
// ROWS) and SCORE (a metric).
std::string childDocument() {
  const std::string head =
      "<vardefset><vardef name=\"TEXT\" type=\"STRING\" scope=\"INPUT\"/>"
      "<vardef name=\"ROWS\" type=\"TABLE\" scope=\"INPUT\"><col>V</col></vardef>"
      "<vardef name=\"OUT\" type=\"STRING\" scope=\"OUTPUT\"/>"
      "<vardef name=\"COPY\" type=\"TABLE\" scope=\"OUTPUT\"/>"
      "<vardef name=\"SCORE\" type=\"STRING\" scope=\"METRIC\"/></vardefset>"
      "<valset>" +
      val("TEXT", "child default") + val("SCORE", "7") + "</valset>";
  const std::string nodes = node("SAY", "JOBVARIABLE",
                                 "<valset>" + val("NAME", "OUT") + val("OPERATION", "ASSIGN") + "</valset><mapset>" +
                                     mapping("STRING", "TEXT", "PARAMETER") + "</mapset>" + next("KEEP"),
                                 true) +
                            node("KEEP", "WORKTABLEPUBLISHER",
                                 "<valset>" + val("JOBVARNAME", "COPY") + val("TRUNCATE", "0") + "</valset><mapset>" +
                                     mapping("TABLE", "ROWS", "TABLE") + "</mapset>");
  return document("CHILD", head, nodes);
}

// ---- Fixture

// The parent: RUN runs child.kjf with the job values given.
std::string parentDocument(const std::string& jobValues = val("TEXT", "from the parent") +
                                                          tableVal("ROWS", "V", {"a", "b"}));

class SubJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kobGetConfigOptions("")->set("BASE/PLUGIN_PATH", KobString(kPlugins));
    // Low enough for a job that runs itself, and for the probe of the counts.
    kobGetConfigOptions("")->set("ORX/MAX_EMBED_COUNT", KobString("2"));
    folder = std::filesystem::path(::testing::TempDir()) / ("kowf_subjob_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    writeFile("child.kjf", childDocument());
  }
  void TearDown() override {
    wfjob::stepHook = nullptr;
    for (WEJob* job : jobs) job->release();
    if (engine) engine->release();
    kobGetConfigOptions("")->clear();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  // The engine, made after the test set its options (ORX/MAX_EMBED_COUNT is read then).
  WEEngineImpl* theEngine() {
    if (engine) return engine;
    engine = WEEngineImpl::create(true);
    EXPECT_NE(engine, nullptr);
    KobString error;
    EXPECT_TRUE(engine && engine->registerPlugins(error)) << error.str();
    return engine;
  }
  std::string writeFile(const std::string& name, const std::string& text) {
    std::string path = (folder / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  WEJobImpl* loadFile(const std::string& name, const std::string& text) {
    WEJob* job = theEngine()->loadJobFile(KobString(writeFile(name, text)), nullptr);
    EXPECT_NE(job, nullptr) << theEngine()->getErrorText().str();
    if (job) jobs.push_back(job);
    return static_cast<WEJobImpl*>(job);
  }
  static WEExecImpl* execOf(WEJobImpl* job) {
    WECallCtx ctx;
    return job->ensureExec(&ctx);
  }
  static void runToEnd(WEJobImpl* job, CompleteCB& done) {
    WECallCtx ctx;
    ASSERT_TRUE(execOf(job)->run(&ctx, &done)) << ctx.getErrorText().str();
    ASSERT_TRUE(done.waitDone()) << "the run did not end";
  }
  static WEExecNodeImpl* instance(WEJobImpl* job, const char* name) {
    WECallCtx ctx;
    WEJobNodeImpl* node = job->findNode(&ctx, KobString(name));
    return node && !node->execNodes.empty() ? node->execNodes[0] : nullptr;
  }
  struct Var {
    std::string value = "<none>";
    int type = -1;
    bool metric = false;
  };
  static Var var(WEJobImpl* job, const char* nodeName, const char* name) {
    Var out;
    WEExecNodeImpl* node = instance(job, nodeName);
    KobString value;
    if (node && node->lookupOutputValue(KobString(name), &out.type, value, &out.metric)) out.value = value.str();
    return out;
  }
  // Whether every embedded-run count of id is back to 0: with the maximum 2, two runs are
  // admitted and a third is refused.
  bool embedCountIsZero(const char* id) {
    KobString error;
    const bool first = enterEmbeddedJob(theEngine(), KobString(id), error);
    const bool second = enterEmbeddedJob(theEngine(), KobString(id), error);
    const bool third = enterEmbeddedJob(theEngine(), KobString(id), error);
    if (first) leaveEmbeddedJob(theEngine(), KobString(id));
    if (second) leaveEmbeddedJob(theEngine(), KobString(id));
    if (third) leaveEmbeddedJob(theEngine(), KobString(id));
    return first && second && !third;
  }

  // The parent sample run to its end with a state file; path receives the file.
  void runWithStateFile(KobString& path) {
    WEJobImpl* parent = loadFile("parent.kjf", parentDocument());
    ASSERT_NE(parent, nullptr);
    const std::string states = (folder / "states").string();
    std::filesystem::create_directories(states);
    WECallCtx ctx;
    ASSERT_TRUE(parent->setJobInput(&ctx, KobString("STATE_DIR"), KobString(states)));
    CompleteCB done;
    runToEnd(parent, done);
    ASSERT_TRUE(done.success()) << done.message().str();
    ASSERT_TRUE(execOf(parent)->getStateFilePath(&ctx, path));
  }

  std::filesystem::path folder;
  WEEngineImpl* engine = nullptr;
  std::vector<WEJob*> jobs;
};

std::string parentDocument(const std::string& jobValues) {
  return document("PARENT", "", jobNode("RUN", "child.kjf", jobValues));
}

// What the sub-job saw, read on its run thread when its run has ended (the completion
// step, 18), while the node still holds it.
struct SeenAtCompletion {
  WEJobImpl* parent = nullptr;
  std::string childRows;   // the child's ROWS job variable
  std::string parentRows;  // the table the parent's instance was given
  std::string childRunName;
  std::vector<std::string> childCopyTable;
};
SeenAtCompletion* gSeen = nullptr;

bool recordAtCompletion(int step) {
  if (step != 18 || !gSeen) return true;
  WECallCtx ctx;
  WEJobImpl* sub = gSeen->parent->findSubJob(&ctx, KobString("RUN"), 0);
  if (!sub) return true;
  KobString value;
  int type = 0;
  sub->exec->getJobVariableImpl(&ctx, KobString("ROWS"), value, &type, true);
  gSeen->childRows = value.str();
  gSeen->childRunName = sub->getRunName().str();
  KobString given;
  int givenType = 0;
  WEExecNodeImpl* node = gSeen->parent->nodeIndex.at(KobString("RUN"))->execNodes[0];
  node->lookupInputValue(KobString("ROWS"), &givenType, given);
  gSeen->parentRows = given.str();
  sub->release();
  return true;
}

// ---- A run through the tree

TEST_F(SubJobTest, ChildGetsInputsAndGivesOutputsBack) {
  WEJobImpl* parent = loadFile("parent.kjf", parentDocument());
  ASSERT_NE(parent, nullptr);
  SeenAtCompletion seen;
  seen.parent = parent;
  gSeen = &seen;
  wfjob::stepHook = &recordAtCompletion;
  CompleteCB done;
  runToEnd(parent, done);
  gSeen = nullptr;
  ASSERT_TRUE(done.success()) << done.message().str();

  // The table input went over as a copy of its own, under the sub-job's run name.
  EXPECT_FALSE(seen.childRows.empty());
  EXPECT_FALSE(seen.parentRows.empty());
  EXPECT_NE(seen.childRows, seen.parentRows);
  EXPECT_EQ(seen.childRunName, "[ROOT][PARENT_RUN_0]");

  EXPECT_EQ(var(parent, "RUN", "JOBID").value, "CHILD");
  const Var out = var(parent, "RUN", "OUT");
  EXPECT_EQ(out.value, "from the parent");
  EXPECT_FALSE(out.metric);
  const Var score = var(parent, "RUN", "SCORE");
  EXPECT_EQ(score.value, "7");
  EXPECT_TRUE(score.metric);
  // The output table is the parent's own copy, with the rows the parent gave.
  const Var copy = var(parent, "RUN", "COPY");
  EXPECT_EQ(copy.type, WE_VAR_TABLE);
  EXPECT_NE(copy.value, seen.childRows);
  EXPECT_EQ(readTextTable(execOf(parent)->workTableManager, copy.value), (std::vector<std::string>{"V", "a", "b"}));

  KobString loaded;
  instance(parent, "RUN")->lookupStatusValue(KobString("__KOINT__JOB_LOADED"), loaded);
  EXPECT_EQ(loaded.str(), (folder / "child.kjf").string());
  // The sub-job went with the node object.
  EXPECT_TRUE(parent->subJobs.empty());
  EXPECT_TRUE(embedCountIsZero("CHILD"));
}

// A sub-job whose run fails fails the node with its text; no output comes back.
TEST_F(SubJobTest, AFailingSubJobFailsTheNodeWithItsText) {
  writeFile("broken.kjf", document("BROKEN",
                                   "<vardefset><vardef name=\"OUT\" type=\"STRING\" scope=\"OUTPUT\"/>"
                                   "</vardefset><valset>" +
                                       val("OUT", "x") + "</valset>",
                                   node("BAD", "NO_SUCH_TYPE", "", true)));
  WEJobImpl* parent = loadFile("parent.kjf", document("PARENT", "", jobNode("RUN", "broken.kjf")));
  ASSERT_NE(parent, nullptr);
  CompleteCB done;
  runToEnd(parent, done);
  EXPECT_FALSE(done.success());
  WEExecNodeImpl* run = instance(parent, "RUN");
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->getState(), WE_NODE_FAILED);
  EXPECT_EQ(messageNumber(run->getErrorText()), WEExecImpl::kMsgNodeFailed) << run->getErrorText().str();
  EXPECT_THAT(run->getErrorText().str(), HasSubstr("BAD"));
  EXPECT_EQ(var(parent, "RUN", "OUT").value, "<none>");
  EXPECT_TRUE(embedCountIsZero("BROKEN"));
}

// References that cannot be run fail the node before anything is loaded.
TEST_F(SubJobTest, ReferencesThatCannotRunFailTheNode) {
  struct Case {
    std::string file;
    std::string text;
  };
  const Case cases[] = {
      {"", "KOWF-443"},
      {"HTTPS://example.org/job.kjf", "Execution of content repository job is not permitted."},
      {"ftp://example.org/job.kjf", "repository access is not available for 'ftp' references"},
      {"missing.kjf", "missing.kjf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    WEJobImpl* parent = loadFile("parent.kjf", document("PARENT", "", jobNode("RUN", c.file)));
    ASSERT_NE(parent, nullptr);
    CompleteCB done;
    runToEnd(parent, done);
    EXPECT_FALSE(done.success());
    EXPECT_THAT(instance(parent, "RUN")->getErrorText().str(), HasSubstr(c.text));
    EXPECT_TRUE(parent->subJobs.empty());
  }
}

// A job that runs itself stops at ORX/MAX_EMBED_COUNT: the third level is refused with the
// limit's text while the two above it run, and afterwards nothing is counted.
TEST_F(SubJobTest, AJobThatRunsItselfStopsAtTheEmbedLimit) {
  WEJobImpl* top = loadFile("self.kjf", document("SELF", "", jobNode("AGAIN", "self.kjf")));
  ASSERT_NE(top, nullptr);
  CompleteCB done;
  runToEnd(top, done);
  EXPECT_FALSE(done.success());
  EXPECT_THAT(done.message().str(), HasSubstr(kEmbedLimitText));
  EXPECT_TRUE(top->subJobs.empty());
  EXPECT_TRUE(embedCountIsZero("SELF"));
}

// A hard cancel of the parent reaches the sub-job's sleeping node: both runs end.
TEST_F(SubJobTest, AParentCancelReachesTheRunningSubJob) {
  writeFile("sleepy.kjf",
            document("SLEEPY", "", node("NAP", "SLEEP", "<valset>" + val("MS", "60000") + "</valset>", true)));
  WEJobImpl* parent = loadFile("parent.kjf", document("PARENT", "", jobNode("RUN", "sleepy.kjf")));
  ASSERT_NE(parent, nullptr);
  CompleteCB done;
  WECallCtx ctx;
  ASSERT_TRUE(execOf(parent)->run(&ctx, &done)) << ctx.getErrorText().str();

  // Until the sub-job's node sleeps.
  bool sleeping = false;
  for (auto until = std::chrono::steady_clock::now() + 20s; !sleeping && std::chrono::steady_clock::now() < until;) {
    WECallCtx look;
    WEJob* sub = parent->getSubJob(&look, KobString("RUN"), 0);
    if (sub) {
      WEJobImpl* impl = static_cast<WEJobImpl*>(sub);
      JobLockGuard lock(impl);
      WEJobNodeImpl* nap = impl->findNode(&look, KobString("NAP"));
      sleeping = nap && !nap->execNodes.empty() && nap->execNodes[0]->getState() == WE_NODE_RUNNING;
      sub->release();
    }
    if (!sleeping) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(sleeping);
  // Move types reach the sub-job's contexts too.
  ASSERT_TRUE(execOf(parent)->setMoveTypes(&ctx, WE_MOVE_SINGLE_STEP, WE_MOVE_SINGLE_STEP));
  {
    WEJob* sub = parent->getSubJob(&ctx, KobString("RUN"), 0);
    ASSERT_NE(sub, nullptr);
    auto* impl = static_cast<WEJobImpl*>(sub);
    {
      JobLockGuard lock(impl);
      ASSERT_FALSE(impl->exec->contexts.empty());
      for (ExecContext* context : impl->exec->contexts) EXPECT_EQ(context->moveType, WE_MOVE_SINGLE_STEP);
    }
    sub->release();
  }
  ASSERT_TRUE(execOf(parent)->cancel(&ctx, true)) << ctx.getErrorText().str();
  ASSERT_TRUE(done.waitDone(20s));
  EXPECT_FALSE(done.success());
  EXPECT_EQ(execOf(parent)->getExecStateValue(), WE_EXEC_CANCELLED);
  EXPECT_EQ(instance(parent, "RUN")->getState(), WE_NODE_FAILED);
  EXPECT_TRUE(embedCountIsZero("SLEEPY"));
}

// With single step for sub-jobs, the sub-job's execution steps too; resuming all contexts
// of the parent reaches the sub-job's.
TEST_F(SubJobTest, SingleStepAndResumeAllReachTheSubJob) {
  WEJobImpl* parent = loadFile("parent.kjf", parentDocument());
  ASSERT_NE(parent, nullptr);
  WECallCtx ctx;
  WEExecImpl* exec = execOf(parent);
  ASSERT_TRUE(exec->setSingleStepMode(&ctx, true, true));
  CompleteCB done;
  ASSERT_TRUE(exec->run(&ctx, &done)) << ctx.getErrorText().str();
  bool subStepped = false;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       !done.waitDone(0ms) && std::chrono::steady_clock::now() < until;) {
    WECallCtx look;
    if (WEJob* sub = parent->getSubJob(&look, KobString("RUN"), 0)) {
      bool single = false;
      bool subJobs = false;
      WECallCtx read;
      sub->getExec(&read)->getSingleStepMode(&read, &single, &subJobs);
      subStepped = subStepped || (single && subJobs);
      sub->release();
    }
    exec->resumeAllContexts(&look);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(done.waitDone(0ms));
  EXPECT_TRUE(done.success()) << done.message().str();
  EXPECT_TRUE(subStepped);
  EXPECT_EQ(var(parent, "RUN", "OUT").value, "from the parent");
}

// Whether a registered sub-job of parent's RUN instance has a stopped context.
bool subJobStopped(WEJobImpl* parent) {
  WECallCtx look;
  WEJob* sub = parent->getSubJob(&look, KobString("RUN"), 0);
  if (!sub) return false;
  bool stopped = false;
  {
    auto* impl = static_cast<WEJobImpl*>(sub);
    JobLockGuard lock(impl);
    if (impl->exec) {
      for (ExecContext* context : impl->exec->contexts) stopped = stopped || context->state == WE_CONTEXT_STOPPED;
    }
  }
  sub->release();
  return stopped;
}

// The sub-job's flow starts with the child move type of the context on the JOB node: single
// step stops it before its first node, a kill does not carry over.
TEST_F(SubJobTest, TheSubJobStartsWithTheNodesChildMoveType) {
  for (const int childMove : {WE_MOVE_SINGLE_STEP, WE_MOVE_KILL}) {
    SCOPED_TRACE(childMove);
    WEJobImpl* parent = loadFile("parent.kjf", parentDocument());
    ASSERT_NE(parent, nullptr);
    WECallCtx ctx;
    WEExecImpl* exec = execOf(parent);
    ASSERT_TRUE(exec->addNodeContext(&ctx, parent->rootNode, WE_MOVE_NORMAL, childMove)) << ctx.getErrorText().str();
    CompleteCB done;
    ASSERT_TRUE(exec->run(&ctx, &done)) << ctx.getErrorText().str();
    bool stopped = false;
    for (auto until = std::chrono::steady_clock::now() + 20s;
         !done.waitDone(0ms) && std::chrono::steady_clock::now() < until;) {
      if (subJobStopped(parent)) {
        stopped = true;
        WECallCtx resume;
        exec->resumeAllContexts(&resume);
      }
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(done.waitDone(0ms));
    EXPECT_TRUE(done.success()) << done.message().str();
    EXPECT_EQ(stopped, childMove == WE_MOVE_SINGLE_STEP);
    EXPECT_EQ(var(parent, "RUN", "OUT").value, "from the parent");
  }
}

// A cancel of the parent that comes after the sub-job is loaded but before its run starts
// is not lost: the node fails and the sub-job never runs.
WEJobImpl* gCancelled = nullptr;
bool cancelBeforeTheRun(int step) {
  if (step == 17 && gCancelled) {
    WECallCtx ctx;
    gCancelled->exec->cancel(&ctx, false);
  }
  return true;
}

TEST_F(SubJobTest, ACancelBeforeTheSubRunStartsIsHonoured) {
  WEJobImpl* parent = loadFile("parent.kjf", parentDocument());
  ASSERT_NE(parent, nullptr);
  execOf(parent);
  gCancelled = parent;
  wfjob::stepHook = &cancelBeforeTheRun;
  CompleteCB done;
  runToEnd(parent, done);
  wfjob::stepHook = nullptr;
  gCancelled = nullptr;
  EXPECT_FALSE(done.success());
  EXPECT_EQ(execOf(parent)->getExecStateValue(), WE_EXEC_CANCELLED);
  EXPECT_EQ(messageNumber(instance(parent, "RUN")->getErrorText()), 1620);
  EXPECT_EQ(var(parent, "RUN", "OUT").value, "<none>");
  EXPECT_TRUE(embedCountIsZero("CHILD"));
}

// With a state file the sub-job's rows go into the parent's file under its run name.
TEST_F(SubJobTest, TheSubJobRecordsIntoTheParentsStateFile) {
  KobString path;
  ASSERT_NO_FATAL_FAILURE(runWithStateFile(path));

  WorkflowState state;
  KobString error;
  ASSERT_EQ(state.open(&error, path, nullptr), 0) << error.str();
  const KobString runName("[ROOT][PARENT_RUN_0]");
  KobString document;
  EXPECT_EQ(state.readJobVar(runName, KobString("__WFS_JOB__"), document, nullptr), 0);
  EXPECT_THAT(document.str(), HasSubstr("id=\"CHILD\""));
  KobString stateText;
  EXPECT_EQ(state.getJobVar(&error, runName, KobString("__WFS_STATE__"), stateText, nullptr), 0) << error.str();
  EXPECT_EQ(stateText.str(), std::to_string(WE_EXEC_COMPLETED));
  int highest = -1;
  EXPECT_EQ(state.getMaxStartedInstance(runName, KobString("KEEP"), highest), 0);
  EXPECT_EQ(highest, 0);
}

// A state file that recorded a sub-job brings it back: registered for its instance, owned
// by the restored parent, with its own rows.
TEST_F(SubJobTest, AStateFileRestoresItsSubJobs) {
  KobString path;
  ASSERT_NO_FATAL_FAILURE(runWithStateFile(path));

  WEJob* loaded = theEngine()->loadJobFromStateFile(path);
  ASSERT_NE(loaded, nullptr) << theEngine()->getErrorText().str();
  jobs.push_back(loaded);
  auto* restored = static_cast<WEJobImpl*>(loaded);
  {
    KoLockGuard lock(restored->subJobLock);
    ASSERT_EQ(restored->subJobs.size(), 1u);
    const WEJobImpl::SubJobEntry& entry = restored->subJobs.begin()->second;
    EXPECT_EQ(restored->subJobs.begin()->first, "<RUN><0>");
    EXPECT_TRUE(entry.owned);
    EXPECT_EQ(entry.job->parentJob, restored);
    EXPECT_EQ(entry.job->getRunName(), "[ROOT][PARENT_RUN_0]");
    ASSERT_NE(entry.job->exec, nullptr);
    EXPECT_EQ(entry.job->exec->getExecStateValue(), WE_EXEC_COMPLETED);
    EXPECT_EQ(instance(entry.job, "KEEP")->getState(), WE_NODE_COMPLETED);
    EXPECT_EQ(var(entry.job, "SAY", "VALUE").value, "from the parent");
  }
  // Run again, the JOB node runs its child anew: the ended sub-job has nothing to go on with.
  // A job from a state file has no JOBPATH of its own (its document carries no job inputs).
  WECallCtx ctx;
  ASSERT_TRUE(restored->setJobInput(&ctx, KobString("JOBPATH"), KobString(folder.string())));
  CompleteCB again;
  runToEnd(restored, again);
  EXPECT_TRUE(again.success()) << again.message().str();
  EXPECT_EQ(var(restored, "RUN", "OUT").value, "from the parent");
  EXPECT_TRUE(restored->subJobs.empty());
}

// The child for a run cut off inside it: COUNT goes up by 1, a nap of NAP_MS, then by 10.
std::string napperDocument() {
  const auto adder = [](const std::string& id, const std::string& amount, const std::string& rest, bool top) {
    return node(
        id, "JOBVARIABLE",
        "<valset>" + val("NAME", "COUNT") + val("OPERATION", "ADD") + val("PARAMETER", amount) + "</valset>" + rest,
        top);
  };
  return document("NAPPER",
                  "<vardefset><vardef name=\"COUNT\" type=\"STRING\" scope=\"OUTPUT\"/></vardefset><valset>" +
                      val("COUNT", "0") + "</valset>",
                  adder("STEP1", "1", next("NAP"), true) +
                      node("NAP", "SLEEP", "<valset>" + val("MS", "%%NAP_MS%%") + "</valset>" + next("STEP2")) +
                      adder("STEP2", "10", "", false));
}
std::string napperParent() {
  return document("PARENT",
                  "<vardefset><vardef name=\"TOTAL\" type=\"STRING\" scope=\"OUTPUT\"/></vardefset><valset>" +
                      val("TOTAL", "0") + "</valset>",
                  jobNode("RUN", "napper.kjf", "", next("RESULT")) +
                      node("RESULT", "JOBVARIABLE",
                           "<valset>" + val("NAME", "TOTAL") + val("OPERATION", "ASSIGN") + "</valset><mapset>" +
                               mapping("STRING", "RUN.COUNT", "PARAMETER") + "</mapset>"));
}

// Until the sub-job of RUN has its NAP running; false after the time limit.
bool waitForTheNap(WEJobImpl* parent) {
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    WECallCtx look;
    if (WEJob* sub = parent->getSubJob(&look, KobString("RUN"), 0)) {
      auto* impl = static_cast<WEJobImpl*>(sub);
      bool napping = false;
      {
        JobLockGuard lock(impl);
        WEJobNodeImpl* nap = impl->findNode(&look, KobString("NAP"));
        napping = nap && !nap->execNodes.empty() && nap->execNodes[0]->getState() == WE_NODE_RUNNING;
      }
      sub->release();
      if (napping) return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// A snapshot taken while a sub-job runs carries it; loaded back, cancelled, given its move
// types back and run on, the run goes on inside the sub-job: what had completed there does
// not run again.
TEST_F(SubJobTest, ASnapshotWithARunningSubJobLoadsBackAndRunsOn) {
  writeFile("napper.kjf", napperDocument());
  kobGetConfigOptions("")->set("NAP_MS", KobString("60000"));
  WEJobImpl* parent = loadFile("parent.kjf", napperParent());
  ASSERT_NE(parent, nullptr);
  CompleteCB first;
  WECallCtx ctx;
  ASSERT_TRUE(execOf(parent)->run(&ctx, &first)) << ctx.getErrorText().str();
  ASSERT_TRUE(waitForTheNap(parent));
  KobString snapshot;
  const bool written = execOf(parent)->getSnapshotXml(&ctx, snapshot);
  EXPECT_TRUE(written) << ctx.getErrorText().str();
  ASSERT_TRUE(execOf(parent)->cancel(&ctx, true));
  ASSERT_TRUE(first.waitDone(20s));
  ASSERT_TRUE(written);

  kobGetConfigOptions("")->set("NAP_MS", KobString("1"));
  WEJob* loaded = theEngine()->loadJobXml(snapshot, nullptr);
  ASSERT_NE(loaded, nullptr) << theEngine()->getErrorText().str();
  jobs.push_back(loaded);
  auto* resumed = static_cast<WEJobImpl*>(loaded);
  {
    KoLockGuard lock(resumed->subJobLock);
    ASSERT_EQ(resumed->subJobs.size(), 1u);
  }
  WEExecImpl* exec = execOf(resumed);
  EXPECT_EQ(exec->getExecStateValue(), WE_EXEC_RUNNING);
  CompleteCB cancelled;
  CompleteCB done;
  ASSERT_TRUE(exec->setCompleteCallback(&ctx, &cancelled)) << ctx.getErrorText().str();
  ASSERT_TRUE(exec->cancel(&ctx, false));
  ASSERT_TRUE(exec->setMoveTypes(&ctx, WE_MOVE_NORMAL, WE_MOVE_NORMAL));
  ASSERT_TRUE(exec->run(&ctx, &done)) << ctx.getErrorText().str();
  ASSERT_TRUE(done.waitDone(20s));
  EXPECT_TRUE(done.success()) << done.message().str();
  KobString total;
  int type = 0;
  ASSERT_TRUE(exec->getJobVariable(&ctx, KobString("TOTAL"), total, &type));
  EXPECT_EQ(total, "11");
  EXPECT_TRUE(resumed->subJobs.empty());
  EXPECT_TRUE(embedCountIsZero("NAPPER"));
}

// A failure at any step of the node gives back exactly what it took: the node fails with
// the step's text, no sub-job stays registered or counted, and (under LSan) none leaks.
int gFailAt = 0;
bool failAt(int step) { return step != gFailAt; }

TEST_F(SubJobTest, AFailureAtEachStepLeavesNothingBehind) {
  const std::string states = (folder / "states").string();
  std::filesystem::create_directories(states);
  for (const int step : {2, 4, 5, 7, 10, 12, 13, 14, 15, 17, 18}) {
    SCOPED_TRACE(step);
    WEJobImpl* parent = loadFile("parent.kjf", parentDocument());
    ASSERT_NE(parent, nullptr);
    WECallCtx ctx;
    ASSERT_TRUE(parent->setJobInput(&ctx, KobString("STATE_DIR"), KobString(states)));
    gFailAt = step;
    wfjob::stepHook = &failAt;
    CompleteCB done;
    runToEnd(parent, done);
    wfjob::stepHook = nullptr;
    EXPECT_FALSE(done.success());
    WEExecNodeImpl* run = instance(parent, "RUN");
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->getState(), WE_NODE_FAILED);
    EXPECT_EQ(run->getErrorText().str(), wfjob::kTextInjected);
    EXPECT_TRUE(parent->subJobs.empty());
    EXPECT_TRUE(embedCountIsZero("CHILD"));
    // Outputs come back only from a completed sub-run.
    EXPECT_EQ(var(parent, "RUN", "OUT").value, "<none>");
  }
}

// ---- Discovery

using Rows = std::vector<std::vector<std::string>>;

// The referenced job: a (input), t (an input table of x, y), b (output), c (a metric
// table of p, q).
std::string describedDocument() {
  return document("DESCRIBED",
                  "<vardefset><vardef name=\"a\" type=\"STRING\" scope=\"INPUT\"/>"
                  "<vardef name=\"t\" type=\"TABLE\" scope=\"INPUT\"><col>x</col><col>y</col></vardef>"
                  "<vardef name=\"b\" type=\"STRING\" scope=\"OUTPUT\"/>"
                  "<vardef name=\"c\" type=\"TABLE\" scope=\"METRIC\"><col>p</col><col>q</col></vardef></vardefset>",
                  node("N", "JOBVARIABLE", "", true));
}

class SubJobDiscoveryTest : public SubJobTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SubJobTest::SetUp());
    writeFile("described.kjf", describedDocument());
    discovery = createSubJobDiscovery();
    ASSERT_NE(discovery, nullptr);
    discovery->setObject(KobString("__WE_ENGINE__"), static_cast<WEEngine*>(theEngine()));
    view.jobInputs.set(KobString("JOBPATH"), KobString(folder.string()));
  }
  void TearDown() override {
    if (discovery) discovery->release();
    SubJobTest::TearDown();
  }
  void setInput(const char* name, const std::string& value) {
    view.inputs.set(KobString(name), NamedValue{KobString(value), WE_VAR_STRING});
  }
  // Opens id and fills it; ok tells the fill's result.
  Rows fill(const char* id, bool& ok, std::vector<std::string>* columns = nullptr) {
    bool handled = false;
    EXPECT_EQ(discovery->open(&view, KobString(id), &handled), 1) << id;
    return read([&](WPDiscoveryCursor* table) { ok = discovery->fillTable(table); }, columns);
  }
  Rows requirements(const char* id) {
    bool handled = false;
    discovery->open(&view, KobString(id), &handled);
    return read([&](WPDiscoveryCursor* table) { EXPECT_TRUE(discovery->getRequirements(table)); }, nullptr);
  }
  template <typename Fill>
  static Rows read(Fill&& fillIt, std::vector<std::string>* columns) {
    ImplWPDiscoveryCursor* cursor = ImplWPDiscoveryCursor::create();
    fillIt(cursor->fillFace());
    WECursor* reader = cursor->readFace();
    if (columns) {
      for (int j = 0; j < reader->getColumnCount(); ++j) columns->push_back(reader->getColumnName(j).str());
    }
    Rows rows;
    while (reader->next() == 1) {
      std::vector<std::string>& row = rows.emplace_back();
      for (int j = 0; j < reader->getColumnCount(); ++j) row.push_back(reader->getValue(j).str());
    }
    reader->release();
    return rows;
  }
  std::string error() { return discovery->getErrorText().str(); }

  WPDiscovery* discovery = nullptr;
  WPDiscoveryNodeImpl view;
};

TEST_F(SubJobDiscoveryTest, ANodeWithoutAJobFile) {
  EXPECT_EQ(requirements("__INPUTS"), (Rows{{"FILENAME", "INPUT", "STRING", "Name of job"}}));
  bool ok = false;
  EXPECT_EQ(fill("__INPUTS", ok), (Rows{{"FILENAME", "STRING", "Job name", "FALSE"},
                                        {"ZEL_FOLDER_PATH", "STRING", "ZEL folder path of job", "FALSE"}}));
  EXPECT_TRUE(ok);
  std::vector<std::string> columns;
  EXPECT_TRUE(fill("__OUTPUTS", ok, &columns).empty());
  EXPECT_TRUE(ok);
  EXPECT_THAT(columns, ElementsAre("Name", "Type", "Description", "Needs Encoding"));
  fill("__INPUTS_TABLE", ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(messageNumber(discovery->getErrorText()), 443);
  bool handled = false;
  EXPECT_EQ(discovery->open(&view, KobString("__EVENTS"), &handled), 2);
  EXPECT_EQ(messageNumber(discovery->getErrorText()), 443);
}

// The relative file name is found through JOBPATH, as the node finds it.
TEST_F(SubJobDiscoveryTest, TablesFromTheReferencedJobsDefinitions) {
  setInput("FILENAME", "described.kjf");
  bool ok = false;
  const Rows inputs = fill("__INPUTS", ok);
  EXPECT_TRUE(ok) << error();
  EXPECT_EQ(inputs, (Rows{{"FILENAME", "STRING", "Job name", "FALSE"},
                          {"ZEL_FOLDER_PATH", "STRING", "ZEL folder path of job", "FALSE"},
                          {"a", "STRING", "Job input parameter", "FALSE"},
                          {"t", "TABLE", "Job input parameter", "FALSE"}}));
  EXPECT_EQ(fill("__OUTPUTS", ok), (Rows{{"JOBID", "STRING", "Job indentifier", "FALSE"},
                                         {"b", "STRING", "Job output parameter", "FALSE"},
                                         {"c", "TABLE", "Job output parameter (metric)", "FALSE"}}));
  EXPECT_TRUE(ok) << error();
  EXPECT_TRUE(requirements("__INPUTS").empty());
}

TEST_F(SubJobDiscoveryTest, ColumnsOfATableAndTheirErrors) {
  setInput("FILENAME", "described.kjf");
  struct Case {
    const char* id;
    const char* table;  // null: no TABLE parameter
    Rows rows;
    int message;  // 0: the fill succeeds
  };
  const Case cases[] = {
      {"__OUTPUTS_TABLE", "c", {{"p"}, {"q"}}, 0}, {"__INPUTS_TABLE", "t", {{"x"}, {"y"}}, 0},
      {"__OUTPUTS_TABLE", "a", {}, 1588},          {"__INPUTS_TABLE", "b", {}, 1588},
      {"__OUTPUTS_TABLE", "nope", {}, 1590},       {"__INPUTS_TABLE", "nope", {}, 1587},
      {"__OUTPUTS_TABLE", nullptr, {}, 1589},      {"__INPUTS_TABLE", nullptr, {}, 1586},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + (c.table ? c.table : "-"));
    discovery->reset();
    if (c.table) discovery->setParameter(KobString("TABLE"), KobString(c.table));
    bool ok = false;
    EXPECT_EQ(fill(c.id, ok), c.rows);
    EXPECT_EQ(ok, c.message == 0) << error();
    if (c.message) {
      EXPECT_EQ(messageNumber(discovery->getErrorText()), c.message) << error();
    }
    const Rows needs = requirements(c.id);
    if (c.table) {
      EXPECT_TRUE(needs.empty());
    } else {
      EXPECT_EQ(needs, (Rows{{"TABLE", "PARAM", "STRING", "Name of table to discover"}}));
    }
  }
}

TEST_F(SubJobDiscoveryTest, LineageValidationAndRefusedReferences) {
  setInput("FILENAME", "j.kjf");
  bool ok = false;
  EXPECT_EQ(fill("__LINEAGE", ok), (Rows{{"FILE", "j.kjf", "", "", "", ""}}));
  EXPECT_TRUE(ok);
  setInput("ZEL_FOLDER_PATH", "f");
  EXPECT_EQ(fill("__LINEAGE", ok), (Rows{{"ZELFILE", "", "j.kjf", "f", "", ""}}));
  fill("__VALIDATE", ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(messageNumber(discovery->getErrorText()), 1397);

  // Refused as the node refuses it, and nothing is fetched.
  setInput("FILENAME", "Http://example.org/j.kjf");
  fill("__INPUTS", ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error(), "Execution of content repository job is not permitted.");
  setInput("FILENAME", "missing.kjf");
  fill("__OUTPUTS", ok);
  EXPECT_FALSE(ok);
  EXPECT_THAT(error(), HasSubstr("missing.kjf"));
}

}  // namespace
