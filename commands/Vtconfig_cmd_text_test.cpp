#include "commands/Vtconfig_cmd_text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/OdbcSupport.h"

namespace {

std::vector<char*> argv_of(std::vector<std::string>& args) {
  std::vector<char*> out;
  for (std::string& a : args) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

TEST(VtconfigText, StringsConvert) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::vector<std::string> items;
  } cases[] = {
      // Values may hold blanks; a piece ends at the blank before the next keyword.
      {{"A = x y", "B = z w"}, true, {"A = x y", "B = z w "}},
      {{"A=x", "B=y"}, true, {"A=x", "B=y "}},
      {{"A=", "B=y"}, true, {"A=", "B=y "}},
      {{"A=b=c"}, true, {"A=", "b=c "}},
      {{"MAX_TOP_DOGS", "=", "5"}, true, {"MAX_TOP_DOGS = 5 "}},
      {{"word", "A=x"}, false, {}},
      {{"A<=x"}, false, {}},
      {{"A!=x"}, false, {}},
      {{"A==x"}, false, {}},
      {{"=x"}, false, {}},
      {{"A=x", "<=y"}, true, {"A=x <=y "}},   // inside a value an operator is text
      {{}, false, {}},
  };
  for (Case& c : cases) {
    std::vector<char*> argv = argv_of(c.args);
    std::vector<std::string> items;
    EXPECT_EQ(strings_convert(argv.data(), '=', items), c.ok) << (c.args.empty() ? "" : c.args[0]);
    if (c.ok) {
      EXPECT_EQ(items, c.items) << c.args[0];
    }
  }
}

TEST(VtconfigText, DisplayLines) {
  using L = std::vector<VtconfigLine>;
  struct Case {
    const char* result;
    L lines;
  } cases[] = {
      {"default:MAX_TOP_DOGS=NULL", {{14, {"MAX_TOP_DOGS"}}}},
      {"DEFAULT:MAX_TOP_DOGS=NULL", {{14, {"MAX_TOP_DOGS"}}}},
      {"node1:maxjobs=NULL", {{15, {"maxjobs", "node1"}}}},
      {"default:MAX_TOP_DOGS=3", {{17, {"MAX_TOP_DOGS", "3"}}}},
      {"default:LOG=#x", {{17, {"LOG", "#x"}}}},
      {"node1:max_starters=#rack1#8", {{15, {"max_starters", "node1"}}, {20, {"rack1", "8"}}}},
      {"node1:MAX_TOP_DOGS=#default#3", {{15, {"MAX_TOP_DOGS", "node1"}}, {18, {"3"}}}},
      {"node1:SYSPRIO=a = b", {{16, {"node1", "SYSPRIO", "a = b"}}}},
  };
  for (const Case& c : cases) {
    L got = display_lines(c.result);
    ASSERT_EQ(got.size(), c.lines.size()) << c.result;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, c.lines[i].id) << c.result;
      EXPECT_EQ(got[i].args, c.lines[i].args) << c.result;
    }
  }
}

TEST(VtconfigText, MasterFileRewrites) {
  struct Case {
    const char* text;
    const char* db;           // rewrite_db's result with "vtdb"
    const char* config;       // comment_config's result
  } cases[] = {
      {"VantrelUserid = vantrel\n#VantrelDB = old\nVantrelDB = old2\n",
       "VantrelUserid = vantrel\n#VantrelDB = old\n#VantrelDB = old2\nVantrelDB = vtdb\n",
       "VantrelUserid = vantrel\n#VantrelDB = old\nVantrelDB = old2\n"},
      {"VantrelConfigShmKey = 0x10\nVantrelConfig = /etc/c\n\n  # note\n",
       "VantrelConfigShmKey = 0x10\nVantrelConfig = /etc/c\n\n  # note\nVantrelDB = vtdb\n",
       "VantrelConfigShmKey = 0x10\n#VantrelConfig = /etc/c\n\n  # note\n"},
      // A last line without a newline gets one.
      {"vantreldb = x", "#vantreldb = x\nVantrelDB = vtdb\n", "vantreldb = x\n"},
      {"", "VantrelDB = vtdb\n", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rewrite_db(c.text, "vtdb"), c.db) << c.text;
    EXPECT_EQ(comment_config(c.text), c.config) << c.text;
  }
  bool found = false;
  EXPECT_EQ(get_config_value("#VantrelDB = a\n vantreldb =  b \n", "VantrelDB", &found), "b");
  EXPECT_TRUE(found);
  EXPECT_EQ(get_config_value("VantrelDBX = a\n", "VantrelDB", &found), "");
  EXPECT_FALSE(found);
}

