// vtstatus: the machines of the cluster as the central manager sees them: the standard
// listing with the cluster summary, the user's columns (-f, raw with -r), the consumable
// resources (-R), the MCMs (-M), the long listing (-l), the adapters (-a), the floating
// resources (-F) and the multicluster configuration (-C); with -X once per cluster.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "client/ArgList.h"
#include "client/ClusterList.h"
#include "client/CmFile.h"
#include "client/VtCQuery.h"
#include "client/VtGetOpt.h"
#include "client/VtQueryKetra.h"
#include "client/VtQueryMachines.h"
#include "commands/CommandFrame.h"
#include "commands/Vtstatus_cmd_adapters.h"
#include "commands/Vtstatus_cmd_cluster.h"
#include "commands/Vtstatus_cmd_floating.h"
#include "commands/Vtstatus_cmd_globals.h"
#include "commands/Vtstatus_cmd_ketra.h"
#include "commands/Vtstatus_cmd_long.h"
#include "commands/Vtstatus_cmd_resources.h"
#include "commands/Vtstatus_cmd_short.h"
#include "commands/Vtstatus_cmd_summary.h"
#include "commands/Vtstatus_cmd_user.h"
#include "config/StanzaTrees.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "log/Printer.h"
#include "log/VtError.h"
#include "model/QueryParms.h"
#include "model/VtMCluster.h"
#include "model/VtMachine.h"
#include "sync/SemaphoreConfig.h"
#include "util/Vector.h"

