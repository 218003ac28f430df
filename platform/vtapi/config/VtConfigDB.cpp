/*
 * Answers each database call with its failure value and opens no connection: calls with an error
 * list add a reason to it, a name check refuses the name, and vt_config returns
 * VT_CONFIG_BAD_ARGUMENT whatever the mode.
 */
#include "config/VtConfigDB.h"

#include "config/StanzaTrees.h"

// Filled in below the FIRST commit.
int VtConfigDB::initDBConnectionPool(const std::string&, int, int, std::string* error) {
  // The caller may pass no error text, so the pointer is tested first. The return value runs
  // opposite to the other calls: nonzero is success here, and 0 means that there is no pool.
  if (error) *error = "not built yet";
  return 0;
}
void VtConfigDB::terminateDBConnectionPool() {}
int VtConfigDB::verifyDBVersion(std::string*) { return -1; }
int VtConfigDB::getConfigText(std::string&, std::vector<std::string>& errors) {
  errors.push_back("not built yet");
  return -1;
}
std::unique_ptr<StanzaTrees> VtConfigDB::getRawConfigFromDB(int, std::vector<std::string>& errors,
                                                            VtConfigDBTimes*) {
  errors.push_back("not built yet");
  // Null is the failure answer, with the reason in errors. The caller's times are left as they
  // were.
  return nullptr;
}
int VtConfigDB::registerHost(const std::string&, const std::string&, std::string*) { return -1; }
int VtConfigDB::deregisterHost(const std::string&, std::string*) { return -1; }
int VtConfigDB::getRegisteredHostNames(std::vector<std::string>&, std::string*) { return -1; }
int VtConfigDB::getDBTimes(VtConfigDBTimes&, std::string*) { return -1; }
bool VtConfigDB::validHostName(const std::string&) { return false; }
bool VtConfigDB::validKeyword(const std::string&) { return false; }
extern "C" {
int vt_config(int, int, char**, char***, char**, VtConfigError**) { return VT_CONFIG_BAD_ARGUMENT; }
void vt_error(VtConfigError*, int) {}
void vt_free_results(char** results) { (void)results; }
}
