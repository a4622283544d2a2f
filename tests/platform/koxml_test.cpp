// koxml: exact round trips, null versus empty, imports, encodings, hostile documents.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <koxml.h>

namespace {

using namespace std::string_literals;

// Binary mode keeps line ends as they are on disk, since the tests compare exact bytes. A file
// that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test its own temporary directory. A file written there must get its path from file(),
// because rmdir removes only an empty directory.
class KoxmlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/koxml_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // A path that was handed out but never written makes unlink fail, which is ignored.
    for (const auto& f : files_) unlink(f.c_str());
    rmdir(dir_.c_str());
  }
  // Only registers and returns a path; the caller creates the file. The result is a copy, because
  // a later call may move the strings in the vector.
  std::string file(const std::string& name) {
    files_.push_back(dir_ + "/" + name);
    return files_.back();
  }
  std::string dir_;
  std::vector<std::string> files_;
};

// Values that an escaping or indenting writer tends to damage.
const std::vector<std::string> kValues = {
    "& < > ' \"", "\t",         "\n",         "\r", "\r\n",
    " ",          "  \t\n  ",   "a\rb\nc\td", "",   "caf\xC3\xA9 \xE6\xBC\xA2 \xF0\x9F\x98\x80",
    "]]>",        "&amp; &#13;"};

