// Strings, variants, dates, attribute lists, paths, UUIDs and the assertion call.
#include <kocore.h>
#include <kocore/testing.h>

#include <gtest/gtest.h>

#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "scoped_env.h"

namespace {

// Checks kocore calls mostly through tables: a row holds an input and its exact expected result,
// and the loop around it names the input when a check fails. Comparison results pass through this
// helper first, so only their sign is pinned, not their size. Conversion, parse and date tests
// also check what a refused input leaves behind in flags and output values. Time zone, assertion
// hook and trace hook are state shared by the whole process: the first two are put back after use,
// while the trace hook ends up empty.
int sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

// ---------------------------------------------------------------- KobString compare

TEST(KobStringCompare, OptionTable) {
  // With option true the bytes are compared as they are; with false, ASCII letters are folded
  // first. The expected value is the sign of a compared with b.
  struct Case {
    std::optional<std::string> a;  // nullopt: a null string
    std::string b;
    bool option;
    int expected;
  };
  // The '[' rows tell the two modes apart: '[' is 0x5B, above 'A' (0x41) as a byte but below 'a'
  // (0x61) once 'A' is folded, so the sign flips from 1 to -1. In the row with two UTF-8 letters
  // the second bytes 0xA9 and 0x89 decide, and folding must not make them equal.
  const Case cases[] = {
      {"abc", "abc", true, 0},
      {"abc", "ABC", true, 1},  // 'a' > 'A' as bytes
      {"abc", "ABC", false, 0},
      {"kill", "KILL", false, 0},
      {"HTTP://x", "http://x", false, 0},
      {"a", "b", true, -1},
      {"ab", "a", false, 1},
      {"", "a", false, -1},
      // Folding goes to lower case: '[' sits between 'Z' and 'a'.
      {"[", "A", true, 1},
      {"[", "A", false, -1},
      // Bytes >= 0x80 compare unsigned and are never folded.
      {"\xC3\xA9", "\xC3\x89", false, 1},
      {"\x80", "a", true, 1},
      {"\x80", "a", false, 1},
      // Null equals "" under both options.
      {std::nullopt, "", true, 0},
      {std::nullopt, "", false, 0},
      {std::nullopt, "a", false, -1},
  };
  for (const Case& c : cases) {
    // A missing value has to become a default-constructed string, since building from an empty
    // std::string would give an empty text and not a null one.
    const KobString a = c.a ? KobString(*c.a) : KobString();
    EXPECT_EQ(sign(a.compare(c.b, c.option)), c.expected)
        << "'" << a.c_str() << "' vs '" << c.b << "' option " << c.option;
    // Swapping the operands must flip the sign, which fails if only one side is folded or if null
    // is handled on the left side alone.
    EXPECT_EQ(sign(KobString(c.b).compare(a, c.option)), -c.expected) << "reversed: '" << c.b << "'";
  }
}

// Comparison treats null and empty as the same text, so isNull() is the one call here that tells
// them apart; isEmpty() is true for both.
TEST(KobStringCompare, NullStaysDistinctFromEmpty) {
  KobString null;
  KobString empty("");
  EXPECT_TRUE(null == empty);
  // Neither sorts before the other, which agrees with operator== and makes them the same key in an
  // ordered container.
  EXPECT_FALSE(null < empty || empty < null);
  EXPECT_TRUE(null.isNull());
  EXPECT_FALSE(empty.isNull());
  EXPECT_TRUE(null.isEmpty() && empty.isEmpty());
  EXPECT_TRUE(KobString(static_cast<const char*>(nullptr)).isNull());
  EXPECT_STREQ(null.c_str(), "");
  // This comes after the checks above because it changes the state: even an empty append ends the
  // null state, and setNull() below brings it back for the other string.
  null.append("");
  EXPECT_FALSE(null.isNull()) << "appending makes a text, even an empty one";
  empty.setNull();
  EXPECT_TRUE(empty.isNull());
}

// The flag means the same as in compare(): true matches bytes exactly, false ignores ASCII case.
TEST(KobStringCompare, StartsAndEndsWith) {
  EXPECT_TRUE(KobString("<?XML version").startsWith("<?xml", false));
  EXPECT_FALSE(KobString("<?XML version").startsWith("<?xml", true));
  EXPECT_TRUE(KobString("__WFS_x").startsWith("__WFS_", true));
  EXPECT_FALSE(KobString("__wfs_x").startsWith("__WFS_", true));
  EXPECT_TRUE(KobString("run.WFS").endsWith(".wfs", false));
  EXPECT_FALSE(KobString("run.WFS").endsWith(".wfs", true));
  // A prefix or suffix longer than the text must give false without reading beyond the text.
  EXPECT_FALSE(KobString("wp").startsWith("wpx", false));
  EXPECT_FALSE(KobString("wp").endsWith("xwp", false));
  // A null text counts as empty here too, and an empty text starts with an empty prefix.
  EXPECT_TRUE(KobString().startsWith("", true));
}

// ---------------------------------------------------------------- conversions

TEST(KobStringConvert, StrictIntegers) {
  // A refused text gives the value 0 together with a false flag, so only the flag tells "abc" from
  // "-0".
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  };
  // Blanks around the number are accepted, as is one sign directly before the digits; anything
  // else left over refuses the whole text. The range is that of int: 2147483647 passes and
  // 2147483648 is refused, not clamped.
  const Case ints[] = {
      {" 250 ", true, 250},
      {"\t42\r\n", true, 42},
      {"-1", true, -1},
      {"+7", true, 7},
      {"-0", true, 0},
      {"abc", false, 0},
      {"", false, 0},
      {"   ", false, 0},
      {"12abc", false, 0},
      {"1 2", false, 0},
      {"1e3", false, 0},
      {"1.05", false, 0},
      {"0x10", false, 0},
      {"- 5", false, 0},
      {"+-5", false, 0},
      {"2147483647", true, INT_MAX},
      {"2147483648", false, 0},
      {"-2147483648", true, INT_MIN},
      {"-2147483649", false, 0},
      {"99999999999999999999999", false, 0},
  };
  for (const Case& c : ints) {
    // The flag starts as the opposite of what is expected, so a call that forgets to write it
    // fails the check below.
    bool ok = !c.ok;
    EXPECT_EQ(KobString(c.text).toInt(&ok), c.value) << "'" << c.text << "'";
    EXPECT_EQ(ok, c.ok) << "'" << c.text << "'";
  }
  // 18446744073709551616 is 2 to the power of 64 and would wrap to 0 in a 64-bit accumulator, so a
  // range check made only at the end would miss it.
  const Case int64s[] = {
      {"2147483648", true, 2147483648LL},
      {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, 0},
      {"-9223372036854775808", true, INT64_MIN},
      {"-9223372036854775809", false, 0},
      {"18446744073709551616", false, 0},
      {" -12 ", true, -12},
      {"0x10", false, 0},
  };
  for (const Case& c : int64s) {
    bool ok = !c.ok;
    EXPECT_EQ(KobString(c.text).toInt64(&ok), c.value) << "'" << c.text << "'";
    EXPECT_EQ(ok, c.ok) << "'" << c.text << "'";
  }
  bool ok = true;
  EXPECT_EQ(KobString().toInt(&ok), 0);
  EXPECT_FALSE(ok) << "null is not a number";
  EXPECT_EQ(KobString("5").toInt(nullptr), 5) << "the flag is optional";
}

