// vtqres: the advance reservations the central manager holds, selected there (all, by
// owner, group, host, Ketra base partition or identifier) and by time window here, shown as
// the standard table, the long blocks (-l) or raw lines (-r).
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/ArgList.h"
#include "client/CmFile.h"
#include "client/QueryConnection.h"
#include "client/VtCQuery.h"
#include "client/VtGetOpt.h"
#include "client/VtQueryReservations.h"
#include "commands/CommandFrame.h"
#include "commands/Vtmkres_cmd_common.h"
#include "commands/Vtqres_cmd_listing.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "log/Printer.h"
#include "model/RecurringSchedule.h"
#include "model/Reservation.h"
#include "model/ReservationRc.h"
#include "sync/SemaphoreConfig.h"

namespace {

const char* const cmdName = "vtqres";

// The synopsis is put together from small pieces, and the order of the calls is the order of the
// printed line. A pair of numbers goes with one text wherever it recurs, here and in
// extended_usage (1, 42 with the opening bracket, for instance), so a changed text needs a look at
// each place with the same pair.
void usage_pieces() {
  usage_opening(cmdName);
  dprintfx(0x83, 1, 67, " -W");
  dprintfx(0x83, 1, 47, " |");
  dprintfx(0x83, 1, 42, " [");
  dprintfx(0x83, 1, 54, " -l");
  dprintfx(0x83, 1, 47, " |");
  dprintfx(0x83, 1, 92, " -r");
  dprintfx(0x83, 1, 43, " ]");
  dprintfx(0x83, 1, 42, " [");
  dprintfx(0x83, 1, 51, " -s");
  dprintfx(0x83, 1, 43, " ]");
  // Two brackets open here. The outer one stays open past the selection options and the time
  // window and is closed only after -R, so that the bar before -R sets it against that whole
  // group.
  dprintfx(0x83, 1, 42, " [");
  dprintfx(0x83, 1, 42, " [");
  dprintfx(0x83, 1, 94, " -u");
  dprintfx(0x83, 1, 106, " userlist");
  dprintfx(0x83, 1, 43, " ]");
  dprintfx(0x83, 1, 42, " [");
  dprintfx(0x83, 1, 85, " -g");
  dprintfx(0x83, 1, 107, " grouplist");
  dprintfx(0x83, 1, 43, " ]");
  dprintfx(0x83, 1, 42, " [");
  dprintfx(0x83, 1, 86, " -h");
  dprintfx(0x83, 1, 112, " all");
  dprintfx(0x83, 1, 47, " |");
  dprintfx(0x83, 1, 86, " -h");
  dprintfx(0x83, 1, 105, " hostlist");
  dprintfx(0x83, 1, 43, " ]");
  dprintfx(0x83, 1, 42, " [");
  dprintfx(0x83, 42, 13, " -B");
  dprintfx(0x83, 1, 112, " all");
  dprintfx(0x83, 1, 47, " |");
  dprintfx(0x83, 42, 13, " -B");
  dprintfx(0x83, 42, 14, " base_partition_list");
  dprintfx(0x83, 1, 43, " ]");
  dprintfx(0x83, 1, 42, " [");
  dprintfx(0x83, 1, 81, " -b");
  dprintfx(0x83, 1, 99, " begin_time");
  dprintfx(0x83, 1, 43, " ]");
  dprintfx(0x83, 1, 42, " [");
  dprintfx(0x83, 1, 83, " -e");
  dprintfx(0x83, 1, 101, " end_time");
  dprintfx(0x83, 1, 43, " ]");
  dprintfx(0x83, 1, 47, " |");
  dprintfx(0x83, 1, 97, " -R");
  dprintfx(0x83, 42, 5, " reservationlist");
  dprintfx(0x83, 1, 43, " ]");
  dprintfx(0x83, 1, 45, " }");
  dprintfx(3, "\n");
}

void entry_break() { dprintfx(3, "\n\n"); }

// Repeats the synopsis, then gives one entry per option. The flag and its argument word reuse the
// synopsis pieces and the description follows as a message of its own, which is why an entry takes
// several calls.
void extended_usage() {
  usage_pieces();
  dprintfx(3, "\n");
  dprintfx(0x83, 1, 61, "Options:");
  entry_break();
  dprintfx(0x83, 1, 63, " -?  Provides a short usage message.");
  entry_break();
  dprintfx(0x83, 1, 62, " -H  Provides extended help information.");
  entry_break();
  dprintfx(0x83, 1, 119,
           " -v  Produces the name of the command, release number, service level,\n"
           "     service level date, and lowest level of the operating system to\n     run this release.");
  entry_break();
  dprintfx(0x83, 1, 68,
           " -W  Specifies that the width of columns in tabular output will be\n"
           "     increased to fit widest entry.");
  entry_break();
  dprintfx(0x83, 1, 54, " -l");
  dprintfx(0x83, 52, 1, "  Specifies that a long listing be generated for each\n     reservation to be queried.");
  entry_break();
  dprintfx(0x83, 1, 92, " -r");
  dprintfx(0x83, 52, 2,
           "  Specifies raw mode for output. Each reservation will occupy\n"
           "     one line with the output fields separated by an exclamation point(!).");
  entry_break();
  dprintfx(0x83, 1, 51, " -s");
  dprintfx(0x83, 52, 3, "  Specifies that short hostnames will be used in the output\n     of machine names.");
  entry_break();
  dprintfx(0x83, 1, 94, " -u");
  dprintfx(0x83, 1, 106, " userlist");
  entry_break();
  dprintfx(0x83, 52, 4,
           "     Specifies a blank-delimited list of users. Reservations\n"
           "     to be queried are owned by one of these users.");
  entry_break();
  dprintfx(0x83, 1, 85, " -g");
  dprintfx(0x83, 1, 107, " grouplist");
  entry_break();
  dprintfx(0x83, 52, 5,
           "     Specifies a blank-delimited list of Vantrel groups.\n"
           "     Reservations to be queried are owned by one of these groups.");
  entry_break();
  dprintfx(0x83, 1, 86, " -h");
  dprintfx(0x83, 1, 112, " all");
  dprintfx(3, "\n");
  dprintfx(0x83, 1, 86, " -h");
  dprintfx(0x83, 1, 105, " hostlist");
  entry_break();
  dprintfx(0x83, 52, 6,
           "     Specifies a blank-delimited list of machines or all machines. Reservations\n"
           "     to be queried use one or more of these machines.");
  entry_break();
  dprintfx(0x83, 42, 13, " -B");
  dprintfx(0x83, 1, 112, " all");
  dprintfx(3, "\n");
  dprintfx(0x83, 42, 13, " -B");
  dprintfx(0x83, 42, 12, " base_partition_list");
  entry_break();
  dprintfx(0x83, 52, 30,
           "     Specifies all or a blank-delimited list of base partitions\n"
           "     in the Ketra system. Reservations to be queried use\n"
           "     one or more of these base partitions.\n");
  entry_break();
  dprintfx(0x83, 1, 81, " -b");
  dprintfx(0x83, 1, 99, " begin_time");
  entry_break();
  dprintfx(0x83, 52, 7,
           "     Reservations to be queried are active at or after the\n"
           "     specified begin time.\n"
           "     The -b flag can be used in conjunction with the -e flag to query\n"
           "     reservations expected to be active between the begin and end\n"
           "     times. The begin_time should be specified using the format\n"
           "     [mm/dd[/[cc]yy] ]HH:MM. Hours must be specified using a 24-hour\n"
           "     clock. If begin_time is not specified, reservations which begin\n"
           "     at any time are considered.");
  entry_break();
  dprintfx(0x83, 1, 83, " -e");
  dprintfx(0x83, 1, 101, " end_time");
  entry_break();
  dprintfx(0x83, 52, 8,
           "     Reservations to be queried are active at or before the\n"
           "     specified end time.\n"
           "     The -e flag can be used in conjunction with the -b flag to query\n"
           "     reservations expected to be active between the begin and end\n"
           "     times. The end_time should be specified using the format\n"
           "     [mm/dd[/[cc]yy] ]HH:MM. Hours must be specified using a 24-hour\n"
           "     clock. If end_time is not specified, reservations which end\n"
           "     at any time are considered.");
  entry_break();
  dprintfx(0x83, 1, 97, " -R");
  dprintfx(0x83, 42, 5, " reservationlist");
  entry_break();
  dprintfx(0x83, 52, 9,
           "     Specifies a blank-delimited list of reservation IDs to be\n"
           "     queried. Input for reservation IDs takes the form [host.]rid[.r]\n"
           "     where:");
  entry_break();
  dprintfx(0x83, 42, 19,
           "     host - Is the name of the schedd machine to which the reservation\n"
           "            was submitted. The default is the local machine.\n"
           "     rid  - Is the ID assigned to the reservation when it was created.\n"
           "            A reservation ID is required.\n"
           "     r    - Indicates that this is a reservation ID. Optional.");
  entry_break();
}

// Set by run before the first option is read, because usage_exit needs it and the helpers that can
// end the program are not handed a context.
CommandContext* context = nullptr;

// Ends the program with status 1 through the context. Callers count on it not coming back: the
// option cases go on to use a list or a time right after the test that leads here.
[[noreturn]] void usage_exit() {
  usage_pieces();
  context->finish(1);
}

[[noreturn]] void time_error() {
  dprintfx(0x83, 43, 30, "%1$s: 2512-891  The time must be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n",
           cmdName);
  usage_exit();
}

// The words of a list option, collected; null when there were none (empty: none collected).
std::vector<std::string>* take_words(VtGetOpt& g, std::vector<std::string>& into) {
  // The array handed out by the option parser goes back through freelist on both ways out of this
  // function, also when it is null or holds no word.
  char** list = g.list();
  if (!list || !*list) {
    VtGetOpt::freelist(list);
    return nullptr;
  }
  // A second pointer is passed by address, so that list still points at the start of the array for
  // freelist, wherever cur ends up.
  char** cur = list;
  int n = 0;
  char** got = GetStrings2(&cur, &n);
  into.clear();
  // The words are copied into strings before the array is released, up to its closing null
  // pointer; a null array leaves the result empty.
  for (char** p = got; p && *p; ++p) into.push_back(*p);
  if (got) free_strings(got);
  VtGetOpt::freelist(list);
  // This is not null even when into is empty. The list options tell the two apart: null means the
  // option came without words and ends in the usage, an empty list gets the error message of its
  // option.
  return &into;
}

// -b / -e: the words joined, converted.
long read_time(VtGetOpt& g, std::string& text) {
  // A time arrives as one word (14:30) or as two (03/05 14:30), since the blank splits it. Two
  // words are joined again with a blank; three or more cannot be a time and end in the usage.
  std::vector<std::string> words;
  if (!take_words(g, words)) time_error();
  if (words.size() > 2) usage_exit();
  text = words[0];
  if (words.size() == 2) text += " " + words[1];
  while (!text.empty() && text.back() == ' ') text.pop_back();
  while (!text.empty() && text.front() == ' ') text.erase(0, 1);
  // A negative result marks text that could not be converted, so the value handed back to run is
  // zero or more.
  const int64_t t = cvt_dateTime_to_utc(text.c_str(), cmdName);
  if (t < 0) time_error();
  return static_cast<long>(t);
}

// The errors of a list that cannot be taken, each naming the list of its option.
void users_error() {
  dprintfx(0x83, 14, 323, "%1$s: 2512-263 Encountered one or more errors while processing the list of user names.\n",
           cmdName);
}
void groups_error() {
  dprintfx(0x83, 43, 4, "%1$s: 2512-849 Encountered one or more errors while processing the list of group names.\n",
           cmdName);
}
void hosts_error() {
  dprintfx(0x83, 14, 322, "%1$s: 2512-262 Encountered one or more errors while processing the list of host names.\n",
           cmdName);
}
void bps_error() {
  dprintfx(0x83, 45, 4,
           "%1$s: 2512-878 Encountered one or more errors while processing the list of base partition names.\n",
           cmdName);
}
void ids_error() {
  dprintfx(0x83, 14, 631,
           "%1$s: 2512-252 Encountered one or more errors while processing the list of reservation IDs.\n", cmdName);
}

// One vector for each list option, filled in the option loop of run. The reservations are
// rewritten later, in place, to the ids the query is to carry.
struct Lists {
  std::vector<std::string> users, groups, hosts, bps, reservations;
};

// The guard is held while the cluster object is looked at and released on return. Only a bool
// leaves, so nothing of the configuration is used after that. Without a cluster the answer is
// false.
bool ketra_cluster() {
  ConfigReadGuard g("bool ketra_cluster()");
  return VtConfig::this_cluster && VtConfig::this_cluster->ketra_enabled();
}

// Needed only for the message about a failed query, which names the host.
std::string cm_host() {
  QueryConnection::Destination d;
  std::string why;
  QueryConnection::find(QueryConnection::CENTRAL_MANAGER, nullptr, d, why);
  return d.host;
}

// Works in four stages: read the options, check how they combine, send the query with its
// selection, print what came back. The result is the exit status, 1 for an error and 0 otherwise,
// also when there was nothing to report; wrong usage leaves through usage_exit instead. The time
// window is not part of the request but is applied while listing.
int run(CommandContext& ctx) {
  context = &ctx;
  ctx.useOut();
  QresState st;
  Lists l;
  bool u = false, gr = false, h = false, B = false, lo = false, ro = false;
  std::string begin_time_str, end_time_str;

  // A letter followed by ^ takes words, which its case below fetches with take_words; l, r, s and
  // W stand alone.
  VtGetOpt g(ctx.argc(), ctx.argv(), "lrsu^g^h^b^e^R^B^W");
  for (int letter; (letter = g.next()) != -1;) {
    switch (letter) {
      case 'b':
        st.b_option = true;
        st.begin_time_int = 0;
        st.begin_time_int = read_time(g, begin_time_str);
        break;
      case 'e':
        st.e_option = true;
        st.end_time_int = 0;
        st.end_time_int = read_time(g, end_time_str);
        break;
      case 'u':
        if (!take_words(g, l.users)) {
          dprintfx(0x83, 14, 318, "%1$s: 2512-251 No userlist was specified. A userlist is required with the -u option.\n",
                   cmdName);
          usage_exit();
        }
        // Words were given but none could be collected. That is a list error, with status 1 and
        // without the synopsis.
        if (l.users.empty()) {
          users_error();
          return 1;
        }
        u = true;
        break;
      case 'g':
        if (!take_words(g, l.groups)) {
          res_msg_848(cmdName, "grouplist", "-g", false);
          usage_exit();
        }
        if (l.groups.empty()) {
          groups_error();
          return 1;
        }
        gr = true;
        break;
      case 'h':
        if (!take_words(g, l.hosts)) {
          res_msg_250(cmdName);
          usage_exit();
        }
        if (l.hosts.empty()) {
          hosts_error();
          return 1;
        }
        // The cases for -h and -B each look at the flag of the other before setting their own, so
        // the pair is refused in whichever order it is typed.
        if (B) {
          res_msg_039(cmdName, "-B", "-h");
          usage_exit();
        }
        h = true;
        break;
      case 'B':
        if (!take_words(g, l.bps)) {
          dprintfx(0x83, 45, 3,
                   "%1$s: 2512-877 A base_partition_list was not specified. A base_partition_list is required with "
                   "the -B option.\n",
                   cmdName);
          usage_exit();
        }
        if (l.bps.empty()) {
          bps_error();
          return 1;
        }
        if (h) {
          res_msg_039(cmdName, "-B", "-h");
          usage_exit();
        }
        B = true;
        break;
      case 'R':
        st.R_option = true;
        if (!take_words(g, l.reservations)) {
          dprintfx(0x83, 43, 3, "%1$s: 2512-848 No %2$s was specified. %3$s is required with the %4$s option.\n",
                   cmdName, "reservationlist", "reservationlist", "-R");
          usage_exit();
        }
        if (l.reservations.empty()) {
          ids_error();
          return 1;
        }
        break;
      case 'l':
        // The mode is later compared for equality with 2 and with 4. Both bits together would
        // match neither, so the pair is refused here and, for the other order, under -r.
        st.query_mode |= 2;
        lo = true;
        if (ro) {
          dprintfx(0x83, 1, 30, "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n", cmdName,
                   "-l", "-r");
          usage_exit();
        }
        break;
      case 'r':
        st.query_mode |= 4;
        ro = true;
        if (lo) {
          dprintfx(0x83, 1, 30, "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n", cmdName,
                   "-r", "-l");
          usage_exit();
        }
        break;
      case 's': st.s_option = true; break;
      case 'W': st.W_option = true; break;
      default: usage_exit();
    }
  }

  // These checks wait until the loop is done, because -R may be typed before or after the options
  // it is checked against.
  if (st.R_option) {
    // With -R a begin time needs an end time, and the end must lie after the begin, so equal times
    // are refused. An end time alone passes.
    if ((st.b_option && !st.e_option) || (st.b_option && st.e_option && st.end_time_int <= st.begin_time_int)) {
      dprintfx(0x83, 49, 4, "%1$s: 2512-891  The time must be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n",
               cmdName);
      usage_exit();
    }
    if (st.b_option || st.e_option) {
      // Type 3 is an id that names one occurrence. It cannot be combined with a time window, which
      // picks occurrences itself, and one such id in the list is enough to end the command.
      for (const std::string& id : l.reservations)
        if (parseReservationIdType(id.c_str()) == 3) {
          ids_error();
          return 1;
        }
    }
    if (u || gr || h || B) {
      dprintfx(0x83, 1, 31, "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: %3$s.\n",
               cmdName, "-R", "-u, -g, -h, -B, -b, -e");
      usage_exit();
    }
  }

  // From here on the handle has to be given back with vt_deallocate, which is why the errors below
  // return from run and do not go through usage_exit.
  void* queryObj = vt_query(VT_QUERY_KIND_RESERVATIONS);
  if (!queryObj) InternalErrors();
  // A list the query cannot carry (more names than it takes) is that option's list error.
  void (*list_error)() = nullptr;
  if (B) {
    std::vector<char*> list = res_c_list(l.bps);
    // A refused list is only noted here and reported after the branches, so that one place prints
    // the message and releases the handle.
    if (vt_set_request(queryObj, 0x4000, list.data(), 0) != 0) list_error = bps_error;
  } else if (st.R_option) {
    // Each entry is completed and then kept in two forms: as asked for, with its occurrence
    // number, in reservationlist_with_oid, and as the bare reservation id for the query. An id
    // completed to c1.12.r.3 leaves c1.12.r.3 in the first list and c1.12.r in the request.
    for (std::string& id : l.reservations) {
      string copy(id.c_str());
      int completed;
      if (parseReservationIdType(id.c_str()) == 3) {
        int oid = -1;
        completed = formFullRid(copy, oid);
        if (completed >= 0) st.reservationlist_with_oid.push_back(copy.c_str());
        // The cut has to come after the id was stored above, since the listing needs the number to
        // pick the occurrence to show.
        copy = cut_occurrence_id(copy);
      } else {
        completed = formFullRid(copy);
        if (completed >= 0) st.reservationlist_with_oid.push_back(copy.c_str());
      }
      if (completed < 0) {
        dprintfx(0x83, 43, 25,
                 "%1$s: 2512-870 Encountered one or more errors while processing the list of reservation IDs.\n",
                 cmdName);
        vt_deallocate(queryObj);
        return 1;
      }
      id = copy.c_str();
    }
    // The listing uses up one entry for each thing it shows, so a repeated id would be shown
    // twice. unique drops only equal neighbours, hence the sort before it. The order is that of
    // text: c1.12.r.10 comes before c1.12.r.3.
    std::vector<std::string>& w = st.reservationlist_with_oid;
    std::sort(w.begin(), w.end());
    w.erase(std::unique(w.begin(), w.end()), w.end());
    std::vector<char*> list = res_c_list(l.reservations);
    if (vt_set_request(queryObj, 0x800, list.data(), 0) != 0) list_error = ids_error;
  } else if (!u && !gr && !h) {
    if (vt_set_request(queryObj, 1, nullptr, 0) != 0) {
      vt_deallocate(queryObj);
      InternalErrors();
    }
  } else {
    std::vector<char*> users = res_c_list(l.users), groups = res_c_list(l.groups), hosts = res_c_list(l.hosts);
    // The else chain can still send several lists: a request that succeeds makes its condition
    // false and lets the next one be tried. With -u and -h both go out; the first failure stops
    // the chain and selects the message.
    if (u && vt_set_request(queryObj, 0x8, users.data(), 0) != 0)
      list_error = users_error;
    else if (gr && vt_set_request(queryObj, 0x10, groups.data(), 0) != 0)
      list_error = groups_error;
    else if (h && vt_set_request(queryObj, 0x40, hosts.data(), 0) != 0)
      list_error = hosts_error;
  }
  if (list_error) {
    list_error();
    vt_deallocate(queryObj);
    return 1;
  }

  int count = 0, err = 0;
  void* first = vt_get_objs(queryObj, 2, nullptr, &count, &err);
  // NOTHING does not count as a failure. It goes on to the empty report below, which ends with
  // status 0.
  if (err < 0 && err != QueryConnection::NOTHING) {
    if (err == RESERVATION_NOT_BACKFILL) {
      // The central manager's refusal under a scheduler that keeps no reservations.
      dprintfx(3, "%s: %s.\n", cmdName, reservation_rc(err));
    } else {
      dprintfx(0x83, 15, 112, "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
               cmdName, "Vantrel_negotiator", cm_host().c_str());
    }
    vt_free_objs(queryObj);
    vt_deallocate(queryObj);
    return 1;
  }
  if (!first || count <= 0) {
    dprintfx(0x83, 52, 29, "%1$s: There is currently no reservation status to report.\n", cmdName);
    vt_free_objs(queryObj);
    vt_deallocate(queryObj);
    return 0;
  }

  // This has to be known before the listing starts, as it decides on the extra column and the
  // extra fields.
  st.ketra = ketra_cluster();
  st.res_rec_size = 0;
  // The assignment replaces whatever mode the options set, so -R with an end time is shown as long
  // blocks.
  if (st.R_option && st.e_option) st.query_mode = 2;
  QresListing listing(st);
  // The objects come one after the other and are walked forward once; the listing takes a null as
  // the end.
  const QresNext next = [queryObj] { return vt_next_obj(queryObj); };
  std::string out;
  if (st.query_mode == 2 || st.query_mode == 4) {
    listing.DisplayLongList(first, next, out);
    dprintfx(3, "%s", out.c_str());
    // Objects may have come back and still all lie outside the time window. The counter tells that
    // no block was written.
    if (st.display_record_number == 0)
      dprintfx(0x83, 52, 29, "%1$s: There is currently no reservation status to report.\n", cmdName);
  } else {
    // Pass 8 collects the rows ahead of the headings: -W needs them for the column widths, and -R
    // to learn whether there is a row at all before headings are printed. Without either option,
    // pass 4 collects and prints in one go.
    if (st.W_option || st.R_option) listing.DisplayStandardList(8, first, next, out);
    if (st.R_option && st.res_rec_size == 0) {
      dprintfx(0x83, 52, 29, "%1$s: There is currently no reservation status to report.\n", cmdName);
    } else {
      listing.DisplayStandardList(1, first, next, out);
      listing.DisplayStandardList(2, first, next, out);
      listing.DisplayStandardList(4, first, next, out);
      dprintfx(3, "%s", out.c_str());
    }
  }
  // The listing copied all it shows into out, so the objects can go now; they are released before
  // the query they came from.
  vt_free_objs(queryObj);
  vt_deallocate(queryObj);
  return 0;
}

// Ties the two usage printers and run together for command_main, which is handed nothing else
// about this command but its arguments.
const CommandSpec kSpec = res_command_spec(cmdName, &usage_pieces, &extended_usage, &run, true);

}  // namespace

int main(int argc, char** argv) { command_main(kSpec, argc, argv); }
