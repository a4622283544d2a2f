// koxml's text writer and its escaping: references for each place, characters XML cannot
// carry, the element rules, and documents that read back exactly.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include <koxml.h>

namespace {

const std::string kR = "\xEF\xBF\xBD";  // U+FFFD

// Starts from an empty, non-null text. EXPECT is used because an ASSERT cannot return from a
// function that has a result.
std::string escaped(std::string_view text, KoXmlPlace place) {
  KobString out("");
  EXPECT_TRUE(appendXmlEscaped(out, text, place));
  return out.str();
}

// Runs each text through all three places. In single quotes a ">" is escaped only after "]]", so
// "]]>]>" becomes "]]&gt;]>": the second one follows a single bracket.
TEST(XmlEscape, MarkupCharactersBecomeReferencesForTheirPlace) {
  struct Case {
    std::string_view text;
    std::string attribute;
    // Both quote characters, tab and line feed may stand raw here, as nothing in element text ends
    // at a quote or turns them into blanks.
    std::string element;
    std::string singleQuoted;  // only & ' < (and ">" after "]]")
  };
  const Case cases[] = {
      {"plain text", "plain text", "plain text", "plain text"},
      {"<&'\">", "&lt;&amp;&apos;&quot;&gt;", "&lt;&amp;'\"&gt;", "&lt;&amp;&apos;\">"},
      // Escaped again: a text is never taken for markup.
      {"&amp;", "&amp;amp;", "&amp;amp;", "&amp;amp;"},
      // A parser turns raw TAB/LF/CR into blanks in attributes and CR into LF in text.
      {"a\tb\nc\rd", "a&#9;b&#10;c&#13;d", "a\tb\nc&#13;d", "a&#9;b&#10;c&#13;d"},
      {"]]>]>", "]]&gt;]&gt;", "]]&gt;]&gt;", "]]&gt;]>"},
      {"&&<<", "&amp;&amp;&lt;&lt;", "&amp;&amp;&lt;&lt;", "&amp;&amp;&lt;&lt;"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escaped(c.text, KoXmlPlace::Attribute), c.attribute) << c.text;
    EXPECT_EQ(escaped(c.text, KoXmlPlace::Text), c.element) << c.text;
    EXPECT_EQ(escaped(c.text, KoXmlPlace::SingleQuoted), c.singleQuoted) << c.text;
  }
}

// The number of replacements follows the bytes. A complete but forbidden character gives one, and
// so does a sequence cut short; bytes that can form no valid sequence give one each, so a
// surrogate's three bytes give three.
TEST(XmlEscape, WhatXmlCannotCarryBecomesTheReplacementCharacter) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Texts with a NUL need an explicit length, or the string would end there.
  const Case cases[] = {
      {std::string("a\0b", 3), "a" + kR + "b"},
      {"\x01\x1F\x7F", kR + kR + "\x7F"},
      {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},  // kept
      {"x\xC3", "x" + kR},                                                                   // cut short at the end
      {"\xC0\x80", kR + kR},                                                                 // overlong
      {"\xED\xA0\x80<", kR + kR + kR + "&lt;"},                                              // surrogate
      {"\xEF\xBF\xBE\xEF\xBF\xBF", kR + kR},                                                 // U+FFFE, U+FFFF
      {"\xF4\x90\x80\x80", kR + kR + kR + kR},                                               // above U+10FFFF
      {"\xE2\x82<", kR + "&lt;"},  // a broken sequence does not swallow what follows
      {"\x80\xBF", kR + kR},       // stray continuation bytes
  };
  for (const Case& c : cases) {
    // One expected text serves all places, because the only markup character in these cases is
    // "<", which is escaped alike in each.
    EXPECT_EQ(escaped(c.text, KoXmlPlace::Attribute), c.expected);
    EXPECT_EQ(escaped(c.text, KoXmlPlace::Text), c.expected);
    EXPECT_EQ(escaped(c.text, KoXmlPlace::SingleQuoted), c.expected);
  }
}