TEST(KobStringConvert, StrictDouble) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  };
  // At least one digit is needed: "1." and "-.5" pass, "." and "-" do not. Hex, "inf" and "nan"
  // are refused although strtod reads them, and "1e400" is refused because it lies beyond the
  // range of double.
  const Case cases[] = {
      {" 250 ", true, 250}, {"1e3", true, 1000}, {"-.5", true, -0.5}, {"+2.5", true, 2.5}, {"1.", true, 1},
      {"abc", false, 0},    {"0x10", false, 0},  {"inf", false, 0},   {"-inf", false, 0},  {"nan", false, 0},
      {"1e400", false, 0},  {"+-1", false, 0},   {"1.5x", false, 0},  {".", false, 0},     {"", false, 0},
      {"1,5", false, 0},    {"-", false, 0},     {"1e", false, 0},
  };
  for (const Case& c : cases) {
    bool ok = !c.ok;
    // Exact comparison works because the expected values, such as 250, -0.5 and 2.5, have exact
    // binary forms.
    EXPECT_EQ(KobString(c.text).toDouble(&ok), c.value) << "'" << c.text << "'";
    EXPECT_EQ(ok, c.ok) << "'" << c.text << "'";
  }
  bool ok = false;
  // 1.05 has no exact binary form, so the result is bracketed instead. The bounds also show that
  // the fraction was not cut off, as that would give 1.0.
  const double v = KobString("1.05").toDouble(&ok);
  EXPECT_TRUE(ok);
  EXPECT_LT(v, 1.1);
  EXPECT_GT(v, 1.0);
}

