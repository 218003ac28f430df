// The central manager's command table: every accepted code gets its name from
// cmCommandTable and its handler, CommandDriver<T>::run, from the transaction class that
// handles it (cm::commandHandler: the user commands, then the status transactions). A code
// whose class is not part of the daemon yet has its name but no handler, so the listener
// refuses its records. A record refused for its peer's role is answered by the code's
// refusal handler where the code has a failure answer.
#include "cm/frame/cm.h"
#include "cm/frame/cmCommandTable.h"
#include "process/CommandTable.h"
#include "process/ProcessCommands.h"
#include "cm/multicluster/ScaleAcrossDistribution.h"
#include "cm/usercmd/UserCommands.h"
#include "cm/multicluster/ClusterLinksTransactions.h"
#include "cm/multicluster/MetaTransaction.h"
#include "process/CommandDriver.h"

CommandHandler cm::commandHandler(int32_t code) {
  // The orders every daemon's process frame takes from its master.
  if (CommandHandler h = ProcessCommands::commandHandler(code)) return h;
  if (CommandHandler h = UserCommands::commandHandler(code)) return h;
  // The links between the clusters' central managers.
  switch (code) {
    case 104: return CommandDriver<RemoteCMContactInboundTransaction>::run;
    case 172: return CommandDriver<MetaInboundTransaction>::run;
    case 184: return CommandDriver<PollingLocalCMInboundTransaction>::run;
    case 185: return CommandDriver<LocalCMResetInboundTransaction>::run;
    case 186: return CommandDriver<LocalCMShutdownInboundTransaction>::run;
    default: break;
  }
  if (CommandHandler h = ScaleAcrossDistribution::commandHandler(code)) return h;
  return cmStatus::commandHandler(code);
}

CommandHandler cm::commandRefusal(int32_t code) {
  if (CommandHandler h = UserCommands::commandRefusal(code)) return h;
  return cmStatus::commandRefusal(code);
}

void cm::initialize(int argc, char** argv) {
  VtNetProcess::initialize(argc, argv);
  setPeerDirectory(this);
  CommandTable& table = commandTable();
  for (const cmCommandRow& row : cmCommandTable::rows) {
    table.set(row.code, row.name, commandHandler(row.code), row.roles, commandRefusal(row.code));
    // A code a person sends is a user command: a local user may send it, and its roles
    // decide what that user may do.
    if (row.roles & (ROLE_COMMAND | ROLE_ADMINISTRATOR)) table.set_user_command(row.code);
  }
}
