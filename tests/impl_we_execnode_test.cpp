// Execution nodes: instances of a job node, states and their callbacks, variables with
// their run marks, status values, checkpoints, cancel, the completion processing and the
// reuse of kept node objects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <kotrace/testing.h>
#include <kowf/we_exec.h>
#include <kowf/wp_plugin.h>

#include "engine_fixture.h"
#include "exec_fixture.h"
#include "impl_we_exec.h"
#include "impl_we_execnode.h"
#include "state_fixture.h"
#include "wf_state.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// What a fake node object does and what was done to it. Outlives the objects.
struct FakeScript {
  // The child slot passed to setCompletion. It becomes the node's slot value when the run
  // completes, as in the success test, where 2 comes back from getChildSlotValue.
  int slot = 0;
  bool success = true;
  bool report = true;  // calls setCompletion
  KobString error;     // set as the node's error text when not empty
  bool reusable = true;
  bool block = false;         // execute waits until released or cancelled
  bool reportLoaded = false;  // reports "__PLUGIN_LOADED" "1", as a child process does
  std::vector<std::pair<KobString, KobString>> statusRows;
  // Runs inside getStatus before the rows are built, so a test can act on the node from another
  // thread while the object is still answering.
  std::function<void()> onGetStatus;

  // Atomic because the run thread, the test thread and helper threads count and read them without
  // taking the mutex.
  std::atomic<int> made{0}, executed{0}, released{0}, cancelled{0}, statusAsked{0};
  std::mutex mutex;
  std::condition_variable wake;
  // Nothing sets this back to false, so a script that was released or cancelled once no longer
  // blocks in later runs. Use a new script for each run that has to block.
  bool letGo = false;
  bool running = false;

  // The flag changes under the mutex, so execute cannot test it, find it false and then miss the
  // notification before it sleeps.
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    letGo = true;
    wake.notify_all();
  }
  // Returns once execute has reached its blocking point. Only a script with block set ever sets
  // running, so calling this for any other script waits forever.
  void waitRunning() {
    std::unique_lock<std::mutex> lock(mutex);
    wake.wait(lock, [&] { return running; });
  }
};

// A node object driven entirely by its script. It deletes itself in release, so whatever a test
// wants to know afterwards is kept in the script, which must live longer than the object.
class FakeNode final : public WPNode {
 public:
  explicit FakeNode(FakeScript* s) : script(s) { ++script->made; }
  bool init(WPExecNode* n) override {
    node = n;
    return true;
  }
  int reinit() override { return 0; }
  bool isReusable() override { return script->reusable; }
  void release() override {
    ++script->released;
    delete this;
  }
  // The order mirrors a real run: the loaded report comes first, then the optional wait, then the
  // error text, and the completion last, so the text is already on the node when the failure is
  // reported.
  void execute() override {
    ++script->executed;
    if (script->reportLoaded) node->setVariable(KobString("__PLUGIN_LOADED"), KobString("1"), 0, true, false);
    if (script->block) {
      std::unique_lock<std::mutex> lock(script->mutex);
      script->running = true;
      script->wake.notify_all();
      script->wake.wait(lock, [&] { return script->letGo; });
    }
    if (!script->error.isEmpty()) node->setErrorMessage(script->error);
    // Without this call the run ends with no completion report, which the node turns into a
    // failure with message 1621 even when success is true.
    if (script->report) node->setCompletion(script->success, script->slot);
  }
  // Builds a new cursor for each request and hands it to the caller. The clear flag is ignored, so
  // the scripted rows come back on every request.
  WECursor* getStatus(bool /*clear*/) override {
    ++script->statusAsked;
    if (script->onGetStatus) script->onGetStatus();
    ResidentCursor* rows = createResidentCursor();
    rows->addColumn(KobString("key"));
    rows->addColumn(KobString("value"));
    for (auto& [key, value] : script->statusRows) {
      const int row = rows->addRow();
      rows->setCell(0, row, key);
      rows->setCell(1, row, value);
    }
    return rows;
  }
  // Only wakes execute, which then carries on and still reports the scripted success. That lets
  // tests show that a cancel outweighs what the object says.
  void cancel() override {
    ++script->cancelled;
    script->release();
  }
  void setObject(const KobString&, void*) override {}

 private:
  FakeScript* script;
  WPExecNode* node = nullptr;
};

// Records what the node callbacks are told; answers as set.
struct Recorder : WEExecNodeStateCB, WEExecNodeStatusCB, WEExecNodeVariableCB, WEExecNodeCheckPointCB {
  // The onState hook runs with the recorder's mutex held, and that mutex is not recursive. A hook
  // may read the node, but must not trigger another callback on the same recorder, since that
  // would deadlock.
  bool onStateChange(const KobString& node, int instance, int state, const KobString& message) override {
    std::lock_guard<std::mutex> lock(mutex);
    states.push_back(state);
    messages.push_back(message.str());
    if (onState) onState(node, instance, state);
    return answer;
  }
  bool onStatus(const KobString&, int, const KobString& key, const KobString& value) override {
    std::lock_guard<std::mutex> lock(mutex);
    statuses.push_back(key.str() + "=" + value.str());
    return answer;
  }
  bool onVariable(const KobString&, int, const KobString& name, const KobString& value, int, bool, bool) override {
    std::lock_guard<std::mutex> lock(mutex);
    variables.push_back(name.str() + "=" + value.str());
    return answer;
  }
  // Takes no lock, hence the atomic counter. It has its own answer, so a test can refuse a
  // checkpoint while state, status and variable callbacks still agree.
  bool onCheckPoint(const KobString&, int) override {
    ++checkPoints;
    return checkPointAnswer;
  }

