// The binding of steps to reservations: queueing, unbinding, the step's message and the
// order 126 to the step's schedd.
#include "cm/reservation/cmReservationBinding.h"

#include <vector>

#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/ClusterStatus.h"
#include "model/Reservation.h"
#include "model/Step.h"
#include "sync/Clock.h"

#include "cm/model/SchedulerBase.h"
#include "cm/model/StepReservationBinding.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/reservation/ReservationPaths.h"
#include "cm/reservation/cmReservation.h"

namespace {

// Moves steps between the model's orphanpath and a reservation's two step indexes, and tells the
// schedd about changed bindings. A step carries a requested id, still to be checked, and a
// reservation id, which is the binding itself. enqueue_step_reservation turns the first into the
// second through bind_step if the reservation exists, matches the step's Ketra kind and admits its
// owner; otherwise it parks the step. dequeue_step_reservation undoes the queueing but keeps the
// binding, which unbind_step and unbind_all_steps end. bind_step and unbind_all_steps send the
// result to the schedd; unbind_step leaves that to its caller.
const char* sid(cmStep* step) { return step->id().c_str(); }

int32_t now_seconds() { return static_cast<int32_t>(Clock::now()); }

// False without a model or a scheduler too, so enqueue_step_reservation then treats reservations
// as unsupported.
bool backfill_scheduler(cmModel* c) {
  return c && c->scheduler && c->scheduler->kind() == SchedulerBase::BACKFILL;
}

// Falls back to the HOLD_AND_DEFER text when there is no scheduler to ask, so the log line has a
// name to print.
const char* scheduler_name(cmModel* c) {
  int32_t kind = c && c->scheduler ? c->scheduler->kind() : SchedulerBase::HOLD_AND_DEFER;
  return ClusterStatus::schedulerTypeText(kind);
}

// The reservation of the exact id, with one reference for the caller, or null.
cmReservation* find_reservation(const string& id) {
  // find_r takes a pointer to a non-const key, hence the copy.
  string key = id;
  return reservation_paths()->global_reservation_path.find_r(&key);
}

bool is_kt_step(cmStep* step) { return step->jobType() == 4; }

string owner_of(cmStep* step) {
  // A step without a job gets an empty owner, and canUse is then asked about that empty name.
  cmJob* job = step->_job;
  return job ? job->owner() : string("");
}

void set_message(cmStep* step, const string& text) {
  step->setMessages(text);
  step->consideredAt(now_seconds());
}

// b is empty for texts with a single %s; the surplus argument is simply not used.
string format(const char* fmt, const char* a, const char* b = "") {
  string out;
  dprintfToBuf(out, D_ALWAYS, fmt, a, b);
  return out;
}

void park_on_orphanpath(cmModel* c, cmStep* step) {
  c->orphanpath.enqueue(step);
  step->consideredAt(now_seconds());
  // Only a step that was idle and flagged as queued becomes Not Queued. enqueue_step_reservation
  // looks for the same flag together with that state to make the step idle again, so the two
  // conditions must be changed together.
  if (step->state() == Step::IDLE && (step->queue_flags & cmStep::QUEUED_STEP)) {
    cmModel::make_state(step, Step::NOT_QUEUED);
    dprintfx(D_RESERVATION, "RES: enqueue_step_reservation: step %s: step state has been changed to STATE_NOTQUEUED.\n",
             sid(step));
  }
}

// The reservation's id without an occurrence number.
string base_id(const string& id) {
  int occurrence = -1;
  return cut_occurrence_id(id, occurrence);
}

// Passes the model's calls on to the free functions. The leading :: is needed: without it each
// name would find the member itself and recurse without end.
class Binding : public StepReservationBinding {
 public:
  void enqueue_step_reservation(cmStep* step) override { ::enqueue_step_reservation(step); }
  void dequeue_step_reservation(cmStep* step) override { ::dequeue_step_reservation(step); }
  void arriving_step(cmStep* step) override { ::admit_arriving_step_binding(step); }
};

// One object without data serves every model, and its address is how uninstalling recognises it.
Binding the_binding;

}  // namespace

void installStepReservationBinding(cmModel* model) {
  if (model) model->installStepReservations(&the_binding);
}

void uninstallStepReservationBinding(cmModel* model) {
  // Takes out only this binding; if the model has been given another one since, that one stays.
  if (model && model->stepReservations() == &the_binding) model->installStepReservations(nullptr);
}

