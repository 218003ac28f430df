// The change reservation request: intake and frame.
#include "cm/usercmd/ChangeReservationInboundTransaction.h"

#include <unistd.h>

#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/RecurringSchedule.h"
#include "model/Reservation.h"
#include "model/ReservationRc.h"
#include "model/ReservationRequests.h"
#include "sync/Clock.h"
#include "sync/SemaphoreConfig.h"

#include "cm/backfill/Hard.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/preempt/JobStartPreemptCollection.h"
#include "cm/reservation/ReservationPaths.h"
#include "cm/reservation/cmReservation.h"
#include "cm/usercmd/FairShareRequest.h"
#include "cm/usercmd/ReservationResourceSelection.h"

namespace {

// Takes a change request from its stream to a changed reservation or a refusal. do_command decodes
// the request, establishes who asks, copies the parameters into members and takes the locks; run
// then calls the checks, the selection and the change in turn and stops at the first nonzero code.
// The stages hand their results on through the members, so their order is fixed, and the
// destructor releases the references gathered there.
const char* const who = "ChangeReservationCmd";


}  // namespace

// In milliseconds; do_command multiplies it by 1000 for usleep.
int32_t ChangeReservationInboundTransaction::step_wait_ms = 1000;

ChangeReservationInboundTransaction::ChangeReservationInboundTransaction(VtStream& stream, Machine* machine)
    : UserCommand(stream, machine) {}

// A refusal can end the work at any stage, so the members may be filled only in part; hence the
// null tests.
ChangeReservationInboundTransaction::~ChangeReservationInboundTransaction() {
  selection.reset();
  delete added_machines;
  for (int i = 0; i < machines_to_drop.size(); ++i) machines_to_drop[i]->rel_ref(who);
  if (step) step->rel_ref(who);
  // The look-up's reference is the parent's for a single occurrence.
  if (parent)
    parent->rel_ref(who);
  else if (reservation)
    reservation->rel_ref(who);
  // A change sets the tap flag; the cycle is asked for once the locks are released.
  if (cmModel::themodel) cmModel::themodel->tapNegotiatorThread();
}

void ChangeReservationInboundTransaction::answerCode(int32_t code) { answer(code); }

// The lists are appended to, not replaced, so a second call on the same transaction would mix two
// requests.
void ChangeReservationInboundTransaction::takeRequest(const VtChangeReservationParms& q) {
  reservation_id = q.reservation_id;
  start_time_kind = q.start_time_kind;
  start_time = q.start_time;
  duration_kind = q.duration_kind;
  duration = q.duration;
  node_kind = q.node_kind;
  number_of_nodes = q.number_of_nodes;
  number_of_kt_cnodes = q.number_of_kt_cnodes;
  for (int i = 0; i < q.node_list_input.size(); ++i) node_list_input.insert(q.node_list_input[i]);
  job_step = q.job_step;
  shared = q.shared;
  remove_on_idle = q.remove_on_idle;
  user_list_kind = q.user_list_kind;
  for (int i = 0; i < q.user_list.size(); ++i) user_list.insert(q.user_list[i]);
  group_list_kind = q.group_list_kind;
  for (int i = 0; i < q.group_list.size(); ++i) group_list.insert(q.group_list[i]);
  owner_change = q.owner_change;
  new_owner = q.new_owner;
  group_change = q.group_change;
  new_group = q.new_group;
  binding_method = q.binding_method;
  expiration = q.expiration;
  single_occurrence = q.single_occurrence != 0;
  recurrence_text = q.recurrence;
}