  std::mutex mutex;
  std::vector<int> states;
  std::vector<std::string> messages;
  std::vector<std::string> statuses;
  std::vector<std::string> variables;
  std::atomic<int> checkPoints{0};
  bool answer = true;
  bool checkPointAnswer = true;
  std::function<void(const KobString&, int, int)> onState;
};

// Gives each test one job with a FAKE job node N1 and its instance 0. The fixture creates the
// execution itself and deletes it itself, and tests drive the instance directly instead of
// starting a run of the whole job.
class ExecNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    job = newJob();
    ASSERT_NE(job, nullptr);
    exec = new WEExecImpl();
    WECallCtx ctx;
    ASSERT_TRUE(exec->init(&ctx, job)) << ctx.getErrorText().str();
    jobNode = job->createNode(&ctx, KobString("FAKE"), KobString("N1"));
    ASSERT_NE(jobNode, nullptr);
    ASSERT_TRUE(jobNode->ensureExecNodes(exec, &ctx, 1)) << ctx.getErrorText().str();
    node = jobNode->execNodes[0];
  }
  void TearDown() override {
    // The instances use their execution until they are destroyed with their job node.
    if (job) job->release();
    delete exec;
  }

  // One run as the launcher's node task makes it, with a fresh object when none is kept.
  void runOnce(FakeScript& script, bool outOfProcess = false) {
    // The script is used only when no object is attached. A kept object goes on with the script it
    // was made with, and the outOfProcess argument is then ignored too. The reuse tests rely on
    // this when they count the objects made.
    node->resetNode();
    node->clearSetMarks();
    np_stamp_current(&node->startStamp);
    node->startTime = KobString("2026-01-02 03:04:05");
    if (!node->getHost()) node->attachHost(fake(script), outOfProcess);
    node->setExecState(WE_NODE_RUNNING, KobString(""));
    node->runOnHost();
    // The decision to keep the object comes after the run and before onComplete, which is told
    // whether a host is still attached. The reuse test expects __PLUGIN_LOADED to be 1 or 0
    // accordingly.
    if (node->mustReleaseHost()) node->releaseHost(true);
    node->onComplete(node->getHost() != nullptr);
  }

  // A node object bound to target (the fixture's instance by default), as the launcher
  // hands it over.
  FakeNode* fake(FakeScript& script, WEExecNodeImpl* target = nullptr) {
    auto* object = new FakeNode(&script);
    object->init(target ? target : node);
    return object;
  }

  KobString variable(const char* name, bool* found = nullptr) {
    // A type still at -1 after the call means the variable does not exist. The value alone cannot
    // tell, because an existing variable may be empty, as the reserved ones are after a successful
    // run.
    int type = -1;
    bool isPublic = false;
    KobString value = node->getVariable(KobString(name), &type, &isPublic);
    if (found) *found = type != -1;
    return value;
  }

  // Scripts outlive the objects the job still keeps when the test ends.
  FakeScript& newScript() { return *scripts.emplace_back(std::make_unique<FakeScript>()); }

  // Held by pointer so that references from newScript stay valid when the vector grows. As a
  // member it is destroyed after TearDown, in which the job lets go of objects that were still
  // kept.
  std::vector<std::unique_ptr<FakeScript>> scripts;
  WEJobImpl* job = nullptr;
  WEExecImpl* exec = nullptr;
  WEJobNodeImpl* jobNode = nullptr;
  WEExecNodeImpl* node = nullptr;
};

// Reads and clears the event, so each call tells only about wake-ups posted since the previous
// one. Tests also call it once beforehand to discard a wake-up left by earlier steps.
bool wakeUpPosted(WEExecImpl* exec) {
  int flag = 0;
  koEventTest(exec->wakeUpEvent, &flag);
  koEventClear(exec->wakeUpEvent);
  return flag == 1;
}

// ---- Instances

