// The backfill scheduler object.
#include "cm/backfill/Hard.h"

#include "log/Printer.h"

// The coordinator moves a dispatched step's resources in this scheduler's model and asks it
// about the top dogs and data-staging dependencies of a step that ended or starts.
Hard::Hard() : Scheduler(BACKFILL) {
  JobStartPreemptCollection& jspc = JobStartPreemptCollection::theInstance();
  jspc.setStartModel(this);
  jspc.setEndModel(this);
}

Hard::~Hard() {
  JobStartPreemptCollection& jspc = JobStartPreemptCollection::theInstance();
  if (jspc.startModel() == this) jspc.setStartModel(nullptr);
  if (jspc.endModel() == this) jspc.setEndModel(nullptr);
}

Scheduler* Hard::make() { return new Hard(); }

void Hard::do_dispatching() { backfillPass(); }
