// The C interface's execution handle and its callback adapters, driven through the tables
// as a C host drives them, on runs of an in-process fake node type.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <kowf/kowf.h>
#include <kowf/wp_execnode.h>

#include "fake_node_fixture.h"
#include "koorx_exec.h"
#include "koorx_job.h"
#include "run_waits.h"

extern "C" int kowfCHostExecRun(JobHandle* job, CompletionCallbackRecord* done, StateCallbackRecord* states,
                                ErrorCallbackRecord* errors);

namespace {

using namespace koorx;
using namespace std::chrono_literals;

// What the fake nodes do: a node named "FAIL" fails, one named "HOLD" waits at the gate;
// a cancel of a node is counted.
struct Script {
  Gate hold;
  std::atomic<int> nodeCancels{0};
};
Script* script = nullptr;

class FakeNode final : public FakeNodeBase<FakeNode> {
 public:
  void execute() override {
    const std::string name = node->getName().str();
    if (name == "HOLD") script->hold.arriveAndWait();
    if (name == "TALK") {
      // Speaks only once its handles may be gone.
      script->hold.arriveAndWait();
      node->setStatus(KobString("STEP"), KobString("late"));
      node->setVariable(KobString("OUT"), KobString("said"), 1, true, true);
      node->checkPoint();
    }
    if (name == "EVENT") {
      WEEventMake* event = node->createEvent(KobString("ping"));
      if (event) {
        event->setData(KobString("K"), KobString("V"));
        event->post();
      }
    }
    const bool ok = name != "FAIL";
    if (!ok) node->setErrorMessage(KobString("boom in " + name));
    node->setCompletion(ok, 0);
  }
  void cancel() override { ++script->nodeCancels; }
};

// Everything the host's records were told, in order, shared by the records of one test;
// they are called on the run thread as well.
struct HostLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> errors;
  std::vector<int> states;
  std::vector<std::string> completions;  // "1:text" or "0:text"
  int stateAnswer = 0;

  std::vector<std::string> errorsNow() {
    std::lock_guard<std::mutex> lock(mutex);
    return errors;
  }
  std::vector<int> statesNow() {
    std::lock_guard<std::mutex> lock(mutex);
    return states;
  }
  bool waitCompleted() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 30s, [&] { return !completions.empty(); });
  }
};

struct ErrorRec {
  ErrorCallbackRecord record{&ErrorRec::call};
  const char* name;
  HostLog* log;
  static void call(ErrorCallbackRecord* r, const char* text, int length) {
    auto* self = reinterpret_cast<ErrorRec*>(r);
    std::lock_guard<std::mutex> lock(self->log->mutex);
    self->log->errors.push_back(std::string(self->name) + ": " + std::string(text, static_cast<size_t>(length)));
  }
};

struct StateRec {
  StateCallbackRecord record{&StateRec::call};
  HostLog* log;
  static int call(StateCallbackRecord* r, int state, const char*) {
    auto* self = reinterpret_cast<StateRec*>(r);
    std::lock_guard<std::mutex> lock(self->log->mutex);
    self->log->states.push_back(state);
    return self->log->stateAnswer;
  }
};

struct DoneRec {
  CompletionCallbackRecord record{&DoneRec::call};
  HostLog* log;
  static int call(CompletionCallbackRecord* r, int success, const char* text) {
    auto* self = reinterpret_cast<DoneRec*>(r);
    std::lock_guard<std::mutex> lock(self->log->mutex);
    self->log->completions.push_back(std::to_string(success) + ":" + text);
    self->log->changed.notify_all();
    return 0;
  }
};

// The three records of a failure that reaches the execution's, the job's and the engine's.
std::vector<std::string> toAll(const std::string& text) { return {"exec: " + text, "job: " + text, "engine: " + text}; }

// A job of the fake type wrapped in a C job handle under an engine link with its own
// record; the handle holds the job's reference.
class KoorxExecTest : public FakeTypeTest {
 protected:
  void SetUp() override {
    script = &fake;
    ASSERT_NO_FATAL_FAILURE(start(&makeNode<FakeNode>));
    engineLink.errorRecord = &engineErrors.record;
    impl = job;
    handle = jobWrap(&engineLink, job);
    ASSERT_NE(handle, nullptr);
    handle->functions->jobSetErrorCallback(handle, &jobErrors.record);
    exec = handle->functions->jobGetExec(handle);
    ASSERT_NE(exec, nullptr);
    exec->functions->execSetErrorCallback(exec, &execErrors.record);
  }
  void TearDown() override {
    // The handle holds the job's reference.
    if (handle) {
      handle->functions->jobFree(handle);
      job = nullptr;
    }
    FakeTypeTest::TearDown();
    script = nullptr;
  }

