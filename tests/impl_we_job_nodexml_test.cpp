// The node document reader: what it creates, re-initialises and stores, and that a
// document refused anywhere leaves the job exactly as it was.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "impl_we_execnode.h"
#include "impl_we_jobnode_mapping.h"
#include "test_support.h"

using ::testing::HasSubstr;

namespace {

// Reads a document from the nodexml folder of the test data as one text.
KobString fixture(const char* name) { return KobString(readFile(std::string(KOWF_TEST_DATA) + "/nodexml/" + name)); }

// Gives each test a fresh job and keeps the outcome of the latest read in node and ctx, where the
// tests inspect it. The tests look straight into the job's collections, because a refused document
// must leave no trace there.
class NodeXmlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    job = newJob();
    ASSERT_NE(job, nullptr);
  }
  void TearDown() override {
    if (job) job->release();
  }

  // Reads text; the node pointer starts as given and is left in node.
  bool read(const KobString& text, WEJobNode* start = nullptr) {
    node = start;
    // A new context per read keeps an error of an earlier read from passing as the result of this
    // one.
    ctx = WECallCtx();
    return job->readNodeXml(&ctx, text, &node);
  }
  // Yields null when node is null, so tests check node, or know the read succeeded, before
  // following the result.
  WEJobNodeImpl* impl() const { return static_cast<WEJobNodeImpl*>(node); }
  ImplWEJobNodeDefaultValue* value(WEJobNodeImpl* n, const char* name) const {
    return n->defaultValues.find(KobString(name));
  }
  // An input that was never set comes back as a null string, which isNull tells apart from an
  // input set to empty text.
  KobString input(const char* name) const {
    const KobString* found = job->jobInputs.find(KobString(name));
    return found ? *found : KobString();
  }

  WEJobImpl* job = nullptr;
  WEJobNode* node = nullptr;
  WECallCtx ctx;
};

// Follows one document through its three destinations: inputs go to the job, default values to the
// node and variables to the node's execution instance 0.
TEST_F(NodeXmlTest, CreatesTheNodeWithItsInputsDefaultValuesAndVariablesInInstanceZero) {
  ASSERT_TRUE(read(fixture("create.xml"))) << ctx.getErrorText().str();
  EXPECT_EQ(input("INPUT_A").str(), "alpha");
  EXPECT_EQ(input("INPUT_B").str(), "b & c");

  ASSERT_NE(node, nullptr);
  // The pointer handed back and the lookup by id must lead to the same node.
  EXPECT_EQ(job->findNode(&ctx, KobString("N1")), impl());
  EXPECT_EQ(impl()->getTypeNoLock().str(), "FAKE");
  // A node made by the reader gets work type 1; the reinit test uses 2 to show that an existing
  // node's setting survives.
  EXPECT_EQ(impl()->workType, 1);

  struct Expected {
    const char* name;
    int type;
    const char* cell;
    bool nullMacro;
  };
  // One value for each of the four type names the reader is expected to map. p3 must keep "%%X%%"
  // as written, and p2 alone carries the null macro flag.
  const Expected values[] = {
      {"p1", WE_VAR_STRING, "hello", false},
      {"p2", WE_VAR_TABLEREF, "T1", true},
      {"p3", WE_VAR_STRINGNORESOLVE, "%%X%%", false},
      {"p4", WE_VAR_TABLENORESOLVE, "T2", false},
  };
  // The exact count comes first, so a value beyond the four listed would fail the test although
  // the loop would not notice it.
  ASSERT_EQ(impl()->defaultValues.count(), 4u);
  for (const Expected& e : values) {
    ImplWEJobNodeDefaultValue* v = value(impl(), e.name);
    ASSERT_NE(v, nullptr) << e.name;
    EXPECT_EQ(v->value.getType(), e.type) << e.name;
    EXPECT_EQ(v->value.getTable().getCell(0, 0).str(), e.cell) << e.name;
    EXPECT_EQ(v->nullMacro, e.nullMacro) << e.name;
  }

  // The node had no instances: the execution and instance 0 were made for the variables.
  ASSERT_NE(job->exec, nullptr);
  // Exactly one instance, which also makes the access to element 0 below valid.
  ASSERT_EQ(impl()->execNodes.size(), 1u);
  WEExecNodeImpl* instance = impl()->execNodes[0];
  ExecNodeVariable* v1 = instance->variables.find(KobString("v1"));
  ASSERT_NE(v1, nullptr);
  EXPECT_EQ(v1->value.str(), "x");
  EXPECT_EQ(v1->type, WE_VAR_STRING);
  EXPECT_TRUE(v1->isPublic);
  EXPECT_TRUE(v1->isMetric);
  ExecNodeVariable* v2 = instance->variables.find(KobString("v2"));
  ASSERT_NE(v2, nullptr);
  EXPECT_EQ(v2->type, WE_VAR_TABLEREF);
  // v2 covers the opposite of v1: both flags must be false here, so a reader that set them on all
  // variables would fail.
  EXPECT_FALSE(v2->isPublic);
  EXPECT_FALSE(v2->isMetric);
}

