// Execution contexts: their moves and the execution-pointer rows they write, the stop
// rules, the container countdown, and the execution's context operations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <kocore/kob_assert.h>

#include "engine_fixture.h"
#include "exec_context.h"
#include "impl_we_exec.h"
#include "impl_we_execnode.h"
#include "wf_state.h"

namespace {

// Records every execution-pointer write as one line; `refuse` makes the next write fail
// with that result and the text "refused".
class RecordingState : public WorkflowState {
 public:
  // The container's name goes between quotes, so a row for a node without a container still shows
  // a visible ''. The last three numbers are state, move type and child move type: "add [ROOT] A 0
  // '' 0 0 1 2" is instance 0 of A, container instance 0, state 0, move types 1 and 2.
  int addExecPtr(KobString* error, const KobString& run, const KobString& node, int instance,
                 const KobString& container, int containerInstance, int state, int moveType,
                 int childMoveType) override {
    return log(error, "add " + run.str() + " " + node.str() + " " + std::to_string(instance) + " '" + container.str() +
                          "' " + std::to_string(containerInstance) + " " + numbers(state, moveType, childMoveType));
  }
  int moveExecPtr(KobString* error, const KobString& run, const KobString& oldNode, int oldInstance,
                  const KobString& newNode, int newInstance) override {
    return log(error, "move " + run.str() + " " + oldNode.str() + " " + std::to_string(oldInstance) + " " +
                          newNode.str() + " " + std::to_string(newInstance));
  }
  int deleteExecPtr(KobString* error, const KobString& run, const KobString& node, int instance) override {
    return log(error, "delete " + run.str() + " " + node.str() + " " + std::to_string(instance));
  }
  // The row holds all three values and not just the changed one, so a test sees what the other two
  // were at the time of the write.
  int updateExecPtrState(KobString* error, const KobString& run, const KobString& node, int instance, int state,
                         int moveType, int childMoveType) override {
    return log(error, "update " + run.str() + " " + node.str() + " " + std::to_string(instance) + " " +
                          numbers(state, moveType, childMoveType));
  }

  // Hands over the rows and leaves the list empty, so each check sees only what was written since
  // the last take. A call whose result is ignored drops the rows of the setup.
  std::vector<std::string> take() { return std::exchange(rows, {}); }

  std::vector<std::string> rows;
  int refuse = 0;

 private:
  static std::string numbers(int a, int b, int c) {
    return std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c);
  }
  // Every override ends here, so one refusal covers whichever kind of write comes next.
  int log(KobString* error, std::string row) {
    // The refusal is used up before it is acted on: the write after a refused one succeeds again,
    // and a refused write leaves no row.
    const int result = std::exchange(refuse, 0);
    if (result != 0) {
      if (error) *error = KobString("refused");
      return result;
    }
    rows.push_back(std::move(row));
    return 0;
  }
};

using Rows = std::vector<std::string>;

// Wires an execution to the base fixture's job by hand and never starts a run. The recorder is
// joined only by attach(), so a test decides whether its contexts are made before or after the
// execution has a state file.
class ExecContextTest : public EngineJobTest {
 protected:
  void SetUp() override {
    EngineJobTest::SetUp();
    ASSERT_NE(job, nullptr);
    exec = new WEExecImpl();
    WECallCtx ctx;
    ASSERT_TRUE(exec->init(&ctx, job)) << ctx.getErrorText().str();
  }
  // If the base setup failed there is no execution and only the base is torn down. The base comes
  // last because the job's nodes are still needed to destroy their instances.
  void TearDown() override {
    if (exec) {
      WECallCtx ctx;
      exec->stateFile = nullptr;  // the recorder belongs to the test
      exec->removeAllContextsImpl(&ctx);
      // The instances refer to the execution: they go first.
      job->rootNode->destroyExecNodes();
      for (WEJobNodeImpl* node : job->nodes) node->destroyExecNodes();
      delete exec;
    }
    EngineJobTest::TearDown();
  }

