/*
 * Turns command-line options into a Selection of job steps, either by identifiers or by users and
 * hosts, and rejects a mix of the two. The option readers run in command-line order and share the
 * Selection: its identifier list and its host_or_user flag let whichever kind comes second detect
 * the first. select_finish runs after the last option, since its checks and fallbacks depend on
 * what was left out. Readers and select_finish return -1 to continue or an exit code to stop.
 */
#include "commands/Vtcancel_cmd_select.h"

#include <stdlib.h>
#include <unistd.h>

#include "client/CmFile.h"
#include "client/VtGetOpt.h"
#include "commands/CommandFrame.h"
#include "log/Printer.h"

namespace {

const char* const k019 =
    "%1$s: 2512-019 Job ids must not be specified when host or user names are also specified.\n";

int refuse_ids() {
  dprintfx(0x83, 1, 13, k019, MyName);
  return 1;
}

// The words of the option just read, through reader, into list.
void take_words(VtGetOpt& g, OwnedList& into, char** (*reader)(char***, int), int mode) {
  char** words = g.list();
  char** cur = words;
  into.reset(words ? reader(&cur, mode) : nullptr);
  VtGetOpt::freelist(words);
}

// Gives GetStrings the signature take_words expects; the mode has no meaning for it and is
// dropped.
char** strings_reader(char*** cur, int) { return GetStrings(cur); }

}  // namespace

Selection::~Selection() {
  // The closing entry from id_array has a null host, which free ignores.
  for (PROC_ID& id : ids) free(id.host);
}

PROC_ID* Selection::id_array() {
  // Cluster 0 marks the end. A second call finds the mark already in place and adds no other, so
  // two identifiers give three entries however often this is called.
  if (ids.empty() || ids.back().cluster != 0) ids.push_back(PROC_ID{0, 0, nullptr});
  return ids.data();
}

int select_jobs(Selection& s, VtGetOpt& g) {
  if (s.host_or_user) return refuse_ids();
  char** words = g.list();
  char** cur = words;
  PROC_ID* read = nullptr;
  const int ok = words ? GetProcs(&cur, &read) : 1;
  VtGetOpt::freelist(words);
  if (!ok) return 1;
  // An end mark left by id_array would hide everything appended after it, so it is removed before
  // more identifiers are added.
  if (!s.ids.empty() && s.ids.back().cluster == 0) s.ids.pop_back();
  for (PROC_ID* p = read; p && p->cluster != 0; ++p) s.ids.push_back(*p);
  free(read);   // the hosts now belong to s.ids
  return -1;
}

int select_cluster(Selection& s, VtGetOpt& g, CommandContext& ctx) {
  s.x_given = true;
  const char* v = g.value();
  if (!v || !*v || v[0] == '-') {
    dprintfx(0x83, 5, 6, "%1$s: 2512-284 The cluster must be provided for -X for this command.\n", MyName);
    ctx.usage();
    return 1;
  }
  // The comparison is exact: "all" is refused, while "All" is taken as a cluster name.
  if (std::string(v) == "all" || std::string(v) == "any") {
    dprintfx(0x83, 1, 136, "%1$s: The reserved word \"%2$s\" is not a valid value for -X for this command.\n",
             MyName, v);
    ctx.usage();
    return 1;
  }
  s.cluster = v;
  s.remote = true;
  return -1;
}

int select_hosts(Selection& s, VtGetOpt& g) {
  // Identifiers and a host or user list select two ways at once, in either order.
  if (!s.ids.empty()) return refuse_ids();
  s.host_or_user = s.h_given = true;
  take_words(g, s.hosts, &GetHosts, 1);
  take_words(g, s.typed_hosts, &GetHosts, 0);
  return -1;
}

int select_users(Selection& s, VtGetOpt& g) {
  if (!s.ids.empty()) return refuse_ids();
  s.host_or_user = s.u_given = true;
  take_words(g, s.users, &strings_reader, 0);
  return -1;
}

int select_finish(Selection& s, CommandContext& ctx, const char* hostlist_text, bool cancel_form) {
  if (s.remote) {
    // Host names are not made canonical for another cluster.
    char** typed = s.typed_hosts.get();
    s.typed_hosts.reset(nullptr);
    s.hosts.reset(typed);
  }
  // This has to come before the fallbacks at the end, which would fill in the local host and hide
  // that no host was named for the other cluster.
  if (s.remote && !s.users.empty() && s.hosts.empty() && !isThisMyLocalCluster(s.cluster)) {
    dprintfx(1, hostlist_text, MyName);
    ctx.usage();
    return 1;
  }
  // Identifiers are a complete selection, so users and hosts get no fallback and stay empty.
  if (!s.ids.empty()) return -1;
  if (!s.host_or_user) {
    dprintfx(cancel_form ? 0x81 : 0x83, 5, 4, "%1$s: 2512-282 A userlist, hostlist or joblist must be specified.\n",
             MyName);
    ctx.usage();
    return 1;
  }
  if (s.users.empty()) {
    if (cancel_form && s.hosts.empty()) {
      ctx.usage();
      return 1;
    }
    std::string login;
    // getuid gives the real user, so the fallback is the person who ran the command even if the
    // program runs under another effective user.
    if (getpwuid_vt(getuid(), login) != 0) {
      dprintfx(0x83, 12, 5, "%1$s: 2512-230 Can not find password entry for user %2$d\n", MyName,
               static_cast<int>(getuid()));
      return 1;
    }
    s.users.single(login);
  }
  // With -u ann and no -h, the selection becomes ann's jobs on this machine.
  if (s.hosts.empty()) s.hosts.single(OfficialHostname());
  return -1;
}