TEST(KobStringConvert, AtoiLikeSaturates) {
  // These calls read the leading number and ignore what follows. They have no flag to report
  // failure: no number gives 0, and a number out of range is clamped to the nearest limit of the
  // result type.
  struct Case {
    const char* text;
    int64_t asInt;
    int64_t asInt64;
  };
  const Case cases[] = {
      {"42abc", 42, 42},
      {"  -17x", -17, -17},
      {"+5", 5, 5},
      {"- 5", 0, 0},
      {"abc", 0, 0},
      {"", 0, 0},
      {"2147483648", INT_MAX, 2147483648LL},
      {"-2147483649", INT_MIN, -2147483649LL},
      {"9223372036854775808", INT_MAX, INT64_MAX},
      {"-9223372036854775808", INT_MIN, INT64_MIN},
      // Ten times the limits wraps a 64-bit accumulator to 0 unless checked first.
      {"-92233720368547758080", INT_MIN, INT64_MIN},
      {"184467440737095516160", INT_MAX, INT64_MAX},
      {"99999999999999999999999999", INT_MAX, INT64_MAX},
  };
  for (const Case& c : cases) {
    // The same text can clamp in one call and not in the other: "2147483648" gives INT_MAX here
    // but its exact value from asInt64().
    EXPECT_EQ(KobString(c.text).asInt(), c.asInt) << "'" << c.text << "'";
    EXPECT_EQ(KobString(c.text).asInt64(), c.asInt64) << "'" << c.text << "'";
  }
  EXPECT_EQ(KobString().asInt(), 0);
}

TEST(KobStringConvert, AssignAndFormat) {
  KobString s;
  // INT64_MIN has no positive counterpart in 64 bits, so a formatter that negates first and then
  // prints the digits would overflow on it.
  s.assign(INT64_MIN);
  EXPECT_EQ(s, "-9223372036854775808");
  s.assign(-42);
  EXPECT_EQ(s, "-42");
  KobString t;
  // An empty view is still a text, so the result is empty but not null.
  t.assign(std::string_view(""));
  EXPECT_FALSE(t.isNull());

  // The two hyphens after x are the one from the format and the minus sign of the number.
  EXPECT_EQ(kobStringFormat("%s-%" PRId64 "-%d", "x", INT64_MIN, 7), "x--9223372036854775808-7");
  EXPECT_FALSE(kobStringFormat("%s", "").isNull());
  // 5000 letters plus the two angle brackets give the length of 5002 expected below.
  const std::string wide(5000, 'w');
  EXPECT_EQ(kobStringFormat("<%s>", wide.c_str()).length(), 5002u) << "no fixed buffer";
}

// ---------------------------------------------------------------- editing

TEST(KobStringEdit, ReplaceAllOrderAndCounts) {
  // XML escaping: '&' first, so the entities made next are not escaped again.
  KobString xml("a&b<c'd &lt;");
  // The count is 2 because the ampersand of the "&lt;" already in the text is escaped as well and
  // ends up as "&amp;lt;". Had '<' been replaced first, its new entity would have been escaped
  // here too.
  EXPECT_EQ(xml.replaceAll("&", "&amp;"), 2);
  EXPECT_EQ(xml.replaceAll("'", "&apos;"), 1);
  EXPECT_EQ(xml.replaceAll("<", "&lt;"), 1);
  EXPECT_EQ(xml, "a&amp;b&lt;c&apos;d &amp;lt;");

  // CR and LF are replaced one by one, so the pair after a turns into two spaces while the single
  // CR after b turns into one.
  KobString lines("a\r\nb\rc\n");
  EXPECT_EQ(lines.replaceAll("\r", " "), 2);
  EXPECT_EQ(lines.replaceAll("\n", " "), 2);
  EXPECT_EQ(lines, "a  b c ");

  struct Case {
    const char* text;
    const char* from;
    const char* to;
    int count;
    const char* result;
  };
  // Matches are taken from left to right without overlap. In "aaa" the first two letters become
  // "a" and the third is copied, giving "aa" with a count of 1; scanning that output again would
  // shrink it further.
  const Case cases[] = {
      {"aaaa", "aa", "b", 2, "bb"}, {"aaa", "aa", "a", 1, "aa"},  // the output is not scanned again
      {"aa", "a", "aa", 2, "aaaa"},                               // a replacement holding `from` ends
      {"abc", "", "x", 0, "abc"},                                 // an empty pattern replaces nothing
      {"abc", "z", "x", 0, "abc"},  {"abcabc", "abc", "", 2, ""},
  };
  for (const Case& c : cases) {
    KobString s(c.text);
    EXPECT_EQ(s.replaceAll(c.from, c.to), c.count) << c.text << " " << c.from;
    EXPECT_EQ(s, c.result) << c.text << " " << c.from;
  }
  // A null string has nothing to match, and the call must not turn it into an empty text.
  KobString null;
  EXPECT_EQ(null.replaceAll("a", "b"), 0);
  EXPECT_TRUE(null.isNull());
}

