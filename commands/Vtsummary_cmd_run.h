// vtsummary's command line and its calls of the core library's accounting summary, apart
// from the program so that a test can record the calls (VtSummaryCalls).
#pragma once

#include <string>

#include "client/VtSummary.h"

class CommandContext;
struct CommandSpec;

// The library calls the command makes; the program's are the core library's own.
struct VtSummaryCalls {
  int (*summary)(const char* file, VtSummaryFormatFn format, int flags, const char* group,
                 const char* unix_group, const char* user, const char* job_class,
                 const char* allocated, const std::string& allocated_domain,
                 const char* job_name, int report_bits, int section_bits, const int dates[4],
                 int version, int long_form);
  void (*display)();
  std::string (*domain)();
};
const VtSummaryCalls& libraryCalls();

// The command's row for command_main: -?, -H, -v answered by vtsummary_run, no process
// object, no configuration check.
const CommandSpec& vtsummarySpec();

// Reads the options and makes the calls: the command's result (0, or 1).
int vtsummary_run(CommandContext& ctx, const VtSummaryCalls& calls);
