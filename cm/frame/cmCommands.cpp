// The central manager's command table: every accepted code gets its name from
// cmCommandTable and its handler, CommandDriver<T>::run, from the transaction class that
// handles it. A code whose class is not part of the daemon yet has its name but no
// handler, so the listener refuses its records.
#include "frame/CommandDriver.h"
#include "frame/cm.h"
#include "frame/cmCommandTable.h"
#include "model/VtMachine.h"
#include "process/CommandTable.h"

TransActionCounter* cm_transaction_counter(Machine* machine) {
  VtMachine* m = dynamic_cast<VtMachine*>(machine);
  return m ? &m->transactionCounter() : nullptr;
}

CommandHandler cm::commandHandler(int32_t) {
  // One case per transaction class of the daemon, e.g.
  //   case 9: case 175: return CommandDriver<JobStartedCommand>::run;
  return nullptr;
}

void cm::initialize(int argc, char** argv) {
  VtNetProcess::initialize(argc, argv);
  setPeerDirectory(this);
  CommandTable& table = commandTable();
  for (const cmCommandRow& row : cmCommandTable::rows)
    table.set(row.code, row.name, commandHandler(row.code));
}
