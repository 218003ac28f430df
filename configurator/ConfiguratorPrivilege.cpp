/*
 * Settles which identity the process has and what its caller may ask for. becomeRoot changes only
 * the effective uid and reports through raised whether the caller was somebody else;
 * masterFilePath takes that flag, and the permission checks take the real uid. Account names from
 * the configuration pass through uidOf before they are compared.
 */
#include "configurator/ConfiguratorPrivilege.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "config/MasterConfig.h"
#include "configurator/ConfiguratorOptions.h"

const std::vector<const char*>& ConfiguratorPrivilege::scrubbedVariables() {
  static const std::vector<const char*> names = {
      "VANTREL_CONFIG", "VANTREL_SHM_KEY", "VANTREL_MACHINE", "ODBCINI",
      "ODBCSYSINI",     "ODBCINSTINI",     "ODBCSEARCH",      "HOME",
      "VANTREL_MUNGE_SOCKET", "VANTREL_MACHINE_ADDRESS"};
  return names;
}

int ConfiguratorPrivilege::becomeRoot(bool& raised) {
  raised = false;
  if (geteuid() != 0 && seteuid(0) != 0) return -1;
  raised = getuid() != 0;
  return 0;
}

void ConfiguratorPrivilege::scrubEnvironment() {
  for (const char* name : scrubbedVariables()) unsetenv(name);
}

std::string ConfiguratorPrivilege::masterFilePath(bool raised) {
  return raised ? std::string(MasterConfig::DEFAULT_PATH) : MasterConfig::file_path();
}

long ConfiguratorPrivilege::uidOf(const std::string& account) {
  // Without this, strtol would accept the empty text as 0, which is root's uid.
  if (account.empty()) return -1;
  struct passwd pw, *found = nullptr;
  char buf[4096];
  // The account database comes first, so a name made of digits wins over the same number read as a
  // uid.
  if (getpwnam_r(account.c_str(), &pw, buf, sizeof buf, &found) == 0 && found)
    return static_cast<long>(found->pw_uid);
  char* end = nullptr;
  long n = strtol(account.c_str(), &end, 10);
  // The whole text must be a number: "1001" gives 1001, "12ab" gives -1.
  if (end && *end == '\0' && n >= 0) return n;
  return -1;
}

bool ConfiguratorPrivilege::mayRunWithoutRoot(uid_t real_uid, const std::string& vantrel_userid) {
  long uid = uidOf(vantrel_userid);
  // The sign is tested before the cast, which would turn -1 into a large uid.
  return uid >= 0 && static_cast<uid_t>(uid) == real_uid;
}

bool ConfiguratorPrivilege::mayUseAllModes(uid_t real_uid, const std::string& vantrel_userid,
                                           const std::vector<std::string>& admins) {
  if (real_uid == 0 || mayRunWithoutRoot(real_uid, vantrel_userid)) return true;
  for (const std::string& a : admins) {
    long uid = uidOf(a);
    if (uid >= 0 && static_cast<uid_t>(uid) == real_uid) return true;
  }
  return false;
}

int ConfiguratorPrivilege::guardedBits(int mode) {
  // "-p" gives 1 + 16 = 17 and leaves 0; adding -r gives 19 and leaves 2.
  return mode & (ConfiguratorOptions::MODE_DELETE | ConfiguratorOptions::MODE_UPDATE |
                 ConfiguratorOptions::MODE_RAW | ConfiguratorOptions::MODE_REGISTER);
}

char ConfiguratorPrivilege::guardedLetter(int mode) {
  if (mode & ConfiguratorOptions::MODE_DELETE) return 'd';
  if (mode & ConfiguratorOptions::MODE_UPDATE) return 'u';
  if (mode & ConfiguratorOptions::MODE_RAW) return 'r';
  if (mode & ConfiguratorOptions::MODE_REGISTER) return 's';
  return 0;
}
