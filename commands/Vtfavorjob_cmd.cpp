// vtfavorjob: an administrator command that favours job steps: the central manager orders
// them ahead of all other waiting steps; -u takes the mark away.
#include "commands/CommandFrame.h"
#include "commands/Vtfavorjob_cmd_twin.h"

namespace {

const char* const kName = "vtfavorjob";
const char* const kUsage = "%1$s: Usage: vtfavorjob [-?] [-H] [-v] [-q] [-u] <joblist>\n";
const char* const kHelp =
    "%1$s: Usage: vtfavorjob [-?] [-H] [-v] [-q] [-u] <joblist>\n\n"
    "Options:\n\n"
    "\t-?  Provides a short usage message.\n\n"
    "\t-H  Provides extended help information.\n\n"
    "\t-v  Outputs the name of the command, release number, service level,\n"
    "\t    service level date, and operating system used to build the command.\n\n"
    "\t-q  Specifies quiet mode: print no messages other than error messages.\n\n"
    "\t-u  Unfavors previously favored jobs, requeuing them by their own\n"
    "\t    priority levels.\n\n"
    "\t<joblist>\n"
    "\t    Job or step identifiers host.jobid.stepid. The host defaults to the\n"
    "\t    local machine; without stepid all steps of the job are taken.\n\n";

const FavorTwin kTwin = {
    true,
    10,
    "%1$s: Favorjob command has been sent to the central manager.\n",
    "%1$s: 2512-220 Favorjob command has not been sent to the central manager.\n",
};

int run(CommandContext& ctx) { return favor_run(kTwin, ctx); }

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
    10, 1, kUsage,
    10, 2, kHelp,
    nullptr, nullptr,
    &run,
};

}  // namespace

int main(int argc, char** argv) { command_main(kSpec, argc, argv); }
