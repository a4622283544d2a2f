// Whole runs of job documents on an engine whose plugin folder holds the example plugin
// (ECHO, SLEEP): the sample jobs, forks joining back, terminate and host cancels, job
// variables, mappings, macros, node types that cannot run, runs again, and a job the host
// lets go of while it runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <kowf/kowf.hpp>

#include "engine_exec.h"
#include "engine_fixture.h"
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

const std::string kPlugins = KOWF_EXAMPLE_PLUGINS;
const std::string kExamples = std::string(KOWF_TEST_DATA) + "/../../examples/";

constexpr int kMsgCancelledNode = 1620;  // a node whose cancel was asked
constexpr int kMsgUnknownMacro = 1619;
constexpr int kMsgNoVariable = 1609;  // the mapped node has no such public variable

// ---- Job documents

std::string val(const std::string& name, const std::string& value, bool nullMacro = false) {
  return "<val name=\"" + name + "\" type=\"STRING\" nullmacro=\"" + (nullMacro ? "1" : "0") + "\"><row><col>" + value +
         "</col></row></val>";
}
std::string valset(const std::string& vals) { return "<valset>" + vals + "</valset>"; }
std::string mapping(const std::string& source, const std::string& target) {
  return "<mapping type=\"STRING\" source=\"" + source + "\" target=\"" + target + "\"/>";
}
std::string mapset(const std::string& mappings) { return "<mapset>" + mappings + "</mapset>"; }
std::string next(const std::string& id) { return "<subnodes><subnode id=\"" + id + "\" slot=\"0\"/></subnodes>"; }
std::string children(const std::vector<std::string>& ids) {
  std::string text = "<children>";
  for (const auto& id : ids) text += "<child id=\"" + id + "\"/>";
  return text + "</children>";
}

struct NodeAttrs {
  bool topLevel = false;
  int errBehavior = 0;
  int mapFailBehavior = 0;
  int workType = 0;
};
std::string node(const std::string& id, const std::string& type, const std::string& body, NodeAttrs attrs = {}) {
  return "<node id=\"" + id + "\" type=\"" + type + "\" errbehavior=\"" + std::to_string(attrs.errBehavior) +
         "\" mapfailbehavior=\"" + std::to_string(attrs.mapFailBehavior) + "\" worktype=\"" +
         std::to_string(attrs.workType) + "\" skipexecflag=\"0\" istoplevel=\"" + (attrs.topLevel ? "1" : "0") + "\">" +
         body + "</node>";
}
NodeAttrs top() { return NodeAttrs{true}; }

std::string jobVariable(const std::string& id, const std::string& name, const std::string& operation,
                        const std::string& parameter, const std::string& rest = "", NodeAttrs attrs = {}) {
  return node(id, "JOBVARIABLE",
              valset(val("NAME", name) + val("OPERATION", operation) + val("PARAMETER", parameter)) + rest, attrs);
}

// Job variables as (name, initial value) pairs, declared and given defaults.
std::string document(const std::string& nodes, const std::vector<std::pair<std::string, std::string>>& vars = {},
                     int errBehavior = 1, int mapFailBehavior = 1) {
  std::string definitions;
  std::string defaults;
  for (const auto& [name, value] : vars) {
    definitions += "<vardef name=\"" + name + "\" type=\"STRING\" scope=\"OUTPUT\"/>";
    defaults += val(name, value);
  }
  return "<?xml version=\"1.0\"?><korvanedocument class=\"wfjob\" version=\"1\"><job id=\"E2E\" "
         "newnodecounter=\"0\" errbehavior=\"" +
         std::to_string(errBehavior) + "\" mapfailbehavior=\"" + std::to_string(mapFailBehavior) + "\">" +
         (vars.empty() ? "" : "<vardefset>" + definitions + "</vardefset>" + valset(defaults)) + nodes +
         "</job></korvanedocument>";
}

// ---- Callbacks