void ChangeReservationInboundTransaction::do_command() {
  JobStartPreemptCollection::theInstance();
  dprintfx(D_ALWAYS, "RES: Got ChangeReservationCmd from API\n");
  dprintfx(D_USER_REQUEST_ARRIVAL, "@@@ ChangeReservation\n");
  std::string type;
  if (!FairShareRequest::underBackfill(type)) {
    dprintfx(D_ALWAYS, "RES: ChangeReservationCmd: %s: Advance Reservation does not support the %s scheduler.\n",
             reservation_rc(-14), type.c_str());
    answer(-14);
    return;
  }
  proveRequester();
  // Intake.
  VtChangeReservationParms request;
  VtStream& s = inbound_stream();
  s.decode();
  Element* record = &request;
  // The decoder can redirect record, so the request counts as received only if it was decoded into
  // the local object itself.
  if (!Element::route_decode(s, record) || record != &request) {
    dprintfx(D_ALWAYS,
             "RES: ChangeReservationInboundTransaction::receiveRequestfromAPI: Cannot receive reservation request.\n");
    dprintfx(D_ALWAYS, "RES: ChangeReservationCmd: receiveRequestfromAPI failed.\n");
    answer(-5);
    return;
  }
  if (requester().length() == 0) {
    // Nobody proven: nothing is believed and nothing is answered.
    dprintfx(D_ALWAYS, "Error found processing ChangeReservationCmd.\n");
    return;
  }
  dprintfx(D_RESERVATION, "%s\n", request.to_string().c_str());
  if (request.node_kind == BY_JOBSTEP && request.job_step.length() > 0 && cmModel::themodel) {
    // The step may still be on its way from its schedd: up to 10 tries, a second apart,
    // before any lock is taken.
    for (int tries = 1; tries <= 10; ++tries) {
      // The wait comes before each look, so even a step that is already there costs one. Ten
      // misses are no error here, because checkStep looks again and gives the refusal.
      usleep(static_cast<useconds_t>(step_wait_ms) * 1000);
      cmStep* found = cmModel::themodel->global_steppath.find_r(&request.job_step);
      if (found) {
        dprintfx(D_ALWAYS, "RES: %s: Step %s is found at count %d.\n", who, request.job_step.c_str(), tries);
        // Only the presence of the step mattered; checkStep takes a reference of its own later,
        // under the locks.
        found->rel_ref(who);
        break;
      }
    }
  }
  takeRequest(request);
  dprintfx(D_ALWAYS,
           "RES: ChangeReservationCmd: ChangeReservationInboundTransaction::receiveRequestfromAPI: Received request to "
           "change reservation %s\n",
           reservation_id.c_str());

  // Name and rights come from the requester established above, not from fields of the request.
  requester_name = requester();
  administrator = requesterIsAdministrator();
  {
    ConfigReadGuard g("void ChangeReservationInboundTransaction::do_command()");
    if (VtConfig::this_cluster) {
      // 60 and 0 are the defaults handed to get_int; without a cluster object the members keep
      // their earlier values.
      setup_time_config = VtConfig::this_cluster->get_int("RESERVATION_SETUP_TIME", 60);
      min_advance_minutes = VtConfig::this_cluster->get_int("RESERVATION_MIN_ADVANCE_TIME", 0);
      ketra_configured = VtConfig::this_cluster->ketra_enabled();
    }
  }
  cmModel* c = cmModel::themodel;
  // The order is Cloudserverpath, serverpath, update queues, coordinator, and the release runs in
  // reverse. The queue guard lives in the inner block so that it ends before the two path locks
  // are given up.
  VT_READ_LOCK(c->Cloudserverpath, "Cloudserverpath");
  VT_READ_LOCK(c->serverpath, "serverpath");
  {
    SemaphoreGuard queues = c->lockUpdateQueues(who);
    JobStartPreemptCollection& coordinator = JobStartPreemptCollection::theInstance();
    coordinator.lock().p();
    // No fast-path interruption of a pass while the change holds the locks.
    Hard* hard = dynamic_cast<Hard*>(c->scheduler);
    // The former setting is remembered and put back, so a Hard that was not interruptible before
    // does not become so here. Another kind of scheduler is left alone.
    bool interruptible = hard && hard->interruptible();
    if (hard) hard->setInterruptible(false);
    run();
    if (hard) hard->setInterruptible(interruptible);
    coordinator.lock().v();
  }
  VT_UNLOCK(c->serverpath, "serverpath");
  VT_UNLOCK(c->Cloudserverpath, "Cloudserverpath");
}

int ChangeReservationInboundTransaction::run() {
  // The clock is read once for the whole change, so the checks compare against the same now.
  now = Clock::now();
  int code = checkRequest();
  if (code == 0) code = checkLimits();
  if (code == 0) code = prepareResourceSpaceForSelectResources();
  if (code == 0) code = selectMachines();
  if (code == 0) code = selectKetraResources();
  if (code == 0) code = changeReservation();
  cmModel* c = cmModel::themodel;
  Hard* hard = c ? dynamic_cast<Hard*>(c->scheduler) : nullptr;
  // Done after success and failure alike, before the outcome is looked at.
  if (hard) hard->clearReservationVirtualSpace();
  if (code == 0) return 0;
  // Puts the series back in place of its occurrence before the undo. With parent null the
  // destructor releases reservation, which is again the object that the look-up referenced, so
  // that reference is still given back once.
  if (parent) {
    reservation = parent;
    parent = nullptr;
  }
  undoSelection();
  dprintfx(D_ALWAYS, "RES: ChangeReservationCmd: Failed to change reservation %s: reason code = %d(%s).\n",
           reservation_id.c_str(), code, reservation_rc(code));
  answerCode(code);
  return code;
}
