/*
 * Runs the configuration database through its C interface and its class, on SQLite and PostgreSQL.
 * Each database test starts with freshly written master and cluster files, an open pool and no
 * tables, so it must call config(0, ...) before it reads or changes anything. The helper config()
 * turns vectors into the NULL-terminated lists of vt_config and frees what comes back. Trees read
 * from the database are compared with trees read from the same file, and the change times show
 * whether a refused call wrote anything. The last test renders rows without a database.
 */
#include "config/VtConfigDB.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "config/ConfigFile.h"
#include "config/StanzaTrees.h"
#include "config/VtCluster.h"
#include "tests/support/OdbcSupport.h"
#include "vtdbapi/DBConnectionPool.h"

namespace {

// One configuration with the shapes that must survive the round trip: globals, a machine group
// with a member, default stanzas, and classes with user substanzas. MAX_TOP_DOGS has to stay the
// third keyword, because a later test expects its row to be reported as configuration row 3.
const char* cluster_text = R"(CLUSTER_NAME = alpha
SCHEDULER_TYPE = BACKFILL
MAX_TOP_DOGS = 3
machine_group rack1 {
    max_starters = 8
}
machine localhost {
    central_manager = true
    schedd_runs_here = true
}
machine node2 {
    machine_group = rack1
}
machine default {
    max_jobs_scheduled = 4
}
class short {
    maxjobs = 2
    user alice {
        maxjobs = 1
    }
}
class default {
    maxjobs = 20
    user default {
        maxjobs = 4
    }
}
user bob {
    maxjobs = 7
}
)";

// Truncating lets a test replace a file that SetUp wrote. The stream closes on return, so the text
// is on disk before the code under test opens the path.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

// Two configurations are the same when they have the same stanzas, substanzas, machines in
// the same order and, for every keyword the file sets, the same values.
void expect_same_trees(const StanzaTrees& a, const StanzaTrees& b, const ConfigFile& file) {
  // Equal sizes together with each name of a being found in b mean that b has no extra stanza
  // either. A failed ASSERT leaves only this helper, and the calling test goes on.
  for (VT_Type t : {VT_CLUSTER_STANZA, VT_MACHINE_STANZA, VT_CLASS_STANZA, VT_USER_STANZA, VT_GROUP_STANZA,
                    VT_MACHINE_GROUP_STANZA, VT_ADAPTER_STANZA}) {
    ASSERT_EQ(a.tree(t).size(), b.tree(t).size()) << stanza_type_name(t);
    for (const auto& [name, s] : a.tree(t)) {
      VtConfig* o = b.find(name, t);
      ASSERT_TRUE(o) << stanza_type_name(t) << " " << name;
      EXPECT_EQ(s->substanzas().size(), o->substanzas().size()) << name;
    }
  }
  ASSERT_EQ(a.machine_list().size(), b.machine_list().size());
  for (size_t i = 0; i < a.machine_list().size(); ++i)
    EXPECT_STREQ(a.machine_list()[i]->name().c_str(), b.machine_list()[i]->name().c_str());
  EXPECT_STREQ(a.local_cluster()->name().c_str(), b.local_cluster()->name().c_str());
  EXPECT_EQ(a.central_manager_list(), b.central_manager_list());
  // The file decides which keywords are compared, so values that come from keyword defaults are
  // not looked at here.
  for (const ConfigEntry& e : file.globals()) {
    if (e.key == "CLUSTER_NAME") continue;   // names the local cluster, not one of its values
    const std::string* va = a.local_cluster()->value_of(e.key);
    const std::string* vb = b.local_cluster()->value_of(e.key);
    ASSERT_TRUE(va && vb) << e.key;
    EXPECT_EQ(*va, *vb) << e.key;
  }
  for (const ConfigBlock& blk : file.blocks()) {
    VtConfig* sa = a.find(blk.name, blk.type);
    VtConfig* sb = b.find(blk.name, blk.type);
    ASSERT_TRUE(sa && sb) << blk.name;
    for (const ConfigEntry& e : blk.entries) {
      // Only b is asked whether the value is its own and not inherited. The caller therefore
      // compares twice with the sides swapped, so that both configurations are held to this.
      ASSERT_TRUE(sb->has_own_value(e.key)) << blk.name << " " << e.key;
      EXPECT_EQ(*sa->value_of(e.key), *sb->value_of(e.key)) << blk.name << " " << e.key;
    }
    for (const ConfigBlock& u : blk.blocks) {
      VtConfig* ua = sa->substanzas().at(u.name);
      VtConfig* ub = sb->substanzas().at(u.name);
      for (const ConfigEntry& e : u.entries) EXPECT_EQ(*ua->value_of(e.key), *ub->value_of(e.key));
    }
  }
}