TEST(KobStringEdit, TrimFindAndCut) {
  // Only the ends are trimmed; the space between a and b stays.
  KobString s("  \t a b \r\n");
  s.trim();
  EXPECT_EQ(s, "a b");
  // A text of blanks alone shrinks to empty but does not become null, while a null string further
  // down stays null.
  KobString blanks("   ");
  blanks.trim();
  EXPECT_TRUE(blanks.isEmpty());
  EXPECT_FALSE(blanks.isNull());
  KobString other("\va\v");
  other.trim();
  EXPECT_EQ(other.length(), 3u) << "only space, tab, CR and LF are blanks";
  KobString null;
  null.trim();
  EXPECT_TRUE(null.isNull());

  const KobString t("abcb");
  EXPECT_EQ(t.find("b"), 1);
  // The search starts at offset 2, yet the result 3 is counted from the start of the text.
  EXPECT_EQ(t.find("b", 2), 3);
  EXPECT_EQ(t.find("cb"), 2);
  EXPECT_EQ(t.find("z"), -1);
  // A start beyond the end means "not found" and is no error; substr(10) below likewise gives an
  // empty text.
  EXPECT_EQ(t.find("b", 10), -1);
  EXPECT_EQ(t.rfind('b'), 3);
  EXPECT_EQ(t.rfind('z'), -1);
  EXPECT_EQ(KobString().find("a"), -1);
  EXPECT_EQ(t.substr(1, 2), "bc");
  EXPECT_EQ(t.substr(2), "cb");
  EXPECT_TRUE(t.substr(10).isEmpty());
  EXPECT_EQ(t.left(2), "ab");
  EXPECT_EQ(t.left(99), "abcb");
  KobString cut("abcd");
  cut.cutRight(1);
  EXPECT_EQ(cut, "abc");
  // Cutting more characters than are left empties the string, so callers need not check the length
  // first.
  cut.cutRight(10);
  EXPECT_TRUE(cut.isEmpty());
}

TEST(KobStringEdit, BinarySafeAndUtf8Length) {
  // The length 5 is passed because a plain C string would end at the zero byte. The literal is
  // split after \x07 since the b that follows would otherwise be read as another hex digit.
  const KobString event(
      std::string_view("a\x07"
                       "b\0c",
                       5));
  EXPECT_EQ(event.length(), 5u);
  EXPECT_EQ(event.find(std::string_view("\0", 1)), 3);
  // The three characters take 2, 3 and 1 bytes, hence length() 6 and charLength() 3.
  const KobString utf8(
      "\xC3\xA9\xE2\x82\xAC"
      "x");  // e-acute, euro sign, x
  EXPECT_EQ(utf8.length(), 6u);
  EXPECT_EQ(utf8.charLength(), 3u);

  KobString built;
  built += "a";
  built += KobString("b");
  built += 'c';
  // Adding a null pointer leaves the text as it is, so the result below is still "abc".
  built += static_cast<const char*>(nullptr);
  EXPECT_EQ(built, "abc");
  EXPECT_EQ(built + "d" + std::string_view("e") + KobString("f"), "abcdef");
  // As with append(), joining a null string with an empty text gives an empty text, not null.
  EXPECT_FALSE((KobString() + "").isNull());
}

// ---------------------------------------------------------------- KobDatavar

TEST(KobDatavar, AssignAndBool) {
  // A fresh variant is null and reads as false.
  KobDatavar d;
  EXPECT_TRUE(d.isNull());
  EXPECT_FALSE(d.asBool());
  d.assign(true);
  EXPECT_EQ(d.asString(), "TRUE");
  d.assign(false);
  EXPECT_EQ(d.asString(), "FALSE");
  d.assign("x");  // a literal must not turn into TRUE
  EXPECT_EQ(d.asString(), "x");
  // An array decays to a pointer, and a pointer converts to bool by itself, so this form needs its
  // own check beside the literal.
  char buffer[] = "buf";
  d.assign(buffer);
  EXPECT_EQ(d.asString(), "buf");
  d.assign(std::string("std"));
  EXPECT_EQ(d.asString(), "std");
  // A null pointer makes the variant null, while the empty view below makes it an empty text.
  d.assign(static_cast<const char*>(nullptr));
  EXPECT_TRUE(d.isNull());
  d.assign(std::string_view(""));
  EXPECT_FALSE(d.isNull());

  // The accepted words are matched without regard to case.
  for (const char* yes : {"TRUE", "true", "True", "1", "YES", "yes", "Y", "y"}) {
    d.assign(yes);
    EXPECT_TRUE(d.asBool()) << yes;
  }
  // Everything else reads as false: there is no trimming, so " TRUE" fails, and neither other
  // numbers nor longer words such as "YESS" count.
  for (const char* no : {"FALSE", "0", "", "2", "YESS", " TRUE", "T", "on"}) {
    d.assign(no);
    EXPECT_FALSE(d.asBool()) << "'" << no << "'";
  }
}

