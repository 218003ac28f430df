/*
 * Checks both rule parsers on well-formed and malformed text, then the way the rules are reached
 * through a configuration. The first three tests call parse directly. The last one uses ConfigFile
 * for the position given in an error, then installs a small configuration and asks VtCluster for
 * the rules, to see when the default class steps in.
 */
#include "config/ClassRules.h"

#include <string>

#include <gtest/gtest.h>

#include "config/ConfigFile.h"
#include "config/VtCluster.h"

#include "tests/support/VtConfigSupport.h"

namespace {

TEST(ClassRules, PreemptRulesInOrderWithTypeAndMethod) {
  std::string why;
  auto r = VtPreemptClass::parse("ALL:suspend(long, medium) enough:VACATE(allclasses) ALL:user_hold(x)", why);
  ASSERT_TRUE(r) << why;
  ASSERT_EQ(r->class_names, (std::vector<std::string>{"long", "medium", "allclasses", "x"}));
  // There is one entry per class, not per rule: three rules cover four classes, so the first
  // rule's type 0 appears twice.
  EXPECT_EQ(r->rule_types, (std::vector<int32_t>{0, 0, 1, 0}));
  EXPECT_EQ(r->methods, (std::vector<int32_t>{0, 0, 1, 4}));
}

TEST(ClassRules, StartRulesWithLimitsAndExclusions) {
  std::string why;
  auto r = VtStartClass::parse("allclasses(4) long(2) !short,!medium", why);
  ASSERT_TRUE(r) << why;
  EXPECT_EQ(r->class_names, (std::vector<std::string>{"allclasses", "long"}));
  EXPECT_EQ(r->limits, (std::vector<int32_t>{4, 2}));
  EXPECT_EQ(r->excluded_classes, (std::vector<std::string>{"short", "medium"}));
}

TEST(ClassRules, MalformedValuesAreRefusedWithTheReason) {
  const char* preempt[] = {"", "SOME:suspend(a)", "ALL(a)", "ALL:pause(a)", "ALL:remove", "ALL:remove()",
                           "ALL:remove(a", "ALL:remove(a;b)"};
  for (const char* text : preempt) {
    std::string why;
    EXPECT_FALSE(VtPreemptClass::parse(text, why)) << text;
    EXPECT_FALSE(why.empty()) << text;
  }
  // "long" lacks its limit, "long(2" is not closed, 99999999999 does not fit 32 bits, and "(2)"
  // and "!" have no name.
  const char* start[] = {"", "long", "long(x)", "long(2", "long(99999999999)", "(2)", "!"};
  for (const char* text : start) {
    std::string why;
    EXPECT_FALSE(VtStartClass::parse(text, why)) << text;
    EXPECT_FALSE(why.empty()) << text;
  }
}

TEST(ClassRules, ReadFromTheClassStanzaElseTheDefaultOne) {
  ConfigFile bad;
  EXPECT_FALSE(bad.parse("class a {\n  preempt_class = ALL:pause(b)\n}\n", "cfg"));
  ASSERT_EQ(bad.errors().size(), 1u);
  EXPECT_NE(bad.errors()[0].find("cfg:2: preempt_class"), std::string::npos) << bad.errors()[0];

  vt_test::install_config(
      "class default {\n  start_class = allclasses(8)\n}\n"
      "class a {\n  preempt_class = ENOUGH:remove(b)\n  start_class = b(1)\n}\n"
      "class b {\n}\n");
  auto pa = VtCluster::getPreemptclass(string("a"));
  ASSERT_TRUE(pa);
  EXPECT_EQ(pa->class_names, (std::vector<std::string>{"b"}));
  EXPECT_EQ(pa->methods, (std::vector<int32_t>{2}));
  // Neither class b nor the default stanza sets preempt_class, so the result is null, while
  // start_class below comes from the default stanza.
  EXPECT_FALSE(VtCluster::getPreemptclass(string("b")));
  auto sb = VtCluster::getCMStartclass(string("b"));
  ASSERT_TRUE(sb);
  EXPECT_EQ(sb->class_names, (std::vector<std::string>{"allclasses"}));
  auto sn = VtCluster::getCMStartclass(string("nostanza"));
  ASSERT_TRUE(sn);
  EXPECT_EQ(sn->limits, (std::vector<int32_t>{8}));
  // A class's own value replaces the default one and is not merged with it: a has the single limit
  // 1, without the 8.
  EXPECT_EQ(VtCluster::getCMStartclass(string("a"))->limits, (std::vector<int32_t>{1}));
}

}  // namespace