namespace {

// Reads the command line into an Options object, then asks the central manager for the cluster
// object and, for machine listings, for the machines, and prints them in the chosen form. run()
// prepares the query objects and the central manager's name, and a Pass does the work once, or
// once for each cluster given to -X. One Pass is reused, so each round begins by freeing what the
// last one left and end() frees the rest. File-level pointers hold the command context and the
// queries, and the context must be set before a helper can report an error and leave.
const char* const kName = "vtstatus";
const char* const kNegotiator = "Vantrel_negotiator";

// The synopsis is a macro so that the short message and the long help share it through joined
// string literals. %1$s is filled with the command name when the text is printed.
#define VTSTATUS_USAGE                                                                                         \
  "%1$s: Usage: vtstatus [-?] [-H] [-v] [-W] [-R] [-F] [-M] [-l] [-a] [-C] [-b] [-B {base_partition_list | " \
  "all}] [-P {partition_list | all}] [-X {cluster_list | all}] [-f category_list] [-r category_list] [-h "    \
  "hostlist | hostlist]\n"
#define IND "                "

const char* const kUsage = VTSTATUS_USAGE;
// This text is a printf format, so each percent sign the user should see is doubled: %%n is shown
// as %n.
const char* const kHelp =
    VTSTATUS_USAGE "\n"
    IND "Options:\n\n"
    IND "-?  Provides a short usage message.\n\n"
    IND "-H  Provides extended help information.\n\n"
    IND "-v  Outputs the name of the command, release number, service level,\n"
    IND "service level date, and operating system used to build the command.\n\n"
    IND "-W  Specifies that the width of columns in tabular output will be\n"
    IND "increased to fit widest entry.\n\n"
    IND "-R  Displays status of consumable resources associated with\n"
    IND "selected machines.\n\n"
    IND "-F  Displays status of floating consumable resources associated with\n"
    IND "the Vantrel cluster.\n\n"
    IND "-M  Displays status of MCMs associated with the selected machines.\n"
    IND "-l  Specifies that a long listing be generated for each machine for\n"
    IND "which status is requested.\n\n"
    IND "-a  Displays status of the the actual physical adapters on each machine.\n\n"
    IND "-C  Displays cluster information defined in the administration file.\n\n"
    IND "-b  Displays status information for the Ketra system.\n\n"
    IND "-B  Displays status information for the specified base partitions in the Ketra system.\n\n"
    IND "-P  Displays status information for the specified partitions in the Ketra system.\n\n"
    IND "-X  List of clusters (or all) where vtstatus is to be executed.\n\n"
    IND "-f category_list\n\n"
    IND "Specifies that a short listing consisting of fields specified in\n"
    IND "category list be generated for each machine for which status is\n"
    IND "requested. Each category that you specify must be preceded by\n"
    IND "a percent sign. This flag allows you to create a customized\n"
    IND "version of the standard vtstatus listing. The category list is a\n"
    IND "blank delimited list and can be any combinations and permutations\n"
    IND "of the following categories:\n\n"
    IND "%%n     Machine Name\n"
    IND "%%sca   Schedd Availability\n"
    IND "%%sta   Startd Availability\n"
    IND "%%scs   State of the schedd daemon\n"
    IND "%%sts   State of the startd daemon\n"
    IND "%%inq   Number of jobs in the queue that are\n"
    IND "scheduled from this machine\n"
    IND "%%act   Number of jobs that the schedd has dispatched\n"
    IND "%%r     Number of jobs running on this machine\n"
    IND "%%l     Berkeley one-minute load average\n"
    IND "%%i     Number of seconds since keyboard or mouse\n"
    IND "activity was detected\n"
    IND "%%o     OpSys. Operating System\n"
    IND "%%a     Arch. Hardware Architecture\n"
    IND "%%v     Free virtual memory. Available swap space\n"
    IND "%%d     Available disk space in Vantrel execute directory\n"
    IND "%%m     Physical memory\n"
    IND "%%mt    Maximum number of Vantrel tasks allowed\n"
    IND "%%cpu   Number of CPUs on this machine\n"
    IND "%%cm    CustomMetric\n\n"
    IND "%%X     ClusterName\n\n"
    IND "-r category_list\n\n"
    IND "Specifies that a short raw listing consisting of fields\n"
    IND "specified in category list be generated for each machine for which\n"
    IND "status is requested. The supported categories of -r option are the\n"
    IND "same as those associated with the -f option.\n\n"
    IND "hostlist\n\n"
    IND "Is a blank-delimited list of machine names.\n\n"
    IND "NOTE: -C is mutually exclusive from -l, -f, -r, -F, -R, -M, -a options.\n\n"
    IND "NOTE: -l, -f, -r, -F, -R, -M options are mutually exclusive.\n\n\n";
#undef IND

// The option letters in VtGetOpt's grammar: -f and -r take the words after them (the
// categories are those that begin with "%"), -h, -X, -B and -P the words up to the next
// option.
const char* const kOptions = "DlaRMFr^f^h^X^CbB^P^W";

// One mode is in force at a time. -C and the Ketra options -b, -B and -P leave it alone and are
// recognised by their letters instead.
enum DisplayMode { STANDARD = 0, LONG = 1, USER_F = 2, USER_R = 3, ADAPTERS = 4, RESOURCES = 5, MCMS = 6, FLOATING = 7 };

// An option is refused when one of these was met before it.
struct Conflict {
  // A row is consulted when its option is read and names the letters that may not have come
  // earlier. A pair is therefore excluded in both orders only if each option's row names the
  // other.
  char option;
  const char* refused_after;
};
// Neither the row for l nor the row for b names the other, so -l and -b combine in both orders and
// give the long Ketra listing. -D, -W and -X have no row and are not checked here. With "-a -l",
// the row for l contains a, so the line is refused at -l.
constexpr Conflict kConflicts[] = {
    {'l', "BCFMPRfra"}, {'a', "lBCFMPRbfr"},  {'R', "BCFMPabflr"},  {'M', "BCFPabflr"},
    {'F', "BCMPRabflr"}, {'C', "BFMPRbfl"},   {'f', "BCFMPRablr"},  {'r', "BCFMPRbfla"},
    {'b', "BCFMPRafhr"}, {'B', "CFMPRabfhlr"}, {'P', "BCFMRabfhlr"}, {'h', "bBP"},
};

struct Options {
  // Indexed by the option letter itself, so the letters in kOptions must stay below 128. An
  // unknown letter leaves through the usage before it could be recorded.
  bool seen[128] = {};
  int display = STANDARD;
  // Passed to the Ketra query as it is: 1 for -b, 0x4000 for -B and 0x8000 for -P. The conflict
  // table keeps these three apart, so a plain assignment is enough.
  int ketra_flags = 0;
  std::vector<std::string> ketra_names;
  bool hosts_given = false;                  // a host list was taken (-h or plain words)
  std::vector<std::string> hosts;            // canonical
  std::vector<std::string> raw_hosts;        // as typed
  std::vector<int> categories;
  std::vector<std::string> clusters;