// ---- queueing ----

void enqueue_step_reservation(cmStep* step) {
  if (step == nullptr) {
    dprintfx(D_RESERVATION, "RES: enqueue_step_reservation: cm_step==NULL\n");
    return;
  }
  // A soft binding ends the call before ids, message or orphanpath are touched.
  if (step->reservationBindingMethod() == Step::BIND_SOFT) return;
  if (step->requestedResId().length() == 0 && step->reservationId().length() == 0) return;
  cmModel* c = cmModel::themodel;
  if (!backfill_scheduler(c)) {
    // With both ids cleared the step goes on unbound, and the next call ends at the test for empty
    // ids above.
    step->set_reservationIds(string(""), string(""));
    dprintfx(D_ALWAYS, "RES: enqueue_step_reservation: step %s: Advance Reservation does not support the %s scheduler.\n",
             sid(step), scheduler_name(c));
    return;
  }
  if (step->state() == Step::TERMINATED)
    dprintfx(D_RESERVATION, "RES: enqueue_step_reservation: Step %s is in TERMINATED state.\n", sid(step));

  // A request outranks an existing binding: with r2 requested and r1 as the reservation id, r2 is
  // looked up, and bind_step later overwrites r1.
  const bool requested = step->requestedResId().length() > 0;
  string id = requested ? step->requestedResId() : step->reservationId();
  if (requested)
    dprintfx(D_RESERVATION, "RES: enqueue_step_reservation: step %s: requested_reservation_id = %s\n", sid(step),
             id.c_str());
  else
    dprintfx(D_RESERVATION, "RES: enqueue_step_reservation: step %s: reservation_id = %s\n", sid(step), id.c_str());

  // Brings a reference when it finds something, so each way out below has to give it back once.
  cmReservation* r = find_reservation(id);
  const bool kt_step = is_kt_step(step);
  // Both must be Ketra or both not; a mismatch in either direction is parked further down with its
  // own message.
  if (r != nullptr && kt_step == r->isKtReservation()) {
    // Parked Not Queued while its reservation could not be used: it waits as an idle step
    // again (only parking leaves a queued step Not Queued).
    if (step->state() == Step::NOT_QUEUED && (step->queue_flags & cmStep::QUEUED_STEP)) {
      // Has to come before the step is enqueued, because cmReservation::enqueue_step chooses the
      // index by state. If the permission check then fails, park_on_orphanpath sets the step Not
      // Queued again.
      cmModel::make_state(step, Step::IDLE);
      dprintfx(D_RESERVATION, "RES: enqueue_step_reservation: step %s: step state has been changed to STATE_IDLE.\n",
               sid(step));
    }
    // A step that is already bound is only queued: its owner is not checked again, and the schedd
    // gets no order because the binding does not change.
    if (!requested) {
      setStepBindMessage(id, step, r);
      r->enqueue_step(step);
    } else {
      string owner = owner_of(step);
      if (Reservation::canUse(r, owner)) {
        setStepBindMessage(id, step, r);
        r->bind_step(step);
      } else {
        park_on_orphanpath(c, step);
        dprintfx(D_ALWAYS,
                 "RES: enqueue_step_reservation: The step owner %s has no permission to use reservation %s. Step %s "
                 "has been added to the orphanpath.\n",
                 owner.c_str(), id.c_str(), sid(step));
        set_message(step, format("The step owner %s has no permission to use reservation %s.\n", owner.c_str(),
                                 id.c_str()));
      }
    }
    r->rel_ref("enqueue_step_reservation");
    return;
  }
  if (r == nullptr) {
    set_message(step, format("Reservation %s does not exist.\n", id.c_str()));
    dprintfx(D_RESERVATION,
             "RES: enqueue_step_reservation: Reservation %s doesn't exist. Step %s has been added to the orphanpath.\n",
             id.c_str(), sid(step));
  } else if (!kt_step) {
    set_message(step, format("This non-KT step cannot be bound to Ketra reservation %s.\n", id.c_str()));
    dprintfx(D_RESERVATION,
             "RES: enqueue_step_reservation: A non-KT step can not be bound to KT Reservation %s. Step %s has been "
             "added to the orphanpath.\n",
             id.c_str(), sid(step));
  } else {
    set_message(step, format("This Ketra step cannot be bound to non-KT reservation %s.\n", id.c_str()));
    dprintfx(D_RESERVATION,
             "RES: enqueue_step_reservation: A KT step can not be bound to non-KT Reservation %s. Step %s has been "
             "added to the orphanpath.\n",
             id.c_str(), sid(step));
  }
  // r is set here when the Ketra kinds differ and null when the reservation does not exist.
  if (r) r->rel_ref("enqueue_step_reservation");
  park_on_orphanpath(c, step);
}

