// orders/JobFlagsCommand.h: the flags order (4) to a step's schedd: the step id, its flag
// word masked with FLAGS_MASK and, for newer schedds, its hold times. The schedd answers 1.
#pragma once

#include <cstdint>

#include "cm/orders/OutboundStepTransAction.h"

class JobFlagsCommand : public OutboundStepTransAction {
 public:
  static constexpr int CODE = 4;
  static constexpr uint32_t FLAGS_MASK = 0x1FFD01F;
  // Schedd protocol versions above which the user-hold times and the system-hold start
  // travel.
  static constexpr int USER_HOLD_VERSION = 159;
  static constexpr int SYSTEM_HOLD_VERSION = 160;

  explicit JobFlagsCommand(cmStep* step);
  void do_command() override;
};
