/*
 * Feeds short configuration texts to ConfigFile and checks the faults reported or the entries and
 * stanzas kept. Most tests call parse on a literal with the label "cfg", so an expected message
 * begins "cfg:" and a line number counted from 1 in that literal. Two tests go through faults_of,
 * which hands a text the parser accepts on to StanzaTrees::build, so faults that show only between
 * stanzas are covered as well. The read tests use paths that cannot be read as a file, so no test
 * needs a file on disk.
 */
#include "config/ConfigFile.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/StanzaTrees.h"
#include "config/StanzaType.h"

namespace {

// Everything wrong with a text, from the parser and, when it passes, from the tree builder.
std::vector<std::string> faults_of(const std::string& text) {
  ConfigFile f;
  // The tree builder sees only a text that parsed. A text with a parse fault therefore returns the
  // parser's list alone, and faults of the two stages are not mixed in one result.
  if (!f.parse(text, "cfg")) return f.errors();
  std::vector<std::string> errors;
  // The outcome is taken from the vector alone: an empty one means that both the parser and the
  // builder accepted the text.
  StanzaTrees::build(f, errors);
  return errors;
}

// One wrong text with the message it must lead to. The what text only labels the case in the
// output of a failing run.
struct BadCase {
  const char* what;
  const char* text;
  const char* fault;   // the expected first fault, "cfg:<line>: ..." or a part of it
};

TEST(ConfigFileTest, EveryFaultNamesFileLineAndWhat) {
  // The messages are compared letter by letter, so rewording one in the parser, in
  // ConfigKeyword::check or in the tree builder means changing it here too. The case "5 # five"
  // pins that a # after a value does not begin a comment: the whole text is the value, and it is
  // no integer.
  const BadCase cases[] = {
      {"syntax error", "MAX_TOP_DOGS = 2\nthis is wrong\n",
       "cfg:2: expected \"keyword = value\", \"type name {\" or \"}\""},
      {"unknown stanza type", "# q\nqueue q1 {\n}\n", "cfg:2: unknown stanza type \"queue\""},
      {"duplicate stanza", "class a {\n}\n\nclass a {\n}\n",
       "cfg:4: duplicate class stanza \"a\" (first at line 1)"},
      {"duplicate substanza", "class a {\n user u {\n }\n user u {\n }\n}\n",
       "cfg:4: duplicate user substanza \"u\" (first at line 2)"},
      {"duplicate keyword", "class a {\n  maxjobs = 1\n  MAXJOBS = 2\n}\n",
       "cfg:3: keyword maxjobs is already set at line 2"},
      {"duplicate global", "ZORM = true\nzorm = false\n", "cfg:2: keyword ZORM is already set at line 1"},
      {"unknown keyword", "NO_SUCH_KEYWORD = 1\n", "cfg:1: unknown keyword \"NO_SUCH_KEYWORD\""},
      {"keyword of another stanza type", "user u {\n  max_top_dogs = 1\n}\n",
       "cfg:2: keyword max_top_dogs is not allowed in a user stanza"},
      {"stanza keyword outside a stanza", "maxjobs = 3\n",
       "cfg:1: keyword maxjobs is not allowed outside a stanza"},
      {"substanza keyword", "class a {\n user u {\n  priority = 1\n }\n}\n",
       "cfg:3: keyword priority is not allowed in a user substanza of a class stanza"},
      {"cluster name inside a stanza", "cluster c {\n CLUSTER_NAME = c\n}\n",
       "cfg:2: keyword CLUSTER_NAME is not allowed in a cluster stanza"},
      {"not an integer", "MAX_TOP_DOGS = many\n",
       "cfg:1: MAX_TOP_DOGS = \"many\": the value is not an integer"},
      {"integer with a comment", "MAX_TOP_DOGS = 5 # five\n", "the value is not an integer"},
      {"port out of range", "NEGOTIATOR_STREAM_PORT = 70000\n",
       "cfg:1: NEGOTIATOR_STREAM_PORT = \"70000\": the value is out of range [1, 65535]"},
      {"beyond 32 bits", "class a {\n maxjobs = 4294967296\n}\n", "cfg:2: maxjobs"},
      {"not a truth value", "ZORM = maybe\n", "the value is not true, false, yes or no"},
      {"not a choice", "SCHEDULER_TYPE = FIFO\n",
       "the value is not one of HOLD_AND_DEFER, BACKFILL, API"},
      {"not an accounting word", "ACCT = A_ON A_DETAILS\n",
       "cfg:1: ACCT = \"A_ON A_DETAILS\": the value holds \"A_DETAILS\", which is not one of "
       "A_ON, A_DETAIL, A_RES"},
      {"not seconds", "MACHINE_UPDATE_INTERVAL = 1:75\n", "is not a number of seconds"},
      {"not a number", "NEGOTIATOR_LOADAVG_INCREMENT = 0x10\n", "is not a decimal number"},
      {"pool not a number", "machine m {\n  pool_list = 1, two\n}\n",
       "cfg:2: pool_list = \"1, two\": the value holds \"two\", which is not an integer"},
      {"negative pool", "machine m {\n  pool_list = 3 -1\n}\n",
       "cfg:2: pool_list = \"3 -1\": the value holds -1, which is out of range [0, 2147483647]"},
      {"pool beyond 32 bits", "machine m {\n  pool_list = 2147483648\n}\n", "which is out of range"},
      {"not name(count)", "FLOATING_RESOURCES = Licenses(8) Tokens\n",
       "cfg:1: FLOATING_RESOURCES = \"Licenses(8) Tokens\": the value is not a list of name(count): \"Tokens\" is "
       "not name(count)"},
      {"resource count", "FLOATING_RESOURCES = Licenses(-1)\n", "\"Licenses(-1)\" is not name(count)"},
      {"resource named twice", "FLOATING_RESOURCES = Licenses(1) Licenses(2)\n",
       "the resource \"Licenses\" is named twice"},
      {"multicluster keyword", "multicluster a {\n  inbound_port = 9605\n}\n",
       "cfg:2: unknown keyword \"inbound_port\""},
      {"multicluster port", "multicluster a {\n  inbound_schedd_port = 0\n}\n",
       "cfg:2: inbound_schedd_port = \"0\": the value is out of range [1, 65535]"},
      {"multicluster security", "multicluster a {\n  multicluster_security = TLS\n}\n",
       "the value is not one of SSL"},
      {"multicluster truth value", "multicluster a {\n  allow_scale_across_jobs = sometimes\n}\n",
       "cfg:2: allow_scale_across_jobs = \"sometimes\": the value is not true"},
      {"cluster keyword in a multicluster stanza", "multicluster a {\n  SCHEDD_STREAM_PORT = 9605\n}\n",
       "cfg:2: keyword SCHEDD_STREAM_PORT is not allowed in a multicluster stanza"},
      {"multicluster keyword outside a stanza", "outbound_hosts = node1\n",
       "cfg:1: keyword outbound_hosts is not allowed outside a stanza"},
      {"bad expression", "\nSYSPRIO = QDate +\n",
       "cfg:2: SYSPRIO = \"QDate +\": the value is not a valid expression: column"},
      {"unclosed stanza", "class a {\n  maxjobs = 1\n", "cfg:1: class stanza \"a\" is not closed"},
      {"unclosed substanza", "class a {\n user u {\n", "cfg:2: user substanza \"u\" is not closed"},
      {"stray brace", "}\n", "cfg:1: \"}\" without an open stanza"},
      {"stanza inside a stanza", "class a {\n machine m {\n }\n}\n",
       "cfg:2: a machine stanza cannot be inside a class stanza"},
      {"three levels", "class a {\n user u {\n  user v {\n", "cfg:3: stanzas nest only one level"},
      {"header without a name", "class {\n}\n", "cfg:1: a stanza begins with \"type name {\""},
      {"header with two names", "class a b {\n}\n", "cfg:1: a stanza begins with"},
      {"bad stanza name", "user a/b {\n}\n", "cfg:1: \"a/b\" is not a stanza name"},
      {"bad keyword form", "max jobs = 3\n", "cfg:1: \"max jobs\" is not a keyword"},
      {"two primaries", "machine a {\n central_manager = true\n}\nmachine b {\n central_manager = true\n}\n",
       "cfg:4: machine b is a second primary central manager (the first is a)"},
      {"global and local stanza", "MAX_TOP_DOGS = 2\ncluster vt_cluster {\n MAX_TOP_DOGS = 3\n}\n",
       "cfg:1: MAX_TOP_DOGS is also set in cluster stanza vt_cluster at line 3"},
      {"local cluster named default", "CLUSTER_NAME = default\n",
       "cfg:1: CLUSTER_NAME \"default\" cannot name the local cluster"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> faults = faults_of(c.text);
    // An assertion, not an expectation, because faults[0] below needs at least one element. It
    // also fails a case whose text was accepted.
    ASSERT_FALSE(faults.empty());
    // Substring search, so a case may give just the telling part of the message and leave out the
    // "cfg:1:" in front.
    EXPECT_NE(faults[0].find(c.fault), std::string::npos) << faults[0];
  }
}

// One wrong line must not stop the parser: a fault before, at and after a rejected stanza is
// reported in the same run, in file order.
TEST(ConfigFileTest, AllFaultsOfAFileAreReported) {
  ConfigFile f;
  EXPECT_FALSE(f.parse("ZORM = maybe\nqueue q {\n  anything = at all\n}\nclass c {\n  maxjobs = x\n}\n"
                       "MAX_TOP_DOGS = 1\n",
                       "cfg"));
  ASSERT_EQ(f.errors().size(), 3u);
  // rfind with start position 0 can match at the front only, so this is a test for a prefix.
  EXPECT_EQ(f.errors()[0].rfind("cfg:1:", 0), 0u);
  EXPECT_EQ(f.errors()[1].rfind("cfg:2:", 0), 0u);   // the rejected stanza's lines are skipped
  EXPECT_EQ(f.errors()[2].rfind("cfg:6:", 0), 0u);
}

// The text mixes what the parser has to tolerate: a comment, indentation, trailing blanks before a
// carriage return, an empty line, an empty substanza and a stanza type written with a capital.
TEST(ConfigFileTest, GoodFileGivesGlobalsStanzasAndSubstanzas) {
  ConfigFile f;
  ASSERT_TRUE(f.parse("# settings\n"
                      "  SCHEDULER_TYPE = backfill  \r\n"
                      "SYSPRIO = UserPrio * 10 - QDate\n"
                      "\n"
                      "class short {\n"
                      "    maxjobs = 4\n"
                      "    user alice {\n"
                      "        maxjobs = 1\n"
                      "    }\n"
                      "    user default {\n"
                      "    }\n"
                      "}\n"
                      "Machine host-1.example {\n"
                      "    central_manager = alt\n"
                      "}\n",
                      "cfg"))
      << (f.errors().empty() ? "" : f.errors()[0]);
  ASSERT_EQ(f.globals().size(), 2u);
  EXPECT_EQ(f.globals()[0].key, "SCHEDULER_TYPE");
  // The blanks and the carriage return are gone, but the value keeps the lower case of the text;
  // it is not replaced by the table's spelling BACKFILL.
  EXPECT_EQ(f.globals()[0].value, "backfill");
  EXPECT_EQ(f.globals()[0].line, 2);
  // The lookup ignores case. The result is dereferenced at once, so a missing entry would crash
  // this test instead of failing it.
  EXPECT_EQ(f.find_global("sysprio")->value, "UserPrio * 10 - QDate");
  // The class and the machine. The two user substanzas belong to the blocks of the class and do
  // not count at this level.
  ASSERT_EQ(f.blocks().size(), 2u);
}

TEST(ConfigFileTest, UnknownKeywordInAMachineStanzaIsRefused) {
  // Machine and adapter keywords are checked like every other known stanza type; machine
  // group stanzas keep their keywords as text.
  std::vector<std::string> faults =
      faults_of("machine m {\n  whatever = 1\n}\nadapter eth0 {\n  network_type = ethernet\n}\n"
                "adapter sw0 {\n  windows = many\n  mcm = -2\n  speed = 1\n}\n"
                "machine_group g {\n  anything = 1\n}\n");
  // The well-formed adapter eth0 and the machine group add nothing to the list; the four come from
  // machine m and adapter sw0.
  ASSERT_EQ(faults.size(), 4u);
  EXPECT_NE(faults[0].find("cfg:2: unknown keyword \"whatever\""), std::string::npos);
  EXPECT_NE(faults[1].find("cfg:8: windows = \"many\": the value"), std::string::npos) << faults[1];
  // The smallest mcm allowed is -1, for no MCM, so -2 is the first value below the range.
  EXPECT_NE(faults[2].find("cfg:9: mcm = \"-2\": the value"), std::string::npos) << faults[2];
  EXPECT_NE(faults[3].find("cfg:10: unknown keyword \"speed\""), std::string::npos) << faults[3];
}

// Faults that concern the file or a raw line, before any keyword is looked at.
TEST(ConfigFileTest, MissingFileAndOversizedLines) {
  ConfigFile f;
  EXPECT_FALSE(f.read("/nonexistent/dir/Vantrel_config"));
  ASSERT_EQ(f.errors().size(), 1u);
  EXPECT_NE(f.errors()[0].find("/nonexistent/dir/Vantrel_config: cannot open"), std::string::npos);

  // On POSIX systems a directory can often be opened for reading and fails only when it is read,
  // so this is a different path from the missing file above. It too must give exactly one fault.
  ConfigFile dir;
  EXPECT_FALSE(dir.read("/"));   // a directory is not a configuration file
  ASSERT_EQ(dir.errors().size(), 1u);

  ConfigFile g;
  // "LOG = " adds 6 characters to the 65536 of the value, so the line is 65542 long and over the
  // limit. LOG takes any string, which leaves the length as the one thing to refuse.
  EXPECT_FALSE(g.parse("LOG = " + std::string(ConfigFile::MAX_LINE, 'x') + "\n", "cfg"));
  EXPECT_NE(g.errors()[0].find("cfg:1: line is longer than"), std::string::npos);
}

}  // namespace