void dequeue_step_reservation(cmStep* step) {
  if (step == nullptr) {
    dprintfx(D_RESERVATION, "RES: dequeue_step_reservation: cm_step==NULL\n");
    return;
  }
  cmModel* c = cmModel::themodel;
  if (!c) return;
  // bind_step clears the request, so one that is still set means the step was not bound and can
  // only be waiting on the orphanpath. Whether it was there shows only in the logged rc.
  if (step->requestedResId().length() > 0) {
    int rc = c->orphanpath.dequeue(step);
    dprintfx(D_RESERVATION,
             "RES: dequeue_step_reservation: Step %s(requested_reservation_id=%s) has been removed from the orphanpath "
             "(rc=%d).\n",
             sid(step), step->requestedResId().c_str(), rc);
    step->clearMessages();
    return;
  }
  if (step->reservationId().length() == 0) return;
  cmReservation* r = find_reservation(step->reservationId());
  if (r != nullptr) {
    r->dequeue_step(step);
    r->rel_ref("dequeue_step_reservation");
  } else {
    // A bound step whose reservation is gone was parked by enqueue_step_reservation, so the
    // orphanpath is the place to take it from.
    int rc = c->orphanpath.dequeue(step);
    dprintfx(D_RESERVATION,
             "RES: dequeue_step_reservation: Reservation %s doesn't exist. Step %s has been removed from the orphanpath "
             "(rc=%d).\n",
             step->reservationId().c_str(), sid(step), rc);
  }
  step->clearMessages();
}

void admit_arriving_step_binding(cmStep* step) {
  if (step == nullptr || step->reservationId().length() == 0) return;
  string id = step->reservationId();
  // Firm and undecided bindings become requests again. A step arriving with reservation id r1 and
  // no request leaves with request r1 and an empty reservation id; if it already requests r2, that
  // request stays and r1 is dropped.
  if (step->reservationBindingMethod() != Step::BIND_SOFT) {
    // Queueing binds a request only as the owner's permission allows (bind_step keeps a
    // named occurrence).
    if (step->requestedResId().length() == 0) step->set_requestedResId(id);
    step->set_reservationId(string(""));
    dprintfx(D_RESERVATION, "RES: Step %s arrived bound to reservation %s; it is bound again when its owner may use it.\n",
             sid(step), id.c_str());
    return;
  }
  cmReservation* r = find_reservation(id);
  // A soft binding to an unknown reservation is left on the step as it came.
  if (r == nullptr) return;
  string owner = owner_of(step);
  if (!Reservation::canUse(r, owner)) {
    step->set_reservationId(string(""));
    dprintfx(D_ALWAYS,
             "RES: Step %s arrived soft bound to reservation %s, which its owner %s may not use; the binding is "
             "dropped.\n",
             sid(step), id.c_str(), owner.c_str());
  }
  r->rel_ref("admit_arriving_step_binding");
}

// ---- messages ----

void setStepBindMessage(const string& id, cmStep* step, cmReservation* r) {
  // Writes a message only when the step has something to wait for; if the reservation is already
  // active, whatever message the step has stays.
  if (step == nullptr || r == nullptr) return;
  if (r->isRecurring() && r->isOccurrence()) return;
  int occurrence = -1;
  cut_occurrence_id(id, occurrence);
  const char* not_active =
      "The reservation ID of this job step is %s. The job step can not start since the reservation is not active "
      "yet.\n";
  auto active = [](int state) {
    return state == cmReservation::ACTIVE || state == cmReservation::ACTIVE_SHARED;
  };
  if (!r->isRecurring()) {
    if (active(r->state)) return;
    set_message(step, format(not_active, id.c_str()));
    return;
  }
  Reservation* current = r->first_occurrence;
  // With occurrence 2 current, a step naming 5 gets the not-arrived text (2 < 5), while one naming
  // 2 or no number (-1) goes on to the active test. Without a current occurrence the index is -1:
  // naming 0 still means not arrived, and naming none ends at the not-active text.
  int current_index = current ? current->current_occurrence_id : -1;
  if (current_index < occurrence) {
    set_message(step, format("The reservation ID of this job step is %s. The job step can not start since the "
                             "occurrence has not arrived yet.\n",
                             id.c_str()));
    return;
  }
  if (current && active(current->state)) return;
  set_message(step, format(not_active, id.c_str()));
}