  const ExecHandleTable& t() const { return *exec->functions; }
  // Nodes of the fake type, in a chain from the root container.
  void chain(std::initializer_list<const char*> names) {
    WEJobNodeImpl* previous = nullptr;
    for (const char* name : names) {
      WEJobNodeImpl* node = addNode(name);
      ASSERT_NE(node, nullptr);
      if (previous) {
        link(previous, node);
      } else {
        contain(impl->rootNode, node);
      }
      previous = node;
    }
  }
  int state() {
    int value = -1;
    const char* message = nullptr;
    EXPECT_EQ(t().execGetState(exec, &value, &message), 0);
    return value;
  }

  Script fake;
  HostLog log;
  ErrorRec engineErrors{{&ErrorRec::call}, "engine", &log};
  ErrorRec jobErrors{{&ErrorRec::call}, "job", &log};
  ErrorRec execErrors{{&ErrorRec::call}, "exec", &log};
  StateRec states{{&StateRec::call}, &log};
  DoneRec done{{&DoneRec::call}, &log};
  ChainLink engineLink;
  WEJobImpl* impl = nullptr;
  JobHandle* handle = nullptr;
  ExecHandle* exec = nullptr;
};

TEST_F(KoorxExecTest, CHostRunsAJobWithCompletionAndStateRecords) {
  ASSERT_NO_FATAL_FAILURE(chain({"A", "B"}));
  ASSERT_EQ(kowfCHostExecRun(handle, &done.record, &states.record, &execErrors.record), 0) << log.errorsNow().size();
  ASSERT_TRUE(log.waitCompleted());
  EXPECT_EQ(log.completions, std::vector<std::string>{"1:"});
  const std::vector<int> told = log.statesNow();
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.front(), WE_EXEC_RUNNING);
  EXPECT_EQ(told.back(), WE_EXEC_COMPLETED);
  EXPECT_EQ(state(), WE_EXEC_COMPLETED);
  EXPECT_TRUE(log.errorsNow().empty());
}

TEST_F(KoorxExecTest, FailedRunTellsItsTextToTheCompletionRecord) {
  ASSERT_NO_FATAL_FAILURE(chain({"FAIL"}));
  ASSERT_EQ(t().execRun(exec, &done.record), 0);
  ASSERT_TRUE(log.waitCompleted());
  ASSERT_EQ(log.completions.size(), 1u);
  EXPECT_EQ(log.completions[0].rfind("0:", 0), 0u);
  EXPECT_NE(log.completions[0].find("boom in FAIL"), std::string::npos) << log.completions[0];
  int value = -1;
  const char* message = nullptr;
  ASSERT_EQ(t().execGetState(exec, &value, &message), 0);
  EXPECT_EQ(value, WE_EXEC_FAILED);
  EXPECT_NE(std::string(message).find("boom in FAIL"), std::string::npos) << message;
}

// A cancel with any argument but 1 leaves the running node alone; the state record is told
// the cancel on the host's thread and the run ends without success.
TEST_F(KoorxExecTest, CancelOtherThanOneIsSoft) {
  ASSERT_NO_FATAL_FAILURE(chain({"HOLD", "B"}));
  t().execSetStateCallback(exec, &states.record);
  ASSERT_EQ(t().execRun(exec, &done.record), 0);
  ASSERT_TRUE(fake.hold.waitArrived());
  EXPECT_EQ(t().execCancel(exec, 2), 0);
  EXPECT_EQ(fake.nodeCancels.load(), 0);
  fake.hold.open();
  ASSERT_TRUE(log.waitCompleted());
  EXPECT_EQ(log.completions[0].rfind("0:", 0), 0u) << log.completions[0];
  EXPECT_EQ(state(), WE_EXEC_CANCELLED);
  const std::vector<int> told = log.statesNow();
  EXPECT_NE(std::find(told.begin(), told.end(), WE_EXEC_CANCELLED), told.end());
}

