#include "commands/Vtctl_cmd_db.h"

#include "config/MasterConfig.h"
#include "config/StanzaTrees.h"
#include "config/VtConfig.h"
#include "config/VtConfigDB.h"
#include "sync/SemaphoreConfig.h"

namespace vtctl {

namespace {

// The master file in force: its configurator and its data source.
bool master_file(std::string& configurator, std::string& db) {
  ConfigReadGuard g("bool master_file(std::string&, std::string&)");
  const StanzaTrees* trees = VtConfig::current();
  if (!trees) return false;
  configurator = trees->master().configurator();
  db = trees->master().db();
  return true;
}

}  // namespace

std::string configurator_program() {
  std::string configurator = MasterConfig::DEFAULT_CONFIGURATOR, db;
  master_file(configurator, db);
  return configurator;
}

int registered_host_names(std::vector<std::string>& hosts, std::string& why) {
  hosts.clear();
  std::string configurator, db;
  if (!master_file(configurator, db)) {
    why = "no configuration is in force";
    return -1;
  }
  if (db.empty()) {
    why = "the master file names no configuration database (VantrelDB)";
    return -1;
  }
  if (!VtConfigDB::initDBConnectionPool(db, 1, 1, &why)) return -1;
  int rc = VtConfigDB::getRegisteredHostNames(hosts, &why);
  VtConfigDB::terminateDBConnectionPool();
  if (rc < 0) {
    hosts.clear();
    return -1;
  }
  return static_cast<int>(hosts.size());
}

}  // namespace vtctl