  WEJobNodeImpl* node(const char* type, const char* name) {
    WECallCtx ctx;
    auto* made = static_cast<WEJobNodeImpl*>(job->addNode(&ctx, KobString(type), KobString(name)));
    EXPECT_NE(made, nullptr) << ctx.getErrorText().str();
    return made;
  }
  // Asks for number + 1 instances because the parameter is an index: instance(b) ensures one and
  // returns execNodes[0]. The instance is returned without a context being put on it, ready as the
  // target of a move.
  WEExecNodeImpl* instance(WEJobNodeImpl* jobNode, int number = 0) {
    WECallCtx ctx;
    EXPECT_TRUE(jobNode->ensureExecNodes(exec, &ctx, number + 1)) << ctx.getErrorText().str();
    return jobNode->execNodes.at(number);
  }
  // Lends the address of a fixture member, which the execution must not delete. Call it before
  // making the contexts whose first row a test wants to see.
  void attach() {
    exec->stateFile = &state;
    exec->stateFileBorrowed = true;
  }
  // A count other than one fails the test but does not end it, and an empty list gives null, so
  // callers assert on the result before using it.
  ExecContext* onlyContext() {
    EXPECT_EQ(exec->contexts.size(), 1u);
    return exec->contexts.empty() ? nullptr : exec->contexts.front();
  }
  WEExecImpl* exec = nullptr;
  RecordingState state;
};

// ---- Moves and their rows

TEST_F(ExecContextTest, MovesWriteOneRowEachAndKeepTheLinksPaired) {
  WEJobNodeImpl* a = node("TEST", "A");
  WEJobNodeImpl* b = node("TEST", "B");
  attach();
  WECallCtx ctx;
  // The move type 1 and child move type 2 differ so that a swap of the two would show in the row.
  ASSERT_TRUE(exec->addNodeContext(&ctx, a, 1, 2)) << ctx.getErrorText().str();
  ExecContext* context = onlyContext();
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(state.take(), (Rows{"add [ROOT] A 0 '' 0 0 1 2"}));
  // Adding the context also made A's first instance; the test never asked for one itself.
  EXPECT_EQ(a->requiredExecNodeCount, 1);
  EXPECT_EQ(a->execNodes[0]->context, context);

  KobString error;
  // The move has to update both ends: the old instance loses its context and the new one gains it,
  // while the file gets a single move row and not a delete and an add.
  ASSERT_TRUE(context->moveToNode(exec->stateFile, instance(b), error));
  EXPECT_EQ(state.take(), (Rows{"move [ROOT] A 0 B 0"}));
  EXPECT_EQ(a->execNodes[0]->context, nullptr);
  EXPECT_EQ(b->execNodes[0]->context, context);

  // Standing still writes nothing.
  ASSERT_TRUE(context->moveToNode(exec->stateFile, b->execNodes[0], error));
  EXPECT_TRUE(state.take().empty());

  context->setState(WE_CONTEXT_ACTIVE);
  context->setMoveType(WE_MOVE_KILL);
  context->setChildMoveType(WE_MOVE_NORMAL);
  // Changes add up from 0 1 2: the state becomes 1, giving 1 1 2, then the move type 2 gives 1 2
  // 2, and the child move type 0 gives 1 2 0.
  EXPECT_EQ(state.take(), (Rows{"update [ROOT] B 0 1 1 2", "update [ROOT] B 0 1 2 2", "update [ROOT] B 0 1 2 0"}));

  // A null target takes the context off its node and deletes the row. The context itself lives on
  // until removeContext, which reports an assertion if the context still stands on a node.
  ASSERT_TRUE(context->moveToNode(exec->stateFile, nullptr, error));
  EXPECT_EQ(state.take(), (Rows{"delete [ROOT] B 0"}));
  EXPECT_EQ(b->execNodes[0]->context, nullptr);
  // Without a node there is no row to update.
  context->setState(WE_CONTEXT_NEW);
  EXPECT_TRUE(state.take().empty());
  EXPECT_TRUE(exec->removeContext(context));
  EXPECT_TRUE(exec->contexts.empty());
}

// The order matters here: the context is made first and the file attached afterwards. Its setter
// then changes the field but writes no row, although the execution has a file by now.
TEST_F(ExecContextTest, ContextMadeBeforeTheFileExistsRecordsNothing) {
  WEJobNodeImpl* a = node("TEST", "A");
  WECallCtx ctx;
  ASSERT_TRUE(exec->addNodeContext(&ctx, a, 0, 0)) << ctx.getErrorText().str();
  attach();
  ExecContext* context = onlyContext();
  ASSERT_NE(context, nullptr);
  // The context takes the file only at its next move.
  context->setMoveType(WE_MOVE_KILL);
  EXPECT_TRUE(state.take().empty());
  EXPECT_EQ(context->moveType, WE_MOVE_KILL);
}