// Every node state change as "NAME[instance]:state", in the order told.
class NodeLog : public WEExecNodeStateCB {
 public:
  bool onStateChange(const KobString& node, int instance, int state, const KobString&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(node.str() + "[" + std::to_string(instance) + "]:" + std::to_string(state));
    changed_.notify_all();
    return true;
  }
  bool waitFor(const std::string& entry) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return indexLocked(entry) >= 0; });
  }
  // Position of the first such entry, -1 when it never came.
  int index(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    return indexLocked(entry);
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }
  bool ran(const std::string& node) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const std::string& e) { return e.rfind(node + "[", 0) == 0; });
  }

 private:
  int indexLocked(const std::string& entry) const {
    auto it = std::find(entries_.begin(), entries_.end(), entry);
    return it == entries_.end() ? -1 : static_cast<int>(it - entries_.begin());
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

std::string running(const std::string& node) { return node + ":" + std::to_string(WE_NODE_RUNNING); }
std::string completed(const std::string& node) { return node + ":" + std::to_string(WE_NODE_COMPLETED); }

// ---- Fixture

class RunE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    kobGetConfigOptions("")->set("BASE/PLUGIN_PATH", KobString(kPlugins));
    engine = newEngine();
    ASSERT_NE(engine, nullptr);
  }
  void TearDown() override {
    for (WEJob* job : jobs) job->release();
    if (engine) engine->release();
    kobGetConfigOptions("")->clear();
  }

  static WEEngineImpl* newEngine() { return newRegisteredEngine(); }
  // A job from document text (or a file), every node reporting to `log`.
  WEJob* load(const std::string& text, bool isFile = false) {
    return loadWiredJob(engine, jobs, text, isFile,
                        [&](WECallCtx* ctx, WEJobNode* jobNode) { jobNode->setStateCallback(ctx, &log); });
  }
  static WEExecImpl* execOf(WEJob* job) {
    WECallCtx ctx;
    return static_cast<WEExecImpl*>(job->getExec(&ctx));
  }
  // Starts a run; false (with a test failure) when run refuses.
  static bool start(WEJob* job, CompleteCB& done) {
    WECallCtx ctx;
    WEExec* exec = job->getExec(&ctx);
    const bool ok = exec && exec->run(&ctx, &done);
    EXPECT_TRUE(ok) << ctx.getErrorText().str();
    return ok;
  }
  static void runToEnd(WEJob* job, CompleteCB& done) {
    ASSERT_TRUE(start(job, done));
    ASSERT_TRUE(done.waitDone()) << "the run did not end";
  }
  // Read after the run ended: the run thread no longer touches the nodes.
  static WEExecNodeImpl* instance(WEJob* job, const char* name, size_t number = 0) {
    WECallCtx ctx;
    WEJobNodeImpl* node = static_cast<WEJobImpl*>(job)->findNode(&ctx, KobString(name));
    if (!node || number >= node->execNodes.size()) return nullptr;
    return node->execNodes[number];
  }
  // A public variable of a node's instance; "<none>" when it has none.
  static std::string var(WEJob* job, const char* name, const char* variable, size_t number = 0) {
    WEExecNodeImpl* node = instance(job, name, number);
    if (!node) return "<no instance>";
    int type = 0;
    bool metric = false;
    KobString value;
    return node->lookupOutputValue(KobString(variable), &type, value, &metric) ? value.str() : "<none>";
  }
  static int state(WEJob* job, const char* name) {
    WEExecNodeImpl* node = instance(job, name);
    return node ? node->getState() : -1;
  }
  static std::string jobVar(WEJob* job, const char* name) {
    WECallCtx ctx;
    KobString value;
    int type = 0;
    return execOf(job)->getJobVariable(&ctx, KobString(name), value, &type) ? value.str() : "<none>";
  }

  WEEngineImpl* engine = nullptr;
  std::vector<WEJob*> jobs;
  NodeLog log;
};

// ---- The sample jobs