// Takes over the list: the texts are copied out before vt_free_results gets it, and the pointers
// must not be used afterwards. A null list gives an empty vector.
std::vector<std::string> results_of(char** results) {
  std::vector<std::string> out;
  for (size_t i = 0; results && results[i]; ++i) out.emplace_back(results[i]);
  vt_free_results(results);
  return out;
}

std::vector<std::string> messages;

// vt_config with the lists as vectors; the error's messages kept in `messages`.
int config(int mode, std::vector<std::string> list, std::vector<std::string> hosts,
           std::vector<std::string>* results = nullptr) {
  // These arrays point into the by-value copies of list and hosts, which live until the function
  // returns. The copies also give vt_config the writable char* texts its signature asks for.
  std::vector<char*> l, h;
  for (std::string& s : list) l.push_back(s.data());
  l.push_back(nullptr);
  for (std::string& s : hosts) h.push_back(s.data());
  h.push_back(nullptr);
  char** out = nullptr;
  VtConfigError* error = nullptr;
  // An empty host vector is passed as a null pointer, not as a list with nothing in it. The cases
  // with {} for the hosts rely on this.
  int rc = vt_config(410, mode, l.data(), &out, hosts.empty() ? nullptr : h.data(), &error);
  // Called on success too, since a null error does nothing. A set error is printed and freed here,
  // so the caller gets only the return code.
  vt_error(error, 1);
  if (results) *results = results_of(out);
  else vt_free_results(out);
  return rc;
}

// The same tests on SQLite and, when a server can be started, PostgreSQL.
class ConfigDB : public ::testing::TestWithParam<const char*> {
 protected:
  // Runs once for the suite: the tests share one private ODBC set-up, while SetUp writes the files
  // and empties the database for each of them.
  static void SetUpTestSuite() {
    odbc = new vt_test::PrivateOdbc;
    odbc->add_sqlite("cfg_sqlite");
  }
  static void TearDownTestSuite() {
    // The pool goes first, because its connections depend on the server and the ODBC set-up
    // deleted below.
    VtConfigDB::terminateDBConnectionPool();
    delete pg;
    delete odbc;
    // Cleared so that running the suite again in the same process (--gtest_repeat) starts a new
    // server and does not reach a deleted one.
    pg = nullptr;
    odbc = nullptr;
  }
  void SetUp() override {
    dsn = GetParam();
    // The server is started for the first test that asks for it (ctest runs each alone).
    if (dsn == "cfg_pg" && !pg && pg_why.empty()) {
      // The condition above also wants pg_why to be empty: once a failed start has left its reason
      // there, later PostgreSQL tests skip with that reason and do not try again.
      pg = vt_test::PostgresServer::start(pg_why).release();
      if (pg) odbc->add_postgres(dsn, *pg);
    }
    // Skipping here leaves out the test body, but TearDown still runs, so it has to cope with a
    // pool that was not set up.
    if (dsn == "cfg_pg" && !pg) GTEST_SKIP() << pg_why;
    dir = odbc->dir();
    cluster_file = dir + "/Vantrel_config";
    write_file(cluster_file, cluster_text);
    // Two master files over the same data: files.cfg names the cluster file, db.cfg names the data
    // source. VANTREL_CONFIG points to the second, which is where vt_config looks up VantrelDB.
    write_file(dir + "/files.cfg", "VantrelUserid = vantrel\nVantrelConfig = " + cluster_file + "\n");
    master = dir + "/db.cfg";
    write_file(master, "VantrelUserid = vantrel\nVantrelDB = " + dsn + "\n");
    setenv("VANTREL_CONFIG", master.c_str(), 1);
    std::string error;
    // Nonzero means success for this call, hence ASSERT_TRUE where the other calls are compared
    // with 0.
    ASSERT_TRUE(VtConfigDB::initDBConnectionPool(dsn, 1, 3, &error)) << error;
    // Needs the pool opened just above. The data source outlives a test, so the tables of the test
    // before are dropped; tests that expect a failing version check at their start depend on it.
    TxObject tx(DBConnectionPool::Instance());
    for (const char* t : {"vt_schema", "vt_cluster", "vt_config", "vt_change", "vt_host"})
      tx.execute(std::string("DROP TABLE IF EXISTS ") + t);
  }
  void TearDown() override {
    VtConfigDB::terminateDBConnectionPool();
    unsetenv("VANTREL_CONFIG");
  }