TEST_F(KoorxExecTest, HardCancelReachesTheRunningNode) {
  ASSERT_NO_FATAL_FAILURE(chain({"HOLD"}));
  ASSERT_EQ(t().execRun(exec, &done.record), 0);
  ASSERT_TRUE(fake.hold.waitArrived());
  EXPECT_EQ(t().execCancel(exec, 1), 0);
  EXPECT_EQ(fake.nodeCancels.load(), 1);
  fake.hold.open();
  ASSERT_TRUE(log.waitCompleted());
  EXPECT_EQ(state(), WE_EXEC_CANCELLED);
}

// A state record that refuses makes the change's operation fail with the execution's own
// text, which reaches all three records; the host's record saw the change.
TEST_F(KoorxExecTest, RefusingStateRecordFailsTheRun) {
  ASSERT_NO_FATAL_FAILURE(chain({"A"}));
  log.stateAnswer = 1;
  t().execSetStateCallback(exec, &states.record);
  EXPECT_EQ(t().execRun(exec, &done.record), -1);
  EXPECT_FALSE(log.statesNow().empty());
  const std::vector<std::string> errors = log.errorsNow();
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors, toAll(errors[0].substr(6)));
  EXPECT_FALSE(errors[0].substr(6).empty());
  EXPECT_EQ(log.statesNow().front(), WE_EXEC_RUNNING);
}

TEST_F(KoorxExecTest, JobVariablesAndInputs) {
  // A bare name (an attribute without a name) sets a variable named by it, with a null value.
  ASSERT_EQ(t().execSetJobInputs(exec, "A='one' B"), 0);
  ASSERT_EQ(t().execSetJobVariable(exec, "C", "three", 1), 0);
  const char* value = nullptr;
  int type = -1;
  int failed = 0;
  ASSERT_EQ(t().execGetJobVariable(exec, "C", &value, &type, &failed), 0);
  EXPECT_STREQ(value, "three");
  EXPECT_EQ(type, 1);  // the host's 1 is the engine's 2 and comes back as 1
  EXPECT_EQ(t().execGetJobVariable(exec, "B", &value, &type, &failed), 0);
  EXPECT_STREQ(value, "");
  EXPECT_EQ(type, 0);

  int count = -1;
  ASSERT_EQ(t().execOpenJobVariables(exec, &count), 0);
  ASSERT_EQ(count, 3);
  std::vector<std::string> rows;
  for (int i = 0; i < count; ++i) {
    const char* name = nullptr;
    ASSERT_EQ(t().execGetJobVariableAt(exec, i, &name, &value, &type), 0);
    ASSERT_NE(name, value);
    rows.push_back(std::string(name) + "=" + value + "/" + std::to_string(type));
  }
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{"A=one/0", "B=/0", "C=three/1"}));
  // Past the end: the walk's text goes up the chain.
  EXPECT_EQ(t().execGetJobVariableAt(exec, 3, &value, &value, &type), -1);
  EXPECT_EQ(log.errorsNow().size(), 3u);

  ASSERT_EQ(t().execRemoveJobVariable(exec, "A"), 0);
  ASSERT_EQ(t().execClearJobVariables(exec), 0);
  ASSERT_EQ(t().execOpenJobVariables(exec, &count), 0);
  EXPECT_EQ(count, 0);
}

// Failures reach the execution's, the job's and the engine's records with their texts.
TEST_F(KoorxExecTest, FailuresReachEveryRecord) {
  struct Case {
    const char* what;
    std::function<int(ExecHandle*)> call;
    std::string text;  // empty: the engine's own text, whatever it says
  };
  const std::vector<Case> cases = {
      {"unparsable inputs", [&](ExecHandle* e) { return t().execSetJobInputs(e, "A='"); },
       "Failed to parse job inputs."},
      {"missing variable",
       [&](ExecHandle* e) {
         int failed = 0;
         const char* v = nullptr;
         const int got = t().execGetJobVariable(e, "NONE", &v, nullptr, &failed);
         return failed == 1 ? got : 99;
       },
       ""},
      {"no stopped context", [&](ExecHandle* e) { return t().execResumeOneContext(e); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> lock(log.mutex);
      log.errors.clear();
    }
    EXPECT_EQ(c.call(exec), -1);
    const std::vector<std::string> errors = log.errorsNow();
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors, toAll(c.text.empty() ? errors[0].substr(6) : c.text));
  }
  EXPECT_EQ(t().execOpenTableCursor(exec, "T"), nullptr);
  // A table that cannot be opened leaves no document behind.
  const char* xml = "x";
  int length = 7;
  ASSERT_EQ(t().execInitWorkTableManager(exec), 0);
  EXPECT_EQ(t().execGetTableXml(exec, "NO_SUCH_TABLE", 0, 10, &xml, &length), -1);
  EXPECT_EQ(xml, nullptr);
  EXPECT_EQ(length, 0);
}

