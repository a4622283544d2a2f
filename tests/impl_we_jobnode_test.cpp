/*
 * Checks the graph rules of job nodes: which links and containments are accepted, how entry nodes,
 * nesting and loop marks are found by walking the graph, and what a node's contents do when edited
 * or copied. Links run both ways, through subnodes and previous, and containment through children
 * and container, so the tests look at both sides after an edit. Most refusals are identified by
 * message number. A randomised test compares the quick answers with the plain walks on graphs that
 * the rules would not allow.
 */
#include "impl_we_jobnode.h"

#include <kocore/kob_assert.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <kowf/wp_plugin.h>

#include "engine_fixture.h"
#include "impl_we_job.h"
#include "impl_we_jobnode_mapping.h"

namespace {

// A discovery object that only counts its releases.
class CountingDiscovery final : public WPDiscovery {
 public:
  explicit CountingDiscovery(int* releases) : releases_(releases) {}
  KobString getErrorText() override { return KobString(""); }
  int open(WPDiscoveryNode*, const KobString&, bool*) override { return 1; }
  void reset() override {}
  bool getRequirements(WPDiscoveryCursor*) override { return true; }
  void setParameter(const KobString&, const KobString&) override {}
  bool fillTable(WPDiscoveryCursor*) override { return true; }
  void release() override {
    // Counts through a pointer because the object is gone afterwards; the counter has to outlive
    // the node that holds the object.
    ++*releases_;
    delete this;
  }
  void setObject(const KobString&, void*) override {}
  bool isReusable() override { return false; }

 private:
  int* releases_;
};

// Gives 0 when the text does not start with the prefix, which lets the tables below use 0 for
// "allowed".
int messageNumber(const WECallCtx& ctx) {
  const std::string s = ctx.getErrorText().str();
  if (s.rfind("KOWF-", 0) != 0) return 0;
  return std::atoi(s.c_str() + 5);
}

class JobNodeTest : public JobGraphTest {
 protected:
  WEJobNodeImpl* add(const char* type, const char* name) {
    // A node made this way has no container, not even the root. Tests that need one place it with
    // contain.
    WEJobNodeImpl* node = job->createNode(&ctx, KobString(type), KobString(name));
    EXPECT_NE(node, nullptr);
    return node;
  }