TEST_F(ExecContextTest, RefusedWritesLeaveTheContextWhereItWas) {
  WEJobNodeImpl* a = node("TEST", "A");
  WEJobNodeImpl* b = node("TEST", "B");
  attach();
  WECallCtx ctx;

  // addNodeContext gives the file's text and takes its context back.
  state.refuse = 2;
  EXPECT_FALSE(exec->addNodeContext(&ctx, a, 0, 0));
  EXPECT_EQ(ctx.getErrorText().str(), "refused");
  EXPECT_TRUE(exec->contexts.empty());
  // The instance made for the refused context stays behind, but without a link to it.
  EXPECT_EQ(a->execNodes.at(0)->context, nullptr);

  ctx.clear();
  ASSERT_TRUE(exec->addNodeContext(&ctx, a, 0, 0)) << ctx.getErrorText().str();
  ExecContext* context = onlyContext();
  ASSERT_NE(context, nullptr);
  // Drops the add row; only the refused move matters from here on.
  state.take();
  KobString error;
  state.refuse = 1;
  // Both instances are checked after the failure, since a half-done move would leave A without its
  // context or B with one that the file does not know.
  EXPECT_FALSE(context->moveToNode(exec->stateFile, instance(b), error));
  EXPECT_EQ(error.str(), "refused");
  EXPECT_EQ(context->execNode, a->execNodes[0]);
  EXPECT_EQ(a->execNodes[0]->context, context);
  EXPECT_EQ(b->execNodes[0]->context, nullptr);

  // A refused state record is an assertion; the change stands.
  const int asserts = kobAssertCount();
  state.refuse = 1;
  context->setMoveType(WE_MOVE_KILL);
  // The setter's failure shows only in the assertion count, which runs on across tests, so it is
  // compared with the value taken just before.
  EXPECT_EQ(kobAssertCount(), asserts + 1);
  EXPECT_EQ(context->moveType, WE_MOVE_KILL);
}

TEST_F(ExecContextTest, AnInstanceCarriesOneContextWithOrWithoutAFile) {
  WEJobNodeImpl* a = node("TEST", "A");
  WEJobNodeImpl* b = node("TEST", "B");
  ExecContext* first = exec->newContext(nullptr, nullptr, 0, 0);
  ExecContext* second = exec->newContext(nullptr, nullptr, 0, 0);
  KobString error;
  ASSERT_TRUE(first->moveToNode(nullptr, instance(a), error));
  ASSERT_TRUE(second->moveToNode(nullptr, instance(b), error));
  // With no file to refuse the write, the refusal can only come from the move's own check that A
  // is taken. The second context must then still be on B, not between the two.
  EXPECT_FALSE(second->moveToNode(nullptr, a->execNodes[0], error));
  EXPECT_FALSE(error.isEmpty());
  EXPECT_EQ(a->execNodes[0]->context, first);
  EXPECT_EQ(second->execNode, b->execNodes[0]);
}

TEST_F(ExecContextTest, RemoveAllDeletesEveryRowAndRemovalClearsTheNodeLink) {
  WEJobNodeImpl* a = node("TEST", "A");
  WEJobNodeImpl* b = node("TEST", "B");
  attach();
  WECallCtx ctx;
  ASSERT_TRUE(exec->addNodeContext(&ctx, a, 0, 0));
  ASSERT_TRUE(exec->addNodeContext(&ctx, b, 0, 0));
  state.take();
  ASSERT_TRUE(exec->removeAllContexts(&ctx)) << ctx.getErrorText().str();
  // The rows come in the order in which the contexts were added.
  EXPECT_EQ(state.take(), (Rows{"delete [ROOT] A 0", "delete [ROOT] B 0"}));
  EXPECT_TRUE(exec->contexts.empty());
  EXPECT_EQ(a->execNodes[0]->context, nullptr);

  // Removing a context that still stands on a node is reported, and the node forgets it.
  ExecContext* context = exec->newContext(nullptr, nullptr, 0, 0);
  KobString error;
  ASSERT_TRUE(context->moveToNode(nullptr, a->execNodes[0], error));
  const int asserts = kobAssertCount();
  // The removal succeeds in spite of the assertion. Clearing the link matters because the instance
  // outlives the context and would otherwise point to freed memory.
  EXPECT_TRUE(exec->removeContext(context));
  EXPECT_EQ(kobAssertCount(), asserts + 1);
  EXPECT_EQ(a->execNodes[0]->context, nullptr);

  // A context the execution does not hold is refused.
  ExecContext stranger(nullptr, nullptr, 0, 0);
  // This context lives on the stack and was never in the execution's list, so the execution must
  // not delete it. The count is 2 above the mark: one from the removal before and one from this
  // refusal.
  EXPECT_FALSE(exec->removeContext(&stranger));
  EXPECT_EQ(kobAssertCount(), asserts + 2);
}

