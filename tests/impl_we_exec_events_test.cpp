// Raising events through an execution (the store, the wake-up, the host's event callback)
// and whole runs in which event sinks receive events from a sibling branch or the host.
#include "impl_we_exec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <kocore/testing.h>
#include <kowf/we_jobnode_defval.h>

#include "exec_fixture.h"
#include "fake_node_fixture.h"
#include "impl_we_event.h"
#include "test_support.h"
#include "wf_state.h"

namespace {

using namespace std::chrono_literals;

// koEventTest returning 0 is read as "posted"; the flag it fills is ignored. A caller has to clear
// the event before raising, or a post left over from earlier would count as the one under test.
bool wakeUpPosted(WEExecImpl* exec) {
  int flag = 0;
  return koEventTest(exec->wakeUpEvent, &flag) == 0;
}

// Records what reaches it; answers with `answer`.
class EventLog : public WEExecEventCB {
 public:
  // Builds one line per event: name, source and source type, then "|key=value" for each data row,
  // with column 0 as the key and column 1 as the value. PING from HOST with A=1 and B=2 gives
  // "PING|HOST|HOSTTYPE|A=1|B=2". The cursor belongs to this method once created, so it is
  // released here.
  bool onEvent(WEEvent* event) override {
    std::string line = event->getName().str() + "|" + event->getSource().str() + "|" + event->getSourceType().str();
    if (WECursor* rows = event->createDataCursor()) {
      while (rows->next() == 1) line += "|" + rows->getValue(0).str() + "=" + rows->getValue(1).str();
      rows->release();
    }
    // The lock is taken only after the event has been read, so no call into the event runs under
    // it. The tests set `answer` and `throws` without the lock, so they must do so while no event
    // can arrive.
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(line);
    // The line is recorded before the throw, which lets a test count the call even when the
    // callback refuses by throwing.
    if (throws) throw std::runtime_error("the host's callback broke");
    return answer;
  }
  // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
  std::mutex mutex;
  std::vector<std::string> events;
  bool answer = true;
  bool throws = false;
};

// ---- Raising, without a run

// An event as the host raises it.
WEEventMake* hostEvent(WEExecImpl* exec, const char* name) {
  WECallCtx ctx;
  WEEventMake* event = exec->createEvent(&ctx, KobString(name), KobString("HOST"), 2, KobString("HOSTTYPE"));
  // EXPECT is used because ASSERT cannot leave a function that returns a value; a null event is
  // therefore reported here and still handed back to the caller.
  EXPECT_NE(event, nullptr) << ctx.getErrorText().str();
  return event;
}

class RaiseTest : public ExecGraphTest {
 protected:
  WEEventMake* create(const char* name) { return hostEvent(exec, name); }
};

TEST_F(RaiseTest, TheStoreNumbersRaisedEventsAndWakesTheRunLoop) {
  // Without this clear, a wake-up posted before the test would satisfy the check below and hide a
  // post() that does not wake the loop.
  koEventClear(exec->wakeUpEvent);
  WEEventMake* event = create("PING");
  ASSERT_NE(event, nullptr);
  event->setData(KobString("K"), KobString("V"));
  event->post();
  EXPECT_TRUE(wakeUpPosted(exec));
  // Event ids start at 0, and an empty store reports -1 as its last id, so 0 means exactly one
  // event was stored.
  EXPECT_EQ(exec->eventDispatch.getLastId(), 0);

  int64_t cursor = 0;
  // The lock is held to the end of the test because `stored` is a pointer handed out by the store,
  // and the checks read through it.
  KoLockGuard lock(exec->eventDispatch.lock);
  // Only the name is given as a filter; the strings left unset do not keep out an event that came
  // from HOST.
  WEEventImpl* stored = exec->eventDispatch.nextEvent(cursor, KobString("PING"), KobString(), KobString());
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->nid.str(), "HOST");
  EXPECT_EQ(stored->ninst, 2);
  EXPECT_EQ(stored->ntype.str(), "HOSTTYPE");
  // The host did not pass a run name: creating the event through the execution filled it in from
  // the job.
  EXPECT_EQ(stored->jlid.str(), job->getRunName().str());
  EXPECT_EQ(stored->data.find(KobString("K"))->str(), "V");
}