  WECallCtx ctx;
};

// Everything a refused edit must leave alone on one node.
struct Shape {
  std::vector<WEJobNodeImpl*> previous;
  std::vector<std::pair<WEJobNodeImpl*, int>> links;
  WEJobNodeImpl* container;
  std::vector<WEJobNodeImpl*> children;
  // Compares member by member, so nodes are compared by address and the order of the lists counts.
  bool operator==(const Shape&) const = default;
};

Shape shapeOf(const WEJobNodeImpl* n) {
  // Copies the lists, so later edits to the node cannot reach the snapshot. Links become pairs,
  // which bring their own comparison.
  Shape s{n->previous, {}, n->container, n->children};
  for (const SubnodeLink& l : n->subnodes) s.links.emplace_back(l.node, l.slot);
  return s;
}

// ---- The rules of links and containment

using NodePair = std::pair<WEJobNodeImpl*, WEJobNodeImpl*>;

struct RuleCase {
  const char* what;
  // Builds the graph and names the two nodes of the edit: {this node, other node}.
  std::function<NodePair()> setup;
  bool link;  // addSubnode, else addChild
  int message;
};

TEST_F(JobNodeTest, RefusedEditsLeaveBothSidesUnchanged) {
  using Pair = NodePair;
  // The graphs are built by functions, not up front, because the loop replaces the job for each
  // case. Capturing by reference makes root mean the root of the job that is current when the
  // function runs.
  const std::vector<RuleCase> cases = {
      {"link from the root",
       [&]() -> Pair {
         return {root, add("X", "A")};
       },
       true, 1631},
      {"link made twice",
       [&]() -> Pair {
         auto* a = add("X", "A");
         auto* b = add("X", "B");
         link(a, b);
         return {a, b};
       },
       true, 1632},
      {"groups in different containers",
       [&]() -> Pair {
         // A link would join A and B into one group, but A sits in F1 and B in F2, and a group can
         // have only one container.
         auto* f1 = add("FORK", "F1");
         auto* f2 = add("FORK", "F2");
         auto* a = add("X", "A");
         auto* b = add("X", "B");
         contain(f1, a);
         contain(f2, b);
         return {a, b};
       },
       true, 1633},
      {"child of a node that is no container",
       [&]() -> Pair {
         return {add("X", "P"), add("X", "A")};
       },
       false, 1635},
      {"child already in another container",
       [&]() -> Pair {
         auto* f1 = add("FORK", "F1");
         auto* a = add("X", "A");
         contain(f1, a);
         return {add("FORK", "F2"), a};
       },
       false, 1634},
      {"child added twice",
       [&]() -> Pair {
         // The same refusal applies when the container is the one that already holds the child;
         // adding again is not treated as a success.
         auto* f1 = add("FORK", "F1");
         auto* a = add("X", "A");
         contain(f1, a);
         return {f1, a};
       },
       false, 1634},
      {"second child of a FORKLOOP",
       [&]() -> Pair {
         auto* loop = add("FORKLOOP", "L");
         contain(loop, add("X", "A"));
         return {loop, add("X", "B")};
       },
       false, 1636},
      {"child whose group already sits in a container",
       [&]() -> Pair {
         // B has no container of its own, so this is not the refusal for a contained child (1634).
         // The link A->B puts it in the group of A, which sits in F1, hence 1633.
         auto* f1 = add("FORK", "F1");
         auto* a = add("X", "A");
         auto* b = add("X", "B");
         link(a, b);
         contain(f1, a);
         return {add("FORK", "F2"), b};
       },
       false, 1633},
      {"type names compare exactly: a forkloop is no container",
       [&]() -> Pair {
         return {add("forkloop", "L"), add("X", "A")};
       },
       false, 1635},
  };
  for (const RuleCase& c : cases) {
    // A fresh job for each case, so names such as A and F1 can be used again and links from one
    // case do not reach the next.
    TearDown();
    SetUp();
    auto [from, other] = c.setup();
    const Shape before[2] = {shapeOf(from), shapeOf(other)};
    WECallCtx edit;
    // Neither a valid position nor -1, so the check below proves that a refused edit writes the
    // index.
    int index = 7;
    const bool ok = c.link ? from->addSubnode(&edit, other, &index) : from->addChild(&edit, other, &index);
    EXPECT_FALSE(ok) << c.what;
    EXPECT_EQ(messageNumber(edit), c.message) << c.what << ": " << edit.getErrorText().str();
    EXPECT_EQ(index, -1) << c.what;
    EXPECT_TRUE(shapeOf(from) == before[0]) << c.what;
    EXPECT_TRUE(shapeOf(other) == before[1]) << c.what;
  }
}

TEST_F(JobNodeTest, EditsWaitForNobodyWhileTheTokenIsHeld) {
  auto* f = add("FORK", "F");
  auto* a = add("X", "A");
  auto* b = add("X", "B");
  // The thread that holds the token is also the one that edits below, so an edit that waited for
  // it would never return.
  ASSERT_TRUE(job->beginEdit(&ctx));
  WECallCtx c1, c2, c3, c4;
  EXPECT_FALSE(a->addSubnode(&c1, b, nullptr));
  EXPECT_FALSE(f->addChild(&c2, a, nullptr));
  // Refused like the edits, although the question changes no link or containment.
  EXPECT_FALSE(a->checkNesting(&c3, b));
  EXPECT_EQ(a->addDefaultValue(&c4, KobString("IN")), nullptr);
  for (WECallCtx* c : {&c1, &c2, &c3, &c4}) EXPECT_EQ(messageNumber(*c), 1624);
  // Reads still work.
  int count = -1;
  EXPECT_TRUE(f->getChildCount(&ctx, &count));
  EXPECT_EQ(count, 0);
  job->endEdit();
  EXPECT_TRUE(a->addSubnode(&ctx, b, nullptr));
  // Exactly one back link: the refused attempt above left no half-made entry in B.
  EXPECT_TRUE(a->previous.empty() && b->previous.size() == 1);
}

TEST_F(JobNodeTest, NodesOfAnotherJobAndSelfContainmentAreRefused) {
  auto* other = new WEJobImpl();
  ASSERT_TRUE(other->init(nullptr, &ctx));
  WEJobNodeImpl* stranger = other->createNode(&ctx, KobString("X"), KobString("S"));
  auto* f = add("FORK", "F");
  auto* a = add("X", "A");
  WECallCtx c1, c2, c3, c4;
  EXPECT_FALSE(a->addSubnode(&c1, stranger, nullptr));
  EXPECT_FALSE(f->addChild(&c2, stranger, nullptr));
  EXPECT_FALSE(a->checkNesting(&c3, stranger));
  EXPECT_FALSE(c1.getErrorText().isEmpty());
  // Has to be read before the other job is released, since the stranger belongs to that job.
  EXPECT_TRUE(stranger->previous.empty() && stranger->container == nullptr);
  other->release();

  // A container inside itself, directly or one level up.
  EXPECT_FALSE(f->addChild(&c4, f, nullptr));
  EXPECT_EQ(f->container, nullptr);
  auto* g = add("FORK", "G");
  contain(f, g);
  WECallCtx c5;
  // F already holds G. If G could hold F, climbing from container to container would go round
  // without reaching the root.
  EXPECT_FALSE(g->addChild(&c5, f, nullptr));
  EXPECT_EQ(f->container, nullptr);
  EXPECT_TRUE(g->children.empty());
}

TEST_F(JobNodeTest, NewLinksTakeTheSlotAfterTheHighest) {
  auto* a = add("X", "A");
  auto* b = add("X", "B");
  auto* c = add("X", "C");
  auto* d = add("X", "D");
  // A position that no link can have, so the 0 below must come from the call.
  int index = -5;
  ASSERT_TRUE(a->addSubnode(&ctx, b, &index));
  EXPECT_EQ(index, 0);
  EXPECT_EQ(a->subnodes[0].slot, 0);
  // The slot is a number of its own, not the position: the link at position 0 now has slot 5, and
  // the next one takes 5 + 1 = 6 although it is only the second.
  ASSERT_TRUE(a->setSubnodeSlot(&ctx, 0, 5));
  ASSERT_TRUE(a->addSubnode(&ctx, c, &index));
  EXPECT_EQ(index, 1);
  EXPECT_EQ(a->subnodes[1].slot, 6);
  // The slots are now 5 and 0. The next link again gets 6, which shows that the highest slot
  // counts, not the last one or the number of links.
  ASSERT_TRUE(a->setSubnodeSlot(&ctx, 1, 0));
  ASSERT_TRUE(a->addSubnode(&ctx, d, &index));
  EXPECT_EQ(a->subnodes[2].slot, 6);

  int slot = -1;
  EXPECT_EQ(a->getSubnodeAt(&ctx, 2, &slot), d);
  EXPECT_EQ(slot, 6);
  WECallCtx range;
  EXPECT_EQ(a->getSubnodeAt(&range, 3, &slot), nullptr);
  EXPECT_EQ(messageNumber(range), 1420);
  WECallCtx range2;
  EXPECT_FALSE(a->setSubnodeSlot(&range2, -1, 1));
  EXPECT_EQ(messageNumber(range2), 1420);
}

TEST_F(JobNodeTest, RemovingLinksAndChildren) {
  auto* f = add("FORK", "F");
  auto* a = add("X", "A");
  auto* b = add("X", "B");
  auto* c = add("X", "C");
  link(a, b);
  link(a, c);
  int count = -1;
  // The count given back is what remains after the removal. Later links move down, so C is now at
  // position 0.
  ASSERT_TRUE(a->removeSubnodeAt(&ctx, 0, &count));
  EXPECT_EQ(count, 1);
  EXPECT_TRUE(b->previous.empty());
  EXPECT_EQ(a->subnodes[0].node, c);

  // A link that is not there: both assertions, false, nothing changed.
  const int asserts = kobAssertCount();
  WECallCtx missing;
  // Set back to -1 to show that a failed removal does not write the count.
  count = -1;
  EXPECT_FALSE(a->removeSubnode(&missing, b, &count));
  EXPECT_EQ(count, -1);
  EXPECT_EQ(kobAssertCount(), asserts + 2);
  EXPECT_EQ(a->subnodes.size(), 1u);

  contain(f, a);
  contain(root, f);
  // Top-level means held directly by the root: F is, A one level further down is not, and neither
  // is the root itself.
  EXPECT_TRUE(f->isTopLevel());
  EXPECT_FALSE(a->isTopLevel());
  EXPECT_FALSE(root->isTopLevel());
  EXPECT_EQ(a->getParent(&ctx), f);

  // Not a child of this container: it stays where it is.
  ASSERT_TRUE(root->removeChild(&ctx, a, &count));
  EXPECT_EQ(count, 1);
  EXPECT_EQ(a->container, f);
  EXPECT_EQ(f->children.size(), 1u);

  ASSERT_TRUE(f->removeChildAt(&ctx, 0, &count));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(a->container, nullptr);
  WECallCtx range;
  EXPECT_FALSE(f->removeChildAt(&range, 0, &count));
  EXPECT_EQ(messageNumber(range), 1420);
}

// ---- Walks

TEST_F(JobNodeTest, EntryNodesOfGroups) {
  auto* f = add("FORK", "F");
  auto* a = add("X", "A");
  auto* b = add("X", "B");
  auto* c = add("X", "C");
  auto* lone = add("X", "L");
  link(a, b);
  link(b, c);
  contain(f, a);
  // Only A is placed in F. From C the walk goes back over the links, C to B to A, and stops at the
  // member that has a container.
  EXPECT_EQ(c->findEntryNode(&ctx), a);
  EXPECT_EQ(lone->findEntryNode(&ctx), nullptr);
  WEJobNode* out = nullptr;
  ASSERT_TRUE(c->findGroupEntry(&ctx, &out));
  EXPECT_EQ(out, a);
  ASSERT_TRUE(f->findGroupEntry(&ctx, &out));
  // Holding A does not make F an entry; F needs a container of its own. Once it is in the root, it
  // becomes the entry of its own group.
  EXPECT_EQ(out, nullptr);
  contain(root, f);
  ASSERT_TRUE(f->findGroupEntry(&ctx, &out));
  EXPECT_EQ(out, f);

  // A node before the group: its group entry lies ahead through its link.
  auto* before = add("X", "P");
  link(before, b);
  ASSERT_TRUE(before->findGroupEntry(&ctx, &out));
  // P has neither a container nor a predecessor, so the walk follows its link to B and from there
  // goes back to A.
  EXPECT_EQ(out, a);
}

TEST_F(JobNodeTest, CheckNestingTable) {
  // A -> B; A -> F (FORK) holding X; A -> L (FORKLOOP) holding Y; Z in a FORKLOOP M that
  // nothing reaches; W in a FORK G that nothing reaches; T top-level.
  auto* a = add("X", "A");
  auto* b = add("X", "B");
  auto* f = add("FORK", "F");
  auto* x = add("X", "X");
  auto* l = add("FORKLOOP", "L");
  auto* y = add("X", "Y");
  auto* m = add("FORKLOOP", "M");
  auto* z = add("X", "Z");
  auto* g = add("FORK", "G");
  auto* w = add("X", "W");
  auto* t = add("X", "T");
  auto* u = add("X", "U");
  link(a, b);
  link(a, f);
  link(a, l);
  contain(f, x);
  contain(l, y);
  contain(m, z);
  contain(g, w);
  contain(root, t);
  contain(root, u);
  // The kind of container around the target decides: X in a FORK passes, Y in a FORKLOOP is
  // refused with 1630. Nothing has to lead to that container, as Z in the unreached M is refused
  // too, while W in the equally unreached G passes. Going from Y to the loop around it is allowed.
  struct Case {
    WEJobNodeImpl* from;
    WEJobNodeImpl* to;
    int message;  // 0: allowed
  } cases[] = {
      {a, a, 0},    {a, nullptr, 0}, {a, b, 0}, {a, x, 0},
      {a, y, 1630}, {a, z, 1630},    {a, w, 0}, {t, u, 1630},  // T climbs to the root and goes down into its children
      {b, a, 0},    {y, l, 0},
  };
  // The check changes neither links nor containment, so the cases share one graph.
  for (const Case& c : cases) {
    WECallCtx check;
    const bool ok = c.from->checkNesting(&check, c.to);
    EXPECT_EQ(ok, c.message == 0) << c.from->name.str() << " -> " << (c.to ? c.to->name.str() : "null");
    EXPECT_EQ(messageNumber(check), c.message) << check.getErrorText().str();
  }
}

TEST_F(JobNodeTest, LoopFlagTable) {
  // A -> B -> A is a cycle, C follows it; S links to itself; F (FORK) -> G -> F is a cycle
  // and holds X -> Y; H holds P and lies on no cycle; N is alone.
  auto* a = add("X", "A");
  auto* b = add("X", "B");
  auto* c = add("X", "C");
  auto* s = add("X", "S");
  auto* f = add("FORK", "F");
  auto* g = add("X", "G");
  auto* x = add("X", "X");
  auto* y = add("X", "Y");
  auto* h = add("FORK", "H");
  auto* p = add("X", "P");
  auto* n = add("X", "N");
  link(a, b);
  link(b, a);
  link(b, c);
  link(s, s);
  link(f, g);
  link(g, f);
  contain(f, x);
  link(x, y);
  contain(h, p);
  contain(root, a);
  contain(root, f);
  contain(root, h);
  // C is reached from a cycle but has no way back, so it gets 0. X gets 1 because its container F
  // lies on a cycle, and Y gets 1 although it has no container itself, through the link from X. P
  // gets 0 because H lies on no cycle.
  const std::vector<std::pair<WEJobNodeImpl*, int>> expected = {{a, 1}, {b, 1}, {c, 0}, {s, 1}, {f, 1}, {g, 1},
                                                                {x, 1}, {y, 1}, {h, 0}, {p, 0}, {n, 0}};
  for (auto [node, mark] : expected) {
    // Neither walk result is 9, so a mark that was not written fails the comparison.
    node->hostReuseMark = 9;
    node->computeLoopFlag();
    EXPECT_EQ(node->hostReuseMark, mark) << node->name.str();
  }
  // Reset once more, or the pass could succeed on the marks that the single walks left behind.
  for (auto [node, mark] : expected) node->hostReuseMark = 9;
  root->hostReuseMark = 9;
  WEJobNodeImpl::computeLoopFlags(job);
  for (auto [node, mark] : expected) EXPECT_EQ(node->hostReuseMark, mark) << "pass: " << node->name.str();
  EXPECT_EQ(root->hostReuseMark, 0);
}

// Random graphs, rules bypassed (groups with several entries, containers inside
// themselves): the one-pass marks and the quick linkability answer must be those of the
// walks as written.
TEST_F(JobNodeTest, OnePassAnswersAreThoseOfTheWalks) {
  // A fixed seed makes each run build the same graphs, and taking remainders instead of using a
  // library distribution keeps them the same across standard libraries. The round number in a
  // failure then names the graph.
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    TearDown();
    SetUp();
    // Gives 2 to 13 nodes, small enough for cycles and shared containers to come up often.
    const int count = 2 + static_cast<int>(random() % 12);
    std::vector<WEJobNodeImpl*> nodes;
    nodes.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      nodes.push_back(
          add(random() % 3 == 0 ? (random() % 2 ? "FORK" : "FORKLOOP") : "X", ("N" + std::to_string(i)).c_str()));
    }
    std::vector<WEJobNodeImpl*> withRoot = nodes;
    withRoot.push_back(root);
    // Between 0 and twice as many links as nodes, so both loose and dense graphs occur.
    const int links = static_cast<int>(random() % (2 * count + 1));
    for (int i = 0; i < links; ++i) {
      WEJobNodeImpl* from = nodes[random() % nodes.size()];
      // The root can be the target of a link here but not its start, since the start is drawn from
      // nodes alone.
      WEJobNodeImpl* to = withRoot[random() % withRoot.size()];
      bool present = false;
      for (const SubnodeLink& l : from->subnodes) present = present || l.node == to;
      // appendLink skips the rules of addSubnode, so the loop above has to keep out a second link
      // to the same node itself.
      if (!present) from->appendLink(to);
    }
    for (WEJobNodeImpl* n : nodes) {
      // About half the nodes stay without a container; groups can thus have none, one or several
      // entries.
      if (random() % 2) continue;
      std::vector<WEJobNodeImpl*> containers;
      for (WEJobNodeImpl* c : withRoot) {
        if (c->isContainerType()) containers.push_back(c);
      }
      // The candidates include the node itself and nodes inside it, which is how containers come
      // to lie inside themselves.
      if (!containers.empty()) containers[random() % containers.size()]->attachChild(n);
    }
    std::vector<int> expected;
    for (WEJobNodeImpl* n : nodes) {
      n->computeLoopFlag();
      // Copied out at once, because the pass below writes its result into the same field.
      expected.push_back(n->hostReuseMark);
    }
    WEJobNodeImpl::computeLoopFlags(job);
    for (size_t i = 0; i < nodes.size(); ++i) ASSERT_EQ(nodes[i]->hostReuseMark, expected[i]) << round << " " << i;

