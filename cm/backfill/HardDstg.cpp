// The model's calls into data staging, through the scheduler object (SchedulerBase).
#include "cm/backfill/DstgSchedHelper.h"
#include "cm/backfill/Hard.h"

int Hard::evaluateDstgDependency(cmStep* step) { return DstgSchedHelper::me()->evaluateDstgDependency(step); }

void Hard::checkDstgDependentSteps(cmStep* step) { DstgSchedHelper::me()->checkDstgDependentSteps(step); }

bool Hard::waitsForDataStaging(cmStep* step) { return DstgSchedHelper::waitsForDataStaging(step); }
