// The step selection vtcancel and vthold read from their command lines: job and step
// identifiers, or users and submitting hosts, and the cluster of -X; what each falls back to
// when left out.
#pragma once

#include <string>
#include <vector>

#include "client/ArgList.h"
#include "commands/JobControl.h"

class CommandContext;
class VtGetOpt;

struct Selection {
  Selection() = default;
  ~Selection();
  Selection(const Selection&) = delete;
  Selection& operator=(const Selection&) = delete;

  std::vector<PROC_ID> ids;   // the identifiers of every joblist word (hosts owned)
  OwnedList users;            // -u
  OwnedList hosts;            // -h or -f, canonical
  OwnedList typed_hosts;      // -h as typed
  std::string cluster;        // -X
  bool quiet = false;
  bool remote = false;        // -X with a name taken
  bool host_or_user = false;  // -h, -u or -f given
  bool h_given = false, u_given = false, x_given = false;

  // The identifiers as an array ending in an all-zero entry (valid until ids changes).
  PROC_ID* id_array();
};

// Each reader returns -1 to go on, else the exit code (its message and the usage printed).
// The joblist words: 2512-019 after -h, -u or -f; 2512-232 for a word that is no identifier.
int select_jobs(Selection& s, VtGetOpt& g);
// -X: 2512-284 without a name, the reserved-word message for "all" and "any".
int select_cluster(Selection& s, VtGetOpt& g, CommandContext& ctx);
// -h (canonical and as typed), -u; 2512-019 when identifiers came first.
int select_hosts(Selection& s, VtGetOpt& g);
int select_users(Selection& s, VtGetOpt& g);

// After the options: -X takes the typed hosts, the hostlist message (plain, hostlist_text)
// when -X names another cluster with users and no hosts; without identifiers 2512-282 when
// no -h, -u (or -f) was given, else the invoking user and the local host stand in for what
// is missing. cancel_form: a list of no names counts as not given, and no names at all is
// a usage error (vtcancel); otherwise -h or -u with no names falls back (vthold).
int select_finish(Selection& s, CommandContext& ctx, const char* hostlist_text, bool cancel_form);