    for (int k = 0; k < 5; ++k) {
      WEJobNodeImpl* one = withRoot[random() % withRoot.size()];
      WEJobNodeImpl* two = withRoot[random() % withRoot.size()];
      // Walks depend on the visit and reach marks, so those of the previous pair must be cleared.
      // This is done once for both walks, not again between them.
      job->clearVisitMarks();
      job->clearReachMarks();
      WEJobNodeImpl* first = one->findGroupEntryImpl();
      WEJobNodeImpl* second = two->findGroupEntryImpl();
      // Two nodes can be linked if at least one has no group entry or both have the same one. Two
      // different entries would merge groups that already have their places.
      const bool asWritten = !first || !second || first == second;
      WECallCtx check;
      EXPECT_EQ(one->checkLinkable(&check, two), asWritten) << round;
    }
  }
}

// ---- Contents

TEST_F(JobNodeTest, DefaultValuesAndMappingsByNameAndPosition) {
  auto* a = add("X", "A");
  WEJobNodeDefaultValue* first = a->addDefaultValue(&ctx, KobString("ONE"));
  ASSERT_NE(a->addDefaultValue(&ctx, KobString("TWO")), nullptr);
  WEJobNodeDefaultValue* again = a->addDefaultValue(&ctx, KobString("ONE"));
  ASSERT_NE(again, nullptr);
  (void)first;                                      // destroyed by the replacement
  EXPECT_EQ(a->getDefaultValueAt(&ctx, 1), again);  // a replaced value moves to the end
  EXPECT_EQ(a->getDefaultValue(&ctx, KobString("ONE")), again);
  // The replacement starts afresh as type 0 and takes over nothing from the value it replaced.
  EXPECT_EQ(again->getType(), 0);
  EXPECT_EQ(again->getName().str(), "ONE");

  const int asserts = kobAssertCount();
  EXPECT_EQ(a->getDefaultValueAt(&ctx, 2), nullptr);
  EXPECT_EQ(a->getDefaultValueAt(&ctx, -1), nullptr);
  EXPECT_TRUE(a->deleteDefaultValueAt(&ctx, 5));
  // One assertion for each of the three calls with a bad position. The delete still returns true,
  // so its result does not tell whether anything was removed.
  EXPECT_EQ(kobAssertCount(), asserts + 3);
  EXPECT_TRUE(a->deleteDefaultValue(&ctx, KobString("ABSENT")));
  int count = -1;
  a->getDefaultValueCount(&ctx, &count);
  EXPECT_EQ(count, 2);
  // Position 0 is TWO by now, because replacing ONE moved it to the end.
  EXPECT_TRUE(a->deleteDefaultValueAt(&ctx, 0));
  EXPECT_EQ(a->getDefaultValue(&ctx, KobString("TWO")), nullptr);

  WEJobNodeMapping* m = a->addMapping(&ctx, KobString("IN"));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->getTarget().str(), "IN");
  EXPECT_TRUE(m->getSource().isEmpty());
  EXPECT_EQ(m->getType(), 0);
  // A mapping is looked up by its target, the name given to addMapping, not by its source.
  EXPECT_EQ(a->getMapping(&ctx, KobString("IN")), m);
  EXPECT_EQ(a->getMappingAt(&ctx, 0), m);
  EXPECT_TRUE(a->deleteMapping(&ctx, KobString("IN")));
  a->getMappingCount(&ctx, &count);
  EXPECT_EQ(count, 0);
}

