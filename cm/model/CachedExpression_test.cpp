// CachedExpression: a parse kept per text, shared by the caches that hold the same text.
#include "cm/model/CachedExpression.h"

#include <gtest/gtest.h>

namespace {

TEST(CachedExpression, CachesOfTheSameTextShareOneParse) {
  const string text("Arch == \"shared-parse\"");
  const char* full = "REQUIREMENTS = (Arch == \"shared-parse\")";
  CachedExpression a, b, c;
  const uint64_t parses = CachedExpression::parses();
  CachedExpression::EntryPtr ea = a.store(text, full);
  ASSERT_TRUE(ea);
  CachedExpression::EntryPtr eb = b.store(text, full);
  EXPECT_EQ(eb, ea);
  EXPECT_EQ(CachedExpression::parses(), parses + 1);
  EXPECT_EQ(b.find(text), ea);

  // Another text, or the same text under another keyword, is a parse of its own.
  EXPECT_NE(c.store(text, "PREFERENCES = (Arch == \"shared-parse\")"), ea);
  EXPECT_NE(c.store(string("Arch == \"other\""), "REQUIREMENTS = (Arch == \"other\")"), ea);
  EXPECT_EQ(CachedExpression::parses(), parses + 3);

  // Once no cache holds it, the text is parsed again.
  ea.reset();
  eb.reset();
  a.clear();
  b.clear();
  EXPECT_TRUE(a.store(text, full));
  EXPECT_EQ(CachedExpression::parses(), parses + 4);
}

// A refused text and a text that does not parse are not shared: the fault is found again.
TEST(CachedExpression, RefusedAndUnparsedTextsAreNotShared) {
  CachedExpression a, b;
  CachedExpression::EntryPtr ra = a.store(string("(("), nullptr);
  ASSERT_TRUE(ra);
  EXPECT_TRUE(ra->refused);
  EXPECT_NE(b.store(string("(("), nullptr), ra);
  const uint64_t parses = CachedExpression::parses();
  EXPECT_FALSE(a.store(string("1 +"), "REQUIREMENTS = (1 +)"));
  EXPECT_FALSE(b.store(string("1 +"), "REQUIREMENTS = (1 +)"));
  EXPECT_EQ(CachedExpression::parses(), parses + 2);
}

// peek answers only the entry stored or confirmed under the stamp asked for; stamp 0 (none
// known) and a text that did not parse leave nothing to peek at.
TEST(CachedExpression, PeekAnswersOnlyTheStampOfTheStoredText) {
  const string text("Arch == \"peeked\"");
  const char* full = "REQUIREMENTS = (Arch == \"peeked\")";
  CachedExpression a;
  EXPECT_EQ(a.peek(0), nullptr);
  CachedExpression::EntryPtr e = a.store(text, full, 7);
  ASSERT_TRUE(e);
  EXPECT_EQ(a.peek(7), e.get());
  EXPECT_EQ(a.peek(8), nullptr);
  EXPECT_FALSE(a.confirm(string("Arch == \"other\""), 8));
  EXPECT_EQ(a.peek(8), nullptr);
  EXPECT_EQ(a.confirm(text, 8), e);   // the same text written again
  EXPECT_EQ(a.peek(8), e.get());
  EXPECT_EQ(a.peek(7), nullptr);
  EXPECT_FALSE(a.store(string("1 +"), "REQUIREMENTS = (1 +)", 9));
  EXPECT_EQ(a.peek(9), nullptr);
  ASSERT_TRUE(a.store(text, full));
  EXPECT_EQ(a.peek(0), nullptr);
  EXPECT_EQ(a.peek(8), nullptr);
  a.store(text, full, 10);
  a.clear();
  EXPECT_EQ(a.peek(10), nullptr);
}

}  // namespace
