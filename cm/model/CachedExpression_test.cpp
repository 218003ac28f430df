// CachedExpression: a parse kept per text, shared by the caches that hold the same text.
#include "model/CachedExpression.h"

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

}  // namespace