TEST_F(NodeXmlTest, ReinitReusesTheGivenNodeAndReplacesAllItsDefaultValues) {
  WECallCtx c;
  WEJobNodeImpl* given = job->createNode(&c, KobString("FAKE"), KobString("KEEP"));
  ASSERT_NE(given, nullptr);
  // Differs from the 1 a newly made node gets, so a reset during the read would show.
  given->workType = 2;
  WEJobNodeDefaultValue* old = given->addDefaultValue(&c, KobString("old"));
  ASSERT_NE(old, nullptr);

  ASSERT_TRUE(read(fixture("reinit.xml"), given)) << ctx.getErrorText().str();
  // The same pointer and a node count of one together show that the node was reused rather than
  // replaced by a new one.
  EXPECT_EQ(node, static_cast<WEJobNode*>(given));
  EXPECT_EQ(job->nodes.size(), 1u);
  EXPECT_EQ(given->getTypeNoLock().str(), "FAKE");
  EXPECT_EQ(given->workType, 2);
  // With reinit the job's inputs stay as they are, so this one must remain unset.
  EXPECT_TRUE(input("SKIPPED").isNull());
  // One value left, named q1: the earlier "old" was removed, not merged with the new set.
  ASSERT_EQ(given->defaultValues.count(), 1u);
  ASSERT_NE(value(given, "q1"), nullptr);
  EXPECT_EQ(value(given, "q1")->value.getTable().getCell(0, 0).str(), "new");
}

TEST_F(NodeXmlTest, ReinitWithoutANodeCreatesOneAndLaterNodeElementsReuseIt) {
  const KobString doc(
      "<job reinit='true'><node type='FAKE' id='A'><paramset><param name='x' type='string'>1</param></paramset></node>"
      "<node type='FAKE' id='B'><paramset><param name='y' type='string'>2</param></paramset></node></job>");
  ASSERT_TRUE(read(doc)) << ctx.getErrorText().str();
  // The first element creates A because no node was given. The second fills the same node again,
  // so its id 'B' is ignored and y takes the place of x, leaving one node with one default value.
  ASSERT_EQ(job->nodes.size(), 1u);
  EXPECT_EQ(impl()->getNameNoLock().str(), "A");
  EXPECT_EQ(impl()->workType, 1);
  ASSERT_EQ(impl()->defaultValues.count(), 1u);
  EXPECT_NE(value(impl(), "y"), nullptr);
}

// The reader has to check which job a given node belongs to before it touches it. Both the foreign
// node's values and the caller's pointer must come through unchanged.
TEST_F(NodeXmlTest, ReinitRefusesANodeOfAnotherJob) {
  WEJobImpl* other = newJob();
  ASSERT_NE(other, nullptr);
  WECallCtx c;
  WEJobNodeImpl* foreign = other->createNode(&c, KobString("FAKE"), KobString("F"));
  ASSERT_NE(foreign, nullptr);
  EXPECT_FALSE(read(fixture("reinit.xml"), foreign));
  EXPECT_THAT(ctx.getErrorText().str(), HasSubstr("not a node of this job"));
  EXPECT_EQ(foreign->defaultValues.count(), 0u);
  EXPECT_EQ(node, static_cast<WEJobNode*>(foreign));
  // Released last, since the checks above still look at a node belonging to this job.
  other->release();
}

TEST_F(NodeXmlTest, ASecondReadOfTheSameIdFailsWith1626AndChangesNothing) {
  ASSERT_TRUE(read(fixture("create.xml"))) << ctx.getErrorText().str();
  WEJobNode* first = node;
  // A value different from the document's makes a stray write visible; with "alpha" left in place,
  // setting it again would go unnoticed.
  job->jobInputs.set(KobString("INPUT_A"), KobString("changed since"));
  // Without reinit a given node is not a target to reuse, so passing the first one does not avoid
  // the clash over its id.
  EXPECT_FALSE(read(fixture("create.xml"), first));
  EXPECT_EQ(messageNumber(ctx.getErrorText()), WEJobImpl::kMsgNodeExists);
  EXPECT_EQ(job->nodes.size(), 1u);
  EXPECT_EQ(node, first);
  // The document's inputs come before its node, yet none of them was set.
  EXPECT_EQ(input("INPUT_A").str(), "changed since");
}

