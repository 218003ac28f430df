// vtconfig: the command line, -c and -d (vtconfig_init does -i).
#include "commands/Vtconfig_cmd.h"

#include <signal.h>
#include <stdlib.h>
#include <strings.h>
#include <unistd.h>

#include "client/CmFile.h"
#include "client/VtGetOpt.h"
#include "commands/CommandFrame.h"
#include "commands/Vtconfig_cmd_text.h"
#include "config/MasterConfig.h"
#include "config/VtConfigDB.h"
#include "log/Printer.h"
#include "vtdbapi/DBLibrary.h"

namespace {

// Parses the options into one mode and its operands, checks their combination, opens the ODBC
// library and then hands over to vtconfig_init for -i or to change_or_display for -c and -d. Both
// end in vt_config and share vtconfig_report for its failures. Syntax errors leave through
// usage_exit before a library or a configuration file is touched. Signal handlers are in place
// before -i can create temporary files.
const char* const kName = "vtconfig";
const char* const kUsage =
    "%1$s: Usage: vtconfig -? | -H | -v | -i [-q] [-f config_file_list] [-t topology_file] | "
    "[-h hostlist] {-d keywords ... | -c keyword=value ...}\n";
const char* const kHelp =
    "%1$s: Usage: vtconfig -? | -H | -v | -i [-q] [-f config_file_list] [-t topology_file] | "
    "[-h hostlist] {-d keywords ... | -c keyword=value ...}\n\n"
    "Options:\n\n"
    "\t-?  Provides a short usage message.\n\n"
    "\t-H  Provides extended help information.\n\n"
    "\t-v  Outputs the name of the command, release number, service level,\n"
    "\t    service level date, and operating system used to build the command.\n\n"
    "\t-i  Initializes the configuration database from configuration files and\n"
    "\t    makes the master configuration file name the database.\n\n"
    "\t-q  Asks no questions during -i.\n\n"
    "\t-f config_file_list\n"
    "\t    The configuration files -i loads.\n\n"
    "\t-t topology_file\n"
    "\t    A Quellnet cluster configuration file -i converts and loads.\n\n"
    "\t-h hostlist\n"
    "\t    The machines for -d and -c (default: the default machine).\n\n"
    "\t-d keywords ...\n"
    "\t    Displays the keywords' values.\n\n"
    "\t-c keyword=value ...\n"
    "\t    Changes the keywords' values.\n\n";

// The numbers matter: change_or_display passes the mode on to vt_config as it is, and
// vtconfig_init passes a literal 0 that must stay equal to INIT. NONE means that no action option
// has been seen yet.
enum Mode { NONE = -1, INIT = 0, CHANGE = 1, DISPLAY = 2 };

// _exit skips the atexit handlers, so the temporary files are removed here directly. Whatever is
// added must be async-signal-safe, which rules out the printing functions.
void on_signal(int) {
  atexit_cleanup_tmp_config();
  _exit(1);
}

void trace_line(const char* line) { dprintfx(0x1000000, "%s\n", line); }

// Callers go on without a return statement after this call, for example after an empty operand
// list, so finish must not come back.
[[noreturn]] void usage_exit(CommandContext& ctx, int status) {
  ctx.usage();
  ctx.finish(status);
}

// Ends the command with status 1, unlike the other usage errors of run, which give 255.
void incompatible(CommandContext& ctx, const char* a, const char* b) {
  dprintfx(0x83, 1, 30, "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n", kName, a, b);
  usage_exit(ctx, 1);
}

// Copies the strings, so the caller can free the option's list at once. A null list gives an empty
// vector, which run treats as a missing operand.
std::vector<std::string> words(char** list) {
  std::vector<std::string> out;
  for (size_t i = 0; list && list[i]; ++i) out.emplace_back(list[i]);
  return out;
}

// The pointers lead into the strings of v: v must outlive the result and must not be changed while
// it is in use. The closing null pointer marks the end for vt_config.
std::vector<char*> c_list(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (std::string& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Serves -c and -d: checks that the master file names a database, calls vt_config and prints the
// results for -d. Returns 255 when the master file fails the check, otherwise the code of
// vt_config, whose low eight bits become the exit status, so -1 is seen as 255.
int change_or_display(CommandContext& ctx, Mode mode, std::vector<std::string> list,
                      std::vector<std::string> hosts) {
  (void)ctx;
  std::string master = get_vantrel_cfg();
  std::string text;
  std::string why;
  if (master.empty() || !MasterConfig::read_text(master, text, why)) {
    // why stays empty when there was no path to read, so the detail line appears just for a failed
    // read.
    if (!why.empty()) dprintfx(0x1000000, "DEBUG - %s\n", why.c_str());
    dprintfx(0x83, 26, 115, "%1$s: 2539-355 Error processing configuration file. %2$s\n", kName, "Vantrel.cfg");
    return 255;
  }
  std::string db = get_config_value(text, "VantrelDB");
  // "none" in upper or lower case counts as no database, as it does for -i.
  if (db.empty() || strcasecmp(db.c_str(), "none") == 0) {
    dprintfx(0x83, 59, 17,
             "%1$s: 2544-017 A value for the keyword VantrelDB is not specified in the master configuration file.\n",
             kName);
    return 255;
  }
  // Without -h the request goes to the single host name "default".
  if (hosts.empty()) hosts.push_back("default");
  // run opened the library as an early check; here it is released before vt_config, while
  // vtconfig_init releases it afterwards because its own pool is still in use.
  DBLibrary::release();
  std::vector<char*> l = c_list(list), h = c_list(hosts);
  char** results = nullptr;
  VtConfigError* error = nullptr;
  int rc = vt_config(410, mode, l.data(), &results, h.data(), &error);
  if (rc != 0) {
    vtconfig_report(rc, error);
    vt_free_results(results);
    return rc;
  }
  vt_error(error, 1);
  if (mode == DISPLAY) {
    // results may be null even on success and is otherwise ended by a null entry.
    for (int i = 0; results && results[i]; ++i) {
      dprintfx(0x1000000, "DEBUG - result[%d]: %s.\n", i, results[i]);
      print_display_lines(display_lines(results[i]));
    }
  }
  vt_free_results(results);
  return 0;
}

// Returns the exit status. The steps run from cheap to costly: characters, options, their
// combination, operand syntax, ODBC library, then the work itself.
int run(CommandContext& ctx) {
  int argc = ctx.argc();
  char** argv = ctx.argv();
  if (NLS_CommandLineCheck(argc, argv, kName)) {
    dprintfx(0x83, 15, 89,
             "%1$s: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
             "Exiting.\n",
             kName);
    return 255;
  }
  // Options marked "^" take a list, fetched with list() and freed with freelist(); "t:" takes one
  // value, fetched with value().
  VtGetOpt opt(argc, argv, "qit:f^h^d^c^", '\0');
  if (opt.check_valid_optlist() != 0) return 255;
  Mode mode = NONE;
  bool quiet = false, counted = false, has_f = false, has_t = false, has_h = false;
  std::vector<std::string> files, hosts, keywords, items_raw;
  std::string topology;
  int c;
  while ((c = opt.next()) != -1) {
    // -q alone asks for nothing and must still end in the usage text.
    if (c != 'q') counted = true;
    switch (c) {
      case 'q': quiet = true; break;
      case 'c': {
        if (mode == DISPLAY) incompatible(ctx, "-d", "-c");
        if (mode == INIT) incompatible(ctx, "-i", "-c");
        mode = CHANGE;
        char** l = opt.list();
        // A second -c or -d replaces the operands of the first, whereas repeated -f and -h options
        // add to theirs.
        items_raw = words(l);
        VtGetOpt::freelist(l);
        if (items_raw.empty()) usage_exit(ctx, 255);
        break;
      }
      case 'd': {
        if (mode == CHANGE) incompatible(ctx, "-d", "-c");
        if (mode == INIT) incompatible(ctx, "-i", "-d");
        mode = DISPLAY;
        char** l = opt.list();
        keywords = words(l);
        VtGetOpt::freelist(l);
        if (keywords.empty()) usage_exit(ctx, 255);
        break;
      }
      case 'i':
        if (mode == CHANGE) incompatible(ctx, "-i", "-c");
        if (mode == DISPLAY) incompatible(ctx, "-i", "-d");
        mode = INIT;
        break;
      case 'f': case 'h': {
        char** l = opt.list();
        std::vector<std::string> w = words(l);
        VtGetOpt::freelist(l);
        if (w.empty()) usage_exit(ctx, 255);
        if (c == 'f') {
          has_f = true;
          files.insert(files.end(), w.begin(), w.end());
        } else {
          has_h = true;
          hosts.insert(hosts.end(), w.begin(), w.end());
        }
        break;
      }
      case 't':
        if (!opt.value() || !*opt.value()) usage_exit(ctx, 255);
        has_t = true;
        topology = opt.value();
        break;
      default:
        usage_exit(ctx, 255);
    }
  }
  // -f and -t belong to -i, and -h belongs to -c or -d. "-h n1" without an action therefore ends
  // here with 255.
  if (!counted || ((has_f || has_t) && mode != INIT) || (has_h && mode != CHANGE && mode != DISPLAY) ||
      mode == NONE)
    usage_exit(ctx, 255);

  std::vector<std::string> items;
  if (mode == CHANGE) {
    std::vector<char*> l = c_list(items_raw);
    // Joins operands that the shell split, so "MAX_TOP_DOGS" "=" "5" is one item; "word" "A=1" or
    // "A<=1" is refused.
    if (!strings_convert(l.data(), '=', items)) usage_exit(ctx, 255);
  }

  // Tracing is set up before init so that the opening of the library can be traced too.
  dbtrace_config(1);
  dbtrace_register(trace_line);
  if (!DBLibrary::init("libodbc.so")) {
    dprintfx(3, "%1$s: 2599-999 Failed to open %2$s. Check that the ODBC library package is installed and retry.\n",
             kName, "libodbc.so");
    return 255;
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  // Installed before vtconfig_init runs, since from then on a signal may have temporary files to
  // remove.
  for (int s : {SIGTERM, SIGINT, SIGQUIT}) sigaction(s, &sa, nullptr);

  if (mode == INIT) return vtconfig_init(ctx, quiet, files, topology);
  return change_or_display(ctx, mode, mode == CHANGE ? items : keywords, hosts);
}

// Ties run and its texts to command_main; the positions must follow the field order of
// CommandSpec.
const CommandSpec kSpec = {
    kName,
    false,   // the non-ASCII check is the command's own (exit 255)
    false,   // standard output is the default printer
    true,    // the "/dev/null" printer
    false,   // no arguments: the usage line and 255 from the command itself
    CommandSpec::FIRST_PASS_HV,
    CommandSpec::START_IN_REQUEST,
    CommandSpec::CONFIG_NO_CHECK,
    1,
    61, 21, kUsage,
    61, 22, kHelp,
    nullptr, nullptr,
    &run,
};

}  // namespace

// Prints the messages of the error first and then at most one line for the code; the caller still
// has to return rc itself. The ranges in the default branch matter for codes without a case: -14
// to -1 are logged as known results, others as unknown.
void vtconfig_report(int rc, VtConfigError* error) {
  vt_error(error, 1);
  switch (rc) {
    case VT_CONFIG_NO_DB_KEYWORD:
      dprintfx(0x83, 59, 17,
               "%1$s: 2544-017 A value for the keyword VantrelDB is not specified in the master configuration file.\n",
               kName);
      break;
    case VT_CONFIG_NO_LIBRARY:
      dprintfx(3, "%1$s: 2599-999 Failed to open %2$s. Check that the ODBC library package is installed and retry.\n",
               kName, "libodbc.so");
      break;
    case VT_CONFIG_DB_FAILED:
    case VT_CONFIG_NO_CONNECTION:
      dprintfx(0x83, 61, 3, "%1$s: A database operation was not successful.\n", kName);
      break;
    case VT_CONFIG_SCHEMA:
      dprintfx(0x83, 59, 19,
               "%1$s: 2544-019 The Vantrel database schema is not current. Run the vtdbupdate command to install "
               "the current schema.\n",
               kName);
      break;
    case VT_CONFIG_CHECK_FAILED:
      dprintfx(0x83, 59, 13, "%1$s: 2544-013 Configuration errors were found when checking the configuration data.\n",
               kName);
      break;
    default:
      if (rc >= -14 && rc <= -1) dprintfx(0x1000000, "Ret %d from vt_config.\n", rc);
      else dprintfx(0x1000000, "Unknown return code %d from vt_config.\n", rc);
  }
}

int main(int argc, char** argv) { command_main(kSpec, argc, argv); }
