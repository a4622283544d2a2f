// The remote node's state machine, driven by a fake runner: cancel and kill by the two
// time-outs, status polling and the status handover, run-done before wake-up, the child's
// variables as the execution node sees them, and reuse of a kept remote node.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <flowrunner.h>
#include <flowrunner/testing.h>
#include <kotrace/testing.h>
#include <kowf/kowf.hpp>

#include "exec_fixture.h"
#include "impl_we_execnode.h"
#include "plugin_remote.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

// Status cursors handed on to a request as a copy.
std::atomic<int> rowsCopied{0};

// Status rows of the fake child.
class FakeRows final : public NodeExecCursor {
 public:
  explicit FakeRows(std::vector<std::pair<std::string, std::string>> rows) : rows_(std::move(rows)) {}
  int next() override { return ++position_ <= rows_.size() ? 1 : 0; }
  void getString(KobString& out, int column) override {
    const auto& row = rows_[position_ - 1];
    out = KobString(column == 0 ? row.first : row.second);
  }
  void getErrorText(KobString& out) override { out = KobString(""); }
  void release() override { delete this; }
  WECursor* toCursor(int) override {
    ++rowsCopied;
    ResidentCursor* copy = createResidentCursor();
    copy->addColumn(KobString("key"));
    copy->addColumn(KobString("value"));
    for (const auto& [key, value] : rows_) {
      const int row = copy->addRow();
      copy->setCell(0, row, KobString(key));
      copy->setCell(1, row, KobString(value));
    }
    return copy;
  }

 private:
  ~FakeRows() = default;
  std::vector<std::pair<std::string, std::string>> rows_;
  size_t position_ = 0;
};

// A child that does what the test says. Every call is recorded in order.
class FakeProcess final : public NodeExecProcess {
 public:
  // What the fake child does.
  bool endRunAtOnce = false;  // run() ends the run before it returns
  bool cancelEndsRun = true;  // the child honours a cancel
  bool completeOnEnd = true;  // a completion (4, 0) before the run ends
  std::atomic<bool> failStatus{false};

  bool start(int) override { return note("start"), true; }
  void getLastError(KobString& out) override { out = KobString("fake runner error"); }
  void setCallbackContext(void* context) override { context_ = context; }
  void setDeathCallback(NodeExecDeathFn f) override { death = f; }
  void setStatusCallback(NodeExecStatusFn f) override { status = f; }
  void setCompletionCallback(NodeExecCompletionFn f) override { completion = f; }
  void setVariableCallback(NodeExecVariableFn f) override { variable = f; }
  void setLogCallback(NodeExecLogFn f) override { log = f; }
  void setCheckPointCallback(NodeExecCheckPointFn f) override { checkPoint = f; }
  void setEventCallback(NodeExecEventFn f) override { event = f; }
  void setJobInput(const KobString& name, const KobString&) override { note("input " + name.str()); }
  bool setInputs(WECursor*) override { return note("setInputs"), true; }
  bool setVariables(WECursor*) override { return note("setVariables"), true; }
  bool loadNode(const KobString&, const KobString&, bool reinit) override {
    return note(reinit ? "reload" : "load"), true;
  }
  bool run(KoEvent* done) override {
    note("run");
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = done;
      running_ = true;
    }
    if (endRunAtOnce) endRun();
    return true;
  }
  void finish(int keep) override { note("finish " + std::to_string(keep)); }
  void cancel() override {
    note("cancel");
    if (cancelEndsRun) endRun();
  }
  NodeExecCursor* getStatus() override {
    const int n = ++polls;
    if (failStatus) return nullptr;
    return new FakeRows({{"POLL", std::to_string(n)}});
  }
  void kill() override {
    note("kill");
    {
      std::lock_guard<std::mutex> lock(mutex_);
      killedAt = Clock::now();
    }
    changed_.notify_all();
  }
  void describe(KobString& out) override { out = KobString("fake child"); }
  void release() override { note("release"); }

  // The child's run ends: its completion, then run-done.
  void endRun() {
    KoEvent* done = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!running_) return;
      running_ = false;
      done = done_;
    }
    if (completeOnEnd && completion) completion(context_, 4, 0);
    koEventPost(done, 0);
  }
  bool waitFor(const std::string& call, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return count(call) > 0; });
  }
  int count(const std::string& call) const {
    int n = 0;
    for (const auto& c : calls_) n += c == call;
    return n;
  }
  int countOf(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    return count(call);
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  Clock::time_point killTime() {
    std::lock_guard<std::mutex> lock(mutex_);
    return killedAt;
  }

  void* context_ = nullptr;
  NodeExecDeathFn death = nullptr;
  NodeExecStatusFn status = nullptr;
  NodeExecCompletionFn completion = nullptr;
  NodeExecVariableFn variable = nullptr;
  NodeExecLogFn log = nullptr;
  NodeExecCheckPointFn checkPoint = nullptr;
  NodeExecEventFn event = nullptr;
  std::atomic<int> polls{0};

 private:
  void note(const std::string& call) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(call);
    }
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  KoEvent* done_ = nullptr;
  bool running_ = false;
  Clock::time_point killedAt{};
};

