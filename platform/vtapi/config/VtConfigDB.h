// VtConfigDB: the configuration kept in the configuration database (platform/vtdbapi) as the
// core library uses it. A configuration read from the database is rendered into the cluster
// configuration file's form and read by the one parser and its checks, so it becomes the
// same StanzaTrees as one read from files.
//
// The process has one pool (initDBConnectionPool); every call below uses it and returns 0 (or
// a result), or a negative value with the reason in error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class ConfigFile;
class StanzaTrees;

// The database's change times as loaded with a configuration; two differ when the
// configuration was changed in between.
struct VtConfigDBTimes {
  int64_t changed = 0;   // seconds since the epoch of the configuration's last change
  int64_t serial = 0;    // grows by one with every change
  bool operator==(const VtConfigDBTimes&) const = default;
};

class VtConfigDB {
 public:
  // Sets up the process's connection pool on the data source (an odbc.ini name): nonzero on
  // success.
  static int initDBConnectionPool(const std::string& dsn, int min_connections, int max_connections,
                                  std::string* error = nullptr);
  static void terminateDBConnectionPool();

  // 0 when the database's schema is this program's; negative when it is older or missing
  // (2544-019) or the database cannot be asked.
  static int verifyDBVersion(std::string* error = nullptr);

  // The configuration in the cluster configuration file's form; 0, or negative with the
  // faults in errors (a row that cannot be a configuration line is named by its seq).
  static int getConfigText(std::string& text, std::vector<std::string>& errors);
  // The configuration as stanza trees, through the parser and its checks (the faults name the
  // source "<dsn>" and the rendered line); null with the faults in errors. times, when not
  // null, receives the change times of what was read (one transaction).
  static std::unique_ptr<StanzaTrees> getRawConfigFromDB(int flags, std::vector<std::string>& errors,
                                                         VtConfigDBTimes* times = nullptr);

  // Records that host took its configuration from config_host (a host registering itself
  // names itself twice).
  static int registerHost(const std::string& host, const std::string& config_host,
                          std::string* error = nullptr);
  static int deregisterHost(const std::string& host, std::string* error = nullptr);
  // The registered host names in name order.
  static int getRegisteredHostNames(std::vector<std::string>& names, std::string* error = nullptr);
  // The database's change times; 0, or negative when they cannot be read.
  static int getDBTimes(VtConfigDBTimes& times, std::string* error = nullptr);

  // Names checked before they reach a statement: a host name (letters, digits, "-", "_", ".",
  // at most 255, not beginning with "-"), a keyword (letters, digits and "_").
  static bool validHostName(const std::string& name);
  static bool validKeyword(const std::string& name);
};

// The C interface of vtconfig.
//
// vt_config(version, mode, list, results, hosts, error): version 410; mode 0 initialises the
// database from the configuration files of list; 1 changes the keyword=value items of list on
// the hosts ("default": the cluster's settings or the default machine stanza); 2 displays the
// keywords of list on the hosts, *results becoming a NULL-terminated list of
// "host:keyword=value" texts (value "NULL" when none is set; "#group#value" for a host whose
// value comes from its machine group, or "#default#value" from the defaults), freed with
// vt_free_results. The data source is the master configuration file's VantrelDB.
//
// Returns 0 or:
enum {
  VT_CONFIG_BAD_ARGUMENT = -1,   // version, mode, list, a host name or a keyword refused
  VT_CONFIG_NO_CONNECTION = -2,  // the data source cannot be reached
  VT_CONFIG_CHECK_FAILED = -3,   // the configuration data failed the parser's checks
  VT_CONFIG_DB_FAILED = -4,      // a statement or the commit failed
  VT_CONFIG_SCHEMA = -5,         // the database's schema is not this program's
  VT_CONFIG_FILE = -6,           // a configuration file cannot be read
  VT_CONFIG_NO_LIBRARY = -10,    // the ODBC driver manager cannot be loaded
  VT_CONFIG_NO_DB_KEYWORD = -11, // no master configuration file, or no VantrelDB in it
};

struct VtConfigError;
extern "C" {
int vt_config(int version, int mode, char** list, char*** results, char** hosts,
              VtConfigError** error);
// Prints the error's messages (one a line, on standard error) when print is nonzero, then
// frees it. A null error does nothing.
void vt_error(VtConfigError* error, int print);
void vt_free_results(char** results);
}
