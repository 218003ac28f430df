// usercmd/RemoveCommand.h: RemoveCommand (39), the cancel of the named steps: each step
// the requester owns or administers becomes Remove Pending and its schedd is ordered to
// terminate it (133). Under the external scheduler an idle interactive step is turned away
// instead: Not Run, with the job-not-run order (65). A distributed copy of a scale-across
// step is not cancelled here: the cancel is forwarded to the main cluster once the queues
// are released.
#pragma once

#include <cstdint>
#include <vector>

#include "core/string.h"
#include "cm/usercmd/UserCommand.h"

class RemoveCommand : public UserCommand {
 public:
  RemoveCommand(VtStream& stream, Machine* machine);
  ~RemoveCommand() override;

  void do_command() override;
  // The request once its record was read and the requester proven: the four lists and
  // the message text filled.
  void perform();
  int check_step(cmStep* step) override;
  void process_step(cmStep* step) override;

  // The message text an external scheduler attaches (joins the step's messages).
  string message_text;
  // A step reached the owner test; a step failed it.
  int32_t examined = 0;
  int32_t owner_refused = 0;
  // The distributed copies to forward (one reference each).
  std::vector<cmStep*> forwarded;

 private:
  // Turns an idle interactive step away under the external scheduler.
  void not_run(cmStep* step);
};
