/*
 * Tests the reader of name(count) resource statements and the class limits built on it. The first
 * two tests compare its lenient form, which marks bad items and goes on, with the strict form,
 * which refuses them with a reason. The last installs small configurations and checks what a class
 * stanza writes itself and what it takes from the default class.
 */
#include "config/ClassResourceLimits.h"

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/ConfigFile.h"
#include "config/ConfigKeyword.h"
#include "config/VtConfig.h"
#include "tests/support/VtConfigSupport.h"

namespace {

using Items = std::vector<std::pair<std::string, int64_t>>;

// Each statement's result code and, per item, its name, amount and marks.
TEST(ParseConsumableResourceNameCount, ItemsWithTheirMarks) {
  using I = ConsumableResourceItem;
  struct Case {
    const char* statement;
    int rc;
    std::vector<std::tuple<std::string, int64_t, uint32_t, uint32_t>> items;
  };
  // A bad name or count only marks its item, and the result is still OK, while broken parentheses
  // make the statement malformed. Items read before the break are kept: "a(1) b" still yields a.
  // Names differ by case, so lic and Lic are no duplicates. An invalid count gives amount 0, and
  // one above INT64_MAX is clamped to it.
  const Case cases[] = {
      {"", RESOURCE_STATEMENT_OK, {}},
      {"  \t ", RESOURCE_STATEMENT_OK, {}},
      {"ConsumableCpus(2) ConsumableMemory( 512 )", RESOURCE_STATEMENT_OK,
       {{"ConsumableCpus", 2, 0, 0}, {"ConsumableMemory", 512, 0, 0}}},
      {"Lic(1)\tLic(2)", RESOURCE_STATEMENT_OK, {{"Lic", 1, 0, 0}, {"Lic", 2, I::NAME_DUPLICATE, 0}}},
      {"lic(1) Lic(2)", RESOURCE_STATEMENT_OK, {{"lic", 1, 0, 0}, {"Lic", 2, 0, 0}}},
      {"9x(1) a-b(2)", RESOURCE_STATEMENT_OK, {{"9x", 1, I::NAME_INVALID, 0}, {"a-b", 2, I::NAME_INVALID, 0}}},
      {"a(x) b() c(-1)", RESOURCE_STATEMENT_OK,
       {{"a", 0, 0, I::VALUE_INVALID}, {"b", 0, 0, I::VALUE_INVALID}, {"c", 0, 0, I::VALUE_INVALID}}},
      {"a(9223372036854775807) b(9223372036854775808) c(99999999999999999999999)", RESOURCE_STATEMENT_OK,
       {{"a", INT64_MAX, 0, 0}, {"b", INT64_MAX, 0, I::VALUE_CLAMPED}, {"c", INT64_MAX, 0, I::VALUE_CLAMPED}}},
      {"a(1) b", RESOURCE_STATEMENT_MALFORMED, {{"a", 1, 0, 0}}},
      {"a(1 b(2", RESOURCE_STATEMENT_MALFORMED, {}},
      {"a)1(", RESOURCE_STATEMENT_MALFORMED, {}},
  };
  for (const Case& c : cases) {
    std::vector<ConsumableResourceItem> items;
    size_t at = 99;
    EXPECT_EQ(ParseConsumableResourceNameCount(c.statement, items, &at), c.rc) << c.statement;
    ASSERT_EQ(items.size(), c.items.size()) << c.statement;
    for (size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].name, std::get<0>(c.items[i])) << c.statement;
      EXPECT_EQ(items[i].amount, std::get<1>(c.items[i])) << c.statement;
      EXPECT_EQ(items[i].name_flags, std::get<2>(c.items[i])) << c.statement;
      EXPECT_EQ(items[i].value_flags, std::get<3>(c.items[i])) << c.statement;
    }
  }
  // The reported position is the offset of the item that broke the form: in "a(1)  b" the b stands
  // at offset 6, after four characters and two blanks.
  std::vector<ConsumableResourceItem> items;
  size_t at = 0;
  ASSERT_EQ(ParseConsumableResourceNameCount("a(1)  b", items, &at), RESOURCE_STATEMENT_MALFORMED);
  EXPECT_EQ(at, 6u);
}

