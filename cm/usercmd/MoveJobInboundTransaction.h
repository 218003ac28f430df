// usercmd/MoveJobInboundTransaction.h: the move job command (143 "MoveJob", vtmovejob). An
// administrator asks that a job that has not started be moved to another cluster of a
// multicluster installation.
//
// Answered once, one int and the end of the record: -1 from a requester who is no
// administrator, -2 when no step of the job exists, NOT_AVAILABLE (-3) when the cluster
// named cannot be asked (no multicluster installation, no stanza names it, or it is this
// cluster), else 0 before the steps are checked. A request that does not decode, or whose
// connection proves nobody, is logged and gets no answer. The requester is the
// connection's proven user; the record's user name is only logged.
//
// process_step_list checks every selected step and marks them all as being moved, or none;
// once marked, the move order (multicluster/MoveJob.h) goes to the schedd of the first
// step, which carries the move out. A refusal of process_step_list is logged only: a
// request from another cluster reaches this central manager as its own requester's.
// Locks: "Update Queues" (write) around it; inside, one step's write lock at a time.
#pragma once

#include <cstdint>

#include "core/string.h"
#include "util/Vector.h"

#include "cm/model/cmStep.h"
#include "cm/usercmd/UserCommand.h"

class VtMoveJobParms;

class MoveJobInboundTransaction : public UserCommand {
 public:
  enum : int32_t { NOT_ADMINISTRATOR = -1, NO_JOB = -2, NOT_AVAILABLE = -3 };
  // Results of process_step_list besides 0.
  enum : int32_t { REFUSED = -1, NOT_IDLE = -32 };
  // The step flag word's being-moved bit (a hold the job's move sets).
  static constexpr uint32_t BEING_MOVED = 0x2;

  using UserCommand::UserCommand;
  ~MoveJobInboundTransaction() override;

  void do_command() override;
  // Sets the step-found flag and accepts every step.
  int check_step(cmStep* step) override;
  void process_step(cmStep*) override {}

  // 0 when every step may be moved, and then each is marked as being moved (taken out of
  // its queues and put back); else the code of the first step that may not (REFUSED,
  // NOT_IDLE) with its message in last_refusal, and no step is changed. The caller holds
  // "Update Queues".
  int32_t process_step_list(Vector<cmStep*>* steps, VtMoveJobParms* record);

  // Whether this cluster is the main cluster of a scale-across installation.
  virtual bool scaleAcrossMain() const;

  // The text of the last refusal of process_step_list.
  string last_refusal;
  // The steps of the job, one reference each.
  Vector<cmStep*> selected{0, 5};
};