TEST_F(NodeXmlTest, TheSameIdTwiceInOneDocumentAddsNoNode) {
  EXPECT_FALSE(read(fixture("clash.xml")));
  EXPECT_EQ(messageNumber(ctx.getErrorText()), WEJobImpl::kMsgNodeExists);
  EXPECT_TRUE(job->nodes.empty());
  // The name index is checked apart from the node list, as an entry left there would block the id
  // or lead to a node that is gone.
  EXPECT_TRUE(job->nodeIndex.empty());
  EXPECT_EQ(node, nullptr);

  // A made-up name taken by a later id: the naming counter goes back as well.
  EXPECT_FALSE(read(KobString("<job><node type='FAKE'/><node type='FAKE' id='FAKE_0'/></job>")));
  EXPECT_EQ(messageNumber(ctx.getErrorText()), WEJobImpl::kMsgNodeExists);
  EXPECT_TRUE(job->nodes.empty());
  // The unnamed node took FAKE_0 and moved the counter to 1. Had it stayed there, the next unnamed
  // node would be called FAKE_1.
  EXPECT_EQ(job->nodeCounter, 0);
}

TEST_F(NodeXmlTest, AFailurePartWayLeavesInputsNodesCounterAndPointerAsTheyWere) {
  WECallCtx c;
  WEJobNodeImpl* held = job->createNode(&c, KobString("FAKE"), KobString("HELD"));
  ASSERT_NE(held, nullptr);
  // Taken after the held node exists, so the comparison below is with the state just before the
  // read.
  const int counter = job->nodeCounter;

  // The first node and the job input would be made before the untyped parameter.
  EXPECT_FALSE(read(fixture("partway.xml"), held));
  EXPECT_EQ(ctx.getErrorText().str(), "Parameter with an invalid type '' found.");
  EXPECT_TRUE(input("INPUT_A").isNull());
  ASSERT_EQ(job->nodes.size(), 1u);
  EXPECT_EQ(job->nodes[0], held);
  EXPECT_EQ(job->nodeIndex.size(), 1u);
  EXPECT_EQ(job->nodeCounter, counter);
  // The pointer must still be the caller's node, not one made for the document and dropped again.
  EXPECT_EQ(node, static_cast<WEJobNode*>(held));
}

TEST_F(NodeXmlTest, AFailedReinitKeepsTheNodesDefaultValuesAndVariables) {
  WECallCtx c;
  WEJobNodeImpl* given = job->createNode(&c, KobString("FAKE"), KobString("KEEP"));
  ASSERT_NE(given, nullptr);
  ASSERT_NE(given->addDefaultValue(&c, KobString("old")), nullptr);
  // Instance 0 has to exist before the next line can put a variable into it.
  ASSERT_NE(given->getExecNode(&c, -1), nullptr) << c.getErrorText().str();
  // Written straight into the instance, so there is an earlier variable that a half-done reinit
  // would lose.
  given->execNodes[0]->restoreVariable(KobString("kept"), KobString("1"), WE_VAR_STRING, false, false);

  const KobString doc(
      "<job reinit='true'><node><paramset><param name='a' type='string'>1</param></paramset>"
      "<variableset><variable name='v' type='string'>2</variable></variableset>"
      "<variableset><variable name='w' type='bogus'>3</variable></variableset></node></job>");
  // Parameter a and variable v are valid and come before the bogus type, so a reader that applied
  // each part as it went would already have replaced "old" and added v.
  EXPECT_FALSE(read(doc, given));
  EXPECT_EQ(ctx.getErrorText().str(), "Parameter with an invalid type 'bogus' found.");
  ASSERT_EQ(given->defaultValues.count(), 1u);
  EXPECT_NE(value(given, "old"), nullptr);
  EXPECT_NE(given->execNodes[0]->variables.find(KobString("kept")), nullptr);
  EXPECT_EQ(given->execNodes[0]->variables.find(KobString("v")), nullptr);
}

