#include "cm/frame/MonitorLocalCMs.h"

#include "log/Printer.h"

void MonitorLocalCMs::IntervalAction() {
  dprintfx(D_TIMER, "MonitorLocalCMs::IntervalAction: Entered\n");
  dprintfx(D_TIMER, "MonitorLocalCMs::IntervalAction: Exiting\n");
}