TEST_F(KoorxExecTest, SettingsReadBackInHostCodes) {
  int flags = -1;
  ASSERT_EQ(t().execSetRunFlags(exec, (1 << 30) | (1 << 28) | 0x8), 0);
  ASSERT_EQ(t().execGetRunFlags(exec, &flags), 0);
  EXPECT_EQ(flags, 0x1 | 0x4);
  int single = 7;
  int subJobs = 7;
  ASSERT_EQ(t().execSetSingleStepMode(exec, 5, 0), 0);
  ASSERT_EQ(t().execGetSingleStepMode(exec, &single, &subJobs), 0);
  EXPECT_EQ(single, 0);
  EXPECT_EQ(subJobs, -1);
  int keep = 7;
  ASSERT_EQ(t().execSetKeepWorkTables(exec, 1), 0);
  ASSERT_EQ(t().execGetKeepWorkTables(exec, &keep), 0);
  EXPECT_EQ(keep, 0);
  EXPECT_EQ(t().execSetMoveTypes(exec, 9, 1), 0);
}

// A null execution handle does nothing: quiet results and out-parameters at their first
// values, and the slots that keep listings fail.
TEST_F(KoorxExecTest, NullHandleIsQuiet) {
  const char* text = "x";
  int length = 7;
  EXPECT_EQ(t().execGetSnapshotXml(nullptr, &text, &length), 0);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(length, 0);
  int keep = 7;
  EXPECT_EQ(t().execGetKeepWorkTables(nullptr, &keep), 0);
  EXPECT_EQ(keep, -1);
  int count = 7;
  EXPECT_EQ(t().execOpenAllStatus(nullptr, &count), -1);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(t().execGetAllStatusAt(nullptr, 0, &text, &text, &text, &text), -1);
  EXPECT_EQ(t().execRun(nullptr, &done.record), 0);
  t().execSetStateCallback(nullptr, &states.record);
  t().execSetEventCallback(nullptr, nullptr);
  EXPECT_TRUE(log.errorsNow().empty());
}

// The event adapter hands the host an event handle with the event's texts, valid during
// the call, and gives back the record's answer.
class FakeEvent final : public WEEvent {
 public:
  KobString getName() override { return KobString("ping"); }
  KobString getSource() override { return KobString("NODE_1"); }
  KobString getSourceType() override { return KobString("FAKE"); }
  WECursor* createDataCursor() override { return nullptr; }
};

struct EventRec {
  EventCallbackRecord record{&EventRec::call};
  std::string seen;
  int answer = 0;
  static int call(EventCallbackRecord* r, EventHandle* event) {
    auto* self = reinterpret_cast<EventRec*>(r);
    const EventHandleTable* t = event->functions;
    self->seen =
        std::string(t->eventGetName(event)) + "/" + t->eventGetSource(event) + "/" + t->eventGetSourceType(event);
    return self->answer;
  }
};

TEST_F(KoorxExecTest, EventAdapterForwardsToTheHostRecord) {
  ExecRecord* r = execRecord(exec);
  KOWFExecEvent quiet(nullptr);
  FakeEvent event;
  EXPECT_TRUE(quiet.onEvent(&event));  // no record yet

  EventRec host;
  t().execSetEventCallback(exec, &host.record);
  ASSERT_EQ(r->eventAdapters.size(), 1u);
  KOWFExecEvent* adapter = r->eventAdapters.back().get();
  EXPECT_TRUE(adapter->onEvent(nullptr));
  EXPECT_TRUE(host.seen.empty());
  EXPECT_TRUE(adapter->onEvent(&event));
  EXPECT_EQ(host.seen, "ping/NODE_1/FAKE");
  host.answer = 1;
  EXPECT_FALSE(adapter->onEvent(&event));
}

