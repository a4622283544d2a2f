/*
 * Checks that a job graph written as an XML document reads back as the same graph, and that bad
 * documents are refused for the expected reason. The tests build jobs through the engine's own
 * calls or from small XML strings, save them, load the text again and compare both the texts and
 * the objects. Loading goes through the engine, as a host does it, or straight into the reader
 * when the mode or the reader's own error matters. A fixture holds the one engine of a test and
 * the jobs made from it, and releases the jobs before the engine.
 */
#include "serialization.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <flowcommon.h>
#include <koxml.h>

#include "impl_we_engine.h"
#include "impl_we_job.h"
#include "impl_we_job_defval.h"
#include "impl_we_job_vardef.h"
#include "impl_we_jobnode.h"
#include "impl_we_jobnode_mapping.h"
#include "impl_we_resource.h"
#include "test_support.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Both folders end in a slash, so a file name is appended as it is.
const std::string kData = std::string(KOWF_TEST_DATA) + "/jobdoc/";
const std::string kExamples = std::string(KOWF_TEST_DATA) + "/../../examples/";

// jobBody goes inside the job element and rest after it, as a sibling, which is where resources
// stand. The counter starts at 0 and both behaviours are 0, so a refusal comes from what the
// caller put in.
std::string document(const std::string& jobBody, const std::string& rest = "") {
  return "<?xml version=\"1.0\"?><korvanedocument class=\"wfjob\" version=\"1\">"
         "<job id=\"J\" newnodecounter=\"0\" errbehavior=\"0\" mapfailbehavior=\"0\">" +
         jobBody + "</job>" + rest + "</korvanedocument>";
}

// topLevel is written as istoplevel and decides whether the root claims the node. A node that is
// also listed as a child elsewhere needs 0 here, or it ends up with two containers.
std::string node(const std::string& id, const std::string& type, int topLevel, const std::string& body = "") {
  return "<node id=\"" + id + "\" type=\"" + type +
         "\" errbehavior=\"0\" mapfailbehavior=\"0\" worktype=\"0\" "
         "skipexecflag=\"0\" istoplevel=\"" +
         std::to_string(topLevel) + "\">" + body + "</node>";
}

class SerializationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = WEEngineImpl::create(true);
    ASSERT_NE(engine, nullptr);
  }
  // Jobs go first because they were made by the engine, which has to outlive them.
  void TearDown() override {
    for (WEJobImpl* job : jobs) job->release();
    engine->release();
  }

  // Takes over the caller's reference, to be released once in TearDown, so a job must be passed
  // here only once. A null result of a failed load passes through unregistered, and the caller
  // checks for it.
  WEJobImpl* keep(WEJob* job) {
    if (job) jobs.push_back(static_cast<WEJobImpl*>(job));
    return static_cast<WEJobImpl*>(job);
  }
  WEJobImpl* newJob() { return keep(engine->createJob()); }
  // Through the engine, as hosts load documents; null with the reason in the last error.
  WEJobImpl* load(const std::string& text) { return keep(engine->loadJobXml(KobString(text), nullptr)); }
  // Straight into a new job in the given mode; the context tells the failure.
  bool read(const std::string& text, int mode, WECallCtx& ctx, WEJobImpl** out = nullptr) {
    // The job is registered and handed out before the reading starts, so it is released, and can
    // be looked at, even when the document is refused.
    WEJobImpl* job = newJob();
    if (out) *out = job;
    return deserializeJob(&ctx, job, KobString(text), mode);
  }
  static std::string xmlOf(WEJobImpl* job) {
    // A context of its own keeps an error left by earlier calls out of the failure text.
    WECallCtx ctx;
    KobString text;
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. After a failure the text is returned as it stands.
    EXPECT_TRUE(job->getXml(&ctx, text)) << ctx.getErrorText().str();
    return text.str();
  }
  // save -> load -> save gives the same text.
  void expectStableRoundTrip(WEJobImpl* job) {
    // Compares text with text, so something the writer drops is missing from both sides and goes
    // unnoticed here. Tests that care about a value must check it on the loaded job as well. The
    // ASSERT below leaves only this helper, not the test that called it.
    const std::string first = xmlOf(job);
    WEJobImpl* again = load(first);
    ASSERT_NE(again, nullptr) << engine->getErrorText().str();
    EXPECT_EQ(xmlOf(again), first);
  }

  WEEngineImpl* engine = nullptr;
  // Holds one reference for each entry, given back in TearDown.
  std::vector<WEJobImpl*> jobs;
};

// ---------------------------------------------------------------------------------------
// Round trips

