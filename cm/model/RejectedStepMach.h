// model/RejectedStepMach.h: RejectedStepMach, the rejection queue's record that a
// machine's schedd rejected a step. It holds one reference on the step and one on the
// machine, so that neither is freed while the rejection is remembered.
#pragma once

#include <sys/time.h>

#include "cm/model/cmContext.h"

class cmStep;
class cmMachine;

class RejectedStepMach : public cmContext {
 public:
  RejectedStepMach(cmStep* step, cmMachine* machine);
  ~RejectedStepMach() override;

  cmStep* step;
  cmMachine* machine;
  timeval rejected_until{0, 0};   // stamped by the rejection queue
};
