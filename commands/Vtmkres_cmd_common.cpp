#include "commands/Vtmkres_cmd_common.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <strings.h>

#include <climits>

#include "client/VtGetOpt.h"
#include "client/VtRequestCommands.h"
#include "log/Printer.h"
#include "log/VtError.h"
#include "model/RecurringSchedule.h"
#include "model/ReservationRc.h"

CommandSpec res_command_spec(const char* name, void (*usage)(), void (*help)(), int (*run)(CommandContext&),
                             bool null_printer) {
  return CommandSpec{
      name,
      true,    // arguments outside ASCII refused
      false,   // standard output is the default printer
      null_printer,
      false,   // a line of only the name: the command's own checks say what is missing
      CommandSpec::FIRST_PASS_HV,
      CommandSpec::START_API_PROCESS,
      CommandSpec::CONFIG_EXIT,
      0,
      0, 0, nullptr,
      0, 0, nullptr,
      usage, help,
      run,
  };
}

void res_fail_usage(CommandContext& ctx) {
  ctx.useOut();
  ctx.usage();
  ctx.finish(1);
}

void res_token(int set, int id, const char* text) { dprintfx(0x83, set, id, text); }

void res_sign_tokens() {
  res_token(1, 42, " [");
  res_token(1, 116, " +");
  res_token(1, 47, " |");
  res_token(1, 117, " -");
  res_token(1, 43, " ]");
}

void res_help_standard_options() {
  dprintfx(0x83, 1, 61, "Options:");
  dprintfx(3, "\n\n");
  dprintfx(0x83, 1, 63, " -?  Provides a short usage message.");
  dprintfx(3, "\n\n");
  dprintfx(0x83, 1, 62, " -H  Provides extended help information.");
  dprintfx(3, "\n\n");
  dprintfx(0x83, 1, 119,
           " -v  Produces the name of the command, release number, service level,\n"
           "     service level date, and lowest level of the operating system to\n"
           "     run this release.");
  dprintfx(3, "\n\n");
  dprintfx(0x83, 1, 66, " -q  Specifies quiet mode: print no messages other than error messages.");
}

void res_usage_opening(const char* name) {
  usage_opening(name);
  res_token(1, 42, " [");
  res_token(1, 65, " -q");
  res_token(1, 43, " ]");
}

void res_usage_optional(int id, const char* option, int vset, int vid, const char* value, bool sign) {
  res_token(1, 42, " [");
  res_token(1, id, option);
  if (sign) res_sign_tokens();
  res_token(vset, vid, value);
  res_token(1, 43, " ]");
}

void res_usage_step_file_cnode_methods() {
  res_token(1, 47, " |");
  res_token(1, 88, " -j");
  res_token(1, 109, " jobstep");
  res_token(1, 47, " |");
  res_token(1, 84, " -f");
  res_token(1, 110, " job_command_file");
  res_token(1, 47, " |");
  res_token(42, 15, " -c");
  res_token(42, 16, " number_of_kt_cnodes");
  res_token(1, 47, " |");
  res_token(1, 95, " -F");
  res_token(1, 111, " host_file");
}

void res_usage_yes_no_modes() {
  for (const auto& o : {std::make_pair(51, " -s"), std::make_pair(87, " -i")}) {
    res_token(1, 42, " [");
    res_token(1, o.first, o.second);
    res_token(1, 44, " {");
    res_token(1, 113, " yes");
    res_token(1, 47, " |");
    res_token(1, 114, " no");
    res_token(1, 45, " }");
    res_token(1, 43, " ]");
  }
}

void res_help_head(std::initializer_list<ResToken> tokens) {
  dprintfx(3, "\n\n");
  for (const ResToken& t : tokens) res_token(t.set, t.id, t.text);
}

void res_help_para(int set, int id, const char* text) {
  dprintfx(3, "\n\n");
  dprintfx(0x83, set, id, text);
}

void res_help_yes_no_head(int id, const char* option) {
  res_help_head({{1, id, option}, {1, 44, " {"}, {1, 113, " yes"}, {1, 47, " |"}, {1, 114, " no"}, {1, 45, " }"}});
}

void res_help_step_form() {
  res_help_para(42, 7,
                "     host   - The name of the schedd machine to which the job was\n"
                "              submitted. The default is the local machine.\n"
                "     jobid  - The job ID assigned to the job when it was submitted. The\n"
                "              jobid is required.\n"
                "     stepid - The step ID assigned to the job step when it was submitted.");
}

void res_help_reservation_form(bool occurrence) {
  if (occurrence)
    res_help_para(42, 19,
                  "     host - Is the name of the schedd machine to which the reservation\n"
                  "            was submitted. The default is the local machine.\n"
                  "     rid  - Is the ID assigned to the reservation when it was created.\n"
                  "            A reservation ID is required.\n"
                  "     r    - Indicates that this is a reservation ID. Optional.\n"
                  "     oid - Is the occurrence ID of a recurring reservation. Optional.");
  else
    res_help_para(42, 19,
                  "     host - Is the name of the schedd machine to which the reservation\n"
                  "            was submitted. The default is the local machine.\n"
                  "     rid  - Is the ID assigned to the reservation when it was created.\n"
                  "            A reservation ID is required.\n"
                  "     r    - Indicates that this is a reservation ID. Optional.");
}

void res_help_cnodes() {
  res_help_head({{42, 15, " -c"}, {42, 16, " num_kt_cnodes"}});
  res_help_para(44, 14,
                "     Specifies the number of compute nodes to reserve in the\n"
                "     Ketra system.  No guarantees are made as to the shape\n"
                "     of the allocated resource for a given size. The only guarantee\n"
                "     is that the size of the allocated shape will be no smaller\n"
                "     than the requested size and as close to the requested size\n"
                "     as possible.");
}

