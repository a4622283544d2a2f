// The legacy job converter: paged and data jobs of the older job designer loaded as
// process jobs, and every refusal.
#include "job_converter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <kostage/testing.h>
#include <kotrace/testing.h>
#include <kowf/we_job.h>

#include "impl_we_engine.h"
#include "impl_we_job.h"
#include "impl_we_job_vardef.h"
#include "impl_we_jobnode.h"
#include "impl_we_jobnode_mapping.h"
#include "impl_we_resource.h"
#include "test_support.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// KOWF_TEST_DATA must expand to a string literal or something else std::string can be built from.
// The parts are joined as they are, so name is a bare file name without a leading slash.
std::string fixture(const char* name) { return std::string(KOWF_TEST_DATA) + "/legacy/" + name; }

// Each search starts one character after the last hit, so overlapping matches count too: "aa" is
// found twice in "aaa". An empty part would match at every position and once more at the end, so
// "ab" would give 3.
size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

std::string cell(ImplWEJobNodeDefaultValue* value) {
  return value ? value->value.getTable().getCell(0, 0).str() : "<none>";
}

class JobConverterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = WEEngineImpl::create(true);
    ASSERT_NE(engine, nullptr);
  }
  // Tests release the jobs they hold before their body ends, so the engine goes last.
  void TearDown() override { engine->release(); }

  // A job loaded from the fixture, converted; its saved document read back gives the same
  // document again.
  WEJobImpl* load(const char* name) {
    // Starts false, so finding it true after the load proves that the engine wrote it.
    bool converted = false;
    WEJob* job = engine->loadJobFile(KobString(fixture(name)), &converted);
    EXPECT_NE(job, nullptr) << engine->getErrorText().str();
    EXPECT_TRUE(converted);
    // The expectations above do not stop a function that returns a value, so a failed load has to
    // leave here before job is used.
    if (!job) return nullptr;
    WECallCtx ctx;
    KobString saved;
    EXPECT_TRUE(job->getXml(&ctx, saved)) << ctx.getErrorText().str();
    // The flag still holds true from the first load. Finding it false afterwards proves that
    // loading a current document resets it, and that the saved form is no longer a legacy one.
    WEJob* reloaded = engine->loadJobXml(saved, &converted);
    EXPECT_NE(reloaded, nullptr) << engine->getErrorText().str();
    EXPECT_FALSE(converted);
    if (reloaded) {
      KobString again;
      EXPECT_TRUE(reloaded->getXml(&ctx, again));
      EXPECT_EQ(again.str(), saved.str());
      // The reloaded job serves the comparison alone and is released here. The first job passes to
      // the caller, who must release it.
      reloaded->release();
    }
    return static_cast<WEJobImpl*>(job);
  }

  std::string content(WEJobNodeImpl* node) {
    WEResourceImpl* resource =
        node->job->resources.find(node->defaultValues.find(KobString("JOB"))->value.getTable().getCell(0, 0));
    return resource ? resource->getContent().str() : "<none>";
  }

  WEEngineImpl* engine = nullptr;
};

