// usercmd/OrderJobCommand.h: OrderJobCommand (42), an administrator's favour of the named
// steps (or its end): the favoured-step mark, the step queued again, its schedd told (4).
#pragma once

#include <cstdint>

#include "cm/usercmd/UserCommand.h"

class OrderJobCommand : public UserCommand {
 public:
  enum { FAVOR = 0, UNFAVOR = 1 };
  OrderJobCommand(VtStream& stream, Machine* machine);
  // Requests a negotiation cycle when a step changed.
  ~OrderJobCommand() override;

  void do_command() override;
  // The request once its record was read and the requester proven: the flag in
  // command_type, the job and step lists filled.
  void perform();
  int check_step(cmStep* step) override;
  void process_step(cmStep* step) override;
};