TEST_F(ExecNodeTest, EnsureExecNodesAddsInstancesWithTheJobNodesCallbacksAndLeavesOldOnesAlone) {
  Recorder recorder;
  // Set after instance 0 already exists, and with a different work type on each side, so the
  // checks below can tell values copied to new instances from values forced onto old ones.
  jobNode->stateCallback = &recorder;
  jobNode->workType = 2;
  node->workType = 1;
  kotrace::CaptureSink log;
  kobGetConfigOptions("")->set("KOLOG/LEVEL/KO.WorkFlow.Exec", KobString("1"));
  WECallCtx ctx;
  ASSERT_TRUE(jobNode->ensureExecNodes(exec, &ctx, 3));
  kobGetConfigOptions("")->set("KOLOG/LEVEL/KO.WorkFlow.Exec", KobString("3"));

  ASSERT_EQ(jobNode->execNodes.size(), 3u);
  EXPECT_EQ(jobNode->execNodes[0], node);
  EXPECT_EQ(node->workType.load(), 1);
  EXPECT_EQ(node->stateCallback, nullptr);
  for (int i = 1; i < 3; ++i) {
    WEExecNodeImpl* added = jobNode->execNodes[static_cast<size_t>(i)];
    EXPECT_EQ(added->instance, i);
    EXPECT_EQ(added->getState(), WE_NODE_IDLE);
    EXPECT_EQ(added->stateCallback, &recorder);
    EXPECT_EQ(added->workType.load(), 2);
  }
  // The call adds instances 1 and 2. The reinit lines are expected with those numbers, but the
  // init lines with 0 and 1, and none with 2.
  EXPECT_TRUE(log.contains("exec node init 0 on N1"));
  EXPECT_TRUE(log.contains("exec node init 1 on N1"));
  EXPECT_TRUE(log.contains("exec node reinit 1 on N1"));
  EXPECT_TRUE(log.contains("exec node reinit 2 on N1"));
  EXPECT_FALSE(log.contains("exec node init 2 on N1"));

  int count = 0;
  EXPECT_TRUE(jobNode->getRequiredExecNodeCount(&ctx, &count));
  EXPECT_EQ(count, 3);
  // Fewer asked for: the list never shrinks.
  ASSERT_TRUE(jobNode->ensureExecNodes(exec, &ctx, 1));
  EXPECT_TRUE(jobNode->getExecNodeCount(&ctx, &count));
  EXPECT_EQ(count, 3);

  // Valid indexes here are 0 to 2. Index 3 gives null with message 1420 and does not grow the
  // list, unlike a negative index, which makes instance 0 when there is none.
  EXPECT_EQ(jobNode->getExecNode(&ctx, 2), static_cast<WEExecNode*>(jobNode->execNodes[2]));
  WECallCtx outside;
  EXPECT_EQ(jobNode->getExecNode(&outside, 3), nullptr);
  EXPECT_THAT(outside.getErrorText().str(), HasSubstr("1420"));
}

TEST(ExecNodeInstances, GetExecNodeWithANegativeIndexMakesTheExecutionAndInstanceZero) {
  WEJobImpl* job = newJob();
  ASSERT_NE(job, nullptr);
  WECallCtx ctx;
  WEJobNodeImpl* jobNode = job->createNode(&ctx, KobString("FAKE"), KobString("N"));
  ASSERT_NE(jobNode, nullptr);
  // Neither getExec nor ensureExecNodes has been called yet, so this one call has to create both
  // the execution and the instance. Repeating it must return the same instance.
  WEExecNode* first = jobNode->getExecNode(&ctx, -1);
  ASSERT_NE(first, nullptr) << ctx.getErrorText().str();
  EXPECT_NE(job->exec, nullptr);
  ASSERT_EQ(jobNode->execNodes.size(), 1u);
  EXPECT_EQ(first, static_cast<WEExecNode*>(jobNode->execNodes[0]));
  EXPECT_EQ(jobNode->execNodes[0]->exec, job->exec);
  EXPECT_EQ(jobNode->getExecNode(&ctx, -1), first);
  EXPECT_EQ(first->getJobNode(&ctx), static_cast<WEJobNode*>(jobNode));
  job->release();
}

// ---- States

