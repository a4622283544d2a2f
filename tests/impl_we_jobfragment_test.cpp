/*
 * Pastes jobs and documents into a job, synchronises a job with a document or another job, and
 * builds new jobs from gathered nodes, checking names, links, resources and counters after each.
 * The helpers names, graph and rows flatten a job or cursor into strings, so one matcher can
 * compare a whole structure. Saved writes a job out and reads it into a fresh one, which shows
 * that references hold in the document too. A refused call has to report a reason and leave the
 * saved text and the node counter as they were.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "fake_node_fixture.h"
#include "impl_we_exec.h"
#include "impl_we_execnode.h"
#include "impl_we_job.h"
#include "impl_we_jobfragment.h"
#include "impl_we_jobnode.h"
#include "impl_we_jobnode_mapping.h"
#include "impl_we_resource.h"
#include "serialization.h"
#include "test_support.h"

namespace {

using ::testing::ElementsAre;

// The resource elements go ahead of the job element, as its siblings under one root element, so a
// test hands over both parts as bare fragments.
std::string document(const std::string& job, const std::string& resources = "") {
  return "<?xml version=\"1.0\"?><korvanedocument class=\"wfjob\" version=\"1\">" + resources + job +
         "</korvanedocument>";
}

// The job as its saved document reads back: a fresh job holding what was saved.
struct Saved {
  WEJobImpl* job = nullptr;
  explicit Saved(WEJobImpl* from) {
    WECallCtx ctx;
    KobString text;
    // A constructor cannot use the ASSERT macros, so a failed save or load is recorded here and
    // the test runs on.
    EXPECT_TRUE(from->getXml(&ctx, text)) << ctx.getErrorText().str();
    job = newJob();
    EXPECT_TRUE(deserializeJob(&ctx, job, text, 0)) << ctx.getErrorText().str();
  }
  ~Saved() { job->release(); }
  // The destructor gives back the one reference held on the job; a copy of this struct would
  // release the same job a second time.
  Saved(const Saved&) = delete;
  Saved& operator=(const Saved&) = delete;
  WEJobNodeImpl* node(const char* name) const {
    // Goes through the job's name index rather than its node list, so a lookup also shows that
    // loading filled the index. An unknown name gives nullptr.
    auto it = job->nodeIndex.find(KobString(name));
    return it == job->nodeIndex.end() ? nullptr : it->second;
  }
};

// Keeps the order of the job's node list, which the tests compare as well. The root is not in that
// list.
std::vector<std::string> names(const WEJobImpl* job) {
  std::vector<std::string> out;
  for (const WEJobNodeImpl* node : job->nodes) out.push_back(node->name.str());
  return out;
}

// "FROM->TO:slot" for every link, "PARENT/CHILD" for every containment, root as "^".
std::vector<std::string> graph(const WEJobImpl* job) {
  std::vector<std::string> out;
  auto nameOf = [&](const WEJobNodeImpl* n) { return n == job->rootNode ? std::string("^") : n->name.str(); };
  // The root comes first, then the nodes in job order, and each node gives its children before its
  // links. ElementsAre relies on this: A holding nothing but a link to B at slot 4 gives "^/A" and
  // then "A->B:4".
  std::vector<const WEJobNodeImpl*> all{job->rootNode};
  all.insert(all.end(), job->nodes.begin(), job->nodes.end());
  for (const WEJobNodeImpl* n : all) {
    for (const WEJobNodeImpl* c : n->children) out.push_back(nameOf(n) + "/" + nameOf(c));
    for (const SubnodeLink& l : n->subnodes)
      out.push_back(nameOf(n) + "->" + nameOf(l.node) + ":" + std::to_string(l.slot));
  }
  return out;
}

// Reads the cursor to its end and leaves the release to the caller. Column 0 is the new name and
// column 1 the old one, so a node A renamed to CUSTOM_2 reads "CUSTOM_2<-A".
std::vector<std::string> rows(WECursor* cursor) {
  std::vector<std::string> out;
  while (cursor->next() == 1) {
    out.push_back(cursor->getValue(0).str() + "<-" + cursor->getValue(1).str());
  }
  return out;
}

class PasteSyncTest : public JobGraphTest {
 protected:
  // The helpers of this fixture use a call context of their own, so an error from building the job
  // cannot be taken for one from the call under test.
  WEJobNodeImpl* add(const char* type, const char* name) {
    WECallCtx ctx;
    auto* node = static_cast<WEJobNodeImpl*>(job->addNode(&ctx, KobString(type), KobString(name)));
    EXPECT_NE(node, nullptr) << ctx.getErrorText().str();
    return node;
  }
  WEResourceImpl* addResource(const char* id, const char* content) {
    WECallCtx ctx;
    auto* resource = static_cast<WEResourceImpl*>(job->addResource(&ctx, KobString("FILE"), KobString(id)));
    // The null check comes first in the condition, so a refused resource fails the expectation
    // instead of being dereferenced.
    EXPECT_TRUE(resource && resource->setContent(&ctx, KobString(content))) << ctx.getErrorText().str();
    return resource;
  }
  KobString xml() {
    WECallCtx ctx;
    KobString text;
    EXPECT_TRUE(job->getXml(&ctx, text));
    return text;
  }
};

// A pasted document with a node A (read by B's mapping) and resources R1 (same content as
// the job's R1) and R2 (other content than the job's R2), referenced by A.
const std::string kPasted = document(
    "<job id=\"doc\" newnodecounter=\"2\">"
    "<node id=\"A\" type=\"CUSTOM\" istoplevel=\"1\"><valset>"
    "<val name=\"SAME\" type=\"RESOURCE\"><row><col>R1</col></row></val>"
    "<val name=\"OTHER\" type=\"RESOURCE\"><row><col>R2</col></row></val></valset>"
    "<subnodes><subnode id=\"B\" slot=\"4\"/></subnodes></node>"
    "<node id=\"B\" type=\"CUSTOM\" istoplevel=\"0\"><mapset>"
    "<mapping type=\"STRING\" source=\"A.OUT\" target=\"IN\"/></mapset></node>"
    "</job>",
    "<FILE id=\"R1\"><same/></FILE><FILE id=\"R2\"><theirs/></FILE>");

TEST_F(PasteSyncTest, PasteRenamesClashesReidentifiesResourcesAndTheReferencesFollow) {
  // Only the name clashes: this A is a FORK and the pasted one a CUSTOM. The new name CUSTOM_2
  // therefore also shows that it is built from the pasted node's type.
  add("FORK", "A");
  addResource("R1", "<same/>");
  addResource("R2", "<ours/>");
  WECallCtx ctx;
  WECursor* renames = nullptr;
  ASSERT_TRUE(job->pasteXml(&ctx, KobString(kPasted), &renames)) << ctx.getErrorText().str();
  ASSERT_NE(renames, nullptr);
  // The counter is raised to the document's (2) before the name is made from it.
  EXPECT_THAT(rows(renames), ElementsAre("CUSTOM_2<-A"));
  renames->release();

  Saved saved(job);
  EXPECT_THAT(names(saved.job), ElementsAre("A", "CUSTOM_2", "B"));
  // The link keeps slot 4 and now starts at the renamed node. The job's own A was never put into
  // the root, so it has no entry here.
  EXPECT_THAT(graph(saved.job), ElementsAre("^/CUSTOM_2", "CUSTOM_2->B:4"));
  EXPECT_EQ(saved.node("B")->mappings.find(KobString("IN"))->source.str(), "CUSTOM_2.OUT");
  // R1 has the same content on both sides and is shared. R2 differs, so the job keeps its own and
  // the pasted one comes in under a new id: R1, R2 and the new one make three.
  ASSERT_EQ(saved.job->resources.count(), 3u);
  const WEJobNodeImpl* pasted = saved.node("CUSTOM_2");
  EXPECT_EQ(pasted->defaultValues.find(KobString("SAME"))->value.getTable().getCell(0, 0).str(), "R1");
  // The new id is read from the pasted node's reference instead of being assumed, so finding
  // "theirs" under it proves that reference and resource changed together.
  const KobString newId = pasted->defaultValues.find(KobString("OTHER"))->value.getTable().getCell(0, 0);
  EXPECT_NE(newId.str(), "R2");
  ASSERT_NE(saved.job->resources.find(newId), nullptr);
  EXPECT_THAT(saved.job->resources.find(newId)->getContent().str(), ::testing::HasSubstr("theirs"));
  EXPECT_THAT(saved.job->resources.find(KobString("R2"))->getContent().str(), ::testing::HasSubstr("ours"));
  // The job's own id and settings are not pasted.
  EXPECT_NE(saved.job->id.str(), "doc");
}

TEST_F(PasteSyncTest, PasteIntoAnEmptyJobKeepsTheNamesAndPasteJobReadsTheSource) {
  WECallCtx ctx;
  WECursor* renames = nullptr;
  ASSERT_TRUE(job->pasteXml(&ctx, KobString(kPasted), &renames)) << ctx.getErrorText().str();
  // A cursor is handed out even when no name had to change, and it still has to be released.
  EXPECT_TRUE(rows(renames).empty());
  renames->release();
  EXPECT_THAT(names(job), ElementsAre("A", "B"));
  EXPECT_EQ(job->resources.count(), 2u);

  // Pasting the job into a copy of itself renames every node, and the links follow.
  WEJobImpl* other = newJob();
  ASSERT_NE(other, nullptr);
  // The first paste meets no clash and brings in A and B. The second one then clashes with both,
  // and passing nullptr here shows that the list of renames is optional.
  ASSERT_TRUE(other->pasteJob(&ctx, job, nullptr)) << ctx.getErrorText().str();
  ASSERT_TRUE(other->pasteJob(&ctx, job, &renames)) << ctx.getErrorText().str();
  // Both renames draw on one counter, so the numbers rise from node to node: A takes 2 and B takes
  // 3.
  EXPECT_THAT(rows(renames), ElementsAre("CUSTOM_2<-A", "CUSTOM_3<-B"));
  renames->release();
  EXPECT_THAT(graph(other), ElementsAre("^/A", "^/CUSTOM_2", "A->B:4", "CUSTOM_2->CUSTOM_3:4"));
  other->release();
}

// In the broken document N is marked as top-level and is also listed as a child of L, so reading
// gets past N before it fails.
TEST_F(PasteSyncTest, RefusedPastesAndSyncsLeaveTheJobAsItWas) {
  add("FORK", "A");
  addResource("R2", "<ours/>");
  WEJobImpl* source = newJob();
  ASSERT_NE(source, nullptr);
  // Taken once all the setup is done, so each case is compared with the same starting state, and
  // damage left by one case would show in the next.
  const KobString before = xml();
  // Pasting raises the counter before it makes names, so this is one more piece of state that a
  // refused call must not leave changed.
  const int counter = job->nodeCounter;
  // The second node names a successor that cannot be linked: the read fails part-way.
  const std::string broken = document(
      "<job id=\"x\"><node id=\"N\" type=\"CUSTOM\" istoplevel=\"1\"/>"
      "<node id=\"L\" type=\"FORKLOOP\" istoplevel=\"1\"><children><child id=\"N\"/></children></node></job>");

  struct Case {
    const char* what;
    bool busy;
    std::function<bool(WECallCtx*)> call;
    int message;  // 0: the reader's own text
  };
  const Case cases[] = {
      {"paste of no document", false, [&](WECallCtx* c) { return job->pasteXml(c, KobString("<nope"), nullptr); }, 0},
      {"paste failing part-way", false, [&](WECallCtx* c) { return job->pasteXml(c, KobString(broken), nullptr); }, 0},
      {"sync failing part-way", false, [&](WECallCtx* c) { return job->syncFromXml(c, KobString(broken)); }, 0},
      {"pasteXml while busy", true, [&](WECallCtx* c) { return job->pasteXml(c, KobString(kPasted), nullptr); }, 1624},
      {"pasteJob while busy", true, [&](WECallCtx* c) { return job->pasteJob(c, source, nullptr); }, 1624},
      {"syncFromXml while busy", true, [&](WECallCtx* c) { return job->syncFromXml(c, KobString(kPasted)); }, 1624},
      {"syncFromJob while busy", true, [&](WECallCtx* c) { return job->syncFromJob(c, source); }, 1624},
  };
  for (const Case& c : cases) {
    WECallCtx ctx;
    if (c.busy) {
      // Holding the edit token makes the job busy for the call below; without it these cases would
      // simply succeed.
      ASSERT_TRUE(job->beginEdit(&ctx));
    }
    EXPECT_FALSE(c.call(&ctx)) << c.what;
    // Given back before the checks, so the next case starts with a free token.
    if (c.busy) job->endEdit();
    EXPECT_FALSE(ctx.getErrorText().isEmpty()) << c.what;
    if (c.message) {
      EXPECT_EQ(messageNumber(ctx.getErrorText()), c.message) << c.what;
    }
    EXPECT_EQ(xml().str(), before.str()) << c.what;
    EXPECT_EQ(job->nodeCounter, counter) << c.what;
  }
  source->release();
}

TEST_F(PasteSyncTest, SyncKeepsSurvivingNodesAndTakesTheDocumentsLinksAndSettings) {
  // Start with A->B, A->C and B->C. The document drops A, turns C into a FORK and adds D with a
  // link to B at slot 2.
  WEJobNodeImpl* a = add("CUSTOM", "A");
  WEJobNodeImpl* b = add("CUSTOM", "B");
  WEJobNodeImpl* c = add("CUSTOM", "C");
  link(a, b);
  link(a, c);
  link(b, c);
  addResource("OLD", "<old/>");

  const std::string doc = document(
      "<job id=\"synced\" newnodecounter=\"9\" errbehavior=\"3\">"
      "<node id=\"B\" type=\"CUSTOM\" istoplevel=\"0\"/>"
      "<node id=\"C\" type=\"FORK\" istoplevel=\"0\" skipexecflag=\"1\"/>"
      "<node id=\"D\" type=\"CUSTOM\" istoplevel=\"1\"><subnodes><subnode id=\"B\" slot=\"2\"/></subnodes></node>"
      "</job>",
      "<FILE id=\"NEW\"><new/></FILE>");
  WECallCtx ctx;
  ASSERT_TRUE(job->syncFromXml(&ctx, KobString(doc))) << ctx.getErrorText().str();

  // The document has no A, so the pointer a must not be used from here on.
  EXPECT_THAT(names(job), ElementsAre("B", "C", "D"));
  // Survivors are matched by name and stay the same objects, even when the type changes as for C,
  // so pointers to them remain valid across a sync.
  EXPECT_EQ(job->nodes[0], b);
  EXPECT_EQ(job->nodes[1], c);
  EXPECT_EQ(c->type.str(), "FORK");
  EXPECT_EQ(c->skipExec, 1);
  // Links are replaced, not merged: B->C is gone although both of its ends survived.
  EXPECT_THAT(graph(job), ElementsAre("^/D", "D->B:2"));
  // The back links must follow. B had A before it and now has only D; C had A and B and now has
  // none. An entry left for A would point to a node that is no longer in the job.
  EXPECT_TRUE(b->previous.size() == 1 && c->previous.empty());
  // Unlike a paste, a sync takes over the document's id, counter and settings.
  EXPECT_EQ(job->id.str(), "synced");
  EXPECT_EQ(job->nodeCounter, 9);
  EXPECT_EQ(job->errorBehavior, 3);
  // The resources are replaced as a set, so OLD is gone and only NEW is left.
  ASSERT_EQ(job->resources.count(), 1u);
  EXPECT_NE(job->resources.find(KobString("NEW")), nullptr);

  Saved saved(job);
  EXPECT_THAT(graph(saved.job), ElementsAre("^/D", "D->B:2"));
}

// A kept plugin node object that counts its release.
class KeptObject final : public FakeNodeBase<KeptObject> {
 public:
  explicit KeptObject(int* released) : released_(released) {}
  void release() override {
    // Counted before the delete, since the counter's address is a member of the object that goes
    // away.
    ++*released_;
    delete this;
  }
  void execute() override {}

 private:
  int* released_;
};

class SyncKeptObjectsTest : public EngineJobTest {};

TEST_F(SyncKeptObjectsTest, ASurvivorThatChangesTypeGivesUpItsKeptNodeObjects) {
  WECallCtx ctx;
  WEExecImpl* exec = job->ensureExec(&ctx);
  ASSERT_NE(exec, nullptr) << ctx.getErrorText().str();
  int released = 0;
  // Both nodes are set up alike as CUSTOM. Only the type in the document tells them apart, so any
  // difference afterwards comes from the type change.
  for (const char* name : {"SAME", "CHANGED"}) {
    auto* node = static_cast<WEJobNodeImpl*>(job->addNode(&ctx, KobString("CUSTOM"), KobString(name)));
    ASSERT_NE(node, nullptr);
    ASSERT_TRUE(node->ensureExecNodes(exec, &ctx, 1)) << ctx.getErrorText().str();
    node->execNodes[0]->attachHost(new KeptObject(&released), false);
  }
  const std::string doc = document(
      "<job id=\"j\"><node id=\"SAME\" type=\"CUSTOM\" istoplevel=\"1\"/>"
      "<node id=\"CHANGED\" type=\"OTHER\" istoplevel=\"1\"/></job>");
  ASSERT_TRUE(job->syncFromXml(&ctx, KobString(doc))) << ctx.getErrorText().str();
  // Exactly one release: two would mean that SAME lost its object, and none that CHANGED still
  // held an object made for its former type.
  EXPECT_EQ(released, 1);
  EXPECT_NE(job->nodes[0]->execNodes[0]->getHost(), nullptr);
  // The exec node itself survives the type change; only its host is gone.
  EXPECT_EQ(job->nodes[1]->execNodes[0]->getHost(), nullptr);
  EXPECT_EQ(job->nodes[1]->type.str(), "OTHER");
}

// ---- Fragments

class FragmentTest : public EngineJobTest {
 protected:
  // Takes the job as an argument because a fragment can gather nodes from more than one job.
  WEJobNodeImpl* add(WEJobImpl* in, const char* name) {
    WECallCtx ctx;
    auto* node = static_cast<WEJobNodeImpl*>(in->addNode(&ctx, KobString("CUSTOM"), KobString(name)));
    EXPECT_NE(node, nullptr) << ctx.getErrorText().str();
    return node;
  }
  void reference(WEJobNodeImpl* node, const char* input, const char* id) {
    WECallCtx ctx;
    WEJobNodeDefaultValue* value = node->addDefaultValue(&ctx, KobString(input));
    ASSERT_NE(value, nullptr);
    // Type 2 makes the cell a resource id that the fragment follows. No column or row has to be
    // added first, as only an inline table (type 1) refuses cell (0, 0) while empty.
    ASSERT_TRUE(value->setType(&ctx, 2));
    ASSERT_TRUE(value->setValue(&ctx, KobString(id), 0, 0)) << ctx.getErrorText().str();
  }
};

TEST_F(FragmentTest, ANewJobHoldsTheGatheredNodesTheirResourcesAndOnlyTheirOwnLinks) {
  WECallCtx ctx;
  WEJobNodeImpl* n = add(job, "N");
  WEJobNodeImpl* m = add(job, "M");
  WEJobNodeImpl* outside = add(job, "OUTSIDE");
  contain(job->rootNode, n);
  link(n, m);
  // This link leaves the gathered set, so the new job must drop it, while N->M lies wholly inside
  // and is kept.
  link(m, outside);
  ASSERT_NE(job->addResource(&ctx, KobString("FILE"), KobString("R")), nullptr);
  ASSERT_NE(job->addResource(&ctx, KobString("FILE"), KobString("UNUSED")), nullptr);
  reference(n, "IN", "R");

  WEJobFragment* fragment = createJobFragment();
  ASSERT_NE(fragment, nullptr);
  EXPECT_TRUE(fragment->addNode(n));
  EXPECT_TRUE(fragment->addNode(m));
  EXPECT_TRUE(fragment->addNode(m));  // once only
  WEJob* made = fragment->createJob(job->engine);
  ASSERT_NE(made, nullptr) << fragment->getErrorText().str();
  auto* copy = static_cast<WEJobImpl*>(made);
  EXPECT_THAT(graph(copy), ::testing::UnorderedElementsAre("^/N", "N->M:0"));
  // Only R is referred to by a gathered node, so UNUSED stays behind.
  ASSERT_EQ(copy->resources.count(), 1u);
  EXPECT_NE(copy->resources.find(KobString("R")), nullptr);
  EXPECT_EQ(copy->engine, job->engine);
  made->release();

  // The fragment is empty again and can be used anew.
  made = fragment->createJob(job->engine);
  ASSERT_NE(made, nullptr);
  EXPECT_TRUE(static_cast<WEJobImpl*>(made)->nodes.empty());
  made->release();
  fragment->release();
}

TEST_F(FragmentTest, RefusalsSayWhyAndKeepWhatWasGathered) {
  WEJobNodeImpl* n = add(job, "N");
  reference(n, "IN", "ABSENT");
  WEJobFragment* fragment = createJobFragment();
  ASSERT_NE(fragment, nullptr);
  // The absent resource is noticed when the node is gathered, not when the job is made. N still
  // counts as gathered after this false: the refusal for two nodes of one name, 1626, below
  // depends on it.
  EXPECT_FALSE(fragment->addNode(n));
  EXPECT_THAT(fragment->getErrorText().str(), ::testing::HasSubstr("ABSENT"));

  // Two gathered nodes of one name (from two jobs) cannot both be made.
  WEJobImpl* second = newJob();
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(fragment->addNode(add(second, "N")));
  EXPECT_EQ(fragment->createJob(job->engine), nullptr);
  EXPECT_EQ(messageNumber(fragment->getErrorText()), 1626);
  EXPECT_EQ(fragment->createJob(nullptr), nullptr);
  EXPECT_FALSE(fragment->getErrorText().isEmpty());
  fragment->release();
  second->release();
}

}  // namespace
