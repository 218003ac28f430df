// vtrunscheduler: asks the central manager to run a scheduling pass now. Whether the
// requester may (an administrator) and whether the scheduler allows it are the central
// manager's to decide.
#include <string.h>
#include <unistd.h>

#include "client/CmFile.h"
#include "client/VtRequestCommands.h"
#include "commands/CommandFrame.h"
#include "log/Printer.h"
#include "log/VtError.h"

namespace {

const char* const kName = "vtrunscheduler";

void usage() {
  usage_opening(kName);
  dprintfx(0x83, 1, 42, " [");
  dprintfx(0x83, 1, 65, "-q");
  dprintfx(0x83, 1, 43, " ]");
  dprintfx(0x83, 1, 45, " }");
  dprintfx(3, "\n");
}

void extended_usage() {
  usage();
  dprintfx(3, "\n");
  help_standard_options();
  dprintfx(3, "\n\n");
}

// Sends the request: 0 sent, else not (the reason printed).
int send_run_scheduler() {
  VtError* error = nullptr;
  const int rc = vt_run_scheduler(VT_API_VERSION, &error);
  if (rc != 0) vt_error(error, 1);
  delete error;
  return rc;
}

int run(CommandContext& ctx) {
  for (int i = 0; i < ctx.argc(); ++i)
    if (strncmp(ctx.argv()[i], "-?", 2) == 0) {
      ctx.usage();
      return 0;
    }
  bool quiet = false;
  opterr = 0;   // the command prints its own usage
  for (int c; (c = getopt(ctx.argc(), ctx.argv(), "qv?Hx:c:m:W:C:a:p:")) != -1;) {
    switch (c) {
      case 'q': quiet = true; break;
      case 'v': ctx.banner(); return 0;
      case 'H': ctx.extendedUsage(); return 0;
      default:   // every other letter, those of the option string among them
        ctx.usage();
        return 1;
    }
  }
  if (send_run_scheduler() != 0) {
    dprintfx(0x83, 1, 74, "%1$s: request has not been sent to Vantrel.\n", kName);
    return 1;
  }
  if (!quiet) dprintfx(0x83, 1, 73, "%1$s: request has been sent to Vantrel.\n", kName);
  return 0;
}

const CommandSpec kSpec = {
    kName,
    true,    // arguments outside ASCII refused
    false,   // standard output is the default printer
    true,    // the "/dev/null" printer
    false,
    CommandSpec::FIRST_PASS_NONE,   // -? anywhere, -v and -H in the parser
    CommandSpec::START_IN_REQUEST,
    CommandSpec::CONFIG_NO_CHECK,
    0,
    0, 0, nullptr,
    0, 0, nullptr,
    &usage, &extended_usage,
    &run,
};

}  // namespace

int main(int argc, char** argv) { command_main(kSpec, argc, argv); }
