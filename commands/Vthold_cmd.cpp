// vthold: puts job steps into user hold or (administrators) system hold, or releases them,
// chosen by identifiers or by owners and submitting hosts.
#include <stdlib.h>

#include <string>

#include "client/ArgList.h"
#include "client/CmFile.h"
#include "client/VtGetOpt.h"
#include "client/VtRequestCommands.h"
#include "commands/CommandFrame.h"
#include "commands/JobControl.h"
#include "commands/Vtcancel_cmd_select.h"
#include "log/Printer.h"
#include "model/CmdParms.h"
#include "process/ApiProcess.h"

namespace {

const char* const kName = "vthold";
const char* const kUsage =
    "%1$s: Usage: vthold { -? | -H | -v | [-q] [-s] [-r] [-X <cluster_name>] [-u <userlist>] [-h <hostlist>] "
    "[<joblist>] }\n";
const char* const kHelp =
    "%1$s: Usage: vthold { -? | -H | -v | [-q] [-s] [-r] [-X <cluster_name>] [-u <userlist>] [-h <hostlist>] "
    "[<joblist>] }\n\n"
    "Options:\n\n"
    "\t-?  Provides a short usage message.\n\n"
    "\t-H  Provides extended help information.\n\n"
    "\t-v  Outputs the name of the command, release number, service level,\n"
    "\t    service level date, and operating system used to build the command.\n\n"
    "\t-q  Specifies quiet mode: print no messages other than error messages.\n\n"
    "\t-s  Puts the jobs into system hold. Only an administrator may use it.\n\n"
    "\t-r  Releases the jobs from hold. A job in both system and user hold\n"
    "\t    must be released twice, once from each. Only an administrator can\n"
    "\t    release a job from system hold.\n\n"
    "\t-X <cluster_name>\n"
    "\t    Names the remote cluster that performs the request.\n\n"
    "\t-u <userlist>\n"
    "\t    Holds or releases the jobs of the listed users. Alone it takes the\n"
    "\t    users' jobs monitored by the machine that issues the command; with\n"
    "\t    -h only those monitored on the listed machines.\n\n"
    "\t-h <hostlist>\n"
    "\t    Holds or releases all jobs monitored on the listed machines,\n"
    "\t    narrowed to the users of -u when it is given.\n\n"
    "\t<joblist>\n"
    "\t    Job or step identifiers host.jobid.stepid. The host defaults to the\n"
    "\t    local machine; without stepid all steps of the job are held or\n"
    "\t    released.\n\n";

const char* const kHostlistText =
    "%1$s: The hostlist is not specified when the cluster name and the userlist are specified.\n";

int run(CommandContext& ctx) {
  VtHoldCommand cmd(kName);
  cmd.verifyConfig();
  Selection s;
  int type = VtHoldParms::HOLD_USER;
  VtGetOpt g(ctx.argc(), ctx.argv(), "qsrh^u^o:X:");
  g.check_valid_optlist();
  for (int letter; (letter = g.next()) != -1;) {
    int rc = -1;
    switch (letter) {
      case VtGetOpt::PLAIN: rc = select_jobs(s, g); break;
      case 'X': rc = select_cluster(s, g, ctx); break;
      case 'h': rc = select_hosts(s, g); break;
      case 'u': rc = select_users(s, g); break;
      case 'q': s.quiet = true; break;
      case 's':
        type = VtHoldParms::HOLD_SYSTEM;
        if (!user_is_vt_administrator(ApiProcess::theApiProcess)) {
          dprintfx(0x83, 12, 4,
                   "%1$s: 2512-229 Only a Vantrel administrator is permitted to use the -s option of this command.\n",
                   MyName);
          return 1;
        }
        break;
      case 'r': type = VtHoldParms::HOLD_RELEASE; break;
      default:   // -o and every letter not taken
        ctx.usage();
        return 1;
    }
    if (rc != -1) return rc;
  }
  int rc = select_finish(s, ctx, kHostlistText, false);
  if (rc != -1) return rc;
  char** steps = nullptr;
  char** jobs = nullptr;
  CreateSteplistJoblist(&steps, &jobs, s.id_array());
  OwnedList step_list, job_list;
  step_list.reset(steps);
  job_list.reset(jobs);
  VtHoldParms parms;
  if (parms.setVtHoldParms(type, s.users.get(), s.hosts.get(), steps, jobs) != 0) {
    ctx.usage();
    return 1;
  }
  const int sent = send_request(cmd, parms, s.remote ? &s.cluster : nullptr);
  if (sent == 1) {
    if (!s.quiet) dprintfx(0x83, 12, 3, "%1$s: Hold command has been sent to the central manager.\n", MyName);
    return 0;
  }
  if (sent == -1)
    dprintfx(0x83, 1, 38,
             "%1$s: You are not authorized to issue this command. Only the owner of the job or the Vantrel "
             "administrator may issue the %2$s command.\n",
             MyName, MyName);
  if (!s.quiet) dprintfx(0x83, 12, 6, "%1$s: 2512-231 Hold command has not been sent to the central manager.\n", MyName);
  return 1;
}

const CommandSpec kSpec = {
    kName,
    true,    // arguments outside ASCII refused
    false,   // standard output is the default printer
    true,    // the "/dev/null" printer
    true,    // a command line of only the name: usage, exit 1
    CommandSpec::FIRST_PASS_HV,
    CommandSpec::START_API_PROCESS,
    CommandSpec::CONFIG_NO_CHECK,
    0,
    12, 1, kUsage,
    12, 2, kHelp,
    nullptr, nullptr,
    &run,
};

}  // namespace

int main(int argc, char** argv) { command_main(kSpec, argc, argv); }
