// The run state in job documents (snapshots): a run stopped at a breakpoint or holding a
// node is written with its state and read back into a new job; documents with bad values
// are refused; the event window, ended runs, sub-job inputs and the snapshot file.
#include "serialization_exec_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <koxml.h>

#include "exec_context.h"
#include "exec_fixture.h"
#include "fake_node_fixture.h"
#include "impl_we_event.h"
#include "impl_we_execnode.h"
#include "scoped_env.h"
#include "serialization.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Read by RecorderNode on the run's thread, so the fixture sets it before the run can start and
// clears it once the run has ended. While it is null a node named HOLD completes like the others.
Gate* holdGate = nullptr;

// Leaves values of every kind behind, then completes; "HOLD" first waits at holdGate.
class RecorderNode final : public FakeNodeBase<RecorderNode> {
 public:
  // The order matters to the tests: variables, status and events are in place before the gate, so
  // a snapshot taken while HOLD stands there already contains them. The last two flags are
  // opposite on OUT and COUNT, so a snapshot that mixed them up would show a difference.
  void execute() override {
    const KobString name = node->getName();
    node->setVariable(KobString("OUT"), KobString("out of ") + name, WE_VAR_STRING, true, false);
    node->setVariable(KobString("COUNT"), KobString("3"), WE_VAR_STRING, false, true);
    // Angle brackets, an ampersand and quotes must be escaped in an XML attribute, so this value
    // comes back changed if writer and reader disagree on escaping.
    node->setStatus(KobString("PHASE"), KobString("<done> & \"quoted\""));
    // Two events for each node that executes, which lets a test tell from the number of events how
    // many nodes got this far.
    for (const char* eventName : {"FIRST", "SECOND"}) {
      WEEventMake* event = node->createEvent(KobString(eventName));
      event->setData(KobString("from"), name);
      event->setData(KobString("note"), KobString("a'b"));
      event->post();
    }
    // The completion comes after the gate, so the instance still counts as running for as long as
    // the test keeps the gate closed.
    if (name.compare("HOLD", true) == 0 && holdGate) holdGate->arriveAndWait();
    node->setCompletion(true, 0);
  }
};

// Everything of a job's run that a snapshot carries, as text. Caller holds the job lock.
std::string describe(WEJobImpl* job) {
  // Built so that the texts of two different jobs can be compared: nodes, instances and contexts
  // appear by name and number, never by address. A field that is not printed here is not compared
  // by expectRoundTrip, so a new piece of run state has to be added here as well as to the reader
  // and writer.
  std::ostringstream out;
  WEExecImpl* exec = job->exec;
  if (!exec) return "no execution";
  out << "exec " << exec->getExecStateValue() << " step " << exec->singleStep << exec->subJobSingleStep << "\n";
  {
    // This lock covers the job variables alone and is dropped before the node locks and the event
    // lock are taken below.
    KoLockGuard lock(exec->execMutex);
    for (size_t i = 0; i < exec->jobVariables.count(); ++i) {
      KobString name;
      const JobVariableValue* value = exec->jobVariables.getAt(i, &name);
      out << "jobvar " << name.str() << "=" << value->value.str() << " type " << value->type << "\n";
    }
  }
  // The root node is put in front by hand because the list is built from two places, job->rootNode
  // and job->nodes. Without it the state of the root's own instances would go uncompared.
  std::vector<WEJobNodeImpl*> nodes{job->rootNode};
  nodes.insert(nodes.end(), job->nodes.begin(), job->nodes.end());
  for (WEJobNodeImpl* node : nodes) {
    for (WEExecNodeImpl* inst : node->execNodes) {
      out << node->name.str() << "(" << inst->instance << ") state " << inst->getState() << " slot "
          << inst->getChildSlotValue() << " error '" << inst->getErrorText().str() << "'\n";
      // Held to the end of this instance's block, since the pointers that getAt returns for
      // variables and inputs are used while the text is built.
      KoLockGuard lock(inst->nodeLock);
      for (size_t i = 0; i < inst->variables.count(); ++i) {
        KobString name;
        const ExecNodeVariable* v = inst->variables.getAt(i, &name);
        out << "  var " << name.str() << "=" << v->value.str() << " type " << v->type << " public " << v->isPublic
            << " metric " << v->isMetric << "\n";
      }
      for (size_t i = 0; i < inst->statusValues.count(); ++i) {
        KobString key;
        const KobString value = inst->statusValues.getAt(i, &key);
        out << "  status " << key.str() << "=" << value.str() << "\n";
      }
      for (size_t i = 0; i < inst->resolvedInputs.count(); ++i) {
        KobString name;
        const ExecNodeInput* input = inst->resolvedInputs.getAt(i, &name);
        out << "  input " << name.str() << "=" << input->value.str() << " type " << input->type << "\n";
      }
    }
  }
  // The list order is part of the text, so contexts that come back in another order count as a
  // difference. A context without an instance prints as \"-(-1)\".
  for (const ExecContext* context : exec->contexts) {
    out << "context on " << (context->execNode ? context->execNode->getName().str() : "-") << "("
        << (context->execNode ? context->execNode->instance : -1) << ") parent ";
    // A context without a parent leaves the place after \"parent\" empty, as happens for the root
    // container's context.
    if (context->parent && context->parent->execNode) {
      out << context->parent->execNode->getName().str() << "(" << context->parent->execNode->instance << ")";
    }
    out << " container " << (context->containerNode ? context->containerNode->getName().str() : "-") << " state "
        << context->state << " move " << context->moveType << "/" << context->childMoveType << "\n";
  }
  // Stays locked until the return, because the event pointers from nextEvent are read inside the
  // loop.
  KoLockGuard lock(exec->eventDispatch.lock);
  int64_t cursor = 0;
  // nextEvent moves the cursor on, and the three empty strings leave the events unfiltered. The
  // printed evid matches after a reload only while the run has at most fifty events: the reader
  // numbers from 0 again, so the events 70 to 119 of a longer run would come back as 0 to 49.
  while (WEEventImpl* event = exec->eventDispatch.nextEvent(cursor, KobString(), KobString(), KobString())) {
    out << "event " << event->evid << " " << event->name.str() << " from " << event->nid.str() << "(" << event->ninst
        << ") " << event->ntype.str();
    for (size_t i = 0; i < event->data.count(); ++i) {
      KobString key;
      out << " " << key.str() << "=" << event->data.getAt(i, &key).str();
    }
    out << "\n";
  }
  return out.str();
}