// ---------------------------------------------------------------- KobParse

TEST(KobParse, AttributeTable) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The attributes are listed in the order of the text. An empty name marks a bare item, one
  // without '='.
  struct Case {
    const char* text;
    bool ok;
    Pairs attributes;
  };
  // Blanks, tabs and commas separate items, and repeated separators add nothing. The first '='
  // splits name from value, so "a=b=c" gives "b=c". Inside quotes a doubled quote stands for one:
  // in "a='it''" the last two quotes are read as such a pair, the value never closes and the parse
  // fails. "a = b" fails because its second item starts with '=' and has no name.
  const Case cases[] = {
      {"a=1 b=2,c=3", true, {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {" ,a=1 ,, \t b=2 ,", true, {{"a", "1"}, {"b", "2"}}},
      {"a='it''s' b=\"say \"\"hi\"\"\"", true, {{"a", "it's"}, {"b", "say \"hi\""}}},
      {"a=\"x y, z\" b='\"'", true, {{"a", "x y, z"}, {"b", "\""}}},
      {"a=''", true, {{"a", ""}}},
      {"token", true, {{"", "token"}}},
      {"a=1 bare 'quoted bare'", true, {{"a", "1"}, {"", "bare"}, {"", "quoted bare"}}},
      {"a=", true, {{"a", ""}}},
      {"a= b=2", true, {{"a", ""}, {"b", "2"}}},
      {"a=b=c", true, {{"a", "b=c"}}},
      {"KOLOG/LEVEL=2,VAULT/DEFAULT=main", true, {{"KOLOG/LEVEL", "2"}, {"VAULT/DEFAULT", "main"}}},
      {"", true, {}},
      {" , ,", true, {}},
      {"=x", false, {}},
      {"a=1 =x", false, {}},
      {"a = b", false, {}},
      {"a='abc", false, {}},
      {"a=\"abc'", false, {}},
      {"'abc", false, {}},
      {"a='it''", false, {}},
      {"a='x'y", false, {}},
  };
  for (const Case& c : cases) {
    KobParse parse;
    EXPECT_EQ(parse.parse(c.text, 0), c.ok) << c.text;
    // This has to stop the test on a mismatch, as the loop below reads items by index. Rows that
    // fail to parse list no attributes, so the count must be 0 for them even if earlier items were
    // fine.
    ASSERT_EQ(parse.getAttributeCount(), static_cast<int>(c.attributes.size())) << c.text;
    for (size_t i = 0; i < c.attributes.size(); ++i) {
      KobString name, value;
      ASSERT_TRUE(parse.getAttribute(static_cast<int>(i), name, value));
      EXPECT_EQ(name, c.attributes[i].first) << c.text << " #" << i;
      EXPECT_EQ(value, c.attributes[i].second) << c.text << " #" << i;
      // Comparing with "" would also accept null, so an empty value such as that of "a=" is
      // checked for null separately.
      EXPECT_FALSE(value.isNull()) << c.text << " #" << i;
    }
  }
}

TEST(KobParse, FailureAndRangeLeaveNothingBehind) {
  KobParse parse;
  ASSERT_TRUE(parse.parse("a=1 b=2"));
  // c=3 is complete before the open quote is met, so this covers both an item from the failing
  // text and the two from the successful parse before it.
  EXPECT_FALSE(parse.parse("c=3 d='open"));
  EXPECT_EQ(parse.getAttributeCount(), 0) << "a failed parse keeps neither old nor partial items";
  ASSERT_TRUE(parse.parse("a=1"));
  // The marker texts show that a refused index leaves both output strings untouched.
  KobString name("keep"), value("keep");
  EXPECT_FALSE(parse.getAttribute(1, name, value));
  EXPECT_FALSE(parse.getAttribute(-1, name, value));
  EXPECT_EQ(name, "keep");
  EXPECT_EQ(value, "keep");
}

// ---------------------------------------------------------------- KobDate

// Sets TZ for the test's lifetime.
class ScopedTimeZone {
 public:
  // The variable is set first and tzset() called after it, since tzset() is what makes the C
  // library read TZ again.
  explicit ScopedTimeZone(const char* zone) {
    tz_.emplace("TZ", zone);
    tzset();
  }
  ~ScopedTimeZone() {
    tz_.reset();  // TZ as it was, before the zone is read again
    tzset();
  }
  // A copy would restore TZ a second time, possibly while another zone is in use.
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  // Held as an optional so that the destructor can end it early. A plain member would be destroyed
  // only after the destructor body, so tzset() would still read the test's zone.
  std::optional<ScopedEnv> tz_;
};

TEST(KobDate, BothFormsRoundTripAsLocalTime) {
  for (const char* zone : {"UTC", "Europe/Berlin", "America/New_York"}) {
    ScopedTimeZone tz(zone);
    for (const char* text :
         {"2024-07-01 12:34:56.789", "2024-01-15 00:00:00.000", "2024-02-29 23:59:59.001", "1999-12-31 23:59:59.999"}) {
      KobDate d;
      ASSERT_TRUE(d.assign(KobString(text))) << zone << " " << text;
      EXPECT_EQ(d.asString(true), text) << zone;
      EXPECT_EQ(d.asString(true).length(), 23u);
      // The short form is the first 19 characters, up to the seconds; the long form adds a dot and
      // three digits, which makes 23.
      EXPECT_EQ(d.asString(false), std::string(text, 19)) << zone;
      KobDate again;
      ASSERT_TRUE(again.assign(d.asString(false)));
      // Parsing the short form loses just the milliseconds: for 12:34:56.789 the two values differ
      // by 789.
      EXPECT_EQ(again.msSinceEpoch, d.msSinceEpoch - d.millisecond()) << zone << " " << text;
    }
  }
}

TEST(KobDate, FieldsAndOffsets) {
  {
    // The inner block ends this zone, and so restores TZ, before the UTC zone below is set up.
    ScopedTimeZone tz("Europe/Berlin");  // summer time: UTC+2
    KobDate d;
    ASSERT_TRUE(d.assign(KobString("2024-07-01 12:00:00.250")));
    EXPECT_EQ(d.msSinceEpoch, 1719828000250LL);  // 2024-07-01 10:00:00.250 UTC
    EXPECT_EQ(d.year(), 2024);
    EXPECT_EQ(d.month(), 7);
    EXPECT_EQ(d.day(), 1);
    EXPECT_EQ(d.hour(), 12);
    EXPECT_EQ(d.minute(), 0);
    EXPECT_EQ(d.second(), 0);
    EXPECT_EQ(d.millisecond(), 250);
  }
  ScopedTimeZone tz("UTC");
  KobDate d;
  // A number is taken as seconds since 1970. The fraction 0.1234 is 123.4 ms, of which 123 is
  // kept.
  EXPECT_TRUE(d.assign(1719828000.1234));
  EXPECT_EQ(d.msSinceEpoch, 1719828000123LL);
  EXPECT_EQ(d.asString(true), "2024-07-01 10:00:00.123");
  // One millisecond before 1970 has to be split as second -1 plus 999 ms. Division that rounds
  // toward zero would give second 0 and a millisecond of -1.
  EXPECT_TRUE(d.assign(-0.001));
  EXPECT_EQ(d.asString(true), "1969-12-31 23:59:59.999") << "before 1970 the millisecond still counts up";
  EXPECT_EQ(d.millisecond(), 999);
  // The value 5 is a marker: not-a-number, infinity and a finite number too large for the 64-bit
  // millisecond count must all be refused without changing it.
  d.msSinceEpoch = 5;
  EXPECT_FALSE(d.assign(std::nan("")));
  EXPECT_FALSE(d.assign(HUGE_VAL));
  EXPECT_FALSE(d.assign(1e300));
  EXPECT_EQ(d.msSinceEpoch, 5);

  const KobDate now = KobDate::now();
  // std::time() counts whole seconds and so may lag by almost 1000 ms, hence the tolerance of five
  // seconds below.
  const int64_t system = static_cast<int64_t>(std::time(nullptr)) * 1000;
  EXPECT_LT(std::llabs(now.msSinceEpoch - system), 5000LL);
}

TEST(KobDate, RejectsOtherText) {
  ScopedTimeZone tz("UTC");
  // The fraction is either absent or exactly three digits after a dot. "2024-7-01 12:00:00 " and
  // "2024-01-01 +1:00:00" both have the right length of 19, so length alone does not decide: each
  // position has to hold the right kind of character. Days are checked against the month, and
  // second 60 is refused.
  for (const char* bad : {"", "2024-07-01", "2024-07-01T12:00:00", "2024-07-01 12:00:00.12", "2024-07-01 12:00:00.1234",
                          "2024-07-01 12:00:00,123", " 2024-07-01 12:00:00", "2024-7-01 12:00:00 ",
                          "2024-13-01 00:00:00", "2024-00-01 00:00:00", "2024-02-30 00:00:00", "2023-02-29 00:00:00",
                          "2024-04-31 00:00:00", "2024-01-01 24:00:00", "2024-01-01 00:60:00", "2024-01-01 00:00:60",
                          "2024-01-01 +1:00:00", "                       "}) {
    // Starting from 77 shows that a refused text leaves the date unchanged.
    KobDate d(77);
    EXPECT_FALSE(d.assign(KobString(bad))) << "'" << bad << "'";
    EXPECT_EQ(d.msSinceEpoch, 77) << "'" << bad << "'";
  }
  KobDate d;
  // A century year is a leap year only if it divides by 400, which holds for 2000 but not for
  // 1900.
  EXPECT_TRUE(d.assign(KobString("2000-02-29 00:00:00"))) << "2000 is a leap year";
  EXPECT_FALSE(d.assign(KobString("1900-02-29 00:00:00"))) << "1900 is not";
}

// ---------------------------------------------------------------- paths, UUID, subject

TEST(KobPath, ConcatAndParse) {
  struct Join {
    std::optional<std::string> folder;
    const char* name;
    const char* result;
  };
  // Slashes at the joint collapse to one, so "a//" and "/b" give "a/b". An empty or null folder
  // adds no slash and leaves the name as it is, including a leading slash of its own. A folder of
  // slashes alone counts as the root, and an empty name still gets the separator, giving "a/".
  const Join joins[] = {
      {"a", "b", "a/b"},
      {"a/", "b", "a/b"},
      {"a//", "/b", "a/b"},
      {"", "b", "b"},
      {std::nullopt, "/b", "/b"},
      {"/", "x", "/x"},
      {"//", "x", "/x"},
      {"/a/b", "c.wfs", "/a/b/c.wfs"},
      {"a", "", "a/"},
  };
  for (const Join& j : joins) {
    const KobString folder = j.folder ? KobString(*j.folder) : KobString();
    EXPECT_EQ(kobConcatPath(folder, j.name), j.result) << folder.c_str() << " + " << j.name;
  }
  struct Split {
    const char* path;
    const char* folder;
  };
  // The folder is what stands before the last slash. "/x" and "//x" keep a single slash for the
  // root, and a name without a slash gives an empty text, which the check after the loop wants to
  // be non-null.
  const Split splits[] = {
      {"a/b/c", "a/b"}, {"/x", "/"}, {"x", ""}, {"a/", "a"}, {"", ""}, {"//x", "/"}, {"/a/b", "/a"},
  };
  for (const Split& s : splits) EXPECT_EQ(kobParsePath(s.path), s.folder) << s.path;
  EXPECT_FALSE(kobParsePath("x").isNull());
}

TEST(KobPath, UuidShape) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const KobString id = kobGetUUID();
    // Stops the test on a wrong length, because fixed positions up to 35 are looked at below.
    ASSERT_EQ(id.length(), 36u);
    const std::string& s = id.str();
    for (size_t k = 0; k < s.size(); ++k) {
      // The hyphens split the 36 characters into groups of 8, 4, 4, 4 and 12; the rest must be
      // lower-case hex digits.
      if (k == 8 || k == 13 || k == 18 || k == 23)
        ASSERT_EQ(s[k], '-') << s;
      else
        ASSERT_TRUE((s[k] >= '0' && s[k] <= '9') || (s[k] >= 'a' && s[k] <= 'f')) << s;
    }
    ASSERT_EQ(s[14], '4') << "version 4: " << s;
    // The variant takes the top two bits of this digit, binary 10, which leaves 8, 9, a and b.
    ASSERT_NE(std::string("89ab").find(s[19]), std::string::npos) << "variant: " << s;
    seen.insert(s);
  }
  // The set drops duplicates, so a size of 1000 means that no two of the generated ids were equal.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(KobPath, NoSecuritySubject) {
  void* subject = kobSubjectAccess();
  EXPECT_EQ(subject, nullptr);
  // The null result is passed on purpose: callers may release what they got without testing it
  // first.
  kobSubjectRelease(subject);
}

