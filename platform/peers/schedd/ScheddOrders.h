// The central manager's orders about one step that the schedd answers besides the start
// and terminate orders: machine down (2), flags (4), priority (5), modify (35), not run
// (65), preempt (95), resume (96) and eligibility time (235). Each is taken only from a
// central manager of the configuration; a refused order is read whole and answered 0 (or,
// for an order without an answer, its connection is closed). Forms in docs/wire.md.
#pragma once

#include <cstdint>

#include "net/InboundTransAction.h"

class CommandTable;

namespace ScheddOrders {
enum : int {
  MACHINE_DOWN = 2, JOB_FLAGS = 4, JOB_PRIO = 5, MODIFY_JOB = 35, JOB_NOT_RUN = 65,
  PREEMPT_JOB = 95, RESUME_JOB = 96, DISTRIBUTE_JOB = 173, JOB_ELIGIBLE = 235
};
// Writes the entries of these orders into the schedd's table.
void fill(CommandTable& table);
}   // namespace ScheddOrders

// 2: step id (string element), the step's machines that may be down (string-array
// element). Answered with one int: 1 the step is known (each named machine of its run is
// asked for it at once), 0 refused.
class MachineDownInboundCommand : public InboundTransAction {
 public:
  // Most machine names read.
  static constexpr int MAX_MACHINES = 65536;
  MachineDownInboundCommand(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};

// 4: step id, flag word, seconds of ended user holds, start of the current user hold,
// start of the current system hold (ints). Answered with one int: 1 stored, 0 refused.
class JobFlagsInboundCommand : public InboundTransAction {
 public:
  JobFlagsInboundCommand(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};

// 5: step id, user priority (int). Answered with one int: 1 stored, 0 refused.
class JobPrioInboundCommand : public InboundTransAction {
 public:
  JobPrioInboundCommand(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};

// 35: the modify request record alone, in the element form, with the central manager's
// change flags; no answer. The change is applied to the step and kept in the spool
// (Schedd::modifyStep); an order that cannot be applied is logged and changes nothing.
class ModifyJobInboundCommand : public InboundTransAction {
 public:
  ModifyJobInboundCommand(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};

// 65: step id, the reason text. Answered with one int: 1 the step ended Not Run, 0 refused.
class JobNotRunInboundCommand : public InboundTransAction {
 public:
  JobNotRunInboundCommand(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};

// 95: step id, preempting step's id, preempt method (int: 0 suspend, 1 vacate, 2 remove, 3
// system hold, 4 user hold). Answered with one int: 1 taken, 0 refused.
class PreemptJobInboundCommand : public InboundTransAction {
 public:
  PreemptJobInboundCommand(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};

// 96: step id. Answered with one int: 1 taken, 0 refused (the step is not suspended here).
class ResumeJobInboundCommand : public InboundTransAction {
 public:
  ResumeJobInboundCommand(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};

// 235: step id, eligibility time (int); no answer.
class JobEligibleInboundCommand : public InboundTransAction {
 public:
  JobEligibleInboundCommand(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};

// 173: job id (string), the names of the clusters to pass the job to (string-array
// element, at most 1024). Answered with one int: 0 the clusters are being sent the job
// (ScheddScaleAcross: each one that cannot be reached is reported with 183); REFUSED no such
// scale-across job here, or this cluster or schedd cannot pass it on: the central manager
// then puts those clusters back to not sent.
class DistributeJobInboundCommand : public InboundTransAction {
 public:
  static constexpr int32_t REFUSED = 1;
  DistributeJobInboundCommand(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};
