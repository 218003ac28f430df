// vtsummary: summarises accounting history files through the core library's accounting
// summary (client/VtSummary.h, docs/accounting.md); the command line is read in
// Vtsummary_cmd_run.cpp. It talks to no daemon.
#include "commands/CommandFrame.h"
#include "commands/Vtsummary_cmd_run.h"

int main(int argc, char** argv) { command_main(vtsummarySpec(), argc, argv); }