  bool met(char c) const { return seen[static_cast<unsigned char>(c)]; }
  bool ketra() const { return met('b') || met('B') || met('P'); }
  bool cluster_info() const { return met('C'); }
};

// Set on entry to run(). usage_exit(), make_machine_query() and the -X case use it without a
// check, so none of them may run earlier.
CommandContext* context = nullptr;
// Stays null when a Ketra option was seen before parsing, so code that uses it tests it first or
// makes it on demand.
VtQueryMachines* machine_query = nullptr;
VtQueryKetra* ketra_query = nullptr;
std::string process_cm;   // the central manager as this machine knows it: its record file, else the first

// Depends on finish() ending the process. Callers put no return after it and go on as if the bad
// case were excluded.
[[noreturn]] void usage_exit() {
  context->usage();
  context->finish(1);
}

// The message shows the whole row of the refused option, not just the letter that clashed: -h
// after -b is reported as incompatible with -b, -B, -P.
[[noreturn]] void flagIncompatibility(const char* option, const char* others) {
  dprintfx(0x83, 1, 31, "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: %3$s.\n",
           MyName, option, others);
  usage_exit();
}

int init_params() { return 0; }

// "-B, -C, -F" of the letters.
std::string list_text(const char* letters) {
  std::string t;
  for (const char* c = letters; *c; ++c) {
    if (!t.empty()) t += ", ";
    t += '-';
    t += *c;
  }
  return t;
}

void check_conflicts(char option, const Options& o) {
  // Looks at the options recorded so far and leaves the program at the first clash, so a line with
  // several conflicts gets one message.
  for (const Conflict& c : kConflicts) {
    if (c.option != option) continue;
    for (const char* p = c.refused_after; *p; ++p) {
      if (!o.met(*p)) continue;
      const std::string self = std::string("-") + option;
      flagIncompatibility(self.c_str(), list_text(c.refused_after).c_str());
    }
  }
}

// Takes over a null-terminated list from the argument helpers: the words are copied and the list
// is freed, so the caller must not use it again. A null list gives an empty vector.
std::vector<std::string> take(char** list) {
  std::vector<std::string> v;
  for (char** p = list; p && *p; ++p) v.push_back(*p);
  if (list) free_strings(list);
  return v;
}

// The host names from words on: canonical and as typed.
void take_hosts(char** words, Options& o) {
  // The same words are read twice, once for canonical names and once as typed, because -X is not
  // known to be absent until the line has been read. GetHosts() gets the address of cur, so cur is
  // set back to the start before the second call.
  char** cur = words;
  o.hosts = take(words ? GetHosts(&cur, 1) : nullptr);
  cur = words;
  o.raw_hosts = take(words ? GetHosts(&cur, 0) : nullptr);
  // Set even if the list came out empty, since it records that hosts were asked for; a later plain
  // list is then refused.
  o.hosts_given = true;
}

// Plain words: ignored after -h; a second host list is refused.
void plain_hosts(char** words, Options& o) {
  // Called for loose words and for words left over after -f or -r. Thus "vtstatus node1 -l node2"
  // is refused as two host lists, while loose words read after a -h are dropped.
  if (o.met('h')) return;
  if (o.hosts_given) usage_exit();
  take_hosts(words, o);
}

void ketra_names(char** words, const char* what, const char* required, const char* option, Options& o) {
  char** cur = words;
  o.ketra_names = take(words ? GetStrings(&cur) : nullptr);
  // Covers an option with no words and one whose first word is an empty string; both give the
  // message and the usage.
  if (o.ketra_names.empty() || o.ketra_names[0].empty()) {
    dprintfx(0x83, 43, 3, "%1$s: 2512-848 No %2$s was specified. %3$s is required with the %4$s option.\n", MyName,
             what, required, option);
    usage_exit();
  }
}

// Each turn checks the option against those before it, acts on it, and records the letter last.
// While an option is handled, met() therefore answers for earlier options only.
void read_options(int argc, char** argv, Options& o) {
  VtGetOpt g(argc, argv, kOptions);
  for (int letter; (letter = g.next()) != -1;) {
    char** list = g.list();
    const char c = static_cast<char>(letter);
    // Loose words have no letter of their own, so they are neither checked here nor recorded at
    // the end of the turn.
    if (letter != VtGetOpt::PLAIN) check_conflicts(c, o);
    switch (letter) {
      case 'D': Cmd_Debug = 1; break;
      case 'W': W_option = 1; break;
      case 'l': o.display = LONG; break;
      case 'a': o.display = ADAPTERS; break;
      case 'R': o.display = RESOURCES; break;
      case 'M': o.display = MCMS; break;
      case 'F': o.display = FLOATING; break;
      case 'C': break;
      case 'b': o.ketra_flags = 1; break;
      case 'B':
        o.ketra_flags = 0x4000;
        ketra_names(list, "base partition list", "A base partition list", "-B", o);
        break;
      case 'P':
        o.ketra_flags = 0x8000;
        ketra_names(list, "partition list", "A partition list", "-P", o);
        break;
      case 'f':
      case 'r': {
        o.display = c == 'f' ? USER_F : USER_R;
        char** cur = list;
        int count = 0;
        // Without words rc is -1 and count stays 0, so the category message is printed. If some
        // categories were accepted and rc is still -1, the usage appears without that message.
        const int rc = list ? GetUserFormatList(&cur, o.categories, &count, &CheckUserFormatList) : -1;
        if (count == 0) {
          dprintfx(0x83, 15, 88, "%1$s: 2512-296 An invalid category associated with -f or -r option has been specified.\n",
                   MyName);
          VtGetOpt::freelist(list);
          usage_exit();
        }
        if (rc == -1) {
          VtGetOpt::freelist(list);
          usage_exit();
        }
        // The categories end at the first word without "%": what follows is a host list.
        if (cur && *cur) plain_hosts(cur, o);
        break;
      }
      case 'h': take_hosts(list, o); break;
      case 'X': {
        char** cur = list;
        SimpleVector<string> names(0, 5);
        if (list) {
          // Held while the cluster names are read, because this_cluster belongs to the shared
          // configuration.
          ConfigReadGuard guard("void read_options(int, char**, Options&)");
          GetClusters(&cur, VtConfig::this_cluster, names);
        }
        VtGetOpt::freelist(list);
        // The list has just been freed; clearing the pointer keeps the release at the end of the
        // turn from freeing it again.
        list = nullptr;
        // With no local multicluster name, -X ends the command with a message and status 0, before
        // a query is sent.
        if (LocalMClusterName().empty()) {
          dprintfx(0x83, 15, 137, "%1$s: No multicluster environment found.\n", MyName);
          context->finish(0);
        }
        // If no name comes out of the list, clusters stays empty and run() makes a single pass for
        // the local cluster.
        for (int i = 0; i < names.size(); ++i) o.clusters.push_back(names[i].c_str());
        break;
      }
      case VtGetOpt::PLAIN: plain_hosts(list, o); break;
      default:
        VtGetOpt::freelist(list);
        usage_exit();
    }
    VtGetOpt::freelist(list);
    if (letter != VtGetOpt::PLAIN) o.seen[static_cast<unsigned char>(c)] = true;
  }
}

// Makes the machine query object with standard error as the default printer.
void make_machine_query() {
  // Messages issued while the query object is being built go to standard error. Each way out
  // switches back first, so later text goes to the usual printer.
  context->useErr();
  try {
    machine_query = new VtQueryMachines();
  } catch (VtError* e) {
    context->useOut();
    e->explain(1);
    context->finish(1);
  } catch (VtError& e) {
    context->useOut();
    e.explain(1);
    context->finish(1);
  }
  context->useOut();
  if (!machine_query) InternalErrors();
}

void not_authorised() {
  dprintfx(0x83, 1, 158, "%1$s: 2512-716 You are not authorized to issue the %2$s command.\n", MyName, MyName);
}

// The other cluster a -X pass asks (through VT_CLUSTER_LIST); empty: this one.
std::string remote_pass;

// For a pass over another cluster the message names that cluster and ignores host, so host may be
// null there. remote_pass has to be set before the first call of a pass.
void receive_failed(const char* host) {
  if (!remote_pass.empty()) {
    dprintfx(0x83, 15, 154, "%1$s: 2512-304 An error occurred while receiving data from the %2$s daemon in cluster %3$s.\n",
             MyName, kNegotiator, remote_pass.c_str());
    return;
  }
  dprintfx(0x83, 15, 112, "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
           MyName, kNegotiator, host ? host : "");
}

void set_active_cm(const char* name) {
  // The old name is freed before the new one is copied, so name must not point into activeCM. A
  // null name becomes an empty string.
  free(activeCM);
  activeCM = strdup(name ? name : "");
  if (!activeCM) OutOfMemory();
}

// The central manager's values of the cluster object.
void take_cluster_values(void* cluster) {
  // The interval starts at 0, so if no value arrives it counts as disabled, just as a zero or
  // negative one does.
  int interval = 0;
  vt_get_data(cluster, VT_CLUSTER_NEGOTIATOR_INTERVAL, &interval);
  negotiatorIntervalDisabled = interval <= 0 ? 1 : 0;
  char* serving = nullptr;
  vt_get_data(cluster, VT_CLUSTER_SERVING_CM, &serving);
  // If the cluster object says which central manager is serving, that name becomes the active one
  // and the first configured manager goes into CentralManager. Otherwise the name worked out at
  // start is used again, so that a name from an earlier pass does not linger.
  if (serving && *serving) {
    set_active_cm(serving);
    char** cms = nullptr;
    if (vt_get_data(cluster, VT_CLUSTER_CENTRAL_MANAGERS, &cms) == 0 && cms) {
      if (cms[0]) CentralManager = cms[0];
      // The list and, below, the serving name are the caller's to free once copied. The final
      // free() also covers a serving name that was never filled in.
      free_strings(cms);
    }
  } else if (!process_cm.empty()) {
    set_active_cm(process_cm.c_str());
  }
  free(serving);
}

int cluster_int(void* cluster, int code) {
  // A value that cannot be fetched reads as 0, so for the two Ketra switches a failed lookup looks
  // the same as switched off.
  int v = 0;
  return vt_get_data(cluster, code, &v) == 0 ? v : 0;
}

// A NULL-terminated array over the names (pointers into them).
std::vector<char*> name_array(const std::vector<std::string>& names) {
  // The pointers refer to the strings in names, so the vector must outlive the array and stay
  // unchanged. An empty vector still yields the closing null, which is why callers test for
  // emptiness and pass a null pointer themselves.
  std::vector<char*> a;
  for (const std::string& n : names) a.push_back(const_cast<char*>(n.c_str()));
  a.push_back(nullptr);
  return a;
}

// Holds what is needed to show one cluster and is reused for the next. The options, hosts and
// local name are references to variables of run(), which must outlive it.
struct Pass {
  const Options& o;
  const std::vector<std::string>& hosts;
  std::string current;        // the cluster shown
  const std::string& local;   // the local multicluster record's name
  // Owns the cluster object that the displays read, so it is kept until the next pass starts or
  // end() is called.
  void* cluster_query = nullptr;
  MACH_STATUS_SUMMARY** summary = nullptr;
  ARCH_OPSYS_SUMMARY** arch_summary = nullptr;
  Vector<string> unlisted{0, 5};
  // Each entry is allocated separately and owned here. The vector is filled for the short,
  // category, resource and MCM listings, not for the long and adapter ones.
  std::vector<MACH_STATUS_SHORT*> records;
  MACH_STATUS_LONG long_record{};
  ADAPTER_STATUS_LONG adapter_record{};