// Every sample job ends as the README says, and is laid out as saveToFile writes it.
TEST_F(RunE2ETest, ExamplesRunAsTheReadmeSays) {
  struct Expect {
    bool success;
    int state;
    std::map<std::string, std::string> jobVars;
  };
  const std::map<std::string, Expect> expected = {
      {"counter_chain.kjf", {true, WE_EXEC_COMPLETED, {{"COUNT", "25"}}}},
      {"fork_branches.kjf", {false, WE_EXEC_CANCELLED, {{"LIMIT", "100"}}}},
      {"table_mapping.kjf", {true, WE_EXEC_COMPLETED, {{"A", "82"}, {"B", "7"}}}},
      {"plugin_fork_join.kjf", {true, WE_EXEC_COMPLETED, {{"ROUNDS", "11"}}}},
      {"plugin_loop.kjf", {true, WE_EXEC_COMPLETED, {{"FINISHED", "3"}}}},
      {"subjob_parent.kjf", {true, WE_EXEC_COMPLETED, {{"TOTAL", "42"}}}},
      {"subjob_child.kjf", {true, WE_EXEC_COMPLETED, {{"TOTAL", "1"}, {"REPLY", "nobody called"}}}},
      {"sleep_chain.kjf", {true, WE_EXEC_COMPLETED, {{"COUNT", "3"}}}},
  };
  std::set<std::string> seen;
  for (const auto& entry : std::filesystem::directory_iterator(kExamples)) {
    if (entry.path().extension() != ".kjf") continue;
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    seen.insert(name);
    auto it = expected.find(name);
    ASSERT_NE(it, expected.end()) << "a sample job without an expected end";
    WEJob* job = load(entry.path().string(), true);
    ASSERT_NE(job, nullptr);

    const std::string saved = ::testing::TempDir() + "/e2e_saved_" + name;
    WECallCtx ctx;
    ASSERT_TRUE(job->saveToFile(&ctx, KobString(saved))) << ctx.getErrorText().str();
    EXPECT_EQ(readFile(saved), readFile(entry.path().string()));
    std::filesystem::remove(saved);

    CompleteCB done;
    runToEnd(job, done);
    EXPECT_EQ(done.success(), it->second.success) << done.message().str();
    EXPECT_EQ(execOf(job)->getExecStateValue(), it->second.state);
    for (const auto& [variable, value] : it->second.jobVars) EXPECT_EQ(jobVar(job, variable.c_str()), value);

    if (name == "plugin_fork_join.kjf") {
      EXPECT_EQ(var(job, "HELLO", "PLUGINS"), kPlugins);  // %%BASE/PLUGIN_PATH%%
      EXPECT_EQ(var(job, "JOIN", "GREETING"), "Hello ");  // %%WHO%% is not set
      EXPECT_EQ(var(job, "JOIN", "SLEPT_MS"), "200");
      EXPECT_EQ(var(job, "JOIN", "BRANCH"), "fast");
      EXPECT_EQ(var(job, "JOIN", "ROUNDS"), "11");
    }
    if (name == "plugin_loop.kjf") {
      // Each REPORT instance maps the COUNT instance of its own branch.
      std::set<std::string> counts;
      for (size_t i = 0; i < 3; ++i) counts.insert(var(job, "REPORT", "FINISHED_AS", i));
      EXPECT_EQ(counts, (std::set<std::string>{"1", "2", "3"}));
      EXPECT_EQ(var(job, "TOTAL", "FINISHED"), "3");
    }
  }
  EXPECT_EQ(seen.size(), expected.size());
}

// ---- Forks

// A fork's successor runs only after every branch, nested forks included, has ended.
TEST_F(RunE2ETest, ForkJoinsBackAfterEveryBranch) {
  const std::string nodes = node("OUTER", "FORK", children({"INNER", "QUICK"}) + next("AFTER"), top()) +
                            node("INNER", "FORK", children({"SLOW", "ECHO1"}) + next("INNER_AFTER")) +
                            node("SLOW", "SLEEP", valset(val("MS", "150")) + next("SLOW_NEXT")) +
                            node("SLOW_NEXT", "ECHO", valset(val("STEP", "slow-next"))) +
                            node("ECHO1", "ECHO", valset(val("STEP", "e1"))) +
                            node("INNER_AFTER", "ECHO", mapset(mapping("SLOW_NEXT.STEP", "STEP"))) +
                            node("QUICK", "ECHO", valset(val("STEP", "quick"))) +
                            node("AFTER", "ECHO", mapset(mapping("INNER_AFTER.STEP", "STEP")));
  WEJob* job = load(document(nodes));
  ASSERT_NE(job, nullptr);
  CompleteCB done;
  runToEnd(job, done);
  ASSERT_TRUE(done.success()) << done.message().str();
  EXPECT_TRUE(done.message().isEmpty()) << done.message().str();

  const int innerAfter = log.index(running("INNER_AFTER[0]"));
  const int after = log.index(running("AFTER[0]"));
  ASSERT_GE(innerAfter, 0);
  ASSERT_GE(after, 0);
  EXPECT_GT(innerAfter, log.index(completed("SLOW_NEXT[0]")));
  EXPECT_GT(innerAfter, log.index(completed("ECHO1[0]")));
  EXPECT_GT(innerAfter, log.index(completed("INNER[0]")));
  EXPECT_GT(after, log.index(completed("INNER_AFTER[0]")));
  EXPECT_GT(after, log.index(completed("QUICK[0]")));
  EXPECT_GT(after, log.index(completed("OUTER[0]")));
  EXPECT_EQ(var(job, "AFTER", "STEP"), "slow-next");
  for (const char* fork : {"OUTER", "INNER"}) {
    EXPECT_EQ(state(job, fork), WE_NODE_COMPLETED) << fork;
    EXPECT_EQ(var(job, fork, "CONTEXT_COUNT"), "0") << fork;
  }
  EXPECT_TRUE(execOf(job)->contexts.empty());
}