  static vt_test::PrivateOdbc* odbc;
  static vt_test::PostgresServer* pg;
  static std::string pg_why;
  std::string dsn, dir, cluster_file, master;
};

vt_test::PrivateOdbc* ConfigDB::odbc = nullptr;
vt_test::PostgresServer* ConfigDB::pg = nullptr;
std::string ConfigDB::pg_why;

TEST_P(ConfigDB, InitialisedFromFilesReadsBackAsTheSameTrees) {
  std::string why;
  EXPECT_LT(VtConfigDB::verifyDBVersion(&why), 0);   // not set up yet
  ASSERT_EQ(config(0, {cluster_file}, {}), 0);
  EXPECT_EQ(VtConfigDB::verifyDBVersion(&why), 0) << why;

  std::vector<std::string> errors;
  VtConfigDBTimes times;
  // The change times are read in the same transaction as the configuration, so they belong to
  // exactly the data compared below.
  std::unique_ptr<StanzaTrees> from_db = VtConfigDB::getRawConfigFromDB(0, errors, &times);
  ASSERT_TRUE(from_db) << (errors.empty() ? "" : errors[0]);
  std::unique_ptr<StanzaTrees> from_files = StanzaTrees::load(dir + "/files.cfg", errors);
  ASSERT_TRUE(from_files) << (errors.empty() ? "" : errors[0]);
  ConfigFile file;
  ASSERT_TRUE(file.read(cluster_file));
  // Compared in both directions because the helper checks own values only on its second argument.
  expect_same_trees(*from_files, *from_db, file);
  expect_same_trees(*from_db, *from_files, file);
  EXPECT_GT(times.serial, 0);

  // A second set-up replaces the data; the change times move on.
  ASSERT_EQ(config(0, {cluster_file}, {}), 0);
  VtConfigDBTimes again;
  ASSERT_EQ(VtConfigDB::getDBTimes(again), 0);
  // Both set-ups can fall within one second and then share the changed time. The serial grows with
  // every change, so it is what makes the two differ.
  EXPECT_NE(again, times);
}

TEST_P(ConfigDB, InitialisationRefusesAFileThatFailsTheChecks) {
  // The text has two faults, a number that is not one and a class that is not closed. The three
  // calls that follow separate a file that can be read but fails the checks, a file that cannot be
  // read, and an empty file list.
  write_file(dir + "/bad.cfg", "MAX_TOP_DOGS = many\nclass x {\n");
  EXPECT_EQ(config(0, {dir + "/bad.cfg"}, {}), VT_CONFIG_CHECK_FAILED);
  EXPECT_EQ(config(0, {dir + "/missing.cfg"}, {}), VT_CONFIG_FILE);
  EXPECT_EQ(config(0, {}, {}), VT_CONFIG_BAD_ARGUMENT);
  std::string why;
  // SetUp dropped the tables, so a version check that still fails shows that none of the refused
  // calls set up the schema.
  EXPECT_LT(VtConfigDB::verifyDBVersion(&why), 0);   // nothing was written
}

