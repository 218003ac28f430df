/*
 * Checks the string class by what callers can see: storage on both sides of the inline limit,
 * joining, comparing, hashing and editing, then the helpers built on it. The two dprintfToBuf
 * forms are covered as well, one with a plain format and one that asks the message catalog first.
 * The catalog test changes process-wide state in Printer and puts the usual name back, so later
 * tests do not read its file.
 */
#include "core/string.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/SimpleVector.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <unordered_map>
#include <utility>

#include "tests/support/VtTestSupport.h"
#include "log/Printer.h"

namespace {

TEST(String, InlineAndHeapAcrossTheBoundary) {
  string s23("abcdefghijklmnopqrstuvw");   // 23: inline
  string s24("abcdefghijklmnopqrstuvwx");  // 24: heap
  EXPECT_EQ(s23.length(), 23);
  EXPECT_EQ(s24.length(), 24);
  string grown(s23);
  grown += "x";
  EXPECT_EQ(grown, s24);
  string copy = s24;
  copy[0] = 'Z';
  EXPECT_STREQ(s24.c_str(), "abcdefghijklmnopqrstuvwx");
  string moved(std::move(copy));
  EXPECT_STREQ(moved.c_str(), "Zbcdefghijklmnopqrstuvwx");
  EXPECT_TRUE(copy.empty());
  copy = moved;   // a moved-from string is usable
  EXPECT_EQ(copy, moved);
  string self("short");
  string& same = self;
  self = same;
  self += self;
  EXPECT_STREQ(self.c_str(), "shortshort");
  string longself(s24);
  // The pointer covers the last four letters, "uvwx", so 24 + 4 = 28 characters result. It points
  // into the buffer that growing may replace, so the piece has to be read before that buffer is
  // released.
  longself += longself.c_str() + 20;   // appending a piece of itself while growing
  EXPECT_STREQ(longself.c_str(), "abcdefghijklmnopqrstuvwxuvwx");
}

TEST(String, ConcatenationAndNumbers) {
  string s = string("step ") + 42 + "." + string(int64_t{-7000000000});
  EXPECT_STREQ(s.c_str(), "step 42.-7000000000");
  // An int is appended as digits and a char as itself: the 3 directly follows the last 0, and ' '
  // adds a blank, not "32".
  s += 3;
  s += ' ';
  EXPECT_STREQ(("<" + s + ">").c_str(), "<step 42.-70000000003 >");
  string n(static_cast<const char*>(nullptr));
  EXPECT_TRUE(n.empty());
  EXPECT_STREQ(n.c_str(), "");
}

TEST(String, CompareOrderAndHash) {
  EXPECT_LT(string("abc"), string("abd"));
  EXPECT_LT(string("ab"), string("abc"));
  EXPECT_EQ(string("x"), "x");
  EXPECT_NE(string("x"), "y");
  std::map<string, int> ordered{{string("b"), 2}, {string("a"), 1}};
  EXPECT_EQ(ordered.begin()->second, 1);
  std::unordered_map<string, int> hashed;
  // The lookup below uses a second string object, so hash and equality must follow the text, not
  // the buffer's address.
  hashed[string("a long key that lives on the heap")] = 5;
  EXPECT_EQ(hashed.at(string("a long key that lives on the heap")), 5);
}

TEST(String, EditingHelpers) {
  string s("  \t word and more \n");
  s.strip();
  EXPECT_STREQ(s.c_str(), "word and more");
  EXPECT_EQ(s.find('a'), 5);
  EXPECT_EQ(s.rfind('o'), 10);
  EXPECT_STREQ(s.substr(5, 3).c_str(), "and");
  EXPECT_STREQ(s.substr(9).c_str(), "more");
  string log("R#1\nS#2\n");
  // The cut is at the last newline: the first call drops the final one, the second drops "\nS#2",
  // and the third finds none and changes nothing.
  log.strtrunc('\n');
  EXPECT_STREQ(log.c_str(), "R#1\nS#2");
  log.strtrunc('\n');
  EXPECT_STREQ(log.c_str(), "R#1");
  log.strtrunc('\n');
  EXPECT_STREQ(log.c_str(), "R#1");
}

TEST(String, MarginIndentsEveryLine) {
  const struct {
    const char* in;
    int n;
    const char* want;
  } rows[] = {
      {"a\nb", 2, "  a\n  b"},
      {"a\nb\n", 2, "  a\n  b\n"},   // nothing after the last newline
      {"\na", 1, " \n a"},
      {"", 3, ""},
      {"a", 0, "a"},
  };
  for (const auto& r : rows) {
    string s(r.in);
    EXPECT_STREQ(s.margin(r.n).c_str(), r.want) << r.in;
  }
}

TEST(String, VectorStringToChar4JoinsWithinTheBound) {
  SimpleVector<string> v(0, 5);
  EXPECT_EQ(VectorStringToChar4(nullptr, " ", 0), nullptr);
  char* t = VectorStringToChar4(&v, " ", 0);
  EXPECT_STREQ(t, "");
  free(t);
  v.insert(string("abc"));
  v.insert(string("de"));
  v.insert(string("f"));
  // The bound leaves out the terminator, and 0 means no bound. The full text has 3 + 2 + 2 + 2 + 1
  // = 10 characters, so 9 drops the whole last item with its separator, and 2 has no room even for
  // "abc".
  const struct {
    int bound;
    const char* want;
  } rows[] = {{0, "abc, de, f"}, {10, "abc, de, f"}, {9, "abc, de"}, {3, "abc"}, {2, ""}};
  for (const auto& r : rows) {
    t = VectorStringToChar4(&v, ", ", r.bound);
    EXPECT_STREQ(t, r.want) << r.bound;
    free(t);
  }
}

TEST(String, StrcmpxAcceptsNull) {
  EXPECT_EQ(strcmpx(nullptr, nullptr), 0);
  EXPECT_LT(strcmpx(nullptr, ""), 0);
  EXPECT_GT(strcmpx("a", nullptr), 0);
  EXPECT_EQ(strcmpx("same", "same"), 0);
  EXPECT_LT(strcmpx("a", "b"), 0);
}

TEST(DprintfToBuf, ReplacesContentAndHandlesLongTexts) {
  string out("old content");
  std::string longtext(2000, 'x');
  dprintfToBuf(out, D_ALWAYS, "%s-%d", longtext.c_str(), 7);
  EXPECT_EQ(out.length(), 2002);
  EXPECT_EQ(std::string(out.c_str()).substr(1998), "xx-7");
}

TEST(DprintfToBuf, TakesTheCatalogTextWhenPresent) {
  vt_test::TempDir dir("vtcat");
  ASSERT_TRUE(dir.ok());
  std::string msg = dir.file("t.msg"), cat = dir.file("t.cat");
  FILE* f = fopen(msg.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // The format names its arguments by position, so the text can use the second one first. The
  // doubled backslash leaves \n in the file for gencat to turn into a newline.
  fputs("$set 7\n3 %2$s: catalog text for %1$d\\n\n", f);
  fclose(f);
  std::string cmd = "gencat " + cat + " " + msg + " 2>/dev/null";
  if (system(cmd.c_str()) != 0) GTEST_SKIP() << "gencat is not available";
  Printer::catalog(cat.c_str(), nullptr, 0);
  string buf, missing;
  dprintfToBuf(buf, D_ALWAYS, 7, 3, "%2$s: default %1$d\n", 5, "x");
  dprintfToBuf(missing, D_ALWAYS, 7, 4, "%1$s: not in the catalog\n", "y");
  Printer::catalog("vantrel.cat", nullptr, 0);
  EXPECT_STREQ(buf.c_str(), "x: catalog text for 5\n");
  EXPECT_STREQ(missing.c_str(), "y: not in the catalog\n");
}

}  // namespace
