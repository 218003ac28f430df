// orders/JobPrioCommand.h: the priority order (5) to a step's schedd: the step id and the
// user priority. The schedd answers 1.
#pragma once

#include "cm/orders/OutboundStepTransAction.h"

class JobPrioCommand : public OutboundStepTransAction {
 public:
  static constexpr int CODE = 5;
  explicit JobPrioCommand(cmStep* step);
  void do_command() override;
};
