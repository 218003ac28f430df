/*
 * Keeps the configuration database through SQL run on the caller's TxObject. Nothing here commits
 * or rolls back: a -1 return can leave earlier statements of the same call pending, so a caller
 * that wants all or nothing turns auto-commit off first and rolls back on failure. createSchema
 * has to come before the functions that read or write rows. Values are bound as parameters, and
 * their order has to match the column order in the statement text.
 */
#include "vtdbapi/VtDBTables.h"

#include "vtdbapi/DBObj.h"

namespace vtdb {

namespace {

// IF NOT EXISTS lets the list run on a database already set up. A table that exists keeps its old
// columns, so editing a definition here changes new databases only.
const char* const create_statements[] = {
    "CREATE TABLE IF NOT EXISTS vt_schema (version BIGINT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS vt_cluster (cluster_name TEXT NOT NULL, source TEXT NOT NULL, "
    "loaded BIGINT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS vt_config (seq BIGINT PRIMARY KEY, stanza_type TEXT NOT NULL, "
    "stanza_name TEXT NOT NULL, substanza TEXT NOT NULL, keyword TEXT NOT NULL, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS vt_change (what TEXT PRIMARY KEY, changed BIGINT NOT NULL, "
    "serial BIGINT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS vt_host (host_name TEXT PRIMARY KEY, config_host TEXT NOT NULL, "
    "registered BIGINT NOT NULL)",
};

}  // namespace

int createSchema(TxObject& tx) {
  for (const char* sql : create_statements)
    if (tx.execute(sql) != 0) return -1;
  std::vector<DBRow> rows;
  // The query gives 1 for an empty table, which is the normal first run; only a negative result is
  // a failure.
  if (tx.query("SELECT version FROM vt_schema", {}, {DBValue::NUMBER}, rows) < 0) return -1;
  // A version already stored stays as it is, so repeated calls neither add a second row nor raise
  // an older version.
  if (rows.empty() &&
      tx.execute("INSERT INTO vt_schema (version) VALUES (?)", {DBValue(SCHEMA_VERSION)}) != 0)
    return -1;
  return 0;
}

int schemaVersion(TxObject& tx, int32_t& version) {
  std::vector<DBRow> rows;
  int rc = tx.query("SELECT version FROM vt_schema", {}, {DBValue::NUMBER}, rows);
  // A failing query: there is no such table (the database was never set up).
  if (rc != 0) return 1;
  // The table has no key that would limit it to one row. With several rows no version is chosen
  // and the caller's variable is left alone.
  if (rows.size() != 1) return 1;
  version = static_cast<int32_t>(rows[0][0].number);
  return 0;
}

int replaceConfig(TxObject& tx, const std::vector<ConfigRow>& rows, const std::string& cluster_name,
                  const std::string& source, int64_t now) {
  // The old rows go first because seq is the primary key: a new row 1 would collide with the old
  // row 1. Two input rows with the same seq fail the batch for the same reason.
  if (tx.execute("DELETE FROM vt_config") != 0) return -1;
  std::vector<DBRow> params;
  params.reserve(rows.size());
  for (const ConfigRow& r : rows)
    params.push_back({DBValue(r.seq), DBValue(r.stanza_type), DBValue(r.stanza_name),
                      DBValue(r.substanza), DBValue(r.keyword), DBValue(r.value)});
  if (tx.executeBatch("INSERT INTO vt_config (seq, stanza_type, stanza_name, substanza, keyword, "
                      "value) VALUES (?, ?, ?, ?, ?, ?)",
                      params) != 0)
    return -1;
  TVT_Cluster cluster;
  if (tx.execute(cluster.getDeleteStatement(true)) != 0) return -1;
  if (tx.execute(cluster.getInsertStatement(), {DBValue(cluster_name), DBValue(source), DBValue(now)}) != 0)
    return -1;
  // The count tells whether the "config" row exists. The first replacement updates nothing and
  // inserts serial 1; the next one updates it to 2, even when now is the same second.
  long changed = 0;
  if (tx.execute("UPDATE vt_change SET changed = ?, serial = serial + 1 WHERE what = ?",
                 {DBValue(now), DBValue("config")}, &changed) != 0)
    return -1;
  if (changed == 0 &&
      tx.execute("INSERT INTO vt_change (what, changed, serial) VALUES (?, ?, ?)",
                 {DBValue("config"), DBValue(now), DBValue(int64_t(1))}) != 0)
    return -1;
  return 0;
}

int readConfig(TxObject& tx, std::vector<ConfigRow>& rows) {
  rows.clear();
  std::vector<DBRow> got;
  int rc = tx.query("SELECT seq, stanza_type, stanza_name, substanza, keyword, value FROM vt_config "
                    "ORDER BY seq",
                    {}, {DBValue::NUMBER, DBValue::TEXT, DBValue::TEXT, DBValue::TEXT, DBValue::TEXT, DBValue::TEXT},
                    got, MAX_CONFIG_ROWS);
  // An empty table is a success with no rows. More than MAX_CONFIG_ROWS rows fail the query, and
  // the caller's vector is then empty, not cut short.
  if (rc < 0) return -1;
  rows.reserve(got.size());
  for (DBRow& g : got)
    rows.push_back({g[0].number, std::move(g[1].text), std::move(g[2].text), std::move(g[3].text),
                    std::move(g[4].text), std::move(g[5].text)});
  return 0;
}

int readChangeTimes(TxObject& tx, ChangeTimes& times) {
  std::vector<DBRow> got;
  int rc = tx.query("SELECT changed, serial FROM vt_change WHERE what = ?", {DBValue("config")},
                    {DBValue::NUMBER, DBValue::NUMBER}, got);
  if (rc < 0) return -1;
  // Without a "config" row both numbers are 0, which differs from any recorded change since serial
  // starts at 1. On failure the caller's times are not touched.
  times = ChangeTimes{};
  if (!got.empty()) times = {got[0][0].number, got[0][1].number};
  return 0;
}

// Updates the host's row and inserts one only when no row matched, so registering again replaces
// the configuration host and time under the same primary key.
int registerHost(TxObject& tx, const std::string& host, const std::string& config_host, int64_t now) {
  long changed = 0;
  if (tx.execute("UPDATE vt_host SET config_host = ?, registered = ? WHERE host_name = ?",
                 {DBValue(config_host), DBValue(now), DBValue(host)}, &changed) != 0)
    return -1;
  if (changed == 0 &&
      tx.execute("INSERT INTO vt_host (host_name, config_host, registered) VALUES (?, ?, ?)",
                 {DBValue(host), DBValue(config_host), DBValue(now)}) != 0)
    return -1;
  return 0;
}

int deregisterHost(TxObject& tx, const std::string& host) {
  return tx.execute("DELETE FROM vt_host WHERE host_name = ?", {DBValue(host)});
}

int readHosts(TxObject& tx, std::vector<HostRow>& hosts) {
  hosts.clear();
  std::vector<DBRow> got;
  if (tx.query("SELECT host_name, config_host, registered FROM vt_host ORDER BY host_name", {},
               {DBValue::TEXT, DBValue::TEXT, DBValue::NUMBER}, got) < 0)
    return -1;
  for (DBRow& g : got) hosts.push_back({std::move(g[0].text), std::move(g[1].text), g[2].number});
  return 0;
}

}  // namespace vtdb
