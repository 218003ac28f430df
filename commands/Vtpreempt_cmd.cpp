// vtpreempt: asks the central manager to preempt running job steps by a method (the
// cluster's default when none is named), or to resume steps preempted by suspension; steps
// chosen by identifiers or by owners and submitting hosts. Refusals exit with 255.
#include <stdlib.h>
#include <string.h>

#include <exception>
#include <string>

#include "client/ArgList.h"
#include "client/CmFile.h"
#include "client/VtGetOpt.h"
#include "client/VtRequestCommands.h"
#include "commands/CommandFrame.h"
#include "commands/JobControl.h"
#include "commands/ScaleAcross.h"
#include "log/Printer.h"
#include "log/VtError.h"
#include "process/ApiProcess.h"

namespace {

const char* const kName = "vtpreempt";
const char* const kUsage =
    "Usage: vtpreempt -? | -H | -v | [-q] [-r | -m method]\n"
    "        { [-u userlist] [-h hostlist] | [joblist] }\n";
const char* const kHelp =
    "Usage: vtpreempt -? | -H | -v | [-q] [-r | -m method]\n"
    "        { [-u userlist] [-h hostlist] | [joblist] }\n\n"
    "Options:\n\n"
    "\t-?  Provides a short usage message.\n\n"
    "\t-H  Provides extended help information.\n\n"
    "\t-v  Outputs the name of the command, release number, service level,\n"
    "\t    service level date, and operating system used to build the command.\n\n"
    "\t-q  Specifies quiet mode: print no messages other than error messages.\n\n"
    "\t-r  Resumes the specified preempted job steps. Valid only for steps\n"
    "\t    that were preempted with the suspend method.\n\n"
    "\t-m method\n"
    "\t    The preempt method, one of:\n"
    "\t    su  suspend (the cluster's default method unless configured otherwise)\n"
    "\t    vc  vacate\n"
    "\t    rm  remove\n"
    "\t    sh  system hold\n"
    "\t    uh  user hold\n"
    "\t    Without -m the cluster's default method is used.\n\n"
    "\t-u userlist\n"
    "\t    Preempts or resumes the job steps of the listed users.\n\n"
    "\t-h hostlist\n"
    "\t    Preempts or resumes the job steps whose submitting machine is one\n"
    "\t    of the listed machines.\n\n"
    "\tjoblist\n"
    "\t    Job or step identifiers host.jobid.stepid. The host defaults to the\n"
    "\t    local machine; without stepid all steps of the job are preempted or\n"
    "\t    resumed.\n\n"
    "\tNote: with -h, all jobs submitted by the invoking user are preempted\n"
    "\tor resumed unless -u is also given, in which case all jobs both\n"
    "\tsubmitted by the listed users and monitored on the listed machines\n"
    "\tare.\n\n";

// The method code of a name (su, vc, rm, sh, uh), negative for any other word.
int preemptMethodEnum(const char* name) {
  static const char* const names[] = {"su", "vc", "rm", "sh", "uh"};
  for (int i = 0; i < 5; ++i)
    if (name && strcmp(name, names[i]) == 0) return i;
  return -1;
}

struct Request {
  int operation = 0;   // 0 preempt, 1 resume
  int method = -1;   // the cluster's default method
  OwnedList users, hosts, jobs;
};

// Sends the request: 0 sent, else not (the reason printed).
int send_preempt(Request& r) {
  PreemptRecord record{r.operation, r.method, r.users.get(), r.hosts.get(), r.jobs.get()};
  PreemptRecord* records[] = {&record, nullptr};
  VtError* error = nullptr;
  const int rc = vt_preempt_jobs(VT_API_VERSION, &error, records);
  if (rc != 0) vt_error(error, 1);
  delete error;
  return rc;
}

// The words of the option just read into list; false when there are none.
bool take(VtGetOpt& g, OwnedList& into) {
  char** words = g.list();
  char** cur = words;
  into.reset(words ? GetStrings(&cur) : nullptr);
  VtGetOpt::freelist(words);
  return !into.empty();
}

int run(CommandContext& ctx) {
  if (NLS_CommandLineCheck(ctx.argc(), ctx.argv(), kName)) {
    dprintfx(0x83, 15, 89,
             "%1$s: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
             "Exiting.\n",
             kName);
    return -1;
  }
  answerFirstPass(ctx, commandFirstPass(CommandSpec::FIRST_PASS_HV, ctx.argc(), ctx.argv()));
  ApiProcess* process = nullptr;
  try {
    process = ApiProcess::create(1);
  } catch (VtError& e) {
    e.explain(1);
    return 1;
  } catch (const std::exception&) {
    dprintfx(0x83, 7, 32, "%1$s: 2512-176 Internal errors detected. Exiting.\n", kName);
    return 1;
  }
  if (!process || !process->haveConfig()) {
    dprintfx(0x83, 1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n", kName);
    return -1;
  }
  // Before any option is read.
  if (refused_on_main_scale_across(kName)) return -1;

  Request r;
  bool quiet = false;
  int selecting = 0;
  VtGetOpt g(ctx.argc(), ctx.argv(), "qrm:h^u^");
  g.check_valid_optlist();
  for (int letter; (letter = g.next()) != -1;) {
    switch (letter) {
      case 'q': quiet = true; break;
      case 'r':
        r.operation = 1;
        ++selecting;
        break;
      case 'm': {
        ++selecting;
        const int method = preemptMethodEnum(g.value());
        if (method < 0) {
          ctx.usage();
          return -1;
        }
        r.method = method;
        break;
      }
      case 'h':
        ++selecting;
        if (!take(g, r.hosts)) {
          ctx.usage();
          return -1;
        }
        break;
      case 'u':
        ++selecting;
        if (!take(g, r.users)) {
          ctx.usage();
          return -1;
        }
        break;
      case VtGetOpt::PLAIN:
        ++selecting;
        take(g, r.jobs);
        break;
      default:
        ctx.usage();
        return -1;
    }
  }
  if (selecting == 0) {
    ctx.usage();
    return -1;
  }
  if (send_preempt(r) == 0) {
    if (!quiet) dprintfx(0x83, 1, 73, "%1$s: request has been sent to Vantrel.\n", kName);
    return 0;
  }
  if (!quiet) dprintfx(0x83, 1, 74, "%1$s: request has not been sent to Vantrel.\n", kName);
  // Any failure ends with 1, whatever the low bits of the request's result would be.
  return 1;
}

const CommandSpec kSpec = {
    kName,
    false,   // the ASCII check is the command's own (it exits with 255)
    false,   // standard output is the default printer
    true,    // the "/dev/null" printer, never the default
    false,   // no argument reaches the command's own check
    CommandSpec::FIRST_PASS_NONE,
    CommandSpec::START_IN_REQUEST,
    CommandSpec::CONFIG_NO_CHECK,
    1,       // -? exits with 1
    39, 2, kUsage,
    39, 3, kHelp,
    nullptr, nullptr,
    &run,
};

}  // namespace

int main(int argc, char** argv) { command_main(kSpec, argc, argv); }