TEST_F(RaiseTest, TheEventCallbackTakesEventsInsteadOfTheStore) {
  EventLog log;
  WECallCtx ctx;
  ASSERT_TRUE(exec->setEventCallback(&ctx, &log));
  // Cleared after the callback is set, so that the later check for no wake-up speaks about this
  // post alone.
  koEventClear(exec->wakeUpEvent);
  WEEventMake* event = create("PING");
  ASSERT_NE(event, nullptr);
  event->setData(KobString("A"), KobString("1"));
  event->setData(KobString("B"), KobString("2"));
  event->post();
  EXPECT_EQ(log.seen(), (std::vector<std::string>{"PING|HOST|HOSTTYPE|A=1|B=2"}));
  EXPECT_FALSE(wakeUpPosted(exec));
  EXPECT_EQ(exec->eventDispatch.getLastId(), -1);

  // A refusing callback is reported; nothing reaches the store all the same.
  log.answer = false;
  // post() gives the raiser no result here, so a refusal shows only as a raised assertion, which
  // the watch counts while it is in scope.
  KobAssertWatch watch;
  create("PONG")->post();
  EXPECT_EQ(watch.raised(), 1);
  EXPECT_EQ(exec->eventDispatch.getLastId(), -1);

  // A null callback puts the store back in charge. AFTER gets id 0, which shows that PING and
  // PONG, both taken by the callback, used up no numbers.
  ASSERT_TRUE(exec->setEventCallback(&ctx, nullptr));
  create("AFTER")->post();
  EXPECT_EQ(exec->eventDispatch.getLastId(), 0);
  EXPECT_TRUE(wakeUpPosted(exec));
}

// A callback that throws refuses the event: the raiser goes on, nothing reaches the store.
TEST_F(RaiseTest, AnEventCallbackThatThrowsRefusesTheEvent) {
  EventLog log;
  log.throws = true;
  WECallCtx ctx;
  ASSERT_TRUE(exec->setEventCallback(&ctx, &log));
  KobAssertWatch watch;
  WEEventMake* event = create("PING");
  ASSERT_NE(event, nullptr);
  // The exception has to be caught inside post(). The log still holds one line because onEvent
  // records before it throws.
  EXPECT_NO_THROW(event->post());
  EXPECT_EQ(watch.raised(), 1);
  EXPECT_EQ(log.seen().size(), 1u);
  EXPECT_EQ(exec->eventDispatch.getLastId(), -1);
}