TEST_F(JobConverterTest, APagedJobBecomesAChainOfDataflowNodesEachWithItsPage) {
  ScopedOptions options{{"KOLOG/LEVEL/KO.WorkFlow.JobConvert", "1"}};
  // The sink has to exist before load runs, because the messages checked at the end are written
  // during the conversion.
  kotrace::CaptureSink sink;
  WEJobImpl* job = load("paged_job.xml");
  ASSERT_NE(job, nullptr);
  ASSERT_EQ(job->nodes.size(), 3u);
  WEJobNodeImpl* first = job->nodes[0];
  EXPECT_EQ(first->name.str(), "DATAFLOW_0");
  // The root has the first node as its single child. The other two are reached through the
  // subnodes of the node before them, so the chain follows the order of the pages.
  EXPECT_THAT(job->rootNode->children, ElementsAre(first));
  ASSERT_EQ(first->subnodes.size(), 1u);
  EXPECT_EQ(first->subnodes[0].node, job->nodes[1]);
  ASSERT_EQ(job->nodes[1]->subnodes.size(), 1u);
  EXPECT_EQ(job->nodes[1]->subnodes[0].node, job->nodes[2]);
  // In the order of the chain: node i must hold the page with name i.
  const char* pages[] = {"extract", "clean", "load"};
  for (size_t i = 0; i < 3; ++i) {
    WEJobNodeImpl* node = job->nodes[i];
    EXPECT_EQ(node->type.str(), "DATAFLOW");
    EXPECT_EQ(node->defaultValues.find(KobString("JOB"))->value.getType(), 2);
    const std::string text = content(node);
    // One match proves that the node's document was cut down to a single page, and the name below
    // shows that it is the right one. The settings and AUTHOR checks show that the parts outside
    // the pages are repeated in each document. The count looks for the bare text "<page", so an
    // element such as <pages> would be counted too.
    EXPECT_EQ(occurrences(text, "<page"), 1u) << text;
    EXPECT_THAT(text, HasSubstr(std::string("name=\"") + pages[i] + "\""));
    EXPECT_THAT(text, HasSubstr("<settings mode=\"batch\"/>"));
    EXPECT_THAT(text, HasSubstr("AUTHOR"));
  }
  EXPECT_EQ(job->resources.count(), 3u);
  EXPECT_EQ(job->propertySet->getCount(), 2);
  Property* paths = job->propertySet->find(KobString("PATHS"));
  ASSERT_NE(paths, nullptr);
  // Both values of the property must survive. Values are indexed from 0, so index 1 is the second.
  EXPECT_EQ(paths->getValueCount(), 2);
  EXPECT_EQ(paths->getValue(1).str(), "/out");
  EXPECT_TRUE(sink.contains("Gantrel Job page count: 3"));
  EXPECT_TRUE(sink.contains("NOTE - Any Gantrel job using setvar() in an expression"));
  EXPECT_TRUE(sink.contains("Conversion complete successfully"));
  job->release();
}

TEST_F(JobConverterTest, PagedJobsOfOneOrNoPageNeedNoNote) {
  ScopedOptions options{{"KOLOG/LEVEL/KO.WorkFlow.JobConvert", "1"}};
  struct Case {
    const char* pages;
    size_t nodes;
  };
  // A document without a page is no error: it gives a job with no nodes.
  for (const Case& c : {Case{"<page n=\"1\"/>", 1}, Case{"", 0}}) {
    // A new sink for each case keeps a note caught in one from being taken for a note of the
    // other.
    kotrace::CaptureSink sink;
    // The property stands outside the pages, so it has to reach the job even when there is no page
    // to convert.
    const std::string text = std::string(
                                 "<?xml version=\"1.0\"?><korvanedocument class=\"gantreljob\" version=\"1.0\">"
                                 "<properties><property name=\"P\"><value>v</value></property></properties>") +
                             c.pages + "</korvanedocument>";
    // The conversion flag is optional; a caller that does not care passes null.
    WEJob* made = engine->loadJobXml(KobString(text), nullptr);
    ASSERT_NE(made, nullptr) << engine->getErrorText().str();
    auto* job = static_cast<WEJobImpl*>(made);
    EXPECT_EQ(job->nodes.size(), c.nodes);
    EXPECT_NE(job->propertySet->find(KobString("P")), nullptr);
    EXPECT_FALSE(sink.contains("NOTE - "));
    made->release();
  }
}