// ---------------------------------------------------------------- assertion and trace hook

struct SeenAssertion {
  std::string text;
  std::string file;
  int line = 0;
  int calls = 0;
};
// The hook receives no context argument, so what it sees has to travel through a global, which the
// test resets before use.
SeenAssertion g_seen;

// Copies the texts, so nothing depends on how long the passed pointers stay valid. A null text is
// stored as "(null)" to keep it apart from an empty one.
void rememberAssertion(const char* text, const char* file, int line) {
  g_seen.text = text ? text : "(null)";
  g_seen.file = file ? file : "";
  g_seen.line = line;
  ++g_seen.calls;
}

TEST(KobAssert, ReturnsCountsAndCallsTheHook) {
  g_seen = {};
  const KobAssertHook before = kobSetAssertHook(&rememberAssertion);
  // The counter runs for the whole process, so the checks below compare with this starting value
  // and not with zero.
  const int count = kobAssertCount();
  // Set only after the failing assertion, this shows that the call returns to its caller and does
  // not end the program.
  bool reachedNextLine = false;
  kobAssertFailure("x != null", "kocore_test", 12);
  reachedNextLine = true;
  EXPECT_TRUE(reachedNextLine);
  EXPECT_EQ(kobAssertCount(), count + 1);
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_EQ(g_seen.text, "x != null");
  EXPECT_EQ(g_seen.file, "kocore_test");
  EXPECT_EQ(g_seen.line, 12);

  kobAssertFailure(nullptr, "multi_container", 325);
  EXPECT_EQ(kobAssertCount(), count + 2);
  EXPECT_EQ(g_seen.text, "(null)") << "a null text reaches the hook as null";

  EXPECT_EQ(kobSetAssertHook(before), &rememberAssertion) << "the setter hands back the previous hook";
  // With the earlier hook back in place the recorder stays at 2 calls, yet the counter still
  // rises: counting does not depend on which hook is installed.
  kobAssertFailure("unhooked", "kocore_test", 13);
  EXPECT_EQ(g_seen.calls, 2);
  EXPECT_EQ(kobAssertCount(), count + 3);
}