// ---- Ending a run early

// TERMINATE beside a sleeping branch: KILL cancels the sleep at once, NICE lets it finish;
// either way nothing after it runs and the run ends cancelled.
TEST_F(RunE2ETest, TerminateKillAndNiceInARun) {
  struct Case {
    const char* type;
    const char* sleepMs;
    int sleepState;
  };
  const Case cases[] = {{"KILL", "60000", WE_NODE_FAILED}, {"NICE", "100", WE_NODE_COMPLETED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    log.clear();
    const std::string nodes = node("F", "FORK", children({"SLOW", "STOP"}) + next("JOINED"), top()) +
                              node("SLOW", "SLEEP", valset(val("MS", c.sleepMs)) + next("AFTER_SLOW")) +
                              node("AFTER_SLOW", "ECHO", valset(val("X", "1"))) +
                              node("STOP", "TERMINATE", valset(val("TYPE", c.type))) +
                              node("JOINED", "ECHO", valset(val("X", "1")));
    WEJob* job = load(document(nodes));
    ASSERT_NE(job, nullptr);
    CompleteCB done;
    const auto started = std::chrono::steady_clock::now();
    runToEnd(job, done);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_FALSE(done.success());
    EXPECT_EQ(messageNumber(done.message()), WEExecImpl::kMsgCancelled) << done.message().str();
    EXPECT_EQ(execOf(job)->getExecStateValue(), WE_EXEC_CANCELLED);
    EXPECT_EQ(state(job, "STOP"), WE_NODE_COMPLETED);
    EXPECT_EQ(state(job, "SLOW"), c.sleepState);
    if (c.sleepState == WE_NODE_FAILED) {
      EXPECT_EQ(messageNumber(instance(job, "SLOW")->getErrorText()), kMsgCancelledNode);
    }
    EXPECT_FALSE(log.ran("AFTER_SLOW"));
    EXPECT_FALSE(log.ran("JOINED"));
    EXPECT_TRUE(execOf(job)->contexts.empty());
  }
}

// A hard cancel from the host wakes a sleeping node; the run ends cancelled, not a minute
// later.
TEST_F(RunE2ETest, HostHardCancelStopsASleepingNode) {
  WEJob* job = load(document(node("SLOW", "SLEEP", valset(val("MS", "60000")) + next("NEXT"), top()) +
                             node("NEXT", "ECHO", valset(val("X", "1")))));
  ASSERT_NE(job, nullptr);
  CompleteCB done;
  ASSERT_TRUE(start(job, done));
  ASSERT_TRUE(log.waitFor(running("SLOW[0]")));
  const auto asked = std::chrono::steady_clock::now();
  WECallCtx ctx;
  ASSERT_TRUE(execOf(job)->cancel(&ctx, true)) << ctx.getErrorText().str();
  ASSERT_TRUE(done.waitDone());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s);
  EXPECT_EQ(done.calls(), 1);
  EXPECT_FALSE(done.success());
  EXPECT_EQ(messageNumber(done.message()), WEExecImpl::kMsgCancelled) << done.message().str();
  EXPECT_EQ(execOf(job)->getExecStateValue(), WE_EXEC_CANCELLED);
  EXPECT_EQ(state(job, "SLOW"), WE_NODE_FAILED);
  EXPECT_EQ(messageNumber(instance(job, "SLOW")->getErrorText()), kMsgCancelledNode);
  EXPECT_EQ(var(job, "SLOW", "SLEPT_MS"), "<none>");
  EXPECT_FALSE(log.ran("NEXT"));
}

