// usercmd/OrderUserCommand.h: OrderUserCommand (41), an administrator's favour of the
// named users (or its end): the favoured-user mark on each user's record and the user's
// waiting steps placed again in their group-class queues. The schedds are not told.
#pragma once

#include <cstdint>

#include "cm/usercmd/UserCommand.h"

class OrderUserCommand : public UserCommand {
 public:
  enum { FAVOR = 0, UNFAVOR = 1 };
  OrderUserCommand(VtStream& stream, Machine* machine);
  // Requests a negotiation cycle when a step changed.
  ~OrderUserCommand() override;

  void do_command() override;
  // The request once its record was read and the requester proven: the flag in
  // command_type, the user list filled.
  void perform();
  // Takes each step out of its queues and its group-class queue (keeping its reference);
  // puts each back and gives its reference back.
  int order_user_dequeue(Vector<cmStep*>* steps);
  int order_user_enqueue(Vector<cmStep*>* steps);
};