void res_help_expiration() {
  res_help_head({{1, 83, " -e"}, {1, 102, " expiration"}});
  res_help_para(44, 19,
                "     Specifies the expiration date for a recurring reservation using the format\n"
                "     [mm/dd[/[cc]yy]HH:MM. Hours must be specified using a 24-hour clock.");
}

void res_help_timeout_note() {
  res_help_para(44, 13,
                "Note that it is possible for a time out to occur while this command is waiting for a response "
                "from the Vantrel central manager. Even if a time out occurs or the command process is killed, "
                "the command may still succeed. To determine if the request has been granted, issue the vtqres "
                "command.\n");
}

std::vector<std::string> res_words(VtGetOpt& g) {
  std::vector<std::string> w;
  char** l = g.list();
  for (char** p = l; p && *p; ++p) w.push_back(*p);
  VtGetOpt::freelist(l);
  return w;
}

std::vector<char*> res_c_list(std::vector<std::string>& words) {
  std::vector<char*> l;
  for (std::string& w : words) l.push_back(w.data());
  l.push_back(nullptr);
  return l;
}

bool res_isint(const char* w) {
  if (!w) return false;
  if (*w == '+' || *w == '-') ++w;
  if (!*w) return false;
  for (; *w; ++w)
    if (!isdigit(static_cast<unsigned char>(*w))) return false;
  return true;
}

int res_atoix(const char* w) {
  errno = 0;
  const long long v = strtoll(w, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

bool res_same(const char* a, const char* b) { return a && b && strcasecmp(a, b) == 0; }

std::string res_strip(const std::string& t) {
  const size_t b = t.find_first_not_of(" \t\n");
  if (b == std::string::npos) return "";
  const size_t e = t.find_last_not_of(" \t\n");
  return t.substr(b, e - b + 1);
}

int res_split_recurring(const char* word, std::string& schedule, std::string& first) {
  string s, f;
  if (parseCmdTimeInput(s, f, word) != 0) return -1;
  schedule = res_strip(s.c_str());
  first = res_strip(f.c_str());
  if (schedule.empty()) return -1;
  if (!first.empty() && first.find(':') == std::string::npos) return -1;
  return 0;
}

std::string res_join(const char* first, const char* second) {
  std::string t = first ? first : "";
  if (second) t += std::string(" ") + second;
  return t;
}

void res_msg_846(const char* name) {
  dprintfx(0x83, 43, 30,
           "%1$s: 2512-846 Either the start time was not specified or the time format is not valid.\n"
           "     For a one-time reservation, the start time must be specified using the format:\n"
           "     [mm/dd[/[cc]yy] ]HH:MM.\n\n"
           "     For a recurring reservation, the start time must be specified\n"
           "     using the crontab format of 'minute hour day_of_month month day_of_week'.\n",
           name);
}

void res_msg_848(const char* name, const char* what, const char* option, bool first_text) {
  if (first_text)
    dprintfx(0x83, 43, 3, "%1$s: 2512-848 No %2$s was specified. A %3$s is required with the %4$s option.\n",
             name, what, what, option);
  else
    dprintfx(0x83, 43, 3, "%1$s: 2512-848 No %2$s was specified. %3$s is required with the %4$s option.\n",
             name, what, what, option);
}

void res_msg_250(const char* name) {
  dprintfx(0x83, 14, 317, "%1$s: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n",
           name);
}

void res_msg_776(const char* name) {
  dprintfx(0x83, 51, 5,
           "%1$s: 2512-776 Either the expiration time was not specified or the time format is not valid.\n"
           "     The time should be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n",
           name);
}

void res_msg_885(const char* name) {
  dprintfx(0x83, 47, 6,
           "%1$s: 2512-885 The ID of an existing reservation to which job steps are bound must be in the format "
           "[host.]rid[r[.oid]].\n",
           name);
}

void res_msg_895(const char* name, bool two_periods) {
  if (two_periods)
    dprintfx(0x83, 51, 4, "%1$s: 2512-895 The binding method must be soft or firm..\n", name);
  else
    dprintfx(0x83, 51, 4, "%1$s: 2512-895 The binding method must be soft or firm.\n", name);
}

void res_msg_872(const char* name, const char* option) {
  dprintfx(0x83, 43, 27, "%1$s: 2512-872 The argument for the %2$s option is missing or missing a blank.\n",
           name, option);
}

void res_msg_039(const char* name, const char* option, const char* others) {
  dprintfx(0x83, 1, 31, "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: %3$s.\n",
           name, option, others);
}

void res_msg_874(const char* name, const char* call, int rc, const char* check) {
  dprintfx(0x83, 45, 29,
           "%1$s: 2512-874 %2$s returns %3$s. Please use %4$s to check whether the request has been granted.\n",
           name, call, reservation_rc(rc), check);
}

void res_msg_867(const char* name, int set, const char* call, int rc) {
  dprintfx(0x83, set, 22, "%1$s: 2512-867 Unable to complete the request. %2$s returns %3$s.\n", name, call,
           reservation_rc(rc));
}

int res_result(int rc, VtError*& error, bool quiet, const char* name, const char* call, const char* check,
               const std::function<void()>& made, const std::function<void()>& refused) {
  if (rc == 0) {
    if (!quiet) made();
  } else {
    if (error) vt_error(&error, 1);
    if (rc == RESERVATION_UNKNOWN_OUTCOME)
      res_msg_874(name, call, rc, check);
    else
      refused();
  }
  delete error;
  error = nullptr;
  return res_exit(rc);
}