TEST_F(SerializationTest, ExamplesLoadAndRoundTripByteForByte) {
  // For each example, the first check compares two texts made in memory, and the second compares a
  // saved file with the original on disk. A change to the writer's layout therefore needs the
  // example files written anew.
  for (const char* name : {"counter_chain.kjf", "fork_branches.kjf", "table_mapping.kjf"}) {
    const std::string path = kExamples + name;
    WEJobImpl* job = keep(engine->loadJobFile(KobString(path), nullptr));
    ASSERT_NE(job, nullptr) << name << ": " << engine->getErrorText().str();
    expectStableRoundTrip(job);
    // The examples are laid out exactly as saveToFile writes them.
    const std::string saved = ::testing::TempDir() + "/saved_" + name;
    WECallCtx ctx;
    ASSERT_TRUE(job->saveToFile(&ctx, KobString(saved))) << ctx.getErrorText().str();
    EXPECT_EQ(readFile(saved), readFile(path)) << name;
  }
}

TEST_F(SerializationTest, ForkExampleGivesItsGraph) {
  WEJobImpl* job = keep(engine->loadJobFile(KobString(kExamples + "fork_branches.kjf"), nullptr));
  ASSERT_NE(job, nullptr) << engine->getErrorText().str();
  WECallCtx ctx;
  WEJobNodeImpl* fork = job->findNode(&ctx, KobString("BRANCHES"));
  ASSERT_NE(fork, nullptr);
  EXPECT_EQ(fork->container, nullptr);  // in PREPARE's group
  // LEFT and RIGHT are the fork's children and are held by it, while DONE is linked to it as a
  // subnode, so it follows the fork without belonging to it.
  ASSERT_EQ(fork->children.size(), 2u);
  EXPECT_EQ(fork->children[0]->name, "LEFT");
  EXPECT_EQ(fork->children[1]->name, "RIGHT");
  ASSERT_EQ(fork->subnodes.size(), 1u);
  EXPECT_EQ(fork->subnodes[0].node->name, "DONE");
  EXPECT_EQ(job->findNode(&ctx, KobString("LEFT_MORE"))->container, nullptr);
  // The job's file inputs.
  KobString value;
  // For a job loaded from a file, JOBFILENAME is the last part of the path and FILENAME the whole
  // path as it was given to the engine.
  job->getJobInput(&ctx, KobString("JOBFILENAME"), value);
  EXPECT_EQ(value, "fork_branches.kjf");
  job->getJobInput(&ctx, KobString("FILENAME"), value);
  EXPECT_EQ(value.str(), kExamples + "fork_branches.kjf");
  job->getJobInput(&ctx, KobString("JOBPATH"), value);
  EXPECT_THAT(value.c_str(), HasSubstr("examples"));
}