TEST_P(ConfigDB, ChangeAndDisplay) {
  ASSERT_EQ(config(0, {cluster_file}, {}), 0);
  VtConfigDBTimes before;
  ASSERT_EQ(VtConfigDB::getDBTimes(before), 0);

  std::vector<std::string> out;
  ASSERT_EQ(config(2, {"MAX_TOP_DOGS", "max_jobs_scheduled", "max_starters", "schedd_runs_here"},
                   {"default", "localhost", "node2"}, &out),
            0);
  // Results come host by host, and within a host in the order the keywords were asked. For node2,
  // max_starters comes from its group as #rack1#8, while localhost does not name rack1 and gets
  // NULL. The global MAX_TOP_DOGS is plain on default and marked #default# on the machines.
  std::vector<std::string> want = {
      "default:MAX_TOP_DOGS=3",          "default:max_jobs_scheduled=4",
      "default:max_starters=NULL",       "default:schedd_runs_here=NULL",
      "localhost:MAX_TOP_DOGS=#default#3", "localhost:max_jobs_scheduled=#default#4",
      "localhost:max_starters=NULL",     "localhost:schedd_runs_here=true",
      "node2:MAX_TOP_DOGS=#default#3",   "node2:max_jobs_scheduled=#default#4",
      "node2:max_starters=#rack1#8",     "node2:schedd_runs_here=NULL",
  };
  EXPECT_EQ(out, want);

  // Values as strings_convert leaves them (a trailing blank); a global keyword on default,
  // a machine keyword on a host.
  ASSERT_EQ(config(1, {"MAX_TOP_DOGS=5 "}, {"default"}), 0);
  ASSERT_EQ(config(1, {"max_jobs_scheduled=9 ", "schedd_runs_here=true "}, {"node2"}), 0);
  // The keyword is asked in lower case although it was stored as MAX_TOP_DOGS: the lookup ignores
  // case, and the answer repeats the spelling of the question.
  ASSERT_EQ(config(2, {"max_top_dogs", "max_jobs_scheduled", "schedd_runs_here"}, {"default", "node2"}, &out), 0);
  // The values come back without their trailing blank. Setting max_jobs_scheduled to 9 on node2
  // gives that machine its own value, so the #default# mark goes away there and default keeps 4.
  want = {"default:max_top_dogs=5", "default:max_jobs_scheduled=4", "default:schedd_runs_here=NULL",
          "node2:max_top_dogs=#default#5", "node2:max_jobs_scheduled=9", "node2:schedd_runs_here=true"};
  EXPECT_EQ(out, want);
  VtConfigDBTimes after;
  ASSERT_EQ(VtConfigDB::getDBTimes(after), 0);
  EXPECT_GT(after.serial, before.serial);

  // The changed configuration still reads as trees.
  std::vector<std::string> errors;
  std::unique_ptr<StanzaTrees> trees = VtConfigDB::getRawConfigFromDB(0, errors);
  ASSERT_TRUE(trees) << (errors.empty() ? "" : errors[0]);
  EXPECT_EQ(trees->local_cluster()->get_int("MAX_TOP_DOGS"), 5);

  // Refused before any statement, or by the checks: the data stays as it was.
  struct Case {
    // A well-formed item with an unfit value gets as far as the checks and gives
    // VT_CONFIG_CHECK_FAILED. A host without a stanza, a malformed host or keyword, a line break
    // in the value and a missing host list are all bad arguments.
    std::vector<std::string> items, hosts;
    int rc;
  } cases[] = {
      {{"MAX_TOP_DOGS=many"}, {"default"}, VT_CONFIG_CHECK_FAILED},
      {{"schedd_runs_here=perhaps"}, {"node2"}, VT_CONFIG_CHECK_FAILED},
      {{"MAX_TOP_DOGS=1"}, {"node9"}, VT_CONFIG_BAD_ARGUMENT},
      {{"MAX_TOP_DOGS=1"}, {"a'; DROP TABLE vt_config; --"}, VT_CONFIG_BAD_ARGUMENT},
      {{"MAX TOP=1"}, {"default"}, VT_CONFIG_BAD_ARGUMENT},
      {{"MAX_TOP_DOGS=1\nmachine evil {"}, {"default"}, VT_CONFIG_BAD_ARGUMENT},
      {{"MAX_TOP_DOGS=1"}, {}, VT_CONFIG_BAD_ARGUMENT},
  };
  for (const Case& c : cases) EXPECT_EQ(config(1, c.items, c.hosts), c.rc) << c.items[0];
  EXPECT_EQ(config(2, {"x;y"}, {"default"}), VT_CONFIG_BAD_ARGUMENT);
  VtConfigDBTimes last;
  ASSERT_EQ(VtConfigDB::getDBTimes(last), 0);
  // A committed change would have raised the serial, so equal times show that no refused call
  // altered the data.
  EXPECT_EQ(last, after);
}

