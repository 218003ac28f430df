/*
 * Holds the keyword table to its own rules: a default must pass its keyword's check, a name may
 * recur only in different places, and each keyword needs a row in the documentation file.
 */
#include "config/ConfigKeyword.h"

#include <strings.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "config/StanzaType.h"

namespace {

TEST(ConfigKeywordTest, EveryDefaultPassesItsOwnCheck) {
  for (const ConfigKeyword& k : ConfigKeyword::all()) {
    SCOPED_TRACE(k.name);
    EXPECT_NE(k.where, 0u);
    // A null default means the keyword has none, so there is no text to check.
    if (!k.default_text) continue;
    std::string why;
    EXPECT_TRUE(k.check(k.default_text, why)) << why;
  }
}

TEST(ConfigKeywordTest, NamesAreUniqueWithinEachPlace) {
  const auto& all = ConfigKeyword::all();
  for (size_t i = 0; i < all.size(); ++i) {
    for (size_t j = i + 1; j < all.size(); ++j) {
      if (strcasecmp(all[i].name, all[j].name) == 0) {
        // Entries that share a name must share no scope bit, or the scope given to find() could
        // not tell them apart.
        EXPECT_EQ(all[i].where & all[j].where, 0u) << all[i].name;
      }
    }
  }
  // The same name in two places resolves by place.
  EXPECT_STREQ(ConfigKeyword::find("max_top_dogs", KW_AT_CLASS)->default_text, "-1");
  EXPECT_STREQ(ConfigKeyword::find("max_top_dogs", KW_AT_CLUSTER)->default_text, "1");
  EXPECT_EQ(ConfigKeyword::find("no_such_keyword"), nullptr);
}

TEST(ConfigKeywordTest, ChoicesMapBothWays) {
  const ConfigKeyword* k = ConfigKeyword::find("SCHEDULER_TYPE");
  int32_t code = -1;
  EXPECT_TRUE(k->choice_code("api", code));
  EXPECT_EQ(code, 2);
  // "API2" starts with a valid word, so a prefix match would wrongly accept it.
  EXPECT_FALSE(k->choice_code("API2", code));
  EXPECT_EQ(k->choice_word(1), "BACKFILL");
  EXPECT_EQ(k->choice_word(7), "");
}

TEST(ConfigKeywordTest, EveryKeywordIsDocumented) {
  std::ifstream in(VT_CONFIG_DOC);
  ASSERT_TRUE(in) << VT_CONFIG_DOC;
  std::stringstream doc;
  doc << in.rdbuf();
  // The bars and backticks make a whole table cell the match, so a longer name or a mention in
  // prose does not count.
  for (const ConfigKeyword& k : ConfigKeyword::all())
    EXPECT_NE(doc.str().find(std::string("| `") + k.name + "` |"), std::string::npos)
        << k.name << " is missing from docs/config.md";
}

}  // namespace