  Pass(const Options& opts, const std::vector<std::string>& h, const std::string& l) : o(opts), hosts(h), local(l) {}

  // The totals describe a whole cluster, so they are made only for the standard and -f listings
  // without a host list: "vtstatus node1" prints no summary.
  bool summary_wanted() const { return (o.display == STANDARD || o.display == USER_F) && hosts.empty(); }

  void free_records() {
    for (MACH_STATUS_SHORT* r : records) {
      // The first call releases what the record holds, the second the record itself, which came
      // from calloc().
      FreeMachStatusShort(r);
      free(r);
    }
    records.clear();
  }

  void free_cluster_query() {
    if (!cluster_query) return;
    // The objects go before the query that returned them. The pointer is then cleared, so a
    // further call does nothing.
    vt_free_objs(cluster_query);
    vt_deallocate(cluster_query);
    cluster_query = nullptr;
  }

  // false: the command ends at once (2512-300).
  bool run() {
    // Shows one cluster. Ordinary failures set the exit status and return true, so the remaining
    // clusters are still shown; false stops the loop in the caller.
    FreeArchOpsysSummary(arch_summary);
    arch_summary = nullptr;
    first_trip = 1;
    if (o.cluster_info()) {
      // -C is answered before the cluster and machine queries, so this path sends neither of them.
      std::vector<char*> h = name_array(hosts);
      ProcessClusterInfo(hosts.empty() ? nullptr : h.data());
      return true;
    }
    // Machines and cluster object of the previous pass are released before new ones are requested.
    if (machine_query) machine_query->freeObjs();
    free_cluster_query();
    // Another cluster's central manager is asked through VT_CLUSTER_LIST (the core
    // library's road through the schedds); a failure there names the cluster.
    remote_pass = !o.clusters.empty() && current != local ? current : "";
    if (!remote_pass.empty() && local.empty()) {
      receive_failed(nullptr);
      set_rc(1);
      return true;
    }
    cluster_query = vt_query(VT_QUERY_CLUSTER);
    if (!cluster_query) InternalErrors();
    if (vt_set_request(cluster_query, 1, nullptr, 0) != 0) InternalErrors();
    int count = 0, error = 0;
    void* cluster = vt_get_objs(cluster_query, 2, nullptr, &count, &error);
    // Error -17 is reported as missing authorisation; other failures are reported as a receive
    // error. Both leave status 1 and let the next cluster be tried.
    if (!cluster) {
      if (error == -17)
        not_authorised();
      else
        receive_failed(process_cm.c_str());
      set_rc(1);
      return true;
    }
    // Exactly one cluster object is expected. Another count means the answer cannot be used, and
    // the remaining clusters are not tried.
    if (count != 1) {
      dprintfx(0x83, 15, 109, "%1$s: 2512-300 Program encountered an error while processing data received from the central manager.\n",
               MyName);
      set_rc(1);
      return false;
    }
    // Must come before the machine query, because a failure there names activeCM, which this call
    // sets.
    take_cluster_values(cluster);

    if (o.display == FLOATING) {
      // A host list with -F is refused only now, once the cluster object has arrived, and it ends
      // the whole command.
      if (!hosts.empty()) {
        dprintfx(0x83, 15, 108, "%1$s: 2512-299 If -F option is specified then a host list can not be specified.\n", MyName);
        usage_exit();
      }
      ProcessClusterResourceInfo(cluster);
      return true;
    }
    if (o.ketra()) {
      // Support must be enabled before it is worth asking whether the system is active. Either
      // message leaves the exit status unchanged.
      if (cluster_int(cluster, VT_CLUSTER_KETRA_ENABLED) == 0)
        dprintfx(0x83, 15, 155, "%1$s: 2512-305 Support for Ketra is not enabled.\n", MyName);
      else if (cluster_int(cluster, VT_CLUSTER_KETRA_ACTIVE) == 0)
        dprintfx(0x83, 15, 156, "%1$s: 2512-306 The Ketra system is not active.\n", MyName);
      else {
        init_default_disp_recs();
        std::vector<char*> names = name_array(o.ketra_names);
        // A null name list goes with -b, which takes no names. The last argument asks for the long
        // form when -l was also given.
        ProcessKetraResourceInfo(ketra_query, o.ketra_names.empty() ? nullptr : names.data(), o.ketra_flags,
                                 o.met('l') ? 1 : 0);
      }
      return true;
    }

    delete schedule_by_resources_list;
    // A fresh list for each pass, so that resource names of one cluster do not show up under the
    // next.
    schedule_by_resources_list = new SimpleVector<string>(0, 5);
    if (summary_wanted()) {
      // The totals are started anew from this pass's cluster object and then added to machine by
      // machine in the loop below.
      FreeMachStatusSummary(summary);
      summary = nullptr;
      unlisted.clear();
      summary = CreateMachStatusSummary(cluster);
    }
    int filter = 1;
    // These three displays first need the names of the resources used for scheduling, and they ask
    // for the machines with the filter argument at 0 instead of 1.
    if (o.display == ADAPTERS || o.display == LONG || o.display == RESOURCES) {
      GetScheduleByResourcesList(cluster);
      filter = 0;
    }
    // A Ketra pre-scan the option parse did not bear out built no machine query.
    if (!machine_query) make_machine_query();
    std::vector<char*> h = name_array(hosts);
    const int rc = hosts.empty() ? machine_query->setRequest(QueryParms::QUERY_ALL, nullptr, filter, 0)
                                 : machine_query->setRequest(QueryParms::QUERY_HOST, h.data(), filter, 0);
    if (rc < 0) {
      if (Cmd_Debug) dprintfx(1, "VtQueryMachines::setRequest() failed. error code = %d\n", rc);
      InternalErrors();
    }
    VtMachine* m = machine_query->getObjs(2, nullptr, &count, &error);
    if (!m || count == 0) {
      // Three outcomes share this branch: not authorised, a receive error, and an answer with no
      // machines. The last, which includes VT_QUERY_NOTHING, prints a notice and leaves the exit
      // status alone.
      if (!m && error == -17) {
        not_authorised();
        set_rc(1);
      } else if (!m && error < 0 && error != VtQueryMachines::VT_QUERY_NOTHING) {
        receive_failed(activeCM);
        set_rc(1);
      } else {
        dprintfx(0x83, 15, 5, "%1$s: There is currently no machine status to report.\n", MyName);
      }
      return true;
    }
    context->useOut();
    free_records();
    // Both tests are needed: count limits the loop, and m becomes null if the objects run out
    // sooner.
    for (int i = 0; i < count && m; ++i, m = machine_query->nextObj()) {
      // The long and adapter listings print each machine as it is read, reusing one record, so
      // their order is that of the answer. The null call comes before the record is filled again.
      if (o.display == LONG) {
        DisplayLongFormat(nullptr);
        CreateMachStatusLong(m, &long_record, string(current.c_str()), cluster);
        DisplayLongFormat(&long_record);
        continue;
      }
      if (o.display == ADAPTERS) {
        DisplayAdapterLongFormat(nullptr);
        CreateAdapterStatusLong(m, &adapter_record);
        DisplayAdapterLongFormat(&adapter_record);
        continue;
      }
      // Zero-filled, so a field that is not set reads as 0 or null.
      MACH_STATUS_SHORT* r = static_cast<MACH_STATUS_SHORT*>(calloc(1, sizeof(MACH_STATUS_SHORT)));
      if (!r) OutOfMemory();
      CreateMachStatusShort(m, r, string(current.c_str()));
      records.push_back(r);
      if (summary_wanted()) {
        UpdateMachStatusSummary(r, summary, unlisted);
        // Takes the address of arch_summary because the table is built up as machines arrive; it
        // starts as null in each pass.
        AppendToArchOpsysSummary(m, &arch_summary);
      }
    }
    if (o.display == LONG || o.display == ADAPTERS) return true;
    const int n = static_cast<int>(records.size());
    // The null entry stands behind the n real ones only during the sort. It must be popped again,
    // or free_records() would pass a null record on.
    records.push_back(nullptr);
    qsort(records.data(), static_cast<size_t>(n), sizeof(MACH_STATUS_SHORT*), Name_Comp);
    records.pop_back();
    show(cluster, n);
    return true;
  }

