// URIs and work-table references.
#include <gtest/gtest.h>

#include <kocore.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Checks how URIs are parsed, read, changed and printed, with extra rules for the work-table
// scheme kowt. The factory calls hand out raw pointers that are given back through release(), so
// the tests hold them in unique_ptr with this deleter. Most tests go from text to object, change
// it or not, and compare the printed text. A URI nobody has changed prints exactly as it was
// written, while a changed work-table URI prints its parameters in a fixed order: mappings, $rows,
// $id.
struct Releaser {
  void operator()(KoURI* uri) const { uri->release(); }
};
using UriPtr = std::unique_ptr<KoURI, Releaser>;
using WtUriPtr = std::unique_ptr<KoWorkTableURI, Releaser>;

// Takes over the returned object. A text that is no URI yields a null pointer, for which
// unique_ptr does not run the deleter.
UriPtr parse(const char* text) { return UriPtr(getURIFromURIString(KobString(text))); }

std::string text(const KoURI& uri) {
  KobString out;
  uri.toString(out);
  return out.str();
}

// Flag 0 marks an ordinary parameter and 1 a reserved one written with a leading '$', such as
// $rows; the name of a reserved one is stored without the '$'.
struct Param {
  std::string name;
  std::string value;
  int flag;
  bool operator==(const Param&) const = default;
};

// Collects the parameters in index order and, on each call, also checks that the indexes just
// outside both ends are refused.
std::vector<Param> params(const KoURI& uri) {
  std::vector<Param> out;
  for (int i = 0; i < uri.getQueryParameterCount(); ++i) {
    KobString name, value;
    // Starts at a value that no expected parameter has, so a flag left unwritten shows up in the
    // comparison.
    int flag = -1;
    EXPECT_TRUE(uri.getQueryParameter(i, name, value, &flag));
    out.push_back({name.str(), value.str(), flag});
  }
  KobString name, value;
  int flag = 0;
  EXPECT_FALSE(uri.getQueryParameter(uri.getQueryParameterCount(), name, value, &flag));
  EXPECT_FALSE(uri.getQueryParameter(-1, name, value, &flag));
  return out;
}

TEST(KoUri, TextsThatAreNoUri) {
  // A scheme needs at least two characters and starts with a letter, so "C:/x" stays a drive path
  // and "1abc:x" is refused. In "ab/c:d" a slash comes before the colon, so there is no scheme. A
  // percent sign must be followed by two hex digits.
  for (const char* notUri : {"", "TABLE1", "my table", "/tmp/x.wt", "relative/dir:x", "C:\\x", "C:/x", "1abc:x", "ab",
                             "ab/c:d", "http://x/%ZZ", "http://x/%4", "kowt:T%ZZ", "x:%"}) {
    EXPECT_EQ(parse(notUri), nullptr) << notUri;
  }
  EXPECT_EQ(getURIFromURIString(KobString()), nullptr);
}