// The job file's and the configuration's strict form refuses every mark, with the same
// reasons as before it shared the reader.
TEST(ParseConsumableResourceNameCount, StrictFormRefusesEveryMark) {
  // The strict form limits a count by its digits: 18 are accepted and 19 refused, even though
  // 1234567890123456789 would fit in an int64_t and the lenient form takes INT64_MAX.
  const struct {
    const char* text;
    const char* why;   // empty: accepted
  } cases[] = {
      {"Cpus(2) Mem(512)", ""},
      {"Cpus(x)", "\"Cpus(x)\" is not name(count)"},
      {"Lic(1) Lic(2)", "the resource \"Lic\" is named twice"},
      {"9x(1)", "\"9x(1)\" is not name(count)"},
      {"a(1234567890123456789)", "\"a(1234567890123456789)\" is not name(count)"},
      {"a(123456789012345678)", ""},
      {"a(1) b", "\"b\" is not name(count)"},
  };
  for (const auto& c : cases) {
    Items out;
    std::string why;
    EXPECT_EQ(ConfigKeyword::parse_resources(c.text, out, why), c.why[0] == '\0') << c.text;
    EXPECT_EQ(why, c.why) << c.text;
  }
}

TEST(ClassResourceLimits, MaximaAndScaleAcrossFromTheClassElseDefault) {
  ConfigFile bad;
  EXPECT_FALSE(bad.parse("class a {\n  max_resources = Lic(x)\n}\n", "cfg"));
  ASSERT_EQ(bad.errors().size(), 1u);
  EXPECT_NE(bad.errors()[0].find("cfg:2: max_resources"), std::string::npos) << bad.errors()[0];

  // Class a writes all three keywords, class b writes none, and the default class leaves out
  // max_node_resources, so each lookup below has a distinct source.
  vt_test::install_config(
      "class default {\n  max_resources = Lic(4)\n  allow_scale_across = true\n}\n"
      "class a {\n  max_resources = ConsumableCpus(8) Lic(2)\n  max_node_resources = Disk(100)\n"
      "  allow_scale_across = false\n}\n"
      "class b {\n}\n");
  VtConfig* a = VtConfig::get_stanza(string("a"), VT_CLASS_STANZA);
  VtConfig* b = VtConfig::get_stanza(string("b"), VT_CLASS_STANZA);
  // A class without a stanza still yields a usable pointer, whose values are those of the default
  // class.
  VtConfig* none = VtConfig::get_stanza(string("nostanza"), VT_CLASS_STANZA);
  ASSERT_TRUE(a && b && none);
  // A class's own list replaces the default one and is not merged with it: Lic is 2 here, not 4.
  EXPECT_EQ(class_max_resources(*a, false), (Items{{"ConsumableCpus", 8}, {"Lic", 2}}));
  EXPECT_EQ(class_max_resources(*a, true), (Items{{"Disk", 100}}));
  EXPECT_EQ(class_max_resources(*b, false), (Items{{"Lic", 4}}));
  EXPECT_EQ(class_max_resources(*none, false), (Items{{"Lic", 4}}));
  EXPECT_EQ(class_max_resources(*b, true), Items{});
  EXPECT_EQ(parse_get_class_allow_scale_across(*a), 0);
  EXPECT_EQ(parse_get_class_allow_scale_across(*b), 1);
  // Each get_stanza call took a reference that has to be given back, here before the next
  // configuration is installed.
  for (VtConfig* s : {a, b, none}) s->rel_ref("test");
  // With no default class and no value of its own, the setting reads as 0, so scale-across has to
  // be allowed explicitly.
  vt_test::install_config("class a {\n}\n");
  VtConfig* plain = VtConfig::get_stanza(string("a"), VT_CLASS_STANZA);
  ASSERT_TRUE(plain);
  EXPECT_EQ(parse_get_class_allow_scale_across(*plain), 0);
  plain->rel_ref("test");
}

}  // namespace