TEST_F(NodeXmlTest, BadDocumentsAreRefusedWithTheirTextAndChangeNothing) {
  struct Case {
    std::string doc;
    std::string text;  // a part of the reported text
  };
  // The first two fail in the XML parser, whose text names a line; the others are well-formed but
  // break the format. Element names match exactly, so "JOB" is refused, and an empty name counts
  // as a missing one. A missing type is reported as ''.
  const std::vector<Case> cases = {
      {fixture("malformed.xml").str(), "line "},
      {"", "line "},
      {"<root/>", "Job node XML is not in the correct format."},
      {"<JOB/>", "Job node XML is not in the correct format."},
      {"<job><paramset><item name='A'>1</item></paramset></job>", "Expected 'param', found 'item'."},
      {"<job><paramset><param>1</param></paramset></job>", "Missing expected name attribute."},
      {"<job><paramset><param name=''>1</param></paramset></job>", "Missing expected name attribute."},
      {"<job><node type='FAKE'><paramset><p name='a' type='string'/></paramset></node></job>",
       "Expected 'param', found 'p'."},
      {"<job><node type='FAKE'><paramset><param type='string'/></paramset></node></job>",
       "Missing expected name attribute."},
      {"<job><node type='FAKE'><variableset><var name='a' type='string'/></variableset></node></job>",
       "Expected 'variable', found 'var'."},
      {"<job><node type='FAKE'><variableset><variable type='string'/></variableset></node></job>",
       "Missing expected name attribute."},
      {"<job><node type='FAKE'><variableset><variable name='a' type='number'/></variableset></node></job>",
       "Parameter with an invalid type 'number' found."},
      {"<job><node type='FAKE'><paramset><param name='a' type=''/></paramset></node></job>",
       "Parameter with an invalid type '' found."},
  };
  // All cases share one job, so each also relies on the ones before it having left nothing behind.
  for (const Case& c : cases) {
    EXPECT_FALSE(read(KobString(c.doc))) << c.doc;
    EXPECT_THAT(ctx.getErrorText().str(), HasSubstr(c.text)) << c.doc;
    EXPECT_TRUE(job->nodes.empty()) << c.doc;
    EXPECT_EQ(job->jobInputs.count(), 0u) << c.doc;
    EXPECT_EQ(job->nodeCounter, 0) << c.doc;
  }
}

TEST_F(NodeXmlTest, DocumentTypeDeclarationsAreRefusedAndNothingOutsideTheTextIsRead) {
  // Points at a file that exists and can be read, so a parser that did load outside files would
  // succeed and the refusal could not come from a missing file.
  const std::string secret = std::string(KOWF_TEST_DATA) + "/nodexml/create.xml";
  // The second text puts a comment and a processing instruction before the declaration, so looking
  // at the start of the document alone would not find it. The others try a general entity and a
  // parameter entity.
  const std::vector<std::string> docs = {
      fixture("entity.xml").str(),
      "<!-- c --><?pi x?>\n<!DOCTYPE job SYSTEM 'file://" + secret + "'><job/>",
      "<!DOCTYPE job [<!ENTITY x SYSTEM 'file://" + secret +
          "'>]><job><paramset><param name='A'>&x;</param>"
          "</paramset></job>",
      "<!DOCTYPE job [<!ENTITY % p SYSTEM 'file://" + secret + "'> %p;]><job/>",
  };
  for (const std::string& doc : docs) {
    EXPECT_FALSE(read(KobString(doc))) << doc;
    // Any reported text will do here; the exact wording is checked once, below.
    EXPECT_FALSE(ctx.getErrorText().isEmpty()) << doc;
    EXPECT_EQ(job->jobInputs.count(), 0u) << doc;
  }
  ASSERT_FALSE(read(fixture("entity.xml")));
  EXPECT_EQ(ctx.getErrorText().str(), "Job node XML must not contain a document type declaration.");
  // Text that merely looks like one, inside a value, is data.
  ASSERT_TRUE(read(KobString("<job><paramset><param name='A'><![CDATA[<!DOCTYPE x>]]></param></paramset></job>")))
      << ctx.getErrorText().str();
  // The value arrives unchanged, so the refusal depends on the XML structure and not on a search
  // for the characters. The parameter has no type, which job inputs do not need, unlike a node's
  // parameters.
  EXPECT_EQ(input("A").str(), "<!DOCTYPE x>");
}

TEST_F(NodeXmlTest, UnknownElementsAreSkippedAndAnUnnamedNodeIsNamedFromItsType) {
  ASSERT_TRUE(read(KobString("<job><extra/><node type='FAKE'><extra/></node><node type='FAKE'/></job>")))
      << ctx.getErrorText().str();
  ASSERT_EQ(job->nodes.size(), 2u);
  // The counter starts at 0 and goes up by one for each made-up name, giving FAKE_0 and then
  // FAKE_1.
  EXPECT_EQ(job->nodes[0]->getNameNoLock().str(), "FAKE_0");
  EXPECT_EQ(job->nodes[1]->getNameNoLock().str(), "FAKE_1");
  // With several nodes in a document the caller gets the last one.
  EXPECT_EQ(node, static_cast<WEJobNode*>(job->nodes[1]));
  // No variable set: no execution is made.
  EXPECT_EQ(job->exec, nullptr);
}

TEST_F(NodeXmlTest, ABusyJobReadsNothing) {
  WECallCtx holder;
  ASSERT_TRUE(job->beginEdit(&holder));
  // EXPECT rather than ASSERT, so the token is given back below even if the read wrongly succeeds.
  EXPECT_FALSE(read(fixture("create.xml")));
  EXPECT_EQ(messageNumber(ctx.getErrorText()), WEJobImpl::kMsgBusy);
  job->endEdit();
  EXPECT_TRUE(job->nodes.empty());
  EXPECT_EQ(job->jobInputs.count(), 0u);
}

}  // namespace
