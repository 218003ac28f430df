/*
 * Runs the table functions against real databases through the connection pool, with the same tests
 * for each backend. The suite creates the data sources once; each test then opens its own pool and
 * drops the tables, so no test depends on what another left. The tests cover the round trip of
 * rows, values that look like SQL, the roll-back of uncommitted work and the pool's refusal of bad
 * source names.
 */
#include "vtdbapi/VtDBTables.h"

#include <gtest/gtest.h>

#include "tests/support/OdbcSupport.h"
#include "vtdbapi/DBConnectionPool.h"
#include "vtdbapi/DBObj.h"

namespace {

// One data source per backend: SQLite always, PostgreSQL when a server could be started.
class DBTables : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() {
    odbc = new vt_test::PrivateOdbc;
    odbc->add_sqlite("vtdb_sqlite");
    // The suite owns the raw pointer and deletes it in TearDownTestSuite. It is null when no
    // server started, and pg_why then serves as the skip message.
    pg = vt_test::PostgresServer::start(pg_why).release();
    if (pg) odbc->add_postgres("vtdb_pg", *pg);
  }
  static void TearDownTestSuite() {
    // The pool is closed before the server and the ODBC setup its connections rely on are deleted.
    DBConnectionPool::terminate();
    delete pg;
    pg = nullptr;
    delete odbc;
    odbc = nullptr;
  }
  void SetUp() override {
    dsn = GetParam();
    if (dsn == "vtdb_pg" && !pg) GTEST_SKIP() << pg_why;
    std::string error;
    ASSERT_EQ(DBConnectionPool::init(dsn, 1, 2, &error), 0) << error;
    // Each test starts from empty tables.
    TxObject tx(DBConnectionPool::Instance());
    // Auto-commit is on by default, so each DROP takes effect by itself.
    ASSERT_TRUE(tx.connected()) << tx.error();
    for (const char* t : {"vt_schema", "vt_cluster", "vt_config", "vt_change", "vt_host"})
      tx.execute(std::string("DROP TABLE IF EXISTS ") + t);
  }
  // GoogleTest calls this even after SetUp skipped the test, so it also runs when no pool was
  // opened.
  void TearDown() override { DBConnectionPool::terminate(); }

  static vt_test::PrivateOdbc* odbc;
  static vt_test::PostgresServer* pg;
  static std::string pg_why;
  std::string dsn;
};

vt_test::PrivateOdbc* DBTables::odbc = nullptr;
vt_test::PostgresServer* DBTables::pg = nullptr;
std::string DBTables::pg_why;