  // Prints the sorted records in the chosen form and then the summary if one is wanted. cluster
  // must still be valid here, because the summary reads it.
  void show(void* cluster, int n) {
    MACH_STATUS_SHORT** rs = records.data();
    const int* bits = o.categories.data();
    const int nbits = static_cast<int>(o.categories.size());
    switch (o.display) {
      case STANDARD:
        Set_ShortFormat_Flags(rs, n);
        init_default_disp_recs();
        // With -W the rows are first run through in measuring mode so that columns can fit their
        // widest entry. This has to follow the reset of the column defaults and precede the
        // header.
        if (W_option)
          for (int i = 0; i < n; ++i) DisplayShortFormat(VTSTATUS_MEASURE, rs[i]);
        DisplayShortFormat(VTSTATUS_HEADER, nullptr);
        for (int i = 0; i < n; ++i) DisplayShortFormat(VTSTATUS_ROW, rs[i]);
        break;
      case USER_F:
        // Same sequence as the standard listing, with the user's categories choosing the columns
        // and their order.
        Set_F_FORMAT_Flags(rs, n);
        init_default_disp_recs();
        if (W_option)
          for (int i = 0; i < n; ++i) DisplayUser_F_Format(VTSTATUS_MEASURE, bits, nbits, rs[i]);
        DisplayUser_F_Format(VTSTATUS_HEADER, bits, nbits, nullptr);
        for (int i = 0; i < n; ++i) DisplayUser_F_Format(VTSTATUS_ROW, bits, nbits, rs[i]);
        break;
      case USER_R:
        // The raw form has no measuring step; the call with a null record comes before the rows.
        DisplayUser_R_Format(bits, nbits, nullptr);
        for (int i = 0; i < n; ++i) DisplayUser_R_Format(bits, nbits, rs[i]);
        break;
      case RESOURCES: ShowMachineResources(rs, n); break;
      case MCMS: ShowMachineMcms(rs, n); break;
      default: break;
    }
    if (summary_wanted()) {
      NewLine();
      string name(current.c_str());
      DisplaySummary(summary, arch_summary, unlisted, name, cluster);
    }
  }

