/*
 * Exercises edits to a job: adding and deleting nodes, creating resources, and copying or merging
 * another job's settings into it. The tests build a small graph or a second job through fixture
 * helpers, make the edit, then compare names, links, containers and definitions with what should
 * remain. After removals that succeed, a shared walk over the graph confirms that the name index,
 * the containers and the links agree in both directions. Failures come back as a false or null
 * result plus text in a call context, so a fresh context is used where the message matters. Edits
 * are guarded by the job's busy token, which has to be zero again once they end.
 */
#include <kocore/testing.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "impl_we_job.h"
#include "impl_we_job_defval.h"
#include "impl_we_job_vardef.h"
#include "impl_we_jobnode.h"
#include "impl_we_resource.h"

namespace {

// Turns the context's error text into a number by skipping the five characters of the prefix and
// letting atoi stop at the first non-digit, so a text starting "KOWF-1625" gives 1625. Text
// without the prefix gives 0, which matches none of the expected numbers.
int messageNumber(const WECallCtx& ctx) {
  const std::string s = ctx.getErrorText().str();
  return s.rfind("KOWF-", 0) == 0 ? std::atoi(s.c_str() + 5) : 0;
}

// Names come out in list order, so comparing the result checks the order of the remaining nodes as
// well as which ones remain.
std::vector<std::string> nodeNames(const WEJobImpl* job) {
  std::vector<std::string> names;
  for (const WEJobNodeImpl* node : job->nodes) names.push_back(node->name.str());
  return names;
}

// Both sides of every edge agree, every node is indexed under its name, and nothing
// points at a node that is not in the job.
void expectConsistent(const WEJobImpl* job) {
  // The root is kept apart from job->nodes, yet it is the container of top-level nodes. It joins
  // the list here so that links to it count as inside the job, while the index check below leaves
  // it out.
  std::vector<const WEJobNodeImpl*> all(job->nodes.begin(), job->nodes.end());
  all.push_back(job->rootNode);
  auto inJob = [&](const WEJobNodeImpl* n) { return std::find(all.begin(), all.end(), n) != all.end(); };
  // With one index entry found per node, equal sizes also rule out a leftover entry for a node
  // that was removed.
  EXPECT_EQ(job->nodeIndex.size(), job->nodes.size());
  for (const WEJobNodeImpl* node : job->nodes) {
    auto it = job->nodeIndex.find(node->name);
    // ASSERT leaves only this helper, before the iterator is dereferenced; the calling test
    // carries on.
    ASSERT_NE(it, job->nodeIndex.end()) << node->name.str();
    EXPECT_EQ(it->second, node);
  }
  for (const WEJobNodeImpl* node : all) {
    const std::string name = node->name.str();
    if (node->container) {
      // Membership is tested by comparing pointers before the container is dereferenced, since a
      // stale pointer could lead to a deleted node. The checks on children, subnodes and previous
      // follow the same order.
      ASSERT_TRUE(inJob(node->container)) << name;
      // A count of exactly 1 catches both a missing child entry and a duplicated one.
      EXPECT_EQ(std::count(node->container->children.begin(), node->container->children.end(), node), 1) << name;
    }
    for (const WEJobNodeImpl* child : node->children) {
      ASSERT_TRUE(inJob(child)) << name;
      EXPECT_EQ(child->container, node) << name;
    }
    for (const SubnodeLink& link : node->subnodes) {
      ASSERT_TRUE(inJob(link.node)) << name;
      EXPECT_EQ(std::count(link.node->previous.begin(), link.node->previous.end(), node), 1) << name;
    }
    for (const WEJobNodeImpl* before : node->previous) {
      ASSERT_TRUE(inJob(before)) << name;
      // The reverse of the subnode check: a predecessor must hold a link to this node. The search
      // goes through a predicate because subnodes stores link records, not plain node pointers.
      EXPECT_TRUE(std::any_of(before->subnodes.begin(), before->subnodes.end(), [&](const SubnodeLink& l) {
        return l.node == node;
      })) << name;
    }
  }
}

class JobEditsTest : public JobGraphTest {
 protected:
  WEJobNodeImpl* add(const char* type, const char* name) {
    WECallCtx c;
    // A null name is passed on as an empty KobString, which makes the job generate a name from the
    // type and its counter. The context is local, so an error here does not mix with the one a
    // test is examining.
    auto* node = static_cast<WEJobNodeImpl*>(job->addNode(&c, KobString(type), name ? KobString(name) : KobString()));
    // EXPECT is used because ASSERT cannot appear in a function that returns a value.
    EXPECT_NE(node, nullptr) << c.getErrorText().str();
    return node;
  }
};

// ---- Node naming and removal

TEST_F(JobEditsTest, TheCounterOnlyGrowsAcrossDeletions) {
  // One counter serves all types: FORK takes 0, then JOB takes 1 although it is the first of its
  // type.
  EXPECT_EQ(add("FORK", nullptr)->name, "FORK_0");
  EXPECT_EQ(job->nodeCounter, 1);
  WECallCtx ctx;
  ASSERT_TRUE(job->deleteNode(&ctx, KobString("FORK_0")));
  // The freed name is not handed out again: the counter has moved on.
  EXPECT_EQ(add("JOB", nullptr)->name, "JOB_1");
  // This explicit name uses the number that would come next, so the generated name has to pass
  // over it: FORK_3, leaving the counter at 4.
  add("FORK", "FORK_2");
  EXPECT_EQ(add("FORK", nullptr)->name, "FORK_3");
  EXPECT_EQ(job->nodeCounter, 4);
}

TEST_F(JobEditsTest, DeletingANodeRemovesEveryLinkBothWays) {
  // X gets two predecessors and three successors, so a removal that skips entries while erasing
  // from a list would leave a link behind. S1 follows both P1 and X and must lose only X.
  WEJobNodeImpl* p1 = add("T", "P1");
  WEJobNodeImpl* p2 = add("T", "P2");
  WEJobNodeImpl* x = add("T", "X");
  WEJobNodeImpl* s1 = add("T", "S1");
  WEJobNodeImpl* s2 = add("T", "S2");
  WEJobNodeImpl* s3 = add("T", "S3");
  link(p1, s1);  // an edge that does not touch X stays
  link(p1, x);
  link(p2, x);
  link(x, s1);
  link(x, s2);
  link(x, s3);
  contain(job->rootNode, p1);

  WECallCtx ctx;
  ASSERT_TRUE(job->deleteNode(&ctx, KobString("X"))) << ctx.getErrorText().str();
  // The survivors keep their order, which the removal by position further down relies on.
  EXPECT_EQ(nodeNames(job), (std::vector<std::string>{"P1", "P2", "S1", "S2", "S3"}));
  EXPECT_EQ(job->findNode(&ctx, KobString("X")), nullptr);
  ASSERT_EQ(p1->subnodes.size(), 1u);
  EXPECT_EQ(p1->subnodes[0].node, s1);
  EXPECT_TRUE(p2->subnodes.empty());
  EXPECT_EQ(s1->previous, std::vector<WEJobNodeImpl*>{p1});
  EXPECT_TRUE(s2->previous.empty());
  EXPECT_TRUE(s3->previous.empty());
  expectConsistent(job);

  // By position: S2 is now at 3.
  ASSERT_TRUE(job->deleteNodeAt(&ctx, 3));
  // Positions count from zero: P1, P2, S1, S2, S3 puts S2 at 3.
  EXPECT_EQ(nodeNames(job), (std::vector<std::string>{"P1", "P2", "S1", "S3"}));
  // A top-level node leaves the root's children.
  ASSERT_TRUE(job->deleteNode(&ctx, KobString("P1")));
  EXPECT_TRUE(job->rootNode->children.empty());
  EXPECT_TRUE(s1->previous.empty());
  expectConsistent(job);
}

TEST_F(JobEditsTest, RemovalIsRefusedForWhatIsNotAnOrdinaryNodeOfTheJob) {
  add("T", "A");
  WEJobImpl* other = newJob();
  WECallCtx setup;
  // The foreign node has the same name as the one in this job. A removal that took the pointer's
  // name and looked it up here would delete the wrong A instead of refusing.
  WEJobNodeImpl* foreign = other->createNode(&setup, KobString("T"), KobString("A"));
  ASSERT_NE(foreign, nullptr);

  struct Case {
    const char* what;
    std::function<bool(WECallCtx*)> call;
    int message;
  };
  // The root is not reachable by name, so "__TLF" fails like an unknown name with 1625, while
  // passing the root itself gives 1627. Only A is in the list, so index 1 is the first position
  // past the end.
  const std::vector<Case> cases = {
      {"unknown name", [&](WECallCtx* c) { return job->deleteNode(c, KobString("nope")); }, 1625},
      {"root by name", [&](WECallCtx* c) { return job->deleteNode(c, KobString("__TLF")); }, 1625},
      {"index -1", [&](WECallCtx* c) { return job->deleteNodeAt(c, -1); }, 1625},
      {"index past the end", [&](WECallCtx* c) { return job->deleteNodeAt(c, 1); }, 1625},
      {"root node", [&](WECallCtx* c) { return job->removeNode(c, job->rootNode); }, 1627},
      {"node of another job", [&](WECallCtx* c) { return job->removeNode(c, foreign); }, 1625},
      {"no node", [&](WECallCtx* c) { return job->removeNode(c, nullptr); }, 1625},
  };
  for (const Case& c : cases) {
    // A new context per case keeps an earlier message from being taken for this one's.
    WECallCtx ctx;
    EXPECT_FALSE(c.call(&ctx)) << c.what;
    EXPECT_EQ(messageNumber(ctx), c.message) << c.what;
  }
  EXPECT_EQ(nodeNames(job), std::vector<std::string>{"A"});
  EXPECT_EQ(nodeNames(other), std::vector<std::string>{"A"});
  // A refused removal must also give the token back, otherwise every later edit would be turned
  // away as busy.
  EXPECT_EQ(koAtomGet(&job->busyToken), 0);
  other->release();

  // While a run (or another edit) holds the token nothing is removed.
  WECallCtx run;
  // Holding the token by hand stands for a run in progress. The removals must fail at once with
  // 1624 rather than wait, and endEdit returns the token.
  ASSERT_TRUE(job->beginEdit(&run));
  WECallCtx busy;
  EXPECT_FALSE(job->deleteNode(&busy, KobString("A")));
  EXPECT_EQ(messageNumber(busy), 1624);
  EXPECT_FALSE(job->deleteNodeAt(&busy, 0));
  job->endEdit();
  EXPECT_EQ(job->nodes.size(), 1u);
}

TEST_F(JobEditsTest, TheChildrenOfADeletedContainerBecomeTopLevel) {
  // The nesting is root, OUTER, BOX, INNER, with A and D inside INNER and B reached from A.
  WEJobNodeImpl* outer = add("FORK", "OUTER");
  WEJobNodeImpl* box = add("FORKLOOP", "BOX");
  WEJobNodeImpl* inner = add("FORK", "INNER");
  WEJobNodeImpl* a = add("T", "A");
  WEJobNodeImpl* b = add("T", "B");
  WEJobNodeImpl* d = add("T", "D");
  contain(job->rootNode, outer);
  contain(outer, box);
  contain(box, inner);
  link(a, b);  // a group: only its entry A is a child
  contain(inner, a);
  contain(inner, d);

  WECallCtx ctx;
  ASSERT_TRUE(job->deleteNode(&ctx, KobString("INNER")));
  EXPECT_TRUE(box->children.empty());
  EXPECT_EQ(a->container, job->rootNode);
  EXPECT_EQ(d->container, job->rootNode);
  // The orphans are appended after OUTER in their old order. They go to the root and not up one
  // level to BOX, a loop that holds a single child and could not take both.
  EXPECT_EQ(job->rootNode->children, (std::vector<WEJobNodeImpl*>{outer, a, d}));
  EXPECT_TRUE(a->isTopLevel());
  EXPECT_EQ(b->previous, std::vector<WEJobNodeImpl*>{a});  // the group holds together
  expectConsistent(job);

  // The loop lost its one child, so it takes another; deleting its own container moves
  // it to the top level too.
  contain(box, add("T", "E"));
  ASSERT_TRUE(job->deleteNode(&ctx, KobString("OUTER")));
  EXPECT_EQ(box->container, job->rootNode);
  expectConsistent(job);
}

TEST_F(JobEditsTest, RemovalEndsPastABrokenLinkAndLeavesNothingDangling) {
  WEJobNodeImpl* p = add("T", "P");
  WEJobNodeImpl* q = add("T", "Q");
  WEJobNodeImpl* x = add("T", "X");
  link(q, x);
  // P is recorded as a predecessor without a link of its own, ahead of Q.
  x->previous.insert(x->previous.begin(), p);
  {
    // The watch counts the assertions raised while it is in scope, so the inconsistency must be
    // reported once and the removal must still succeed.
    KobAssertWatch watch;
    WECallCtx ctx;
    ASSERT_TRUE(job->deleteNode(&ctx, KobString("X")));
    EXPECT_EQ(watch.raised(), 1);
    EXPECT_STREQ(watch.file(), "impl_we_job");
    // File and line identify which assertion fired. Moving that assertion in impl_we_job means
    // updating this number, and likewise the one expected for the renamed node.
    EXPECT_EQ(watch.line(), 1352);
  }
  EXPECT_TRUE(q->subnodes.empty());
  expectConsistent(job);

  // A node renamed behind the index's back: its entry goes all the same.
  WEJobNodeImpl* r = add("T", "R");
  // The index still maps "R" to this node, while the node now calls itself R2. Erasing by the
  // current name would miss the entry and leave it pointing at a removed node.
  r->setNameNoLock(KobString("R2"));
  {
    KobAssertWatch watch;
    WECallCtx ctx;
    // Removal goes by pointer because a lookup of "R2" in the index would find nothing.
    ASSERT_TRUE(job->removeNode(&ctx, r));
    EXPECT_EQ(watch.raised(), 1);
    EXPECT_EQ(watch.line(), 1315);
  }
  EXPECT_EQ(job->nodeIndex.count(KobString("R")), 0u);
  expectConsistent(job);
}

// ---- Resource types

TEST_F(JobEditsTest, AResourceTypeMustBeAnElementNameOtherThanJob) {
  // JOBS shows that only the whole word is reserved, not the prefix. The split literals are needed
  // because a hex escape takes in every hex digit after it, so the b of "bung" would become part
  // of the escape.
  const std::vector<std::string> accepted = {"FILE",
                                             "DATAFLOW",
                                             "WORKFLOW",
                                             "JOBS",
                                             "_x",
                                             "my-type.v2",
                                             ("\xC3\x9C"
                                              "bung"),
                                             ("a\xC2\xB7"
                                              "b")};
  for (const std::string& type : accepted) {
    WECallCtx ctx;
    EXPECT_NE(job->addResource(&ctx, KobString(type), KobString()), nullptr) << type;
  }
  // Besides the reserved word, this covers empty types, characters that cannot start or appear in
  // a name, and malformed UTF-8: a stray byte, a cut-off sequence and an overlong form. The
  // embedded zero needs the explicit length 3, or the string would end at "a" and be a valid type.
  // The middle dot accepted inside a name above is refused at its start.
  const std::vector<KobString> refused = {
      // The reader takes the job's element in any case: "JOB" would come back as the job.
      KobString(),
      KobString(""),
      KobString("job"),
      KobString("JOB"),
      KobString("Job"),
      KobString("jOb"),
      KobString("1abc"),
      KobString("-a"),
      KobString(".a"),
      KobString("a b"),
      KobString("p:x"),
      KobString("<x>"),
      KobString("a&b"),
      KobString("a\"b"),
      KobString("\xFF"),
      KobString("a\xC3"),
      KobString("\xC0\xAF"),
      KobString(std::string("a\0b", 3)),
      KobString("\xC2\xB7"
                "a"),
  };
  for (const KobString& type : refused) {
    WECallCtx ctx;
    EXPECT_EQ(job->addResource(&ctx, type, KobString("r")), nullptr) << type.str();
    EXPECT_EQ(ctx.errorFlag, 1) << type.str();
    EXPECT_NE(ctx.getErrorText().str().find("resource type"), std::string::npos) << type.str();
  }
  // Resources added with an empty id do not replace one another, so the count equals the number of
  // accepted types.
  EXPECT_EQ(job->resources.count(), accepted.size());
  EXPECT_EQ(job->resources.find(KobString("r")), nullptr);
}

// ---- Copy and merge of jobs

class JobCopyTest : public JobEditsTest {
 protected:
  // The base fixture is set up first and torn down last, so the second job exists only while the
  // base fixture is ready.
  void SetUp() override {
    JobEditsTest::SetUp();
    source = newJob();
  }
  void TearDown() override {
    source->release();
    JobEditsTest::TearDown();
  }