FakeProcess* currentFake = nullptr;
NodeExecProcess* makeFake(int) { return currentFake; }

class RemoteNodeTest : public ExecGraphTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ExecGraphTest::SetUp());
    WECallCtx ctx;
    jobNode = static_cast<WEJobNodeImpl*>(job->addNode(&ctx, KobString("REMOTE_TYPE"), KobString("R")));
    ASSERT_NE(jobNode, nullptr) << ctx.getErrorText().str();
    ASSERT_TRUE(jobNode->ensureExecNodes(exec, &ctx, 1)) << ctx.getErrorText().str();
    node = jobNode->execNodes[0];
    currentFake = &fake;
    previous = flowrunner::testing::setProcessFactory(&makeFake);
    remote = new ExecNodeRemote(exec->engineExec);
    ASSERT_TRUE(remote->init(node)) << node->getErrorText().str();
  }
  void TearDown() override {
    if (runner.joinable()) {
      // A failed expectation may leave the run going: the child ends it, or is killed.
      fake.endRun();
      if (remote) remote->cancel();
      runner.join();
    }
    if (remote) remote->release();
    flowrunner::testing::setProcessFactory(previous);
    currentFake = nullptr;
    kobGetConfigOptions("")->set("ORX/STATUS_FREQUENCY", KobString());
    kobGetConfigOptions("")->set("ORX/CANCEL_TIMEOUT", KobString());
    ExecGraphTest::TearDown();
  }

  // execute() on a thread of its own, as a pool thread runs it.
  void startRun() {
    node->completionReported = false;
    node->completionSuccess = false;
    runner = std::thread([this] {
      remote->execute();
      executeEnded = true;
    });
    ASSERT_TRUE(fake.waitFor("run"));
    const auto deadline = Clock::now() + 10s;
    while (!(remote->getStateWord() & ExecNodeRemote::kRunning) && !executeEnded && Clock::now() < deadline) {
      std::this_thread::yield();
    }
  }
  // Waits for execute to return; false when it did not within the limit.
  bool joinRun(std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (!executeEnded && Clock::now() < deadline) std::this_thread::sleep_for(2ms);
    if (!executeEnded) return false;
    runner.join();
    executeEnded = false;
    return true;
  }
  static void options(const char* frequency, const char* timeout) {
    kobGetConfigOptions("")->set("ORX/STATUS_FREQUENCY", frequency ? KobString(frequency) : KobString());
    kobGetConfigOptions("")->set("ORX/CANCEL_TIMEOUT", timeout ? KobString(timeout) : KobString());
  }
  std::string status(const char* key) {
    KobString value;
    node->lookupStatusValue(KobString(key), value);
    return value.isNull() ? "<null>" : value.str();
  }

  FakeProcess fake;
  flowrunner::testing::ProcessFactory previous = nullptr;
  WEJobNodeImpl* jobNode = nullptr;
  WEExecNodeImpl* node = nullptr;
  ExecNodeRemote* remote = nullptr;
  std::thread runner;
  std::atomic<bool> executeEnded{false};
};

