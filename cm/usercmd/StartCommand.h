// usercmd/StartCommand.h: the external scheduler's start command (84 "Start"). Under
// SCHEDULER_TYPE = API the central manager chooses no machines itself: an administrator's
// external scheduler names the step and the machine of each of its tasks, optionally with
// the adapters and protocols each task uses (a StartParms record). The command checks the
// scheduler kind and the requester, finds the step, checks each machine (check_mach),
// converts the adapter information into the step's network usages and starts the step on
// those machines (start_step_ext2), or resumes a preempted step on its old ones
// (reassign_step, the resume order 96).
//
// Answered once, after the work: 0 started or resumed, else the negative code of the first
// reason it was not (the codes below). A request that does not decode is logged and its
// connection closed.
//
// Locks: "Update Queues" (write), then the step's write lock, then one machine's lock at a
// time; "classpath" (write) inside check_mach while the starters are counted.
//
// The request's checks lie in StartCommand.cpp (do_command, check_mach), the usage checks
// in StartCommandChecks.cpp (verifyUsage, verifyNetworkUsage), the start and resume in
// StartCommandStart.cpp (start_step_ext2, reassign_step, decrement_preempted_initiators).
#pragma once

#include <cstdint>

#include "core/string.h"
#include "util/Vector.h"

#include "cm/usercmd/UserCommand.h"

class StartParms;
class VtNetworkUsage;
class cmMachine;
class cmStep;

class StartCommand : public UserCommand {
 public:
  // The answers.
  enum : int32_t {
    OK = 0, PROTOCOL_MISMATCH = -1, NO_STEP = -5, SECURITY = -6, NOT_ADMINISTRATOR = -7,
    BAD_STATE = -9, NO_MACHINE = -10, NO_INITIATOR = -11, REQUIREMENTS = -12,
    BAD_TASK_COUNT = -13, INTERNAL_SCHEDULER = -14, OUT_OF_ORDER = -15, NO_NETWORK_ID = -20,
    NO_ADAPTER = -21, BAD_PROTOCOL_COUNT = -22, IP_AND_US = -23, UNKNOWN_PROTOCOL = -24,
    EXCLUSIVE_PROTOCOL = -25, BAD_SUBSYSTEM = -26, USAGES_NOT_SUFFICIENT = -45,
    IMPLICIT_IP = -46, NO_FABRIC = -47, BAD_NETWORK_TYPE = -48,
  };
  // A list of the request not as long as the list it goes with is answered -22
  // (BAD_PROTOCOL_COUNT): the network type, protocol, subsystem, window, instance and
  // exclusive lists with the network ids (do_command), the protocol and subsystem lists
  // with the devices (verifyUsage).

  using UserCommand::UserCommand;

  void do_command() override;

  // 0 when the machine can take a task of the step (it is then appended to machines),
  // -10, -11 or -12 otherwise. The caller holds the machine's write lock.
  int check_mach(cmStep* step, cmMachine* machine, Vector<cmMachine*>* machines);

  // The request's machine list against the step's node shape and its adapter usage
  // entries against the machines and one another: 0, -1, -13, -15, -21 to -26.
  int verifyUsage(cmStep* step, Vector<cmMachine*>* machines, Vector<string>& devices,
                  Vector<string>& protocols, Vector<string>& subsystems);
  // The network usages against the step's adapter requirements and the cluster's
  // networks, or, with none given, a network every machine can serve (network_id):
  // 0, -12, -45, -46, -47.
  int verifyNetworkUsage(cmStep* step, Vector<cmMachine*>* machines,
                         Vector<VtNetworkUsage*>& usages, uint64_t& network_id);

  // Starts the step on the machines (one entry per task) with the usages, or resumes a
  // preempted step: 0, or the refusal of reassign_step or verifyNetworkUsage.
  int start_step_ext2(cmStep* step, Vector<cmMachine*>* machines,
                      Vector<VtNetworkUsage*>& usages);
  // A preempted step taken back onto its machines: 0, -5 (not on the system-preempted
  // queue) or -12 (an adapter check failed); a refusal leaves the step as it was.
  int reassign_step(cmStep* step);
  void decrement_preempted_initiators(cmStep* step);

  // The request after the scheduler kind and the requester were accepted: the answer.
  int32_t start(StartParms& request);
  // The network id of the step's "sn_single" (and "ib..") requirements from the adapter
  // usage entries of the first task, read off the first machine's adapter of the entry
  // whose protocol matches (the last one wins): 0, or -20 when none gives one.
  int choose_network_id(cmStep* step, Vector<cmMachine*>* machines, Vector<string>& devices,
                        Vector<string>& protocols, Vector<string>& subsystems, uint64_t& network_id);

  // The position of the walk over the step's adapter requirements while the network id
  // of an "sn_single" requirement is chosen.
  int32_t adapter_cursor = 0;
};
