// vtprio: sets the user priority of job steps, or moves it up or down; the central manager
// applies it and keeps it within 0 to 100.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <limits>
#include <string>

#include "client/ArgList.h"
#include "client/CmFile.h"
#include "client/VtRequestCommands.h"
#include "commands/CommandFrame.h"
#include "commands/JobControl.h"
#include "log/Printer.h"
#include "model/CmdParms.h"

namespace {

const char* const kName = "vtprio";
const char* const kUsage =
    "%1$s: Usage: vtprio { -? | -H | -v | [-q] [-X <cluster_name>] [+<integer> | -<integer> | -p <priority>] "
    "<joblist> }\n";
// The first lines repeat the text of kUsage, so a change to the syntax has to be made in both
// strings.
const char* const kHelp =
    "%1$s: Usage: vtprio { -? | -H | -v | [-q] [-X <cluster_name>] [+<integer> | -<integer> | -p <priority>] "
    "<joblist> }\n\n"
    "Options:\n\n"
    "\t-?  Provides a short usage message.\n\n"
    "\t-H  Provides extended help information.\n\n"
    "\t-v  Outputs the name of the command, release number, service level,\n"
    "\t    service level date, and operating system used to build the command.\n\n"
    "\t-q  Specifies quiet mode: print no messages other than error messages.\n\n"
    "\t-X <cluster_name>\n"
    "\t    The user priority of the job steps is changed in the remote cluster.\n\n"
    "\t+<integer> | -<integer>\n"
    "\t    Operates on the current priority of the job steps: adding the\n"
    "\t    integer makes it higher, closer to execution; subtracting it makes\n"
    "\t    it lower, further from execution.\n\n"
    "\t-p <priority>\n"
    "\t    The new absolute priority. The valid range is 0 to 100 inclusive,\n"
    "\t    0 the lowest and 100 the highest.\n\n"
    "\t<joblist>\n"
    "\t    Job or step identifiers host.jobid.stepid. The host defaults to the\n"
    "\t    local machine; without stepid all steps of the job are changed.\n\n";

// text (an optional sign, then decimal digits) as a 32-bit integer: 0, or -1 when it is no
// such number.
int atoi32x(const char* text, int* value) {
  // Without this test an empty string would pass as 0: strtoll would stop at once on the
  // terminating null and leave errno clear.
  if (!text || !*text) return -1;
  // strtoll reports overflow through errno but never clears it, so a value left by an earlier call
  // would make a good number fail.
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(text, &end, 10);
  // A number such as 3000000000 fits a long long and sets no errno; only the comparison with the
  // int limits refuses it.
  if (errno != 0 || *end != '\0' || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
    return -1;
  *value = static_cast<int>(v);
  return 0;
}

// Stricter than strtoll, which also takes leading blanks and a sign. Null and empty text count as
// no digits, so a -p with nothing after it fails here.
bool all_digits(const char* text) {
  if (!text || !*text) return false;
  for (const char* c = text; *c; ++c)
    if (*c < '0' || *c > '9') return false;
  return true;
}

// Reads the words from left to right by hand. Options must come before the job list, because the
// first word that is neither an option nor an adjustment starts the list and ends the loop.
int run(CommandContext& ctx) {
  VtPrioCommand cmd(kName);
  cmd.verifyConfig();
  // The starting type and value, absolute 0, are themselves a valid priority, so given is what
  // tells that one was really asked for. It also limits the command line to a single -p, + or -
  // setting.
  bool quiet = false, given = false, remote = false;
  int type = VtPrioParms::PRIO_ABSOLUTE, value = 0;
  std::string cluster;
  PROC_ID* ids = nullptr;
  const int argc = ctx.argc();
  char** argv = ctx.argv();
  auto usage = [&](int code) {
    ctx.usage();
    return code;
  };
  for (int i = 1; i < argc; ++i) {
    const char* w = argv[i];
    bool adjust = w[0] == '+';
    if (w[0] == '-') {
      switch (w[1]) {
        case '?':
        case 'H':
        case 'v':
          answerFirstPass(ctx, w[1]);
          break;
        case 'q': quiet = true; continue;
        case 'p': {
          if (given) return usage(1);
          const char* n = i + 1 < argc ? argv[++i] : nullptr;
          if (!all_digits(n) || atoi32x(n, &value) != 0) return usage(1);
          type = VtPrioParms::PRIO_ABSOLUTE;
          given = true;
          continue;
        }
        case 'o':
          if (i + 1 < argc) ++i;
          return usage(1);
        case 'X': {
          // The next word is only looked at here; i moves past it once the name has been accepted.
          const char* n = i + 1 < argc ? argv[i + 1] : nullptr;
          if (!n || n[0] == '-') {
            dprintfx(0x83, 5, 6, "%1$s: 2512-284 The cluster must be provided for -X for this command.\n", MyName);
            return usage(1);
          }
          if (strcmp(n, "all") == 0 || strcmp(n, "any") == 0) {
            dprintfx(0x83, 1, 136,
                     "%1$s: The reserved word \"%2$s\" is not a valid value for -X for this command.\n", MyName, n);
            return usage(1);
          }
          cluster = n;
          remote = true;
          ++i;
          continue;
        }
        default:
          // Every other word starting with "-" is taken as a decrease: "-5" passes the digit check
          // below, while "-z" fails it and ends in the usage message.
          adjust = true;   // -n
          break;
      }
    }
    if (adjust) {
      if (given) return usage(1);
      // In "+ 5" the shell delivers the sign as a word of its own, which ends up here.
      if (w[1] == '\0') {
        dprintfx(0x83, 13, 5,
                 "%1$s: 2512-244 Blank space is not allowed between + or - sign and priority adjustment "
                 "specification.\n",
                 MyName);
        return usage(1);
      }
      // Digits are checked after the sign, but the conversion starts at the sign: "-5" gives -5
      // and "+5" gives 5, while "+-5" is refused.
      if (!all_digits(w + 1) || atoi32x(w, &value) != 0) return usage(1);
      type = VtPrioParms::PRIO_RELATIVE;
      given = true;
      continue;
    }
    // The job list: this word and every one after it.
    char** cur = argv + i;
    if (!GetProcs(&cur, &ids)) return 1;
    if (*cur) {
      // A later word that begins with "-" is an identifier too, and none.
      dprintfx(0x83, 12, 8,
               "%1$s: 2512-232 The format of character string specified \"%2$s\" is not valid for a Vantrel job "
               "or job step.\n",
               MyName, *cur);
      free_procs(ids);
      return 1;
    }
    break;
  }
  // Covers a command line with no job list, a list whose first entry has cluster 0, and a job list
  // with no priority setting.
  if (!ids || ids[0].cluster == 0 || !given) {
    free_procs(ids);
    return usage(1);
  }
  char** steps = nullptr;
  char** jobs = nullptr;
  CreateSteplistJoblist(&steps, &jobs, ids);
  free_procs(ids);
  // These owners last until run returns, since the raw steps and jobs pointers are still used
  // below.
  OwnedList step_list, job_list;
  step_list.reset(steps);
  job_list.reset(jobs);
  VtPrioParms parms;
  // The parsing above only makes sure the number fits an int, so "-p 150" arrives here as 150.
  if (parms.setVtPrioParms(type, value, steps, jobs) != 0) return usage(1);
  const int sent = send_request(cmd, parms, remote ? &cluster : nullptr);
  if (sent == 1) {
    if (!quiet) dprintfx(0x83, 13, 3, "%1$s: Priority command has been sent to the central manager.\n", MyName);
    return 0;
  }
  // This reason is printed even with -q, and control then goes on to the general message, which -q
  // silences. Both paths exit with 1.
  if (sent == -1)
    dprintfx(0x83, 1, 38,
             "%1$s: You are not authorized to issue this command. Only the owner of the job or the Vantrel "
             "administrator may issue the %2$s command.\n",
             MyName, MyName);
  if (!quiet) dprintfx(0x83, 13, 4, "%1$s: 2512-243 Priority command has not been sent to the central manager.\n", MyName);
  return 1;
}

// The values are matched to the fields of CommandSpec by position, so their order must not change.
const CommandSpec kSpec = {
    kName,
    true,    // arguments outside ASCII refused
    false,   // standard output is the default printer
    true,    // the "/dev/null" printer
    true,    // a command line of only the name: usage, exit 1
    CommandSpec::FIRST_PASS_FIRST_WORD,
    CommandSpec::START_API_PROCESS,
    CommandSpec::CONFIG_EXIT,
    0,
    13, 1, kUsage,
    13, 2, kHelp,
    nullptr, nullptr,
    &run,
};

}  // namespace

int main(int argc, char** argv) { command_main(kSpec, argc, argv); }
