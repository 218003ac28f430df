// vtctl: the administrator's control of the daemons on this host, a named host (-h) or
// every host of the cluster (-g). Most keywords go to each host's master as the control
// request (71); start, version, ckconfig and rmshm run programs on the hosts, here
// directly and elsewhere through the remote shell (VT_RSH_COMMAND); with a configuration
// from the database or from configuration hosts, stop, recycle, reconfig and rmshm run the
// configurator on the hosts. One line per host; exit 0 when every host was reached, 1 on
// a refusal or a failed host, 22 when a class list does not check.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/QueryConnection.h"
#include "client/VtControlCommand.h"
#include "commands/CommandFrame.h"
#include "commands/Vtctl_cmd_remote.h"
#include "commands/Vtctl_cmd_db.h"
#include "config/MasterConfig.h"
#include "log/Printer.h"
#include "model/CtlParms.h"
#include "model/Machine.h"

namespace {

const char* const kName = "vtctl";
const char* const kDefaultRsh = "/usr/bin/rsh";

const char* const kShortUsage =
    "%1$s: Usage: vtctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n";
const char* const kFullUsage =
    "%1$s: Usage: vtctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n"
    "  -H            display usage\n"
    "  -v            display command version\n"
    "  -q            display error messages only\n"
    "  -g            send command to all machines in the cluster\n"
    "  -h <hostname> send command to <hostname>\n"
    "  keyword:\n"
    "    version\n"
    "    start [drained]\n"
    "    stop\n"
    "    recycle\n"
    "    reconfig\n"
    "    dumplogs\n"
    "    flush\n"
    "    suspend\n"
    "    drain [schedd | startd [<classlist> | allclasses]]\n"
    "    resume [schedd | startd [<classlist> | allclasses]]\n"
    "    purge <machinelist>\n"
    "    capture <eventname>\n"
    "    ckconfig\n"
    "    rmshm\n";

bool g_quiet = false;

void short_usage() { dprintfx(0x83, 8, 7, kShortUsage, kName); }
void full_usage() {
  if (!g_quiet) dprintfx(0x83, 8, 15, kFullUsage, kName);
}

void not_compatible(const char* option, const char* other) {
  dprintfx(0x83, 1, 31,
           "%1$s: 2512-039 The %2$s option is not compatible with any of the following "
           "options: %3$s.\n",
           kName, option, other);
}

void invalid_input(const char* what, const char* for_what) {
  dprintfx(0x83, 1, 32, "%1$s: 2512-040 Invalid input specified: \"%2$s\" is not valid for \"%3$s\".\n",
           kName, what, for_what);
}

void sent_line(const std::string& keyword, const std::string& host) {
  if (!g_quiet)
    dprintfx(0x83, 8, 3, "%1$s: Sent %2$s command to host %3$s\n", kName, keyword.c_str(), host.c_str());
}

void send_error(const std::string& keyword, const std::string& host) {
  dprintfx(0x83, 8, 10, "%1$s: 2512-183 Error occurred sending %2$s command to %3$s\n", kName,
           keyword.c_str(), host.c_str());
}

void not_starting(const std::string& host) {
  dprintfx(0x83, 8, 6, "%s: Not starting Vantrel on %s.\n", kName, host.c_str());
}

void on_interrupt(int) {}

void pause_tenth() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

// What one run knows after the checks.
struct Run {
  ControlCommand* cmd = nullptr;
  CtlParms request;
  std::string keyword;               // the keyword and its words, as typed
  std::vector<std::string> words;    // the keyword and the words after it
  std::string rsh;
  std::string configurator;
  std::string lang;
  bool quiet = false;
  int errors = 0;
};

bool is_local(const Run& r, const std::string& host) {
  return Machine::nameCompare(host.c_str(), r.cmd->localName().c_str()) == 0;
}

// Runs words on host: here directly, elsewhere through the remote shell. The exit status,
// or -1 when it could not be started.
int on_host(const Run& r, const std::string& host, const std::vector<std::string>& words,
            bool with_lang = false) {
  if (is_local(r, host)) return vtctl::run_argv(words);
  return vtctl::run_argv(vtctl::remote_argv(r.rsh, host, words, with_lang ? r.lang : ""));
}

// Start and start drained on one host.
void start_host(Run& r, const std::string& host, bool drained) {
  if (r.cmd->machineAuthenticate()) {
    Machine* m = Machine::get_machine(host.c_str());
    if (!m) {
      dprintfx(0x83, 8, 14, "%1$s: 2512-188 Error allocating machine object for %2$s.\n", kName,
               host.c_str());
      ++r.errors;
      return;
    }
    m->rel_ref("start_host");
    if (!isConfiguredMachine(host)) {
      dprintfx(0x83, 8, 5, "%s: Host name %s not in machine list.\n", kName, host.c_str());
      not_starting(host);
      return;
    }
  }
  if (is_local(r, host)) {
    if (!r.quiet)
      dprintfx(0x83, 8, 2, "%1$s: Attempting to start Vantrel on host %2$s\n", kName, host.c_str());
    std::vector<std::string> argv = {r.cmd->masterPath()};
    if (r.quiet) argv.push_back("-q");
    if (drained) argv.push_back("-d");
    if (vtctl::run_argv(argv) != 0) {
      not_starting(host);
      ++r.errors;
    }
    return;
  }
  // The host's own vtrctl starts it, with vtctl's words less -h and -g.
  std::vector<std::string> words = {vtctl::vtrctl_path(r.cmd->binDirectory())};
  if (words[0].empty()) {
    dprintfx(3, "%s: BIN is not set in the configuration: vtrctl cannot be run on %s.\n", kName,
             host.c_str());
    not_starting(host);
    ++r.errors;
    return;
  }
  if (r.quiet) words.push_back("-q");
  words.insert(words.end(), r.words.begin(), r.words.end());
  if (on_host(r, host, words) != 0) {
    not_starting(host);
    ++r.errors;
  }
  pause_tenth();
}

// The resource manager's drain or resume through this host's vtrctl, before the masters.
void resource_manager(const Run& r, const char* what, bool all, const std::string& host_option) {
  std::string path = vtctl::vtrctl_path(r.cmd->binDirectory());
  if (path.empty() || access(path.c_str(), X_OK) != 0) {
    dprintfx(D_ALWAYS, "%s: %s is not found: the resource manager is not sent %s.\n", kName,
             path.empty() ? "vtrctl (BIN is not set)" : path.c_str(), what);
    return;
  }
  std::vector<std::string> argv = {path};
  if (all) {
    argv.push_back("-g");
  } else if (!host_option.empty()) {
    argv.push_back("-h");
    argv.push_back(host_option);
  }
  argv.push_back(what);
  vtctl::run_argv(argv);
}

// Database mode: the configurator on the registered hosts (all) or on host. 1 when a host
// failed, else 0.
int reconfigure_registered_hosts(Run& r, int operation, bool all, const std::string& host) {
  std::vector<std::string> command = {r.configurator};
  switch (operation) {
    case CtlParms::RECONFIG: command.insert(command.end(), {"-u", "reconfig"}); break;
    case CtlParms::RECYCLE: command.insert(command.end(), {"-u", "recycle"}); break;
    case CtlParms::RMSHM: command.push_back("-d"); break;
    default: command.insert(command.end(), {"-u", "stop"}); break;
  }
  std::vector<std::string> hosts;
  if (all) {
    std::string why;
    if (vtctl::registered_host_names(hosts, why) < 0) {
      dprintfx(3, "%s: the registered hosts cannot be read from the database: %s\n", kName,
               why.c_str());
      return 1;
    }
    if (hosts.empty())
      dprintfx(D_ALWAYS, "%s No registered hosts were found in the database\n", kName);
    else
      dprintfx(D_ALWAYS, "%s Received %d registered hosts from the database\n", kName,
               static_cast<int>(hosts.size()));
  } else {
    hosts.push_back(host);
  }
  int failed = 0;
  for (const std::string& h : hosts) {
    if (!Machine::validName(h.c_str())) {
      invalid_input(h.c_str(), "host");
      ++failed;
      continue;
    }
    if (is_local(r, h)) {
      if (vtctl::run_argv(command) == 0) {
        sent_line(r.keyword, h);
      } else {
        send_error(r.keyword, h);
        ++failed;
      }
      continue;
    }
    dprintfx(D_CONFIG, "Sending %s command to node %s\n", r.keyword.c_str(), h.c_str());
    if (on_host(r, h, command) != 0) {
      dprintfx(0x83, 8, 6, "%s: Unable to reach host %s.\n", kName, h.c_str());
      ++failed;
    } else {
      sent_line(r.keyword, h);
    }
  }
  return failed ? 1 : 0;
}

int run(CommandContext& ctx) {
  int argc = ctx.argc();
  char** argv = ctx.argv();
  for (int i = 1; i < argc; ++i)
    if (strncmp(argv[i], "-?", 2) == 0) {
      full_usage();
      return 0;
    }
  bool all = false;
  std::string host_option;
  opterr = 0;   // the command prints its own usage; options end at the keyword ("+")
  for (int c; (c = getopt(argc, argv, "+h:avgqs?H")) != -1;) {
    switch (c) {
      case 'H': full_usage(); return 0;
      case 'v': ctx.banner(); return 0;
      case 'q': g_quiet = true; break;
      case 'g':
        if (!host_option.empty()) {
          not_compatible("-g", "-h");
          short_usage();
          return 1;
        }
        all = true;
        break;
      case 'h':
        if (all) {
          not_compatible("-h", "-g");
          short_usage();
          return 1;
        }
        host_option = optarg ? optarg : "";
        break;
      default:
        full_usage();
        return 1;
    }
  }
  if (optind >= argc || strcmp(argv[optind], "-") == 0) {
    full_usage();
    return 1;
  }
  for (int i = optind + 1; i < argc; ++i)
    if (argv[i][0] == '-') {
      full_usage();
      return 1;
    }

  Run r;
  r.quiet = g_quiet;
  for (int i = optind; i < argc; ++i) r.words.push_back(argv[i]);
  r.keyword = argv[optind];
  switch (r.request.setCtlParms(argc, argv, optind)) {
    case CtlParms::NO_MACHINE_LIST:
      dprintfx(0x83, 8, 8, "%1$s: 2512-181 No machinelist specified for purge. Command was not sent.\n", kName);
      full_usage();
      return 1;
    case CtlParms::BAD_KEYWORD:
      dprintfx(0x83, 8, 9, "%1$s: 2512-182 The keyword %2$s is not valid.\n", kName,
               r.request.word.c_str());
      full_usage();
      return 1;
    case CtlParms::NO_EVENT_NAME:
      dprintfx(0x83, 8, 12, "%1$s: 2512-185 No event name specified for capture. Command was not sent.\n", kName);
      full_usage();
      return 1;
    case CtlParms::BAD_DUMPLOGS:
      invalid_input(r.request.word.c_str(), "dumplogs");
      full_usage();
      return 1;
    default: break;
  }
  const int op = r.request.operation;

  ControlCommand cmd(kName);
  r.cmd = &cmd;
  switch (cmd.verifyConfig()) {
    case ControlCommand::CONFIG_OK: break;
    case ControlCommand::NO_CONFIG:
      dprintfx(0x83, 1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n", kName);
      return 1;
    case ControlCommand::NO_ADMIN_LIST:
      dprintfx(0x83, 1, 8, "%1$s: 2512-007 VANTREL_ADMIN not specified in configuration file!\n"
               "No administrator commands are permitted.\n", kName);
      return 1;
    case ControlCommand::NOT_ADMINISTRATOR:
      // Anybody may start the system.
      if (op == CtlParms::START) break;
      dprintfx(0x83, 1, 18, "%1$s: 2512-025 Only the Vantrel administrator is permitted to issue this command.\n",
               kName);
      return 1;
    case ControlCommand::DCE_GROUP:
      dprintfx(0x83, 8, 35, "%1$s: 2512-193 %2$s is enabled for this Vantrel cluster. Only members of the "
               "%3$s group %4$s are permitted to issue this command.\n",
               kName, "DCE", "DCE", "(none configured)");
      return 1;
    case ControlCommand::NO_MASTER:
      dprintfx(0x83, 1, 26, "%1$s: 2512-034 File %2$s not found.\n", kName,
               cmd.masterPath().empty() ? "MASTER" : cmd.masterPath().c_str());
      return 1;
    default: return 1;
  }
  // The groups that VORSA security needs are not keywords of this configuration.
  if (strcasecmp(cmd.securityMechanism().c_str(), "VORSA") == 0) {
    dprintfx(0x83, 8, 34, "%1$s: 2512-191 %2$s is enabled for this Vantrel cluster. The %3$s keyword of "
             "the configuration file must be assigned a value.\n", kName, "VORSA", "SEC_ADMIN_GROUP");
    return 1;
  }
  r.configurator = vtctl::configurator_program();

  // The target host.
  std::string host = cmd.localName();
  if (!host_option.empty()) {
    host = formFullHostname(host_option);
    if (host.empty()) {
      invalid_input(host_option.c_str(), "-h");
      return 1;
    }
  }
  // rmshm on this host: the configurator removes this host's segments.
  if (op == CtlParms::RMSHM && !all && host_option.empty()) {
    if (vtctl::run_argv({r.configurator, "-d"}) != 0) {
      send_error(r.keyword, host);
      return 1;
    }
    return 0;
  }
  if (all && op == CtlParms::CKCONFIG) {
    invalid_input("-g", "ckconfig");
    all = false;
  }
  if ((op == CtlParms::DRAINCLASS || op == CtlParms::RESUMECLASS) &&
      !(r.request.names.size() == 1 && r.request.names[0] == "allclasses")) {
    std::vector<std::string> hosts;
    if (!all) hosts.push_back(host);
    std::vector<char*> list;
    for (std::string& h : hosts) list.push_back(h.data());
    list.push_back(nullptr);
    int checked = cmd.verifyClasses(&r.request, static_cast<int>(hosts.size()), list.data());
    if (checked <= 0) {
      dprintfx(3, "%s: %s.\n", kName, cmd.why().c_str());
      return 22;
    }
  }

  // The remote shell.
  r.rsh = cmd.rshSetting();
  if (r.rsh.empty() || r.rsh == "default") {
    r.rsh = kDefaultRsh;
  } else {
    struct stat st;
    if (r.rsh[0] != '/' || stat(r.rsh.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      dprintfx(0x83, 26, 181, "%1$s: 2512-629 The configuration keyword %2$s is set to \"%3$s\".  However, "
               "\"%4$s\" is not found on the system.  Please verify that the full path name of the "
               "executable is specified.\n", kName, "VT_RSH_COMMAND", r.rsh.c_str(), r.rsh.c_str());
      return 1;
    }
  }
  if (const char* lang = getenv("LANG"); lang && *lang) {
    if (vtctl::valid_locale(lang))
      r.lang = lang;
    else
      dprintfx(3, "%s: LANG \"%.64s\" is not a locale name; it is not passed to other hosts.\n", kName, lang);
  }

  // Database mode.
  if ((op == CtlParms::SHUTDOWN || op == CtlParms::RECYCLE || op == CtlParms::RECONFIG ||
       op == CtlParms::RMSHM) &&
      (cmd.sourceFlags() & (MasterConfig::SOURCE_DB | MasterConfig::SOURCE_HOSTS)))
    return reconfigure_registered_hosts(r, op, all, host);

  std::vector<std::string> hosts;
  if (!all) {
    hosts.push_back(host);
  } else {
    const bool starting = op == CtlParms::START || op == CtlParms::START_DRAINED;
    if (getClusterMachineNames(hosts, starting ? 0 : 1) == 0) getClusterMachineNames(hosts, 0);
  }

  if (op != CtlParms::VERSION && op != CtlParms::PURGE && op != CtlParms::START_DRAINED) {
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigfillset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
  }
  if (op == CtlParms::DRAIN || op == CtlParms::DRAINSCHEDD)
    resource_manager(r, "drain", all, host_option.empty() ? "" : host);
  if (op == CtlParms::RESUME || op == CtlParms::RESUMESCHEDD)
    resource_manager(r, "resume", all, host_option.empty() ? "" : host);

  for (const std::string& h : hosts) {
    switch (op) {
      case CtlParms::START:
      case CtlParms::START_DRAINED:
        start_host(r, h, op == CtlParms::START_DRAINED);
        continue;
      case CtlParms::VERSION:
      case CtlParms::CKCONFIG: {
        const char* flag = op == CtlParms::VERSION ? "-V" : "-c";
        if (on_host(r, h, {cmd.masterPath(), flag}, true) != 0) ++r.errors;
        continue;
      }
      case CtlParms::RMSHM:
        if (on_host(r, h, {r.configurator, "-d"}) != 0) {
          send_error(r.keyword, h);
          ++r.errors;
        } else {
          sent_line(r.keyword, h);
        }
        continue;
      case CtlParms::DRAINSCHEDD:
      case CtlParms::RESUMESCHEDD:
        continue;
      default: break;
    }
    const int daemon = op == CtlParms::PURGE ? QueryConnection::SCHEDD : QueryConnection::MASTER;
    int rc = cmd.sendTransaction(&r.request, daemon, h.c_str());
    if (rc == ControlCommand::REFUSED && op != CtlParms::PURGE) {
      dprintfx(0x83, 1, 18, "%1$s: 2512-025 Only the Vantrel administrator is permitted to issue this command.\n",
               kName);
      ++r.errors;
    } else if (rc != ControlCommand::ACCEPTED) {
      send_error(r.keyword, h);
      if (!cmd.why().empty()) dprintfx(D_ALWAYS, "%s: %s\n", kName, cmd.why().c_str());
      ++r.errors;
    } else {
      sent_line(r.keyword, h);
    }
    if (op == CtlParms::RECYCLE || op == CtlParms::RECONFIG) pause_tenth();
  }
  return r.errors ? 1 : 0;
}

const CommandSpec kSpec = {
    kName,
    true,    // arguments outside ASCII refused
    false,   // standard output is the default printer
    false,
    false,
    CommandSpec::FIRST_PASS_NONE,   // -? anywhere, -v and -H in the parser
    CommandSpec::START_IN_REQUEST,
    CommandSpec::CONFIG_NO_CHECK,
    0,
    8, 7, kShortUsage,
    8, 15, kFullUsage,
    nullptr, nullptr,
    &run,
};

}  // namespace

int main(int argc, char** argv) { command_main(kSpec, argc, argv); }
