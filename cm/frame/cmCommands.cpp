// The central manager's command table: every accepted code gets its name from
// cmCommandTable and its handler, CommandDriver<T>::run, from the transaction class that
// handles it (cm::commandHandler: the user commands, then the status transactions). A code
// whose class is not part of the daemon yet has its name but no handler, so the listener
// refuses its records. A code with a handler that users send (ROLE_COMMAND) is a user
// command: a local peer that does not speak for the machine may send it too. A record
// refused for its peer's role is answered by the code's refusal handler where the code has
// a failure answer.
#include "cm/frame/cm.h"
#include "cm/frame/cmCommandTable.h"
#include "net/PeerIdentity.h"
#include "process/CommandTable.h"
#include "cm/usercmd/UserCommands.h"

CommandHandler cm::commandHandler(int32_t code) {
  if (CommandHandler h = UserCommands::commandHandler(code)) return h;
  return cmStatus::commandHandler(code);
}

void cm::initialize(int argc, char** argv) {
  VtNetProcess::initialize(argc, argv);
  setPeerDirectory(this);
  CommandTable& table = commandTable();
  for (const cmCommandRow& row : cmCommandTable::rows) {
    CommandHandler handler = commandHandler(row.code);
    table.set(row.code, row.name, handler, row.roles, commandRefusal(row.code));
    if (handler && (row.roles & ROLE_COMMAND)) table.set_user_command(row.code);
  }
}
