// usercmd/DaemonInfoInboundTransaction.h: the daemon information dump (82 "DaemonInfo"):
// an administrator's QueryParms request whose query flags carry DAEMON_INFO (0x80) writes
// the central manager's preemption state into its log: the start coordinator's starters
// and victims, then every step of the global step index with its role (s starter,
// p victim, r other) and state. Nothing is answered and nothing changes.
//
// The dumps run under "serverpath" and "Update Queues" (write), as a pass holds them, and
// the run-control token, so never beside a pass; then the coordinator's lock (read).
// A request that does not decode, or that proves no administrator, is logged and its
// connection closed.
#pragma once

#include <cstdint>

#include "cm/usercmd/UserCommand.h"

class DaemonInfoInboundTransaction : public UserCommand {
 public:
  static constexpr int32_t DAEMON_INFO = 0x80;

  using UserCommand::UserCommand;

  void do_command() override;

  // The two dumps, with their locks (the caller holds none).
  static void dump();
};