// A job that uses every element and attribute of the format.
TEST_F(SerializationTest, EveryElementAndAttributeRoundTrips) {
  WEJobImpl* job = newJob();
  ASSERT_NE(job, nullptr);
  WECallCtx ctx;
  KobString id;
  job->setId(&ctx, id, KobString("every-element"));
  job->setErrorBehavior(&ctx, 2);
  job->setMapFailBehavior(&ctx, 3);
  Property* p = job->getPropertySet(&ctx)->add(KobString("p1"));
  // Markup characters and both quotes need escaping. Tab, line feed and carriage return need
  // character references in an attribute, since an XML parser turns them into blanks there, and a
  // bare carriage return is changed in element text too.
  p->setValue(KobString("a & <b> \"c\" 'd'\ttab\nline\r"), 0);
  // Null and the empty string are different values and must stay so after loading, which is
  // checked on the loaded job further down.
  p->setValue(KobString(), 1);  // null
  p->setValue(KobString(""), 2);
  job->getPropertySet(&ctx)->add(KobString("empty"));

  WEJobVariableDefinition* table = job->addVariableDefinition(&ctx, KobString("T"));
  table->setType(&ctx, WE_VAR_TABLE);
  table->setScope(&ctx, WE_SCOPE_INPUT);
  table->setDescription(&ctx, KobString("a table"));
  table->addColumn(&ctx, KobString("C1"));
  table->addColumn(&ctx, KobString());  // null column name
  WEJobVariableDefinition* text = job->addVariableDefinition(&ctx, KobString("S"));
  text->setScope(&ctx, WE_SCOPE_METRIC);  // description stays null

  struct Typed {
    const char* name;
    int type;
  };
  // These types hold a single cell, so the value goes to column 0, row 0 without adding a row
  // first. The %%X%% in the value must come back as written.
  for (Typed t : {Typed{"v0", 0}, Typed{"v2", 2}, Typed{"v3", 3}, Typed{"v4", 4}}) {
    WEJobDefaultValue* v = job->addDefaultValue(&ctx, KobString(t.name));
    v->setType(&ctx, t.type);
    ASSERT_TRUE(v->setValue(&ctx, KobString(std::string("%%X%% of ") + t.name), 0, 0)) << t.name;
  }
  // The table types need their columns before the rows are filled. setValue takes the column first
  // and then the row, so r = 1 puts "k1" in column 0 and "v1" in column 1 of row 1.
  for (Typed t : {Typed{"t1", 1}, Typed{"t5", 5}}) {
    WEJobDefaultValue* v = job->addDefaultValue(&ctx, KobString(t.name));
    v->setType(&ctx, t.type);
    v->setNullMacro(true);
    v->addColumn(&ctx, KobString("K"));
    v->addColumn(&ctx, KobString("V"));
    for (int r = 0; r < 2; ++r) {
      const int row = v->addRow(&ctx);
      ASSERT_EQ(row, r);
      ASSERT_TRUE(v->setValue(&ctx, KobString("k" + std::to_string(r)), 0, row));
      ASSERT_TRUE(v->setValue(&ctx, KobString("v" + std::to_string(r)), 1, row));
    }
  }

  // The empty name makes the job generate one from the type and the counter: FORK_0, after which
  // the counter is 1. The other nodes bring their own names and leave the counter alone, hence
  // newnodecounter="1" below.
  WEJobNode* fork = job->addNode(&ctx, KobString("FORK"), KobString());
  WEJobNode* loop = job->addNode(&ctx, KobString("FORKLOOP"), KobString("LOOP"));
  WEJobNode* a = job->addNode(&ctx, KobString("CUSTOM"), KobString("A"));
  WEJobNode* b = job->addNode(&ctx, KobString("CUSTOM"), KobString("B"));
  WEJobNode* c = job->addNode(&ctx, KobString("CUSTOM"), KobString("C"));
  WEJobNode* inner = job->addNode(&ctx, KobString("CUSTOM"), KobString("INNER"));
  ASSERT_TRUE(fork && loop && a && b && c && inner) << ctx.getErrorText().str();
  WEJobNode* root = job->getRootNode(&ctx);
  ASSERT_TRUE(root->addChild(&ctx, fork, nullptr)) << ctx.getErrorText().str();
  ASSERT_TRUE(fork->addChild(&ctx, a, nullptr)) << ctx.getErrorText().str();
  ASSERT_TRUE(loop->addChild(&ctx, inner, nullptr)) << ctx.getErrorText().str();
  int index = -1;
  ASSERT_TRUE(a->addSubnode(&ctx, b, &index)) << ctx.getErrorText().str();
  ASSERT_TRUE(a->addSubnode(&ctx, c, &index)) << ctx.getErrorText().str();
  // index still holds the position of the link to C, which is 1, because that call came last. The
  // slot must be set before the next addSubnode overwrites index. The link to B keeps its own
  // slot.
  ASSERT_TRUE(a->setSubnodeSlot(&ctx, index, 5));
  ASSERT_TRUE(fork->addSubnode(&ctx, loop, &index)) << ctx.getErrorText().str();
  a->setErrorBehavior(&ctx, 3);
  a->setMapFailBehavior(&ctx, 2);
  a->setWorkType(&ctx, 1);
  b->setSkipExec(&ctx, 1);
  a->getPropertySet(&ctx)->add(KobString("np"))->setValue(KobString("nv"), 0);
  WEJobNodeDefaultValue* nv = a->addDefaultValue(&ctx, KobString("IN"));
  nv->setType(&ctx, 4);
  nv->setValue(&ctx, KobString("%%raw%%"), 0, 0);
  // One mapping with column pairs and one with only a source, so that both forms are written.
  WEJobNodeMapping* m = b->addMapping(&ctx, KobString("TIN"));
  m->setType(&ctx, WE_VAR_TABLE);
  m->setSource(&ctx, KobString("A.TOUT"));
  m->addColumnMapping(&ctx, KobString("s1"), KobString("t1"));
  m->addColumnMapping(&ctx, KobString("s2"), KobString("t2"));
  b->addMapping(&ctx, KobString("SIN"))->setSource(&ctx, KobString("A.SOUT"));

  WEResource* r1 = job->addResource(&ctx, KobString("FILE"), KobString("r1"));
  // The content has a prefixed namespace and an escaped ampersand, both of which must survive
  // being placed inside another document.
  ASSERT_TRUE(r1->setContent(&ctx, KobString("<p:cfg xmlns:p=\"urn:x\" a=\"1\"><p:item>x &amp; y</p:item></p:cfg>")));
  WEResource* r2 = job->addResource(&ctx, KobString("DATAFLOW"), KobString("r2"));
  // This content has its own XML declaration, which is allowed only at the very start of a
  // document, so it cannot be copied as it is into the middle of the job's text.
  ASSERT_TRUE(r2->setContent(&ctx, KobString("<?xml version=\"1.0\"?><flow xmlns=\"urn:flow\"><step/></flow>")));

  const std::string first = xmlOf(job);
  // Pins the spelling of the format. A name changed in both the writer and the reader would still
  // pass the round trip, but files already saved would no longer load. errbehavior="3" can only
  // come from node A, as the job itself has 2.
  for (const char* piece :
       {"class=\"wfjob\"", "version=\"1\"", "newnodecounter=\"1\"", "errbehavior=\"3\"", "isnull=\"true\"", "colheader",
        "mapcolset", "slot=\"5\"", "skipexecflag=\"1\"", "worktype=\"1\"", "<FILE id=\"r1\">", "<DATAFLOW id=\"r2\">",
        "STRINGNORESOLVE", "istoplevel=\"0\"", "scope=\"METRIC\""}) {
    EXPECT_THAT(first, HasSubstr(piece));
  }
  expectStableRoundTrip(job);

  // What came back, beyond the same text.
  WEJobImpl* again = load(first);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->id, "every-element");
  EXPECT_EQ(again->nodeCounter, 1);
  Property* back = again->propertySet->getAt(0);
  // Compares with the property of the first job, so the control characters are checked one by one
  // and not only through the saved text.
  EXPECT_EQ(back->getValue(0), p->getValue(0));
  EXPECT_TRUE(back->getValue(1).isNull());
  EXPECT_FALSE(back->getValue(2).isNull());
  WEJobNodeImpl* ba = again->findNode(&ctx, KobString("A"));
  // The links keep their order, B at 0 and C at 1, and the slot set on C is found there.
  ASSERT_EQ(ba->subnodes.size(), 2u);
  EXPECT_EQ(ba->subnodes[1].slot, 5);
  EXPECT_EQ(ba->container->name, "FORK_0");
  EXPECT_EQ(again->findNode(&ctx, KobString("INNER"))->container->name, "LOOP");
  WEResourceImpl* res = again->resources.find(KobString("r1"));
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(res->type, "FILE");
  KoDom content;
  // The content is parsed and not compared as text, so the check depends on names and values and
  // not on how the writer lays them out. "&amp;" must be decoded exactly once, giving "x & y".
  ASSERT_TRUE(content.loadXML(res->getContent())) << res->getContent().str();
  EXPECT_EQ(content.getRoot().getName(), "p:cfg");
  EXPECT_EQ(content.getRoot().getFirstChild(false).getValue(false), "x & y");
  EXPECT_EQ(again->variableDefinitions.find(KobString("S"))->getDescription().isNull(), true);
  EXPECT_TRUE(again->variableDefinitions.find(KobString("T"))->getColumn(1).isNull());
}

