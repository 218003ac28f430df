/*
 * Binds steps to a reservation or unbinds them. do_command checks the record, the scheduler and
 * the user, accept checks the reservation and sends the answer, and perform then collects the
 * steps and changes them under the update queue lock. Each path sends one answer, and it goes out
 * before the steps are looked at, so steps passed over later show only in the log. The reservation
 * found in checkReservation stays referenced until the destructor.
 */
#include "cm/usercmd/JobBindInboundTransaction.h"

#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/ClusterStatus.h"
#include "model/Reservation.h"
#include "model/ReservationRc.h"
#include "model/ReservationRequests.h"
#include "model/Step.h"

#include "cm/model/SchedulerBase.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/reservation/ReservationPaths.h"
#include "cm/reservation/cmReservation.h"
#include "cm/reservation/cmReservationBinding.h"

namespace {

const char* sid(cmStep* step) { return step->id().c_str(); }

// Tested twice: when the request is accepted and again once the queues are locked.
bool ended(int state) { return state == cmReservation::CANCEL || state == cmReservation::COMPLETE; }

}  // namespace

JobBindInboundTransaction::JobBindInboundTransaction(VtStream& stream, Machine* machine)
    : UserCommand(stream, machine) {}

JobBindInboundTransaction::~JobBindInboundTransaction() {
  // Gives back the reference from find_r. It is held this long because perform and check_step
  // still read the reservation after the answer; an unbind request never looks one up.
  if (reservation) reservation->rel_ref("JobBindInboundTransaction");
  if (cmModel::themodel) cmModel::themodel->tapNegotiatorThread();
}

void JobBindInboundTransaction::do_command() {
  dprintfx(D_RESERVATION, "RES: Got JobBindCmd from API\n");
  VtBindParms parms;
  if (!decode_request(parms, "JobBind")) {
    answer(-5);
    return;
  }
  cmModel* c = cmModel::themodel;
  if (!c || !c->scheduler || c->scheduler->kind() != SchedulerBase::BACKFILL) {
    // With no scheduler installed the log line still needs a type to name, so HOLD_AND_DEFER is
    // used.
    int32_t kind = c && c->scheduler ? c->scheduler->kind() : SchedulerBase::HOLD_AND_DEFER;
    dprintfx(D_ALWAYS, "RES: JobBindCmd: %s: Advance Reservation does not support the %s scheduler.\n",
             reservation_rc(-14), ClusterStatus::schedulerTypeText(kind));
    answer(-14);
    return;
  }
  if (!initialize_for_usercommand("JobBind", parms.user_name)) {
    dprintfx(D_ALWAYS, "RES: %s: Error found processing JobBindCmd command.\n", reservation_rc(-5));
    answer(-5);
    return;
  }
  // accept has already answered, whatever its result, so nothing more is sent from here on.
  if (!accept(parms)) return;
  perform();
}

// Copies the request into the members that perform, check_step and process_step use, and returns
// true only when the answer sent was 0. An unbind request skips checkReservation, so its
// reservation id and binding method are not tested.
bool JobBindInboundTransaction::accept(const VtBindParms& parms) {
  if (!copy_names(job_list, parms.jobs) || !copy_names(step_list, parms.steps)) {
    answer(-5);
    return false;
  }
  dprintfx(D_RESERVATION, "RES: JobBindCmd: requestor=%s, isVTadmin=%d, securityId=%s\n",
           log_escaped(requester().c_str()).c_str(), requesterIsAdministrator() ? 1 : 0,
           log_escaped(requester().c_str()).c_str());
  unbind = parms.unbind;
  binding_method = parms.binding_method;
  reservation_id = parms.reservation_id;
  int32_t rc = 0;
  if (unbind) {
    dprintfx(D_RESERVATION, "RES: JobBindCmd: Unbind Request\n");
  } else {
    dprintfx(D_RESERVATION, "RES: JobBindCmd: Bind Request to Reservation %s\n",
             log_escaped(reservation_id.c_str()).c_str());
    rc = checkReservation();
  }
  answer(rc);
  return rc == 0;
}