// ---- cmReservation's bound steps ----

void cmReservation::bind_step(cmStep* step) {
  if (step == nullptr) {
    dprintfx(D_RESERVATION, "RES: cmReservation::bind_step: reservation %s: cm_step==NULL\n",
             id.c_str());
    return;
  }
  dprintfx(D_RESERVATION, "RES: cmReservation::bind_step: Bind step %s to reservation %s.\n", sid(step),
           id.c_str());
  // A method the step already has is kept; only BIND_NONE takes the reservation's default, read as
  // one bit of mode because mode can carry other flags.
  if (step->reservationBindingMethod() == Step::BIND_NONE) {
    const bool firm = (mode & Reservation::FIRM_BINDING) != 0;
    step->set_reservationBindingMethod(firm ? Step::BIND_FIRM : Step::BIND_SOFT);
    dprintfx(D_RESERVATION, "cmReservation::bind_step: Set binding method for step to default of %s.\n",
             firm ? "FIRM" : "SOFT");
  }
  string requested = step->requestedResId();
  int occurrence = -1;
  // The requested id is kept whole only if it names this reservation and carries an occurrence
  // number; otherwise the step gets the reservation's own id.
  string base = cut_occurrence_id(requested, occurrence);
  if (base == id && occurrence >= 0)
    step->set_reservationId(requested);
  else
    step->set_reservationId(id);
  // Cleared so that dequeue_step_reservation later looks in the reservation and not on the
  // orphanpath.
  step->set_requestedResId(string(""));
  // Ids and method must be final by now: enqueue_step refuses a step whose reservation id has
  // another base, and sendJobBindInfo passes on the values it finds.
  enqueue_step(step);
  sendJobBindInfo(step);
}

void cmReservation::enqueue_step(cmStep* step) {
  if (step == nullptr) {
    dprintfx(D_RESERVATION, "RES: cmReservation::enqueue_step: reservation %s: cm_step==NULL\n",
             id.c_str());
    return;
  }
  const string& rid = step->reservationId();
  int occurrence = -1;
  string base = cut_occurrence_id(rid, occurrence);
  // Occurrence numbers are cut from both sides, so a step bound to one occurrence still belongs to
  // the recurring reservation.
  if (base != base_id(id)) {
    dprintfx(D_ALWAYS, "RES: cmReservation::enqueue_step: %s has reservation_id %s and does not belong to reservation %s.\n",
             sid(step), rid.c_str(), id.c_str());
    return;
  }
  const char* label = "cmReservation::enqueue_step";
  writeLock(label);
  // A negative position means not listed. A step that was dequeued and comes back is still listed,
  // since dequeue_step leaves bound_steps alone, and so is not inserted twice.
  int k = locate_bound_step(step->id());
  if (k < 0) {
    insert_bound_step(step->id(), occurrence);
    dprintfx(D_RESERVATION, "RES: cmReservation::enqueue_step: %s has been added to bound_steps of reservation %s.\n",
             sid(step), id.c_str());
  } else if (step->state() == Step::TERMINATED) {
    // A terminated step that is still listed loses its entry and enters neither index.
    remove_bound_step(step->id());
    dprintfx(D_RESERVATION, "RES: cmReservation::enqueue_step: %s has been removed from bound_steps of reservation %s.\n",
             sid(step), id.c_str());
    unlock(label);
    return;
  }
  bool eligible = false;
  if (step->isIdleLike()) {
    // Only a result of 1 from the waiting index leads to the eligibility order after the unlock;
    // running steps never get one here.
    eligible = reswaitpath.enqueue(step) == 1;
  } else if (step->isRunningLike()) {
    resrunningstepspath.enqueue(step);
  } else {
    dprintfx(D_RESERVATION,
             "RES: cmReservation::enqueue_step: %s (STATE:%s) has not been enqueued to any queue of reservation %s.\n",
             sid(step), Step::stateName(step->state()), id.c_str());
  }
  unlock(label);
  // The eligibility order is queued, not sent, so it may follow the reservation's lock.
  if (eligible) step->eligible(now_seconds());
}

