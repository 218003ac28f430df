// model/PendingWork.h: the work that listener threads hand to the negotiation thread (the
// status updates of steps and the received jobs) is kept and applied above the model. A tap
// of the negotiator while there is no cycle delay applies it at once through this
// interface, which the status layer installs (cmModel::installPendingWork); a tap with none
// installed is a consistency failure.
#pragma once

class PendingWork {
 public:
  // Applies the pending status updates and hands the received jobs to the scheduler.
  virtual void processPendingWork() = 0;

 protected:
  ~PendingWork() = default;
};