TEST_F(RaiseTest, AStateFileRecordsStoredEventsAndAFailedRecordBecomesTheLastError) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // state directory.
  const std::filesystem::path base =
      std::filesystem::temp_directory_path() / ("impl_we_exec_events_state_" + std::to_string(::getpid()));
  std::filesystem::create_directories(base);
  auto* state = new WorkflowState();
  KobString error;
  ASSERT_EQ(state->create(KobString("JOB"), KobString("d"), KobString(base.string()), KobString("events"),
                          WorkflowState::kModeFull, KobString(""), true, &error),
            0)
      << error.str();
  // The execution writes each stored event to this file from here on. The pointer is set by hand,
  // so it must also be taken back by hand before the file is deleted.
  exec->stateFile = state;
  exec->stateFileBorrowed = true;  // this test frees it

  WEEventMake* event = create("PING");
  event->setData(KobString("A"), KobString("1"));
  event->setData(KobString("B"), KobString("2"));
  event->post();
  std::vector<StateEventRow> rows;
  {
    // Reading the rows needs the state file's own lock, which is let go at the end of this block,
    // before the next event is raised.
    KoLockGuard lock(state->getLock());
    ASSERT_EQ(state->loadEvents(job->getRunName(), rows), 0) << state->getErrorText().str();
  }
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].eventId, 0);
  EXPECT_EQ(rows[0].name.str(), "PING");
  EXPECT_EQ(rows[0].nodeName.str(), "HOST");
  EXPECT_EQ(rows[0].instance, 2);
  EXPECT_EQ(rows[0].nodeType.str(), "HOSTTYPE");
  // Keys and values are stored flat, with the character 7 between them. The literal is split after
  // each \x07 because a hex escape swallows all hex digits that follow: "\x071" would be the
  // single character 0x71, and B is a hex digit too.
  EXPECT_EQ(rows[0].data.str(), std::string("A\x07"
                                            "1\x07"
                                            "B\x07"
                                            "2"));

  // A record that fails leaves the state file's text as the execution's last error; the
  // event is stored all the same.
  ASSERT_EQ(state->remove(&error), 0) << error.str();
  // Cleared so that the error found below can only come from recording LATE into the removed file.
  exec->clearLastError();
  {
    KobAssertWatch watch;
    create("LATE")->post();
    EXPECT_EQ(watch.raised(), 1);
  }
  EXPECT_TRUE(exec->lastErrorSet());
  EXPECT_FALSE(exec->getLastErrorText().isEmpty());
  // LATE follows PING, which had id 0, so it takes id 1 although its record failed.
  EXPECT_EQ(exec->eventDispatch.getLastId(), 1);
  // The execution must let go of the file before it is deleted, since the fixture tears the
  // execution down only after this test has returned.
  exec->stateFile = nullptr;
  exec->stateFileBorrowed = false;
  delete state;
  std::filesystem::remove_all(base);
}

// ---- The sink service, driven directly

// The run thread serves the sinks with the job lock held.
class SinkServiceTest : public RunThreadTest {
 protected:
  WEEventMake* create(const char* name) { return hostEvent(exec, name); }
};

TEST_F(SinkServiceTest, EverySinkHasItsOwnCursorAndALoneSinkFailsOnce) {
  WEJobNodeImpl* fork = addNode("FORK", "F");
  WEJobNodeImpl* first = addNode("EVENTSINK", "S1", fork);
  WEJobNodeImpl* second = addNode("EVENTSINK", "S2", fork);
  addNode("TEST", "WORK", fork);  // a branch that is no sink keeps the sinks waiting
  ExecContext* context = contextOn(fork);
  WECallCtx ctx;
  // The fork is started before its sinks, which are then started with the context already found on
  // their instances.
  ASSERT_TRUE(exec->startEngineKind(&ctx, fork->execNodes[0], context));
  // No run loop is active, so the test enters the fork among the running containers itself.
  exec->runningContainers[fork->execNodes[0]] = context;
  for (WEJobNodeImpl* sink : {first, second}) {
    sink->execNodes[0]->addInput(KobString("NAME"), 0, KobString("PING"));
    ASSERT_TRUE(exec->startEngineKind(&ctx, sink->execNodes[0], sink->execNodes[0]->context));
  }
  WEJobNodeImpl* lone = addNode("EVENTSINK", "LONE");
  // LONE is placed in no fork, so it has no sibling branch that could raise an event for it.
  ExecContext* loneContext = contextOn(lone);
  ASSERT_TRUE(exec->startEngineKind(&ctx, lone->execNodes[0], loneContext));

  // Only S1 is waiting when the first PING arrives: it takes it; S2 takes the same event later.
  exec->waitingEventSinks.erase(
      std::find(exec->waitingEventSinks.begin(), exec->waitingEventSinks.end(), second->execNodes[0]));
  // OTHER takes id 0 and PING id 1. S1 has to skip OTHER because its NAME input asks for PING.
  create("OTHER")->post();
  WEEventMake* ping = create("PING");
  ping->setData(KobString("WHO"), KobString("host"));
  ping->post();

  WECallCtx pass;
  EXPECT_FALSE(exec->processEventSinks(&pass));  // the lone sink's fault makes the pass false
  EXPECT_EQ(messageNumber(pass.getErrorText()), 1611) << pass.getErrorText().str();
  WEExecNodeImpl* s1 = first->execNodes[0];
  EXPECT_EQ(s1->getState(), WE_NODE_COMPLETED);
  EXPECT_EQ(s1->getChildSlotValue(), 1);
  EXPECT_EQ(instanceVar(s1, "WHO"), "host");
  EXPECT_EQ(instanceVar(s1, "_NAME"), "PING");
  EXPECT_EQ(instanceVar(s1, "_SOURCE"), "HOST");
  EXPECT_EQ(instanceVar(s1, "_SOURCETYPE"), "HOSTTYPE");
  // The value is one past the id of the event received: PING has id 1, so the sink's next search
  // would begin at 2.
  EXPECT_EQ(instanceVar(s1, "_LAST_SEEN"), "2");
  EXPECT_EQ(lone->execNodes[0]->getState(), WE_NODE_FAILED);

  // Putting S2 back in the list by hand makes it wait only now. It still finds PING, so S1
  // receiving the event did not remove it from the store.
  exec->waitingEventSinks.push_back(second->execNodes[0]);
  WECallCtx again;
  EXPECT_TRUE(exec->processEventSinks(&again));
  EXPECT_FALSE(again.errorFlag) << again.getErrorText().str();  // the lone sink failed once only
  EXPECT_EQ(second->execNodes[0]->getChildSlotValue(), 1);
  EXPECT_EQ(instanceVar(second->execNodes[0], "_NAME"), "PING");
  EXPECT_TRUE(exec->waitingEventSinks.empty());
}