// Returns 0 or the negative code to answer. On the way it also settles what later steps rely on:
// reservation is looked up, reservation_id becomes the key used for that, and a binding method of
// 0 is replaced by a real one.
int32_t JobBindInboundTransaction::checkReservation() {
  if (binding_method != 0 && binding_method != Step::BIND_FIRM && binding_method != Step::BIND_SOFT) {
    dprintfx(D_ALWAYS, "RES: JobBindCmd: binding method %d is neither firm (4) nor soft (8).\n", binding_method);
    return -18;
  }
  if (reservation_id.length() == 0) return -17;
  // Stays -1 when the id names no occurrence, and the occurrence tests below are then skipped.
  int occurrence = -1;
  cut_occurrence_id(reservation_id, occurrence);
  string key = reservation_id;
  reservation = reservation_paths()->global_reservation_path.find_r(&key);
  const char* text = reservation_rc(-17);
  std::string shown = log_escaped(reservation_id.c_str());
  if (reservation == nullptr) {
    dprintfx(D_ALWAYS, "RES: JobBindCmd: %s: Reservation %s does not exist.\n", text, shown.c_str());
    return -17;
  }
  if (occurrence >= 0) {
    if (!reservation->isRecurring()) {
      dprintfx(D_ALWAYS, "RES: JobBindCmd: %s: Reservation %s is not recurring reservation. \n", text, shown.c_str());
      return -17;
    }
    Reservation* current = reservation->first_occurrence;
    int current_index = current ? current->current_occurrence_id : -1;
    // With occurrence 5 current, 3 is refused as passed while 5 and 7 go on. Without a current
    // occurrence the index is -1 and no number is too low.
    if (occurrence < current_index) {
      dprintfx(D_ALWAYS, "RES: JobBindCmd: %s: Reservation %s has passed, current occurrence is %d \n", text,
               shown.c_str(), current_index);
      return -17;
    }
  }
  int state = reservation->state;
  if (ended(state)) {
    dprintfx(D_ALWAYS, "RES: JobBindCmd: %s: reservation %s is in the %s state.\n", reservation_rc(-21),
             shown.c_str(), cmReservation::stateName(state));
    return -21;
  }
  // An administrator may bind to a reservation without being one of its users.
  if (!requesterIsAdministrator() && !Reservation::canUse(reservation, requester())) {
    dprintfx(D_ALWAYS, "RES: JobBindCmd: %s: %s has no permission to bind steps to reservation %s.\n",
             reservation_rc(-19), log_escaped(requester().c_str()).c_str(), shown.c_str());
    return -19;
  }
  // No method was asked for, so the reservation's mode decides. After this the method is firm or
  // soft, which the comparisons in check_step depend on.
  if (binding_method == 0)
    binding_method = (reservation->mode & Reservation::FIRM_BINDING) ? Step::BIND_FIRM : Step::BIND_SOFT;
  return 0;
}

void JobBindInboundTransaction::perform() {
  static const char* const who = "JobBindInboundTransaction::do_command";
  Vector<cmStep*> steps(0, 5);
  // Jobs and steps may both be named; the two scans add to the same list.
  if (job_list.size() > 0) scan_cmdjoblist(&steps);
  if (step_list.size() > 0) scan_cmdsteplist(&steps);
  cmModel* c = cmModel::themodel;
  if (!c) {
    release_refs(&steps);
    return;
  }
  {
    SemaphoreGuard queues = c->lockUpdateQueues(who);
    // Read again under the lock because the reservation may have ended since accept answered 0.
    // The requester is not told of that; the request is dropped with a log line. WAITING only
    // fills in for a missing reservation, which is normal when unbinding.
    int state = reservation ? reservation->state : cmReservation::WAITING;
    if (!unbind && (reservation == nullptr || ended(state))) {
      dprintfx(D_ALWAYS,
               "RES: JobBindInboundTransaction::do_command: Reservation %s is in %s state. The bind request is "
               "ignored.\n",
               log_escaped(reservation_id.c_str()).c_str(), cmReservation::stateName(state));
      // The steps will not be processed, so their references are given back here.
      release_refs(&steps);
      return;
    }
    check_for_coschedule_steps(&steps);
    check_for_recurring_steps(&steps);
    process_step_list(&steps);
  }
}