TEST_F(ExecNodeTest, SetExecStateTellsRecordsAndWakesOnlyOnAChange) {
  Recorder recorder;
  node->stateCallback = &recorder;
  wakeUpPosted(exec);
  TempFolder folder("kowf_execnode_state");
  auto* state = new WorkflowState();
  KobString error;
  ASSERT_EQ(state->create(KobString("JOB"), KobString("d"), folder.path(), KobString("states"),
                          WorkflowState::kModeFull, KobString(""), true, &error),
            0)
      << error.str();
  exec->stateFile = state;
  exec->stateFileBorrowed = true;  // this test frees it
  RawDb db(state->getPath());
  ASSERT_TRUE(db.ok());
  // A row reads node, instance, value and type. The value is the state number: the steps below see
  // 2 for running, 4 for completed and 0 for idle.
  const std::string recorded = "SELECT NID, NINST, VAL, UTYPE FROM wfs_keyval WHERE KEY = '__WFS_STATE__'";

  node->setExecState(WE_NODE_RUNNING, KobString(""));
  EXPECT_TRUE(wakeUpPosted(exec));
  EXPECT_THAT(db.rows(recorded), ElementsAre("N1|0|2|3"));
  // Rewritten by hand: an unchanged state must not write it again, nor the skip notice.
  ASSERT_TRUE(db.execute("UPDATE wfs_keyval SET VAL = 'untouched' WHERE KEY = '__WFS_STATE__'"));
  node->setExecState(WE_NODE_RUNNING, KobString(""));
  EXPECT_FALSE(wakeUpPosted(exec));
  node->setExecState(WE_NODE_SKIPPED, KobString("skip"));
  EXPECT_FALSE(wakeUpPosted(exec));
  EXPECT_EQ(node->getState(), WE_NODE_RUNNING);
  // Four facts meet here: the repeated RUNNING told nobody, the skip notice reached the callback,
  // it left the node's state at RUNNING, and neither wrote the hand-edited row.
  EXPECT_THAT(recorder.states, ElementsAre(WE_NODE_RUNNING, WE_NODE_SKIPPED));
  EXPECT_THAT(db.rows(recorded), ElementsAre("N1|0|untouched|3"));

  // Reset does nothing while running, nor on a skipped node.
  node->resetNode();
  EXPECT_EQ(node->getState(), WE_NODE_RUNNING);
  node->setExecState(WE_NODE_COMPLETED, KobString(""));
  EXPECT_THAT(db.rows(recorded), ElementsAre("N1|0|4|3"));
  jobNode->skipExec = 1;
  node->resetNode();
  EXPECT_EQ(node->getState(), WE_NODE_COMPLETED);
  jobNode->skipExec = 0;
  node->resetNode();
  EXPECT_EQ(node->getState(), WE_NODE_IDLE);
  int slot = 0;
  WECallCtx ctx;
  // Reset also takes back the child slot: -1 stands for no slot chosen, as 0 is a valid one.
  node->getChildSlot(&ctx, &slot);
  EXPECT_EQ(slot, -1);
  EXPECT_THAT(db.rows(recorded), ElementsAre("N1|0|0|3"));
  // Detached before the delete, because the execution outlives this test body and would otherwise
  // keep a pointer to a freed state file.
  exec->stateFile = nullptr;
  exec->stateFileBorrowed = false;
  delete state;
}

TEST_F(ExecNodeTest, ARefusingCallbackCancelsTheNodeOncePerRun) {
  Recorder recorder;
  recorder.answer = false;
  node->stateCallback = &recorder;
  node->statusCallback = &recorder;
  FakeScript& script = newScript();
  // The object has to be inside execute when the callback refuses, otherwise there would be
  // nothing running for the cancel to reach.
  script.block = true;
  node->attachHost(fake(script), false);
  std::thread runner([&] { node->runOnHost(); });
  script.waitRunning();
  // The first refusal cancels the node and wakes the object. The second finds the node already
  // cancelled, so the object's cancel count stays at 1.
  node->setStatus(KobString("K"), KobString("V"));
  node->setStatus(KobString("K"), KobString("W"));
  runner.join();
  EXPECT_TRUE(node->isCancelled());
  EXPECT_EQ(script.cancelled.load(), 1);
  EXPECT_THAT(node->getErrorText().str(), HasSubstr("1620"));
  // The fake reported success after it was woken, yet the cancelled run does not count as
  // successful.
  EXPECT_FALSE(node->completionSuccess.load());
}

// ---- Variables and checkpoints

TEST_F(ExecNodeTest, VariablesReplaceInPlaceAndTheOutputViewShowsOnlyPublicOnes) {
  node->setVariable(KobString("A"), KobString("1"), 0, true, true);
  node->setVariable(KobString("B"), KobString("2"), 0, false, false);
  // Replaces the first A with a new value, type and metric flag. Type 1 shows as TABLE in the
  // cursor, and the private B is left out, so one row remains: A, 3, TABLE, FALSE.
  node->setVariable(KobString("A"), KobString("3"), 1, true, false);
  WECallCtx ctx;
  WECursor* out = node->getOutputValuesCursor(&ctx);
  ASSERT_NE(out, nullptr);
  std::vector<std::string> rows;
  while (out->next() == 1) {
    rows.push_back(out->getValue(0).str() + "|" + out->getValue(1).str() + "|" + out->getValue(2).str() + "|" +
                   out->getValue(3).str());
  }
  out->release();
  EXPECT_THAT(rows, ElementsAre("A|3|TABLE|FALSE"));

  int type = -1;
  KobString value("x");
  bool metric = true;
  // A private variable is treated like a missing one. The outputs are overwritten all the same:
  // type 0, null value, metric false, so a caller's earlier contents do not survive a miss.
  EXPECT_FALSE(node->getOutputValue(&ctx, KobString("B"), &type, value, &metric));
  EXPECT_EQ(type, 0);
  EXPECT_TRUE(value.isNull());
  EXPECT_FALSE(metric);

  node->clearVariables(false);
  bool found = true;
  variable("A", &found);
  EXPECT_FALSE(found);
}