TEST(VtconfigText, ReadAnswer) {
  struct Case {
    const char* input;
    char answer;
  } cases[] = {{"y\n", 'y'}, {"N\n", 'n'}, {"x\nmaybe\nY\n", 'y'}, {"yes please\n", 'y'},
               {"", 'n'}, {"x\n", 'n'}, {"\n\nn", 'n'}};
  for (const Case& c : cases) {
    FILE* in = fmemopen(const_cast<char*>(c.input), strlen(c.input), "r");
    if (!*c.input) in = fopen("/dev/null", "r");
    ASSERT_TRUE(in);
    EXPECT_EQ(read_answer(in), c.answer) << c.input;
    fclose(in);
  }
}

class VtconfigFiles : public ::testing::Test {
 protected:
  void SetUp() override { dir = vt_test::odbc_temp_dir("vtconfig"); }
  void TearDown() override { vt_test::odbc_remove_tree(dir); }
  std::string read(const std::string& path) {
    std::string t;
    read_text_file(path, t);
    return t;
  }
  void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  std::string dir;
};

TEST_F(VtconfigFiles, GenTmpConfigs) {
  write(dir + "/topo", "# a topology\nvt-config: MAX_TOP_DOGS = 2\nSCHEDULER_TYPE = BACKFILL\n\n"
                       "other: skipped\nnot this\nvt-regions: r1\n  region a\nvt-setup:\nLOG = /l\n");
  int n = gen_tmp_configs(dir + "/topo", dir + "/cfg", dir + "/adm");
  EXPECT_EQ(n, 2);
  EXPECT_EQ(read(dir + "/cfg"),
            "# Automatically generated from stanza vt-config of file " + dir + "/topo.\n# vt-config:\n"
            " MAX_TOP_DOGS = 2\nSCHEDULER_TYPE = BACKFILL\n\n"
            "# Automatically generated from stanza vt-setup of file " + dir + "/topo.\n# vt-setup:\n"
            "LOG = /l\nADMIN_FILE = " + dir + "/adm\n");
  EXPECT_EQ(read(dir + "/adm"),
            "\n# Automatically generated from stanza vt-regions of file " + dir + "/topo.\nvt-regions:  r1\n  region a\n");

  // Without a vt-regions stanza there is no ADMIN_FILE line.
  write(dir + "/topo2", "vt-config:\nMAX_TOP_DOGS = 2\n");
  EXPECT_EQ(gen_tmp_configs(dir + "/topo2", dir + "/cfg2", dir + "/adm2"), 1);
  EXPECT_EQ(read(dir + "/cfg2").find("ADMIN_FILE"), std::string::npos);
  // Two vt-config stanzas, still no ADMIN_FILE.
  write(dir + "/topo3", "vt-config:\nA = 1\nvt-config:\nB = 2\n");
  EXPECT_EQ(gen_tmp_configs(dir + "/topo3", dir + "/cfg3", dir + "/adm3"), 2);
  EXPECT_EQ(read(dir + "/cfg3").find("ADMIN_FILE"), std::string::npos);
  EXPECT_EQ(gen_tmp_configs(dir + "/none", dir + "/cfg4", dir + "/adm4"), 0);
}

TEST(VtconfigText, LabelLines) {
  EXPECT_TRUE(is_label_line("vt-config: x"));
  EXPECT_TRUE(is_label_line("  a:b"));
  EXPECT_FALSE(is_label_line("# vt-config: x"));
  EXPECT_FALSE(is_label_line("   "));
  EXPECT_FALSE(is_label_line("no colon"));
}

}  // namespace
