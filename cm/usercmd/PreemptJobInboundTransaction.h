// usercmd/PreemptJobInboundTransaction.h: the preempt and resume command (95 "PreemptJob",
// vtpreempt). An administrator preempts the steps a VtPreemptParms request names by a
// method (0 suspend, 1 vacate, 2 remove, 3 system hold, 4 user hold; -1 the cluster's
// DEFAULT_PREEMPT_METHOD), or resumes steps it preempted.
//
// Answered once, one int and the end of the record, before any step is looked at: 0
// accepted, -1 from a requester who is no administrator or for a type or method out of
// range (nothing is changed). A request that does not decode is logged and its connection
// closed unanswered. Per-step outcomes go to the log.
//
// Locks: "Update Queues" (write) for the whole per-step phase; inside it, per step,
// "JobStartPreemptCollection" (write, backfill only), then the step's write lock.
//
// A resumed step goes to the system-preempted queue. The backfill pass and the external
// scheduler resume it from there; under hold-and-defer, whose cycle resumes no step, the
// command sends the resume order (96) at once, so the step runs again where it was
// suspended (Resume Pending until its schedd reports it running).
#pragma once

#include <cstdint>

#include "cm/usercmd/UserCommand.h"

class PreemptJobInboundTransaction : public UserCommand {
 public:
  enum : int32_t { PREEMPT = 0, RESUME = 1, PREEMPT_SYSTEM = 2 };
  enum : int32_t { SUSPEND = 0, VACATE = 1, REMOVE = 2, SYSTEM_HOLD = 3, USER_HOLD = 4 };

  using UserCommand::UserCommand;
  ~PreemptJobInboundTransaction() override;

  void do_command() override;
  int check_step(cmStep* step) override;
  void process_step(cmStep* step) override;

  // The method's name in the log ("suspend" ... "user_hold", "unknown").
  static const char* preemptMethodName(int32_t method);

  int32_t preempt_type = PREEMPT;
  int32_t preempt_method = SUSPEND;
};