  static WEJobVariableDefinitionImpl* definition(WEJobImpl* owner, const char* name, const char* description) {
    WECallCtx c;
    WEJobVariableDefinitionImpl* made = owner->createVariableDefinition(&c, KobString(name));
    EXPECT_NE(made, nullptr);
    made->description = KobString(description);
    return made;
  }
  static void property(WEJobImpl* owner, const char* name, const char* value) {
    Property* p = owner->propertySet->add(KobString(name));
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->setValue(KobString(value), 0));
  }
  // The marker text tells a property that does not exist from one whose value is empty.
  static KobString propertyValue(WEJobImpl* owner, const char* name) {
    Property* p = owner->propertySet->find(KobString(name));
    return p ? p->getValue(0) : KobString("<absent>");
  }

  WEJobImpl* source = nullptr;
};

TEST_F(JobCopyTest, CopyFromMakesTheSettingsEqualAndOwnedByThisJob) {
  WECallCtx ctx;
  KobString stored;
  ASSERT_TRUE(source->setId(&ctx, stored, KobString("source-id")));
  // Nonzero settings are chosen so that equality after the copy cannot come from defaults;
  // errorBehavior, for one, is 0 in a new job.
  source->nodeCounter = 17;
  source->errorBehavior = 2;
  source->mapFailBehavior = 3;
  property(source, "P", "from source");
  WEJobVariableDefinitionImpl* table = definition(source, "T", "a table");
  table->type = 1;
  table->scope = 2;
  table->columns = {KobString("c1"), KobString("c2")};
  definition(source, "S", "a text");
  ImplWEJobDefaultValue* value = source->createDefaultValue(&ctx, KobString("V"));
  ASSERT_NE(value, nullptr);
  ASSERT_TRUE(value->setType(&ctx, 1));
  // The column and the row are added before the cell at 0, 0 is written.
  ASSERT_EQ(value->addColumn(&ctx, KobString("col")), 0);
  ASSERT_EQ(value->addRow(&ctx), 0);
  ASSERT_TRUE(value->setValue(&ctx, KobString("cell"), 0, 0));
  value->setNullMacro(true);
  // Several resources with distinct content let the later loop detect a changed order or content
  // attached to the wrong id.
  for (const char* id : {"r1", "r2", "r3"}) {
    WEResourceImpl* resource = source->createResource(&ctx, KobString("FILE"), KobString(id));
    ASSERT_NE(resource, nullptr);
    ASSERT_TRUE(resource->setContent(&ctx, KobString(std::string("<c id='") + id + "'/>")));
    ASSERT_TRUE(resource->setText(&ctx, KobString(std::string("text ") + id)));
  }
  ASSERT_TRUE(source->assignJobInput(KobString("IN"), KobString("1")));

  // What this job held before is replaced, not added to.
  property(job, "OLD", "x");
  definition(job, "OLDDEF", "");
  ASSERT_NE(job->createDefaultValue(&ctx, KobString("OLDVAL")), nullptr);
  ASSERT_NE(job->createResource(&ctx, KobString("RULE"), KobString("old")), nullptr);
  WEJobNodeImpl* node = add("T", "KEEP");

  {
    // The guard ends with this block, so the token check at the end of the test sees it released.
    JobEditGuard edit(job, &ctx);  // as the sync calls it: under this job's token
    ASSERT_TRUE(edit.ok());
    ASSERT_TRUE(job->copyFrom(&ctx, source)) << ctx.getErrorText().str();
  }
  EXPECT_EQ(job->id, "source-id");
  EXPECT_EQ(job->nodeCounter, 17);
  EXPECT_EQ(job->errorBehavior, 2);
  EXPECT_EQ(job->mapFailBehavior, 3);
  EXPECT_EQ(propertyValue(job, "P"), "from source");
  EXPECT_EQ(propertyValue(job, "OLD"), "<absent>");

  ASSERT_EQ(job->variableDefinitions.count(), 2u);
  WEJobVariableDefinitionImpl* t = job->variableDefinitions.getAt(0);
  // A different address together with the job pointer shows that the definition was duplicated and
  // attached to this job, not shared with the source.
  EXPECT_NE(t, table);
  EXPECT_EQ(t->job, job);
  EXPECT_EQ(t->name, "T");
  EXPECT_EQ(t->description, "a table");
  EXPECT_EQ(t->type, 1);
  EXPECT_EQ(t->scope, 2);
  EXPECT_EQ(t->columns, (std::vector<KobString>{KobString("c1"), KobString("c2")}));
  EXPECT_EQ(job->variableDefinitions.getAt(1)->name, "S");
  EXPECT_EQ(job->variableDefinitions.find(KobString("OLDDEF")), nullptr);

  // A count of 1 also proves that OLDVAL is gone; the resource count below does the same for
  // "old".
  ASSERT_EQ(job->defaultValues.count(), 1u);
  ImplWEJobDefaultValue* v = job->defaultValues.getAt(0);
  EXPECT_NE(v, value);
  EXPECT_EQ(v->job, job);
  EXPECT_EQ(v->getName(), "V");
  EXPECT_EQ(v->getType(), 1);
  EXPECT_TRUE(v->getNullMacro());
  EXPECT_EQ(v->getColumnName(0), "col");
  EXPECT_EQ(v->getValue(0, 0), "cell");

  ASSERT_EQ(job->resources.count(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    KobString key;
    // getAt also hands back the key, so position 0 must carry "r1", position 1 "r2" and so on, in
    // the source's order.
    WEResourceImpl* r = job->resources.getAt(i, &key);
    const std::string id = "r" + std::to_string(i + 1);
    EXPECT_EQ(key, id);
    EXPECT_EQ(r->job, job);
    EXPECT_NE(r, source->resources.getAt(i));
    EXPECT_EQ(r->getType(), "FILE");
    EXPECT_EQ(r->getContent(), "<c id='" + id + "'/>");
    EXPECT_EQ(r->getText(), "text " + id);
  }

  // Not copied: job inputs and nodes.
  EXPECT_EQ(job->jobInputs.count(), 0u);
  EXPECT_EQ(nodeNames(job), std::vector<std::string>{"KEEP"});
  EXPECT_EQ(job->nodes[0], node);

  // The copies are the job's own: edits through them reach this job only.
  ASSERT_TRUE(v->setValue(&ctx, KobString("changed"), 0, 0));
  EXPECT_EQ(value->getValue(0, 0), "cell");
  ASSERT_TRUE(job->resources.getAt(0)->setContent(&ctx, KobString("<d/>")));
  EXPECT_EQ(source->resources.getAt(0)->getContent(), "<c id='r1'/>");
  EXPECT_EQ(koAtomGet(&job->busyToken), 0);
  EXPECT_EQ(koAtomGet(&source->busyToken), 0);
}

TEST_F(JobCopyTest, MergeFromAttachesPropertiesAndReplacesDefinitionsByName) {
  WECallCtx ctx;
  KobString id;
  ASSERT_TRUE(job->getId(&ctx, id));
  property(job, "P1", "ours");
  property(job, "KEEP", "ours");
  property(source, "P1", "theirs");
  property(source, "P2", "theirs");
  WEJobVariableDefinitionImpl* oldA = definition(job, "A", "old");
  definition(job, "K", "kept");
  WEJobVariableDefinitionImpl* newA = definition(source, "A", "new");
  newA->type = 1;
  newA->columns = {KobString("c")};
  definition(source, "B", "added");
  // The default value, the resource and errorBehavior are set on the source only so that the merge
  // has something it must leave behind.
  ASSERT_NE(source->createDefaultValue(&ctx, KobString("V")), nullptr);
  ASSERT_NE(source->createResource(&ctx, KobString("FILE"), KobString("r")), nullptr);
  source->errorBehavior = 3;
  (void)oldA;

  {
    JobEditGuard edit(job, &ctx);
    ASSERT_TRUE(edit.ok());
    ASSERT_TRUE(job->mergeFrom(&ctx, source)) << ctx.getErrorText().str();
  }
  EXPECT_EQ(propertyValue(job, "P1"), "theirs");
  EXPECT_EQ(propertyValue(job, "P2"), "theirs");
  EXPECT_EQ(propertyValue(job, "KEEP"), "ours");

  // A replaced definition moves to the end; the new one follows.
  ASSERT_EQ(job->variableDefinitions.count(), 3u);
  std::vector<std::string> order;
  for (size_t i = 0; i < 3; ++i) order.push_back(job->variableDefinitions.getAt(i)->name.str());
  // This job held A, K and the source A, B. Taking out the old A leaves K, then A and B are
  // appended.
  EXPECT_EQ(order, (std::vector<std::string>{"K", "A", "B"}));
  WEJobVariableDefinitionImpl* a = job->variableDefinitions.find(KobString("A"));
  EXPECT_NE(a, newA);
  EXPECT_EQ(a->job, job);
  EXPECT_EQ(a->description, "new");
  EXPECT_EQ(a->type, 1);
  EXPECT_EQ(a->columns, std::vector<KobString>{KobString("c")});
  EXPECT_EQ(job->variableDefinitions.find(KobString("B"))->job, job);

  // Nothing else is merged.
  EXPECT_EQ(job->defaultValues.count(), 0u);
  EXPECT_EQ(job->resources.count(), 0u);
  EXPECT_EQ(job->errorBehavior, 0);
  EXPECT_EQ(job->id, id);
  // Merging copies the definitions, so the source still holds both of its own.
  EXPECT_EQ(source->variableDefinitions.count(), 2u);
}

TEST_F(JobCopyTest, CopyOrMergeOfAJobIntoItselfChangesNothing) {
  WECallCtx ctx;
  property(job, "P", "v");
  definition(job, "A", "d");
  ASSERT_NE(job->createResource(&ctx, KobString("FILE"), KobString("r")), nullptr);
  WEJobVariableDefinitionImpl* a = job->variableDefinitions.getAt(0);
  // Copying replaces the old contents, so clearing the target before reading the source would
  // empty the job when both are the same.
  ASSERT_TRUE(job->copyFrom(&ctx, job));
  ASSERT_TRUE(job->mergeFrom(&ctx, job));
  // The same address shows that the definition was left alone, not deleted and recreated with
  // equal contents.
  EXPECT_EQ(job->variableDefinitions.getAt(0), a);
  EXPECT_EQ(job->resources.count(), 1u);
  EXPECT_EQ(job->propertySet->getCount(), 1);

  WECallCtx none;
  // A null source is reported as an error, unlike the job itself as source, which succeeds without
  // doing anything.
  EXPECT_FALSE(job->copyFrom(&none, nullptr));
  EXPECT_EQ(none.errorFlag, 1);
  EXPECT_FALSE(job->mergeFrom(&none, nullptr));
}

}  // namespace