void cmReservation::dequeue_step(cmStep* step) {
  if (step == nullptr) {
    dprintfx(D_RESERVATION, "RES: cmReservation::dequeue_step: reservation %s: cm_step==NULL\n",
             id.c_str());
    return;
  }
  const string& rid = step->reservationId();
  int occurrence = -1;
  if (cut_occurrence_id(rid, occurrence) != base_id(id)) {
    dprintfx(D_ALWAYS, "RES: cmReservation::dequeue_step: %s has reservation_id %s and does not belong to reservation %s.\n",
             sid(step), rid.c_str(), id.c_str());
    return;
  }
  const char* label = "cmReservation::dequeue_step";
  writeLock(label);
  // bound_steps decides whether the indexes are touched at all; the entry itself stays, so the
  // binding outlives the queueing.
  if (locate_bound_step(step->id()) < 0) {
    dprintfx(D_RESERVATION, "RES: cmReservation::dequeue_step: %s is not found in bound_steps of reservation %s.\n",
             sid(step), id.c_str());
  } else if (step->isIdleLike()) {
    // The step's present state picks the index, so a step has to be dequeued before its state
    // moves from idle to running, or the wrong index is searched.
    reswaitpath.dequeue(step);
  } else {
    resrunningstepspath.dequeue(step);
  }
  unlock(label);
}

// Removes only the entry in bound_steps. The indexes and the step's own reservation id are left to
// the callers.
void cmReservation::unbind_step(cmStep* step) {
  if (step == nullptr) {
    dprintfx(D_RESERVATION, "RES: cmReservation::unbind_step: reservation %s: cm_step==NULL\n",
             id.c_str());
    return;
  }
  const char* label = "cmReservation::unbind_step";
  writeLock(label);
  int k = locate_bound_step(step->id());
  if (k >= 0)
    remove_bound_step(step->id());
  else
    dprintfx(D_RESERVATION, "RES: cmReservation::unbind_step: %s is not found in bound_steps of reservation %s.\n",
             sid(step), id.c_str());
  unlock(label);
}

namespace {
void collect_step(cmStep* step, void* list, void*) {
  // Keeps the step alive after the reservation's lock is released; the loops in unbind_all_steps
  // give the reference back under the same label.
  step->get_ref("cmReservation::unbind_all_steps");
  static_cast<std::vector<cmStep*>*>(list)->push_back(step);
}
}  // namespace

void cmReservation::unbind_all_steps() {
  static const char* const who = "cmReservation::unbind_all_steps";
  dprintfx(D_RESERVATION,
           "RES: cmReservation::unbind_all_steps: Unbind all steps from reservation %s. reswaitpath.count()=%d, "
           "resrunningstepspath.count()=%d.\n",
           id.c_str(), reswaitpath.count(), resrunningstepspath.count());
  std::vector<cmStep*> waiting, running;
  writeLock(who);
  reswaitpath.scan(collect_step, &waiting, nullptr);
  resrunningstepspath.scan(collect_step, &running, nullptr);
  bound_steps.clear();
  // Released before the loops because they take the steps' write locks. From here on the two
  // vectors, not the indexes, say which steps remain to be done.
  unlock(who);

  cmModel* c = cmModel::themodel;
  for (cmStep* step : waiting) {
    step->writeLock(who, __LINE__);
    dprintfx(D_RESERVATION, "RES: cmReservation::unbind_all_steps: Step %s (STATE:%s) is in reswaitpath\n", sid(step),
             Step::stateName(step->state()));
    // The step leaves the model's queues while it still carries its reservation id and returns
    // only after the id is empty, so it is queued again as a step without a reservation.
    if (c) c->dequeue_step(step);
    step->set_reservationId(string(""));
    step->clearMessages();
    if (c) c->enqueue_step(step);
    sendJobBindInfo(step);
    step->unlock(who, __LINE__);
    // Needed although the step was dequeued above: bound_steps is already empty, so
    // cmReservation::dequeue_step would not find the step and would leave it in this index.
    reswaitpath.dequeue(step);
    step->rel_ref(who);
  }
  // Starting or running steps are not queued again and keep their messages; they lose only the
  // binding and their place in the index.
  for (cmStep* step : running) {
    dprintfx(D_RESERVATION, "RES: cmReservation::unbind_all_steps: Step %s (STATE:%s) in resrunningstepspath\n",
             sid(step), Step::stateName(step->state()));
    step->writeLock(who, __LINE__);
    step->set_reservationId(string(""));
    sendJobBindInfo(step);
    step->unlock(who, __LINE__);
    resrunningstepspath.dequeue(step);
    step->rel_ref(who);
  }
}