TEST_P(DBTables, SchemaConfigRowsAndHostsRoundTrip) {
  TxObject tx(DBConnectionPool::Instance());
  ASSERT_TRUE(tx.connected()) << tx.error();
  int32_t version = -1;
  // With the tables dropped, the result has to be 1, the answer for a database without a version.
  EXPECT_EQ(vtdb::schemaVersion(tx, version), 1);   // never set up
  TVT_Cluster cluster;
  EXPECT_LT(tx.query(cluster, "", true), 0);          // no tables yet

  // The schema and the first configuration form one transaction, made lasting by the commit below.
  ASSERT_EQ(tx.setAutoCommit(false), 0);
  ASSERT_EQ(vtdb::createSchema(tx), 0) << tx.error();
  // Texts that would change a statement if they were written into it travel as values.
  std::vector<vtdb::ConfigRow> rows = {
      {1, "", "", "", "", ""},
      {2, "", "", "", "SCHEDULER_TYPE", "BACKFILL"},
      {3, "class", "short", "", "", ""},
      {4, "class", "short", "", "comment", "it's '); DROP TABLE vt_config; --"},
      {5, "class", "short", "alice", "maxjobs", "1"},
  };
  ASSERT_EQ(vtdb::replaceConfig(tx, rows, "alpha", "/etc/a b", 1000), 0) << tx.error();
  ASSERT_EQ(tx.commit(), 0) << tx.error();

  ASSERT_EQ(vtdb::schemaVersion(tx, version), 0);
  EXPECT_EQ(version, vtdb::SCHEMA_VERSION);
  std::vector<vtdb::ConfigRow> back;
  ASSERT_EQ(vtdb::readConfig(tx, back), 0) << tx.error();
  ASSERT_EQ(back.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(back[i].seq, rows[i].seq);
    EXPECT_EQ(back[i].stanza_type, rows[i].stanza_type);
    EXPECT_EQ(back[i].stanza_name, rows[i].stanza_name);
    EXPECT_EQ(back[i].substanza, rows[i].substanza);
    EXPECT_EQ(back[i].keyword, rows[i].keyword);
    EXPECT_EQ(back[i].value, rows[i].value);
  }
  EXPECT_EQ(tx.query(cluster, "", false), 0) << tx.error();
  ASSERT_EQ(cluster.rows.size(), 1u);
  EXPECT_EQ(cluster.rows[0][0].text, "alpha");
  EXPECT_EQ(cluster.rows[0][1].text, "/etc/a b");

  vtdb::ChangeTimes t1, t2;
  ASSERT_EQ(vtdb::readChangeTimes(tx, t1), 0);
  EXPECT_EQ(t1.changed, 1000);
  ASSERT_EQ(tx.setAutoCommit(false), 0);
  // Same rows and same time 1000 as before: only the serial can show that the configuration was
  // replaced again.
  ASSERT_EQ(vtdb::replaceConfig(tx, rows, "alpha", "x", 1000), 0) << tx.error();
  ASSERT_EQ(tx.commit(), 0);
  ASSERT_EQ(vtdb::readChangeTimes(tx, t2), 0);
  EXPECT_EQ(t2.serial, t1.serial + 1);   // the same second still counts as a change

  ASSERT_EQ(tx.setAutoCommit(true), 0);
  ASSERT_EQ(vtdb::registerHost(tx, "node2", "node1", 5), 0) << tx.error();
  ASSERT_EQ(vtdb::registerHost(tx, "node1", "node1", 6), 0);
  // The second call for node2 takes the update path, so two hosts remain. Sorted by name, node1 is
  // at index 0 and node2, now with node3 as its configuration host, at index 1.
  ASSERT_EQ(vtdb::registerHost(tx, "node2", "node3", 7), 0);   // again: replaced, not doubled
  std::vector<vtdb::HostRow> hosts;
  ASSERT_EQ(vtdb::readHosts(tx, hosts), 0);
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[0].host_name, "node1");
  EXPECT_EQ(hosts[1].config_host, "node3");
  ASSERT_EQ(vtdb::deregisterHost(tx, "node2"), 0);
  // As a bound value this is just a name no host has, so the call succeeds and deletes nothing.
  // Written into the statement, OR 1=1 would match every row and node1 would be gone too.
  ASSERT_EQ(vtdb::deregisterHost(tx, "' OR 1=1 --"), 0);
  ASSERT_EQ(vtdb::readHosts(tx, hosts), 0);
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].host_name, "node1");
}

// The first block leaves auto-commit on so that the tables outlast it. The second ends without a
// commit, so its row has to vanish while the tables stay.
TEST_P(DBTables, UncommittedWorkIsRolledBack) {
  {
    TxObject tx(DBConnectionPool::Instance());
    ASSERT_EQ(vtdb::createSchema(tx), 0) << tx.error();
  }
  {
    TxObject tx(DBConnectionPool::Instance());
    ASSERT_EQ(tx.setAutoCommit(false), 0);
    ASSERT_EQ(vtdb::replaceConfig(tx, {{1, "", "", "", "K", "v"}}, "c", "s", 1), 0) << tx.error();
  }   // no commit
  TxObject tx(DBConnectionPool::Instance());
  std::vector<vtdb::ConfigRow> back;
  // The result 0 matters as much as the empty vector: a missing table would give -1 and also leave
  // the vector empty.
  ASSERT_EQ(vtdb::readConfig(tx, back), 0);
  EXPECT_TRUE(back.empty());
}

TEST_P(DBTables, PoolRefusesBadNamesAndUnknownSources) {
  std::string error;
  // A semicolon separates attributes in an ODBC connection string, so this name would add a Driver
  // attribute if it were accepted.
  EXPECT_NE(DBConnectionPool::init("x;Driver=evil", 1, 1, &error), 0);
  EXPECT_NE(error.find("not a data source name"), std::string::npos);
  EXPECT_NE(DBConnectionPool::init("no_such_source", 1, 1, &error), 0);
  EXPECT_NE(error.find("no_such_source"), std::string::npos);
  // SetUp had opened a working pool; after the refused calls there is none.
  EXPECT_EQ(DBConnectionPool::Instance(), nullptr);
}

// The names have to match those added in SetUpTestSuite, and "vtdb_pg" also the comparison in
// SetUp that skips the test.
INSTANTIATE_TEST_SUITE_P(Backends, DBTables, ::testing::Values("vtdb_sqlite", "vtdb_pg"));

}  // namespace