TEST(ExecNodeStamps, StampTextIsSecondsThenMillisecondsAndMicrosecondsInThreeDigitsEach) {
  const struct {
    NpStamp stamp;
    const char* text;
  } cases[] = {
      {{0, 0, 0}, "0.000000"},
      {{12, 3, 45}, "12.003045"},
      {{86399, 999, 999}, "86399.999999"},
      {{-1, 5, 0}, "-1.005000"},
      {{7, 1000, 0}, "7.1000000"},  // out of range: as printf gives it
      {{2147483647, 100, 10}, "2147483647.100010"},
  };
  // For 12, 3, 45 the text is 12, a point, 003 and 045. Three digits are a minimum width, not a
  // limit: 1000 milliseconds print as 1000 followed by 000, giving 7.1000000.
  for (const auto& c : cases) EXPECT_EQ(WEExecNodeImpl::stampText(c.stamp).str(), c.text) << c.text;
}

TEST_F(ExecNodeTest, ClearingKeepsOnlyTheStartVariablesWhenAsked) {
  for (bool keepStart : {true, false}) {
    SCOPED_TRACE(keepStart);
    // Only the two exact start names survive. __END_TIME shares just the prefix of a reserved
    // name, and __start_time shows that the comparison respects case.
    for (const char* name : {"__START_TIME", "X", "__START_TIX", "__END_TIME", "__start_time"}) {
      node->setVariable(KobString(name), KobString("v"), 0, true, true);
    }
    node->clearVariables(keepStart);
    std::vector<std::string> left;
    {
      // The list is read directly here instead of through a node method, so the test takes the
      // node's lock itself.
      KoLockGuard lock(node->nodeLock);
      for (size_t i = 0; i < node->variables.count(); ++i) {
        KobString name;
        node->variables.getAt(i, &name);
        left.push_back(name.str());
      }
    }
    if (keepStart) {
      EXPECT_THAT(left, ElementsAre("__START_TIME", "__START_TIX"));
    } else {
      EXPECT_TRUE(left.empty());
    }
    // Removes the two start variables left by the first pass, so the second begins with an empty
    // list.
    node->clearVariables(false);
  }
}