// Puts each value in an attribute and in text, writes the tree once compact and once indented,
// then parses both results and compares them by the same walk.
TEST_F(KoxmlTest, TextAndAttributeValuesRoundTripThroughTextAndIndentedFile) {
  KoDom dom;
  ASSERT_TRUE(dom.startNewDocument("korvanedocument"));
  KoDomNode job = dom.getRoot().addChild("job");
  for (const auto& v : kValues) {
    KoDomNode n = job.addChild("value");
    ASSERT_TRUE(n.setAttributeValue("a", KobString(v)));
    ASSERT_TRUE(n.setValue(KobString(v)));
  }
  // Text beside a child element: indentation must not reach inside.
  KoDomNode mixed = job.addChild("mixed");
  mixed.setValue("  x  ");
  mixed.addChild("inner").setValue(" ");

  KobString text = dom.createXML(true, KoDomNode());
  ASSERT_FALSE(text.isNull()) << dom.getErrorMessage().c_str();
  // A parser turns a raw CR into LF, so the value "\r" survives only as a reference, in the
  // attribute and in the text alike.
  EXPECT_NE(text.find("<value a=\"&#13;\">&#13;</value>"), -1) << text.c_str();
  // Attribute normalization turns raw tabs and line feeds into blanks, so these need references
  // too.
  EXPECT_NE(text.find("a=\"&#9;\""), -1);
  EXPECT_NE(text.find("a=\"&#10;\""), -1);

  std::string path = file("job.xml");
  ASSERT_TRUE(dom.createFile(KobString(path), 1, KoDomNode())) << dom.getErrorMessage().c_str();
  std::string written = readFile(path);
  // rfind with position 0 matches only at the start. The expected text has line breaks and two
  // blanks per level between elements that hold only elements.
  EXPECT_EQ(written.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<korvanedocument>\n  <job>\n    <value", 0), 0u)
      << written;

  for (const std::string& source : {text.str(), written}) {
    KoDom back;
    ASSERT_TRUE(back.loadXML(KobString(source))) << back.getErrorMessage().c_str();
    // Goes from the root to job to the first value. Passing false skips the whitespace nodes that
    // indentation adds, so one walk fits both sources.
    KoDomNode n = back.getRoot().getFirstChild(false).getFirstChild(false);
    for (const auto& v : kValues) {
      ASSERT_FALSE(n.null());
      EXPECT_EQ(n.getValue(false).str(), v);
      EXPECT_EQ(n.getAttributeValue("a").str(), v);
      n = n.getNextSibling(false);
    }
    // After one step per value the walk must stand on the element added last; a lost or extra
    // element shows here.
    ASSERT_EQ(n.getName().str(), "mixed");
    EXPECT_EQ(n.getValue(false).str(), "  x  ");
    // The deep value joins the element's own "  x  " with the inner " ", giving x with two blanks
    // before and three after. Indentation inside mixed would add more.
    EXPECT_EQ(n.getValue(true).str(), "  x   ");
  }
}

TEST_F(KoxmlTest, AbsentAttributeIsNullPresentEmptyIsEmpty) {
  KoDom dom;
  ASSERT_TRUE(dom.loadXML("<r e=\"\" x=\"1\"><p:a xmlns:p=\"urn:p\" p:k=\"v\"/></r>"));
  KoDomNode r = dom.getRoot();
  EXPECT_TRUE(r.getAttributeValue("missing").isNull());
  EXPECT_FALSE(r.getAttributeValue("e").isNull());
  EXPECT_EQ(r.getAttributeValue("e").str(), "");
  // Attributes are looked up by their name as written, prefix included, so "k" does not find
  // "p:k".
  EXPECT_EQ(r.getFirstChild(false).getAttributeValue("p:k").str(), "v");
  EXPECT_TRUE(r.getFirstChild(false).getAttributeValue("k").isNull());
  // Setting null removes, so a null written comes back null.
  ASSERT_TRUE(r.setAttributeValue("x", KobString()));
  EXPECT_TRUE(r.getAttributeValue("x").isNull());
  EXPECT_EQ(dom.createXML(false, r.getFirstChild(false)).str(), "<p:a xmlns:p=\"urn:p\" p:k=\"v\"/>");
  // An element without text reads "", a null handle null.
  EXPECT_EQ(r.getValue(false).str(), "");
  EXPECT_FALSE(r.getValue(false).isNull());
  EXPECT_TRUE(KoDomNode().getValue(false).isNull());
}

TEST_F(KoxmlTest, CreateXmlWholeDocumentWithAndWithoutDeclarationAndOneNode) {
  KoDom dom;
  ASSERT_TRUE(dom.startNewDocument("r"));
  KoDomNode a = dom.getRoot().addChild("a");
  a.setAttributeValue("k", "1");
  a.setValue("t");
  dom.getRoot().addChild("b");
  // The first argument controls the declaration, and a null node selects the whole document, which
  // ends in a line feed. A single node is written without one.
  EXPECT_EQ(dom.createXML(true, KoDomNode()).str(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r><a k=\"1\">t</a><b/></r>\n");
  EXPECT_EQ(dom.createXML(false, KoDomNode()).str(), "<r><a k=\"1\">t</a><b/></r>\n");
  EXPECT_EQ(dom.createXML(false, a).str(), "<a k=\"1\">t</a>");

  KoDom other;
  ASSERT_TRUE(other.startNewDocument("x"));
  // A node can be written only through the document it belongs to; a foreign node gives null, as
  // does a KoDom that holds no document.
  EXPECT_TRUE(other.createXML(false, a).isNull());
  EXPECT_TRUE(KoDom().createXML(true, KoDomNode()).isNull());
}

// The source document is destroyed at the end of the inner block, before anything is written, so
// the copy must own its names, text and namespaces.
TEST_F(KoxmlTest, ImportKeepsNamespaceDeclarationsAndOutlivesItsSource) {
  KoDom dom;
  ASSERT_TRUE(dom.startNewDocument("korvanedocument"));
  KoDomNode resource = dom.getRoot().addChild("FILE");
  resource.setAttributeValue("id", "r1");
  {
    KoDom source;
    ASSERT_TRUE(
        source.loadXML("<src xmlns=\"urn:d\" xmlns:p=\"urn:p\"><p:item p:k=\"1\"><inner>t</inner></p:item></src>"));
    KoDomNode item = source.getRoot().getFirstChild(false);
    // Written alone, a node carries the declarations made above it.
    KobString alone = source.createXML(false, item);
    EXPECT_NE(alone.find("xmlns:p=\"urn:p\""), -1) << alone.c_str();
    EXPECT_NE(alone.find("xmlns=\"urn:d\""), -1) << alone.c_str();

    // The import yields a detached copy, which joins the tree only through addChild.
    KoDomNode copy = dom.importNode(item);
    ASSERT_FALSE(copy.null()) << dom.getErrorMessage().c_str();
    ASSERT_FALSE(resource.addChild(copy).null());
    dom.importNode(item);  // never attached: freed with the document
  }
  KobString text = dom.createXML(true, KoDomNode());
  KoDom back;
  ASSERT_TRUE(back.loadXML(text)) << back.getErrorMessage().c_str();
  // Goes from the root to FILE to the imported item.
  KoDomNode item = back.getRoot().getFirstChild(false).getFirstChild(false);
  EXPECT_EQ(item.getName().str(), "p:item");
  EXPECT_EQ(item.getAttributeValue("p:k").str(), "1");
  // Namespace declarations can be read like attributes, under their full name.
  EXPECT_EQ(item.getAttributeValue("xmlns:p").str(), "urn:p");
  EXPECT_EQ(item.getFirstChild(false).getName().str(), "inner");
  EXPECT_EQ(item.getValue(true).str(), "t");
  // The resource content as the reader takes it: re-parses with its namespaces.
  KoDom content;
  // The unprefixed inner element belongs to the default namespace declared on src, so that
  // declaration has to travel with the item for its text to parse alone with the same meaning.
  ASSERT_TRUE(content.loadXML(back.createXML(false, item)));
  EXPECT_EQ(content.getRoot().getAttributeValue("xmlns").str(), "urn:d");
}

TEST_F(KoxmlTest, RemovedChildStaysValidAndCanBeAddedAgain) {
  KoDom dom;
  ASSERT_TRUE(dom.loadXML("<r><page n=\"1\"/><keep/><page n=\"2\"/></r>"));
  KoDomNode r = dom.getRoot();
  std::vector<KoDomNode> pages;
  for (KoDomNode n = r.getFirstChild(false); !n.null();) {
    // The next sibling is fetched first, because a removed node no longer has its place among the
    // siblings.
    KoDomNode next = n.getNextSibling(false);
    if (n.getName() == "page") {
      ASSERT_TRUE(r.removeChild(n));
      // The handle stays usable after removal. pages[0] is then n=1 and pages[1] is n=2.
      pages.push_back(n);
    }
    n = next;
  }
  EXPECT_EQ(dom.createXML(false, KoDomNode()).str(), "<r><keep/></r>\n");
  EXPECT_FALSE(r.removeChild(pages[0]));  // no longer a child
  // Attaches the second page under keep, the only child left; a null result would mean the add was
  // refused.
  ASSERT_FALSE(r.getFirstChild(false).addChild(pages[1]).null());
  EXPECT_EQ(dom.createXML(false, KoDomNode()).str(), "<r><keep><page n=\"2\"/></keep></r>\n");
  // pages[0] is never re-attached: freed with the document.
  EXPECT_TRUE(r.getFirstChild(false).addChild(r).null());  // not below itself
}

TEST_F(KoxmlTest, DeclaredLegacyEncodingsAreReadAndWrittenAsUtf8) {
  struct Case {
    std::string encoding, byte, utf8;
  };
  // Byte E9 is U+00E9 in the first encoding, and 80 is U+20AC in the second. ISO-8859-1 would make
  // 80 a control character, so the second case fails if the declared encoding is ignored.
  for (const Case& c : {Case{"ISO-8859-1", "\xE9", "\xC3\xA9"}, Case{"windows-1252", "\x80", "\xE2\x82\xAC"}}) {
    KoDom dom;
    std::string in =
        "<?xml version=\"1.0\" encoding=\"" + c.encoding + "\"?><a v=\"" + c.byte + "\">x" + c.byte + "</a>";
    ASSERT_TRUE(dom.loadXML(KobString(in))) << c.encoding << ": " << dom.getErrorMessage().c_str();
    EXPECT_EQ(dom.getRoot().getValue(false).str(), "x" + c.utf8);
    EXPECT_EQ(dom.getRoot().getAttributeValue("v").str(), c.utf8);
    // The output declares UTF-8 whatever the input declared, and must not repeat the old encoding
    // name over converted bytes.
    EXPECT_EQ(dom.createXML(true, KoDomNode()).str(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a v=\"" + c.utf8 + "\">x" + c.utf8 + "</a>\n");
    EXPECT_EQ(dom.createXML(false, dom.getRoot()).str(), "<a v=\"" + c.utf8 + "\">x" + c.utf8 + "</a>");
  }
}

// The loader callback carries no user data, so the counter and the previous loader are kept in
// globals.
int gEntityLoads = 0;
xmlExternalEntityLoader gDefaultLoader = nullptr;
// Counts a request and passes it on, so that loading behaves as it would without the counter.
xmlParserInputPtr countingLoader(const char* url, const char* id, xmlParserCtxtPtr ctxt) {
  ++gEntityLoads;
  return gDefaultLoader(url, id, ctxt);
}

TEST_F(KoxmlTest, HostileDocumentsAreRefusedOrLeftUnexpandedAndReadNothing) {
  std::string secret = file("secret.txt");
  // The temporary stream is closed at the end of the statement, so the marker is on disk before
  // any document is parsed.
  std::ofstream(secret) << "TOP-SECRET-MARKER";
  std::string url = "file://" + secret;
  std::string lol = "<!ENTITY l0 \"lol\">";
  // Each entity refers ten times to the one before it: l1 stands for 10 copies of "lol", l2 for
  // 100, and l9 for a billion, about 3 GB if expanded.
  for (int i = 1; i <= 9; ++i) {
    lol += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) lol += "&l" + std::to_string(i - 1) + ";";
    lol += "\">";
  }
  const std::vector<std::string> docs = {
      "<!DOCTYPE r [" + lol + "]><r a=\"&l9;\">&l9;</r>",
      "<!DOCTYPE r [" + lol + "]><r>&l9;</r>",
      "<!DOCTYPE r [<!ENTITY x SYSTEM \"" + url + "\">]><r a=\"1\">&x;</r>",
      "<!DOCTYPE r SYSTEM \"" + url + "\"><r/>",
      "<!DOCTYPE r [<!ENTITY % p SYSTEM \"" + url + "\"> %p;]><r/>",
      "<!DOCTYPE r PUBLIC \"-//x//y\" \"http://127.0.0.1:9/x.dtd\"><r/>",
  };
  // The default loader must be saved before the counting one is installed, since the latter calls
  // through this pointer.
  gDefaultLoader = xmlGetExternalEntityLoader();
  xmlSetExternalEntityLoader(countingLoader);
  for (const auto& d : docs) {
    KoDom dom;
    // Either outcome passes: a refusal whose message starts with a line number, or a loaded tree
    // that stays small and lacks the marker.
    if (!dom.loadXML(KobString(d))) {
      EXPECT_EQ(dom.getErrorMessage().find("line "), 0) << dom.getErrorMessage().c_str();
      continue;
    }
    KobString all = dom.getRoot().getValue(true);
    EXPECT_LT(all.length(), 100u) << d;
    EXPECT_EQ(all.find("TOP-SECRET"), -1);
    KobString text = dom.createXML(true, KoDomNode());
    EXPECT_LT(text.length(), 4000u);
    EXPECT_EQ(text.find("TOP-SECRET"), -1);
  }
  // The loader is process-wide, so it is restored before later tests parse. The count covers
  // refused documents as well.
  xmlSetExternalEntityLoader(gDefaultLoader);
  EXPECT_EQ(gEntityLoads, 0);
}

TEST_F(KoxmlTest, ParseErrorNamesItsLineAndKeepsThePreviousDocument) {
  KoDom dom;
  ASSERT_TRUE(dom.loadXML("<old/>"));
  EXPECT_FALSE(dom.loadXML("<a>\n<b>\n</a>"));
  EXPECT_EQ(dom.getErrorMessage().find("line 3: "), 0) << dom.getErrorMessage().c_str();
  EXPECT_EQ(dom.getRoot().getName().str(), "old");
  EXPECT_FALSE(dom.loadXML(""));
  EXPECT_EQ(dom.getErrorMessage().find("line "), 0) << dom.getErrorMessage().c_str();
  // The directory does not exist, so the write fails and the message has to name the path.
  EXPECT_FALSE(dom.createFile(KobString(dir_ + "/missing/x.xml"), 1, KoDomNode()));
  EXPECT_NE(dom.getErrorMessage().find("missing/x.xml"), -1);
}

TEST_F(KoxmlTest, ElementOnlyNavigationSkipsTextCommentsAndInstructions) {
  KoDom dom;
  ASSERT_TRUE(dom.loadXML("<r>x<!--c--><a>y<b>z</b></a>w<?pi d?><![CDATA[<q>]]><c/></r>"));
  KoDomNode r = dom.getRoot();
  KoDomNode a = r.getFirstChild(false);
  EXPECT_EQ(a.getName().str(), "a");
  EXPECT_EQ(a.getNextSibling(false).getName().str(), "c");
  EXPECT_TRUE(a.getNextSibling(false).getNextSibling(false).null());
  std::vector<std::string> any;
  // Passing true visits each kind of node. Nodes without a name of their own report a fixed one
  // starting with #, while an instruction reports its target.
  for (KoDomNode n = r.getFirstChild(true); !n.null(); n = n.getNextSibling(true)) any.push_back(n.getName().str());
  EXPECT_EQ(any, (std::vector<std::string>{"#text", "#comment", "a", "#text", "pi", "#cdata-section", "c"}));
  // Text and CDATA count towards the value, comments and instructions do not. The shallow value
  // skips a; the deep one adds its "y" and "z" in document order.
  EXPECT_EQ(r.getValue(false).str(), "xw<q>");
  EXPECT_EQ(r.getValue(true).str(), "xyzw<q>");
}

TEST_F(KoxmlTest, NamesXmlCannotCarryAreRefusedAndBadCharactersReplaced) {
  KoDom dom;
  EXPECT_FALSE(dom.startNewDocument("1x"));
  ASSERT_TRUE(dom.startNewDocument("r"));
  KoDomNode r = dom.getRoot();
  // Written unchecked, this name would turn into an element a with an attribute b, so it is
  // refused and not escaped.
  EXPECT_TRUE(r.addChild("a b=\"1\"").null());
  EXPECT_TRUE(r.addChild("").null());
  EXPECT_FALSE(r.setAttributeValue("x y", "1"));
  EXPECT_NE(dom.getErrorMessage().find("x y"), -1);
  // NUL, a control character and a stray byte cannot appear in XML 1.0.
  KobString bad(
      std::string_view("a\0b\x01"
                       "c\xFF",
                       6));
  // The explicit length of 6 keeps the NUL inside the view. The literal is split because a hex
  // escape would otherwise take the following c as another digit.
  ASSERT_TRUE(r.setValue(bad));
  ASSERT_TRUE(r.setAttributeValue("v", bad));
  const std::string fixed =
      "a\xEF\xBF\xBD"
      "b\xEF\xBF\xBD"
      "c\xEF\xBF\xBD";
  // Parsing the written text again shows that the replacements are in the output itself: three bad
  // bytes give three U+FFFD, and a, b and c stay.
  KoDom back;
  ASSERT_TRUE(back.loadXML(dom.createXML(true, KoDomNode()))) << back.getErrorMessage().c_str();
  EXPECT_EQ(back.getRoot().getValue(false).str(), fixed);
  EXPECT_EQ(back.getRoot().getAttributeValue("v").str(), fixed);
}

}  // namespace
