/*
 * Pairs a counted reference with each non-null pointer for the record's lifetime; a null step or
 * machine is accepted and skipped.
 */
#include "cm/model/RejectedStepMach.h"

#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"

RejectedStepMach::RejectedStepMach(cmStep* s, cmMachine* m) : step(s), machine(m) {
  if (step) step->get_ref("RejectedStepMach::RejectedStepMach(cmStep*, cmMachine*)");
  if (machine) machine->get_ref("RejectedStepMach::RejectedStepMach(cmStep*, cmMachine*)");
}

RejectedStepMach::~RejectedStepMach() {
  // The pointers must still be those the constructor counted.
  if (machine) machine->rel_ref("virtual RejectedStepMach::~RejectedStepMach()");
  if (step) step->rel_ref("virtual RejectedStepMach::~RejectedStepMach()");
}