TEST_F(JobNodeTest, CopyFromCopiesContentsDeeplyAndKeepsThePlace) {
  auto* src = add("TYPE_B", "SRC");
  auto* dst = add("TYPE_A", "DST");
  auto* next = add("X", "NEXT");
  link(dst, next);
  contain(root, dst);
  src->setSkipExec(&ctx, 1);
  src->setErrorBehavior(&ctx, 2);
  src->setMapFailBehavior(&ctx, 3);
  src->setWorkType(&ctx, 2);
  src->setBreakpointFlags(&ctx, 3);
  WEJobNodeDefaultValue* v = src->addDefaultValue(&ctx, KobString("T"));
  v->setType(&ctx, 1);
  v->addColumn(&ctx, KobString("C"));
  v->addRow(&ctx);
  v->setValue(&ctx, KobString("cell"), 0, 0);
  v->setNullMacro(true);
  WEJobNodeMapping* m = src->addMapping(&ctx, KobString("IN"));
  m->setType(&ctx, 1);
  m->setSource(&ctx, KobString("SRC.OUT"));
  m->addColumnMapping(&ctx, KobString("a"), KobString("b"));
  src->getPropertySet(&ctx)->add(KobString("P"))->setValue(KobString("pv"), 0);
  // Present only in the destination, to show that the contents are replaced and not merged.
  dst->addDefaultValue(&ctx, KobString("OLD"));
  dst->setBreakpointFlags(&ctx, 1);

  // The cached discovery objects of the old type are released with the type.
  int releases = 0;
  auto* inputs = new CountingDiscovery(&releases);
  dst->discoveryCache[KobString("__INPUTS")] = inputs;
  dst->discoveryCache[KobString("__OUTPUTS")] = new CountingDiscovery(&releases);
  // Points at an object that the cache also holds. When the cache is emptied this pointer has to
  // be cleared too, or it would refer to a deleted object, and the object must be released once
  // only.
  dst->currentDiscovery = inputs;

  ASSERT_TRUE(dst->copyFrom(src));
  EXPECT_EQ(dst->type.str(), "TYPE_B");
  EXPECT_TRUE(dst->discoveryCache.empty());
  EXPECT_EQ(releases, 2);
  EXPECT_EQ(dst->currentDiscovery, nullptr);
  EXPECT_EQ(dst->name.str(), "DST");
  // Name, breakpoints, container and links belong to the node's place in the job, so the source's
  // breakpoint value 3 does not replace the 1 set here.
  EXPECT_EQ(dst->breakpointFlags, 1);
  EXPECT_EQ(dst->skipExec, 1);
  EXPECT_EQ(dst->errorBehavior, 2);
  EXPECT_EQ(dst->mapFailBehavior, 3);
  EXPECT_EQ(dst->workType, 2);
  EXPECT_EQ(dst->container, root);
  ASSERT_EQ(dst->subnodes.size(), 1u);
  EXPECT_EQ(dst->defaultValues.find(KobString("OLD")), nullptr);

  WEJobNodeDefaultValue* copied = dst->getDefaultValue(&ctx, KobString("T"));
  ASSERT_NE(copied, nullptr);
  EXPECT_NE(copied, v);
  EXPECT_EQ(copied->getType(), 1);
  EXPECT_TRUE(copied->getNullMacro());
  EXPECT_EQ(copied->getValue(0, 0).str(), "cell");
  // The copy has to refer to its new owner; still pointing to the source node, it would depend on
  // a node that can go away first.
  EXPECT_EQ(static_cast<ImplWEJobNodeDefaultValue*>(copied)->node, dst);
  WEJobNodeMapping* mc = dst->getMapping(&ctx, KobString("IN"));
  ASSERT_NE(mc, nullptr);
  EXPECT_NE(mc, m);
  // The source text is copied as it stands and still names SRC; copying does not rename
  // references.
  EXPECT_EQ(mc->getSource().str(), "SRC.OUT");
  EXPECT_EQ(static_cast<ImplWEJobNodeMapping*>(mc)->node, dst);
  KobString ps, pt;
  mc->getColumnMapping(0, ps, pt);
  EXPECT_EQ(ps.str(), "a");
  EXPECT_EQ(pt.str(), "b");
  Property* p = dst->getPropertySet(&ctx)->find(KobString("P"));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->getValue(0).str(), "pv");

  // Deep: changing the source afterwards leaves the copy alone.
  v->setValue(&ctx, KobString("changed"), 0, 0);
  m->addColumnMapping(&ctx, KobString("c"), KobString("d"));
  EXPECT_EQ(copied->getValue(0, 0).str(), "cell");
  EXPECT_EQ(mc->getColumnMappingCount(), 1);

  // The same type keeps the cached objects; the node releases them when it goes.
  dst->discoveryCache[KobString("__INPUTS")] = new CountingDiscovery(&releases);
  ASSERT_TRUE(dst->copyFrom(src));
  EXPECT_EQ(dst->discoveryCache.size(), 1u);
  EXPECT_EQ(releases, 2);
  // Torn down by hand so that the release happens while the local counter still exists. SetUp then
  // builds a new job for the framework's own TearDown.
  TearDown();
  EXPECT_EQ(releases, 3);
  SetUp();
}

