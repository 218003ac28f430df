// vtmkres: makes an advance reservation through the schedd of this host: machines (or Ketra
// c-nodes) chosen by one of six methods, held from a start time for a duration, once or on
// a crontab schedule. The command checks its whole command line, fills the reservation
// parameter record and prints the new reservation's id, or why it was not made.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "client/VtGetOpt.h"
#include "client/VtRequestCommands.h"
#include "client/VtReservation.h"
#include "commands/CommandFrame.h"
#include "commands/ScaleAcross.h"
#include "commands/Vtmkres_cmd_common.h"
#include "log/Printer.h"
#include "log/VtError.h"
#include "model/RecurringSchedule.h"
#include "model/ReservationRc.h"
#include "model/ReservationRequests.h"

namespace {

const char* const kName = "vtmkres";

void usage() {
  res_usage_opening(kName);
  res_token(1, 93, " -t");
  res_token(42, 2, " start_time");
  res_token(1, 82, " -d");
  res_token(42, 3, " duration");
  res_token(1, 44, " {");
  res_token(1, 90, " -n");
  res_token(42, 4, " number_of_nodes");
  res_token(1, 47, " |");
  res_token(1, 86, " -h");
  res_token(42, 17, " free");
  res_token(1, 47, " |");
  res_token(1, 86, " -h");
  res_token(1, 105, " hostlist");
  res_usage_step_file_cnode_methods();
  res_token(1, 45, " }");
  res_usage_optional(98, " -U", 1, 106, " userlist");
  res_usage_optional(96, " -G", 1, 107, " grouplist");
  res_usage_yes_no_modes();
  res_usage_optional(85, " -g", 1, 108, " group");
  res_usage_optional(89, " -m", 1, 100, " binding_method");
  res_usage_optional(83, " -e", 1, 102, " expiration");
  res_token(1, 45, " }");
  dprintfx(3, "\n");
}

void extended_usage() {
  usage();
  dprintfx(3, "\n");
  res_help_standard_options();
  res_help_head({{1, 93, " -t"}, {42, 2, " start_time"}});
  res_help_para(44, 17,
                "     For a one-time reservation, specifies the start time\n"
                "     of the reservation using the format: [mm/dd[/[cc]yy] ] HH:MM.\n"
                "     Hours must be specified using a 24-hour clock.\n\n"
                "     For a recurring reservation, specifies the\n"
                "     frequency at which the reservation will occur using the\n"
                "     crontab format of 'minute hour day_of_month month day_of_week'.\n"
                "     This string can be optionally followed by a start time (as described previously\n"
                "     for  a one-time reservation) to indicate a start time for the first occurrence.");
  res_help_head({{1, 82, " -d"}, {42, 3, " duration"}});
  res_help_para(44, 3, "     Specifies the duration of the reservation in minutes.");
  res_help_head({{1, 90, " -n"}, {42, 4, " number_of_nodes"}});
  res_help_para(44, 4,
                "     Specifies the number of nodes to reserve. For reserving a\n"
                "     number of Ketra c-nodes, see the -c option.");
  res_help_head({{1, 86, " -h"}, {42, 17, " free"}});
  dprintfx(3, "\n");
  res_token(1, 86, " -h");
  res_token(1, 105, " hostlist");
  res_help_para(44, 5,
                "     Specifies a blank-delimited list of machines to reserve.\n"
                "     To reserve every node in the Vantrel cluster,\n"
                "     the -h hostlist option will need to be used and if\n"
                "     any one of the nodes can not be reserved, the request will fail.\n"
                "     Specifying the reserved word free will reserve all machines\n"
                "     available for this reservation which currently have an active\n"
                "     Vantrel_startd daemon. The reservation request will succeed\n"
                "     if at least one node can be included in the reservation.");
  res_help_head({{1, 88, " -j"}, {1, 109, " jobstep"}});
  res_help_para(44, 6,
                "     Specifies the job step whose requirements will be used to\n"
                "     determine what resources to reserve. The job step must be in an\n"
                "     idle-like state and takes the form [host.]jobid.stepid where:");
  res_help_step_form();
  dprintfx(3, "\n");
  dprintfx(0x83, 42, 8, "              The stepid is required.");
  res_help_para(42, 18,
                "     If the job step is of type ketra, then only Ketra c-nodes\n"
                "     will be reserved to satisfy the Ketra resource requirements\n"
                "     of the job step.");
  res_help_head({{1, 84, " -f"}, {1, 110, " job_command_file"}});
  res_help_para(44, 7,
                "     Specifies the full path to a job_command_file that will be\n"
                "     submitted and the first job step used to determine what nodes to\n"
                "     reserve. All job steps will be bound to the reservation, or if the\n"
                "     reservation request fails, be placed in the NotQueued state.\n"
                "     The jobid of the newly created job will be displayed.");
  res_help_cnodes();
  res_help_head({{1, 95, " -F"}, {1, 111, " host_file"}});
  res_help_para(44, 15,
                "     Specifies the name of a file containing a list of machines to reserve.\n"
                "     If the full path is not specified, then the current working directory\n"
                "     is assumed.  The format of the file is to have one host name per line.\n"
                "     It can also contain blank lines and comment lines.\n"
                "     Comment lines start with a '#'.\n"
                "     If any one of the nodes cannot be reserved, the request will fail.");
  res_help_head({{1, 98, " -U"}, {1, 106, " userlist"}});
  res_help_para(44, 8, "     Specifies a blank-delimited list of users who can use the\n     reservation.");
  res_help_head({{1, 96, " -G"}, {1, 107, " grouplist"}});
  res_help_para(44, 9,
                "     Specifies a blank-delimited list of Vantrel groups\n     whose users can use the reservation.");
  res_help_yes_no_head(51, " -s");
  res_help_para(44, 10, "     Specifies SHARED mode if yes.\n     The default is not to share the reservation.");
  res_help_yes_no_head(87, " -i");
  res_help_para(44, 11,
                "     Specifies REMOVE_ON_IDLE mode if yes.\n"
                "     The default is not to remove the reservation automatically.\n"
                "     When the REMOVE_ON_IDLE option is used with a recurring\n"
                "     reservation, only the active occurrence will be removed.");
  res_help_head({{1, 85, " -g"}, {1, 108, " group"}});
  res_help_para(44, 12, "     Specifies the Vantrel group that will own the reservation.");
  res_help_head({{1, 89, " -m"}, {1, 100, " binding_method"}});
  res_help_para(44, 18,
                "     Specifies the method that  will be used when job steps are bound to a\n"
                "     reservation. Possible options are:\n"
                "     firm: Use firm-binding by default, but allow soft-binding\n"
                "     soft: Use soft-binding by default, but allow firm-binding");
  res_help_expiration();
  res_help_timeout_note();
  dprintfx(3, "\n\n");
}

struct State {
  int method = -1;   // a ReservationDataKind of a method option, -1 none
  int nodes = 0;
  int cnodes = 0;
  std::vector<std::string> hosts, users, groups;
  std::string step, jcf, host_file, group, machine_type;
  std::string binding = "";
  bool shared = false, remove_on_idle = false;
  std::vector<std::string> t_words, e_words;
  bool recurring = false;
  std::string schedule, first;
  bool t_given = false, d_given = false, e_given = false, U_given = false, G_given = false,
       g_given = false, m_given = false, P_given = false, T_given = false, quiet = false;
  int duration = 0;
};

// A method option: no method may have been chosen before.
void take_method(CommandContext& ctx, State& st, int kind, const char* option, const char* others) {
  if (st.method != -1) {
    res_msg_039(kName, option, others);
    res_fail_usage(ctx);
  }
  st.method = kind;
}

int count_value(CommandContext& ctx, const char* v, const char* option, int minimum_msg) {
  if (!v) {
    res_msg_872(kName, option);
    res_fail_usage(ctx);
  }
  if (!res_isint(v)) res_fail_usage(ctx);
  const int n = res_atoix(v);
  if (n < 1) {
    if (minimum_msg == 847)
      dprintfx(0x83, 43, 2, "%1$s: 2512-847 Duration of at least %2$ld minutes must be specified.\n", kName, 1L);
    else
      dprintfx(0x83, 43, 7, "%1$s: 2512-852 The minimum number of nodes that may be reserved is %2$ld.\n",
               kName, 1L);
    ctx.finish(1);
  }
  return n;
}

void start_time(CommandContext& ctx, State& st, const std::vector<std::string>& w) {
  if (w.empty()) {
    res_msg_846(kName);
    res_fail_usage(ctx);
  }
  const int kind = isRecurringReservation(w[0].c_str());
  if (kind < 0) {
    res_msg_846(kName);
    res_fail_usage(ctx);
  }
  st.recurring = kind > 0;
  st.schedule.clear();
  st.first.clear();
  if (st.recurring) {
    if (w.size() > 1 || res_split_recurring(w[0].c_str(), st.schedule, st.first) != 0) {
      res_msg_846(kName);
      res_fail_usage(ctx);
    }
  } else if (w.size() > 2) {
    res_msg_846(kName);
    res_fail_usage(ctx);
  }
  st.t_words = w;
  st.t_given = true;
}

int run(CommandContext& ctx) {
  if (refused_on_main_scale_across(kName)) return 1;
  State st;
  VtGetOpt g(ctx.argc(), ctx.argv(), "qt^d:n:h^j:f:c:U^G^s:i:g:F:e^m:DT:", '\0');
  for (int c; (c = g.next()) != -1;) {
    const char* v = g.value();
    switch (c) {
      case 'q': st.quiet = true; break;
      case 'P': st.P_given = true; break;
      case 't': start_time(ctx, st, res_words(g)); break;
      case 'd':
        st.duration = count_value(ctx, v, "-d", 847);
        st.d_given = true;
        break;
      case 'n':
        take_method(ctx, st, RESERVATION_BY_NODE, "-n", "-h, -j, -f -c, -F");
        st.nodes = count_value(ctx, v, "-n", 852);
        break;
      case 'c':
        take_method(ctx, st, RESERVATION_BY_KT_CNODE, "-c", "-n, -h, -j, -f, -F");
        st.cnodes = count_value(ctx, v, "-c", 852);
        break;
      case 'h':
        take_method(ctx, st, RESERVATION_BY_HOSTLIST, "-h", "-n, -j, -f, -c, -F");
        st.hosts = res_words(g);
        if (st.hosts.empty()) {
          res_msg_250(kName);
          res_fail_usage(ctx);
        }
        break;
      case 'j':
      case 'f':
      case 'F': {
        const char* opt = c == 'j' ? "-j" : c == 'f' ? "-f" : "-F";
        take_method(ctx, st, c == 'j' ? RESERVATION_BY_JOBSTEP : c == 'f' ? RESERVATION_BY_JCF : RESERVATION_BY_HOSTFILE,
                    opt, c == 'j' ? "-n, -h, -f, -c, -F" : c == 'f' ? "-n, -h, -j, -c, -F" : "-n, -j, -f, -c, -h");
        if (!v) {
          const char* what = c == 'j' ? "jobstep" : c == 'f' ? "job_command_file" : "host_file";
          res_msg_848(kName, what, opt, true);
          res_fail_usage(ctx);
        }
        (c == 'j' ? st.step : c == 'f' ? st.jcf : st.host_file) = v;
        break;
      }
      case 'U':
      case 'G': {
        std::vector<std::string> w = res_words(g);
        if (w.empty()) {
          res_msg_848(kName, c == 'U' ? "userlist" : "grouplist", c == 'U' ? "-U" : "-G", c == 'U');
          res_fail_usage(ctx);
        }
        (c == 'U' ? st.users : st.groups) = w;
        (c == 'U' ? st.U_given : st.G_given) = true;
        break;
      }
      case 'g':
        if (!v) {
          res_msg_848(kName, "group", "-g", false);
          res_fail_usage(ctx);
        }
        st.group = v;
        st.g_given = true;
        break;
      case 's':
      case 'i':
        if (!v) {
          res_msg_872(kName, c == 's' ? "-s" : "-i");
          res_fail_usage(ctx);
        }
        if (!res_same(v, "yes") && !res_same(v, "no")) res_fail_usage(ctx);
        (c == 's' ? st.shared : st.remove_on_idle) = res_same(v, "yes");
        break;
      case 'm':
        if (!v || (!res_same(v, "firm") && !res_same(v, "soft"))) {
          res_msg_895(kName);
          res_fail_usage(ctx);
        }
        st.binding = v;
        st.m_given = true;
        break;
      case 'e': {
        std::vector<std::string> w = res_words(g);
        if (w.empty() || w.size() > 2) {
          res_msg_776(kName);
          res_fail_usage(ctx);
        }
        st.e_words = w;
        st.e_given = true;
        break;
      }
      case 'T':
        if (!v) {
          res_msg_848(kName, "machine_type", "-T", true);
          res_fail_usage(ctx);
        }
        st.machine_type = v;
        st.T_given = true;
        break;
      default: res_fail_usage(ctx);   // -D, plain words and letters not named
    }
  }
  // Checks after the option pass.
  if (!st.t_given) {
    res_msg_846(kName);
    res_fail_usage(ctx);
  }
  if (st.T_given && !st.P_given) {
    dprintfx(0x83, 1, 690, "%1$s: 2512-416 The %2$s option must be specified with the %3$s option.\n", kName, "-T",
             "-P");
    res_fail_usage(ctx);
  }
  if (!st.d_given) {
    dprintfx(0x83, 43, 2, "%1$s: 2512-847 Duration of at least %2$ld minutes must be specified.\n", kName, 1L);
    res_fail_usage(ctx);
  }
  if (st.e_given && st.schedule.empty()) {
    dprintfx(0x83, 51, 6, "%1$s: 2512-777 The expiration time cannot be set for a one-time reservation.\n", kName);
    res_fail_usage(ctx);
  }
  if (st.P_given && (st.method == RESERVATION_BY_JCF || st.method == RESERVATION_BY_JOBSTEP)) {
    dprintfx(0x83, 1, 30, "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n", kName, "-P",
             "-f or -j");
    res_fail_usage(ctx);
  }
  if (st.P_given && st.recurring) {
    dprintfx(0x83, 1, 30, "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n", kName, "-P",
             "recurring");
    res_fail_usage(ctx);
  }

  VtError* error = nullptr;
  VT_reservation_param param;
  int rc = vt_init_reservation_param(VT_API_VERSION, &error, &param);
  if (rc != 0) {
    if (error) vt_error(&error, 1);
    res_msg_867(kName, 45, "vt_init_reservation_param()", rc);
    return 1;
  }
  VT_crontab_time* schedule = nullptr;
  std::string start_text, expiration_text;
  if (st.recurring) {
    int err = 0;
    schedule = cvt_string_to_crontab(st.schedule.c_str(), err);
    if (err || !schedule || !schedule->minutes) {
      res_msg_846(kName);
      res_fail_usage(ctx);
    }
    if (!st.first.empty()) {
      if (compareFirstOccurrence(st.first.c_str(), schedule) != 0) {
        dprintfx(0x83, 51, 7,
                 "%1$s: 2512-778 The start time specified for the first occurrence of a reservation does not "
                 "correspond to a time that the reservation is to occur.\n",
                 kName);
        res_fail_usage(ctx);
      }
      start_text = st.first;
      param.start_time = start_text.data();
    }
    param.recurrence = schedule;
  } else {
    start_text = res_join(st.t_words[0].c_str(), st.t_words.size() > 1 ? st.t_words[1].c_str() : nullptr);
    param.start_time = start_text.data();
  }
  if (st.e_given) {
    expiration_text = res_join(st.e_words[0].c_str(), st.e_words.size() > 1 ? st.e_words[1].c_str() : nullptr);
    param.expiration = expiration_text.data();
  }
  param.duration = st.duration;
  std::vector<char*> hosts = res_c_list(st.hosts), users = res_c_list(st.users), groups = res_c_list(st.groups);
  switch (st.method) {
    case -1:
      dprintfx(0x83, 45, 1,
               "%1$s: 2512-875 The method for reserving nodes and the associated data must be specified using "
               "one of the following options: %2$s.\n",
               kName, "-j, -n, -h, -f, -c, -F");
      res_fail_usage(ctx);
    case RESERVATION_BY_JOBSTEP: param.data = st.step.data(); break;
    case RESERVATION_BY_NODE: param.data = &st.nodes; break;
    case RESERVATION_BY_HOSTLIST: param.data = hosts.data(); break;
    case RESERVATION_BY_JCF: param.data = st.jcf.data(); break;
    case RESERVATION_BY_KT_CNODE: param.data = &st.cnodes; break;
    case RESERVATION_BY_HOSTFILE: param.data = st.host_file.data(); break;
  }
  param.data_type = st.method;
  if (st.shared) param.mode |= 1;
  if (st.remove_on_idle) param.mode |= 2;
  param.mode |= res_same(st.binding.c_str(), "soft") ? 8 : 4;
  if (st.U_given) param.user_list = users.data();
  if (st.G_given) param.group_list = groups.data();
  if (st.g_given) param.group = st.group.data();
  if (st.P_given) param.provision_flag = 1;
  if (st.T_given) param.machine_type = st.machine_type.data();

  ctx.useOut();
  rc = vt_make_reservation(VT_API_VERSION, &error, &param);
  const int exit_code = res_result(
      rc, error, st.quiet, kName, "vt_make_reservation()", "vtqres",
      [&] {
        dprintfx(0x83, 44, 1, "%1$s: The reservation %2$s has been successfully made.\n", kName,
                 param.ids && param.ids[0] ? param.ids[0] : "");
        if (error) vt_error(&error, 1);
      },
      [&] {
        dprintfx(0x83, 45, 2,
                 "%1$s: 2512-876 The reservation has not been created. vt_make_reservation() returns %2$s.\n", kName,
                 reservation_rc(rc));
      });
  for (char** p = param.ids; p && *p; ++p) free(*p);
  free(param.ids);
  free_crontab(schedule);
  return exit_code;
}

const CommandSpec kSpec = res_command_spec(kName, &usage, &extended_usage, &run);

}  // namespace

int main(int argc, char** argv) { command_main(kSpec, argc, argv); }