// Only the appended part is escaped, so the "<a>" already held stays markup. Appending nothing
// still turns null into empty.
TEST(XmlEscape, AppendsToWhatTheTextHeldAndMakesANullTextEmpty) {
  KobString out("<a>");
  ASSERT_TRUE(appendXmlEscaped(out, "x&y", KoXmlPlace::Text));
  EXPECT_EQ(out, "<a>x&amp;y");
  KobString none;
  ASSERT_TRUE(appendXmlEscaped(none, "", KoXmlPlace::Text));
  EXPECT_FALSE(none.isNull());
}

// Each case writes into an empty text; a step that would break the document fails the
// writer, and every step after it is a no-op.
TEST(XmlWriter, WritesElementsAndRefusesStepsThatWouldBreakTheDocument) {
  struct Case {
    const char* what;
    // The lambdas capture nothing, so they convert to a plain function pointer.
    void (*write)(KoXmlWriter&);
    // Compared for failing cases too: what was written before the refused step stays in the text.
    std::string expected;
    bool ok;
  };
  const Case cases[] = {
      {"empty element",
       [](KoXmlWriter& w) {
         // The start tag stays open until the next step decides it: content closes it with ">", an
         // immediate end with "/>".
         w.start("a");
         w.end();
       },
       "<a/>", true},
      {"nested, content closes the start tag",
       [](KoXmlWriter& w) {
         w.start("a");
         w.attr("id", KobString("1"));
         w.start("b");
         w.end();
         w.textElement("c", KobString("x<y"));
         w.end();
       },
       "<a id=\"1\"><b/><c>x&lt;y</c></a>", true},
      {"null attribute left out, empty one kept",
       [](KoXmlWriter& w) {
         w.start("a");
         // Null and empty stay distinct in the output, so a reader can tell a missing attribute
         // from an empty one.
         w.attr("n", KobString());
         w.attr("e", KobString(""));
         w.end();
       },
       "<a e=\"\"/>", true},
      {"int attributes",
       [](KoXmlWriter& w) {
         w.start("a");
         w.attr("z", 0);
         w.attr("p", 42);
         // The smallest int has no positive counterpart, so formatting it by negation would
         // overflow.
         w.attr("lo", INT_MIN);
         w.attr("hi", INT_MAX);
         w.end();
       },
       "<a z=\"0\" p=\"42\" lo=\"-2147483648\" hi=\"2147483647\"/>", true},
      {"attribute and text escaping",
       [](KoXmlWriter& w) {
         w.start("a");
         // The same quotes and tab are references in the attribute but raw in the text below; only
         // CR needs one there.
         w.attr("v", KobString("'\"\t"));
         w.text(KobString("'\"\t\r"));
         w.end();
       },
       "<a v=\"&apos;&quot;&#9;\">'\"\t&#13;</a>", true},
      {"empty text keeps the element empty", [](KoXmlWriter& w) { w.textElement("a", KobString("")); }, "<a/>", true},
      {"markup closes the start tag and stands as written",
       [](KoXmlWriter& w) {
         // Markup is copied unchanged, so its single quotes remain, while the open r tag is still
         // closed before it.
         w.start("r");
         w.markup("<x y='1'/>");
         w.end();
       },
       "<r><x y='1'/></r>", true},
      {"escaped pieces inside markup",
       [](KoXmlWriter& w) {
         // Markup may be written with no element open, and a value can be put together from
         // several calls. The caller picks the place that fits the quotes it wrote.
         w.markup("<p v='");
         w.escaped("it's > <", KoXmlPlace::SingleQuoted);
         w.markup("'/>");
       },
       "<p v='it&apos;s > &lt;'/>", true},
      {"more ends than starts",
       [](KoXmlWriter& w) {
         w.start("a");
         w.end();
         // No element is open any more, so this end fails the writer and the b after it leaves no
         // trace.
         w.end();
         w.start("b");
       },
       "<a/>", false},
      {"attribute after content",
       [](KoXmlWriter& w) {
         w.start("a");
         w.text(KobString("x"));
         // The text has already closed the start tag, so the attribute has no place to go. The end
         // that follows is ignored too, which leaves "<a>x".
         w.attr("v", KobString("1"));
         w.end();
       },
       "<a>x", false},
      {"attribute outside any element",
       [](KoXmlWriter& w) {
         // No start tag is open, so the writer fails at its first step and the markup after it is
         // dropped.
         w.attr("v", 1);
         w.markup("<b/>");
       },
       "", false},
  };
  for (const Case& c : cases) {
    // The writer appends straight into this text, so the text must outlive it and can be read
    // while the writer still exists.
    KobString out("");
    KoXmlWriter writer(out);
    c.write(writer);
    EXPECT_EQ(writer.ok(), c.ok) << c.what;
    EXPECT_EQ(out.str(), c.expected) << c.what;
  }
}

