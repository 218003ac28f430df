// model/StepReservationBinding.h: the binding of steps to reservations as the queues reach
// it. The reservation layer installs its implementation (cmModel::installStepReservations);
// without one no step is offered to a reservation and its binding fields stay as they are.
#pragma once

class cmStep;

class StepReservationBinding {
 public:
  virtual ~StepReservationBinding() = default;
  // First thing of every cm::enqueue_step / cm::dequeue_step; the caller holds
  // "Update Queues" and the step's write lock.
  virtual void enqueue_step_reservation(cmStep* step) = 0;
  virtual void dequeue_step_reservation(cmStep* step) = 0;
  // A step that arrives from its schedd, before it is first queued: a binding it carries
  // is taken up again only as the owner's permission allows.
  virtual void arriving_step(cmStep* step) = 0;
};
