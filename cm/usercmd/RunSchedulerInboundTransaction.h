// usercmd/RunSchedulerInboundTransaction.h: RunSchedulerInboundTransaction (134), an
// administrator's request for a negotiation cycle now, on a central manager whose
// negotiator interval (MAX_CM_CYCLE_DELAY) is 0. Answers 0, -4 (interval not 0) or -7
// (not an administrator).
#pragma once

#include "cm/usercmd/UserCommand.h"

class RunSchedulerInboundTransaction : public UserCommand {
 public:
  enum { ACCEPTED = 0, INTERVAL_NOT_ZERO = -4, NOT_ADMINISTRATOR = -7 };
  RunSchedulerInboundTransaction(VtStream& stream, Machine* machine);
  ~RunSchedulerInboundTransaction() override;

  void do_command() override;
  // The request once its record was read and the requester proven.
  void perform();
};
