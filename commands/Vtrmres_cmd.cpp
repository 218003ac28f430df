// vtrmres: cancels advance reservations named by id (or the word all), or selected by
// owning users, owning groups, machines or Ketra base partitions, optionally narrowed by a
// begin and an end time that pick occurrences of recurring reservations. The central
// manager decides what matches and whether the requester may cancel it.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "client/VtGetOpt.h"
#include "client/VtRequestCommands.h"
#include "client/VtReservation.h"
#include "commands/CommandFrame.h"
#include "commands/Vtmkres_cmd_common.h"
#include "log/Printer.h"
#include "log/VtError.h"
#include "model/RecurringSchedule.h"
#include "model/Reservation.h"
#include "model/ReservationRc.h"

namespace {

const char* const kName = "vtrmres";

void bracket(int id, const char* opt, int set, int vid, const char* val) {
  res_token(1, 42, " [");
  res_token(1, id, opt);
  res_token(set, vid, val);
  res_token(1, 43, " ]");
}

void usage() {
  usage_opening(kName);
  res_token(1, 42, " [");
  res_token(1, 65, " -q");
  res_token(1, 43, " ]");
  bracket(81, " -b", 1, 99, " begin_time");
  bracket(83, " -e", 1, 101, " end_time");
  res_token(1, 44, " {");
  bracket(94, " -u", 1, 106, " userlist");
  bracket(85, " -g", 1, 107, " grouplist");
  res_token(1, 42, " [");
  res_token(1, 86, " -h");
  res_token(1, 112, " all");
  res_token(1, 47, " |");
  res_token(1, 86, " -h");
  res_token(1, 105, " hostlist");
  res_token(1, 43, " ]");
  res_token(1, 42, " [");
  res_token(42, 13, " -B");
  res_token(1, 112, " all");
  res_token(1, 47, " |");
  res_token(42, 13, " -B");
  res_token(42, 14, " base_partition_list");
  res_token(1, 43, " ]");
  res_token(1, 47, " |");
  res_token(1, 97, " -R");
  res_token(1, 44, " {");
  res_token(1, 112, " all");
  res_token(1, 47, " |");
  res_token(42, 5, " reservationlist");
  res_token(1, 45, " }");
  res_token(1, 45, " }");
  res_token(1, 45, " }");
  dprintfx(3, "\n");
}

void para(int set, int id, const char* text) {
  dprintfx(3, "\n\n");
  dprintfx(0x83, set, id, text);
}

void extended_usage() {
  usage();
  dprintfx(3, "\n");
  res_help_standard_options();
  dprintfx(3, "\n\n");
  res_token(1, 81, " -b");
  res_token(1, 99, " begin_time");
  para(48, 8,
       "     Specifies a begin time using the format [mm/dd[/[cc]yy] ]HH:MM.\n"
       "     For a recurring reservation, occurrences that are active at or after the specified begin time "
       "will be canceled.");
  dprintfx(3, "\n\n");
  res_token(1, 83, " -e");
  res_token(1, 101, " end_time");
  para(48, 9,
       "     Specifies an end time using the format [mm/dd[/[cc]yy] ]HH:MM.\n"
       "     For a recurring reservation, occurrences that are active at or before the specified end time "
       "will be canceled.");
  dprintfx(3, "\n\n");
  res_token(1, 94, " -u");
  res_token(1, 106, " userlist");
  para(48, 2,
       "     Specifies a blank-delimited list of user IDs.\n"
       "     Reservations owned by each of these users will be canceled.");
  dprintfx(3, "\n\n");
  res_token(1, 85, " -g");
  res_token(1, 107, " grouplist");
  para(48, 3,
       "     Specifies a blank-delimited list of Vantrel groups.\n"
       "     Reservations owned by each of these groups will be canceled.");
  dprintfx(3, "\n\n");
  res_token(1, 86, " -h");
  res_token(1, 112, " all");
  dprintfx(3, "\n");
  res_token(1, 86, " -h");
  res_token(1, 105, " hostlist");
  para(48, 4,
       "     Specifies a blank-delimited list of machines or all machines.\n"
       "     Reservations to be canceled use one or more of these machines.");
  dprintfx(3, "\n\n");
  res_token(42, 13, " -B");
  res_token(1, 112, " all");
  dprintfx(3, "\n");
  res_token(42, 13, " -B");
  res_token(42, 12, " base_partition_list");
  para(48, 6,
       "     Specifies a blank-delimited list of Ketra BPs or all BPs.\n"
       "     Reservations to be canceled use one or more of these Ketra BPs.");
  dprintfx(3, "\n\n");
  res_token(1, 97, " -R");
  res_token(42, 5, " reservationlist");
  res_token(1, 47, " |");
  res_token(1, 112, " all");
  para(48, 7,
       "     Specifies a blank-delimited list of reservation IDs\n"
       "     to be canceled. A Vantrel administrator can specify the\n"
       "     reserved word \"all\" to cancel all reservations in the system.\n"
       "     Non-administrators can specify the reserved word \"all\" to\n"
       "     cancel all of the reservations that they own. Input for the\n"
       "     reservation IDs must be in the form [host.]rid[.r] where:");
  para(42, 19,
       "     host - Is the name of the schedd machine to which the reservation\n"
       "            was submitted. The default is the local machine.\n"
       "     rid  - Is the ID assigned to the reservation when it was created.\n"
       "            A reservation ID is required.\n"
       "     r    - Indicates that this is a reservation ID. Optional.\n"
       "     oid - Is the occurrence ID of a recurring reservation. Optional.");
  dprintfx(3, "\n\n");
}

[[noreturn]] void fail_usage(CommandContext& ctx) {
  ctx.useOut();
  ctx.usage();
  ctx.finish(1);
}

void msg_891() {
  dprintfx(0x83, 49, 4, "%1$s: 2512-891  The time must be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n",
           kName);
}

std::vector<std::string> words_of(VtGetOpt& g) {
  std::vector<std::string> w;
  char** l = g.list();
  for (char** p = l; p && *p; ++p) w.push_back(*p);
  VtGetOpt::freelist(l);
  return w;
}

// -b or -e: the time text and its seconds.
void time_option(CommandContext& ctx, const std::vector<std::string>& w, std::string& text, int64_t& seconds) {
  if (w.empty() || w.size() > 2) {
    msg_891();
    fail_usage(ctx);
  }
  text = res_strip(res_join(w[0].c_str(), w.size() > 1 ? w[1].c_str() : nullptr));
  seconds = cvt_dateTime_to_utc(text.c_str(), kName);
  if (seconds < 0 || text.find(':') == std::string::npos) {
    msg_891();
    fail_usage(ctx);
  }
}

std::vector<char*> c_list(std::vector<std::string>& w) {
  std::vector<char*> l;
  for (std::string& s : w) l.push_back(s.data());
  l.push_back(nullptr);
  return l;
}

int run(CommandContext& ctx) {
  bool b = false, e = false, u = false, gr = false, h = false, B = false, R = false, quiet = false;
  std::string begin_text, end_text;
  int64_t begin_s = 0, end_s = 0;
  std::vector<std::string> ids, users, groups, hosts, bps;
  VtGetOpt g(ctx.argc(), ctx.argv(), "qb^e^u^g^h^B^R^", '\0');
  for (int c; (c = g.next()) != -1;) {
    switch (c) {
      case 'q': quiet = true; break;
      case 'b':
        time_option(ctx, words_of(g), begin_text, begin_s);
        b = true;
        break;
      case 'e':
        time_option(ctx, words_of(g), end_text, end_s);
        e = true;
        break;
      case 'R': {
        if (R) fail_usage(ctx);
        std::vector<std::string> w = words_of(g);
        if (w.empty()) {
          res_msg_848(kName, "reservationlist", "-R", false);
          fail_usage(ctx);
        }
        if (w[0] == "all") {
          if (w.size() > 1) fail_usage(ctx);
        } else {
          for (const std::string& id : w) {
            const int kind = parseReservationIdType(id.c_str());
            if (kind == 4 || (kind == 3 && (b || e))) {
              dprintfx(0x83, 47, 6,
                       "%1$s: 2512-885 The ID of an existing reservation to which job steps are bound must be in "
                       "the format [host.]rid[r[.oid]].\n",
                       kName);
              fail_usage(ctx);
            }
          }
        }
        ids = w;
        R = true;
        break;
      }
      case 'u':
      case 'g': {
        std::vector<std::string> w = words_of(g);
        if (w.empty()) {
          res_msg_848(kName, c == 'u' ? "userlist" : "grouplist", c == 'u' ? "-u" : "-g", false);
          fail_usage(ctx);
        }
        (c == 'u' ? users : groups) = w;
        (c == 'u' ? u : gr) = true;
        break;
      }
      case 'h': {
        std::vector<std::string> w = words_of(g);
        if (w.empty()) {
          dprintfx(0x83, 14, 317, "%1$s: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n",
                   kName);
          fail_usage(ctx);
        }
        hosts = w;
        h = true;
        if (B) {
          res_msg_039(kName, "-B", "-h");
          fail_usage(ctx);
        }
        break;
      }
      case 'B': {
        std::vector<std::string> w = words_of(g);
        if (w.empty()) {
          dprintfx(0x83, 45, 3,
                   "%1$s: 2512-877 A base_partition_list was not specified. A base_partition_list is required with "
                   "the -B option.\n",
                   kName);
          fail_usage(ctx);
        }
        bps = w;
        B = true;
        if (h) {
          res_msg_039(kName, "-B", "-h");
          fail_usage(ctx);
        }
        break;
      }
      default: fail_usage(ctx);   // plain words and letters not named
    }
  }
  if (b && !e) {
    msg_891();
    fail_usage(ctx);
  }
  if (b && e && begin_s >= end_s) {
    msg_891();
    fail_usage(ctx);
  }
  if (!b && !e && !u && !gr && !h && !B && !R) fail_usage(ctx);

  VT_remove_reservation_param record;
  vt_init_remove_reservation_param(VT_API_VERSION, &record);
  std::vector<char*> l_ids = c_list(ids), l_users = c_list(users), l_groups = c_list(groups),
                     l_hosts = c_list(hosts), l_bps = c_list(bps);
  record.reservation_ids = R ? l_ids.data() : nullptr;
  record.users = u ? l_users.data() : nullptr;
  record.groups = gr ? l_groups.data() : nullptr;
  record.hosts = h ? l_hosts.data() : nullptr;
  record.base_partitions = B ? l_bps.data() : nullptr;
  record.begin_time = begin_text.empty() ? nullptr : begin_text.data();
  record.end_time = end_text.empty() ? nullptr : end_text.data();
  VtError* error = nullptr;
  const int rc = vt_remove_reservation_xtnd(VT_API_VERSION, &error, &record);
  if (rc == 0) {
    if (!quiet)
      dprintfx(0x83, 48, 1, "%1$s: The request to remove reservations has been sent to the central manager.\n",
               kName);
  } else {
    if (error) vt_error(&error, 1);
    if (rc == RESERVATION_UNKNOWN_OUTCOME)
      res_msg_874(kName, "vt_remove_reservation()", rc, "vtqres");
    else
      res_msg_867(kName, 45, "vt_remove_reservation()", rc);
  }
  delete error;
  return res_exit(rc);
}

const CommandSpec kSpec = {
    kName,
    true,    // arguments outside ASCII refused
    false,   // standard output is the default printer
    false,   // no "/dev/null" printer
    false,
    CommandSpec::FIRST_PASS_HV,
    CommandSpec::START_API_PROCESS,
    CommandSpec::CONFIG_EXIT,
    0,
    0, 0, nullptr,
    0, 0, nullptr,
    &usage, &extended_usage,
    &run,
};

}  // namespace

int main(int argc, char** argv) { command_main(kSpec, argc, argv); }
