// usercmd/PrioCommand.h: PrioCommand (38), the user priority of the named steps set or
// moved, within 0 to 100. Each changed step is queued again and its schedd told (5).
#pragma once

#include <cstdint>

#include "cm/usercmd/UserCommand.h"

class PrioCommand : public UserCommand {
 public:
  enum { ABSOLUTE = 0, RELATIVE = 1 };
  PrioCommand(VtStream& stream, Machine* machine);
  // Requests a negotiation cycle when a step changed.
  ~PrioCommand() override;

  void do_command() override;
  // The request once its record was read and the requester proven: the type and value
  // in command_type and command_value, the job and step lists filled.
  void perform();
  int check_step(cmStep* step) override;
  void process_step(cmStep* step) override;
  // The new user priority from the old: relative or absolute, kept within 0..100.
  int32_t calc_new_prio(int32_t old) const;

  int32_t command_value = 0;
  // A step reached the owner test; a step failed it.
  int32_t examined = 0;
  int32_t owner_refused = 0;
};
