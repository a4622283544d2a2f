// The node kinds the engine runs itself, driven directly on execution nodes: job-variable
// nodes, containers and their contexts, event sinks in the sink service, terminate, and
// the reset of a node's instances.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <kowf/we_jobvars.h>

#include "exec_fixture.h"
#include "test_support.h"

namespace {

// Starts the engine's own node kinds by calling startEngineKind directly on a node instance, with
// no scheduler running, and checks the node's state, error text, variables and the contexts made
// for it. A test adds nodes, gets an instance through instance or contextOn, gives it inputs and
// then starts it, since the inputs are read at the start. Variable and terminate nodes run with a
// null context, while containers and sinks need one because branches hang below it. Bad input
// shows as a failed node although the start call returns true, whereas a branch instance held by
// another flow makes the call itself return false.
class KindsTest : public RunThreadTest {
 protected:
  WEExecNodeImpl* instance(WEJobNodeImpl* node, int number = 0) {
    WECallCtx ctx;
    // The call takes a count, not an index: asking for instance 1 means that two must exist, so
    // instance 0 is made along with it.
    EXPECT_TRUE(node->ensureExecNodes(exec, &ctx, number + 1)) << ctx.getErrorText().str();
    return node->execNodes.at(static_cast<size_t>(number));
  }
  void define(const char* name, int type = WE_VAR_STRING) {
    WECallCtx ctx;
    WEJobVariableDefinition* definition = job->addVariableDefinition(&ctx, KobString(name));
    ASSERT_NE(definition, nullptr) << ctx.getErrorText().str();
    ASSERT_TRUE(definition->setType(&ctx, type));
  }
  void setJobVar(const char* name, const char* value) {
    WECallCtx ctx;
    ASSERT_TRUE(exec->setJobVariableImpl(&ctx, KobString(name), KobString(value), 0, false, true));
  }
  std::string jobVar(const char* name) {
    KobString value;
    int type = 0;
    // The marker keeps a missing variable apart from one that holds empty text.
    if (!exec->getJobVariableImpl(nullptr, KobString(name), value, &type, true)) return "<none>";
    return value.str();
  }
  // makeTextTable in the execution's manager, which must be there.
  std::string makeTable(const std::vector<std::string>& columns, const std::vector<std::vector<std::string>>& rows) {
    KoWorkTableManager* manager = exec->workTableManager;
    EXPECT_NE(manager, nullptr);
    // EXPECT records the failure but does not leave the helper, so the null manager needs a test
    // of its own before it is used.
    if (!manager) return "";
    return makeTextTable(manager, columns, rows);
  }
  std::vector<std::string> readTable(const std::string& reference) {
    return readTextTable(exec->workTableManager, reference);
  }
};

// ---- JOBVARIABLE

TEST_F(KindsTest, JobVariableOperations) {
  define("COUNT");
  // Defined, but as a table: the ASSIGN case on it gets the same 1602 as a name that has no
  // definition.
  define("TABLEVAR", WE_VAR_TABLE);
  struct Case {
    const char* name;  // NAME input; null: not set
    const char* operation;
    const char* parameter;  // null: not set
    const char* before;     // the job variable's value first; null: none
    bool success;
    const char* value;  // VALUE, and the job variable after, on success
    int message;        // on failure
  };
  // ADD and SUB work on 64-bit integers and wrap around: 9223372036854775807 plus 1 gives
  // -9223372036854775808, and the SUB case goes back the other way. Text that is no number fails
  // with 1604, whether it is the parameter or the present value. ASSIGN takes any text here, and
  // NOOP ignores its parameter and reports the present 10.
  const Case cases[] = {
      {"COUNT", "ADD", "5", "10", true, "15", 0},
      {"COUNT", "SUB", "3", "10", true, "7", 0},
      {"COUNT", "ADD", "4", nullptr, true, "4", 0},  // no value counts as 0
      {"COUNT", "ADD", "1", "9223372036854775807", true, "-9223372036854775808", 0},
      {"COUNT", "SUB", "1", "-9223372036854775808", true, "9223372036854775807", 0},
      {"COUNT", "ASSIGN", "hello", "10", true, "hello", 0},
      {"COUNT", "NOOP", "ignored", "10", true, "10", 0},
      {"COUNT", "SUB", "x", "10", false, nullptr, 1604},
      {"COUNT", "ADD", "1", "ten", false, nullptr, 1604},
      {"COUNT", "MUL", "2", "10", false, nullptr, 1603},
      {"COUNT", "add", "2", "10", false, nullptr, 1603},  // operations are exact
      {"UNDEFINED", "ASSIGN", "1", nullptr, false, nullptr, 1602},
      {"TABLEVAR", "ASSIGN", "1", nullptr, false, nullptr, 1602},
      {nullptr, "ASSIGN", "1", nullptr, false, nullptr, 1586},
      {"", "ASSIGN", "1", nullptr, false, nullptr, 1586},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(index);
    WECallCtx ctx;
    // The cases share COUNT, so the value of the one before must go; the case without a value
    // expects 0 plus 4, not a leftover plus 4.
    exec->removeJobVariableImpl(&ctx, KobString("COUNT"), true);
    if (c.before) setJobVar("COUNT", c.before);
    // A new node per case (JV0, JV1 and so on) keeps inputs and VALUE of one case out of the next.
    WEExecNodeImpl* node = instance(addNode("JOBVARIABLE", ("JV" + std::to_string(index++)).c_str()));
    // A null name leaves the input out altogether, while an empty one is added as empty text; both
    // end in 1586.
    if (c.name) node->addInput(KobString("NAME"), 0, KobString(c.name));
    node->addInput(KobString("OPERATION"), 0, KobString(c.operation));
    if (c.parameter) node->addInput(KobString("PARAMETER"), 0, KobString(c.parameter));

    // True for the failing cases as well: a bad input is the node's failure, kept in its state and
    // error text, and does not fail the call.
    EXPECT_TRUE(exec->startEngineKind(&ctx, node, nullptr)) << ctx.getErrorText().str();
    if (c.success) {
      EXPECT_EQ(node->getState(), WE_NODE_COMPLETED);
      EXPECT_EQ(instanceVar(node, "VALUE"), c.value);
      EXPECT_EQ(jobVar("COUNT"), c.value);
      EXPECT_EQ(node->getChildSlotValue(), 0);
    } else {
      EXPECT_EQ(node->getState(), WE_NODE_FAILED);
      EXPECT_EQ(messageNumber(node->getErrorText()), c.message) << node->getErrorText().str();
      // A failed operation leaves no trace: the node has no VALUE, and COUNT keeps what it had,
      // such as "ten" in the case where that is the bad operand.
      EXPECT_EQ(instanceVar(node, "VALUE"), "<null>");
      EXPECT_EQ(jobVar("COUNT"), c.before ? c.before : "<none>");
    }
  }
}

// ---- JOBVARIABLEMULTI

TEST_F(KindsTest, JobVariableMultiAppliesRowsInOrderAndReportsThem) {
  define("A");
  define("B");
  setJobVar("A", "10");
  // Each row works on what the rows before it left: A goes from 10 to 15 and then to 14, and the
  // NOOP on B reads the x assigned two rows earlier.
  const std::string source =
      makeTable({"NAME", "OPERATION", "PARAMETER"},
                {{"A", "ADD", "5"}, {"B", "ASSIGN", "x"}, {"A", "SUB", "1"}, {"B", "NOOP", "zzz"}});
  WEExecNodeImpl* node = instance(addNode("JOBVARIABLEMULTI", "MULTI"));
  node->addInput(KobString("VARIABLES"), 1, KobString(source));
  WECallCtx ctx;
  ASSERT_TRUE(exec->startEngineKind(&ctx, node, nullptr));
  ASSERT_EQ(node->getState(), WE_NODE_COMPLETED) << node->getErrorText().str();
  EXPECT_EQ(jobVar("A"), "14");
  EXPECT_EQ(jobVar("B"), "x");
  int type = -1;
  bool isPublic = false;
  // VALUES names a table with the source columns plus VALUE, which holds the result as of that
  // row, so A appears with 15 and again with 14. The NOOP row comes back with an empty PARAMETER
  // instead of zzz.
  const KobString values = node->getVariable(KobString("VALUES"), &type, &isPublic);
  EXPECT_EQ(type, WE_VAR_TABLE);
  EXPECT_EQ(readTable(values.str()), (std::vector<std::string>{"NAME|OPERATION|PARAMETER|VALUE", "A|ADD|5|15",
                                                               "B|ASSIGN|x|x", "A|SUB|1|14", "B|NOOP||x"}));
}

TEST_F(KindsTest, JobVariableMultiFailures) {
  define("A");
  setJobVar("A", "1");
  struct Case {
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;
    const char* text;  // expected error text, or null for a message number
    int message;
    const char* after;  // A afterwards
  };
  // A is carried from case to case, so their order matters. The two column mismatches, one too few
  // and one too many, are refused before any row and leave 1; the third case adds 1 twice before
  // "y" fails, giving 3; the fourth adds 1 before NOPE fails, giving 4; the empty name changes
  // nothing.
  const Case cases[] = {
      {{"NAME", "OPERATION"},
       {{"A", "NOOP"}},
       "Source worktable columns do not match the required number of columns",
       0,
       "1"},
      {{"NAME", "OPERATION", "PARAMETER", "X"},
       {{"A", "NOOP", "", ""}},
       "Source worktable columns do not match the required number of columns",
       0,
       "1"},
      // Rows before the failing one stay applied.
      {{"NAME", "OPERATION", "PARAMETER"},
       {{"A", "ADD", "1"}, {"A", "ADD", "1"}, {"A", "ADD", "y"}},
       nullptr,
       1604,
       "3"},
      {{"NAME", "OPERATION", "PARAMETER"}, {{"A", "ADD", "1"}, {"NOPE", "ADD", "1"}}, nullptr, 1602, "4"},
      {{"NAME", "OPERATION", "PARAMETER"}, {{"", "ADD", "1"}}, nullptr, 1586, "4"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(index);
    const std::string source = makeTable(c.columns, c.rows);
    WEExecNodeImpl* node = instance(addNode("JOBVARIABLEMULTI", ("M" + std::to_string(index++)).c_str()));
    node->addInput(KobString("VARIABLES"), 1, KobString(source));
    WECallCtx ctx;
    EXPECT_TRUE(exec->startEngineKind(&ctx, node, nullptr));
    EXPECT_EQ(node->getState(), WE_NODE_FAILED);
    // The column check reports plain text that is compared whole; the other failures are told
    // apart by their message number.
    if (c.text) {
      EXPECT_EQ(node->getErrorText().str(), c.text);
    } else {
      EXPECT_EQ(messageNumber(node->getErrorText()), c.message) << node->getErrorText().str();
    }
    EXPECT_EQ(jobVar("A"), c.after);
  }
  // No table name, and one that does not exist.
  WEExecNodeImpl* none = instance(addNode("JOBVARIABLEMULTI", "NONE"));
  WECallCtx ctx;
  EXPECT_TRUE(exec->startEngineKind(&ctx, none, nullptr));
  EXPECT_EQ(messageNumber(none->getErrorText()), 1586);
  WEExecNodeImpl* missing = instance(addNode("JOBVARIABLEMULTI", "MISSING"));
  missing->addInput(KobString("VARIABLES"), 1, KobString("no_such_table"));
  EXPECT_TRUE(exec->startEngineKind(&ctx, missing, nullptr));
  EXPECT_EQ(missing->getState(), WE_NODE_FAILED);
  // Some text must be there, but the test does not fix which.
  EXPECT_FALSE(missing->getErrorText().isEmpty());
}

// ---- Containers

TEST_F(KindsTest, ForkMakesAContextPerChildAndCompletesAfterTheLast) {
  WEJobNodeImpl* fork = addNode("FORK", "F");
  std::vector<WEJobNodeImpl*> children{addNode("TEST", "C1", fork), addNode("TEST", "C2", fork),
                                       addNode("TEST", "C3", fork)};
  // The two numbers are the context's own move type, 0, and the one meant for its children, 1.
  // They differ so that the branches show which of them they were given.
  ExecContext* context = contextOn(fork, 0, 1);
  ASSERT_NE(context, nullptr);
  WEExecNodeImpl* forkNode = fork->execNodes[0];
  WECallCtx ctx;
  ASSERT_TRUE(exec->startEngineKind(&ctx, forkNode, context)) << ctx.getErrorText().str();
  // The count of branches not yet finished is kept as text in a variable of the container's
  // instance, where countDownContainer lowers it.
  EXPECT_EQ(instanceVar(forkNode, "CONTEXT_COUNT"), "3");
  EXPECT_EQ(forkNode->getState(), WE_NODE_RUNNING);
  ASSERT_EQ(context->children.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    ExecContext* branch = context->children[i];
    // Branches stand in the order of the child nodes, and each starts on instance 0 of its own
    // child.
    EXPECT_EQ(branch->execNode, children[i]->execNodes[0]);
    EXPECT_EQ(branch->containerNode, forkNode);
    // Not the root fork: both move types are the parent's child move type, here single
    // step, so every branch stops before its first node.
    EXPECT_EQ(branch->moveType, 1);
    EXPECT_EQ(branch->childMoveType, 1);
    EXPECT_EQ(branch->state, WE_CONTEXT_STOPPED);
    EXPECT_EQ(branch->execNode->getState(), WE_NODE_BREAKPOINT);
  }
  for (int i = 0; i < 3; ++i) {
    // Checked before each count-down, so the fork is seen running with 3, 2 and 1 branches left;
    // the third call brings the count to 0 and completes it.
    EXPECT_EQ(forkNode->getState(), WE_NODE_RUNNING);
    context->children[static_cast<size_t>(i)]->countDownContainer();
  }
  EXPECT_EQ(forkNode->getState(), WE_NODE_COMPLETED);
  EXPECT_EQ(forkNode->getChildSlotValue(), 0);
  EXPECT_EQ(instanceVar(forkNode, "CONTEXT_COUNT"), "0");
}

TEST_F(KindsTest, TheRootForkGivesItsChildrenItsOwnMoveTypes) {
  WEJobNodeImpl* first = addNode("TEST", "FIRST", root);
  // The same move types as in the fork test above, so the different outcome comes from the node
  // being the job's root.
  ExecContext* context = contextOn(root, 0, 1);
  ASSERT_NE(context, nullptr);
  WECallCtx ctx;
  ASSERT_TRUE(exec->startEngineKind(&ctx, root->execNodes[0], context)) << ctx.getErrorText().str();
  ASSERT_EQ(context->children.size(), 1u);
  ExecContext* branch = context->children[0];
  EXPECT_EQ(branch->execNode, first->execNodes[0]);
  // The context's own 0 is passed on here instead of its child move type, so the branch is active
  // at once rather than stopped before its first node.
  EXPECT_EQ(branch->moveType, 0);
  EXPECT_EQ(branch->childMoveType, 1);
  EXPECT_EQ(branch->state, WE_CONTEXT_ACTIVE);
  EXPECT_EQ(instanceVar(root->execNodes[0], "CONTEXT_COUNT"), "1");
}

TEST_F(KindsTest, ForkWithoutChildrenCompletesAndAPendingCountKeepsItRunning) {
  WEJobNodeImpl* empty = addNode("FORK", "EMPTY");
  ExecContext* context = contextOn(empty);
  WECallCtx ctx;
  ASSERT_TRUE(exec->startEngineKind(&ctx, empty->execNodes[0], context));
  // With no branch there is nothing that could count down later, so the start itself has to
  // complete the node.
  EXPECT_EQ(empty->execNodes[0]->getState(), WE_NODE_COMPLETED);
  EXPECT_EQ(instanceVar(empty->execNodes[0], "CONTEXT_COUNT"), "0");

  WEJobNodeImpl* busy = addNode("FORK", "BUSY");
  addNode("TEST", "KID", busy);
  ExecContext* busyContext = contextOn(busy);
  // A count above zero means branches are still out. The start then leaves the node running and
  // makes no second set of contexts, although KID is there to be started.
  busy->execNodes[0]->setVariable(KobString("CONTEXT_COUNT"), KobString("2"), 0, true, false);
  const size_t before = exec->contexts.size();
  ASSERT_TRUE(exec->startEngineKind(&ctx, busy->execNodes[0], busyContext));
  EXPECT_EQ(busy->execNodes[0]->getState(), WE_NODE_RUNNING);
  EXPECT_EQ(exec->contexts.size(), before);
}

TEST_F(KindsTest, ForkLoopMakesBranchCountContexts) {
  WEJobNodeImpl* loop = addNode("FORKLOOP", "L");
  WEJobNodeImpl* body = addNode("TEST", "BODY", loop);
  ExecContext* context = contextOn(loop, 0, 1);
  WEExecNodeImpl* loopNode = loop->execNodes[0];
  loopNode->addInput(KobString("BRANCH_COUNT"), 0, KobString("4"));
  WECallCtx ctx;
  ASSERT_TRUE(exec->startEngineKind(&ctx, loopNode, context)) << ctx.getErrorText().str();
  EXPECT_EQ(instanceVar(loopNode, "CONTEXT_COUNT"), "4");
  EXPECT_EQ(loopNode->getState(), WE_NODE_RUNNING);
  // A fork gives each child one instance, whereas the loop gives its one child an instance per
  // branch, here four.
  EXPECT_EQ(body->requiredExecNodeCount, 4);
  ASSERT_EQ(body->execNodes.size(), 4u);
  ASSERT_EQ(context->children.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(context->children[i]->execNode, body->execNodes[i]);
    // The link holds in both directions: branch i stands on instance i, and that instance names
    // the branch as its holder.
    EXPECT_EQ(body->execNodes[i]->context, context->children[i]);
    EXPECT_EQ(context->children[i]->moveType, 1);
  }
}

TEST_F(KindsTest, ForkLoopWithoutBranchesOrWithBadCountsOrTakenInstances) {
  struct Case {
    const char* count;  // null: not set
    int state;
    const char* contextCount;
  };
  // A count that is unset, 0 or negative means no branches, and the loop completes at once with a
  // count of 0. "four" is no number, so the node fails before CONTEXT_COUNT is written, hence
  // <null>.
  const Case cases[] = {{nullptr, WE_NODE_COMPLETED, "0"},
                        {"0", WE_NODE_COMPLETED, "0"},
                        {"-3", WE_NODE_COMPLETED, "0"},
                        {"four", WE_NODE_FAILED, "<null>"}};
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(index);
    WEJobNodeImpl* loop = addNode("FORKLOOP", ("L" + std::to_string(index)).c_str());
    addNode("TEST", ("B" + std::to_string(index++)).c_str(), loop);
    ExecContext* context = contextOn(loop);
    if (c.count) loop->execNodes[0]->addInput(KobString("BRANCH_COUNT"), 0, KobString(c.count));
    WECallCtx ctx;
    EXPECT_TRUE(exec->startEngineKind(&ctx, loop->execNodes[0], context));
    EXPECT_EQ(loop->execNodes[0]->getState(), c.state);
    EXPECT_EQ(instanceVar(loop->execNodes[0], "CONTEXT_COUNT"), c.contextCount);
    EXPECT_TRUE(context->children.empty());
  }

  // A branch instance another flow holds: refused before any branch is made.
  WEJobNodeImpl* loop = addNode("FORKLOOP", "TAKEN");
  WEJobNodeImpl* body = addNode("TEST", "TAKENBODY", loop);
  ExecContext* context = contextOn(loop);
  // Of the three instances the loop will ask for, the middle one is taken. Instance 0 is free, so
  // branches made one by one would leave a context behind before the clash is found; the unchanged
  // context count below rules that out.
  WEExecNodeImpl* second = instance(body, 1);
  // A context without parent or container stands in for the other flow; moving it to the instance
  // makes it the holder.
  ExecContext* other = exec->newContext(nullptr, nullptr, 0, 0);
  KobString error;
  ASSERT_TRUE(other->moveToNode(nullptr, second, error));
  loop->execNodes[0]->addInput(KobString("BRANCH_COUNT"), 0, KobString("3"));
  const size_t before = exec->contexts.size();
  WECallCtx ctx;
  // Unlike a bad count, this fails the call, and the text lands in the call context.
  EXPECT_FALSE(exec->startEngineKind(&ctx, loop->execNodes[0], context));
  EXPECT_NE(ctx.getErrorText().str().find("already used by another execution context"), std::string::npos)
      << ctx.getErrorText().str();
  EXPECT_EQ(exec->contexts.size(), before);
  EXPECT_EQ(second->context, other);
}

// ---- Event sinks

TEST_F(KindsTest, SinksThatAreEveryBranchAndFindNothingAreReleased) {
  WEJobNodeImpl* fork = addNode("FORK", "F");
  WEJobNodeImpl* a = addNode("EVENTSINK", "S1", fork);
  WEJobNodeImpl* b = addNode("EVENTSINK", "S2", fork);
  ExecContext* context = contextOn(fork);
  WEExecNodeImpl* forkNode = fork->execNodes[0];
  WECallCtx ctx;
  // This must come first: starting the fork puts a branch context on each sink's instance, and the
  // sinks are started with those contexts below.
  ASSERT_TRUE(exec->startEngineKind(&ctx, forkNode, context));
  // No scheduler runs here, so the test lists the fork among the running containers itself before
  // the sink pass.
  exec->runningContainers[forkNode] = context;
  for (WEJobNodeImpl* sink : {a, b}) {
    sink->execNodes[0]->addInput(KobString("NAME"), 0, KobString("PING"));
    ASSERT_TRUE(exec->startEngineKind(&ctx, sink->execNodes[0], sink->execNodes[0]->context));
    EXPECT_EQ(sink->execNodes[0]->getState(), WE_NODE_RUNNING);
    EXPECT_EQ(instanceVar(sink->execNodes[0], "_LAST_SEEN"), "0");
  }
  EXPECT_EQ(exec->waitingEventSinks.size(), 2u);

  // False says that no event was matched, but the pass still acts. Both branches of the fork are
  // waiting sinks, so no branch is left to do other work, and they are completed instead of
  // holding the fork open.
  EXPECT_FALSE(exec->processEventSinks(&ctx));  // nothing was received
  EXPECT_TRUE(exec->waitingEventSinks.empty());
  for (WEJobNodeImpl* sink : {a, b}) {
    EXPECT_EQ(sink->execNodes[0]->getState(), WE_NODE_COMPLETED);
    EXPECT_EQ(sink->execNodes[0]->getChildSlotValue(), 0);
  }
  // The pass leaves its tallies on the container: two sinks waiting and two without a match, equal
  // to the fork's two branches.
  EXPECT_EQ(forkNode->waitingSinkCount, 2);
  EXPECT_EQ(forkNode->unmatchedSinkCount, 2);
}

TEST_F(KindsTest, ASinkBesideAnotherBranchKeepsWaiting) {
  WEJobNodeImpl* fork = addNode("FORK", "F");
  WEJobNodeImpl* sink = addNode("EVENTSINK", "S", fork);
  // This second branch is no sink, so the fork has one waiting sink against two branches and the
  // release rule does not apply. WORK need not be started for that.
  addNode("TEST", "WORK", fork);
  ExecContext* context = contextOn(fork);
  WECallCtx ctx;
  ASSERT_TRUE(exec->startEngineKind(&ctx, fork->execNodes[0], context));
  exec->runningContainers[fork->execNodes[0]] = context;
  ASSERT_TRUE(exec->startEngineKind(&ctx, sink->execNodes[0], sink->execNodes[0]->context));
  EXPECT_FALSE(exec->processEventSinks(&ctx));
  EXPECT_EQ(exec->waitingEventSinks.size(), 1u);
  EXPECT_EQ(sink->execNodes[0]->getState(), WE_NODE_RUNNING);

  // A sink whose context has no parent is a fault the pass reports.
  WEJobNodeImpl* lone = addNode("EVENTSINK", "LONE");
  ExecContext* loneContext = contextOn(lone);
  // The start accepts a sink without a parent context; the fault shows up when the pass looks for
  // the branches beside it.
  ASSERT_TRUE(exec->startEngineKind(&ctx, lone->execNodes[0], loneContext));
  WECallCtx pass;
  EXPECT_FALSE(exec->processEventSinks(&pass));
  EXPECT_EQ(messageNumber(pass.getErrorText()), 1611) << pass.getErrorText().str();
}

// ---- TERMINATE

TEST_F(KindsTest, TerminateCancelsHardOrSoftly) {
  struct Case {
    const char* type;
    bool cancels;
    bool hard;
  };
  // Here case does not matter, unlike the operations of JOBVARIABLE: "kill" acts as KILL. Both
  // KILL and NICE request the cancel and turn the running context's move type to kill, but KILL
  // also cancels the node that is running. STOP is not a known type, fails with 1605 and leaves
  // the other context alone.
  const Case cases[] = {{"KILL", true, true}, {"kill", true, true}, {"NICE", true, false}, {"STOP", false, false}};
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(index);
    // The flag belongs to the execution and outlasts a case; left set by NICE, it would make STOP
    // look as if it had cancelled.
    exec->cancelRequested = false;
    WEJobNodeImpl* busy = addNode("TEST", ("BUSY" + std::to_string(index)).c_str());
    ExecContext* running = contextOn(busy);
    // Gives the cancel an active context to reach, so its effect on a flow other than the
    // terminate node's own can be seen.
    running->state = WE_CONTEXT_ACTIVE;
    WEExecNodeImpl* node = instance(addNode("TERMINATE", ("T" + std::to_string(index++)).c_str()));
    node->addInput(KobString("TYPE"), 0, KobString(c.type));
    WECallCtx ctx;
    EXPECT_TRUE(exec->startEngineKind(&ctx, node, nullptr));
    EXPECT_EQ(exec->cancelRequested, c.cancels);
    EXPECT_EQ(busy->execNodes[0]->isCancelled(), c.hard);
    if (c.cancels) {
      EXPECT_EQ(node->getState(), WE_NODE_COMPLETED);
      EXPECT_EQ(running->moveType, WE_MOVE_KILL);
    } else {
      EXPECT_EQ(node->getState(), WE_NODE_FAILED);
      EXPECT_EQ(messageNumber(node->getErrorText()), 1605) << node->getErrorText().str();
      EXPECT_EQ(running->moveType, WE_MOVE_NORMAL);
    }
  }
}

