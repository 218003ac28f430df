/*
 * Resolves a user name through the account databases into stored ids and groups, which a forked
 * child then takes on with system calls alone. The change relies on an earlier successful lookup.
 */
#include "core/Credential.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

int Credential::initialize(const std::string& user) {
  struct passwd pw, *res = nullptr;
  std::vector<char> buf(16384);
  if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &res) != 0 || !res) return -1;
  _name = pw.pw_name;
  _home = pw.pw_dir ? pw.pw_dir : "";
  _shell = pw.pw_shell ? pw.pw_shell : "";
  _uid = pw.pw_uid;
  _gid = pw.pw_gid;
  struct group gr, *gres = nullptr;
  // The passwd strings are already copied out, so their buffer can be reused.
  if (getgrgid_r(_gid, &gr, buf.data(), buf.size(), &gres) == 0 && gres)
    _group_name = gr.gr_name;
  else
    _group_name = std::to_string(_gid);
  int n = 64;
  for (int attempt = 0; attempt < 4; ++attempt) {
    _groups.assign(static_cast<size_t>(n), 0);
    int want = n;
    // A negative result means too few slots: with 64 slots and want set to 100, the next try has
    // 100; if want did not grow, n doubles.
    if (getgrouplist(_name.c_str(), _gid, _groups.data(), &want) >= 0) {
      _groups.resize(static_cast<size_t>(want));
      return 0;
    }
    n = want > n ? want : n * 2;
  }
  _groups.clear();
  return -1;
}

int Credential::setProcessCredentials() const {
  // Both group calls come before setuid, which gives up the privilege they need.
  if (setgid(_gid) != 0) return SETGID_FAILED;
  if (setgroups(_groups.size(), _groups.data()) != 0) return SETGROUPS_FAILED;
  if (setuid(_uid) != 0) return SETUID_FAILED;
  if (_uid != 0 && setuid(0) == 0) return ROOT_KEPT;
  return OK;
}

const char* Credential::errorMsg(int code) {
  switch (code) {
    case OK: return "no error";
    case SETGID_FAILED: return "setgid failed";
    case SETGROUPS_FAILED: return "the user's groups could not be set";
    case SETUID_FAILED: return "setuid failed";
    case ROOT_KEPT: return "root could be regained after setuid";
    default: return "unknown error";
  }
}
