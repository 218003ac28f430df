// The backfill scheduler object.
#include "cm/backfill/Hard.h"

#include "cm/backfill/HardReservationScheduling.h"

#include "log/Printer.h"

// The coordinator moves a dispatched step's resources in this scheduler's model and asks it
// about the top dogs and data-staging dependencies of a step that ended or starts.
Hard::Hard() : Scheduler(BACKFILL) {
  JobStartPreemptCollection& jspc = JobStartPreemptCollection::theInstance();
  jspc.setStartModel(this);
  jspc.setEndModel(this);
  _reservation_scheduling = new HardReservationScheduling(this);
  installReservationScheduling(_reservation_scheduling);
}

Hard::~Hard() {
  JobStartPreemptCollection& jspc = JobStartPreemptCollection::theInstance();
  if (jspc.startModel() == this) jspc.setStartModel(nullptr);
  if (jspc.endModel() == this) jspc.setEndModel(nullptr);
  uninstallReservationScheduling(_reservation_scheduling);
  delete _reservation_scheduling;
}

Scheduler* Hard::make() { return new Hard(); }

void Hard::do_dispatching() { backfillPass(); }