TEST_F(RemoteNodeTest, InitStartsTheChildAndLoadsWithEverythingTheNodeNeeds) {
  const auto calls = fake.calls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls.front(), "start");
  EXPECT_THAT(calls, Contains("setInputs"));
  EXPECT_THAT(calls, Contains("setVariables"));
  EXPECT_EQ(calls.back(), "load");
  EXPECT_EQ(remote->reinit(), 0);
  EXPECT_EQ(fake.calls().back(), "reload");
}

// The first cancel goes to the child once; a child that ignores it is killed when the
// cancel time-out passes, whatever the poll interval, or (without a time-out) on a second
// cancel request.
TEST_F(RemoteNodeTest, CancelTable) {
  struct Case {
    const char* frequency;
    const char* timeout;
    int killAfterMs;  // -1: only a second cancel kills
  };
  const Case cases[] = {{"250", "3000", 3000}, {"5000", "1000", 1000}, {"-1", nullptr, 3000}, {"-1", "-1", -1}};
  fake.cancelEndsRun = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.frequency) + "/" + (c.timeout ? c.timeout : "default"));
    ASSERT_EQ(remote->reinit(), 0);
    options(c.frequency, c.timeout);
    const int killsBefore = fake.countOf("kill");
    const int cancelsBefore = fake.countOf("cancel");
    startRun();
    const auto asked = Clock::now();
    remote->cancel();
    if (c.killAfterMs < 0) {
      EXPECT_FALSE(joinRun(400ms)) << "killed without a time-out";
      remote->cancel();
    }
    ASSERT_TRUE(joinRun(15s)) << "execute did not end";
    EXPECT_EQ(fake.countOf("kill"), killsBefore + 1);
    EXPECT_EQ(fake.countOf("cancel"), cancelsBefore + 1);  // the child is asked once
    if (c.killAfterMs >= 0) {
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(fake.killTime() - asked).count();
      EXPECT_GE(waited, c.killAfterMs - 20);
    }
    EXPECT_EQ(node->getErrorText().str(), ExecNodeRemote::kTextUserCancel);
    EXPECT_TRUE(node->completionReported.load());
    EXPECT_FALSE(node->completionSuccess.load());
  }
}

// Polls come every interval while the child runs and once more after its end; their rows
// become the node's status values.
TEST_F(RemoteNodeTest, PollsEveryIntervalAndOnceAtTheEnd) {
  options("20", nullptr);
  startRun();
  while (fake.polls.load() < 5) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(status("POLL"), std::to_string(fake.polls.load()));
  fake.endRun();
  ASSERT_TRUE(joinRun());
  const auto calls = fake.calls();
  ASSERT_GE(calls.size(), 1u);
  EXPECT_EQ(calls.back(), "finish 1");
  EXPECT_EQ(status("POLL"), std::to_string(fake.polls.load()));
  EXPECT_TRUE(node->completionSuccess.load());
}

// An interval of 0 is floored: a busy loop would hold a pool thread's whole core.
TEST_F(RemoteNodeTest, AZeroIntervalDoesNotSpin) {
  options("0", nullptr);
  startRun();
  std::this_thread::sleep_for(200ms);
  fake.endRun();
  ASSERT_TRUE(joinRun());
  EXPECT_LE(fake.polls.load(), 220);
  EXPECT_GE(fake.polls.load(), 2);
}