void unbind_step(cmStep* step) {
  if (step == nullptr) {
    dprintfx(D_RESERVATION, "RES: unbind_step: cm_step==NULL\n");
    return;
  }
  step->clearMessages();
  // Cleared before the test for a binding, so a step that was only waiting with a request loses
  // that request too.
  step->set_requestedResId(string(""));
  if (step->reservationId().length() == 0) return;
  cmReservation* r = find_reservation(step->reservationId());
  if (r != nullptr) {
    dprintfx(D_RESERVATION, "RES: unbind_step: Unbind step %s from reservation %s.\n", sid(step),
             r->id.c_str());
    // Takes the step off bound_steps only. A queued step must be dequeued beforehand, because
    // dequeue_step ignores the indexes for a step that is no longer listed.
    r->unbind_step(step);
    r->rel_ref("unbind_step");
  } else {
    dprintfx(D_RESERVATION, "RES: unbind_step: step %s: reservation %s does not exist.\n", sid(step),
             step->reservationId().c_str());
  }
  // Comes last, since the look-up and the messages above still need the id.
  step->set_reservationId(string(""));
}

// ---- the order to the schedd ----

void sendJobBindInfo(cmStep* step) {
  if (step == nullptr) {
    dprintfx(D_RESERVATION, "RES: sendJobBindInfo: cm_step==NULL\n");
    return;
  }
  // Built from the step's values at this moment, so callers set the ids and the method first. An
  // empty reservation id is how the schedd learns that the binding has ended.
  auto* tx = new JobBindOutboundTransaction(step->id(), step->reservationId(), step->reservationBindingMethod());
  step->queueToSchedd(tx);
}

JobBindOutboundTransaction::JobBindOutboundTransaction(const string& step_id, const string& reservation_id,
                                                       int32_t method)
    : OutboundTransAction(CODE, VT_STREAM_SOCKET), _step_id(step_id), _reservation_id(reservation_id), _method(method) {
  set_route_settings(3, 2);
}

// Sends one record and waits for the reply. _status ends at 1 only if every part went through, and
// the first failure sets 0 and stops.
void JobBindOutboundTransaction::do_command() {
  const char* const who = "JobBindOutboundTransaction::do_command";
  VtStream* s = stream();
  if (!s) {
    _status = 0;
    return;
  }
  s->encode();
  dprintfx(D_RESERVATION, "RES: %s: step %s: Update Schedd with reservation_id=%s.\n", who, _step_id.c_str(),
           _reservation_id.c_str());
  // Step id, reservation id and method go out in this order, which the schedd's reading side has
  // to match.
  if (!s->route(_step_id)) {
    dprintfx(D_ALWAYS, "RES: %s: Error routing stepid.\n", who);
    _status = 0;
    return;
  }
  if (!s->route(_reservation_id)) {
    dprintfx(D_ALWAYS, "RES: %s: Error routing reservation_id.\n", who);
    _status = 0;
    return;
  }
  if (!s->route(_method)) {
    dprintfx(D_ALWAYS, "RES: %s: Error routing step reservation_binding_method.\n", who);
    _status = 0;
    return;
  }
  // The record has to be complete before the stream turns to reading, since the schedd answers it.
  if (!s->endofrecord(1)) {
    dprintfx(D_ALWAYS, "RES: %s: Error routing endofrecord.\n", who);
    _status = 0;
    return;
  }
  // Starts at -1, so the error line shows -1 when the reply failed before a value was read.
  int ack = -1;
  s->decode();
  if (!s->skiprecord() || !s->route(ack)) {
    dprintfx(D_ALWAYS, "RES: %s: Error receiving ack from Schedd. ack=%d.\n", who, ack);
    _status = 0;
    return;
  }
  // The acknowledgement's value is not interpreted.
  _status = 1;
}
