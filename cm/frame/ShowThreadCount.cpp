/*
 * Adds up the transaction counters of the machines on the machine path in a local total and logs
 * six sums from it. The walk holds MachineSync for read; the sums are logged after its release, so
 * slow log output does not hold up a thread waiting to change the path.
 */
#include "cm/frame/ShowThreadCount.h"

#include "process/CommandDriver.h"
#include "log/Printer.h"
#include "model/Machine.h"
#include "net/TransActionCounter.h"

void ShowThreadCount::IntervalAction() {
  static const char* const who = "virtual void ShowThreadCount::IntervalAction()";
  TransActionCounter total;
  dprintfx(D_TIMER, "ShowThreadCount::IntervalAction: Entered\n");
  vt_lock_read(who, Machine::MachineSync, "MachineSync");
  MachineNamePath::cursor_t cur(0, 5);
  // A machine for which of() gives null has no counters and is left out of the sums.
  for (Machine* m = Machine::machineNamePath.first(cur); m; m = Machine::machineNamePath.next(cur))
    if (TransActionCounter* c = TransActionCounter::of(m)) total.accumData(*c);
  vt_unlock(who, Machine::MachineSync, "MachineSync");
  using K = TransActionCounter;
  dprintfx(D_TRANSACTION, "Total Connections = %d.\n", total.getData(K::TOTAL_CONNECTIONS));
  dprintfx(D_TRANSACTION, "Failed Connections = %d.\n", total.getData(K::FAILED_CONNECTIONS));
  dprintfx(D_TRANSACTION, "Total Out Transactions = %d.\n", total.getData(K::TOTAL_OUT_TRANSACTIONS));
  dprintfx(D_TRANSACTION, "Failed Out Transactions = %d.\n", total.getData(K::FAILED_OUT_TRANSACTIONS));
  dprintfx(D_TRANSACTION, "Total In Transactions = %d.\n", total.getData(K::TOTAL_IN_TRANSACTIONS));
  dprintfx(D_TRANSACTION, "Failed In Transactions = %d.\n", total.getData(K::FAILED_IN_TRANSACTIONS));
  dprintfx(D_TIMER, "ShowThreadCount::IntervalAction: Exiting\n");
}