// When the run ends and a cancel arrives together, run-done wins: the child is neither
// asked to cancel nor killed, and the node ends as cancelled.
TEST_F(RemoteNodeTest, RunDoneWinsOverAWakeUp) {
  options("-1", nullptr);
  fake.completeOnEnd = false;
  remote->cancel();  // before the run: both events are set when execute first waits
  fake.endRunAtOnce = true;
  startRun();
  ASSERT_TRUE(joinRun());
  EXPECT_EQ(fake.countOf("cancel"), 0);
  EXPECT_EQ(fake.countOf("kill"), 0);
  EXPECT_EQ(fake.countOf("finish 1"), 1);
  EXPECT_EQ(node->getErrorText().str(), ExecNodeRemote::kTextUserCancel);
}

// A failing poll marks the node cancelled with the runner's text, without a cancel to the
// child; the node fails when its run ends.
TEST_F(RemoteNodeTest, AFailingPollFailsTheNodeWithTheRunnersText) {
  options("10", nullptr);
  fake.failStatus = true;
  startRun();
  while (fake.polls.load() < 2) std::this_thread::sleep_for(2ms);
  fake.endRun();
  ASSERT_TRUE(joinRun());
  EXPECT_EQ(fake.countOf("cancel"), 0);
  EXPECT_EQ(node->getErrorText().str(), "fake runner error");
  EXPECT_FALSE(node->completionSuccess.load());
}

TEST_F(RemoteNodeTest, TheChildsVariablesAsTheNodeSeesThem) {
  struct Case {
    const char* name;
    const char* value;
    int type;
    bool becomesVariable;
  };
  const Case cases[] = {{"X", "1", 0, true},
                        {"T", "table_1", 1, true},
                        {"__FILE_DATA", "secret bytes", 0, true},
                        {"__START_TIME", "2020-01-01", 0, false},
                        {"__ELAPSED", "1.000000", 0, false},
                        {"__START_TIX", "1.000000", 0, false},
                        {"__END_TIME", "2020-01-01", 0, false},
                        {"__ERRORMSG", "the child's own reason", 0, false}};
  ScopedOptions debug({{"KOLOG/LEVEL", "2"}});
  kotrace::CaptureSink log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.variable(fake.context_, KobString(c.name), KobString(c.value), c.type, 1, 0);
    KoLockGuard lock(node->nodeLock);
    ExecNodeVariable* variable = node->variables.find(KobString(c.name));
    if (c.becomesVariable) {
      ASSERT_NE(variable, nullptr);
      EXPECT_EQ(variable->value.str(), c.value);
      EXPECT_EQ(variable->type, c.type);
      EXPECT_TRUE(variable->isPublic);
    } else {
      EXPECT_EQ(variable, nullptr);
    }
  }
  EXPECT_EQ(node->getErrorText().str(), "the child's own reason");
  // File contents stay out of the log above trace level; other values are logged.
  EXPECT_TRUE(log.contains("Set a variable (X=1"));
  EXPECT_TRUE(log.contains("Set a variable (__FILE_DATA (type=0"));
  EXPECT_FALSE(log.contains("secret bytes"));
  EXPECT_TRUE(log.contains("Skipping remote timing variable (__START_TIME=2020-01-01"));
  // A cancel keeps the child's reason.
  options("-1", "50");
  fake.cancelEndsRun = true;
  startRun();
  remote->cancel();
  ASSERT_TRUE(joinRun());
  EXPECT_EQ(node->getErrorText().str(), "the child's own reason");
}

TEST_F(RemoteNodeTest, DeathFailsTheNodeAndReleaseEndsTheRunnerFirst) {
  fake.death(fake.context_);
  EXPECT_EQ(status(ExecNodeRemote::kStatusDeath), ExecNodeRemote::kTextDeath);
  EXPECT_TRUE(node->completionReported.load());
  EXPECT_FALSE(node->completionSuccess.load());
  EXPECT_FALSE(node->getErrorText().isEmpty());
  // The runner's release stops its callbacks before the object goes.
  remote->release();
  remote = nullptr;
  EXPECT_EQ(fake.calls().back(), "release");
}