// ---- Values

// ADD, SUB and a JOBVARIABLEMULTI table change the job variables; an ECHO maps the results.
// A second run starts again from the default values and gets the same results; each run
// calls its own completion callback once.
TEST_F(RunE2ETest, JobVariablesThroughARunAndAgain) {
  const std::string multi =
      "<valset><val name=\"VARIABLES\" type=\"TABLE\" nullmacro=\"0\"><colheader>NAME</colheader>"
      "<colheader>OPERATION</colheader><colheader>PARAMETER</colheader>"
      "<row><col>A</col><col>ADD</col><col>40</col></row>"
      "<row><col>B</col><col>ASSIGN</col><col>seven</col></row>"
      "<row><col>COUNT</col><col>SUB</col><col>2</col></row></val></valset>";
  const std::string nodes =
      jobVariable("ADD5", "COUNT", "ADD", "5", next("SUB3"), top()) +
      jobVariable("SUB3", "COUNT", "SUB", "3", next("MULTI")) +
      node("MULTI", "JOBVARIABLEMULTI", multi + next("SHOW")) +
      node("SHOW", "ECHO", mapset(mapping("COUNT", "COUNT") + mapping("SUB3.VALUE", "AFTER_SUB") + mapping("B", "B")));
  WEJob* job = load(document(nodes, {{"COUNT", "10"}, {"A", "1"}, {"B", "2"}}));
  ASSERT_NE(job, nullptr);

  CompleteCB first;
  runToEnd(job, first);
  ASSERT_TRUE(first.success()) << first.message().str();
  CompleteCB second;
  runToEnd(job, second);
  ASSERT_TRUE(second.success()) << second.message().str();
  EXPECT_EQ(first.calls(), 1);
  EXPECT_EQ(second.calls(), 1);
  EXPECT_TRUE(second.message().isEmpty()) << second.message().str();

  EXPECT_EQ(jobVar(job, "COUNT"), "10");  // 10 + 5 - 3 - 2, not 20 after the second run
  EXPECT_EQ(jobVar(job, "A"), "41");
  EXPECT_EQ(jobVar(job, "B"), "seven");
  EXPECT_EQ(var(job, "SHOW", "COUNT"), "10");
  EXPECT_EQ(var(job, "SHOW", "AFTER_SUB"), "12");
  EXPECT_EQ(var(job, "SHOW", "B"), "seven");
}

// Mappings from a job variable and from another node's public variable; under map-fail
// behaviour 2 a failing mapping is passed over and the default value fills the input,
// under 1 it fails the node (1609) and so the run (1757).
TEST_F(RunE2ETest, MappingsFromJobVariablesAndNodeVariables) {
  for (const int mapFail : {2, 1}) {
    SCOPED_TRACE(mapFail);
    NodeAttrs second;
    second.mapFailBehavior = mapFail;
    const std::string nodes = node("FIRST", "ECHO", valset(val("X", "x1")) + next("SECOND"), top()) +
                              node("SECOND", "ECHO",
                                   valset(val("Z", "z-default") + val("W", "w-default")) +
                                       mapset(mapping("FIRST.X", "FROM_NODE") + mapping("V", "FROM_JOB") +
                                              mapping("FIRST.NOPE", "Z") + mapping("NOSUCH.X", "W")),
                                   second);
    WEJob* job = load(document(nodes, {{"V", "from-job"}}));
    ASSERT_NE(job, nullptr);
    CompleteCB done;
    runToEnd(job, done);
    if (mapFail == 2) {
      ASSERT_TRUE(done.success()) << done.message().str();
      EXPECT_EQ(var(job, "SECOND", "FROM_NODE"), "x1");
      EXPECT_EQ(var(job, "SECOND", "FROM_JOB"), "from-job");
      EXPECT_EQ(var(job, "SECOND", "Z"), "z-default");
      EXPECT_EQ(var(job, "SECOND", "W"), "w-default");
    } else {
      EXPECT_FALSE(done.success());
      EXPECT_EQ(messageNumber(done.message()), WEExecImpl::kMsgNodeFailed) << done.message().str();
      EXPECT_EQ(state(job, "SECOND"), WE_NODE_FAILED);
      EXPECT_EQ(messageNumber(instance(job, "SECOND")->getErrorText()), kMsgNoVariable)
          << instance(job, "SECOND")->getErrorText().str();
    }
  }
}

