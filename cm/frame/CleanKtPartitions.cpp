#include "cm/frame/CleanKtPartitions.h"

#include "log/Printer.h"

void CleanKtPartitions::IntervalAction() {
  dprintfx(D_TIMER, "CleanKtPartitions::IntervalAction: Entered\n");
  dprintfx(D_TIMER, "CleanKtPartitions::IntervalAction: Exiting\n");
}