TEST_F(JobNodeTest, BehavioursFlagsAndLaterParts) {
  auto* a = add("X", "A");
  int out = -1;
  // Setters and getters are paired as member pointers so that one loop covers all five. The value
  // 77 comes back unchanged from each, so none of them checks a range.
  for (auto [set, get] : {std::pair{&WEJobNode::setSkipExec, &WEJobNode::getSkipExec},
                          std::pair{&WEJobNode::setBreakpointFlags, &WEJobNode::getBreakpointFlags},
                          std::pair{&WEJobNode::setErrorBehavior, &WEJobNode::getErrorBehavior},
                          std::pair{&WEJobNode::setMapFailBehavior, &WEJobNode::getMapFailBehavior},
                          std::pair{&WEJobNode::setWorkType, &WEJobNode::getWorkType}}) {
    EXPECT_TRUE((a->*set)(&ctx, 77));
    EXPECT_TRUE((a->*get)(&ctx, &out));
    EXPECT_EQ(out, 77);
  }
  EXPECT_EQ(a->getName().str(), "A");
  EXPECT_EQ(a->getType().str(), "X");
  EXPECT_EQ(a->logPrefix().str(), "[ROOT][A]");

  EXPECT_TRUE(a->getExecNodeCount(&ctx, &out));
  // No exec node has been made yet, so even position 0 is out of range below.
  EXPECT_EQ(out, 0);
  WECallCtx range, reset, pending;
  EXPECT_EQ(a->getExecNode(&range, 0), nullptr);
  EXPECT_EQ(messageNumber(range), 1420);
  EXPECT_FALSE(a->resetNode(&reset));
  EXPECT_EQ(messageNumber(reset), 1612);
  // A refusal gives 0 here, and the reason is in the context's error text.
  EXPECT_EQ(a->initDiscovery(&pending, KobString("__INPUTS")), 0);
  EXPECT_FALSE(pending.getErrorText().isEmpty());
}

}  // namespace
