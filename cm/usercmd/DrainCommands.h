// usercmd/DrainCommands.h: the startd's own state as its machine's daemons tell the central
// manager of it: drain (45 "Drain"), resume (46 "Resume"), flush (47 "Flush"), class drain
// (85 "DrainClass") and class resume (86 "ResumeClass"). Each changes the central
// manager's record of the sending machine and names no machine in its body; none is
// answered.
//
// The machine is the one the connection proves: over TCP the machine a daemon's MUNGE
// credential names (the listener has checked it against the connection's address), on the
// local socket the central manager's own machine for a daemon's uid or root. A connection
// that proves no machine (a user's, an administrator's included) changes nothing: an
// administrator drains a machine through its master (the control request, 71).
//
// 45, 46, 85 and 86 come from the startd, which has acted on its master's order and passes
// it on; 47 comes from the master, and the startd hears of it through FlushCommand.
#pragma once

#include <string>
#include <vector>

#include "cm/usercmd/UserCommand.h"

class cmMachine;
class OutboundTransAction;

class DrainCommand : public UserCommand {
 public:
  using UserCommand::UserCommand;

  // The record changes, the caller holding the machine's write lock.
  // 45: the startd state becomes "Drain".
  static void drain(cmMachine& m);
  // 46: the startd state becomes "Idle" (no running job), "Busy" (the running starters
  // have reached MAX_STARTERS) or "Running"; answers whether the startd is to be resumed
  // (ResumeCommand), which it is after "Suspend" or "Flush".
  static bool resume(cmMachine& m);
  // 85 (drain true) and 86: sets or clears the drained mark of the named run classes of
  // the run policy, of every one when the first name is "allclasses"; a name the machine
  // does not run is skipped. Answers the number of run classes marked or cleared.
  static int drainClasses(cmMachine& m, const std::vector<std::string>& names, bool drain);

 protected:
  // The machine the connection proves, or null (logged with the transaction's name).
  cmMachine* provenMachine(const char* what);
  // Queues the order on the machine's startd queue and logs whether it was queued.
  static void orderStartd(cmMachine& m, OutboundTransAction* order, const char* name);
};

class DrainInboundTransaction : public DrainCommand {
 public:
  using DrainCommand::DrainCommand;
  void do_command() override;
};

class ResumeInboundTransaction : public DrainCommand {
 public:
  using DrainCommand::DrainCommand;
  void do_command() override;
};

class FlushInboundTransaction : public DrainCommand {
 public:
  using DrainCommand::DrainCommand;
  void do_command() override;
};

// 85 and 86: the record is the control request of the master (CtlParms, the form of 71),
// its names the classes.
class DrainClassInboundTransaction : public DrainCommand {
 public:
  using DrainCommand::DrainCommand;
  void do_command() override;

 protected:
  void classCommand(bool drain);
};

class ResumeClassInboundTransaction : public DrainClassInboundTransaction {
 public:
  using DrainClassInboundTransaction::DrainClassInboundTransaction;
  void do_command() override;
};
