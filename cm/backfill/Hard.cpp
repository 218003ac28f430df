// The backfill scheduler object.
#include "cm/backfill/Hard.h"

#include "log/Printer.h"

// The coordinator moves a dispatched step's resources in this scheduler's model.
Hard::Hard() : Scheduler(BACKFILL) { JobStartPreemptCollection::theInstance().setStartModel(this); }

Hard::~Hard() {
  JobStartPreemptCollection& jspc = JobStartPreemptCollection::theInstance();
  if (jspc.startModel() == this) jspc.setStartModel(nullptr);
}

Scheduler* Hard::make() { return new Hard(); }

void Hard::do_dispatching() { backfillPass(); }