TEST(KobAssert, WatchObservesAndRestores) {
  // Clearing the hook first gives the watch a known previous value, which the last check of this
  // test expects to find again.
  const KobAssertHook before = kobSetAssertHook(nullptr);
  {
    KobAssertWatch watch;
    EXPECT_EQ(watch.raised(), 0);
    // There is no place to report before the first failure, so the file is null until then.
    EXPECT_EQ(watch.file(), nullptr);
    kobAssertFailure(nullptr, "multi_container", 325);
    EXPECT_EQ(watch.raised(), 1);
    EXPECT_STREQ(watch.file(), "multi_container");
    EXPECT_EQ(watch.line(), 325);
  }
  // This both checks what the watch left behind at the end of its block and reinstates the hook
  // from before the test.
  EXPECT_EQ(kobSetAssertHook(before), nullptr) << "the watch put the previous hook back";
}

// The order of the members matters: rememberTrace fills them by position, and text stands before
// line here although the hook receives them the other way round.
struct SeenTrace {
  int level = 0;
  std::string category, file, text;
  int line = 0;
  int calls = 0;
};
SeenTrace g_trace;

void rememberTrace(int level, const char* category, const char* file, int line, const char* text) {
  // The new value is built in full before it is assigned, so calls + 1 still reads the old count.
  g_trace = {level, category ? category : "", file ? file : "", text ? text : "", line, g_trace.calls + 1};
}