// The instance drops the work tables its inline-table variables (type 1) name when their
// variables are cleared, unless the execution keeps work tables or a state file keeps them;
// tables named by types 3 and 5 are not its own and always stay.
TEST_F(ExecNodeTest, ClearedVariablesDropOnlyTheirOwnWorkTables) {
  WECallCtx ctx;
  ASSERT_TRUE(exec->initWorkTableManagerImpl(&ctx)) << ctx.getErrorText().str();
  KoWorkTableManager* manager = exec->workTableManager;
  WorkflowState unopened;  // only its presence counts here
  struct Case {
    const char* what;
    bool stateFile;
    bool keep;
    bool ownDropped;
  };
  const Case cases[] = {
      {"neither", false, false, true},
      {"kept", false, true, false},
      {"state file", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string own = makeTextTable(manager, {"A"}, {{"1"}});
    const std::string named = makeTextTable(manager, {"A"}, {{"3"}});
    const std::string unexpanded = makeTextTable(manager, {"A"}, {{"5"}});
    ASSERT_FALSE(own.empty());
    node->setVariable(KobString("OWN"), KobString(own), WE_VAR_TABLE, true, false);
    node->setVariable(KobString("NAMED"), KobString(named), WE_VAR_TABLEREF, true, false);
    node->setVariable(KobString("UNEXPANDED"), KobString(unexpanded), WE_VAR_TABLENORESOLVE, true, false);
    // A table variable with an empty value names no table, so clearing has nothing to drop for it
    // and must still handle the other variables.
    node->setVariable(KobString("EMPTY"), KobString(""), WE_VAR_TABLE, true, false);
    exec->keepWorkTables = c.keep;
    if (c.stateFile) {
      exec->stateFile = &unopened;
      exec->stateFileBorrowed = true;
    }
    node->clearVariables(false);
    // Put back right after clearing: the state file is a local of this test, and the next case has
    // to start with neither condition set.
    exec->stateFile = nullptr;
    exec->stateFileBorrowed = false;
    exec->keepWorkTables = false;
    // Reading a dropped table yields the single row <fail>. A table that still exists yields its
    // column name followed by its values.
    EXPECT_EQ(readTextTable(manager, own) == std::vector<std::string>{"<fail>"}, c.ownDropped);
    EXPECT_EQ(readTextTable(manager, named), (std::vector<std::string>{"A", "3"}));
    EXPECT_EQ(readTextTable(manager, unexpanded), (std::vector<std::string>{"A", "5"}));
  }
}

TEST_F(ExecNodeTest, CheckPointWithoutVariablesSkipsTheCallbackAndARefusalCancels) {
  Recorder recorder;
  node->checkPointCallback = &recorder;
  // With no variables there is nothing to save, so the checkpoint succeeds without asking the
  // callback. Setting A below is what makes the next call ask.
  EXPECT_TRUE(node->checkPoint());
  EXPECT_EQ(recorder.checkPoints.load(), 0);

  node->setVariable(KobString("A"), KobString("1"), 0, true, false);
  EXPECT_TRUE(node->checkPoint());
  EXPECT_EQ(recorder.checkPoints.load(), 1);

  // Refused while a node object runs: the cancel it causes takes the node's lock again on
  // the same thread and reaches the object.
  FakeScript& script = newScript();
  script.block = true;
  node->attachHost(fake(script), false);
  std::thread runner([&] { node->runOnHost(); });
  script.waitRunning();
  recorder.checkPointAnswer = false;
  EXPECT_FALSE(node->checkPoint());
  runner.join();
  EXPECT_TRUE(node->isCancelled());
  EXPECT_EQ(script.cancelled.load(), 1);
}

// ---- Status values

TEST_F(ExecNodeTest, StatusCursorMergesTheObjectsRowsAskedOutsideTheNodeLock) {
  node->setStatus(KobString("A"), KobString("1"));
  FakeScript& script = newScript();
  script.statusRows = {{KobString("B"), KobString("2")}, {KobString("A"), KobString("9")}};
  // An object that waits for a report from another thread while it answers.
  script.onGetStatus = [&] {
    // Needs the node's lock on a second thread. If getStatusCursor held that lock while asking the
    // object, this report could not finish before the answer does.
    auto report = std::async(std::launch::async, [&] { node->setStatus(KobString("C"), KobString("3")); });
    EXPECT_EQ(report.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  };
  node->attachHost(fake(script), false);
  WECallCtx ctx;
  WECursor* cursor = node->getStatusCursor(&ctx, true);
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(cursor->getColumnName(0).str(), "key");
  EXPECT_EQ(cursor->getColumnName(1).str(), "value");
  std::vector<std::string> rows;
  while (cursor->next() == 1) rows.push_back(cursor->getValue(0).str() + "=" + cursor->getValue(1).str());
  cursor->release();
  // The node holds A=1, the hook adds C=3, and then the object's rows B=2 and A=9 are merged. A is
  // replaced in its first place and B goes to the end.
  EXPECT_THAT(rows, ElementsAre("A=9", "C=3", "B=2"));
  KobString value;
  // The cursor was asked to clear, so the node's own value for A is gone although the cursor still
  // delivered it.
  node->getStatusValue(&ctx, KobString("A"), value);
  EXPECT_TRUE(value.isNull());
}

TEST_F(ExecNodeTest, AnObjectReleasedWhileItAnswersAStatusRequestIsFreedAfterTheAnswer) {
  FakeScript& script = newScript();
  script.onGetStatus = [&] {
    // releaseHost returns without waiting for the answer, otherwise this join would never end. The
    // object is still alive afterwards, and its release comes once getStatus has returned.
    std::thread([&] { node->releaseHost(true); }).join();
    EXPECT_EQ(script.released.load(), 0);
  };
  node->attachHost(fake(script), false);
  WECallCtx ctx;
  WECursor* cursor = node->getStatusCursor(&ctx, false);
  ASSERT_NE(cursor, nullptr);
  cursor->release();
  EXPECT_EQ(script.released.load(), 1);
  EXPECT_EQ(node->getHost(), nullptr);
}

// ---- Completion

TEST_F(ExecNodeTest, ASuccessfulRunSetsTheReservedVariablesAndPublishesItsStateLast) {
  Recorder recorder;
  node->stateCallback = &recorder;
  node->variableCallback = &recorder;
  bool endTimeSeenFirst = false;
  int stateSeenByLoop = -1;
  recorder.onState = [&](const KobString&, int, int state) {
    if (state != WE_NODE_COMPLETED) return;
    bool found = false;
    variable("__END_TIME", &found);
    endTimeSeenFirst = found;
    // While the callback hears COMPLETED, the published state is still RUNNING. Anyone who sees
    // COMPLETED through getState can therefore rely on the variables, __END_TIME included, being
    // in place.
    stateSeenByLoop = node->getState();
  };
  FakeScript& script = newScript();
  script.slot = 2;
  jobNode->hostReuseMark = 1;  // the object is kept: the plugin counts as loaded
  // Discards earlier wake-ups so that the check after the run sees only those the run posted.
  wakeUpPosted(exec);
  runOnce(script);

  EXPECT_EQ(node->getState(), WE_NODE_COMPLETED);
  EXPECT_TRUE(wakeUpPosted(exec));
  EXPECT_TRUE(endTimeSeenFirst);
  EXPECT_EQ(stateSeenByLoop, WE_NODE_RUNNING);
  EXPECT_EQ(node->getChildSlotValue(), 2);
  EXPECT_EQ(variable("__START_TIME").str(), "2026-01-02 03:04:05");
  const std::regex stamp(R"(-?\d+\.\d{6})");
  EXPECT_TRUE(std::regex_match(variable("__START_TIX").str(), stamp));
  EXPECT_TRUE(std::regex_match(variable("__ELAPSED").str(), stamp));
  EXPECT_FALSE(variable("__END_TIME").isEmpty());
  EXPECT_EQ(variable("__PLUGIN_LOADED").str(), "1");
  for (const char* reserved : {"__ERRORMSG", "__WARNING", "__SUMMARY"}) {
    bool found = false;
    EXPECT_EQ(variable(reserved, &found).str(), "");
    EXPECT_TRUE(found) << reserved;
  }
  EXPECT_THAT(recorder.variables, ::testing::Contains("__PLUGIN_LOADED=1"));
  KobString value;
  WECallCtx ctx;
  node->getStatusValue(&ctx, KobString("__OVERALL"), value);
  EXPECT_EQ(value.str(), "");
  // Empty but not null means that completion did set __OVERALL. A missing status key would read as
  // null.
  EXPECT_FALSE(value.isNull());
}

TEST_F(ExecNodeTest, FailuresCarryTheErrorTextIntoStateVariableAndMessage) {
  struct Case {
    const char* name;
    bool report;
    bool success;
    const char* error;
    const char* expected;
  };
  const Case cases[] = {
      {"reported failure", true, false, "boom", "boom"},
      {"no completion report", false, true, "", "1621"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    node->stateCallback = &recorder;
    FakeScript& script = newScript();
    script.report = c.report;
    script.success = c.success;
    script.error = KobString(c.error);
    // The second case counts only because the first case's object was released after its run. A
    // kept object would make runOnce pass over the new script.
    runOnce(script);
    EXPECT_EQ(node->getState(), WE_NODE_FAILED);
    EXPECT_THAT(variable("__ERRORMSG").str(), HasSubstr(c.expected));
    ASSERT_FALSE(recorder.messages.empty());
    EXPECT_THAT(recorder.messages.back(), HasSubstr(c.expected));
    int state = 0;
    KobString message;
    WECallCtx ctx;
    node->getExecState(&ctx, &state, message);
    EXPECT_EQ(state, WE_NODE_FAILED);
    EXPECT_THAT(message.str(), HasSubstr(c.expected));
    EXPECT_EQ(node->getChildSlotValue(), 0);
  }
}

TEST_F(ExecNodeTest, ACancelledRunFailsWithTheCancelMessageWhateverTheObjectReported) {
  FakeScript& script = newScript();
  script.block = true;
  std::thread runner([&] { runOnce(script); });
  script.waitRunning();
  node->cancel();
  // A second cancel on the same run must not reach the object again, so its count stays at 1.
  node->cancel();
  runner.join();
  EXPECT_EQ(script.cancelled.load(), 1);
  EXPECT_EQ(node->getState(), WE_NODE_FAILED);
  EXPECT_THAT(variable("__ERRORMSG").str(), HasSubstr("1620"));
}

TEST_F(ExecNodeTest, VariablesOfAnEarlierRunThatThisRunDidNotSetAreGone) {
  FakeScript& script = newScript();
  runOnce(script);
  // Set after the first run has ended. The next runOnce clears the set marks and does not set OLD
  // again, so it is gone at the end, while __SUMMARY stays because completion sets it every time.
  node->setVariable(KobString("OLD"), KobString("x"), 0, true, false);
  bool found = false;
  variable("OLD", &found);
  EXPECT_TRUE(found);
  runOnce(script);
  variable("OLD", &found);
  EXPECT_FALSE(found);
  variable("__SUMMARY", &found);
  EXPECT_TRUE(found);
}

TEST_F(ExecNodeTest, ARunIsCompletedOnce) {
  Recorder recorder;
  node->stateCallback = &recorder;
  node->setExecState(WE_NODE_RUNNING, KobString(""));
  node->completeNode(true, 1);
  // The first completion wins. The later failure with slot 3 changes neither state nor slot and
  // tells the callback nothing.
  node->completeNode(false, 3);
  EXPECT_THAT(recorder.states, ElementsAre(WE_NODE_RUNNING, WE_NODE_COMPLETED));
  EXPECT_EQ(node->getChildSlotValue(), 1);
}

// ---- Cancel of an event sink

TEST_F(ExecNodeTest, ACancelledEventSinkCompletesOnlyWhileItWaits) {
  WECallCtx ctx;
  WEJobNodeImpl* sinkNode = job->createNode(&ctx, KobString("EVENTSINK"), KobString("S"));
  ASSERT_NE(sinkNode, nullptr);
  ASSERT_TRUE(sinkNode->ensureExecNodes(exec, &ctx, 2));
  WEExecNodeImpl* waiting = sinkNode->execNodes[0];
  WEExecNodeImpl* served = sinkNode->execNodes[1];
  waiting->setExecState(WE_NODE_RUNNING, KobString(""));
  served->setExecState(WE_NODE_RUNNING, KobString(""));
  // Only the first instance is put in the waiting list. Both are RUNNING, so membership of that
  // list is the only difference cancel can act on.
  exec->waitingEventSinks.push_back(waiting);

  waiting->cancel();
  EXPECT_EQ(waiting->getState(), WE_NODE_COMPLETED);
  EXPECT_EQ(waiting->getChildSlotValue(), 0);
  EXPECT_TRUE(exec->waitingEventSinks.empty());
  // No longer in the waiting list: whoever took it out completes it.
  served->cancel();
  EXPECT_EQ(served->getState(), WE_NODE_RUNNING);
  EXPECT_TRUE(served->isCancelled());
}

// ---- Reuse of node objects

TEST_F(ExecNodeTest, ReuseRulesDecideWhenTheObjectIsReleased) {
  struct Case {
    const char* name;
    int reinitCount;       // ORX/NODE_REINIT_COUNT as the execution read it
    const char* maxReuse;  // the input "__MAX_REUSE", or null
    bool reusable;
    int reuseMark;
    // One entry per run, telling whether the object is still attached afterwards. With max reuse 2
    // the object is kept after run 1 and released after run 2, and run 3 starts counting anew with
    // a fresh one.
    std::vector<bool> keptAfterRun;
  };
  const Case cases[] = {
      {"no limits", -1, nullptr, true, 1, {true, true, true}},
      {"max reuse 0", -1, "0", true, 1, {false, false}},
      {"max reuse 2", -1, "2", true, 1, {true, false, true}},
      {"max reuse wins over reinit count", 1, "3", true, 1, {true, true, false}},
      {"max reuse not an integer", 1, "abc", true, 1, {false, false}},
      {"reinit count 2", 2, nullptr, true, 1, {true, false}},
      {"not reusable", -1, nullptr, false, 1, {false, false}},
      {"cannot run again", -1, nullptr, true, 0, {false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, the kept object and the __MAX_REUSE input alike.
    // Otherwise runOnce would ignore the new script, and cases without that input would inherit a
    // limit.
    node->releaseHost(true);
    node->clearNodeData();
    exec->nodeReinitCount = c.reinitCount;
    jobNode->hostReuseMark = static_cast<uint8_t>(c.reuseMark);
    if (c.maxReuse) node->addInput(KobString("__MAX_REUSE"), 0, KobString(c.maxReuse));
    FakeScript& script = newScript();
    script.reusable = c.reusable;
    for (size_t run = 0; run < c.keptAfterRun.size(); ++run) {
      runOnce(script);
      EXPECT_EQ(node->getHost() != nullptr, c.keptAfterRun[run]) << "run " << run;
      EXPECT_EQ(variable("__PLUGIN_LOADED").str(), c.keptAfterRun[run] ? "1" : "0");
    }
    // An object is made only for a run that starts with none kept. For kept, released, kept that
    // is two (runs 1 and 3), and for kept, kept, released it is one.
    int expectedMade = 0;
    bool kept = false;
    for (bool k : c.keptAfterRun) {
      if (!kept) ++expectedMade;
      kept = k;
    }
    EXPECT_EQ(script.made.load(), expectedMade);
    EXPECT_EQ(script.executed.load(), static_cast<int>(c.keptAfterRun.size()));
    // Frees the object a case may still hold, so that released can be compared with made.
    node->releaseHost(true);
    EXPECT_EQ(script.released.load(), script.made.load());
  }
}

TEST_F(ExecNodeTest, SeparateProcessHostsAreKeptOnlyLoadedAndWithinTheCache) {
  WECallCtx ctx;
  ASSERT_TRUE(jobNode->ensureExecNodes(exec, &ctx, 2));
  WEExecNodeImpl* other = jobNode->execNodes[1];
  jobNode->hostReuseMark = 1;
  exec->nodeReinitCount = -1;
  exec->remoteCacheCount = 1;

  FakeScript& notLoaded = newScript();
  // Runs normally but never reports __PLUGIN_LOADED. A separate-process host without that report
  // is not kept, even though the reuse mark allows it and the cache is empty.
  runOnce(notLoaded, true);
  EXPECT_EQ(node->getHost(), nullptr);

  FakeScript& loaded = newScript();
  loaded.reportLoaded = true;
  runOnce(loaded, true);
  EXPECT_NE(node->getHost(), nullptr);
  EXPECT_EQ(koAtomGet(&exec->keptRemoteHosts), 1);

  // The cache is full: the second instance's host goes.
  FakeScript& second = newScript();
  second.reportLoaded = true;
  // Done step by step because runOnce works only on the fixture's first instance.
  other->attachHost(fake(second, other), true);
  other->setExecState(WE_NODE_RUNNING, KobString(""));
  other->runOnHost();
  EXPECT_TRUE(other->mustReleaseHost());
  other->releaseHost(true);

  // A kept host running again is no longer idle and gives its slot back.
  node->runOnHost();
  EXPECT_EQ(koAtomGet(&exec->keptRemoteHosts), 0);
  // Not a plain query: when it decides to keep a separate-process host, it also takes a cache
  // slot, so the count goes from 0 to 1. Ask once per run, and let releaseHost give the slot back.
  EXPECT_FALSE(node->mustReleaseHost());
  EXPECT_EQ(koAtomGet(&exec->keptRemoteHosts), 1);
  node->releaseHost(true);
  EXPECT_EQ(koAtomGet(&exec->keptRemoteHosts), 0);
}

}  // namespace