  // Frees what the last pass left behind. It uses machine_query, so it must run before that object
  // is deleted.
  void end() {
    FreeArchOpsysSummary(arch_summary);
    arch_summary = nullptr;
    FreeMachStatusSummary(summary);
    summary = nullptr;
    free_records();
    FreeMachStatusLong(&long_record);
    FreeAdapterStatusLong(&adapter_record);
    free_cluster_query();
    if (machine_query) machine_query->freeObjs();
  }
};

int run(CommandContext& ctx) {
  context = &ctx;
  // A Ketra option on the line asks for the Ketra query object; otherwise the machine
  // query object is made now.
  bool ketra_prescan = false;
  // A look ahead of the real parsing, since the query objects are made before the options are
  // read. It checks just the first two characters of each argument.
  for (int i = 0; i < ctx.argc(); ++i) {
    const char* a = ctx.argv()[i];
    if (a && a[0] == '-' && (a[1] == 'b' || a[1] == 'B' || a[1] == 'P')) ketra_prescan = true;
  }
  if (!ketra_prescan) make_machine_query();
  else ketra_query = new VtQueryKetra();

  std::string log_dir;
  {
    // The configuration is read under this guard, and the log directory is copied out so that it
    // can be used after the block ends.
    ConfigReadGuard g("int run(CommandContext&)");
    const StanzaTrees* trees = VtConfig::current();
    if (!trees || !VtConfig::this_cluster) {
      dprintfx(0x83, 1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n", MyName);
      return 1;
    }
    // The first entry of the list is taken as the central manager; an empty list leaves the name
    // as it was, and that is tested below.
    if (!trees->central_manager_list().empty()) CentralManager = trees->central_manager_list()[0].c_str();
    log_dir = VtConfig::this_cluster->log_directory();
  }
  set_active_cm(CentralManager.c_str());
  if (CentralManager.empty()) {
    dprintfx(0x83, 15, 86, "%1$s: 2512-294 The central manager is not defined in the Vantrel administration file.\n",
             MyName);
    return 1;
  }
  // The record found in the log directory takes precedence over the configured name. The returned
  // string must be freed, hence the copy.
  if (char* rec = ReadCmRec(log_dir.empty() ? nullptr : log_dir.c_str())) {
    process_cm = rec;
    free(rec);
  }
  // Without a usable record the configured name stands in, so process_cm is not empty from here
  // on.
  if (process_cm.empty()) process_cm = CentralManager.c_str();
  init_params();

  Options o;
  read_options(ctx.argc(), ctx.argv(), o);
  // Names of another cluster are sent as typed.
  const std::vector<std::string>& hosts = o.met('X') ? o.raw_hosts : o.hosts;
  const std::string local = LocalMClusterName();

  Pass pass(o, hosts, local);
  pass.current = local;
  const size_t passes = o.clusters.empty() ? 1 : o.clusters.size();
  for (size_t i = 0; i < passes; ++i) {
    // Cleared at the start of each pass, then set when a cluster was named, so a value inherited
    // from the user's environment does not redirect a plain vtstatus.
    setenv("VT_CLUSTER_LIST", "", 1);
    if (!o.clusters.empty()) {
      pass.current = o.clusters[i];
      setenv("VT_CLUSTER_LIST", pass.current.c_str(), 1);
      cluster_is_remote = 1;
    }
    // Tested by the option and not by the cluster list, so the heading also appears when -X
    // yielded no names; it then shows the local cluster.
    if (o.met('X'))
      dprintfx(0x83, 1, 135, "=================== Cluster %1$s ====================================\n\n",
               pass.current.c_str());
    if (!pass.run()) break;
  }
  pass.end();
  // Deleted only after end(), which still asks the machine query to release its objects.
  delete machine_query;
  machine_query = nullptr;
  delete ketra_query;
  ketra_query = nullptr;
  // The status gathered over the passes: a failure in one cluster stays in it even if later
  // clusters are shown.
  return get_rc();
}

// The usage and help are given as texts with their message numbers, so the two function pointers
// after them are null.
const CommandSpec kSpec = {
    kName,
    true,    // arguments outside ASCII refused
    false,   // standard output is the default printer
    false,
    false,
    CommandSpec::FIRST_PASS_HV,
    CommandSpec::START_API_PROCESS,
    CommandSpec::CONFIG_EXIT,
    0,
    15, 104, kUsage,
    15, 105, kHelp,
    nullptr, nullptr,
    &run,
};

}  // namespace

int main(int argc, char** argv) { command_main(kSpec, argc, argv); }
