/*
 * Runs a command line program described by a CommandSpec, from its first argument check to its
 * exit status. command_main builds the context first, because later messages go through the
 * default printer the context installs. It then checks the arguments, answers the help and version
 * letters, starts the API process if asked to, and calls spec.run. The paths out of it end in
 * finish, which tears the context down and exits.
 */
#include "commands/CommandFrame.h"

#include <stdlib.h>
#include <string.h>

#include <exception>

#include "client/CmFile.h"
#include "log/Printer.h"
#include "log/VersionBanner.h"
#include "log/VtError.h"
#include "process/ApiProcess.h"

#ifndef VT_RELEASE
#define VT_RELEASE "1.0.0.0"
#endif
#ifndef VT_SERVICE_LEVEL
#define VT_SERVICE_LEVEL "vt100"
#endif
#ifndef VT_BUILD_DATE
#define VT_BUILD_DATE "2026/01/01"
#endif
#ifndef VT_BUILD_OS
#define VT_BUILD_OS "Linux"
#endif
#ifndef VT_BUILD_VALUE
#define VT_BUILD_VALUE 0
#endif

// A process exit status keeps only the low eight bits, so a failure such as 256 would look like
// success; it becomes 1 here. Other results keep their low byte: -1 gives 255 and 0 stays 0.
int exitStatus(int result) {
  if (result == 0) return 0;
  int low = result & 0xff;
  return low ? low : 1;
}

// The context holds its own reference to each printer it creates, so useOut and useErr can switch
// the default back and forth while both stay alive.
CommandContext::CommandContext(const CommandSpec& spec, int argc, char** argv)
    : _spec(spec), _argc(argc), _argv(argv) {
  MyName = spec.name;
  if (spec.null_printer) {
    _null = new PrinterToFile("/dev/null", "a");
    _null->get_ref();
  }
  _out = new PrinterToStdout();
  _out->get_ref();
  _err = new PrinterToStderr();
  _err->get_ref();
  Printer::catalog("vantrel.cat", spec.name, 0);
  if (spec.err_default)
    useErr();
  else
    useOut();
}

CommandContext::~CommandContext() {
  // The default is cleared before the references are dropped, so it does not name a printer the
  // context has given up.
  Printer::setDefPrinter(nullptr);
  _out->rel_ref();
  _err->rel_ref();
  if (_null) _null->rel_ref();
}

void CommandContext::useOut() { Printer::setDefPrinter(_out); }

void CommandContext::useErr() { Printer::setDefPrinter(_err); }

void CommandContext::usage() {
  if (_spec.usage_fn) return _spec.usage_fn();
  dprintfx(0x83, _spec.usage_set, _spec.usage_id, _spec.usage_text, _spec.name);
}

void CommandContext::extendedUsage() {
  if (_spec.help_fn) return _spec.help_fn();
  dprintfx(0x83, _spec.help_set, _spec.help_id, _spec.help_text, _spec.name);
}

void CommandContext::banner() { printVersionBanner(_spec.name); }

// For commands whose spec lets run start without configuration. It prints nothing itself.
void CommandContext::requireConfig() {
  if (!_have_config) finish(1);
}

void CommandContext::finish(int result) {
  fflush(stdout);
  fflush(stderr);
  int status = exitStatus(result);
  // The context sits in raw static storage, so nothing else destroys it. The status is computed
  // beforehand, and no member may be touched after this call.
  this->~CommandContext();
  exit(status);
}

// Returns the first v, H or ? found, or 0. The passes differ in reach: the first looks only at
// argv[1], the second at the character after each dash, the last at every character of a dash
// word. So "-qH" gives 0 in the second and H in the last.
char commandFirstPass(CommandSpec::FirstPass pass, int argc, char** argv) {
  if (pass == CommandSpec::FIRST_PASS_NONE) return 0;
  if (pass == CommandSpec::FIRST_PASS_FIRST_WORD) {
    const char* w = argc > 1 ? argv[1] : nullptr;
    if (w && w[0] == '-' && (w[1] == 'v' || w[1] == 'H' || w[1] == '?')) return w[1];
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    const char* w = argv[i];
    if (!w || w[0] != '-' || w[1] == '\0') continue;
    if (pass == CommandSpec::FIRST_PASS_SECOND_CHAR) {
      // The word after -p is its value, so "-p -v" does not ask for the version.
      if (strcmp(w, "-p") == 0) {
        ++i;
        continue;
      }
      if (w[1] == 'v' || w[1] == 'H' || w[1] == '?') return w[1];
      continue;
    }
    for (const char* c = w + 1; *c; ++c)
      if (*c == 'v' || *c == 'H' || *c == '?') return *c;
  }
  return 0;
}