// Text kept without expansion (type 4) holds one cell like type 0; its reader must not
// try to add a row, which type 4 refuses. A table kept without expansion (type 5) keeps
// its column names, without which its rows could not be read back.
TEST_F(SerializationTest, TextAndTablesWithoutExpansionSurviveAReload) {
  WEJobImpl* job = newJob();
  WECallCtx ctx;
  WEJobDefaultValue* text = job->addDefaultValue(&ctx, KobString("RAW"));
  text->setType(&ctx, WE_VAR_STRINGNORESOLVE);
  ASSERT_TRUE(text->setValue(&ctx, KobString("%%NOT_EXPANDED%%"), 0, 0));
  WEJobDefaultValue* table = job->addDefaultValue(&ctx, KobString("RAWTABLE"));
  table->setType(&ctx, WE_VAR_TABLENORESOLVE);
  table->addColumn(&ctx, KobString("A"));
  table->addColumn(&ctx, KobString("B"));
  table->addRow(&ctx);
  ASSERT_TRUE(table->setValue(&ctx, KobString("a"), 0, 0));
  ASSERT_TRUE(table->setValue(&ctx, KobString("b"), 1, 0));

  // Starts from a saved text, so what is checked below went through both the writer and the
  // reader.
  WEJobImpl* again = load(xmlOf(job));
  ASSERT_NE(again, nullptr) << engine->getErrorText().str();
  ImplWEJobDefaultValue* raw = again->defaultValues.find(KobString("RAW"));
  EXPECT_EQ(raw->getType(), WE_VAR_STRINGNORESOLVE);
  EXPECT_EQ(raw->getValue(0, 0), "%%NOT_EXPANDED%%");
  ImplWEJobDefaultValue* rawTable = again->defaultValues.find(KobString("RAWTABLE"));
  EXPECT_EQ(rawTable->getColumnCount(), 2);
  EXPECT_EQ(rawTable->getColumnName(1), "B");
  EXPECT_EQ(rawTable->getValue(1, 0), "b");
  // Saves the loaded job again, so a loss that shows only in the second generation is caught too.
  expectStableRoundTrip(again);
}

// ---------------------------------------------------------------------------------------
// Reading a document written by hand