std::string snapshotOf(WEJobImpl* job) {
  // The last argument, 1, asks for the document with its run state. A failed write is recorded as
  // a test failure but does not stop the caller, which then goes on with whatever the text holds.
  WECallCtx ctx;
  KobString text;
  EXPECT_TRUE(serializeJob(&ctx, job, text, 1)) << ctx.getErrorText().str();
  return text.str();
}

size_t countOf(const std::string& text, const std::string& piece) {
  // The search goes on one character after each hit. Callers keep the blank in \"<event \" and
  // \"<context \", otherwise the enclosing <events> and <contexts> elements would be counted too.
  size_t count = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

std::string document(const std::string& jobAttributes, const std::string& jobBody, const std::string& rest = "") {
  // Attributes and body are pasted in as they are, so a caller must pass text that is already
  // escaped, such as \"bad &amp; sad\". That also allows documents with values the writer would
  // not produce.
  return "<?xml version=\"1.0\"?><korvanedocument class=\"wfjob\" version=\"1\">"
         "<job id=\"J\" newnodecounter=\"0\" errbehavior=\"0\" mapfailbehavior=\"0\" " +
         jobAttributes + ">" + jobBody + "</job>" + rest + "</korvanedocument>";
}

std::string node(const std::string& id, const std::string& type, const std::string& execnodes) {
  // With no instances the <execnodes> element is left out altogether instead of being written
  // empty.
  return "<node id=\"" + id + "\" type=\"" + type +
         "\" errbehavior=\"0\" mapfailbehavior=\"0\" worktype=\"0\" skipexecflag=\"0\" istoplevel=\"1\">" +
         (execnodes.empty() ? "" : "<execnodes>" + execnodes + "</execnodes>") + "</node>";
}

std::string execnode(int id, int state, const std::string& body = "", const std::string& extra = "") {
  // The state and id are not checked, so a test can write an instance numbered -1 or a state of 7.
  // The body goes inside the element, while extra adds attributes such as error to its tag.
  return "<execnode state=\"" + std::to_string(state) + "\" id=\"" + std::to_string(id) + "\" subnodeslot=\"0\" " +
         extra + ">" + body + "</execnode>";
}

// Runs the base fixture's job with RecorderNode nodes and keeps what such a run needs: the gate,
// the completion callback and the extra jobs a test makes. Documents are read in two ways, by load
// through the engine and by read directly, where the error stays in the caller's context. Both
// hand their job to others, which TearDown releases.
class ExecStateTest : public FakeTypeTest {
 protected:
  void SetUp() override {
    // Comes before start, so that no node of this fixture can find the pointer null.
    holdGate = &gate;
    kobGetConfigOptions("")->set("ORX/CANCEL_TIMEOUT", KobString("20"));
    start(&makeNode<RecorderNode>);
  }
  void TearDown() override {
    // The extra jobs go first, while the base fixture's job and engine still exist.
    for (WEJobImpl* other : others) other->release();
    others.clear();
    // Must come before the wait below: a HOLD node still standing at the gate could not finish,
    // and the completion would not be told. Opening the gate when nobody waits there does no harm.
    gate.open();
    // A test that leaves its run standing, at a breakpoint for instance, has it cancelled here.
    // Waiting for the completion matters because the run's threads use gate and complete, which
    // are destroyed with the fixture.
    if (running) {
      WECallCtx ctx;
      exec->cancel(&ctx, false);
      EXPECT_TRUE(complete.waitDone());
    }
    FakeTypeTest::TearDown();
    holdGate = nullptr;
  }

  // Through the engine, as a host loads a snapshot (the run state is restored).
  WEJobImpl* load(const std::string& text) {
    // Returns null when the engine refuses the document; the reason is then in the engine's error
    // text. A loaded job belongs to others, so a test must not release it itself.
    WEJob* loaded = job->engine->loadJobXml(KobString(text), nullptr);
    if (loaded) others.push_back(static_cast<WEJobImpl*>(loaded));
    return static_cast<WEJobImpl*>(loaded);
  }
  // Straight into a new job in mode 2; ctx tells the failure.
  bool read(const std::string& text, WECallCtx& ctx, WEJobImpl** out = nullptr) {
    // The job is recorded before the read, so it is released even when the document is refused.
    // For the same reason out is set on failure too and then points at a job that was not read
    // successfully.
    auto* made = static_cast<WEJobImpl*>(job->engine->createJob());
    others.push_back(made);
    if (out) *out = made;
    return deserializeJob(&ctx, made, KobString(text), 2);
  }
  void startRun() {
    // A failed ASSERT only leaves this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE. The flag is set after run accepted the start; set earlier, it would
    // make TearDown wait for a completion that cannot come.
    WECallCtx ctx;
    ASSERT_TRUE(exec->run(&ctx, &complete)) << ctx.getErrorText().str();
    running = true;
  }
  // Waits until the instance reaches state.
  bool waitState(WEJobNodeImpl* target, int state) {
    // Polls instance 0 of the node and gives up with false after twenty seconds. A node that has
    // no instance yet counts as not there, since instances may appear only once the run goes on.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        JobLockGuard lock(job);
        if (!target->execNodes.empty() && target->execNodes[0]->getState() == state) return true;
      }
      // Sleeps with the job lock released, otherwise the run could not move on to the awaited
      // state.
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  // Writes the run (and describes it) under one hold of the job lock, reads it back through
  // the engine and expects the same run, and the same text when written again.
  void expectRoundTrip() {
    // Text and description have to come from the same moment. If the lock were released between
    // them, a run that moved on could make the two differ without any error in the reader or
    // writer.
    std::string text;
    std::string original;
    {
      JobLockGuard lock(job);
      WECallCtx ctx;
      KobString xml;
      ASSERT_TRUE(exec->getSnapshotXml(&ctx, xml)) << ctx.getErrorText().str();
      text = xml.str();
      original = describe(job);
    }
    WEJobImpl* restored = load(text);
    ASSERT_NE(restored, nullptr) << job->engine->getErrorText().str();
    // Two separate checks: the description shows that the values arrived in the restored objects,
    // and the second writing shows that nothing in the document was dropped or changed on the way.
    EXPECT_EQ(describe(restored), original);
    EXPECT_EQ(snapshotOf(restored), text);
    EXPECT_TRUE(restored->exec->snapshotLoaded);
    // Reached only when the asserts above passed, so a test may use these two only after a call
    // without a fatal failure.
    lastText = text;
    lastRestored = restored;
  }

  Gate gate;
  CompleteCB complete;
  // True from a successful startRun until the test has seen the completion itself; it decides
  // whether TearDown cancels and waits.
  bool running = false;
  // Holds one reference for each job here, given back in TearDown. Pointers to these jobs stay
  // usable until the test ends.
  std::vector<WEJobImpl*> others;
  std::string lastText;
  // Borrowed from others, not a reference of its own.
  WEJobImpl* lastRestored = nullptr;
};

// ---------------------------------------------------------------------------------------
// Whole runs written and read back

TEST_F(ExecStateTest, RunStoppedAtBreakpointComesBackWhole) {
  // The chain is A, B, C with the breakpoint on B. A has finished, B stands there and C has not
  // begun, so one snapshot covers three different stages.
  WEJobNodeImpl* a = addNode("A");
  WEJobNodeImpl* b = addNode("B");
  WEJobNodeImpl* c = addNode("C");
  contain(job->rootNode, a);
  link(a, b);
  link(b, c);
  b->breakpointFlags = 0x1;
  ASSERT_NO_FATAL_FAILURE(startRun());
  ASSERT_TRUE(waitState(b, WE_NODE_BREAKPOINT));
  {
    // Set while the run stands at B. The angle brackets in the job variable test escaping, and the
    // single-step call turns on only the flag for sub-jobs, which must come back apart from the
    // other one.
    JobLockGuard lock(job);
    WECallCtx ctx;
    ASSERT_TRUE(exec->setJobVariableImpl(&ctx, KobString("JV"), KobString("job <value>"), WE_VAR_STRING, false, true));
    exec->setSingleStepModeImpl(false, true);
  }
  ASSERT_NO_FATAL_FAILURE(expectRoundTrip());

  const std::string text = lastText;
  // Lets a developer look at the document; setting the variable does not change what is tested.
  if (envValue("KOWF_SHOW_SNAPSHOT")) std::cout << text << "\n";
  EXPECT_THAT(text, HasSubstr("execstate=\"1\""));
  EXPECT_THAT(text, HasSubstr("execsubjobsinglestepmode=\"1\""));
  // Both are from A. B stopped before its execute was called, otherwise there would be four.
  EXPECT_EQ(countOf(text, "<event "), 2u);
  EXPECT_EQ(countOf(text, "<context "), 2u);  // the root container's and the stopped one
  WEJobImpl* restored = lastRestored;
  WEJobNodeImpl* restoredB = restored->nodeIndex.at(KobString("B"));
  ASSERT_EQ(restoredB->execNodes.size(), 1u);
  EXPECT_EQ(restoredB->execNodes[0]->getState(), WE_NODE_BREAKPOINT);
  ASSERT_NE(restoredB->execNodes[0]->context, nullptr);
  EXPECT_EQ(restoredB->execNodes[0]->context->state, WE_CONTEXT_STOPPED);
  // The parent must lead to the restored job's own root instance. Comparing pointers shows that
  // the contexts were linked again within the new job.
  EXPECT_EQ(restoredB->execNodes[0]->context->parent->execNode, restored->rootNode->execNodes.at(0));

  // The definition alone carries nothing of the run.
  WECallCtx ctx;
  KobString plain;
  ASSERT_TRUE(job->getXml(&ctx, plain));
  // The leading blank in \" exec\" finds attributes such as execstate, and \"<exec\" finds
  // elements such as <execnodes>.
  for (const char* piece : {" exec", "<exec", "<contexts", "<events"}) {
    EXPECT_THAT(plain.str(), ::testing::Not(HasSubstr(piece)));
  }
}

TEST_F(ExecStateTest, RunHoldingANodeComesBackWithTheNodeRunning) {
  // Here the snapshot is taken while the node's execute is still under way on another thread, not
  // at a stop between nodes.
  WEJobNodeImpl* hold = addNode("HOLD");
  contain(job->rootNode, hold);
  ASSERT_NO_FATAL_FAILURE(startRun());
  ASSERT_TRUE(gate.waitArrived());
  ASSERT_NO_FATAL_FAILURE(expectRoundTrip());
  WEJobNodeImpl* restored = lastRestored->nodeIndex.at(KobString("HOLD"));
  EXPECT_EQ(restored->execNodes.at(0)->getState(), WE_NODE_RUNNING);
  EXPECT_EQ(instanceVar(restored->execNodes.at(0), "OUT"), "out of HOLD");
  // The original run must still be able to finish normally after it was written. Clearing running
  // afterwards keeps TearDown from cancelling a run that has already completed.
  gate.open();
  ASSERT_TRUE(complete.waitDone());
  running = false;
  EXPECT_TRUE(complete.success()) << complete.message().str();
}

// A run that ended: only what finished comes back, and the execution is not a loaded one.
TEST_F(ExecStateTest, EndedRunRestoresOnlyFinishedInstances) {
  // The same two instances are read under both run states, so the difference in the outcome comes
  // from execstate alone.
  const std::string nodes = node("A", "X", execnode(0, WE_NODE_RUNNING) + execnode(1, WE_NODE_COMPLETED));
  for (int saved : {WE_EXEC_COMPLETED, WE_EXEC_RUNNING}) {
    SCOPED_TRACE(saved);
    WEJobImpl* restored = load(document("execstate=\"" + std::to_string(saved) + "\"", nodes));
    ASSERT_NE(restored, nullptr) << job->engine->getErrorText().str();
    WEJobNodeImpl* a = restored->nodeIndex.at(KobString("A"));
    // Both instances exist in either case. For the ended run, instance 0 keeps its place but comes
    // back idle instead of running, so the numbering of instance 1 does not shift.
    ASSERT_EQ(a->execNodes.size(), 2u);
    EXPECT_EQ(a->execNodes[0]->getState(), saved == WE_EXEC_RUNNING ? WE_NODE_RUNNING : WE_NODE_IDLE);
    EXPECT_EQ(a->execNodes[1]->getState(), WE_NODE_COMPLETED);
    EXPECT_EQ(restored->exec->getExecStateValue(), saved);
    EXPECT_EQ(restored->exec->snapshotLoaded, saved == WE_EXEC_RUNNING);
  }
}

// What a hand-made document holds comes back as written: a failed instance keeps its
// error (and writes it again), absent "public" and "metric" read as false, a context on a
// completed instance leaves the instance completed, "__TLF" names the root node.
TEST_F(ExecStateTest, RestoredValuesKeepTheirMeaning) {
  const std::string text = document(
      "execstate=\"4\" execstateerror=\"it broke\"",
      "<exec__tlf execnodecount=\"1\"><execnodes>" + execnode(0, WE_NODE_RUNNING) + "</execnodes></exec__tlf>" +
          node("A", "X",
               execnode(0, WE_NODE_FAILED,
                        "<statusmessages/><inputs><input name=\"IN\" value=\"1\" type=\"STRING\"/></inputs>"
                        "<variables><variable name=\"V\" value=\"x\" type=\"STRING\"/></variables>",
                        "error=\"bad &amp; sad\"") +
                   execnode(1, WE_NODE_COMPLETED)) +
          "<contexts><context nodeid=\"__TLF\" nodeinstanceid=\"0\" state=\"1\" movetype=\"0\" childmovetype=\"1\"/>"
          "<context nodeid=\"A\" nodeinstanceid=\"1\" parentnodeid=\"__TLF\" parentnodeinstanceid=\"0\" state=\"1\" "
          "movetype=\"1\" childmovetype=\"0\"/></contexts>");
  // The root's running instance is not restored for an ended run: the contexts need it.
  WECallCtx ctx;
  EXPECT_FALSE(read(text, ctx));
  EXPECT_EQ(messageNumber(ctx.getErrorText()), 1420) << ctx.getErrorText().str();

  // Changes the root's instance from running (2) to completed (4), so it is restored although the
  // run ended, and the contexts find it. Instance 0 of A has the same id but is written as failed,
  // so the pattern leaves it alone.
  const std::string withRoot = std::regex_replace(text, std::regex("state=\"2\" id=\"0\""), "state=\"4\" id=\"0\"");
  WEJobImpl* restored = load(withRoot);
  ASSERT_NE(restored, nullptr) << job->engine->getErrorText().str();
  WEExecImpl* exec2 = restored->exec;
  EXPECT_EQ(exec2->getExecStateValue(), WE_EXEC_FAILED);
  EXPECT_EQ(exec2->getLastErrorText(), "it broke");
  WEJobNodeImpl* a = restored->nodeIndex.at(KobString("A"));
  ASSERT_EQ(a->execNodes.size(), 2u);
  EXPECT_EQ(a->execNodes[0]->getState(), WE_NODE_FAILED);
  EXPECT_EQ(a->execNodes[0]->getErrorText(), "bad & sad");
  {
    KoLockGuard lock(a->execNodes[0]->nodeLock);
    const ExecNodeVariable* v = a->execNodes[0]->variables.find(KobString("V"));
    ASSERT_NE(v, nullptr);
    EXPECT_FALSE(v->isPublic);
    EXPECT_FALSE(v->isMetric);
  }
  EXPECT_EQ(a->execNodes[1]->getState(), WE_NODE_COMPLETED);
  ASSERT_EQ(exec2->contexts.size(), 2u);
  EXPECT_EQ(exec2->contexts[0]->execNode, restored->rootNode->execNodes.at(0));
  EXPECT_EQ(exec2->contexts[1]->execNode, a->execNodes[1]);
  EXPECT_EQ(exec2->contexts[1]->parent, exec2->contexts[0]);
  // The document has no attribute for the container; the restored context gets the instance of its
  // parent context.
  EXPECT_EQ(exec2->contexts[1]->containerNode, restored->rootNode->execNodes.at(0));
  EXPECT_EQ(exec2->contexts[1]->state, WE_CONTEXT_ACTIVE);
  // The two contexts carry opposite values, movetype 1 on one and childmovetype 1 on the other, so
  // a reader that swapped the attributes would fail here.
  EXPECT_EQ(exec2->contexts[1]->moveType, WE_MOVE_SINGLE_STEP);
  EXPECT_EQ(exec2->contexts[0]->childMoveType, WE_MOVE_SINGLE_STEP);

  const std::string again = snapshotOf(restored);
  EXPECT_THAT(again, HasSubstr("execstateerror=\"it broke\""));
  EXPECT_THAT(again, HasSubstr("error=\"bad &amp; sad\""));
  // The hand-made document left this attribute out, while the writer spells it out. That is why
  // the comparison below starts from the written text and not from the original.
  EXPECT_THAT(again, HasSubstr("public=\"FALSE\""));
  // Written, read and written again: the same text.
  WEJobImpl* second = load(again);
  ASSERT_NE(second, nullptr) << job->engine->getErrorText().str();
  EXPECT_EQ(snapshotOf(second), again);
}

// ---------------------------------------------------------------------------------------
// Events

TEST_F(ExecStateTest, OnlyTheLastFiftyEventsAreWrittenAndComeBackInOrder) {
  // Here first is the index of the oldest event still written: 120 posted less the window of 50
  // gives 70, while 30 or 0 events fit whole and start at 0.
  struct Case {
    int posted;
    int first;
  };
  for (const Case& c : {Case{120, 70}, Case{30, 0}, Case{0, 0}}) {
    SCOPED_TRACE(c.posted);
    WEJobImpl* source = static_cast<WEJobImpl*>(job->engine->createJob());
    others.push_back(source);
    WECallCtx ctx;
    // Asking for the execution is enough to post events; this job is never run.
    auto* sourceExec = static_cast<WEExecImpl*>(source->getExec(&ctx));
    ASSERT_NE(sourceExec, nullptr) << ctx.getErrorText().str();
    for (int i = 0; i < c.posted; ++i) {
      // Source instances go round 0, 1, 2, so a reader that took the index for the instance would
      // be noticed.
      WEEventMake* event =
          sourceExec->createEvent(&ctx, KobString("E" + std::to_string(i)), KobString("N"), i % 3, KobString("T"));
      ASSERT_NE(event, nullptr);
      event->setData(KobString("i"), KobString(std::to_string(i)));
      event->post();
    }
    const std::string text = snapshotOf(source);
    // endidx is one past the last event written: with 120 posted it is 120, while the last <event>
    // has index 119.
    EXPECT_THAT(text, HasSubstr("<events startidx=\"" + std::to_string(c.first) + "\" endidx=\"" +
                                std::to_string(c.posted) + "\""));
    EXPECT_EQ(countOf(text, "<event "), static_cast<size_t>(c.posted - c.first));
    if (c.posted > 0) {
      EXPECT_THAT(text, HasSubstr("<event index=\"" + std::to_string(c.first) + "\" name=\"E" +
                                  std::to_string(c.first) + "\""));
      EXPECT_THAT(text, HasSubstr("<event index=\"" + std::to_string(c.posted - 1) + "\""));
    }

    WEJobImpl* restored = load(text);
    ASSERT_NE(restored, nullptr) << job->engine->getErrorText().str();
    EventDispatch& store = restored->exec->eventDispatch;
    // Held across the whole loop, because each event is examined through a pointer into the store.
    KoLockGuard lock(store.lock);
    int64_t cursor = 0;
    int expected = c.first;
    while (WEEventImpl* event = store.nextEvent(cursor, KobString(), KobString(), KobString())) {
      // For 120 posted, the event written with index 70 has evid 0 here, but its name, instance
      // and data still say 70.
      EXPECT_EQ(event->evid, expected - c.first);  // numbered afresh, in document order
      EXPECT_EQ(event->name, KobString("E" + std::to_string(expected)));
      EXPECT_EQ(event->ninst, expected % 3);
      const KobString* data = event->data.find(KobString("i"));
      ASSERT_NE(data, nullptr);
      EXPECT_EQ(*data, KobString(std::to_string(expected)));
      ++expected;
    }
    // Catches events missing at the end, which the checks inside the loop cannot see. With nothing
    // posted the loop does not run and 0 equals 0.
    EXPECT_EQ(expected, c.posted);
  }
}

// ---------------------------------------------------------------------------------------
// Documents the reader refuses

TEST_F(ExecStateTest, BadValuesFailTheReadWithAClearText) {
  // A valid running root instance stands in the documents built by withNode, so that a refusal
  // comes from the value under test and not from a missing root.
  const std::string root = "<exec__tlf><execnodes>" + execnode(0, WE_NODE_RUNNING) + "</execnodes></exec__tlf>";
  const std::string running = "execstate=\"1\"";
  auto withNode = [&](const std::string& execnodes, const std::string& contexts = "") {
    return document(running, root + node("A", "X", execnodes) + contexts);
  };
  auto context = [](const std::string& attributes) { return "<contexts><context " + attributes + "/></contexts>"; };
  struct Case {
    std::string text;
    std::string error;  // a piece of the text, or a message number
  };
  // Apart from single bad values, some entries are well formed but do not fit together: a context
  // on an unknown node or instance, two contexts on one instance, an input naming a resource the
  // document lacks. With the parent \"__TLF\" the root instance exists but has no context, and
  // that is what is refused.
  const std::vector<Case> cases = {
      {document("execstate=\"9\"", ""), "Invalid 'execstate' value '9'"},
      {document("execstate=\"running\"", ""), "Invalid 'execstate' value 'running'"},
      {withNode(execnode(-1, WE_NODE_COMPLETED)), "Invalid 'id' value '-1'"},
      {withNode(execnode(2000000000, WE_NODE_COMPLETED)), "Invalid 'id' value '2000000000'"},
      {withNode(execnode(1, WE_NODE_COMPLETED)), "Invalid 'id' value '1'"},  // one instance written
      {withNode(execnode(0, 7)), "Invalid 'state' value '7'"},
      {withNode(execnode(0, WE_NODE_SKIPPED)), "Invalid 'state' value '5'"},
      {withNode("<execnode state=\"4\"/>"), "has no \"id\""},
      {withNode(execnode(0, 4), context("nodeid=\"A\" nodeinstanceid=\"-3\"")), "Invalid 'nodeinstanceid' value '-3'"},
      {withNode(execnode(0, 4), context("nodeid=\"A\" nodeinstanceid=\"0\" state=\"3\"")), "Invalid 'state' value '3'"},
      {withNode(execnode(0, 4), context("nodeid=\"A\" nodeinstanceid=\"0\" movetype=\"-1\"")),
       "Invalid 'movetype' value '-1'"},
      {withNode(execnode(0, 4), context("nodeid=\"A\" nodeinstanceid=\"0\" childmovetype=\"3\"")),
       "Invalid 'childmovetype' value '3'"},
      {withNode(execnode(0, 4), context("nodeid=\"nowhere\" nodeinstanceid=\"0\"")), "1625"},
      {withNode(execnode(0, 4), context("nodeid=\"A\" nodeinstanceid=\"4\"")), "1420"},
      {withNode(execnode(0, 4), context("nodeid=\"A\" nodeinstanceid=\"0\" parentnodeid=\"__TLF\" "
                                        "parentnodeinstanceid=\"0\"")),
       jobdoc::kTextNoParentContext},
      {withNode(execnode(0, 4),
                "<contexts><context nodeid=\"A\" nodeinstanceid=\"0\"/>"
                "<context nodeid=\"A\" nodeinstanceid=\"0\"/></contexts>"),
       "already exists"},
      {document(running, node("S", "JOB",
                              execnode(0, 2,
                                       "<inputs><input name=\"FILENAME\" value=\"r9\" "
                                       "type=\"RESOURCE\"/></inputs>"))),
       "Resource ID (r9) missing"},
      {document(running, "<events><event name=\"E\" sourceinstance=\"x\"/></events>"),
       "Invalid 'sourceinstance' value 'x'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WECallCtx ctx;
    EXPECT_FALSE(read(c.text, ctx));
    const KobString error = ctx.getErrorText();
    // An expectation that begins with a digit is taken as a message number and compared exactly;
    // anything else is searched for in the text. An expected piece of text must therefore not
    // begin with a digit.
    if (std::isdigit(static_cast<unsigned char>(c.error[0]))) {
      EXPECT_EQ(messageNumber(error), std::stoi(c.error)) << error.str();
    } else {
      EXPECT_THAT(error.str(), HasSubstr(c.error));
    }
    // The same document must also be refused on the way a host takes, where the engine returns no
    // job at all.
    EXPECT_EQ(load(c.text), nullptr);
  }
}

// ---------------------------------------------------------------------------------------
// Sub-jobs of JOB nodes

TEST_F(ExecStateTest, JobNodeInputsCarryTheRunningSubJob) {
  WEJobNodeImpl* sub = addNode("S", "JOB");
  contain(job->rootNode, sub);
  WEJobImpl* child = static_cast<WEJobImpl*>(job->engine->createJob());
  others.push_back(child);
  {
    JobLockGuard lock(job);
    WECallCtx ctx;
    // Makes instances 0 and 1. Both get the same file name and are set running, so what the
    // snapshot writes for each depends only on whether a sub-job is registered for it.
    ASSERT_TRUE(sub->ensureExecNodes(exec, &ctx, 2)) << ctx.getErrorText().str();
    for (WEExecNodeImpl* inst : sub->execNodes) {
      inst->addInput(KobString("FILENAME"), WE_VAR_STRING, KobString("/jobs/child.xml"));
      inst->setExecState(WE_NODE_RUNNING, KobString(""));
    }
    KobString stored;
    ASSERT_TRUE(child->setId(&ctx, stored, KobString("CHILD")));
    ASSERT_NE(child->ensureExec(&ctx), nullptr);
    // A run going on: its running instances are restored.
    exec->setExecState(WE_EXEC_RUNNING, nullptr, &ctx);
  }
  // Taken before the write and compared after it, to show that writing the sub-job gives back each
  // reference it takes.
  const int refs = child->getRefCount();
  // Sub-jobs are found by node and instance, so this key means instance 1 of node S.
  const KobString key("<S><1>");
  {
    KoLockGuard lock(job->subJobLock);
    // Entered as not owned, since others already holds the reference to the child.
    job->subJobs[key] = WEJobImpl::SubJobEntry{child, false};
  }
  const std::string text = snapshotOf(job);
  {
    // Removed as soon as the text is written: TearDown releases the child before the base
    // fixture's job, which would otherwise keep a pointer to it.
    KoLockGuard lock(job->subJobLock);
    job->subJobs.erase(key);
  }
  // Instance 0 runs no sub-job: an empty file name. Instance 1 names the resource that holds
  // the sub-job's own snapshot, which the job no longer holds after the write.
  EXPECT_THAT(text, HasSubstr("<input name=\"FILENAME\" value=\"\" type=\"STRING\"/>"));
  std::smatch match;
  ASSERT_TRUE(
      std::regex_search(text, match, std::regex("<input name=\"FILENAME\" value=\"([^\"]+)\" type=\"RESOURCE\"/>")));
  // The id is given during the write and not known beforehand, so it is taken from the input and
  // then looked for in the resource element, to show that the two belong together.
  const std::string id = match[1];
  EXPECT_THAT(text, HasSubstr("<WORKFLOW id=\"" + id + "\"><korvanedocument"));
  EXPECT_THAT(text, HasSubstr("<job id=\"CHILD\""));
  EXPECT_EQ(job->resources.count(), 0u);
  EXPECT_EQ(child->getRefCount(), refs);

  // Read back, the sub-job is registered for instance 1, owned by the job read, and shares
  // its work tables.
  WECallCtx ctx;
  WEJobImpl* withSub = nullptr;
  ASSERT_TRUE(read(text, ctx, &withSub)) << ctx.getErrorText().str();
  {
    KoLockGuard lock(withSub->subJobLock);
    // Just one entry: instance 0 came back with an empty file name and gets no sub-job.
    ASSERT_EQ(withSub->subJobs.size(), 1u);
    const auto& entry = withSub->subJobs.begin()->second;
    EXPECT_EQ(withSub->subJobs.begin()->first, key);
    EXPECT_TRUE(entry.owned);
    KobString subId;
    ASSERT_TRUE(entry.job->getId(&ctx, subId));
    EXPECT_EQ(subId, "CHILD");
    // The run name is put together from the parent job's id, the node and the instance number,
    // here S and 1.
    EXPECT_EQ(entry.job->getRunName().str(), "[ROOT][" + withSub->id.str() + "_S_1]");
    KobString parentKey, subKey;
    withSub->exec->workTableManager->getKey(parentKey);
    entry.job->exec->workTableManager->getKey(subKey);
    EXPECT_EQ(subKey, parentKey);
  }
  // Without a running sub-job the instances come back with their empty file names.
  const std::string idle = std::regex_replace(text, std::regex("<WORKFLOW.*</WORKFLOW>"), "");
  // Turns value=\"<id>\" type=\"RESOURCE\" into value=\"\" type=\"STRING\". With the reference
  // left in, the document would be refused for its missing resource.
  WEJobImpl* restored = load(std::regex_replace(idle, std::regex(id + "\" type=\"RESOURCE"), "\" type=\"STRING"));
  ASSERT_NE(restored, nullptr) << job->engine->getErrorText().str();
  EXPECT_EQ(restored->nodeIndex.at(KobString("S"))->execNodes.size(), 2u);
  EXPECT_TRUE(restored->subJobs.empty());

  // A sub-job whose snapshot fails fails the write, and the resource already made for the
  // other instance's sub-job goes again.
  WEJobImpl* broken = static_cast<WEJobImpl*>(job->engine->createJob());
  others.push_back(broken);
  // Content that is not XML under a FILE resource is what makes this job's own snapshot fail.
  WEResource* resource = broken->addResource(&ctx, KobString("FILE"), KobString("r"));
  ASSERT_NE(resource, nullptr);
  ASSERT_TRUE(resource->setContent(&ctx, KobString("not xml")));
  {
    KoLockGuard lock(job->subJobLock);
    // The order is what matters: the healthy child sits on instance 0 and the failing job on
    // instance 1, so a resource has already been made when the failure comes and has to be taken
    // back.
    job->subJobs[KobString("<S><0>")] = WEJobImpl::SubJobEntry{child, false};
    job->subJobs[KobString("<S><1>")] = WEJobImpl::SubJobEntry{broken, false};
  }
  WECallCtx failed;
  // Filled beforehand to show that a failed write leaves the caller's text as it was.
  KobString out("untouched");
  EXPECT_FALSE(serializeJob(&failed, job, out, 1));
  EXPECT_FALSE(failed.getErrorText().isEmpty());
  EXPECT_EQ(out, "untouched");
  EXPECT_EQ(job->resources.count(), 0u);
  {
    KoLockGuard lock(job->subJobLock);
    // Neither entry is owned, and both jobs are released by TearDown, so the pointers must not
    // stay behind.
    job->subJobs.clear();
  }
  JobLockGuard lock(job);
  // The running state was set by hand with no run behind it, so it is put back to idle before the
  // fixture is taken down.
  exec->setExecState(WE_EXEC_IDLE, nullptr, &ctx);
}

// The run lists come back with the contexts: running containers with the context on each,
// waiting event sinks; an idle sink and a completed container are in neither.
TEST_F(ExecStateTest, RunningContainersAndWaitingSinksComeBackWithTheirContexts) {
  // An empty parent leaves out both parent attributes, as the root's context needs; naming a
  // parent that has no context would make the reader refuse the document.
  const auto contextOn = [](const std::string& node, const std::string& parent) {
    return "<context nodeid=\"" + node + "\" nodeinstanceid=\"0\"" +
           (parent.empty() ? "" : " parentnodeid=\"" + parent + "\" parentnodeinstanceid=\"0\"") +
           " state=\"1\" movetype=\"0\" childmovetype=\"0\"/>";
  };
  // All five instances have a context, so having one is not what decides. F and E are running,
  // while IDLE and DONE differ from them only in state.
  const std::string text = document(
      "execstate=\"1\"",
      "<exec__tlf execnodecount=\"1\"><execnodes>" + execnode(0, WE_NODE_RUNNING) + "</execnodes></exec__tlf>" +
          node("F", "FORK", execnode(0, WE_NODE_RUNNING)) + node("E", "EVENTSINK", execnode(0, WE_NODE_RUNNING)) +
          node("IDLE", "EVENTSINK", execnode(0, WE_NODE_IDLE)) + node("DONE", "FORK", execnode(0, WE_NODE_COMPLETED)) +
          "<contexts>" + contextOn("__TLF", "") + contextOn("F", "__TLF") + contextOn("E", "__TLF") +
          contextOn("IDLE", "__TLF") + contextOn("DONE", "__TLF") + "</contexts>");
  WECallCtx ctx;
  WEJobImpl* made = nullptr;
  ASSERT_TRUE(read(text, ctx, &made)) << ctx.getErrorText().str();
  WEExecImpl* restored = made->exec;
  // The root is reached through rootNode and not by its \"__TLF\" name in nodeIndex; the leading
  // underscore is enough to tell it from the other names used here.
  const auto first = [&](const char* name) {
    return name[0] == '_' ? made->rootNode->execNodes.at(0) : made->nodeIndex.at(KobString(name))->execNodes.at(0);
  };
  // The root and F. DONE is a container too but has completed, and E is running but is a sink.
  ASSERT_EQ(restored->runningContainers.size(), 2u);
  for (const char* name : {"__TLF", "F"}) {
    auto it = restored->runningContainers.find(first(name));
    ASSERT_NE(it, restored->runningContainers.end()) << name;
    // The map must hold the very context the instance itself points to, not a second one.
    EXPECT_EQ(it->second, first(name)->context) << name;
  }
  EXPECT_EQ(restored->waitingEventSinks, std::vector<WEExecNodeImpl*>{first("E")});
}

// ---------------------------------------------------------------------------------------
// The snapshot file

TEST_F(ExecStateTest, SnapshotFileReadsBackAsTheSnapshotText) {
  WEJobNodeImpl* hold = addNode("HOLD");
  contain(job->rootNode, hold);
  ASSERT_NO_FATAL_FAILURE(startRun());
  // With HOLD at the gate the run stands still, so file and text can be compared.
  ASSERT_TRUE(gate.waitArrived());
  const std::string path = (folder / "snapshot.xml").string();
  WECallCtx ctx;
  KobString text;
  {
    // One hold of the lock covers both writings, so they describe the same moment of the run.
    JobLockGuard lock(job);
    ASSERT_TRUE(exec->saveSnapshotFile(&ctx, KobString(path))) << ctx.getErrorText().str();
    ASSERT_TRUE(exec->getSnapshotXml(&ctx, text)) << ctx.getErrorText().str();
  }
  WEJobImpl* fromFile = load(readFile(path));
  ASSERT_NE(fromFile, nullptr) << job->engine->getErrorText().str();
  // The file is loaded and written again before the comparison, so this shows that it carries the
  // same run, not that its bytes equal the text.
  EXPECT_EQ(snapshotOf(fromFile), text.str());

  WECallCtx bad;
  // The missing folders are not created; the save fails and leaves an error text. The run is still
  // held at this point, and TearDown opens the gate and ends it.
  EXPECT_FALSE(exec->saveSnapshotFile(&bad, KobString((folder / "no" / "such" / "dir" / "s.xml").string())));
  EXPECT_FALSE(bad.getErrorText().isEmpty());
}

}  // namespace
