#include "commands/Vtmkres_cmd_common.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <strings.h>

#include <climits>

#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "log/Printer.h"
#include "model/RecurringSchedule.h"
#include "model/ReservationRc.h"
#include "model/VtMCluster.h"
#include "sync/SemaphoreConfig.h"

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

bool res_main_scale_across_cluster() {
  ConfigReadGuard g("bool res_main_scale_across_cluster()");
  VtCluster* cluster = VtConfig::this_cluster;
  if (!cluster || !cluster->scale_across()) return false;
  bool main = false;
  if (VtMCluster* mc = cluster->getMCluster()) {
    main = (mc->flags() & CLUSTER_SCALE_ACROSS_MAIN) != 0;
    mc->rel_ref("VtCluster::getMCluster");
  }
  return main;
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