TEST_F(SerializationTest, HandWrittenDocumentGivesTheExpectedGraph) {
  WEJobImpl* job = keep(engine->loadJobFile(KobString(kData + "handwritten.xml"), nullptr));
  ASSERT_NE(job, nullptr) << engine->getErrorText().str();
  WECallCtx ctx;
  EXPECT_EQ(job->id, "hand-1");
  EXPECT_EQ(job->errorBehavior, 2);
  // The nodes add up as START and the nameless one under the root, LATER and GROUP linked from
  // START, and MEMBER inside GROUP. Linked nodes are not children of the root, which is why its
  // children number 2 and not 4.
  ASSERT_EQ(job->nodes.size(), 5u);
  // Linked to a node that comes later in the document; the dangling links are dropped.
  WEJobNodeImpl* start = job->findNode(&ctx, KobString("START"));
  ASSERT_EQ(start->subnodes.size(), 2u);
  EXPECT_EQ(start->subnodes[0].node->name, "LATER");
  EXPECT_EQ(start->subnodes[0].slot, 5);
  EXPECT_EQ(start->subnodes[1].node->name, "GROUP");
  EXPECT_EQ(start->subnodes[1].slot, 0);
  WEJobNodeImpl* group = job->findNode(&ctx, KobString("GROUP"));
  ASSERT_EQ(group->children.size(), 1u);
  EXPECT_EQ(group->children[0]->name, "MEMBER");
  EXPECT_EQ(group->container, nullptr);           // in START's group
  EXPECT_EQ(job->rootNode->children.size(), 2u);  // START and the nameless node
  // A node without "id" is named from its type and the counter.
  EXPECT_EQ(job->nodes[4]->name, "NAMELESS_7");
  EXPECT_EQ(job->nodeCounter, 8);
  // A single value keeps the first cell of its first row; a table keeps everything.
  EXPECT_EQ(start->defaultValues.find(KobString("ONE"))->getRowCount(), 1);
  EXPECT_EQ(start->defaultValues.find(KobString("ONE"))->getValue(0, 0), "first");
  EXPECT_TRUE(start->defaultValues.find(KobString("ONE"))->getNullMacro());
  ImplWEJobNodeDefaultValue* t = start->defaultValues.find(KobString("TAB"));
  EXPECT_EQ(t->getColumnCount(), 2);
  EXPECT_EQ(t->getRowCount(), 2);
  // Column 1, row 1: the last cell of the two by two table, reached only if no row or cell was
  // dropped.
  EXPECT_EQ(t->getValue(1, 1), "d");
  EXPECT_FALSE(t->getNullMacro());
  ImplWEJobNodeMapping* m = job->findNode(&ctx, KobString("LATER"))->mappings.find(KobString("IN"));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->getSource(), "START.OUT");
  EXPECT_EQ(m->getColumnMappingCount(), 1);
  Property* prop = start->propertySet->find(KobString("p"));
  ASSERT_EQ(prop->getValueCount(), 3);
  // Three values, each of a different kind: a null, an empty text that is not null, and a plain
  // text.
  EXPECT_TRUE(prop->getValue(0).isNull());
  EXPECT_EQ(prop->getValue(1), "");
  EXPECT_FALSE(prop->getValue(1).isNull());
  EXPECT_EQ(prop->getValue(2), "x");
  // A resource whose content uses a namespace declared on the document root.
  WEResourceImpl* res = job->resources.find(KobString("cfg"));
  ASSERT_NE(res, nullptr);
  // The declaration has to be carried into the content, or the prefix q would be unbound once the
  // content is parsed on its own.
  EXPECT_THAT(res->getContent().c_str(), HasSubstr("xmlns:q=\"urn:q\""));
  expectStableRoundTrip(job);
}

// A missing job element is no error: the load succeeds with no nodes, and the resource beside it
// is still read.
TEST_F(SerializationTest, DocumentWithoutJobGivesTheResourcesOnly) {
  WEJobImpl* job = load(
      "<?xml version=\"1.0\"?><korvanedocument class=\"wfjob\" version=\"1\">"
      "<FILE id=\"r1\"><a b=\"c\"/></FILE></korvanedocument>");
  ASSERT_NE(job, nullptr) << engine->getErrorText().str();
  EXPECT_TRUE(job->nodes.empty());
  ASSERT_EQ(job->resources.count(), 1u);
  // valueAt gives a pointer to the stored pointer, hence the extra dereference. The content is the
  // bare element, without an XML declaration.
  EXPECT_EQ((*job->resources.valueAt(0))->getContent(), "<a b=\"c\"/>");
}

// ---------------------------------------------------------------------------------------
// Refusals