// ---- 1601: a node that a flow already reaches

TEST_F(ExecContextTest, NodeIsActiveWhenAFlowStandsBeforeAroundOrAfterIt) {
  // P -> F; F holds X (which links on to W) and Y; Z stands apart.
  WEJobNodeImpl* p = node("TEST", "P");
  WEJobNodeImpl* f = node("FORK", "F");
  WEJobNodeImpl* x = node("TEST", "X");
  WEJobNodeImpl* w = node("TEST", "W");
  WEJobNodeImpl* y = node("TEST", "Y");
  WEJobNodeImpl* z = node("TEST", "Z");
  link(p, f);
  contain(f, x);
  contain(f, y);
  link(x, w);

  // The holder is the node where a flow already stands; the node asked about is X in each case.
  struct Case {
    WEJobNodeImpl* holder;
    bool refused;
  };
  // F is around X, P leads to F, W follows X, and X is the node itself. Y shares the container but
  // has no link to X, so parallel branches do not block each other.
  const Case cases[] = {{f, true}, {p, true}, {w, true}, {x, true}, {y, false}, {z, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holder->name.str());
    WECallCtx ctx;
    ASSERT_TRUE(exec->addNodeContextImpl(&ctx, c.holder, 0, 0)) << ctx.getErrorText().str();
    ctx.clear();
    EXPECT_EQ(exec->checkNodeNotActive(&ctx, x), !c.refused);
    // The check alone and the real addition must agree. In the allowed cases the addition leaves a
    // second context, on X, beside the holder's.
    EXPECT_EQ(exec->addNodeContext(&ctx, x, 0, 0), !c.refused);
    if (c.refused) {
      EXPECT_TRUE(ctx.getErrorText().startsWith("KOWF-1601", false)) << ctx.getErrorText().str();
    }
    // Each round must start without contexts, or an earlier holder would decide the next case.
    EXPECT_TRUE(exec->removeAllContextsImpl(&ctx));
  }
}

// ---- Stop rules

TEST_F(ExecContextTest, StopRules) {
  struct Case {
    const char* name;
    bool onRoot;
    bool singleStep;
    int moveType;
    int skip;
    int breakpoints;
    bool stops;
  };
  // The root case sets every trigger at once and still runs on. Skipping a node cancels the step
  // move type but not breakpoint bit 1, and bit 2 by itself does not stop.
  const Case cases[] = {
      {"root in single-step mode", true, true, 1, 0, 1, false},
      {"plain node", false, false, 0, 0, 0, false},
      {"breakpoint bit", false, false, 0, 0, 1, true},
      {"terminate bit alone", false, false, 0, 0, 2, false},
      {"single-step mode", false, true, 0, 0, 0, true},
      {"step move type", false, false, 1, 0, 0, true},
      {"step move type on a skipped node", false, false, 1, 1, 0, false},
      {"skipped node with breakpoint bit", false, false, 1, 1, 1, true},
  };
  WEJobNodeImpl* n = node("TEST", "N");
  attach();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WEJobNodeImpl* target = c.onRoot ? job->rootNode : n;
    // All three inputs are set in every round because the cases share the same node and execution.
    target->skipExec = c.skip;
    target->breakpointFlags = c.breakpoints;
    exec->singleStep = c.singleStep;
    WECallCtx ctx;
    ASSERT_TRUE(exec->addNodeContextImpl(&ctx, target, c.moveType, 0)) << ctx.getErrorText().str();
    ExecContext* context = onlyContext();
    ASSERT_NE(context, nullptr);
    state.take();
    EXPECT_EQ(context->stopAtBreakpoint(), c.stops);
    if (c.stops) {
      EXPECT_EQ(context->state, WE_CONTEXT_STOPPED);
      EXPECT_EQ(context->execNode->getState(), WE_NODE_BREAKPOINT);
      // Only the state changes, to 2, while the move types stay: the breakpoint case gives "update
      // [ROOT] N 0 2 0 0".
      const std::string row = "update [ROOT] " + target->name.str() + " 0 2 " + std::to_string(c.moveType) + " 0";
      EXPECT_EQ(state.take(), (Rows{row}));
    } else {
      EXPECT_EQ(context->state, WE_CONTEXT_NEW);
      EXPECT_TRUE(state.take().empty());
    }
    EXPECT_TRUE(exec->removeAllContextsImpl(&ctx));
    // The instance is used again by the next case, so what this run left on it is cleared.
    target->execNodes[0]->clearRunInfo();
  }
  // Without a node there is nothing to stop at.
  ExecContext* loose = exec->newContext(nullptr, nullptr, 1, 0);
  exec->singleStep = true;
  // Move type 1 and single-step mode would each stop it on a plain node.
  EXPECT_FALSE(loose->stopAtBreakpoint());
}