// Macros from the job's built-in values (a configured repository) and from configuration,
// expanded again when a value holds one; an unknown one is empty under the null-macro flag.
TEST_F(RunE2ETest, MacrosFromBuiltInsAndConfiguration) {
  KobConfigOptions* options = kobGetConfigOptions("");
  options->set("VAULT/E2E_REPO/CONNECTION", KobString("dbhost:5432/warehouse"));
  options->set("E2E_WORD", KobString("hi"));
  options->set("E2E_OUTER", KobString("[%%E2E_WORD%%]"));
  const std::string inputs = val("REPO", "%%_CURRENT_REPOSITORY%%") + val("CONN", "%%_CURRENT_REPOS_CONN%%") +
                             val("WORD", "%%E2E_WORD%% there") + val("NESTED", "%%E2E_OUTER%%") +
                             val("GONE", "a%%E2E_NOPE%%b", true) + val("SINGLE", "50%% off");
  WEJob* job = load(document(node("M", "ECHO", valset(inputs), top())));
  ASSERT_NE(job, nullptr);
  WECallCtx ctx;
  ASSERT_TRUE(job->setJobInput(&ctx, KobString("REPOSITORY"), KobString("E2E_REPO"))) << ctx.getErrorText().str();
  CompleteCB done;
  runToEnd(job, done);
  ASSERT_TRUE(done.success()) << done.message().str();
  EXPECT_EQ(var(job, "M", "REPO"), "E2E_REPO");
  EXPECT_EQ(var(job, "M", "CONN"), "dbhost:5432/warehouse");
  EXPECT_EQ(var(job, "M", "WORD"), "hi there");
  EXPECT_EQ(var(job, "M", "NESTED"), "[hi]");
  EXPECT_EQ(var(job, "M", "GONE"), "ab");
  EXPECT_EQ(var(job, "M", "SINGLE"), "50%% off");
}

// An unknown macro without the null-macro flag fails the node with 1619, and one that
// names itself as a cycle, and so the run; neither hangs.
TEST_F(RunE2ETest, UnknownOrEndlessMacroFailsTheNode) {
  kobGetConfigOptions("")->set("E2E_SELF", KobString("x%%E2E_SELF%%"));
  struct Case {
    const char* value;
    const char* failure;  // the node's error text holds this; null: 1619
  };
  for (const Case& c : {Case{"%%E2E_NOPE%%", nullptr}, Case{"%%E2E_SELF%%", "'E2E_SELF' refers to itself"}}) {
    SCOPED_TRACE(c.value);
    WEJob* job = load(document(node("M", "ECHO", valset(val("V", c.value)), top())));
    ASSERT_NE(job, nullptr);
    CompleteCB done;
    runToEnd(job, done);
    EXPECT_FALSE(done.success());
    EXPECT_EQ(messageNumber(done.message()), WEExecImpl::kMsgNodeFailed) << done.message().str();
    const std::string error = instance(job, "M")->getErrorText().str();
    if (c.failure) {
      EXPECT_NE(error.find(c.failure), std::string::npos) << error;
    } else {
      EXPECT_EQ(messageNumber(KobString(error)), kMsgUnknownMacro) << error;
    }
  }
}

// ---- Nodes that cannot run