TEST(XmlWriter, TakeBackLeavesTheTextAsItWas) {
  KobString held("<list>");
  KobString none;
  // Runs once over a text with content and once over a null one, which must become null again and
  // not empty.
  for (KobString* out : {&held, &none}) {
    const KobString before = *out;
    KoXmlWriter writer(*out);
    writer.start("a");
    writer.text(KobString("x"));
    writer.end();
    writer.takeBack();
    EXPECT_EQ(out->str(), before.str());
    EXPECT_EQ(out->isNull(), before.isNull());
  }
}

// Values that an escaping writer tends to damage, in text and attributes, read back by
// the parser exactly (bad characters as U+FFFD).
TEST(XmlWriter, DocumentsReadBackExactly) {
  // Pairs of the value written and the value expected back. They differ only in the last pair,
  // where NUL, 01 and the cut sequence E2 82 each become one U+FFFD.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"& < > ' \"", "& < > ' \""},
      {"\t", "\t"},
      {"\n", "\n"},
      {"\r", "\r"},
      {"\r\n", "\r\n"},
      {" ", " "},
      {"a\rb\nc\td", "a\rb\nc\td"},
      {"]]>", "]]>"},
      {"&amp; &#13;", "&amp; &#13;"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {std::string("a\0\x01\xE2\x82<", 6), "a" + kR + kR + kR + "<"},
  };
  KobString out("");
  KoXmlWriter writer(out);
  writer.declaration();
  writer.start("root");
  for (const auto& [value, expected] : values) {
    writer.start("v");
    // The attribute has to come before the text, since the text closes the start tag.
    writer.attr("a", KobString(value));
    writer.text(KobString(value));
    writer.end();
  }
  // Closes root; without it the document would be incomplete and fail to parse.
  writer.end();
  ASSERT_TRUE(writer.ok());

  KoDom dom;
  ASSERT_TRUE(dom.loadXML(out)) << dom.getErrorMessage().str() << "\n" << out.str();
  size_t i = 0;
  for (KoDomNode v = dom.getRoot().getFirstChild(false); !v.null(); v = v.getNextSibling(false), ++i) {
    // Stops before an extra element would index past the list; the count after the loop catches
    // missing ones.
    ASSERT_LT(i, values.size());
    EXPECT_EQ(v.getAttributeValue("a").str(), values[i].second) << i;
    EXPECT_EQ(v.getValue(false).str(), values[i].second) << i;
  }
  EXPECT_EQ(i, values.size());
}

// The tree and the writer replace what XML cannot carry by the same rule.
TEST(XmlWriter, TreeValuesFollowTheSameCharacterRule) {
  // The six bytes are x, the cut sequence E2 82, "<", C0 and 01, so three replacements are
  // expected: one for the cut sequence and one for each of the last two bytes.
  const std::string bad("x\xE2\x82<\xC0\x01", 6);
  KoDom dom;
  ASSERT_TRUE(dom.startNewDocument("r"));
  ASSERT_TRUE(dom.getRoot().setValue(KobString(bad)));
  // The tree already returns the replaced text before anything is written, so setValue applies the
  // rule itself. It keeps "<" raw, where the writer's result has a reference.
  EXPECT_EQ(dom.getRoot().getValue(false).str(), "x" + kR + "<" + kR + kR);
  EXPECT_EQ(escaped(bad, KoXmlPlace::Text), "x" + kR + "&lt;" + kR + kR);
}

}  // namespace