// ---- Whole runs

// "RAISE" raises PING with one data pair and completes; "HOLD" waits at the gate.
Gate* hold = nullptr;

class FakeNode final : public FakeNodeBase<FakeNode> {
 public:
  // The event is posted before the node completes. In the other order the branch could end first,
  // and a sink waiting beside it would be released without an event.
  void execute() override {
    const std::string name = node->getName().str();
    if (name == "RAISE") {
      WEEventMake* event = node->createEvent(KobString("PING"));
      event->setData(KobString("K"), KobString("V"));
      event->post();
    }
    if (name == "HOLD") hold->arriveAndWait();
    node->setCompletion(true, 0);
  }
};

class SinkRunTest : public FakeTypeTest {
 protected:
  void SetUp() override {
    // The nodes are made through a plain function pointer that cannot carry the fixture's gate, so
    // they reach it through this global, which must be set before a node runs.
    hold = &gate;
    kobGetConfigOptions("")->set("ORX/CANCEL_TIMEOUT", KobString("50"));
    start(&makeNode<FakeNode>);
  }
  void TearDown() override {
    // The gate is opened first so that a node still waiting in it can return while the base class
    // shuts down. The global is cleared last, because until then a node may still read it.
    gate.open();
    FakeTypeTest::TearDown();
    hold = nullptr;
  }

