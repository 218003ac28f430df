// vtmovejob: asks that one job that has not started be moved to another cluster of a
// multicluster installation. The command collects the target cluster and the job and
// prints what the core library reports; whether the job may move is the central manager's
// decision.
#include <string.h>
#include <unistd.h>

#include "client/CmFile.h"
#include "client/VtModifyRequests.h"
#include "client/VtRequestCommands.h"
#include "commands/CommandFrame.h"
#include "log/Printer.h"
#include "log/VtError.h"

namespace {

const char* const kName = "vtmovejob";

void usage() {
  usage_opening(kName);
  dprintfx(0x83, 1, 126, " -C");
  dprintfx(0x83, 1, 128, " cluster_name");
  dprintfx(0x83, 1, 88, " -j");
  dprintfx(0x83, 1, 127, " job_id");
  dprintfx(0x83, 1, 45, " }");
  dprintfx(3, "\n");
}

void extended_usage() {
  usage();
  dprintfx(3, "\n");
  help_standard_options();
  dprintfx(3, "\n\n");
  dprintfx(0x83, 1, 126, " -C");
  dprintfx(0x83, 1, 128, " cluster_name");
  dprintfx(0x83, 54, 1, "\n\n     Specifies a single cluster name that the job will be moved to.");
  dprintfx(3, "\n\n");
  dprintfx(0x83, 1, 88, " -j");
  dprintfx(0x83, 1, 127, " job_id");
  dprintfx(0x83, 54, 2, "\n\n     Specifies a job id to be moved.\n.");
  dprintfx(3, "\n\n");
}

int run(CommandContext& ctx) {
  for (int i = 0; i < ctx.argc(); ++i)
    if (strncmp(ctx.argv()[i], "-?", 2) == 0) {
      ctx.usage();
      return 0;
    }
  MoveJobRecord record{nullptr, nullptr};
  opterr = 0;   // the command prints its own usage
  for (int c; (c = getopt(ctx.argc(), ctx.argv(), "v?HC:j:")) != -1;) {
    switch (c) {
      case 'v': ctx.banner(); return 0;
      case 'H': ctx.extendedUsage(); return 0;
      case 'C': record.cluster_name = optarg; break;   // a repeated option keeps the last
      case 'j': record.job_id = optarg; break;
      default:
        ctx.usage();
        return 1;
    }
  }
  // Words after the options are not read.
  if (!record.cluster_name || !record.job_id) {
    ctx.usage();
    return 1;
  }
  MoveJobRecord* records[] = {&record, nullptr};
  VtError* error = nullptr;
  ctx.useErr();
  const int rc = vt_move_job(VT_API_VERSION, &error, records);
  ctx.useOut();
  if (error) vt_error(&error, 1);
  delete error;
  return rc == 0 ? 0 : 1;
}

const CommandSpec kSpec = {
    kName,
    true,    // arguments outside ASCII refused (exit 1)
    false,   // standard output is the default printer
    false,   // no "/dev/null" printer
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
