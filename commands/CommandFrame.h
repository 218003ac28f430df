// The start-up and exit skeleton every command shares: printers on the message catalog,
// the non-ASCII check, the first pass for -?, -H and -v, the start of the core library,
// the configuration check, then the command's own work and its exit code. A command is
// a CommandSpec row and the source of its own run function.
#pragma once

#include "log/PrinterToFile.h"

class CommandContext;

struct CommandSpec {
  // How -?, -H and -v are found before the command's own parser runs.
  enum FirstPass {
    FIRST_PASS_HV,          // every letter of every option word is looked at ("?Hv")
    FIRST_PASS_SECOND_CHAR, // only the second character of a word; "-p" skips the next word
    FIRST_PASS_FIRST_WORD,  // only the second character of the first argument
    FIRST_PASS_NONE,        // the command's run function answers them itself
  };
  // Step 5: how the core library is started.
  enum Start {
    START_API_PROCESS,  // ApiProcess::create(1) before the command runs
    START_IN_REQUEST,   // the command's request call starts it
  };
  // What follows when no configuration could be read.
  enum Config {
    CONFIG_EXIT,      // 2512-023, exit 1
    CONFIG_GO_ON,     // 2512-023, the command goes on without one (requireConfig exits 1)
    CONFIG_NO_CHECK,  // the command does not look
  };

  const char* name;
  bool ascii_check;       // refuse arguments with bytes outside ASCII (2512-297)
  bool err_default;       // the standard-error printer is the default (else standard output)
  bool null_printer;      // a "/dev/null" printer is built
  bool needs_argument;    // a command line of only the name: usage, exit 1
  FirstPass first_pass;
  Start start;
  Config config;
  int qmark_exit;         // exit code after -?
  // Short usage and extended help: catalog set, id and built-in text (%1$s the name).
  int usage_set, usage_id;
  const char* usage_text;
  int help_set, help_id;
  const char* help_text;
  // A usage or help printed in pieces instead of the one message above (null: the message).
  void (*usage_fn)();
  void (*help_fn)();
  // The command's work; returns the result whose exit status the frame gives.
  int (*run)(CommandContext& ctx);
};

class CommandContext {
 public:
  CommandContext(const CommandSpec& spec, int argc, char** argv);
  ~CommandContext();   // releases the printers
  CommandContext(const CommandContext&) = delete;
  CommandContext& operator=(const CommandContext&) = delete;

  const CommandSpec& spec() const { return _spec; }
  int argc() const { return _argc; }
  char** argv() const { return _argv; }
  const char* name() const { return _spec.name; }

  PrinterToFile* out() const { return _out; }
  PrinterToFile* err() const { return _err; }
  void useOut();
  void useErr();

  void usage();
  void extendedUsage();
  void banner();

  // Whether the configuration was read (after start-up).
  bool haveConfig() const { return _have_config; }
  void setHaveConfig(bool have) { _have_config = have; }
  // For a command that went on after 2512-023: returns when there is a configuration, else
  // ends the command with exit status 1 (the message was printed at start-up).
  void requireConfig();

  // Releases the printers and ends the program with exitStatus(result).
  [[noreturn]] void finish(int result);

 private:
  const CommandSpec& _spec;
  int _argc;
  char** _argv;
  PrinterToFile* _out = nullptr;
  PrinterToFile* _err = nullptr;
  PrinterToFile* _null = nullptr;
  bool _have_config = false;
};

// The exit status of a result: 0 only for 0; a nonzero result whose low 8 bits are 0 gives
// 1, so that a failure never reads as success.
int exitStatus(int result);

// The first of -H, -v, -? that a first pass of this kind finds on the line: its letter, or 0.
char commandFirstPass(CommandSpec::FirstPass pass, int argc, char** argv);
// Answers the letter commandFirstPass gave (help, banner or usage, then the end of the
// program); returns for 0.
void answerFirstPass(CommandContext& ctx, char letter);

// The opening pieces of a usage line from the catalog: "Usage: <name> { -? | -H | -v |".
void usage_opening(const char* name);
// The first lines of an extended help: "Options:", then the -?, -H, -v and -q texts, each
// after a blank line.
void help_standard_options();

// Runs the skeleton for spec and ends the program.
[[noreturn]] void command_main(const CommandSpec& spec, int argc, char** argv);