TEST_P(ConfigDB, RegisteredHosts) {
  ASSERT_EQ(config(0, {cluster_file}, {}), 0);
  std::vector<std::string> names;
  ASSERT_EQ(VtConfigDB::getRegisteredHostNames(names), 0);
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(VtConfigDB::registerHost("node2", "localhost"), 0);
  EXPECT_EQ(VtConfigDB::registerHost("localhost", "localhost"), 0);
  // Registering a host a second time succeeds and adds no second entry, as the list below shows.
  EXPECT_EQ(VtConfigDB::registerHost("node2", "localhost"), 0);
  // The blank makes this an invalid host name. The deregistration of -rf further down is refused
  // for its leading "-".
  EXPECT_EQ(VtConfigDB::registerHost("x y", "localhost"), -1);
  ASSERT_EQ(VtConfigDB::getRegisteredHostNames(names), 0);
  // Sorted by name, although node2 was registered first.
  EXPECT_EQ(names, (std::vector<std::string>{"localhost", "node2"}));
  EXPECT_EQ(VtConfigDB::deregisterHost("node2"), 0);
  EXPECT_EQ(VtConfigDB::deregisterHost("-rf"), -1);
  ASSERT_EQ(VtConfigDB::getRegisteredHostNames(names), 0);
  // The vector still held two names before the call, so the single name shows that the call
  // replaces the contents and does not append.
  EXPECT_EQ(names, (std::vector<std::string>{"localhost"}));
}

TEST_P(ConfigDB, SchemaNotCurrentIsRefused) {
  ASSERT_EQ(config(0, {cluster_file}, {}), 0);
  // Zero, and one more than the program's own version: a newer schema is refused just like an
  // outdated one.
  for (int64_t version : {int64_t(0), int64_t(vtdb::SCHEMA_VERSION + 1)}) {
    {
      // The transaction ends with this block. The checks below run in transactions of their own
      // and have to see the changed version.
      TxObject tx(DBConnectionPool::Instance());
      ASSERT_EQ(tx.execute("UPDATE vt_schema SET version = ?", {DBValue(version)}), 0) << tx.error();
    }
    std::string why;
    EXPECT_LT(VtConfigDB::verifyDBVersion(&why), 0) << version;
    EXPECT_NE(why.find("schema version"), std::string::npos);
    std::vector<std::string> out;
    EXPECT_EQ(config(2, {"MAX_TOP_DOGS"}, {"default"}, &out), VT_CONFIG_SCHEMA);
    EXPECT_EQ(config(1, {"MAX_TOP_DOGS=2"}, {"default"}), VT_CONFIG_SCHEMA);
    // Initialising is refused as well, although it would replace the data: a database with another
    // schema version is not overwritten.
    EXPECT_EQ(config(0, {cluster_file}, {}), VT_CONFIG_SCHEMA);
  }
}

TEST_P(ConfigDB, ARowThatCannotBeALineIsRefusedByItsSeq) {
  ASSERT_EQ(config(0, {cluster_file}, {}), 0);
  {
    // Written by a direct statement because vt_config refuses a value with a line break. Put into
    // the file's form unchecked, this one would end the MAX_TOP_DOGS line and open a machine
    // stanza.
    TxObject tx(DBConnectionPool::Instance());
    ASSERT_EQ(tx.execute("UPDATE vt_config SET value = ? WHERE keyword = ?",
                         {DBValue("3\nmachine evil {"), DBValue("MAX_TOP_DOGS")}),
              0)
        << tx.error();
  }
  std::vector<std::string> errors;
  EXPECT_FALSE(VtConfigDB::getRawConfigFromDB(0, errors));
  ASSERT_FALSE(errors.empty());
  // The rows are numbered in file order: CLUSTER_NAME is 1, SCHEDULER_TYPE 2 and MAX_TOP_DOGS 3.
  EXPECT_NE(errors[0].find("configuration row 3"), std::string::npos) << errors[0];
}