// ---- Reset

TEST_F(KindsTest, ResetClearsEveryInstanceBelowTheNodeButKeepsStandingContexts) {
  WEJobNodeImpl* fork = addNode("FORK", "F");
  WEJobNodeImpl* child = addNode("TEST", "C", fork);
  WEJobNodeImpl* next = addNode("TEST", "N");
  link(fork, next);
  ExecContext* context = contextOn(fork);
  // Asking for instance 1 of the child also makes instance 0, which is not in this list and gets
  // its X separately below.
  for (WEExecNodeImpl* node : {fork->execNodes[0], instance(child, 1), instance(next)}) {
    node->setVariable(KobString("X"), KobString("1"), 0, true, false);
  }
  child->execNodes[0]->setVariable(KobString("X"), KobString("1"), 0, true, false);

  koLockRelease(job->jobLock);  // the slot takes its own guards
  WECallCtx ctx;
  // The result is kept and asserted after the lock is taken again, because an ASSERT that failed
  // in between would leave the test with the lock released.
  const bool ok = fork->resetNode(&ctx);
  koLockGet(job->jobLock, 1, 1);
  ASSERT_TRUE(ok) << ctx.getErrorText().str();
  EXPECT_EQ(instanceVar(fork->execNodes[0], "X"), "<null>");
  EXPECT_EQ(instanceVar(child->execNodes[0], "X"), "<null>");
  EXPECT_EQ(instanceVar(child->execNodes[1], "X"), "<null>");
  EXPECT_EQ(instanceVar(next->execNodes[0], "X"), "1");  // links are not followed by the slot
  // The reset clears the variables but does not take the context off the node, so a flow standing
  // there can go on.
  EXPECT_EQ(fork->execNodes[0]->context, context);
}

}  // namespace