  // FORK F in the root holding the sink S (waiting for PING) and the given sibling.
  WEJobNodeImpl* forkWithSink(const char* sibling) {
    // Here addNode takes the name first and the type second, the reverse of the order used in
    // SinkServiceTest.
    WEJobNodeImpl* fork = addNode("F", "FORK");
    WEJobNodeImpl* sink = addNode("S", "EVENTSINK");
    contain(job->rootNode, fork);
    contain(fork, sink);
    contain(fork, addNode(sibling));
    waitForPing(sink);
    return sink;
  }
  static void waitForPing(WEJobNodeImpl* sink) {
    WECallCtx ctx;
    // The name is given as a default value on the node, because the instance, and with it a place
    // for a direct input, does not exist before the run.
    WEJobNodeDefaultValue* name = sink->addDefaultValue(&ctx, KobString("NAME"));
    EXPECT_NE(name, nullptr) << ctx.getErrorText().str();
    if (name) {
      EXPECT_TRUE(name->setType(&ctx, WE_VAR_STRING));
      EXPECT_TRUE(name->setValue(&ctx, KobString("PING"), 0, 0)) << ctx.getErrorText().str();
    }
  }
  // Polls every 2 ms for at most 20 seconds, so the condition may run many times and should only
  // read state. Returns false when the time is up, leaving the caller to report it.
  bool waitFor(const std::function<bool()>& condition) {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      if (condition()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  Gate gate;
};

TEST_F(SinkRunTest, ASinkReceivesTheEventOfItsSiblingBranch) {
  WEJobNodeImpl* sink = forkWithSink("RAISE");
  CompleteCB complete;
  runToEnd(complete);
  EXPECT_TRUE(complete.success()) << complete.message().str();
  WEExecNodeImpl* s = sink->execNodes.at(0);
  EXPECT_EQ(s->getState(), WE_NODE_COMPLETED);
  EXPECT_EQ(s->getChildSlotValue(), 1);
  EXPECT_EQ(instanceVar(s, "K"), "V");
  EXPECT_EQ(instanceVar(s, "_NAME"), "PING");
  EXPECT_EQ(instanceVar(s, "_SOURCE"), "RAISE");
  EXPECT_EQ(instanceVar(s, "_SOURCETYPE"), kFakeType);
  // PING is the only event of the run and has id 0, so the position after it is 1.
  EXPECT_EQ(instanceVar(s, "_LAST_SEEN"), "1");
}

TEST_F(SinkRunTest, TheHostRaisesAnEventWhileASinkWaits) {
  WEJobNodeImpl* sink = forkWithSink("HOLD");
  CompleteCB complete;
  WECallCtx ctx;
  ASSERT_TRUE(exec->run(&ctx, &complete)) << ctx.getErrorText().str();
  // While HOLD stands at the gate the sibling branch cannot end, so the sink cannot be released
  // without an event before the host raises one.
  ASSERT_TRUE(gate.waitArrived());
  ASSERT_TRUE(waitFor([&] { return !sink->execNodes.empty() && sink->execNodes[0]->getState() == WE_NODE_RUNNING; }));
  WEEventMake* event = exec->createEvent(&ctx, KobString("PING"), KobString("HOST"), 0, KobString("HOSTTYPE"));
  ASSERT_NE(event, nullptr) << ctx.getErrorText().str();
  event->setData(KobString("WHO"), KobString("host"));
  event->post();
  WEExecNodeImpl* s = sink->execNodes[0];
  // The gate is still closed here, so the completion can come only from the host's event and not
  // from the end of the sibling branch.
  EXPECT_TRUE(waitFor([&] { return s->getState() == WE_NODE_COMPLETED; }));
  gate.open();
  ASSERT_TRUE(complete.waitDone());
  EXPECT_TRUE(complete.success()) << complete.message().str();
  EXPECT_EQ(s->getChildSlotValue(), 1);
  EXPECT_EQ(instanceVar(s, "WHO"), "host");
  EXPECT_EQ(instanceVar(s, "_SOURCE"), "HOST");
}

TEST_F(SinkRunTest, WithAnEventCallbackTheSinkNeverFires) {
  WEJobNodeImpl* sink = forkWithSink("RAISE");
  EventLog log;
  WECallCtx ctx;
  ASSERT_TRUE(exec->setEventCallback(&ctx, &log));
  CompleteCB complete;
  runToEnd(complete);
  EXPECT_TRUE(complete.success()) << complete.message().str();
  EXPECT_EQ(log.seen(), (std::vector<std::string>{std::string("PING|RAISE|") + kFakeType + "|K=V"}));
  WEExecNodeImpl* s = sink->execNodes.at(0);
  // Released without an event once its sibling branch had ended.
  EXPECT_EQ(s->getState(), WE_NODE_COMPLETED);
  // The slot value tells the two endings of a sink apart: 1 when it received an event, 0 when it
  // was released without one.
  EXPECT_EQ(s->getChildSlotValue(), 0);
  EXPECT_EQ(instanceVar(s, "_NAME"), "<null>");
  EXPECT_EQ(exec->eventDispatch.getLastId(), -1);
}

// A node whose event the host's callback throws on goes on and completes; so does the run.
TEST_F(SinkRunTest, AnEventCallbackThatThrowsNeitherFailsNorWedgesTheRun) {
  // RAISE stands directly in the root with no sink beside it, so the outcome depends only on how
  // the raiser gets past the exception.
  contain(job->rootNode, addNode("RAISE"));
  EventLog log;
  log.throws = true;
  WECallCtx ctx;
  ASSERT_TRUE(exec->setEventCallback(&ctx, &log));
  KobAssertWatch watch;
  CompleteCB complete;
  runToEnd(complete);
  EXPECT_TRUE(complete.success()) << complete.message().str();
  EXPECT_EQ(log.seen().size(), 1u);
  EXPECT_EQ(watch.raised(), 1);
}

// A host that refuses a variable of a sink that received its event: the refusal cancels the
// sink while the service is completing it. One waiting sink once crashed the run thread, two
// left the second unserved and the FORK waiting for ever.
class RefuseName : public WEExecNodeVariableCB, public WEExecNodeStateCB {
 public:
  // rfind with position 0 looks at the first character only, so S0 and S1 match while F and RAISE
  // do not. Every variable but _NAME is accepted, which places the refusal in the middle of
  // storing the event's variables.
  bool onVariable(const KobString& node, int, const KobString& name, const KobString&, int, bool, bool) override {
    return !(node.str().rfind('S', 0) == 0 && name.str() == "_NAME");
  }
  bool onStateChange(const KobString& node, int, int state, const KobString&) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (state == WE_NODE_COMPLETED) ++completions[node.str()];
    return true;
  }
  std::mutex mutex;
  std::map<std::string, int> completions;
};

TEST_F(SinkRunTest, ASinkWhoseVariableIsRefusedCompletesOnce) {
  // Each round calls TearDown and SetUp itself to get a new job and execution. The calls stay
  // paired: the first TearDown ends the SetUp made by the framework, and the framework's own
  // TearDown ends the last SetUp.
  for (int sinks : {1, 2}) {
    SCOPED_TRACE(std::to_string(sinks) + " sinks");
    TearDown();
    SetUp();
    RefuseName host;
    WEJobNodeImpl* fork = addNode("F", "FORK");
    contain(job->rootNode, fork);
    contain(fork, addNode("RAISE"));
    std::vector<WEJobNodeImpl*> made;
    for (int i = 0; i < sinks; ++i) {
      WEJobNodeImpl* sink = addNode("S" + std::to_string(i), "EVENTSINK");
      contain(fork, sink);
      waitForPing(sink);
      sink->variableCallback = &host;
      sink->stateCallback = &host;
      made.push_back(sink);
    }
    CompleteCB complete;
    // The time limit turns a FORK that waits for ever into a failed test instead of a hanging one.
    runToEnd(complete, 20s);
    EXPECT_TRUE(complete.success()) << complete.message().str();
    EXPECT_TRUE(exec->waitingEventSinks.empty());
    for (WEJobNodeImpl* sink : made) {
      WEExecNodeImpl* s = sink->execNodes.at(0);
      EXPECT_EQ(s->getState(), WE_NODE_COMPLETED) << sink->name.str();
      std::lock_guard<std::mutex> lock(host.mutex);
      // Looking up a missing name in the map inserts 0, so a sink that did not complete fails this
      // check just as one that completed twice does.
      EXPECT_EQ(host.completions[sink->name.str()], 1) << sink->name.str();
    }
  }
}

}  // namespace
