// The backfill scheduler object.
#include "cm/backfill/Hard.h"

#include "log/Printer.h"

Hard::Hard() : Scheduler(BACKFILL) {}

Hard::~Hard() = default;

Scheduler* Hard::make() { return new Hard(); }

void Hard::do_dispatching() {
  dprintfx(D_NEGOTIATE, "Hard::do_dispatching: the backfill pass is not built yet; no step is scheduled.\n");
}
