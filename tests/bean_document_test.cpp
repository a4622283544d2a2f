/*
 * Checks the XML that hands a job's variable definitions to a client as a Spring beans document.
 * The small element writers are tested first, then the fixed header and end, and last the whole
 * export against a job from the engine fixture. The export is compared with a stored file byte for
 * byte and also parsed again, so both the exact form and the texts a reader gets back are covered.
 */
#include "bean_document.h"

#include <koxml.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "impl_we_engine.h"
#include "impl_we_job.h"
#include "impl_we_job_vardef.h"

namespace {

std::string readFixture(const std::string& name) {
  // Binary mode stops line endings from being translated, which would break the byte comparison. A
  // missing file fails the expectation and yields an empty string, so the calling test still
  // continues.
  std::ifstream in(std::string(KOWF_TEST_DATA) + "/bean/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ValueElement, AppendsToWhatTheTextHeld) {
  KobString out("<a>");
  ASSERT_TRUE(appendXmlEscaped(out, "&", KoXmlPlace::Text));
  // The writer works on the same string that already holds "<a>&amp;", so its elements must land
  // behind that text.
  KoXmlWriter text(out);
  writeValueElement(text, "1<2", KoXmlPlace::Text);
  writeValueElement(text, "it's", KoXmlPlace::SingleQuoted);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(out, "<a>&amp;<value>1&lt;2</value><value>it&apos;s</value>");
}

TEST(PropertyElement, EscapesNameAndValueAndAppends) {
  WECallCtx ctx;
  KobString out("<bean>");
  ASSERT_TRUE(writePropertyElement(&ctx, KobString("name"), KobString("it's <b> & \"c\""), out));
  ASSERT_TRUE(writePropertyElement(&ctx, KobString("x'y"), KobString(), out));
  // Attributes are written in single quotes, so the apostrophe, "<" and "&" are escaped while ">"
  // and the double quote stay as they are. An empty value still gets its attribute.
  EXPECT_EQ(out,
            "<bean><property name='name' value='it&apos;s &lt;b> &amp; \"c\"'/>"
            "<property name='x&apos;y' value=''/>");
  EXPECT_EQ(ctx.errorFlag, 0);
}

TEST(BeanDocumentHeader, OpensAWellFormedBeansDocument) {
  // Neither constant is a document alone; the end closes what the header opens, and only the
  // joined text can be parsed.
  std::string text(kBeanDocumentHeader);
  text += kBeanDocumentEnd;
  EXPECT_EQ(text.find('\n'), std::string::npos);
  KoDom dom;
  ASSERT_TRUE(dom.loadXML(KobString(text))) << dom.getErrorMessage().str();
  EXPECT_EQ(dom.getRoot().getName(), "beans");
  EXPECT_EQ(dom.getRoot().getAttributeValue(KobString("xmlns")), "http://www.springframework.org/schema/beans");
  EXPECT_EQ(dom.getRoot().getAttributeValue(KobString("xsi:schemaLocation")),
            "http://www.springframework.org/schema/beans "
            "http://www.springframework.org/schema/beans/spring-beans-3.0.xsd "
            "http://www.springframework.org/schema/aop http://www.springframework.org/schema/aop/spring-aop.xsd");
}

// Adds a helper that puts one definition on the fixture's job. A failed ASSERT inside it leaves
// only the helper, so the calling test runs on with that definition incomplete.
class VariableDefinitionDocumentTest : public EngineJobTest {
 protected:
  void define(const std::string& name, int type, int scope, const std::string& description,
              const std::vector<std::string>& columns = {}) {
    WECallCtx ctx;
    WEJobVariableDefinition* def = job->addVariableDefinition(&ctx, KobString(name));
    ASSERT_NE(def, nullptr);
    ASSERT_TRUE(def->setType(&ctx, type));
    ASSERT_TRUE(def->setScope(&ctx, scope));
    ASSERT_TRUE(def->setDescription(&ctx, KobString(description)));
    for (const std::string& column : columns) ASSERT_GE(def->addColumn(&ctx, KobString(column)), 0);
  }
};

TEST_F(VariableDefinitionDocumentTest, MatchesTheFixtureByteForByte) {
  define("PLAIN", 0, 1, "A plain text");
  // The description already contains "&amp;" as plain text. Its ampersand must be escaped again,
  // or the reader would get back a bare "&".
  define("Amount <&'\"> due", 1, 2, "Sum <net> & 'tax' \"incl.\" &amp;", {"ID", "Col <&'\">"});
  define("EMPTYTABLE", 1, 3, "");
  // XML 1.0 does not allow the control character 0x01. It comes back as U+FFFD, the bytes EF BF BD
  // checked below, while the line break survives.
  define("NOSCOPE", 0, 0, "line1\nline2\x01");

  WECallCtx ctx;
  // The export replaces what the string held, unlike writePropertyElement, which appends.
  KobString out("stale");
  ASSERT_TRUE(exportVariableDefinitions(job, &ctx, out)) << ctx.getErrorText().str();
  EXPECT_EQ(out.str(), readFixture("vardefs.xml"));

  // The client reads back exactly the texts the job holds.
  KoDom dom;
  ASSERT_TRUE(dom.loadXML(out)) << dom.getErrorMessage().str();
  std::vector<std::string> names;
  std::vector<std::string> descriptions;
  std::vector<std::string> columns;
  // Three steps down from the root: bean, constructor-arg, list.
  KoDomNode list = dom.getRoot().getFirstChild(false).getFirstChild(false).getFirstChild(false);
  ASSERT_EQ(list.getName(), "list");
  for (KoDomNode bean = list.getFirstChild(false); !bean.null(); bean = bean.getNextSibling(false)) {
    for (KoDomNode p = bean.getFirstChild(false); !p.null(); p = p.getNextSibling(false)) {
      const KobString property = p.getAttributeValue(KobString("name"));
      if (property == "name") names.push_back(p.getAttributeValue(KobString("value")).str());
      if (property == "description") descriptions.push_back(p.getAttributeValue(KobString("value")).str());
      if (property == "columns") {
        // The column names lie two levels below the property, inside a nested element, and not in
        // a value attribute.
        for (KoDomNode v = p.getFirstChild(false).getFirstChild(false); !v.null(); v = v.getNextSibling(false)) {
          columns.push_back(v.getValue(false).str());
        }
      }
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"PLAIN", "Amount <&'\"> due", "EMPTYTABLE", "NOSCOPE"}));
  EXPECT_EQ(descriptions[1], "Sum <net> & 'tax' \"incl.\" &amp;");
  EXPECT_EQ(descriptions[3], "line1\nline2\xEF\xBF\xBD");
  EXPECT_EQ(columns, (std::vector<std::string>{"ID", "Col <&'\">"}));
}

TEST_F(VariableDefinitionDocumentTest, JobWithoutDefinitionsGivesAnEmptyList) {
  WECallCtx ctx;
  KobString out;
  ASSERT_TRUE(exportVariableDefinitions(job, &ctx, out));
  EXPECT_EQ(out.str(), std::string(kBeanDocumentHeader) +
                           "<bean id='VarDefs' class='java.util.ArrayList'><constructor-arg><list>"
                           "</list></constructor-arg></bean></beans>");
}

TEST_F(VariableDefinitionDocumentTest, WorksWhileTheTokenIsHeld) {
  // A run holds the token; the document only needs the job lock.
  define("V", 0, 1, "d");
  WECallCtx token;
  // The edit is begun with its own context and the export runs with another, so the export cannot
  // draw on the holder's context.
  ASSERT_TRUE(job->beginEdit(&token));
  WECallCtx ctx;
  KobString out;
  // EXPECT and not ASSERT, so that endEdit still runs if the export fails.
  EXPECT_TRUE(exportVariableDefinitions(job, &ctx, out));
  job->endEdit();
  EXPECT_NE(out.str().find("value='V'"), std::string::npos);
}

TEST(VariableDefinitionDocument, NoJobIsAClearFailure) {
  WECallCtx ctx;
  KobString out;
  // A null job must give false together with a flag and a text in the context, and must not be
  // dereferenced.
  EXPECT_FALSE(exportVariableDefinitions(nullptr, &ctx, out));
  EXPECT_EQ(ctx.errorFlag, 1);
  EXPECT_FALSE(ctx.getErrorText().isEmpty());
}

}  // namespace