// A type nobody registered (1592) and a node sent to a separate process where no node
// host can be found (1585, beside this test program there is none) fail only their node
// with a clear text: error behaviour 1 fails the run with 1757 naming it, 2 goes on.
TEST_F(RunE2ETest, UnknownTypeAndSeparateProcessFailOnlyTheirNode) {
  struct Case {
    const char* type;
    int workType;
    int message;       // expected message number of the node's error text, or 0
    const char* text;  // expected error text when no number
  };
  const Case cases[] = {{"NO_SUCH_TYPE", 0, EngineExec::kMsgUnknownType, nullptr},
                        {"ECHO", 2, ExecNodeRemote::kMsgNoMemory, nullptr}};
  for (const Case& c : cases) {
    for (const int behavior : {1, 2}) {
      SCOPED_TRACE(std::string(c.type) + "/" + std::to_string(behavior));
      log.clear();
      NodeAttrs bad{true, behavior, 0, c.workType};
      WEJob* job = load(document(node("BAD", c.type, valset(val("X", "1")) + next("NEXT"), bad) +
                                 node("NEXT", "ECHO", valset(val("X", "2")))));
      ASSERT_NE(job, nullptr);
      CompleteCB done;
      runToEnd(job, done);
      EXPECT_EQ(state(job, "BAD"), WE_NODE_FAILED);
      const KobString error = instance(job, "BAD")->getErrorText();
      if (c.message) {
        EXPECT_EQ(messageNumber(error), c.message) << error.str();
      } else {
        EXPECT_EQ(error.str(), c.text);
      }
      if (behavior == 1) {
        EXPECT_FALSE(done.success());
        EXPECT_EQ(messageNumber(done.message()), WEExecImpl::kMsgNodeFailed) << done.message().str();
        EXPECT_NE(done.message().str().find("BAD"), std::string::npos) << done.message().str();
        EXPECT_NE(done.message().str().find(error.str()), std::string::npos) << done.message().str();
        EXPECT_FALSE(log.ran("NEXT"));
      } else {
        EXPECT_TRUE(done.success()) << done.message().str();
        EXPECT_EQ(var(job, "NEXT", "X"), "2");
      }
      EXPECT_EQ(done.calls(), 1);
    }
  }
}

// SLEEP refuses an MS that is missing, not a whole number, negative or above a day.
TEST_F(RunE2ETest, SleepRefusesABadMs) {
  for (const char* ms : {"", "soon", "-1", "86400001", "99999999999999999999"}) {
    SCOPED_TRACE(ms);
    const std::string inputs = *ms ? valset(val("MS", ms)) : std::string();
    WEJob* job = load(document(node("NAP", "SLEEP", inputs, top())));
    ASSERT_NE(job, nullptr);
    CompleteCB done;
    runToEnd(job, done);
    EXPECT_FALSE(done.success());
    EXPECT_EQ(state(job, "NAP"), WE_NODE_FAILED);
    const std::string error = instance(job, "NAP")->getErrorText().str();
    EXPECT_NE(error.find("SLEEP NAP: MS must be a whole number of milliseconds"), std::string::npos) << error;
    EXPECT_EQ(var(job, "NAP", "SLEPT_MS"), "<none>");
  }
}

// ---- Lifetime

// The host releases its job (and its engine) while the job runs: the run still ends and
// calls back, and the job frees itself and its engine with it.
// LeakSanitizer shows a job or engine that was not freed.
TEST_F(RunE2ETest, JobReleasedDuringItsRunCompletesAndFreesItself) {
  WEEngineImpl* own = newEngine();
  ASSERT_NE(own, nullptr);
  WEJob* job =
      own->loadJobXml(KobString(document(node("SLOW", "SLEEP", valset(val("MS", "200")) + next("NEXT"), top()) +
                                         node("NEXT", "ECHO", valset(val("X", "1"))))),
                      nullptr);
  own->release();  // the job now holds the engine's last reference
  ASSERT_NE(job, nullptr);
  WECallCtx ctx;
  int count = 0;
  job->getNodeCount(&ctx, &count);
  for (int i = 0; i < count; ++i) job->getNodeAt(&ctx, i)->setStateCallback(&ctx, &log);
  CompleteCB done;
  ASSERT_TRUE(start(job, done));
  ASSERT_TRUE(log.waitFor(running("SLOW[0]")));  // the plugin is loaded now
  job->release();
  ASSERT_TRUE(done.waitDone());
  EXPECT_TRUE(done.success()) << done.message().str();
  EXPECT_EQ(done.calls(), 1);
  EXPECT_TRUE(log.ran("NEXT"));
}

}  // namespace
