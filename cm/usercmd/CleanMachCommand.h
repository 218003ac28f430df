// usercmd/CleanMachCommand.h: the clean machine command (21 "CleanMachCmd", `vtcancel -f`):
// an administrator declares the machines the request names dead (its body one string
// array element of machine names, read within the bounds of the requests' lists). Each is
// marked down in the model (startd and schedd), and the schedd of every step that ran on
// them gets one MachineDownCommand (2) naming those of its machines, in the order of the
// request. Nothing is answered.
//
// A request that does not decode, or that comes from a connection proving no
// administrator, is logged and changes nothing; the connection is closed.
//
// Locks: "Update Queues" (write) for the whole work, inside it one machine's lock at a
// time; the steps' down lists are touched only under "Update Queues".
#pragma once

#include "core/SimpleVector.h"
#include "core/string.h"
#include "net/InboundTransAction.h"

class CleanMachCommand : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  ~CleanMachCommand() override;

  void do_command() override;

  // Declares the machines down and queues the steps' orders (the caller holds nothing).
  static void clean_machines(const SimpleVector<string>& names);
};
