/*
 * Leaves two D_TIMER log lines per tick and changes no state.
 */
#include "frame/Rebalance.h"

#include "log/Printer.h"

void Rebalance::IntervalAction() {
  dprintfx(D_TIMER, "Rebalance::IntervalAction: Entered\n");
  dprintfx(D_TIMER, "Rebalance::IntervalAction: Exiting\n");
}