// Three nodes come from one data job with two outputs: the flow itself, then one JOBVARIABLE node
// for each output.
TEST_F(JobConverterTest, ADataJobDeclaresItsInputsAndChainsItsOutputs) {
  WEJobImpl* job = load("data_job.xml");
  ASSERT_NE(job, nullptr);
  ASSERT_EQ(job->nodes.size(), 3u);
  WEJobNodeImpl* flow = job->nodes[0];
  EXPECT_EQ(flow->name.str(), "KO001");
  EXPECT_EQ(flow->mapFailBehavior, 2);
  EXPECT_THAT(job->rootNode->children, ElementsAre(flow));
  EXPECT_THAT(content(flow), HasSubstr("WFINPUTS"));
  EXPECT_NE(job->propertySet->find(KobString("OWNER")), nullptr);

  struct Definition {
    const char* name;
    const char* description;
    int scope;
  };
  // In the order in which the definitions must be stored: inputs with scope 1 first, then outputs
  // with scope 2.
  const Definition definitions[] = {{"CUSTOMERS", "Customer file", 1},
                                    {"REGION", "Sales region", 1},
                                    {"COUNT", "Rows written", 2},
                                    {"REJECTS", "Rows refused", 2}};
  ASSERT_EQ(job->variableDefinitions.count(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    KobString key;
    // valueAt goes by position and hands the name back through key, so the loop checks the order
    // of the definitions as well as their content.
    WEJobVariableDefinitionImpl* definition = *job->variableDefinitions.valueAt(i, &key);
    EXPECT_EQ(key.str(), definitions[i].name);
    EXPECT_EQ(definition->getDescription().str(), definitions[i].description);
    EXPECT_EQ(definition->getScope(), definitions[i].scope);
    EXPECT_EQ(definition->getType(), 0);
  }
  // An input is wired twice under its own name: by a mapping from the job variable, and by a
  // default value holding the macro, such as "%%REGION%%" for REGION.
  for (const char* input : {"CUSTOMERS", "REGION"}) {
    ImplWEJobNodeMapping* mapping = flow->mappings.find(KobString(input));
    ASSERT_NE(mapping, nullptr) << input;
    EXPECT_EQ(mapping->source.str(), input);
    ImplWEJobNodeDefaultValue* value = flow->defaultValues.find(KobString(input));
    EXPECT_EQ(cell(value), std::string("%%") + input + "%%");
    EXPECT_TRUE(value->nullMacro);
  }

  // Walks the chain from the flow to COUNT to REJECTS. A node on the way must have exactly one
  // subnode, and the last must have none.
  WEJobNodeImpl* previous = flow;
  for (const char* output : {"COUNT", "REJECTS"}) {
    ASSERT_EQ(previous->subnodes.size(), 1u);
    WEJobNodeImpl* variable = previous->subnodes[0].node;
    EXPECT_EQ(variable->type.str(), "JOBVARIABLE");
    EXPECT_EQ(cell(variable->defaultValues.find(KobString("NAME"))), output);
    EXPECT_EQ(cell(variable->defaultValues.find(KobString("OPERATION"))), "ASSIGN");
    // The source is the flow's node name, a dot and the output name, so COUNT is read from
    // "KO001.COUNT". Renaming the flow node would break this link.
    EXPECT_EQ(variable->mappings.find(KobString("PARAMETER"))->source.str(), std::string("KO001.") + output);
    previous = variable;
  }
  EXPECT_TRUE(previous->subnodes.empty());
  job->release();
}

// Stands for an installation in which no step engine can be made.
StepEngine* noStepEngine(int) { return nullptr; }

TEST_F(JobConverterTest, EachRefusalNamesItsReasonAndLeavesNoJob) {
  auto doc = [](const char* root, const char* cls, const char* version, const char* body) {
    return std::string("<?xml version=\"1.0\"?><") + root + " class=\"" + cls + "\" version=\"" + version + "\">" +
           body + "</" + root + ">";
  };
  // Selects the conversion to call, because the two refuse the same fault with different numbers:
  // a wrong class is 289 for a paged job and 1644 for a data job.
  enum Kind { kPaged, kData };
  struct Case {
    const char* what;
    Kind kind;
    std::string text;
    int message;  // 0: the XML parser's "line ..." text
  };
  // The data cases with a bad version carry a page, so the refusal for a missing page, 1646,
  // cannot be what is seen.
  const Case cases[] = {
      {"no XML", kPaged, "<korvanedocument", 0},
      {"no XML", kData, "<korvanedocument", 0},
      {"other root", kPaged, doc("other", "gantreljob", "1.0", ""), 1596},
      {"other root", kData, doc("other", "gantreljob", "1.1", "<page/>"), 1596},
      {"other class", kPaged, doc("korvanedocument", "wfjob", "1.0", ""), 289},
      {"other class", kData, doc("korvanedocument", "wfjob", "1.1", "<page/>"), 1644},
      {"paged version 2.0", kPaged, doc("korvanedocument", "gantreljob", "2.0", ""), 1643},
      {"data version 1.05", kData, doc("korvanedocument", "gantreljob", "1.05", "<page/>"), 1645},
      {"data version 1.0", kData, doc("korvanedocument", "gantreljob", "1.0", "<page/>"), 1645},
      {"data version not a number", kData, doc("korvanedocument", "gantreljob", "1.1b", "<page/>"), 1645},
      {"data version empty", kData, doc("korvanedocument", "gantreljob", "", "<page/>"), 1645},
      {"data job without page", kData, doc("korvanedocument", "gantreljob", "1.1", "<header/>"), 1646},
  };
  for (const Case& c : cases) {
    JobConverter converter(engine);
    // A made-up non-null pointer that is never dereferenced. Finding null afterwards proves that
    // the converter cleared the result on failure.
    WEJob* job = reinterpret_cast<WEJob*>(1);
    const bool done = c.kind == kPaged ? converter.convertPagedJob(KobString(c.text), job)
                                       : converter.convertDataJob(KobString(c.text), job);
    EXPECT_FALSE(done) << c.what;
    EXPECT_EQ(job, nullptr) << c.what;
    if (c.message) {
      EXPECT_EQ(messageNumber(converter.getErrorText()), c.message) << c.what << ": " << converter.getErrorText().str();
    } else {
      EXPECT_THAT(converter.getErrorText().str(), ::testing::StartsWith("line ")) << c.what;
    }
  }

  // Through the engine: the converter's text, and the flag says a legacy document was seen.
  bool converted = false;
  // Version 1.05 ends in the data conversion's refusal, whereas 1.0 loads as a paged job in an
  // earlier test, so the engine picks the conversion by version.
  EXPECT_EQ(engine->loadJobXml(KobString(doc("korvanedocument", "gantreljob", "1.05", "<page/>")), &converted),
            nullptr);
  EXPECT_TRUE(converted);
  EXPECT_EQ(messageNumber(engine->getErrorText()), 1645);
}

TEST_F(JobConverterTest, WithoutAStepEngineNeitherConversionMakesAJob) {
  ScopedOptions options{{"KOLOG/LEVEL/KO.WorkFlow.JobConvert", "1"}};
  // The engine was already made in SetUp, so the missing step engine is first felt during the
  // conversion. The previous factory is put back at the end, or later tests would get no step
  // engine either.
  const StepEngineFactory previous = kostageSetFactory(&noStepEngine);
  for (const char* name : {"paged_job.xml", "data_job.xml"}) {
    kotrace::CaptureSink sink;
    bool converted = false;
    EXPECT_EQ(engine->loadJobFile(KobString(fixture(name)), &converted), nullptr) << name;
    EXPECT_TRUE(converted);
    EXPECT_EQ(messageNumber(engine->getErrorText()), 1103) << name;
    // The first letter is left out so that the text matches with a capital or a small c.
    EXPECT_TRUE(sink.contains("onversion failed")) << name;
  }
  kostageSetFactory(previous);
}

TEST_F(JobConverterTest, TheLegacyCheckTellsDocumentsApart) {
  struct Case {
    const char* text;
    bool legacy;
    bool parseFailed;
    int message;
  };
  // A message of 0 means that the number is not checked. The last document has the legacy class
  // but declares an entity, and it counts as a failed parse, not as a legacy job.
  const Case cases[] = {
      {"<korvanedocument class=\"gantreljob\" version=\"1.3\"/>", true, false, 0},
      {"<korvanedocument class=\"wfjob\" version=\"1\"/>", false, false, 289},
      {"<job/>", false, false, 288},
      {"no xml", false, true, 0},
      {"<!DOCTYPE x [<!ENTITY e \"e\">]><korvanedocument class=\"gantreljob\"/>", false, true, 0},
  };
  for (const Case& c : cases) {
    JobConverter converter(engine);
    KobString version;
    // Starts as the opposite of what is expected, so a match proves that the check wrote it.
    bool parseFailed = !c.parseFailed;
    EXPECT_EQ(converter.checkLegacyDocument(KobString(c.text), version, parseFailed), c.legacy) << c.text;
    EXPECT_EQ(parseFailed, c.parseFailed) << c.text;
    if (c.legacy) {
      // The table has a single legacy document, with version 1.3. Another one with a different
      // version would need its own column.
      EXPECT_EQ(version.str(), "1.3");
    }
    if (c.message) {
      EXPECT_EQ(messageNumber(converter.getErrorText()), c.message) << c.text;
    }
    if (c.parseFailed) {
      EXPECT_FALSE(converter.getErrorText().isEmpty()) << c.text;
    }
  }
}

}  // namespace
