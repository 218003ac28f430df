// Credential: a user account the process can run a child as: its uid, primary group (and
// its name), the groups it belongs to, its home directory and login shell, looked up once,
// and the change to it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class Credential {
 public:
  // Steps of setProcessCredentials, as its failure codes.
  enum { OK = 0, SETGID_FAILED = 1, SETGROUPS_FAILED = 2, SETUID_FAILED = 3, ROOT_KEPT = 4 };

  // Looks the account up with its groups: 0, or -1 when there is no such user (or its
  // groups cannot be read).
  int initialize(const std::string& user);

  // In a child before exec, with root: the group, then the account's groups (what
  // initgroups sets, read beforehand), then the user, each checked; root must be gone
  // afterwards. Async-signal-safe. OK, or the step that failed.
  int setProcessCredentials() const;
  // A text for a failure code of setProcessCredentials.
  static const char* errorMsg(int code);

  const std::string& name() const { return _name; }
  const std::string& home() const { return _home; }
  // The account's login shell; empty when its entry names none.
  const std::string& shell() const { return _shell; }
  // The primary group's name; its number as text when the group has no entry.
  const std::string& groupName() const { return _group_name; }
  uid_t uid() const { return _uid; }
  gid_t gid() const { return _gid; }
  const std::vector<gid_t>& groups() const { return _groups; }

 private:
  std::string _name;
  std::string _home;
  std::string _shell;
  std::string _group_name;
  uid_t _uid = static_cast<uid_t>(-1);
  gid_t _gid = static_cast<gid_t>(-1);
  std::vector<gid_t> _groups;
};
