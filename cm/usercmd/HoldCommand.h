// usercmd/HoldCommand.h: HoldCommand (40), user and system holds of the named steps and
// their release. The hold bits travel to each step's schedd in the flags order (4). A
// distributed copy of a scale-across step is not held here: a user hold is forwarded to the
// main cluster once the queues are released; any other type is not forwarded (logged).
#pragma once

#include <cstdint>
#include <vector>

#include "cm/usercmd/UserCommand.h"

class HoldCommand : public UserCommand {
 public:
  // Hold types.
  enum { USER_HOLD = 0, SYSTEM_HOLD = 1, RELEASE = 2, RELEASE_ORIGIN = 3 };
  // The origin of a request from a daemon, which skips the owner test.
  static constexpr int32_t DAEMON_ORIGIN = 2;

  HoldCommand(VtStream& stream, Machine* machine);
  // Requests a negotiation cycle when a step changed.
  ~HoldCommand() override;

  void do_command() override;
  // The request once its record was read and the requester proven: the hold type in
  // command_type, the origin in request_origin (as the record gives it; only a daemon's
  // connection keeps 2), the lists filled.
  void perform();
  int check_step(cmStep* step) override;
  void process_step(cmStep* step) override;

  int32_t request_origin = 0;
  // The distributed copies to forward (one reference each).
  std::vector<cmStep*> forwarded;
};