// Leaves the brace open after a trailing bar; the caller prints the remaining alternatives and
// closes it.
void usage_opening(const char* name) {
  dprintfx(0x83, 1, 41, "Usage: %1$s", name);
  dprintfx(0x83, 1, 44, " {");
  dprintfx(0x83, 1, 48, " -?");
  dprintfx(0x83, 1, 47, " |");
  dprintfx(0x83, 1, 46, " -H");
  dprintfx(0x83, 1, 47, " |");
  dprintfx(0x83, 1, 49, " -v");
  dprintfx(0x83, 1, 47, " |");
}

void help_standard_options() {
  dprintfx(0x83, 1, 61, "Options:");
  dprintfx(3, "\n\n");
  dprintfx(0x83, 1, 63, " -?  Provides a short usage message.");
  dprintfx(3, "\n\n");
  dprintfx(0x83, 1, 62, " -H  Provides extended help information.");
  dprintfx(3, "\n\n");
  dprintfx(0x83, 1, 119,
           " -v  Outputs the name of the command, release number, service level,\n"
           "     service level date, and operating system used to build the command.");
  dprintfx(3, "\n\n");
  dprintfx(0x83, 1, 66, " -q  Specifies quiet mode: print no messages other than error messages.");
}

// finish does not return, so the cases need no break. Letter 0 reaches the default and the command
// goes on.
void answerFirstPass(CommandContext& ctx, char letter) {
  const CommandSpec& spec = ctx.spec();
  switch (letter) {
    case 'H':
      if (!spec.err_default) ctx.useOut();
      ctx.extendedUsage();
      ctx.finish(0);
    case 'v':
      // The version goes to standard output even for a command whose default is standard error.
      ctx.useOut();
      ctx.banner();
      ctx.finish(0);
    case '?':
      if (!spec.err_default) ctx.useOut();
      ctx.usage();
      ctx.finish(spec.qmark_exit);
    default:
      break;
  }
}

void command_main(const CommandSpec& spec, int argc, char** argv) {
  // Lives until finish ends the program; finish runs its destructor.
  alignas(CommandContext) static unsigned char storage[sizeof(CommandContext)];
  CommandContext& ctx = *new (storage) CommandContext(spec, argc, argv);

  if (spec.ascii_check && NLS_CommandLineCheck(argc, argv, spec.name)) {
    dprintfx(0x83, 15, 89, "%1$s: 2512-297 The arguments of this command contain characters "
             "not in the ASCII character set. Exiting.\n", spec.name);
    ctx.finish(1);
  }
  // argc counts the program name, so below 2 means no arguments. A lone "-?" passes this check and
  // is answered below.
  if (spec.needs_argument && argc < 2) {
    ctx.usage();
    ctx.finish(1);
  }
  // Answered before the API process starts, so help and version work without configuration.
  answerFirstPass(ctx, commandFirstPass(spec.first_pass, argc, argv));
  if (spec.start == CommandSpec::START_API_PROCESS) {
    try {
      ApiProcess* p = ApiProcess::create(1);
      // A null process counts as having no configuration.
      ctx.setHaveConfig(p && p->haveConfig());
    } catch (VtError& e) {
      ctx.useOut();
      e.explain(1);
      ctx.finish(1);
    } catch (const std::exception& e) {
      ctx.useOut();
      dprintfx(0x83, 7, 32, "%1$s: 2512-176 Internal errors detected. Exiting.\n", spec.name);
      ctx.finish(1);
    }
    // CONFIG_NO_CHECK passes silently and CONFIG_EXIT prints the message and ends with 1. Any
    // other setting prints it and still runs the command, which can call requireConfig where it
    // needs the data.
    if (spec.config != CommandSpec::CONFIG_NO_CHECK && !ctx.haveConfig()) {
      dprintfx(0x83, 1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n", spec.name);
      if (spec.config == CommandSpec::CONFIG_EXIT) ctx.finish(1);
    }
  }
  int result = 1;
  // An exception from run becomes result 1, so the context is still torn down by finish.
  try {
    result = spec.run(ctx);
  } catch (VtError& e) {
    e.explain(1);
    result = 1;
  } catch (const std::exception&) {
    dprintfx(0x83, 7, 32, "%1$s: 2512-176 Internal errors detected. Exiting.\n", spec.name);
    result = 1;
  }
  ctx.finish(result);
}