// ---- Runs heard from C, handles freed while they run ----------------------------------

// Node records of one test; told on the run thread.
struct NodeLog {
  StatusCallbackRecord status{&NodeLog::onStatus};
  VariableCallbackRecord variable{&NodeLog::onVariable};
  CheckPointCallbackRecord checkPoint{&NodeLog::onCheckPoint};
  std::mutex mutex;
  std::vector<std::string> heard;
  static NodeLog* of(void* member, size_t offset) {
    return reinterpret_cast<NodeLog*>(static_cast<char*>(member) - offset);
  }
  void add(std::string text) {
    std::lock_guard<std::mutex> lock(mutex);
    heard.push_back(std::move(text));
  }
  static int onStatus(StatusCallbackRecord* r, const char* node, int, const char* key, const char* value) {
    of(r, offsetof(NodeLog, status))->add(std::string("status ") + node + " " + key + "=" + value);
    return 0;
  }
  static int onVariable(VariableCallbackRecord* r, const char* node, int, const char* name, const char* value, int type,
                        int isPublic, int isMetric) {
    of(r, offsetof(NodeLog, variable))
        ->add(std::string("variable ") + node + " " + name + "=" + value + " " + std::to_string(type) +
              std::to_string(isPublic) + std::to_string(isMetric));
    return 0;
  }
  static int onCheckPoint(CheckPointCallbackRecord* r, const char* node, int) {
    of(r, offsetof(NodeLog, checkPoint))->add(std::string("checkpoint ") + node);
    return 0;
  }
  bool has(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(heard.begin(), heard.end(), text) != heard.end();
  }
};

TEST_F(KoorxExecTest, HandlesFreedDuringARunLeaveTheRunItsAdapters) {
  ASSERT_NO_FATAL_FAILURE(chain({"TALK", "B"}));
  NodeLog nodes;
  int notFound = -1;
  JobNodeHandle* talk = handle->functions->jobGetNode(handle, "TALK", &notFound);
  ASSERT_NE(talk, nullptr);
  talk->functions->jobNodeSetStatusCallback(talk, &nodes.status);
  talk->functions->jobNodeSetVariableCallback(talk, &nodes.variable);
  talk->functions->jobNodeSetCheckPointCallback(talk, &nodes.checkPoint);
  t().execSetStateCallback(exec, &states.record);
  ASSERT_EQ(t().execRun(exec, &done.record), 0);
  ASSERT_TRUE(fake.hold.waitArrived());
  talk->functions->jobNodeFree(talk);
  handle->functions->jobFree(handle);
  handle = nullptr;
  job = nullptr;  // the handle held the fixture's reference
  fake.hold.open();
  ASSERT_TRUE(log.waitCompleted());
  EXPECT_EQ(log.completions, std::vector<std::string>{"1:"});
  EXPECT_TRUE(nodes.has("status TALK STEP=late"));
  EXPECT_TRUE(nodes.has("variable TALK OUT=said 211"));
  EXPECT_TRUE(nodes.has("checkpoint TALK"));
}

TEST_F(KoorxExecTest, ACHostThatAsksForEventsHearsThemWithTheirData) {
  ASSERT_NO_FATAL_FAILURE(chain({"EVENT"}));
  struct Heard {
    EventCallbackRecord record{&Heard::call};
    std::mutex mutex;
    std::vector<std::string> events;
    static int call(EventCallbackRecord* r, EventHandle* event) {
      auto* self = reinterpret_cast<Heard*>(r);
      const EventHandleTable& t = *event->functions;
      std::string seen = std::string(t.eventGetName(event)) + " from " + t.eventGetSource(event);
      if (KobCCursor* data = t.eventGetDataCursor(event)) {
        while (data->functions->next(data) == 0) {
          const char* key = nullptr;
          const char* value = nullptr;
          data->functions->getValue(data, 0, &key);
          seen += std::string(" ") + key;
          data->functions->getValue(data, 1, &value);
          seen += std::string("=") + value;
        }
        data->functions->free(data);
      }
      std::lock_guard<std::mutex> lock(self->mutex);
      self->events.push_back(seen);
      return 0;
    }
  } heard;
  t().execSetEventCallback(exec, &heard.record);
  ASSERT_EQ(t().execRun(exec, &done.record), 0);
  ASSERT_TRUE(log.waitCompleted());
  std::lock_guard<std::mutex> lock(heard.mutex);
  EXPECT_EQ(heard.events, std::vector<std::string>{"ping from EVENT K=V"});
}