// ---- Containers

TEST_F(ExecContextTest, ContainerCompletesWhenItsLastChildEnds) {
  WEJobNodeImpl* f = node("FORK", "F");
  WEJobNodeImpl* children[] = {node("TEST", "C1"), node("TEST", "C2"), node("TEST", "C3")};
  for (WEJobNodeImpl* child : children) contain(f, child);
  attach();
  WECallCtx ctx;
  // The child move type 2 is what the children get below, both as their own move type and as the
  // one they pass on, hence the "2 2" in their rows.
  ASSERT_TRUE(exec->addNodeContextImpl(&ctx, f, 0, 2)) << ctx.getErrorText().str();
  ExecContext* parent = onlyContext();
  ASSERT_NE(parent, nullptr);
  EXPECT_EQ(state.take(), (Rows{"add [ROOT] F 0 '' 0 0 0 2"}));
  WEExecNodeImpl* container = parent->execNode;
  container->setExecState(WE_NODE_RUNNING, KobString(""));
  // The count is set by hand to the number of children, as text, since no run is there to do it.
  container->setVariable(KobString("CONTEXT_COUNT"), KobString("3"), 0, true, false);

  std::vector<ExecContext*> made;
  KobString error;
  for (WEJobNodeImpl* child : children) {
    // A child gets two links: the parent context, whose list it joins, and the container instance,
    // whose name and number go into its row and whose count it lowers.
    ExecContext* context = exec->newContext(parent, container, parent->childMoveType, parent->childMoveType);
    ASSERT_TRUE(context->moveToNode(exec->stateFile, instance(child), error)) << error.str();
    made.push_back(context);
  }
  EXPECT_EQ(std::vector<ExecContext*>(parent->children.begin(), parent->children.end()), made);
  EXPECT_EQ(state.take(),
            (Rows{"add [ROOT] C1 0 'F' 0 0 2 2", "add [ROOT] C2 0 'F' 0 0 2 2", "add [ROOT] C3 0 'F' 0 0 2 2"}));

  const char* expected[] = {"2", "1", "0"};
  for (size_t i = 0; i < made.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(container->getState(), WE_NODE_RUNNING);
    // The child leaves its node first, then counts down, and is removed last, because the
    // countdown still needs the context's link to the container.
    ASSERT_TRUE(made[i]->moveToNode(exec->stateFile, nullptr, error));
    made[i]->countDownContainer();
    ASSERT_TRUE(exec->removeContext(made[i]));
    int type = -1;
    bool isPublic = false;
    // The countdown rewrites the variable and must keep it public and of type 0. The starting
    // values -1 and false would fail the checks if the call did not fill them in.
    EXPECT_EQ(container->getVariable(KobString("CONTEXT_COUNT"), &type, &isPublic).str(), expected[i]);
    EXPECT_EQ(type, 0);
    EXPECT_TRUE(isPublic);
  }
  // The loop saw the container still running before each child ended, so it was the step from 1 to
  // 0 that completed it.
  EXPECT_EQ(container->getState(), WE_NODE_COMPLETED);
  EXPECT_EQ(container->getChildSlotValue(), 0);
  EXPECT_TRUE(parent->children.empty());

  // A context without a container counts nothing down.
  parent->countDownContainer();
  int type = 0;
  bool isPublic = false;
  EXPECT_EQ(container->getVariable(KobString("CONTEXT_COUNT"), &type, &isPublic).str(), "0");
}

// Covers both directions: a removed child leaves its parent's list, and a removed parent clears
// the link in the child that remains, which would otherwise point to a deleted context.
TEST_F(ExecContextTest, DestroyedParentOrphansItsChildren) {
  ExecContext* parent = exec->newContext(nullptr, nullptr, 0, 0);
  ExecContext* first = exec->newContext(parent, nullptr, 0, 0);
  ExecContext* second = exec->newContext(parent, nullptr, 0, 0);
  ASSERT_TRUE(exec->removeContext(first));
  EXPECT_EQ(std::vector<ExecContext*>(parent->children.begin(), parent->children.end()),
            (std::vector<ExecContext*>{second}));
  ASSERT_TRUE(exec->removeContext(parent));
  EXPECT_EQ(second->parent, nullptr);
}

}  // namespace
