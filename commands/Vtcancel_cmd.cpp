// vtcancel: removes job steps from the queue, chosen by identifiers or by owners and
// submitting hosts; with -f (administrators) vacates the named machines' steps and marks the
// machines down.
#include <stdlib.h>

#include <memory>
#include <string>

#include "client/ArgList.h"
#include "client/CmFile.h"
#include "client/VtGetOpt.h"
#include "client/VtRequestCommands.h"
#include "commands/CommandFrame.h"
#include "commands/JobControl.h"
#include "commands/Vtcancel_cmd_select.h"
#include "log/Printer.h"
#include "log/VtError.h"
#include "model/CmdParms.h"
#include "process/ApiProcess.h"

namespace {

const char* const kName = "vtcancel";
const char* const kUsage =
    "%1$s: Usage: vtcancel { -? | -H | -v | -f <hostlist> | [-q] [-X <cluster_name>] [-u <userlist>] "
    "[-h <hostlist>] [<joblist>] }\n";
const char* const kHelp =
    "%1$s: Usage: vtcancel { -? | -H | -v | -f <hostlist> | [-q] [-X <cluster_name>] [-u <userlist>] "
    "[-h <hostlist>] [<joblist>] }\n\n"
    "Options:\n\n"
    "\t-?  Provides a short usage message.\n\n"
    "\t-H  Provides extended help information.\n\n"
    "\t-v  Outputs the name of the command, release number, service level,\n"
    "\t    service level date, and operating system used to build the command.\n\n"
    "\t-f <hostlist>\n"
    "\t    For administrators: vacates all jobs running on the listed machines\n"
    "\t    and marks the machines Down. Use it to clean up after a machine\n"
    "\t    crashed for good or was removed before its work had quiesced; name\n"
    "\t    only machines that are down and still show jobs in the queue. Clear\n"
    "\t    the machine's spool and execute directories before it returns to\n"
    "\t    the cluster. -f takes no other option.\n\n"
    "\t-q  Specifies quiet mode: print no messages other than error messages.\n\n"
    "\t-X <cluster_name>\n"
    "\t    Names the cluster that performs the request.\n\n"
    "\t-u <userlist>\n"
    "\t    Cancels the jobs of the listed users. Alone it cancels the users'\n"
    "\t    jobs monitored by the machine that issues the command; with -h only\n"
    "\t    those monitored on the listed machines.\n\n"
    "\t-h <hostlist>\n"
    "\t    Cancels all jobs monitored on the listed machines, narrowed to the\n"
    "\t    users of -u when it is given.\n\n"
    "\t<joblist>\n"
    "\t    Job or step identifiers host.jobid.stepid. The host defaults to the\n"
    "\t    local machine; without stepid all steps of the job are canceled.\n\n"
    "\tNote: -h given by an administrator without -u cancels all jobs\n"
    "\tsubmitted by that administrator.\n\n";

const char* const kHostlistText =
    "%1$s: The hostlist must be specified when the cluster name and the userlist are specified.\n";

CommandContext* context = nullptr;

// The -f request for the machines of s.hosts: 1 sent, -1 not allowed, else not sent.
int send_clean(VtCancelCommand& cmd, Selection& s) {
  SimpleVector<string> hosts(0, 5);
  // The list ends in a null pointer and the list pointer itself may be null, so both are tested
  // before a name is copied. For node1, node2 the vector gets two strings; for a null list it
  // stays empty.
  for (char** h = s.hosts.get(); h && *h; ++h) hosts.insert(string(*h));
  const int rc = cmd.sendTransaction(&hosts);
  // A refusal is left to run, which has its own message for it. For the other failures the command
  // object may hold an error with the details, and that is printed here because the return code
  // alone does not carry them.
  if (rc != VtRequestCommand::SENT && rc != VtRequestCommand::NOT_ALLOWED && cmd.lastError())
    cmd.lastError()->explain(1);
  return rc;
}

// Shared ending of both request paths. It returns the exit code as well as printing, so a caller
// can return its result directly; quiet mode changes the output but not the code 1.
int not_sent(const Selection& s) {
  if (!s.quiet) dprintfx(0x83, 5, 5, "%1$s: 2512-283 Cancel command has not been sent to the central manager.\n", MyName);
  return 1;
}

int run(CommandContext& ctx) {
  context = &ctx;
  // The command object starts the core library (the frame has made its process object).
  std::unique_ptr<VtCancelCommand> cmd(new VtCancelCommand(kName));
  Selection s;
  bool force = false, f_empty = false;
  VtGetOpt g(ctx.argc(), ctx.argv(), "qf^h^u^o:X:");
  g.check_valid_optlist();
  for (int letter; (letter = g.next()) != -1;) {
    // -1 means keep reading options. A reader that refuses its option returns an exit code
    // instead, and the test after the switch ends the command with it before anything is sent.
    int rc = -1;
    switch (letter) {
      case VtGetOpt::PLAIN: rc = select_jobs(s, g); break;
      case 'X': rc = select_cluster(s, g, ctx); break;
      case 'f': {
        // This catches identifiers typed before -f. Setting host_or_user below catches the other
        // order, because select_jobs refuses a joblist once that flag is set.
        if (!s.ids.empty()) {
          dprintfx(0x83, 1, 13,
                   "%1$s: 2512-019 Job ids must not be specified when host or user names are also specified.\n",
                   MyName);
          return 1;
        }
        s.host_or_user = force = true;
        char** words = g.list();
        // The reader gets the address of cur and may move it, so words keeps the start of the list
        // for freelist.
        char** cur = words;
        s.hosts.reset(words ? GetHosts(&cur, 1) : nullptr);
        VtGetOpt::freelist(words);
        // Remembered now because a later -h writes to the same s.hosts. If -f is repeated, both
        // the list and this flag describe the last one.
        f_empty = s.hosts.empty();
        break;
      }
      case 'h': rc = select_hosts(s, g); break;
      case 'u': rc = select_users(s, g); break;
      case 'q': s.quiet = true; break;
      default:   // -o and every letter not taken
        ctx.usage();
        return 1;
    }
    if (rc != -1) return rc;
  }
  // -f names only its own machines: with -h, -u, -X or no names it is no request.
  if (force && (s.h_given || s.u_given || s.x_given || f_empty)) {
    // The test waits until the whole command line is read, so -X east -f node1 is refused just
    // like -f node1 -X east.
    ctx.usage();
    return 1;
  }
  // The fallbacks to the invoking user and the local host belong to the ordinary cancel form. With
  // -f they are skipped, so the request names just the machines that were typed.
  if (!force) {
    const int rc = select_finish(s, ctx, kHostlistText, true);
    if (rc != -1) return rc;
  }
  if (force) {
    ctx.requireConfig();
    // The messages below take their command name from MyName, so from here on they open with
    // "vtcancel -f".
    MyName = "vtcancel -f";
    if (!user_is_vt_administrator(ApiProcess::theApiProcess)) {
      dprintfx(0x83, 1, 18, "%1$s: 2512-025 Only the Vantrel administrator is permitted to issue this command.\n",
               MyName);
      return 1;
    }
    // The local administrator test does not settle the matter: the request itself can still come
    // back as not allowed, which is why the same message appears again below.
    const int sent = send_clean(*cmd, s);
    if (sent == 1) {
      if (!s.quiet) dprintfx(0x83, 5, 3, "%1$s: Cancel command has been sent to the central manager.\n", MyName);
      return 0;
    }
    if (sent == -1)
      dprintfx(0x83, 1, 18, "%1$s: 2512-025 Only the Vantrel administrator is permitted to issue this command.\n",
               MyName);
    return not_sent(s);
  }
  ctx.requireConfig();
  char** steps = nullptr;
  char** jobs = nullptr;
  // id_array supplies the closing all-zero entry this call needs to find the end. When the
  // selection was made by users and hosts, the array consists of that entry alone.
  CreateSteplistJoblist(&steps, &jobs, s.id_array());
  // The lists take over both arrays, so each return below releases them. parms is declared after
  // them and is therefore destroyed first, while the raw pointers handed to it are still valid.
  OwnedList step_list, job_list;
  step_list.reset(steps);
  job_list.reset(jobs);
  VtCancelParms parms;
  if (parms.setVtCancelParms(s.users.get(), s.hosts.get(), steps, jobs) != 0) {
    ctx.usage();
    return 1;
  }
  // A cluster name goes along just when -X was accepted; otherwise the null pointer tells
  // send_request that none was named.
  const int sent = send_request(*cmd, parms, s.remote ? &s.cluster : nullptr);
  if (sent == 1) {
    if (!s.quiet) dprintfx(0x83, 5, 3, "%1$s: Cancel command has been sent to the central manager.\n", MyName);
    return 0;
  }
  if (sent == -1)
    dprintfx(0x83, 1, 38,
             "%1$s: You are not authorized to issue this command. Only the owner of the job or the Vantrel "
             "administrator may issue the %2$s command.\n",
             MyName, MyName);
  return not_sent(s);
}

// The fields are filled by position, so a new field in CommandSpec or a changed order has to be
// followed here. The true and false entries would still compile if they were swapped.
const CommandSpec kSpec = {
    kName,
    true,    // arguments outside ASCII refused
    false,   // standard output is the default printer
    true,    // the "/dev/null" printer
    true,    // a command line of only the name: usage, exit 1
    CommandSpec::FIRST_PASS_HV,
    CommandSpec::START_API_PROCESS,
    CommandSpec::CONFIG_GO_ON,
    0,
    5, 1, kUsage,
    5, 2, kHelp,
    nullptr, nullptr,
    &run,
};

}  // namespace

int main(int argc, char** argv) { command_main(kSpec, argc, argv); }