// A table job variable filled from a host cursor, read back through a work-table cursor.
TEST_F(KoorxExecTest, TablesGoInFromAHostCursorAndComeBackThroughATableCursor) {
  ASSERT_EQ(t().execInitWorkTableManager(exec), 0);

  KobCCursor* host = handle->functions->jobCreateStringCursor(handle);
  ASSERT_NE(host, nullptr);
  const KobCCursorFunctions& h = *host->functions;
  ASSERT_EQ(h.addColumn(host, "A"), 0);
  ASSERT_EQ(h.addColumn(host, "B"), 0);
  for (const char* row : {"1", "2"}) {
    ASSERT_GE(h.addRow(host), 0);
    ASSERT_EQ(h.setValue(host, 0, row), 0);
    ASSERT_EQ(h.setValue(host, 1, "x"), 0);
  }
  ASSERT_EQ(t().execSetJobVariableFromCursor(exec, "TABLE", host), 0) << log.errorsNow().back();
  h.free(host);  // still the host's after the call

  const char* table = nullptr;
  int type = -1;
  int failed = 0;
  ASSERT_EQ(t().execGetJobVariable(exec, "TABLE", &table, &type, &failed), 0);
  EXPECT_EQ(type, 2);  // the engine's inline table
  const std::string name = table;
  KobCCursor* rows = t().execOpenTableCursor(exec, name.c_str());
  ASSERT_NE(rows, nullptr) << log.errorsNow().back();
  const KobCCursorFunctions& r = *rows->functions;
  EXPECT_EQ(r.getColumnCount(rows), 2);
  EXPECT_EQ(r.getRowCount(rows), 2);
  std::vector<std::string> read;
  while (r.next(rows) == 0) {
    const char* a = nullptr;
    const char* b = nullptr;
    r.getValue(rows, 0, &a);
    std::string cell = a;
    r.getValue(rows, 1, &b);
    read.push_back(cell + b);
  }
  EXPECT_EQ(read, (std::vector<std::string>{"1x", "2x"}));
  EXPECT_EQ(r.addRow(rows), 1);  // the reader cannot write
  r.free(rows);

  // A table the manager cannot open leaves no cursor behind.
  const size_t before = log.errorsNow().size();
  EXPECT_EQ(t().execOpenTableCursor(exec, "NO_SUCH_TABLE"), nullptr);
  EXPECT_EQ(log.errorsNow().size(), before + 3);
}

TEST_F(KoorxExecTest, NodeContextsAreAddedAndCheckedThroughNodeHandles) {
  ASSERT_NO_FATAL_FAILURE(chain({"A"}));
  int notFound = -1;
  JobNodeHandle* a = handle->functions->jobGetNode(handle, "A", &notFound);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(t().execCheckNodeNotActive(exec, a), 0);
  ASSERT_EQ(t().execAddNodeContext(exec, a, 1, 0), 0);
  EXPECT_EQ(t().execCheckNodeNotActive(exec, a), -1);
  EXPECT_EQ(log.errorsNow().size(), 3u);
  // The instance the context stands on answers for it.
  ExecNodeHandle* instance = a->functions->jobNodeGetExecNode(a, 0);
  ASSERT_NE(instance, nullptr);
  int has = 7;
  int move = 7;
  EXPECT_EQ(instance->functions->execNodeHasExecContext(instance, &has), 0);
  EXPECT_EQ(has, 0);
  EXPECT_EQ(instance->functions->execNodeGetMoveType(instance, &move), 0);
  EXPECT_EQ(move, 1);
  instance->functions->execNodeFree(instance);
  a->functions->jobNodeFree(a);
  EXPECT_EQ(t().execRemoveAllContexts(exec), 0);
}

}  // namespace
