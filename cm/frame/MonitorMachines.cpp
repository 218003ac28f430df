/*
 * Runs one monitor pass per tick if thecm is set, passing the interval in seconds: 60000 ms
 * becomes 60.
 */
#include "cm/frame/MonitorMachines.h"

#include "cm/frame/cm.h"
#include "log/Printer.h"

void MonitorMachines::IntervalAction() {
  dprintfx(D_TIMER, "MonitorMachines::IntervalAction: Entered\n");
  if (cm::thecm) cm::thecm->monitor_machines(interval() / 1000);
  dprintfx(D_TIMER, "MonitorMachines::IntervalAction: Exiting\n");
}
