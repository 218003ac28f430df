/*
 * Creates a step's scheduling part on first use and manages its local solutions, each holding one
 * counted reference that its destructor gives back.
 */
#include "cm/multicluster/ScaleAcrossScheduling.h"

#include "cm/dispatch/MachineAllocation.h"
#include "cm/model/cmStep.h"

void ScaleAcrossLocalAccumulator::setAccumulator(Accumulator* acc) {
  static const char* const who = "ScaleAcrossLocalAccumulator::setAccumulator";
  if (acc == _acc) return;
  // The new reference is taken before the old one is released; a null acc only releases.
  if (acc) acc->get_ref(who);
  if (_acc) _acc->rel_ref(who);
  _acc = acc;
}

ScaleAcrossScheduling& ScaleAcrossScheduling::of(cmStep* step) {
  ScaleAcrossStepData& data = step->getScaleAcross();
  if (!data.scheduling) data.scheduling = std::make_unique<ScaleAcrossScheduling>();
  return static_cast<ScaleAcrossScheduling&>(*data.scheduling);
}

void ScaleAcrossScheduling::clearLocalSolutions() {
  for (ScaleAcrossLocalAccumulator* a : local_solutions) delete a;
  local_solutions.clear();
}
