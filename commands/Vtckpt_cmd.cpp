// vtckpt: asks the schedd of a running job step for a checkpoint of it (vt_ckpt) and, unless
// -r, waits for the outcome; after a successful checkpoint the step may be removed (-k) or
// put on user hold (-u). Works only when QUINDLE_ENABLEMENT is true. Refusals exit with 255.
#include <getopt.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <exception>
#include <string>

#include "client/ArgList.h"
#include "client/CmFile.h"
#include "client/VtCkpt.h"
#include "client/VtRequestCommands.h"
#include "commands/CommandFrame.h"
#include "commands/ScaleAcross.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "log/Printer.h"
#include "log/VtError.h"
#include "process/ApiProcess.h"
#include "sync/SemaphoreConfig.h"

namespace {

const char* const kName = "vtckpt";
const char* const kUsage = "Usage: vtckpt { -? | -H | -v | [-k|-u] [-r] [-q] <jobstep> }\n";
const char* const kHelp =
    "Usage: vtckpt { -? | -H | -v | [-k|-u] [-r] [-q] <jobstep> }\n\n"
    "\t        Options:\n\n"
    "\t        -?  Provides a short usage message.\n\n"
    "\t        -H  Provides extended help information.\n\n"
    "\t        -v  Outputs the name of the command, release number, service level,\n"
    "\t        service level date, and operating system used to build the command.\n\n"
    "\t        -k  Specifies that the job step is to be terminated after a successful\n"
    "\t        checkpoint.\n\n"
    "\t        -u  Specifies that the job step is to be put on user hold after a\n"
    "\t        successful checkpoint.\n\n"
    "\t        -r  Used to specify that the command is to return without waiting for\n"
    "\t        the checkpoint to complete. When using this flag no success/failure\n"
    "\t        information will be available to the command.\n\n"
    "\t        -q  Specifies quiet mode: print no messages other than error messages.\n\n"
    "\t        jobstep\n\n"
    "\t        Is the name of a job step to be checkpointed using the\n"
    "\t        form host.jobid.stepid\n"
    "\t        host   : the name of machine to which the job was submitted.\n"
    "\t        The default is the local machine.\n"
    "\t        jobid  : the job ID assigned to the job when it was submitted\n"
    "\t        using the vtsubmit command. jobid is required.\n"
    "\t        stepid : the step ID assigned to the job when it was submitted\n"
    "\t        using the vtsubmit command. stepid is required.\n";

// Holds the config read guard while it tests the cluster pointer and reads the keyword, so both
// come from one state of the configuration. With no cluster loaded the answer is false.
bool quindle_enabled() {
  ConfigReadGuard g("bool quindle_enabled()");
  return VtConfig::this_cluster && VtConfig::this_cluster->quindle_enablement();
}

// Works in stages, each ending the command on failure: character check, options, operand,
// configuration, keyword, request. The return value is the exit code, so -1 shows as 255 in the
// shell, while 1 stays 1.
int run(CommandContext& ctx) {
  int argc = ctx.argc();
  char** argv = ctx.argv();
  if (NLS_CommandLineCheck(argc, argv, kName)) {
    dprintfx(0x83, 15, 89,
             "%1$s: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
             "Exiting.\n",
             kName);
    return -1;
  }
  // The request keeps a pointer to this local error, so both must live until the messages after
  // vt_ckpt have been printed.
  VtCkptError error;
  CheckpointRequest request;
  request.version = VT_API_VERSION;
  request.error = &error;
  // Any word that begins with -? asks for the usage.
  for (int i = 0; i < argc; ++i)
    if (strncmp(argv[i], "-?", 2) == 0) {
      // This scan runs before getopt, so it wins over bad options and conflicts: "vtckpt -k -u -?"
      // prints the usage and returns 0.
      ctx.usage();
      return 0;
    }
  bool quiet = false, kill = false, hold = false;
  // Silences getopt's own messages, since the default case below answers an unknown letter with
  // the usage.
  opterr = 0;
  optind = 1;
  for (int c; (c = getopt(argc, argv, "kurvq?H")) != -1;) {
    switch (c) {
      case 'k':
      case 'u': {
        // One branch serves both letters: mine refers to the flag of the letter just read, other
        // is the value of the opposite one. For "-k -u", the u finds kill already true and is
        // refused, with -u named first and -k second. Repeating the same letter is accepted.
        bool& mine = c == 'k' ? kill : hold;
        bool other = c == 'k' ? hold : kill;
        if (other) {
          dprintfx(0x83, 1, 30, "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n",
                   kName, c == 'k' ? "-k" : "-u", c == 'k' ? "-u" : "-k");
          ctx.usage();
          return -1;
        }
        mine = true;
        // Set only by -k or -u; without them the request keeps the type it was built with.
        request.ckpt_type = c == 'k' ? CkptRequestRecord::TERMINATE : CkptRequestRecord::HOLD;
        break;
      }
      case 'r': request.wait = 0; break;
      case 'q': quiet = true; break;
      // -v and -H act as soon as they are read, so words after them are not checked: "-v -k -u"
      // prints the banner, but "-k -u -v" is refused at the u.
      case 'v': ctx.banner(); return 0;
      case 'H': ctx.extendedUsage(); return 0;
      default: ctx.usage(); return -1;
    }
  }
  // Exactly one operand must be left. For "vtckpt -r host.12.0", argc is 3 and optind 2, which
  // leaves 1.
  if (argc - optind != 1) {
    ctx.usage();
    return -1;
  }
  std::string step = argv[optind];
  try {
    // Must come before quindle_enabled(), which reads the cluster configuration. A missing
    // configuration returns -1, but an exception returns 1; a VtError explains itself, and other
    // exceptions get the general internal error message.
    ApiProcess* process = ApiProcess::create(1);
    if (!process || !process->haveConfig()) {
      dprintfx(0x83, 1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n", kName);
      return -1;
    }
  } catch (VtError& e) {
    e.explain(1);
    return 1;
  } catch (const std::exception&) {
    dprintfx(0x83, 7, 32, "%1$s: 2512-176 Internal errors detected. Exiting.\n", kName);
    return 1;
  }
  // This way out returns 0, unlike the -1 used for the other refusals.
  if (refused_on_main_scale_across(kName)) return 0;
  ctx.useOut();
  // The keyword is consulted only when vt_is_Norix() gives 0; otherwise the command goes on
  // whatever its value.
  if (vt_is_Norix() == 0 && !quindle_enabled()) {
    dprintfx(1, "This command is not available since the value of the QUINDLE_ENABLEMENT configuration "
                "keyword is FALSE.\n");
    return -1;
  }
  if (!quiet) {
    if (request.wait)
      dprintfx(0x83, 6, 26,
               "%1$s: The %2$s command will wait for the results of the checkpoint operation on job step %3$s "
               "before returning.\n",
               kName, kName, step.c_str());
    else
      dprintfx(0x83, 6, 25,
               "%1$s: The %2$s command will not wait for the checkpoint of job step %3$s to complete before "
               "returning.\n",
               kName, kName, step.c_str());
  }
  // A heap copy, because the field is released with free() below, while step stays usable for the
  // messages.
  request.step_id = strdup(step.c_str());
  if (!request.step_id) {
    dprintfx(0x83, 1, 9, "%1$s: 2512-010 Unable to allocate memory.\n", kName);
    return -1;
  }
  int rc = vt_ckpt(&request);
  // text points into error.text without copying it, so error.text may be freed only after the last
  // message.
  const char* text = error.text ? error.text : "";
  int result;
  if (request.wait) {
    // Success needs both values to be 0. An rc of 0 with a nonzero ckpt_result falls through to
    // the failure branch and returns -1; an rc of 1 means finished with unknown outcome and
    // returns 1.
    if (rc == 0 && request.ckpt_result == 0) {
      if (!quiet) dprintfx(0x83, 6, 28, "%1$s: Checkpoint of job step %2$s completed successfully.\n", kName, step.c_str());
      result = 0;
    } else if (rc == 1) {
      if (!quiet)
        dprintfx(0x83, 6, 29, "Checkpoint of job step %2$s completed. No status information is available.\n",
                 kName, step.c_str());
      result = 1;
    } else {
      // Printed even with -q, which holds back only the messages that are not errors.
      dprintfx(0x83, 6, 31, "%1$s: 2512-754 Checkpoint FAILED for job step %2$s, with the following error:\n%3$s\n",
               kName, step.c_str(), text);
      result = -1;
    }
  } else if (rc == 0) {
    // Without waiting, 0 says only that the request went out, not that the checkpoint worked. Here
    // an rc of 1 counts as a failure, as any other nonzero value does.
    if (!quiet)
      dprintfx(0x83, 6, 27, "%1$s: Sending request for checkpoint of job step %2$s to the schedd machine.\n", kName,
               step.c_str());
    result = 0;
  } else {
    dprintfx(0x83, 6, 19,
             "%1$s: 2512-844 Initialization of checkpoint for job step %2$s has been unsuccessful. \n %3$s \n",
             kName, step.c_str(), text);
    result = -1;
  }
  free(request.step_id);
  free(error.text);
  return result;
}

// Filled by position, so the entries must keep the order of the CommandSpec members; two
// neighbouring flags swapped by mistake would still compile.
const CommandSpec kSpec = {
    kName,
    false,   // the ASCII check is the command's own (it exits with 255)
    false,   // standard output is the default printer
    true,    // the "/dev/null" printer
    false,   // the operand count is the command's own check
    CommandSpec::FIRST_PASS_NONE,
    CommandSpec::START_IN_REQUEST,
    CommandSpec::CONFIG_NO_CHECK,
    0,       // -? exits with 0
    6, 23, kUsage,
    6, 24, kHelp,
    nullptr, nullptr,
    &run,
};

}  // namespace

int main(int argc, char** argv) { command_main(kSpec, argc, argv); }
