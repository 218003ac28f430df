// Who runs the configurator and what it may do. Installed set-user-id root, it is started by
// every process of the host; it becomes root for the segment's sake, but a caller raised by
// the set-user-id bit neither chooses the master file nor steers the driver libraries the
// database code loads, and only root, VantrelUserid and the administrators (VANTREL_ADMIN)
// may remove segments, signal the master, take the raw buffers or register the host.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class ConfiguratorPrivilege {
 public:
  // The environment a raised caller may not hand on: the master file and key, the machine
  // this process speaks for, and what picks the ODBC driver libraries loaded as root.
  static const std::vector<const char*>& scrubbedVariables();

  // Step one of the start: the effective uid becomes 0 where it is not. 0 when the process
  // now runs as root; -1 when it cannot (the set-user-id bit is missing). raised tells
  // whether root came from the set-user-id bit (a real uid other than 0).
  static int becomeRoot(bool& raised);
  // Removes the scrubbed variables from the environment.
  static void scrubEnvironment();
  // The master file the configurator reads: the fixed path for a raised caller, else
  // VANTREL_CONFIG's (MasterConfig::file_path).
  static std::string masterFilePath(bool raised);

  // The uid of an account name (or a number); -1 when there is none.
  static long uidOf(const std::string& account);
  // Whether a process of real uid real_uid may run without root: it is the master file's
  // VantrelUserid.
  static bool mayRunWithoutRoot(uid_t real_uid, const std::string& vantrel_userid);
  // Whether real_uid may use the modes beyond the refresh (-d, -u, -r, -s): root, the
  // VantrelUserid account, or an account named in admins.
  static bool mayUseAllModes(uid_t real_uid, const std::string& vantrel_userid,
                             const std::vector<std::string>& admins);
  // The mode bits of `mode` that mayUseAllModes guards (0 for the refresh alone), and the
  // option letter of the first one, for the refusal.
  static int guardedBits(int mode);
  static char guardedLetter(int mode);
};