TEST_F(SerializationTest, ReaderRefusalsNameTheirReason) {
  // A case is checked by message number, by a piece of the text, or both. Errors without a number
  // of their own, such as those of the XML parser, use 0 and a piece of the text.
  struct Case {
    const char* what;
    std::string text;
    int message;           // catalog number, or 0
    const char* contains;  // a piece of the text, or nullptr
  };
  // The version is compared as text, so "1.0" is refused like a missing one although it equals 1
  // as a number. Two job elements are read into the same job, which is how the counter can go back
  // from 5 to 4. Node A in two containers has istoplevel 1, so the root claims it as well as F.
  // Under the plain node it has 0, which leaves the type of P as the only objection.
  const std::vector<Case> cases = {
      {"other root", "<?xml version=\"1.0\"?><job/>", 288, nullptr},
      {"wrong class", "<?xml version=\"1.0\"?><korvanedocument class=\"other\" version=\"1\"/>", 289, nullptr},
      {"version 1.0", "<?xml version=\"1.0\"?><korvanedocument class=\"wfjob\" version=\"1.0\"/>", 290, nullptr},
      {"no version", "<?xml version=\"1.0\"?><korvanedocument class=\"wfjob\"/>", 290, nullptr},
      {"not XML", "<?xml version=\"1.0\"?><korvanedocument", 0, "line "},
      {"same resource twice", document("", "<FILE id=\"r\"><a/></FILE><FILE id=\"r\"><b/></FILE>"), 1509, nullptr},
      {"resource without content", document("", "<FILE id=\"r\"/>"), 0, "no content element"},
      {"node name twice", document(node("A", "X", 1) + node("A", "X", 1)), 1626, nullptr},
      {"counter going back",
       "<?xml version=\"1.0\"?><korvanedocument class=\"wfjob\" version=\"1\"><job newnodecounter=\"5\"/>"
       "<job newnodecounter=\"4\"/></korvanedocument>",
       0, "Invalid 'newnodecounter' value: 4"},
      {"column on a text definition",
       document("<vardefset><vardef name=\"V\" type=\"STRING\" scope=\"INPUT\"><col>c</col></vardef></vardefset>"), 0,
       "'V'"},
      {"child in two containers",
       document(node("F", "FORK", 1, "<children><child id=\"A\"/></children>") + node("A", "X", 1)), 1634, nullptr},
      {"child of a plain node",
       document(node("P", "X", 1, "<children><child id=\"A\"/></children>") + node("A", "X", 0)), 1635, nullptr},
  };
  for (const Case& c : cases) {
    // A fresh context for each case, so that neither the flag nor the text can be left over from
    // the one before.
    WECallCtx ctx;
    EXPECT_FALSE(read(c.text, 0, ctx)) << c.what;
    EXPECT_EQ(ctx.errorFlag, 1) << c.what;
    if (c.message) {
      EXPECT_EQ(messageNumber(ctx.getErrorText()), c.message) << c.what << ": " << ctx.getErrorText().str();
    }
    if (c.contains) {
      EXPECT_THAT(ctx.getErrorText().c_str(), HasSubstr(c.contains)) << c.what;
    }
  }
}

// The counter is read as every number of the document: a text that is no number gives 0
// and the naming rule passes over the names in use; nothing is refused but a counter going
// back (above).
TEST_F(SerializationTest, NodeCounterIsReadAsTheDocumentReadsNumbers) {
  struct Case {
    const char* counter;  // the attribute's text; null: no attribute
    const char* nextName;
  };
  // The document already holds FORK_0. "abc", no attribute and an empty one all give 0, whose name
  // is taken, so the next is FORK_1. " 7x" gives 7: the leading blank is skipped and reading stops
  // at the x. A negative number is used as it is, and 2147483647, the largest 32-bit int, still
  // gives a name.
  const Case cases[] = {
      {"abc", "FORK_1"}, {nullptr, "FORK_1"}, {"", "FORK_1"},
      {" 7x", "FORK_7"}, {"-1", "FORK_-1"},   {"2147483647", "FORK_2147483647"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.counter ? c.counter : "<none>");
    // Null leaves the attribute out, while an empty text writes it with an empty value. These are
    // two different documents.
    const std::string attribute = c.counter ? std::string(" newnodecounter=\"") + c.counter + "\"" : "";
    WEJobImpl* job = load("<?xml version=\"1.0\"?><korvanedocument class=\"wfjob\" version=\"1\"><job id=\"J\"" +
                          attribute + ">" + node("FORK_0", "FORK", 1) + "</job></korvanedocument>");
    ASSERT_NE(job, nullptr) << engine->getErrorText().str();
    WECallCtx ctx;
    WEJobNode* made = job->addNode(&ctx, KobString("FORK"), KobString());
    ASSERT_NE(made, nullptr) << ctx.getErrorText().str();
    EXPECT_EQ(made->getName().str(), c.nextName);
  }
}

