// The backfill scheduler object.
#include "cm/backfill/Hard.h"

#include "log/Printer.h"

Hard::Hard() : Scheduler(BACKFILL) {}

Hard::~Hard() = default;

Scheduler* Hard::make() { return new Hard(); }

// The pass (backfillPass) runs here once the machine search, the virtual assignment, the
// top dogs and the reservation pass it calls are part of the program.
void Hard::do_dispatching() {
  dprintfx(D_NEGOTIATE, "Hard::do_dispatching: the backfill pass is not built yet; no step is scheduled.\n");
}
