// vtfs: the fair share standing the central manager keeps (total shares, interval, and per
// user and group the allocated and used shares), and the orders to save the historic CPU
// data to a directory (-s), to reset it (-r) or to restore it from a saved file (-r file).
// The listing is the C query of kind 10, the orders are vt_fair_share; the central manager
// decides who may and acts.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "client/ArgList.h"
#include "client/CmFile.h"
#include "client/VtCQuery.h"
#include "client/VtFairShare.h"
#include "client/VtGetOpt.h"
#include "client/VtRequestCommands.h"
#include "commands/CommandFrame.h"
#include "commands/Vtq_cmd_format.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "log/Printer.h"
#include "log/VtError.h"
#include "model/QueryParms.h"
#include "model/VtFairShareParms.h"
#include "sync/SemaphoreConfig.h"

namespace {

const char* const kName = "vtfs";
const char* const kOptions = "?Hvs:r:u^g^";

CommandContext* context = nullptr;

void short_usage() {
  dprintfx(0x83, 1, 41, "Usage: %1$s", kName);
  dprintfx(0x83, 1, 42, " [");
  dprintfx(0x83, 1, 48, " -?");
  dprintfx(0x83, 1, 47, " |");
  dprintfx(0x83, 1, 46, " -H");
  dprintfx(0x83, 1, 47, " |");
  dprintfx(0x83, 1, 49, " -v");
  dprintfx(0x83, 1, 47, " |");
  dprintfx(0x83, 1, 51, " -s");
  dprintfx(0x83, 1, 70, " savedir");
  dprintfx(0x83, 1, 47, " |");
  dprintfx(0x83, 1, 92, " -r");
  dprintfx(0x83, 1, 71, " [savedfile]");
  dprintfx(0x83, 1, 47, " |");
  dprintfx(0x83, 1, 42, " [");
  dprintfx(0x83, 1, 94, " -u");
  dprintfx(0x83, 1, 106, " userlist");
  dprintfx(0x83, 1, 43, " ]");
  dprintfx(0x83, 1, 42, " [");
  dprintfx(0x83, 1, 85, " -g");
  dprintfx(0x83, 1, 107, " grouplist");
  dprintfx(0x83, 1, 43, " ]");
  dprintfx(0x83, 1, 43, " ]");
  dprintfx(3, "\n");
}

void help_entry(int set, int id, const char* text) {
  dprintfx(0x83, set, id, text);
  dprintfx(3, "\n\n");
}

void extended_usage() {
  short_usage();
  dprintfx(3, "\n");
  help_entry(1, 61, "Options:");
  help_entry(1, 63, " -?  Provides a short usage message.");
  help_entry(1, 62, " -H  Provides extended help information.");
  help_entry(1, 119,
             " -v  Displays the name of the command, release number, service level,\n"
             "     service level date, and lowest level of the operating system to\n"
             "     run this release.");
  dprintfx(0x83, 1, 51, " -s");
  help_entry(1, 70, " savedir");
  help_entry(57, 1,
             "     Saves a snapshot of the historic CPU data in the specified directory.\n"
             "     The central manager must be able to write to the savedir directory.\n"
             "     The directory does not need to be accessible on the node where the\n"
             "     command is issued.");
  dprintfx(0x83, 1, 92, " -r");
  help_entry(1, 71, " [savedfile]");
  help_entry(57, 2,
             "     Resets fair share scheduling by either clearing all historic CPU data,\n"
             "     or restoring fair share scheduling to a state corresponding to a file\n"
             "     previously saved by the vtfs -s command. The savedfile file must be\n"
             "     readable by the central manager. A full path name should be specified\n"
             "     for the file. The file does not need to be accessible on the node where\n"
             "     the command is issued.");
  dprintfx(0x83, 1, 94, " -u");
  help_entry(1, 106, " userlist");
  help_entry(57, 3,
             "     Is a blank-delimited list of users. Fair share allocation and\n"
             "     utilization information for these users will be displayed.");
  dprintfx(0x83, 1, 85, " -g");
  help_entry(1, 107, " grouplist");
  help_entry(57, 4,
             "     Is a blank-delimited list of Vantrel groups. Fair share allocation\n"
             "     and utilization information for these groups will be displayed.");
}

// The short usage on standard output, then the end of the command with code.
[[noreturn]] void usage_exit(int code) {
  context->useOut();
  short_usage();
  context->finish(code);
}

// The option words as VtGetOpt reads them, with one change: a value option (-s, -r) whose
// next word is another option takes no value, so an empty word is put after it (VtGetOpt's
// ':' would take the option as the value): -r is then a reset, -s a usage error. Paths are
// absolute, so no value begins with "-".
std::vector<char*> words_for_getopt(int argc, char** argv, std::vector<std::string>& keep) {
  keep.clear();
  keep.reserve(static_cast<size_t>(argc) * 2);
  for (int i = 0; i < argc; ++i) {
    keep.emplace_back(argv[i]);
    const char* a = argv[i];
    if (i == 0 || a[0] != '-' || a[1] == '\0') continue;
    for (const char* c = a + 1; *c; ++c) {
      const char* at = strchr(kOptions, *c);
      if (!at || *c == ':' || *c == '^' || at[1] != ':') continue;
      // A value letter: the rest of the word is its value, else the next word.
      if (c[1] != '\0') break;
      if (i + 1 < argc) {
        const char* next = argv[i + 1];
        if (next[0] == '-' && next[1] != '\0')
          keep.emplace_back("");
        else
          keep.emplace_back(argv[++i]);
      }
      break;
    }
  }
  std::vector<char*> out;
  for (std::string& w : keep) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

struct Options {
  bool save = false, restore = false, users_given = false, groups_given = false;
  std::string savedir, savedfile;
  char** users = nullptr;
  char** groups = nullptr;
};

// A list option's names (GetStrings2's copies) in place of what was there; an empty list
// ends the command with its message and the usage, a list that yields no name with its
// message.
void take_names(VtGetOpt& g, char**& into, bool users) {
  char** list = g.list();
  if (!list) {
    if (users)
      dprintfx(0x83, 14, 318, "%1$s: 2512-251 No userlist was specified. A userlist is required with the -u option.\n",
               kName);
    else
      dprintfx(0x83, 43, 3, "%1$s: 2512-848 No %2$s was specified. %3$s is required with the %4$s option.\n", kName,
               "grouplist", "grouplist", "-g");
    usage_exit(1);
  }
  char** cursor = list;
  int count = 0;
  char** names = GetStrings2(&cursor, &count);
  VtGetOpt::freelist(list);
  if (count == 0) {
    free_strings(names);
    if (users)
      dprintfx(0x83, 14, 323,
               "%1$s: 2512-263 Encountered one or more errors while processing the list of user names.\n", kName);
    else
      dprintfx(0x83, 43, 4,
               "%1$s: 2512-849 Encountered one or more errors while processing the list of group names.\n", kName);
    context->finish(1);
  }
  free_strings(into);
  into = names;
}

void read_options(Options& o) {
  std::vector<std::string> keep;
  std::vector<char*> words = words_for_getopt(context->argc(), context->argv(), keep);
  VtGetOpt g(static_cast<int>(words.size()) - 1, words.data(), kOptions);
  for (int letter; (letter = g.next()) != -1;) {
    switch (letter) {
      case '?': usage_exit(0);
      case 'H':
        context->useOut();
        extended_usage();
        context->finish(0);
      case 'v':
        context->useOut();
        context->banner();
        context->finish(0);
      case 's':
        if (o.users_given || o.groups_given || o.restore) usage_exit(1);
        if (!g.value() || !*g.value()) usage_exit(1);
        o.save = true;
        o.savedir = g.value();
        break;
      case 'r':
        if (o.users_given || o.groups_given || o.save) usage_exit(1);
        o.restore = true;
        o.savedfile = g.value() ? g.value() : "";
        break;
      case 'u':
        if (o.restore || o.save) usage_exit(1);
        take_names(g, o.users, true);
        o.users_given = true;
        break;
      case 'g':
        if (o.restore || o.save) usage_exit(1);
        take_names(g, o.groups, false);
        o.groups_given = true;
        break;
      default: usage_exit(1);
    }
  }
}

int order(const Options& o) {
  VtFairShareParms parms;
  parms.operation = o.save ? VtFairShareParms::SAVE : VtFairShareParms::RESTORE_OR_RESET;
  parms.savedir = o.save ? o.savedir.c_str() : "";
  parms.savefile = o.save ? "" : o.savedfile.c_str();
  VtError* error = nullptr;
  const int rc = vt_fair_share(VT_API_VERSION, &error, &parms);
  if (rc == 0) {
    if (o.save)
      vt_error(&error, 1);
    else
      dprintfx(0x83, 1, 73, "%1$s: request has been sent to Vantrel.\n", kName);
    delete error;
    return 0;
  }
  vt_error(&error, 1);
  delete error;
  if (rc == VT_FAIR_SHARE_CANT_WRITE_FILE || rc == VT_FAIR_SHARE_CANT_READ_FILE || rc == VT_FAIR_SHARE_SCHEDD_DOWN)
    dprintfx(0x83, 1, 150, "%1$s: Check the %2$s log for more information.\n", kName, "central manager");
  return 1;
}

bool ketra_enabled() {
  ConfigReadGuard g("bool ketra_enabled()");
  return VtConfig::this_cluster && VtConfig::this_cluster->ketra_enabled();
}

// The nine values of the answer, each zero until it is read.
struct Standing {
  time_t now = 0;
  int total = 0, interval = 0, entries = 0;
  char** names = nullptr;
  int* types = nullptr;
  int* allocated = nullptr;
  int* used = nullptr;
  int* used_kt = nullptr;
  ~Standing() {
    free_strings(names);
    free(types);
    free(allocated);
    free(used);
    free(used_kt);
  }
  // Every value read: false when one is missing (the answer is not usable).
  bool read(void* object) {
    int failed = 0;
    failed |= vt_get_data(object, VT_FAIR_SHARE_CURRENT_TIME, &now);
    failed |= vt_get_data(object, VT_FAIR_SHARE_TOTAL_SHARES, &total);
    failed |= vt_get_data(object, VT_FAIR_SHARE_INTERVAL, &interval);
    failed |= vt_get_data(object, VT_FAIR_SHARE_ENTRIES, &entries);
    failed |= vt_get_data(object, VT_FAIR_SHARE_ENTRY_NAMES, &names);
    failed |= vt_get_data(object, VT_FAIR_SHARE_ENTRY_TYPES, &types);
    failed |= vt_get_data(object, VT_FAIR_SHARE_ALLOCATED_SHARES, &allocated);
    failed |= vt_get_data(object, VT_FAIR_SHARE_USED_SHARES, &used);
    failed |= vt_get_data(object, VT_FAIR_SHARE_USED_KT_SHARES, &used_kt);
    if (failed || entries < 0 || !names || !types || !allocated || !used || !used_kt) return false;
    for (int i = 0; i < entries; ++i)
      if (!names[i]) return false;
    return names[entries] == nullptr;
  }
};

int listing(Options& o) {
  void* query = vt_query(VT_QUERY_FAIR_SHARE);
  if (!query) InternalErrors();
  VtError* error = nullptr;
  int rc = 0;
  if (o.users_given) rc |= vt_set_request(query, QueryParms::QUERY_USER, o.users, 0);
  if (o.groups_given) rc |= vt_set_request(query, QueryParms::QUERY_GROUP, o.groups, 0);
  if (!o.users_given && !o.groups_given) rc = vt_set_request(query, QueryParms::QUERY_ALL, nullptr, 0);
  if (rc != 0) {
    vt_error(&error, 1);
    InternalErrors();
  }
  int obj_count = 0, err_code = 0;
  void* object = vt_get_objs(query, 2, nullptr, &obj_count, &err_code);
  free_strings(o.users);
  free_strings(o.groups);
  o.users = o.groups = nullptr;
  Standing st;
  // One object with every value, or the command has no answer to show.
  if (err_code == 0 && (obj_count != 1 || !object || !st.read(object))) err_code = -1;
  switch (err_code) {
    case 0: break;
    case VT_FAIR_SHARE_NOT_ENABLED:
      dprintfx(0x83, 1, 148, "%1$s: 2512-710 Support for fair share scheduling is not enabled.\n", kName);
      break;
    case VT_FAIR_SHARE_NOT_SUPPORTED:
      dprintfx(0x83, 1, 75,
               "%1$s: The scheduler in use does not support this function. This function is only available under "
               "the \"%2$s\" scheduler.\n",
               kName, "BACKFILL");
      break;
    case VT_FAIR_SHARE_NO_PERMISSION:
      dprintfx(0x83, 1, 18, "%1$s: 2512-025 Only the Vantrel administrator is permitted to issue this command.\n",
               kName);
      break;
    default: dprintfx(0x83, 1, 33, "%1$s: 2512-041 Failed to connect to Vantrel.\n", kName); break;
  }
  if (err_code != 0) {
    vt_free_objs(query);
    vt_deallocate(query);
    return 1;
  }
  dprintfx(1, "Current Time: %s\n", NLS_Time_r(st.now).c_str());
  dprintfx(1, "FAIR_SHARE_TOTAL_SHARES = %d\n", st.total);
  dprintfx(1, "FAIR_SHARE_INTERVAL = %d hours\n", st.interval);
  const bool kt = ketra_enabled();
  if (kt) {
    dprintfx(1, "\nName                 Type  Allocated Shares Used Shares KT Used Shares\n");
    dprintfx(1, "-------------------- ----- ---------------- ----------- --------------\n");
  } else {
    dprintfx(1, "\nName                 Type  Allocated Shares Used Shares\n");
    dprintfx(1, "-------------------- ----- ---------------- -----------\n");
  }
  for (int i = 0; i < st.entries; ++i) {
    const char* type = st.types[i] == 0 ? "user" : "group";
    if (kt)
      dprintfx(1, "%-20s %-5s %16d %11d %14d\n", st.names[i], type, st.allocated[i], st.used[i], st.used_kt[i]);
    else
      dprintfx(1, "%-20s %-5s %16d %11d\n", st.names[i], type, st.allocated[i], st.used[i]);
  }
  vt_free_objs(query);
  vt_deallocate(query);
  return 0;
}

int run(CommandContext& ctx) {
  context = &ctx;
  Options o;
  read_options(o);
  if (o.save || o.restore) return order(o);
  return listing(o);
}

const CommandSpec kSpec = {
    kName,
    true,    // arguments outside ASCII refused
    false,   // standard output is the default printer
    true,    // the "/dev/null" printer
    false,
    CommandSpec::FIRST_PASS_NONE,   // -?, -H and -v in the one option pass
    CommandSpec::START_IN_REQUEST,  // the query or the order starts the core library
    CommandSpec::CONFIG_NO_CHECK,
    0,
    0, 0, nullptr,
    0, 0, nullptr,
    &short_usage, &extended_usage,
    &run,
};

}  // namespace

int main(int argc, char** argv) { command_main(kSpec, argc, argv); }