TEST(KoUri, PiecesAndUnchangedRoundTrip) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* path;
    const char* authority;  // nullptr: none
    std::vector<Param> params;
  };
  // The text is split first and decoded afterwards: "a%26b" reads as "a&b" without starting a new
  // parameter. For the same reason "%24x" is an ordinary parameter named "$x" with flag 0, while a
  // literal "$rows" gets flag 1. A plus sign stays a plus sign.
  const Case cases[] = {
      {"HTTP://x", "HTTP", "", "x", {}},
      {"file:///tmp/a%20b", "file", "/tmp/a b", "", {}},
      {"ab:c", "ab", "c", nullptr, {}},
      {"http://h:8/p/q?x=1&y=a%26b&$rows=1,2#frag",
       "http",
       "/p/q",
       "h:8",
       {{"x", "1", 0}, {"y", "a&b", 0}, {"rows", "1,2", 1}}},
      {"kowt:T?a=b&$rows=0,0", "kowt", "T", nullptr, {{"a", "b", 0}, {"rows", "0,0", 1}}},
      {"KOWT:T", "KOWT", "T", nullptr, {}},
      {"kowt:My%20Table?%24x=y+z", "kowt", "My Table", nullptr, {{"$x", "y+z", 0}}},
      // Not in print order: still prints back exactly as written.
      {"kowt:T?$id=-7&$rows=3,4&b=c&", "kowt", "T", nullptr, {{"b", "c", 0}, {"rows", "3,4", 1}, {"id", "-7", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    UriPtr uri = parse(c.text);
    ASSERT_NE(uri, nullptr);
    KobString scheme, path, authority;
    uri->getScheme(scheme);
    uri->getPath(path);
    uri->getAuthority(authority);
    EXPECT_EQ(scheme, c.scheme);
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(authority.isNull(), c.authority == nullptr);
    if (c.authority) {
      EXPECT_EQ(authority, c.authority);
    }
    EXPECT_EQ(params(*uri), c.params);
    // The text comes back unaltered, even with a trailing '&' and with $id written first, although
    // the parameter list above already shows $id last.
    EXPECT_EQ(text(*uri), c.text);
  }
}

TEST(KoUri, WorkTableGrammarRefusals) {
  // Target names must be unique without regard to case, so "a=b&A=c" fails. $rows takes exactly
  // two numbers that are not negative, $id takes one integer, each may appear once, and other '$'
  // names are refused.
  for (const char* bad : {"kowt:", "kowt:?a=b", "kowt:T?a", "kowt:T?=b", "kowt:T?a=", "kowt:T?a=b&A=c", "kowt:T?$x=1",
                          "kowt:T?$rows=1", "kowt:T?$rows=-1,0", "kowt:T?$rows=1,x", "kowt:T?$rows=1,2&$rows=1,2",
                          "kowt:T?$id=x", "kowt:T?$id=1&$id=2", "kowt:T?$id="}) {
    EXPECT_EQ(parse(bad), nullptr) << bad;
    // The builder also accepts plain table names, but a text with the kowt scheme must not fall
    // back to being one when its query is wrong.
    EXPECT_EQ(getWorkTableURIFromComponents(KobString(bad)), nullptr) << bad;
  }
}

TEST(KoUri, SetPathKeepsSchemeAndQuery) {
  // Only the path is encoded anew: the upper-case scheme, the needless escape "%41" and the
  // fragment come back as written.
  UriPtr http = parse("HTTP://h/a?x=%41#f");
  ASSERT_NE(http, nullptr);
  http->setPath(KobString("/b c"));
  EXPECT_EQ(text(*http), "HTTP://h/b%20c?x=%41#f");

  UriPtr wt = parse("kowt:T?a=b&$rows=0,5");
  ASSERT_NE(wt, nullptr);
  // A work-table name is one piece, so its slash and '$' are escaped, whereas the http path above
  // keeps its slash.
  wt->setPath(KobString("U V/$"));
  EXPECT_EQ(text(*wt), "kowt:U%20V%2F%24?a=b&$rows=0,5");
  KobString path;
  wt->getPath(path);
  EXPECT_EQ(path, "U V/$");

  // A path of two leading slashes must not turn into an authority when printed.
  UriPtr plain = parse("ab:c");
  ASSERT_NE(plain, nullptr);
  plain->setPath(KobString("//h/x"));
  // Escaping the second slash stops "h" from being read as an authority; the path parsed back
  // below is still "//h/x".
  EXPECT_EQ(text(*plain), "ab:/%2Fh/x");
  UriPtr again = parse(text(*plain).c_str());
  ASSERT_NE(again, nullptr);
  again->getPath(path);
  EXPECT_EQ(path, "//h/x");
  // The same variable is reused for the authority, which must come back null.
  again->getAuthority(path);
  EXPECT_TRUE(path.isNull());
}

TEST(KoUri, SetRowRange) {
  // $id is written first on purpose: the refused calls must keep this order, and only a successful
  // change sorts it behind the others.
  UriPtr wt = parse("kowt:T?$id=7&a=b");
  ASSERT_NE(wt, nullptr);
  KobString error;
  EXPECT_FALSE(wt->setRowRange(-1, 0, error));
  EXPECT_FALSE(error.isEmpty());
  EXPECT_FALSE(wt->setRowRange(0, -1, error));
  EXPECT_EQ(text(*wt), "kowt:T?$id=7&a=b");
  // A change prints the parameters in order: mappings, $rows, $id.
  EXPECT_TRUE(wt->setRowRange(2, 3, error));
  EXPECT_EQ(text(*wt), "kowt:T?a=b&$rows=2,3&$id=7");
  // A second call replaces the earlier range, and 0,0 is printed like any other range, not taken
  // as "no range".
  EXPECT_TRUE(wt->setRowRange(0, 0, error));
  EXPECT_EQ(text(*wt), "kowt:T?a=b&$rows=0,0&$id=7");

  UriPtr http = parse("http://x/t");
  ASSERT_NE(http, nullptr);
  // Emptied first, so the message checked below must come from this call.
  error = KobString();
  EXPECT_FALSE(http->setRowRange(0, 0, error));
  EXPECT_FALSE(error.isEmpty());
  EXPECT_EQ(text(*http), "http://x/t");
}

TEST(KoUri, AddQueryParameterRules) {
  // A text without a scheme is taken as the table name, and its '$' and space are escaped in
  // print.
  WtUriPtr wt(getWorkTableURIFromComponents(KobString("T$1 x")));
  ASSERT_NE(wt, nullptr);
  EXPECT_EQ(text(*wt), "kowt:T%241%20x");
  KobString error;
  // With flag 0 a value may start with '$'; it is printed as "%24src", so it cannot be mistaken
  // for a reserved word.
  EXPECT_TRUE(wt->addQueryParameter(KobString("c 1"), KobString("$src"), 0, error));
  struct Refusal {
    const char* name;
    const char* value;
    int flag;
  };
  // The first row clashes with "c 1" added above, because target names ignore case. The others
  // fail on an empty name or value, a malformed or unknown reserved parameter, or a flag other
  // than 0 and 1.
  for (const Refusal& r : std::initializer_list<Refusal>{{"C 1", "y", 0},  // target twice
                                                         {"", "y", 0},
                                                         {"a", "", 0},
                                                         {"id", "z", 1},
                                                         {"rows", "1", 1},
                                                         {"rows", "-1,2", 1},
                                                         {"other", "1", 1},
                                                         {"a", "b", 2}}) {
    error = KobString();
    EXPECT_FALSE(wt->addQueryParameter(KobString(r.name), KobString(r.value), r.flag, error)) << r.name;
    EXPECT_FALSE(error.isEmpty()) << r.name;
  }
  // With flag 1 the name is accepted with or without its '$', so the later "id" replaces this 9
  // with 10.
  EXPECT_TRUE(wt->addQueryParameter(KobString("$id"), KobString("9"), 1, error));
  EXPECT_TRUE(wt->addQueryParameter(KobString("rows"), KobString("1,2"), 1, error));
  EXPECT_TRUE(wt->addQueryParameter(KobString("id"), KobString("10"), 1, error));  // replaces
  EXPECT_TRUE(wt->addQueryParameter(KobString("d"), KobString("e+f"), 0, error));
  const std::string printed = text(*wt);
  // Mappings keep the order in which they were added, but $rows goes before $id although $id was
  // set first. The plus sign of "e+f" is printed as %2B.
  EXPECT_EQ(printed, "kowt:T%241%20x?c%201=%24src&d=e%2Bf&$rows=1,2&$id=10");

  // The printed form parses back to the same parameters.
  UriPtr back = parse(printed.c_str());
  ASSERT_NE(back, nullptr);
  const std::vector<Param> expected = {{"c 1", "$src", 0}, {"d", "e+f", 0}, {"rows", "1,2", 1}, {"id", "10", 1}};
  EXPECT_EQ(params(*back), expected);
  EXPECT_EQ(params(*wt), expected);
}

// The work-table cursor opens by id: every parameter of the given URI moves over.
TEST(KoUri, ParametersOfAnyUriMoveIntoAWorkTableReference) {
  // The scheme is not kowt, yet the '$' parameters are still told apart by their flags, which is
  // what lets the loop below pass them on.
  UriPtr source = parse("file:T?a=b&%24c=d&$rows=1,2");
  ASSERT_NE(source, nullptr);
  KobString path;
  source->getPath(path);
  WtUriPtr wt(getWorkTableURIFromComponents(path, 42, -1));
  ASSERT_NE(wt, nullptr);
  EXPECT_EQ(text(*wt), "kowt:T?$id=42");
  for (int i = 0; i < source->getQueryParameterCount(); ++i) {
    KobString name, value, error;
    int flag = -1;
    ASSERT_TRUE(source->getQueryParameter(i, name, value, &flag));
    // Passing the flag along keeps "$c" a mapping, printed as "%24c" again, and rows a reserved
    // parameter.
    EXPECT_TRUE(wt->addQueryParameter(name, value, flag, error)) << error.str();
  }
  // The id was there before the loop began, yet it is printed last, after the range that was added
  // later.
  EXPECT_EQ(text(*wt), "kowt:T?a=b&%24c=d&$rows=1,2&$id=42");
}

TEST(KoUri, WorkTableFromComponents) {
  EXPECT_EQ(getWorkTableURIFromComponents(KobString(""), 1, -1), nullptr);
  EXPECT_EQ(getWorkTableURIFromComponents(KobString(), 1, -1), nullptr);
  // A negative id is an ordinary value and is printed, not taken as a sign that there is no id.
  WtUriPtr negative(getWorkTableURIFromComponents(KobString("a b"), -5, -1));
  ASSERT_NE(negative, nullptr);
  EXPECT_EQ(text(*negative), "kowt:a%20b?$id=-5");

  struct Case {
    const char* value;
    const char* result;  // nullptr: none
  };
  // "C:\x" and "50%" are no URIs, so they become table names with their special characters
  // escaped. A text with another scheme gives null even when it is malformed, and a broken kowt
  // text is not rescued as a plain name. An accepted URI keeps its spelling, as "Kowt:T" shows.
  for (const Case& c : std::initializer_list<Case>{{"kowt:T?a=b&$id=3", "kowt:T?a=b&$id=3"},
                                                   {"Kowt:T", "Kowt:T"},
                                                   {"plain", "kowt:plain"},
                                                   {"C:\\x", "kowt:C%3A%5Cx"},
                                                   {"50%", "kowt:50%25"},
                                                   {"http://x", nullptr},
                                                   {"http://x/%ZZ", nullptr},
                                                   {"kowt:%ZZ", nullptr},
                                                   {"", nullptr}}) {
    WtUriPtr wt(getWorkTableURIFromComponents(KobString(c.value)));
    if (!c.result) {
      EXPECT_EQ(wt, nullptr) << c.value;
      // There is no object to print for these rows, so the checks below must be skipped.
      continue;
    }
    ASSERT_NE(wt, nullptr) << c.value;
    EXPECT_EQ(text(*wt), c.result);
  }
  EXPECT_EQ(getWorkTableURIFromComponents(KobString()), nullptr);

  // A plain name is the table name, whatever it holds.
  WtUriPtr plain(getWorkTableURIFromComponents(KobString("50%")));
  ASSERT_NE(plain, nullptr);
  KobString path;
  plain->getPath(path);
  // The percent sign is escaped in print but read back unescaped, so the caller gets the name it
  // passed in.
  EXPECT_EQ(path, "50%");
}

}  // namespace