// Runs last in this file: it leaves the trace hook empty (records go to stderr).
TEST(KobAssert, RecordsGoThroughTheTraceHookOrToStderr) {
  g_trace = {};
  kobSetTraceHook(&rememberTrace);
  // A failed assertion also writes a trace record; the checks below pin its level, category and
  // place, but require only that its text contains the message.
  kobAssertFailure("state out of step", "kocore_test", 21);
  EXPECT_EQ(g_trace.calls, 1);
  EXPECT_EQ(g_trace.level, 5);
  EXPECT_EQ(g_trace.category, "KO.Platform");
  EXPECT_EQ(g_trace.file, "kocore_test");
  EXPECT_EQ(g_trace.line, 21);
  EXPECT_NE(g_trace.text.find("state out of step"), std::string::npos) << g_trace.text;

  kobSetTraceHook(nullptr);
  // Capturing starts once the hook is cleared, so both records below must arrive on stderr.
  testing::internal::CaptureStderr();
  kobTrace(1, "KO.Platform", "kob_message", 40, "catalog line");
  kobAssertFailure(nullptr, "multi_container", 325);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("catalog line"), std::string::npos) << err;
  // The second record has no message text, so it is recognised by its file and line.
  EXPECT_NE(err.find("multi_container:325"), std::string::npos) << err;
  // Still the one call from before, so the cleared hook no longer receives records.
  EXPECT_EQ(g_trace.calls, 1);
}

}  // namespace
