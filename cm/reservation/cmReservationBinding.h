// reservation/cmReservationBinding.h: the binding of steps to reservations. A step is bound
// when it is queued and its reservation exists and may be used by its owner; otherwise it
// waits on the model's orphanpath. The reservation keeps its bound steps (bound_steps) and
// their queues (reswaitpath, resrunningstepspath); every change of a step's binding is told
// to its schedd with JobBindOutboundTransaction (126).
//
// Every operation here runs under "Update Queues" (write), held by its caller, and, for
// the step operations, the step's write lock. A reservation's lock is never held while a
// step's lock is taken.
#pragma once

#include <cstdint>

#include "core/string.h"
#include "net/OutboundTransAction.h"

class cmModel;
class cmReservation;
class cmStep;

// The queues' first call for every step they queue / unqueue.
void enqueue_step_reservation(cmStep* step);
void dequeue_step_reservation(cmStep* step);
// A step that arrives from its schedd with a binding: a firm binding becomes the step's
// request again, so that queueing binds it only when the owner may use the reservation; a
// soft binding to a reservation the owner may not use is dropped.
void admit_arriving_step_binding(cmStep* step);
// Clears the step's message and request, and its binding (out of its reservation's
// bound_steps); the binding method stays. The caller tells the schedd (sendJobBindInfo).
void unbind_step(cmStep* step);
// The step's message when it cannot start yet in the reservation (id as requested).
void setStepBindMessage(const string& id, cmStep* step, cmReservation* reservation);
// Queues JobBindOutboundTransaction with the step's binding to the step's schedd.
void sendJobBindInfo(cmStep* step);

// Installs the binding into the model's queues (null model: none installed).
void installStepReservationBinding(cmModel* model);
void uninstallStepReservationBinding(cmModel* model);

// 126 to a schedd: the step id, its reservation id (empty: unbound), its binding method;
// the schedd's acknowledgement is read and not interpreted.
class JobBindOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int CODE = 126;
  JobBindOutboundTransaction(const string& step_id, const string& reservation_id, int32_t method);
  void do_command() override;

  const string& stepId() const { return _step_id; }
  const string& reservationId() const { return _reservation_id; }
  int32_t bindingMethod() const { return _method; }

 private:
  string _step_id;
  string _reservation_id;
  int32_t _method;
};