TEST_P(ConfigDB, WithoutAPoolTheMasterFileNamesTheSource) {
  ASSERT_EQ(config(0, {cluster_file}, {}), 0);
  // Without a pool, vt_config has to find the data source through VANTREL_CONFIG and open a pool
  // for the one call.
  VtConfigDB::terminateDBConnectionPool();
  std::vector<std::string> out;
  ASSERT_EQ(config(2, {"MAX_TOP_DOGS"}, {"default"}, &out), 0);
  EXPECT_EQ(out, std::vector<std::string>{"default:MAX_TOP_DOGS=3"});
  EXPECT_EQ(DBConnectionPool::Instance(), nullptr);   // the call's own pool is gone again
  // The master file now names only the cluster file. A master file without VantrelDB and a master
  // file that does not exist give the same code.
  write_file(master, "VantrelUserid = vantrel\nVantrelConfig = " + cluster_file + "\n");
  EXPECT_EQ(config(2, {"MAX_TOP_DOGS"}, {"default"}), VT_CONFIG_NO_DB_KEYWORD);
  setenv("VANTREL_CONFIG", (dir + "/none.cfg").c_str(), 1);
  EXPECT_EQ(config(2, {"MAX_TOP_DOGS"}, {"default"}), VT_CONFIG_NO_DB_KEYWORD);
}

// The parameter is the data source name itself. SetUpTestSuite registers cfg_sqlite; cfg_pg is
// registered by the first test that needs the server.
INSTANTIATE_TEST_SUITE_P(Backends, ConfigDB, ::testing::Values("cfg_sqlite", "cfg_pg"));

// Rendering alone: rows into the file's form, bad rows named by their seq.
TEST(ConfigRows, RenderAndRefuse) {
  // The fields are seq, stanza type, stanza name, user, keyword and value. A row with a stanza but
  // no keyword is a header, which opens the stanza; a row without a type is a global keyword.
  std::vector<vtdb::ConfigRow> rows = {
      {1, "", "", "", "MAX_TOP_DOGS", "2"},
      {2, "class", "short", "", "", ""},
      {3, "class", "short", "alice", "maxjobs", "1"},
      {4, "class", "short", "", "maxjobs", "3"},
      {5, "", "", "", "SCHEDULER_TYPE", "BACKFILL"},
      {6, "machine", "n1", "", "", ""},
  };
  std::string text;
  std::vector<std::string> errors;
  ASSERT_EQ(VtConfigDB::renderRows(rows, text, errors), 0);
  // Row 4 has no user, so alice's block is closed before its maxjobs is written. The global row 5
  // closes the class, and the header row 6 alone yields an empty machine stanza.
  EXPECT_EQ(text,
            "MAX_TOP_DOGS = 2\nclass short {\n    user alice {\n        maxjobs = 1\n    }\n"
            "    maxjobs = 3\n}\nSCHEDULER_TYPE = BACKFILL\nmachine n1 {\n}\n");

  // Each row breaks one rule, and why is the part of the message that names it. All use seq 7,
  // which the message must repeat. "Class" is among them because stanza types in rows are matched
  // with case.
  struct Bad {
    vtdb::ConfigRow row;
    const char* why;
  } bad[] = {
      {{7, "class", "a b", "", "", ""}, "not a stanza name"},
      {{7, "klass", "a", "", "", ""}, "not a stanza type"},
      {{7, "Class", "a", "", "", ""}, "not a stanza type"},
      {{7, "machine", "a", "u", "", ""}, "not a user substanza"},
      {{7, "class", "a", "", "max jobs", "1"}, "not a keyword"},
      {{7, "class", "a", "", "maxjobs", "1\r"}, "control character"},
      {{7, "class", "a", "", "", "x"}, "header row holds a value"},
      {{7, "", "", "", "", ""}, "global keyword row"},
      {{7, "", "x", "", "K", "v"}, "global keyword row"},
  };
  for (const Bad& b : bad) {
    std::vector<vtdb::ConfigRow> one = {b.row};
    // Emptied for each row, so that the size of one below counts only this row's faults.
    errors.clear();
    EXPECT_EQ(VtConfigDB::renderRows(one, text, errors), -1) << b.why;
    ASSERT_EQ(errors.size(), 1u) << b.why;
    EXPECT_NE(errors[0].find("configuration row 7"), std::string::npos);
    EXPECT_NE(errors[0].find(b.why), std::string::npos) << errors[0];
  }
  // A stanza's rows apart from each other make a duplicate the parser refuses.
  rows.push_back({7, "class", "short", "", "priority", "1"});
  errors.clear();
  // The global row 5 ended class short, so row 7 opens a second stanza of that name. The parser
  // finds this in the rendered text, and its message still has to lead back to the row's seq.
  EXPECT_FALSE(VtConfigDB::parseRows(rows, "db", errors));
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors[0].find("(configuration row 7)"), std::string::npos) << errors[0];
}

}  // namespace
