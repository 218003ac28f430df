// vtfavoruser: an administrator command that favours users: the central manager orders
// their waiting steps ahead of all others; -u takes the mark away.
#include "commands/CommandFrame.h"
#include "commands/Vtfavorjob_cmd_twin.h"

namespace {

const char* const kName = "vtfavoruser";
const char* const kUsage = "%1$s: Usage: vtfavoruser [-?] [-H] [-v] [-q] [-u] <userlist>\n";
const char* const kHelp =
    "%1$s: Usage: vtfavoruser [-?] [-H] [-v] [-q] [-u] <userlist>\n\n"
    "Options:\n\n"
    "\t-?  Provides a short usage message.\n\n"
    "\t-H  Provides extended help information.\n\n"
    "\t-v  Outputs the name of the command, release number, service level,\n"
    "\t    service level date, and operating system used to build the command.\n\n"
    "\t-q  Specifies quiet mode: print no messages other than error messages.\n\n"
    "\t-u  Unfavors previously favored users, reordering their jobs by their\n"
    "\t    own priority levels. Without -u the users' jobs are favored.\n\n"
    "\t<userlist>\n"
    "\t    The users whose jobs are given the highest priority; with -u they\n"
    "\t    are unfavored.\n\n";

const FavorTwin kTwin = {
    false,
    11,
    "%1$s: Favoruser command has been sent to the central manager.\n",
    "%1$s: 2512-225 Favoruser command has not been sent to the central manager.\n",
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
    11, 1, kUsage,
    11, 2, kHelp,
    nullptr, nullptr,
    &run,
};

}  // namespace

int main(int argc, char** argv) { command_main(kSpec, argc, argv); }