TEST_F(SerializationTest, EngineRefusesWhatIsNoJobDocument) {
  const std::string notXml = ::testing::TempDir() + "/plain.kjf";
  // The temporary stream is closed at the end of the statement, so the file is complete before it
  // is loaded. The text is well-formed but has no XML declaration, and for that the engine refuses
  // it with 1596.
  std::ofstream(notXml) << "<korvanedocument class=\"wfjob\" version=\"1\"/>";
  // Set to the opposite of the expected result before each call, so the check proves that the
  // engine wrote the flag even though the load failed.
  bool converted = true;
  EXPECT_EQ(engine->loadJobFile(KobString(notXml), &converted), nullptr);
  EXPECT_EQ(messageNumber(engine->getErrorText()), 1596);
  EXPECT_FALSE(converted);

  converted = true;
  EXPECT_EQ(engine->loadJobXml(KobString("no xml at all"), &converted), nullptr);
  EXPECT_THAT(engine->getErrorText().c_str(), StartsWith("line "));
  EXPECT_FALSE(converted);

  // A legacy document is told apart and handed to the converter, which needs a page.
  converted = false;
  EXPECT_EQ(engine->loadJobXml(KobString("<?xml version=\"1.0\"?><korvanedocument class=\"gantreljob\" "
                                         "version=\"1.1\"/>"),
                               &converted),
            nullptr);
  EXPECT_TRUE(converted);
  EXPECT_EQ(messageNumber(engine->getErrorText()), 1646);
  // The reader itself refuses that class with 289.
  WECallCtx ctx;
  EXPECT_FALSE(read("<?xml version=\"1.0\"?><korvanedocument class=\"gantreljob\" version=\"1\"/>", 0, ctx));
  EXPECT_EQ(messageNumber(ctx.getErrorText()), 289);

  converted = true;
  // The right class with a wrong version is an error and not a legacy document: the flag goes to
  // false and the reader's 290 comes through the engine unchanged.
  EXPECT_EQ(engine->loadJobXml(KobString("<?xml version=\"1.0\"?><korvanedocument class=\"wfjob\" version=\"2\"/>"),
                               &converted),
            nullptr);
  EXPECT_EQ(messageNumber(engine->getErrorText()), 290);
  EXPECT_FALSE(converted);
}

TEST_F(SerializationTest, EntityDocumentsAreRefusedWithoutExpansion) {
  // Each level refers ten times to the one below, so l9 would expand to 10^9 copies of l0 from a
  // text of a few hundred bytes.
  std::string laughs = "<!ENTITY l0 \"lollollollollollollollollollol\">";
  for (int i = 1; i < 10; ++i) {
    laughs += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) laughs += "&l" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  const std::string file = ::testing::TempDir() + "/secret.txt";
  // The file really exists with known content, so an external entity that was read would show in
  // the result instead of failing for want of a file.
  std::ofstream(file) << "secret";
  // The first text uses nested entities and the second an external one. The comment ahead of the
  // second DOCTYPE makes sure the declaration is also found when it does not directly follow the
  // XML declaration.
  const std::vector<std::string> texts = {
      "<?xml version=\"1.0\"?><!DOCTYPE korvanedocument [" + laughs +
          "]><korvanedocument class=\"wfjob\" version=\"1\"><job id=\"&l9;\"/></korvanedocument>",
      "<?xml version=\"1.0\"?><!-- note --><!DOCTYPE korvanedocument [<!ENTITY x SYSTEM \"file://" + file +
          "\">]><korvanedocument class=\"wfjob\" version=\"1\"><job id=\"&x;\"/></korvanedocument>",
  };
  for (const std::string& text : texts) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(load(text), nullptr);
    EXPECT_THAT(engine->getErrorText().c_str(), HasSubstr("document type declaration"));
    // A time limit tells a refusal up front from one that comes only after the entities were
    // expanded.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    WECallCtx ctx;
    // The reader is called without the engine as well, because it has to refuse such a text by
    // itself.
    EXPECT_FALSE(read(text, 0, ctx));
    EXPECT_THAT(ctx.getErrorText().c_str(), HasSubstr("document type declaration"));
  }
  // A resource whose content refers to an entity keeps the reference, unexpanded.
  WEJobImpl* job = newJob();
  WECallCtx ctx;
  WEResource* r = job->addResource(&ctx, KobString("FILE"), KobString("r"));
  r->setContent(&ctx, KobString("<!DOCTYPE a [<!ENTITY x SYSTEM \"file://" + file + "\">]><a>&x;</a>"));
  KobString out;
  ASSERT_TRUE(job->getXml(&ctx, out)) << ctx.getErrorText().str();
  // The file's content and its name both contain this word, so the check also shows that the
  // DOCTYPE naming the file was left out of the written document.
  EXPECT_THAT(out.c_str(), ::testing::Not(HasSubstr("secret")));
  EXPECT_THAT(out.c_str(), HasSubstr("&x;"));
}

// ---------------------------------------------------------------------------------------
// Run state (restoring it is tested in serialization_exec_state_test.cpp)

