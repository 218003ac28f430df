/*
 * Makes one polling call per tick, between an entry and an exit trace line.
 */
#include "cm/frame/MonitorLocalCMs.h"

#include "cm/frame/cm.h"
#include "log/Printer.h"

void MonitorLocalCMs::IntervalAction() {
  dprintfx(D_TIMER, "MonitorLocalCMs::IntervalAction: Entered\n");
  cm::pollingLocalCM();
  dprintfx(D_TIMER, "MonitorLocalCMs::IntervalAction: Exiting\n");
}