// Returns 1 if the step may be changed. step_found is set first, so a step refused below still
// counts as found.
int JobBindInboundTransaction::check_step(cmStep* step) {
  step_found = 1;
  if (!check_permission(step)) {
    dprintfx(D_ALWAYS, "RES: JobBindCmd: %s has no permission to bind or unbind step %s.\n",
             log_escaped(requester().c_str()).c_str(), sid(step));
    return 0;
  }
  if (!unbind) {
    if (!step->isIdleLike()) {
      dprintfx(D_ALWAYS, "RES: JobBindCmd: step %s(STATE:%s) is not in an idle-like state. Bind request is ignored.\n",
               sid(step), Step::stateName(step->state()));
      return 0;
    }
    // Both the reservation and the method must match to count as already bound. A step bound soft
    // (8) to the same reservation passes when firm (4) is asked for.
    if (step->reservationId() == reservation_id && step->reservationBindingMethod() == binding_method) {
      dprintfx(D_ALWAYS, "RES: JobBindCmd: step %s is already bound to reservation %s. Bind request is ignored.\n",
               sid(step), log_escaped(reservation_id.c_str()).c_str());
      return 0;
    }
    if (step->recurringMark() && binding_method == Step::BIND_SOFT) {
      dprintfx(D_ALWAYS,
               "RES: JobBindCmd: step %s is recurring step, can NOT soft binding to reservation %s. Bind request is "
               "ignored.\n",
               sid(step), log_escaped(reservation_id.c_str()).c_str());
      return 0;
    }
  } else if (step->requestedResId().length() == 0 && step->reservationId().length() == 0) {
    dprintfx(D_ALWAYS, "RES: JobBindCmd: step %s is not bound to any reservation. Unbind request is ignored.\n",
             sid(step));
    return 0;
  }
  if (step->stepVars().flags() & StepVars::SCALE_ACROSS) {
    dprintfx(D_ALWAYS, "RES: JobBindCmd: Reservation binding is not supported for scale-across step %s.\n", sid(step));
    return 0;
  }
  if (!unbind) {
    const bool kt_step = step->jobType() == 4;
    const bool kt_reservation = reservation && reservation->isKtReservation();
    // A bind request goes through only if step and reservation are both KT or both not. It returns
    // here or just below, so the state test at the end serves unbind requests; binding already
    // required an idle-like state.
    if (kt_step == kt_reservation) return 1;
    if (kt_reservation)
      dprintfx(D_ALWAYS, "RES: JobBindCmd: Not binding non-KT step %s to KT reservation %s. Bind request is ignored.\n",
               sid(step), log_escaped(reservation_id.c_str()).c_str());
    else
      dprintfx(D_ALWAYS, "RES: JobBindCmd: Not binding KT step %s to non-KT reservation %s. Bind request is ignored.\n",
               sid(step), log_escaped(reservation_id.c_str()).c_str());
    return 0;
  }
  int state = step->state();
  if (state == Step::REMOVE_PENDING || state == Step::COMPLETED || state == Step::REMOVED ||
      state == Step::CANCELED || state == Step::NOT_RUN) {
    dprintfx(D_ALWAYS, "RES: JobBindCmd: step %s is completed or removed\n", sid(step));
    return 0;
  }
  return 1;
}

// The step leaves the queues and the user records before its binding changes and is counted and
// queued again afterwards, all under its write lock, so neither holds it while it is half changed.
void JobBindInboundTransaction::process_step(cmStep* step) {
  static const char* const who = "virtual void JobBindInboundTransaction::process_step(cmStep*)";
  cmModel* c = cmModel::themodel;
  step->writeLock(who, __LINE__);
  dprintfx(D_RESERVATION, "RES: JobBindCmd: step %s\n", sid(step));
  step->recreate_step_vector = 1;
  c->dequeue_step(step);
  c->remove_from_user_records(step);
  step->clearMessages();
  // Runs for a bind as well: the old binding is removed before the new one is set, so nothing of
  // an earlier reservation is mixed with it.
  unbind_step(step);
  if (!unbind) {
    step->set_reservationId(reservation_id);
    if (binding_method == Step::BIND_FIRM || binding_method == Step::BIND_SOFT)
      step->set_reservationBindingMethod(binding_method);
  }
  c->add_to_user(step);
  c->enqueue_step(step);
  if (Printer::enabled(D_RESERVATION)) {
    dprintfx(D_RESERVATION, "RES: Queues after JobBindInboundTransaction::do_command:\n");
    c->show_queues(step);
  }
  c->setTapFlag();
  // Sent after the new binding is in place and before the lock is released, so no other writer can
  // change the step in between.
  sendJobBindInfo(step);
  step->unlock(who, __LINE__);
}
