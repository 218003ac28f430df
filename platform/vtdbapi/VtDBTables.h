// The configuration database's tables, as rows of texts and numbers:
//
//   vt_schema   (version)                             the schema version, one row
//   vt_cluster  (cluster_name, source, loaded)        the configuration loaded (TVT_Cluster)
//   vt_config   (seq, stanza_type, stanza_name, substanza, keyword, value)
//               the configuration in file order: a global keyword has an empty stanza type;
//               a stanza (or a user substanza) has a header row with an empty keyword, then
//               one row per keyword
//   vt_change   (what, changed, serial)               when the configuration last changed
//   vt_host     (host_name, config_host, registered)  hosts that took their configuration
//
// Every function runs inside the caller's transaction and returns 0, or -1 with the reason
// in tx.error().
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vtdbapi/TxObject.h"

namespace vtdb {

constexpr int32_t SCHEMA_VERSION = 1;
// Bounds of what a row may hold.
constexpr size_t MAX_CONFIG_ROWS = 1000000;
constexpr size_t MAX_TEXT = 65536;

struct ConfigRow {
  int64_t seq = 0;
  std::string stanza_type;   // empty: a global keyword
  std::string stanza_name;
  std::string substanza;     // a user substanza's name, or empty
  std::string keyword;       // empty: the header row of a stanza or substanza
  std::string value;
};

struct ChangeTimes {
  int64_t changed = 0;   // seconds since the epoch of the last change of the configuration
  int64_t serial = 0;    // grows by one with every change
  bool operator==(const ChangeTimes&) const = default;
};

struct HostRow {
  std::string host_name;
  std::string config_host;
  int64_t registered = 0;
};

// Creates the tables that are missing and the version row when there is none.
int createSchema(TxObject& tx);
// The stored schema version: 0 with version set; 1 when there is no version (no tables or
// no row); -1 on failure.
int schemaVersion(TxObject& tx, int32_t& version);

// Replaces the whole configuration: rows, the cluster row, and a new change time.
int replaceConfig(TxObject& tx, const std::vector<ConfigRow>& rows, const std::string& cluster_name,
                  const std::string& source, int64_t now);
// The configuration rows in seq order.
int readConfig(TxObject& tx, std::vector<ConfigRow>& rows);
int readChangeTimes(TxObject& tx, ChangeTimes& times);

int registerHost(TxObject& tx, const std::string& host, const std::string& config_host, int64_t now);
int deregisterHost(TxObject& tx, const std::string& host);
int readHosts(TxObject& tx, std::vector<HostRow>& hosts);

}  // namespace vtdb