TEST_F(RemoteNodeTest, StatusRequestsByPollingMode) {
  // Polling on: the polls deliver the status, a request gets nothing.
  options("20", nullptr);
  startRun();
  EXPECT_EQ(remote->getStatus(false), nullptr);
  fake.endRun();
  ASSERT_TRUE(joinRun());
  // Polling off and no run: nothing, at once.
  options("-1", nullptr);
  ASSERT_EQ(remote->reinit(), 0);
  EXPECT_EQ(remote->getStatus(false), nullptr);
  // Polling off during a run: execute polls for the request and hands the rows over;
  // they do not become the node's status values.
  startRun();
  const int before = fake.polls.load();
  WECursor* rows = remote->getStatus(false);
  ASSERT_NE(rows, nullptr);
  ASSERT_EQ(rows->next(), 1);
  EXPECT_EQ(rows->getValue(0).str(), "POLL");
  EXPECT_EQ(rows->getValue(1).str(), std::to_string(before + 1));
  rows->release();
  EXPECT_EQ(remote->getStateWord(), ExecNodeRemote::kRunning);
  fake.endRun();
  ASSERT_TRUE(joinRun());
  EXPECT_EQ(remote->getStateWord(), 0);
}

// Many requests through the execution node's status cursor while the child reports:
// every handed-over poll reaches a request, and nothing waits for ever.
TEST_F(RemoteNodeTest, StatusHandoverUnderLoad) {
  options("-1", nullptr);
  node->attachHost(remote, true);
  const int copiedBefore = rowsCopied.load();
  startRun();
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        WECallCtx ctx;
        if (WECursor* rows = node->getStatusCursor(&ctx, false)) rows->release();
        if (WECursor* direct = remote->getStatus(false)) {
          ++answered;
          direct->release();
        }
      }
    });
  }
  // The child reports meanwhile, through the node's lock.
  std::thread reporter([&] {
    for (int i = 0; !stop; ++i) fake.status(fake.context_, KobString("CHILD"), KobString(std::to_string(i)));
  });
  std::this_thread::sleep_for(300ms);
  fake.endRun();
  ASSERT_TRUE(joinRun());
  stop = true;
  for (auto& thread : threads) thread.join();
  reporter.join();
  // Every poll but the final one was handed to a request that took it.
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(rowsCopied.load() - copiedBefore, fake.polls.load() - 1);
  EXPECT_EQ(remote->getStateWord(), 0);
  // The node owns it now.
  node->releaseHost(true);
  remote = nullptr;
}

// A kept remote node's next run behaves like a fresh one, after a normal run and after a
// cancelled one.
TEST_F(RemoteNodeTest, ReuseAfterANormalAndACancelledRun) {
  options("-1", "-1");
  for (const bool cancelFirst : {false, true}) {
    SCOPED_TRACE(cancelFirst ? "after a cancel" : "after a normal run");
    ASSERT_EQ(remote->reinit(), 0);
    node->setErrorMessage(KobString(""));
    startRun();
    if (cancelFirst) {
      remote->cancel();
    } else {
      fake.endRun();
    }
    ASSERT_TRUE(joinRun());
    EXPECT_EQ(node->completionSuccess.load(), !cancelFirst);
    // The next run, on the same child.
    ASSERT_EQ(remote->reinit(), 0);
    node->setErrorMessage(KobString(""));
    startRun();
    fake.endRun();
    ASSERT_TRUE(joinRun());
    EXPECT_TRUE(node->completionSuccess.load());
    EXPECT_EQ(node->getErrorText().str(), "");
  }
  EXPECT_EQ(fake.countOf("start"), 1);
  EXPECT_EQ(fake.countOf("kill"), 0);
}

TEST_F(RemoteNodeTest, OptionsThatAreNoIntegersFallBack) {
  struct Case {
    const char* text;
    int64_t expected;
  };
  const Case cases[] = {{nullptr, 250}, {"abc", 250}, {"-7", -1}, {"40", 40}, {" 12 ", 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "absent");
    options(c.text, nullptr);
    EXPECT_EQ(remote->readMilliseconds(ExecNodeRemote::kKeyStatusFrequency, 250, 0), c.expected);
  }
}

}  // namespace