TEST_F(SerializationTest, RunStateIsReadOnlyWhenAskedFor) {
  const std::string plain = document(node("A", "X", 1));
  // One document for each kind of run state: an attribute of the job, variables, the exec__tlf
  // element, contexts, events and the execution nodes of a node. The context names a node that
  // does not exist, which must not matter while run state is ignored.
  const std::vector<std::string> withState = {
      ("<?xml version=\"1.0\"?><korvanedocument class=\"wfjob\" version=\"1\"><job id=\"J\" execstate=\"3\"/>"
       "</korvanedocument>"),
      document("<execvariables><execvariable name=\"v\" value=\"1\" type=\"STRING\"/></execvariables>"),
      document("<exec__tlf/>"),
      document(node("A", "X", 1) + "<contexts><context nodeid=\"nowhere\"/></contexts>"),
      document("<events startidx=\"0\" endidx=\"1\"><event name=\"E\"/></events>"),
      document(node("A", "X", 1, "<execnodes><execnode state=\"4\" id=\"0\"/></execnodes>")),
  };
  // Mode 0 ignores the run state: no execution is made for it.
  for (const std::string& text : withState) {
    WECallCtx ctx;
    WEJobImpl* job = nullptr;
    EXPECT_TRUE(read(text, 0, ctx, &job)) << text << ": " << ctx.getErrorText().str();
    // A true result is not enough: the job must also be left without an execution.
    EXPECT_EQ(job->exec, nullptr) << text;
  }
  // A document without run state makes no execution in mode 2 either.
  WECallCtx ctx;
  WEJobImpl* job = nullptr;
  EXPECT_TRUE(read(plain, 2, ctx, &job)) << ctx.getErrorText().str();
  EXPECT_EQ(job->exec, nullptr);
}

// ---------------------------------------------------------------------------------------
// Writer failures and saving

TEST_F(SerializationTest, WriterFailuresLeaveTheTextAlone) {
  KobString out("before");
  WECallCtx ctx;
  // A null job counts as nothing to write: the call succeeds and the output keeps its old text.
  EXPECT_TRUE(serializeJob(&ctx, nullptr, out, 0));
  EXPECT_EQ(out, "before");

  WEJobImpl* job = newJob();
  WEResource* r = job->addResource(&ctx, KobString("FILE"), KobString("r"));
  // The broken content shows up when the job is written, since the writer has to parse it to embed
  // it. The output must then keep its old text and not hold half a document.
  r->setContent(&ctx, KobString("not xml"));
  EXPECT_FALSE(job->getXml(&ctx, out));
  EXPECT_THAT(ctx.getErrorText().c_str(), StartsWith("line "));
  EXPECT_EQ(out, "before");

  // A resource whose type the job would refuse (put in by other means) fails the write by
  // the same rule: written, it would read back as the job.
  for (const char* type : {"JOB", "job", "no name"}) {
    SCOPED_TRACE(type);
    WEJobImpl* other = newJob();
    // Built by hand and put straight into the job's list, which goes around the check in
    // addResource and leaves the writer to find the bad type.
    auto* resource = new WEResourceImpl();
    resource->setIdentity(other, KobString("r"), KobString(type));
    resource->setContent(&ctx, KobString("<a/>"));
    other->resources.set(KobString("r"), resource);
    // The shared context already carries the error of the failed write above, so the flag is
    // checked on a new one.
    WECallCtx failed;
    EXPECT_FALSE(other->getXml(&failed, out));
    EXPECT_EQ(failed.errorFlag, 1);
    EXPECT_THAT(failed.getErrorText().c_str(), HasSubstr("resource type"));
    EXPECT_EQ(out, "before");
  }
}

TEST_F(SerializationTest, SaveToFileWritesALoadableFile) {
  WEJobImpl* job = newJob();
  WECallCtx ctx;
  WEJobNode* a = job->addNode(&ctx, KobString("FORK"), KobString());
  job->getRootNode(&ctx)->addChild(&ctx, a, nullptr);
  const std::string path = ::testing::TempDir() + "/saved_job.kjf";
  ASSERT_TRUE(job->saveToFile(&ctx, KobString(path))) << ctx.getErrorText().str();
  WEJobImpl* again = keep(engine->loadJobFile(KobString(path), nullptr));
  ASSERT_NE(again, nullptr) << engine->getErrorText().str();
  EXPECT_EQ(xmlOf(again), xmlOf(job));

  // Missing folders are not created: the save fails and the error is set in the context.
  EXPECT_FALSE(job->saveToFile(&ctx, KobString(::testing::TempDir() + "/no/such/folder/x.kjf")));
  EXPECT_EQ(ctx.errorFlag, 1);
  // Saving is an edit: it waits for nobody and is refused while the token is held.
  ASSERT_TRUE(job->beginEdit(&ctx));
  // The second attempt runs on the same thread with its own context, so a save that waited for the
  // token would hang here instead of returning 1624.
  WECallCtx busy;
  EXPECT_FALSE(job->saveToFile(&busy, KobString(path)));
  EXPECT_EQ(messageNumber(busy.getErrorText()), 1624);
  job->endEdit();
}

}  // namespace
