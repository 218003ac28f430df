/*
 * Serves a schedd's request to create a reservation and answers with one integer, 0 or a
 * reservation result code. do_command reads the record into the transaction's fields, then runs
 * the checks, the selection of machines and the creation in turn under one set of locks; the first
 * nonzero code stops the chain. Later stages rely on what earlier ones left in the fields: the
 * step found, the user and group records, the settled expiration and the selected machines. On
 * success the answer leaves from makeReservation, before steps are bound and the reservation's
 * data is sent.
 */
#include "cm/usercmd/MakeReservationInboundTransaction.h"

#include <algorithm>
#include <ctime>
#include <string>

#include "config/VtConfig.h"
#include "config/VtCluster.h"
#include "core/Element.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/StepVars.h"
#include "model/VtMachine.h"
#include "model/RecurringSchedule.h"
#include "model/ReservationRc.h"
#include "model/ReservationRequests.h"
#include "sync/Clock.h"

#include "cm/backfill/Hard.h"
#include "cm/model/cmModel.h"
#include "cm/preempt/JobStartPreemptCollection.h"
#include "cm/queues/UserRec.h"
#include "cm/reservation/ReservationPaths.h"
#include "cm/reservation/cmReservationBinding.h"
#include "cm/reservation/cmReservation.h"
#include "cm/usercmd/FairShareRequest.h"

namespace {

constexpr const char* CHECK = "RES: MakeReservationInboundTransaction::checkRequest: ";
constexpr const char* LIMITS = "RES: MakeReservationInboundTransaction::checkLimits: ";

int64_t clock_now() { return static_cast<int64_t>(Clock::now()); }

// The text from ctime_r ends in a newline, so a message that closes with it needs none of its own.
// On failure a bare newline is returned to keep that true.
std::string ctime_text(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  char buf[64] = "";
  return ctime_r(&tt, buf) ? buf : "\n";
}

// The cluster's reservation settings (unset: 10 reservations, no minimum advance, 60
// seconds of set-up).
int32_t cluster_int(const char* key, int32_t dflt) {
  VtCluster* c = VtConfig::this_cluster;
  // dflt serves only when there is no cluster object. Otherwise the configured value is passed on
  // as it is, negative ones included, which checkLimits takes as no limit for MAX_RESERVATIONS.
  return c ? c->get_int(key) : dflt;
}

// The backfill scheduler when it is the cluster's scheduler; its kind's name otherwise.
Hard* backfill_scheduler(std::string& name) {
  if (!FairShareRequest::underBackfill(name)) return nullptr;
  cmModel* c = cmModel::themodel;
  // Null also when there is no model or its scheduler is not a Hard; do_command answers these
  // cases with the same code as a wrong scheduler kind.
  return c ? dynamic_cast<Hard*>(c->scheduler) : nullptr;
}

}  // namespace

// The clock and the admission are reached through static pointers, so both can be replaced without
// touching the transaction. The checks on the start time read the time through this one.
int64_t (*MakeReservationInboundTransaction::now)() = clock_now;
bool (*MakeReservationInboundTransaction::admit)(cmReservation*, bool, bool*) = &enqueue_reservation;

MakeReservationInboundTransaction::MakeReservationInboundTransaction(VtStream& stream, Machine* machine)
    : UserCommand(stream, machine), selection(nullptr) {}

// Runs on every outcome. The step and the reservation are released under the tag they were taken
// with, and recurrence is deleted here because the selection request only borrows its pointer. The
// negotiator is tapped after refusals too.
MakeReservationInboundTransaction::~MakeReservationInboundTransaction() {
  delete recurrence;
  if (step) step->rel_ref("MakeReservationCmd");
  if (reservation) reservation->rel_ref("MakeReservationCmd");
  if (cmModel::themodel) cmModel::themodel->tapNegotiatorThread();
}

void MakeReservationInboundTransaction::reply(int32_t value) {
  // Only the first answer is sent. A later call is ignored, so the schedd cannot read a second
  // integer.
  if (_replied) return;
  _replied = true;
  VtStream& s = inbound_stream();
  // The stream was last used to decode the request and has to be turned round before the answer is
  // written.
  s.encode();
  _status = s.route(value) && s.endofrecord(1) ? 1 : 0;
}

void MakeReservationInboundTransaction::do_command() {
  static const char* const who = "void MakeReservationInboundTransaction::do_command()";
  JobStartPreemptCollection::theInstance();
  dprintfx(D_ALWAYS, "RES: Got MakeReservationCmd from Schedd\n");

  std::string scheduler;
  Hard* hard = backfill_scheduler(scheduler);
  // Refused before the request is even read, so no field may be used on this path.
  if (!hard) {
    dprintfx(D_ALWAYS, "RES: MakeReservationCmd: %s: Advance Reservation does not support the %s scheduler.\n",
             reservation_rc(RESERVATION_NOT_BACKFILL), scheduler.c_str());
    reply(RESERVATION_NOT_BACKFILL);
    return;
  }
  if (receiveRequestfromSchedd() != 0) {
    dprintfx(D_ALWAYS, "RES: MakeReservationCmd: receiveRequestfromSchedd failed.\n");
    reply(RESERVATION_UNKNOWN_OUTCOME);
    return;
  }
  // Only the schedd that will store the reservation may ask for it.
  {
    Machine* named = Machine::find_machine(schedd_host.c_str());
    // Compares objects, not names, so the stated host must resolve to the very machine the request
    // came from. An unknown host gives null and is refused as well.
    const bool same = named != nullptr && named == _machine;
    if (named) named->rel_ref("MakeReservationCmd");
    if (!same) {
      dprintfx(D_ALWAYS, "RES: MakeReservationCmd: the request for reservation %s names schedd host %s but comes from %s.\n",
               log_escaped(reservation_id.c_str()).c_str(), log_escaped(schedd_host.c_str()).c_str(),
               _machine ? _machine->name().c_str() : "(unknown)");
      reply(RESERVATION_NO_PERMISSION);
      return;
    }
  }

  cmModel* c = cmModel::themodel;
  selection.setHard(hard);
  {
    // The locks are taken in this order and held from the first check until the steps are bound
    // and the data sent. Leaving the block releases them in reverse.
    VT_READ_GUARD(cloud, c->Cloudserverpath, "Cloudserverpath");
    VT_READ_GUARD(servers, c->serverpath, "serverpath");
    SemaphoreGuard queues = c->lockUpdateQueues(who);
    VT_WRITE_GUARD(jspc, JobStartPreemptCollection::lock(), "JobStartPreemptCollection");
    // The scheduler's setting is saved, switched off for the whole pass and put back at the end.
    // No stage returns from inside this block, so the restore is reached after a refusal as well.
    const bool interruptible = hard->interruptible();
    hard->setInterruptible(false);

    rc = checkRequest();
    if (rc == 0) rc = checkLimits();
    if (rc == 0) rc = prepareResourceSpaceForSelectResources();
    if (rc == 0) rc = selectMachines();
    if (rc == 0) rc = selectKetraResources();
    if (rc == 0) rc = makeReservation();
    // Done on every outcome, including a refusal before any space was prepared, so that no virtual
    // space is left for the next pass.
    hard->clearReservationVirtualSpace();

    if (rc != 0) {
      // A repeated request is answered 0, since the reservation it asks for exists. The nonzero
      // code from checkRequest has still done its work: it stopped the chain before a second one
      // could be made.
      if (duplicate_request) {
        rc = 0;
        dprintfx(D_ALWAYS, "RES: MakeReservationCmd: reservation %s is already created.\n", reservation_id.c_str());
      } else {
        dprintfx(D_ALWAYS, "RES: MakeReservationCmd: failed to create reservation %s: reason code = %d(%s).\n",
                 reservation_id.c_str(), rc, reservation_rc(rc));
      }
      reply(rc);
    }
    hard->setInterruptible(interruptible);
  }
}

// Copies the record into the transaction's fields, as the record itself lives only in this call.
// The values are not judged here; checkRequest does that, so the fields may hold anything until it
// has passed.
int MakeReservationInboundTransaction::receiveRequestfromSchedd() {
  VtStream& s = inbound_stream();
  s.decode();
  VtMakeReservationParms request;
  Element* record = &request;
  // The pointer is passed to the decoder by name and checked afterwards: unless it still points at
  // request, the fields read below would not be those received.
  if (!Element::route_decode(s, record) || record != &request) {
    dprintfx(D_ALWAYS, "RES: MakeReservationInboundTransaction::receiveRequestfromSchedd: Cannot receive reservation request.\n");
    return -1;
  }
  const VtMakeReservationParms* p = &request;
  dprintfx(D_RESERVATION, "%s\n", p->to_string().c_str());
  start_time = p->start_time;
  duration = p->duration;
  node_kind = p->data_type;
  number_of_nodes = p->number_of_nodes;
  number_of_kt_cnodes = p->number_of_kt_cnodes;
  copy_names(node_list, p->node_list);
  job_step = p->job_step;
  mode = p->mode;
  copy_names(users, p->user_list);
  copy_names(groups, p->group_list);
  owner = p->owner;
  vt_group = p->vt_group;
  administrator = p->is_administrator;
  schedd_host = p->schedd_host;
  submit_host = p->submit_host;
  reservation_number = p->reservation_number;
  provision_flag = p->provision_flag;
  machine_type = p->machine_type;
  if (p->recurring()) {
    expiration = p->expiration;
    recurrence = new RecurringSchedule(p->recurrence, p->start_time);
    // A recurring reservation starts at its schedule's first occurrence, not at the time sent. An
    // invalid schedule leaves start_time alone and is refused in checkRequest.
    if (recurrence->valid()) start_time = recurrence->firstStart();
  }
  // For host sched1 and number 5 the id is sched1.5.r. The duplicate check searches for exactly
  // this text.
  reservation_id = schedd_host + "." + string(reservation_number) + ".r";
  dprintfx(D_RESERVATION,
           "RES: MakeReservationCmd: MakeReservationInboundTransaction::receiveRequestfromSchedd: Received request to make "
           "reservation %s\n",
           log_escaped(reservation_id.c_str()).c_str());
  return 0;
}

int MakeReservationInboundTransaction::checkRequest() {
  // Preset so that each plain "return rc" below means invalid data; the other refusals assign
  // their own code, and only the last check sets 0.
  rc = RESERVATION_REQUEST_DATA_NOT_VALID;
  ReservationPaths* paths = reservation_paths();
  // Looked up before anything else, so a repeated request is recognised even when its start time
  // has since come too close or passed.
  if (cmReservation* existing = paths->global_reservation_path.find_r(&reservation_id)) {
    dprintfx(D_ALWAYS, "%sThe requested reservation ID is duplicate of existing reservation %s: owner=%s, start_time=%s", CHECK,
             existing->id.c_str(), log_escaped(existing->owner.c_str()).c_str(), ctime_text(existing->start_time).c_str());
    existing->rel_ref("MakeReservationCmd");
    duplicate_request = true;
    return rc;
  }
  // Only a one-time start is tested here, because a recurring one comes from the schedule, whose
  // validity is tested next.
  if ((!recurring() && start_time < 1) || duration < 1) {
    dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: start_time = %lld, duration = %lld\n", CHECK,
             static_cast<long long>(start_time), static_cast<long long>(duration));
    return rc;
  }
  // An expiration of 0 passes: it means none was asked for, and checkLimits then derives one.
  if (recurring() && (expiration < 0 || !recurrence->valid())) {
    dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: expiration = %lld\n", CHECK,
             static_cast<long long>(expiration));
    return rc;
  }
  // The cast covers both ends in one comparison: 0 to 15 pass, and -1 becomes 4294967295 and is
  // refused.
  if (static_cast<uint32_t>(mode) > 15) {
    dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: mode = %d\n", CHECK, mode);
    return rc;
  }
  if (owner.empty() || vt_group.empty() || schedd_host.empty() || submit_host.empty()) {
    dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: owner:%s vt_group:%s schedd_host:%s submit_host:%s\n", CHECK,
             log_escaped(owner.c_str()).c_str(), log_escaped(vt_group.c_str()).c_str(),
             log_escaped(schedd_host.c_str()).c_str(), log_escaped(submit_host.c_str()).c_str());
    return rc;
  }
  switch (node_kind) {
    case RESERVATION_BY_NODE:
      if (number_of_nodes < 1) {
        dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: number_of_nodes = %d\n", CHECK, number_of_nodes);
        return rc;
      }
      break;
    case RESERVATION_BY_HOSTLIST:
      if (node_list.size() == 0) {
        dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: node_list.size() = %d\n", CHECK, node_list.size());
        return rc;
      }
      if (provision_flag) {
        for (int i = 0; i < node_list.size(); ++i) {
          Machine* m = Machine::find_machine(node_list[i].c_str());
          auto* vm = dynamic_cast<VtMachine*>(m);
          // Refuses only a machine that was found and has no provision node; a name matching no
          // machine passes this loop. The value is read before the reference is released.
          const bool none = vm && vm->get_provision_node() <= 0;
          if (m) m->rel_ref("MakeReservationCmd");
          if (none) {
            dprintfx(D_ALWAYS,
                     "%sRESERVATION_REQUEST_DATA_NOT_VALID: Machines that have provision_node = NONE are not allowed when option -P is specified.\n",
                     CHECK);
            return rc;
          }
        }
      }
      break;
    case RESERVATION_BY_JOBSTEP:
      if (job_step.empty()) {
        dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: job_step.length() = %d\n", CHECK, 0);
        return rc;
      }
      {
        static const char* const who = "int MakeReservationInboundTransaction::checkRequest()";
        // The reference found here is kept in the field for the selection and the binding, and the
        // destructor gives it back.
        step = cmModel::themodel->global_steppath.find_r(&job_step);
        if (!step) return rc = RESERVATION_STEP_NOT_EXIST;
        // The verdict is collected in a variable so that the step is unlocked on one path before
        // any return.
        int32_t refused = 0;
        step->writeLock(who, __LINE__);
        const uint32_t flags = step->stepVars().flags();
        // An administrator may name anyone's step. Other requesters must own the job, and a step
        // without a job is refused to them.
        if (!administrator && !(step->job() && step->job()->owner() == owner))
          refused = RESERVATION_NO_PERMISSION;
        else if (flags & StepVars::COSCHEDULE)
          refused = RESERVATION_STEP_COSCHEDULED;
        else if (flags & StepVars::SCALE_ACROSS)
          refused = RESERVATION_STEP_SCALE_ACROSS;
        else if (step->recurringMark() && (mode & RESERVATION_BIND_SOFT))
          refused = RESERVATION_SOFT_RECURRING_STEP;
        else if (step->jobType() == 4) {
          ketra_request = true;
          dprintfx(D_RESERVATION, "%s is a ketra job step.\n", step->id().c_str());
        }
        step->unlock(who, __LINE__);
        if (refused) return rc = refused;
      }
      break;
    case RESERVATION_BY_KT_CNODE:
      if (number_of_kt_cnodes < 1) {
        dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: number_of_kt_cnodes = %d\n", CHECK,
                 number_of_kt_cnodes);
        return rc;
      }
      ketra_request = true;
      break;
    default:
      // Other node kinds are not refused here. selectMachines picks nothing for them, and the
      // request ends there with RESERVATION_NO_RESOURCES.
      break;
  }
  // No Ketra machine model exists in this central manager.
  if (ketra_request) {
    dprintfx(D_ALWAYS, "%sKetra is absent for a Ketra reservation request.\n", CHECK);
    return rc = RESERVATION_NO_RESOURCES;
  }
  const int64_t t = now();
  // Minutes are turned into seconds, so a setting of 10 gives 600. The cast comes before the
  // multiplication to keep it in 64 bits.
  const int64_t advance = static_cast<int64_t>(cluster_int("RESERVATION_MIN_ADVANCE_TIME", 0)) * 60;
  const int64_t setup = cluster_int("RESERVATION_SETUP_TIME", 60);
  // Summed in 64 bits: a sum past the 32-bit times of the records is invalid.
  if (t + advance > 2147483647 || t + advance < advance) {
    dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_MIN_ADVANCE_TIME = %lld, current_time = %lld, start_time = %lld\n",
             CHECK, static_cast<long long>(advance), static_cast<long long>(t), static_cast<long long>(start_time));
    return rc;
  }
  // The start must lie at least the minimum advance and at least the set-up time ahead, so the
  // larger of the two decides. With an advance of 0, a set-up of 60 and the clock at 1000, a start
  // at 1060 passes and 1059 is too close.
  if (start_time >= t + advance && t <= start_time - setup) return rc = 0;
  dprintfx(D_ALWAYS,
           "%sRESERVATION_TOO_CLOSE: RESERVATION_MIN_ADVANCE_TIME = %lld, RESERVATION_SETUP_TIME = %lld, current_time = %lld, start_time = %lld\n",
           CHECK, static_cast<long long>(advance), static_cast<long long>(setup), static_cast<long long>(t),
           static_cast<long long>(start_time));
  return rc = RESERVATION_TOO_CLOSE;
}

// Applies the cluster's limits, then the owner's and the group's. It also fills user_rec and
// group_rec, which initializeCM needs later, and settles the expiration that the selection works
// with, so it must run before both.
int MakeReservationInboundTransaction::checkLimits() {
  cmModel* c = cmModel::themodel;
  const int32_t max_total = cluster_int("MAX_RESERVATIONS", 10);
  // A negative limit means none. With a limit of 10, nine existing reservations let one more in
  // and ten do not; 0 refuses every request.
  if (max_total >= 0 && max_total <= cmReservation::cur_total_reservations) {
    dprintfx(D_ALWAYS, "%sRESERVATION_LIMIT_EXCEEDED: MAX_RESERVATIONS = %d, cur_total_reservations = %d\n", LIMITS,
             max_total, static_cast<int>(cmReservation::cur_total_reservations));
    return RESERVATION_LIMIT_EXCEEDED;
  }
  user_rec = c->do_get_user(owner.c_str());
  group_rec = c->do_get_group(vt_group.c_str());
  if (!user_rec || !group_rec) {
    dprintfx(D_ALWAYS, "%sthe records of user %s and group %s cannot be made.\n", LIMITS,
             log_escaped(owner.c_str()).c_str(), log_escaped(vt_group.c_str()).c_str());
    return RESERVATION_CREATE_FAILED;
  }
  UserRec* u = user_rec;
  GroupRec* g = group_rec;
  if (u->max_reservations >= 0 && u->max_reservations <= u->cur_total_reservations) {
    dprintfx(D_ALWAYS, "%sRESERVATION_USER_LIMIT_EXCEEDED: UserRec %s, max_reservations = %d, cur_total_reservations = %d\n",
             LIMITS, u->name, u->max_reservations, u->cur_total_reservations);
    return RESERVATION_USER_LIMIT_EXCEEDED;
  }
  if (g->max_reservations >= 0 && g->max_reservations <= g->cur_total_reservations) {
    dprintfx(D_ALWAYS, "%sRESERVATION_GROUP_LIMIT_EXCEEDED: GroupRec %s, max_reservations = %d, cur_total_reservations = %d\n",
             LIMITS, g->name, g->max_reservations, g->cur_total_reservations);
    return RESERVATION_GROUP_LIMIT_EXCEEDED;
  }
  // A duration equal to the limit is allowed; only a longer one is refused.
  if (u->max_reservation_duration >= 0 && u->max_reservation_duration < duration) {
    dprintfx(D_ALWAYS,
             "%sRESERVATION_TOO_LONG: The requested duration (%lld seconds) exceeds the max_reservation_duration (%d seconds) allowed for user %s\n",
             LIMITS, static_cast<long long>(duration), u->max_reservation_duration, u->name);
    return RESERVATION_TOO_LONG;
  }
  if (g->max_reservation_duration >= 0 && g->max_reservation_duration < duration) {
    dprintfx(D_ALWAYS,
             "%sRESERVATION_TOO_LONG: The requested duration (%lld seconds) exceeds the max_reservation_duration (%d seconds) allowed for group %s\n",
             LIMITS, static_cast<long long>(duration), g->max_reservation_duration, g->name);
    return RESERVATION_TOO_LONG;
  }
  if (recurring()) {
    const int64_t s = start_time;
    // The limit applies to the span from the first occurrence to the expiration, not to the time
    // from now.
    if (expiration != 0) {
      if (u->max_reservation_expiration >= 0 && u->max_reservation_expiration < expiration - s) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_EXPIRE_TOO_LONG: The requested expiration exceeds the max_reservation_expiration (%d days) allowed for user %s\n",
                 LIMITS, u->max_reservation_expiration / 86400, u->name);
        return RESERVATION_EXPIRE_TOO_LONG;
      }
      if (g->max_reservation_expiration >= 0 && g->max_reservation_expiration < expiration - s) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_EXPIRE_TOO_LONG: The requested expiration exceeds the max_reservation_expiration (%d days) allowed for group %s\n",
                 LIMITS, g->max_reservation_expiration / 86400, g->name);
        return RESERVATION_EXPIRE_TOO_LONG;
      }
    } else {
      // No expiration asked: the smaller of the owner's and the group's limits, none when
      // that one is none.
      const int64_t limit = std::min(u->max_reservation_expiration, g->max_reservation_expiration);
      // Limits of 604800 and 2592000 seconds give an end 604800 seconds after the first start. A
      // stored -1 stands for no expiration, and the loop below tests for it.
      expiration = limit < 0 ? -1 : s + limit;
    }
    const int64_t setup = cluster_int("RESERVATION_SETUP_TIME", 60);
    int64_t prev = s;
    for (int i = 0; i < 60; ++i) {
      // The search resumes 60 seconds after the last start so that it does not return the same
      // occurrence. A negative result means there are no more, and at most 60 gaps are looked at.
      const int64_t next = recurrence->nextOccurrence(prev + 60);
      if (next < 0 || (expiration != -1 && next > expiration)) break;
      // The gap between two starts has to hold the whole duration and the next set-up. For a daily
      // schedule with 60 seconds of set-up, 86400 - 60 leaves 86340: that duration passes and
      // 86341 overlaps.
      if (next - prev - setup < duration) {
        dprintfx(D_ALWAYS, "%sRESERVATION_OCCURRENCE_OVERLAP: The requested occurrence overlap with itself.\n", LIMITS);
        return RESERVATION_OCCURRENCE_OVERLAP;
      }
      prev = next;
    }
  }
  // A negative maximum in one record leaves the decision to the other, but at least one of the two
  // must set a number. When neither does, the owner has no right to make reservations.
  if (u->max_reservations < 0 && g->max_reservations < 0) {
    dprintfx(D_ALWAYS, "%sRESERVATION_NO_PERMISSION: UserRec %s, max_reservations = %d; GroupRec %s, max_reservations = %d\n",
             LIMITS, u->name, u->max_reservations, g->name, g->max_reservations);
    return RESERVATION_NO_PERMISSION;
  }
  if (provision_flag && node_kind == RESERVATION_BY_JOBSTEP) {
    dprintfx(D_ALWAYS,
             "RES: %s RESERVATION_REQUEST_DATA_NOT_VALID. The reservation with provision_flag set cannot reserve nodes by JCF or jobstep.\n",
             "int MakeReservationInboundTransaction::checkLimits()");
    return RESERVATION_REQUEST_DATA_NOT_VALID;
  }
  return 0;
}

// Hands the checked request to the selection. It has to follow checkLimits, which may have
// replaced the expiration, and the schedule pointer stays owned by the transaction.
int MakeReservationInboundTransaction::prepareResourceSpaceForSelectResources() {
  cmModel* c = cmModel::themodel;
  ReservationSelectionRequest& q = selection.request;
  q.label = "MakeReservationCmd";
  q.recurring = recurring();
  q.schedule = recurrence;
  q.start = start_time;
  q.duration = duration;
  q.setup = cluster_int("RESERVATION_SETUP_TIME", 60);
  q.expiration = expiration;
  q.changed = nullptr;
  q.res_prio = administrator ? 3 : 4;
  // A provisioning request draws its machines from the Cloud server path, others from the ordinary
  // one. do_command holds the read locks of both, so either may be walked.
  q.machine_index = provision_flag ? &c->Cloudserverpath : &c->serverpath;
  q.machine_type = machine_type;
  q.ketra = ketra_request;
  return selection.prepareResourceSpace();
}

// Fills selection.selected for the first occurrence and lets selectAlternates deal with the others
// by calling back the same kind of selection for another time span. A nonzero result refuses the
// request even if the first occurrence found its machines.
int MakeReservationInboundTransaction::selectMachines() {
  if (ketra_request) return 0;
  int result = 0;
  const ReservationSelectionRequest& q = selection.request;
  const int64_t begin = q.begin(), end = q.end();
  switch (node_kind) {
    case RESERVATION_BY_HOSTLIST:
      selection.selected = selection.selectByHostList(begin, end, node_list, result, 0);
      break;
    case RESERVATION_BY_NODE: {
      const int found = selection.gather(begin, end);
      dprintfx(D_RESERVATION,
               "RES: MakeReservationInboundTransaction::selectMachines: gatherMachinesAvailableForReservation returned %d\n",
               found);
      selection.selected = selection.selectGathered(number_of_nodes);
      const int n = number_of_nodes;
      result = selection.selectAlternates(
          [this, n](int64_t b, int64_t e, bool) { return selection.selectByCount(b, e, n); }, "MakeReservationCmd");
      break;
    }
    case RESERVATION_BY_JOBSTEP: {
      static const char* const who = "int MakeReservationInboundTransaction::selectMachines()";
      step->readLock(who, __LINE__);
      // The state is read under a short read lock that is released before the selection, which
      // locks the step again.
      const bool idle = step->isIdleLike();
      step->unlock(who, __LINE__);
      if (!idle) {
        result = RESERVATION_STEP_NOT_IDLE;
        break;
      }
      // The selection by step takes the step's lock itself.
      const int found = selection.gather(begin, end);
      dprintfx(D_RESERVATION,
               "RES: MakeReservationInboundTransaction::selectMachines: gatherMachinesAvailableForReservation returned %d\n",
               found);
      cmStep* s = step;
      selection.selected = selection.selectByStep(begin, end, s);
      result = selection.selectAlternates(
          [this, s](int64_t b, int64_t e, bool) { return selection.selectByStep(b, e, s); }, "MakeReservationCmd");
      // The failure is also written on the step, with the time it was considered, so the reason
      // stays with the step as well as in the answer.
      if (result != 0 || !selection.selected) {
        const string text("Not enough resources to make a reservation to run this step.\n");
        step->messages(text);
        step->consideredAt(static_cast<int32_t>(now()));
        dprintfx(D_NEGOTIATE, "MakeReservationInboundTransaction::selectMachines: %s", text.c_str());
      }
      break;
    }
    default:
      break;
  }
  // The opened space is removed whether or not machines were found.
  selection.removeOpenedSpace();
  // A more exact code from the selection is kept; the general one fills in only when nothing was
  // selected and no reason was given.
  if (!selection.selected && result == 0) result = RESERVATION_NO_RESOURCES;
  dprintfx(D_ALWAYS, "RES: MakeReservationCmd: selectMachines: return code = %d(%s).\n", result, reservation_rc(result));
  return result;
}

int MakeReservationInboundTransaction::selectKetraResources() {
  if (!ketra_request) return 0;
  return selection.selectKetra("MakeReservationCmd");
}

// Builds the record, offers it for admission, answers, and only then binds steps. Until admission
// succeeds the reservation is held through r alone and the field stays null.
int MakeReservationInboundTransaction::makeReservation() {
  auto* r = new cmReservation();
  r->get_ref("MakeReservationCmd");
  // A request with neither binding bit becomes firm. The change is made before the attributes are
  // set, so the stored mode carries it and bindStep reads it from there.
  if ((mode & (RESERVATION_BIND_FIRM | RESERVATION_BIND_SOFT)) == 0) mode |= RESERVATION_BIND_FIRM;
  r->setReservationAttributes(schedd_host, reservation_number, submit_host, owner, vt_group, start_time, duration, mode,
                              users, groups, cmReservation::WAITING, expiration,
                              recurring() ? recurrence->crontab() : string(""),
                              recurring() ? Reservation::RECURRING : Reservation::ONE_TIME, provision_flag,
                              0);   // the record keeps no machine type text
  r->setReservationSetupLead(selection.request.setup);
  r->reservationLastModifiedBy(owner);
  if (selection.selected)
    r->addMachines(*selection.selected);
  // Alternates of a recurring reservation: kept in the model across passes, and recorded.
  Hard* hard = selection.hard();
  // The two lists run in parallel: the hosts at position i belong to the start time at position i.
  for (int i = 0; i < selection.alt_start_times.size(); ++i) {
    const Vector<string>& hosts = *selection.alt_host_lists[i];
    ReservationResourceSelection::keepAlternate(r, selection.alt_start_times[i], hosts);
    // addAlternate takes the reservation's write lock itself.
    r->addAlternate(selection.alt_start_times[i], hosts);
  }
  // Uses the records found by checkLimits; releaseCounters in the failure branch below is its
  // counterpart.
  r->initializeCM(user_rec, group_rec);

  bool failed = false;
  admit(r, false, &failed);
  if (failed) {
    // Not admitted: nothing of it may stay behind.
    dprintfx(D_ALWAYS, "RES: MakeReservationCmd: makeReservation failed to admit reservation %s: return code = %d(%s).\n",
             r->id.c_str(), RESERVATION_CREATE_FAILED, reservation_rc(RESERVATION_CREATE_FAILED));
    // The undo calls still need r, so the reference goes last. The reservation field was not set,
    // so the destructor does not release it a second time.
    if (hard) hard->removeReservationAllocationfromResourcesAllocationList(r);
    r->releaseCounters("MakeReservationCmd");
    r->removeAllMachines();
    r->rel_ref("MakeReservationCmd");
    return RESERVATION_CREATE_FAILED;
  }
  reservation = r;   // the transaction's reference, released by the destructor
  // From here on the outcome is fixed: reply sends only once, so trouble in binding or sending
  // cannot change the 0 the schedd receives.
  reply(0);
  if (cmModel::themodel) cmModel::themodel->setTapFlag();
  if (dprintf_flag_is_set(D_RESERVATION)) {
    string text;
    r->to_string(text);
    dprintfx(D_RESERVATION, "%s\n", text.c_str());
  }
  if (node_kind == RESERVATION_BY_JOBSTEP && step) bindSteps();
  sendReservationData(r);
  return 0;
}

// Moves one step into the new reservation and queues it again. unbind_first is for a step that may
// still belong to another reservation. The caller must not hold the step's lock, which is taken
// here.
void MakeReservationInboundTransaction::bindStep(cmStep* s, bool unbind_first) {
  static const char* const who = "void MakeReservationInboundTransaction::bindStep(cmStep*, bool)";
  cmModel* c = cmModel::themodel;
  const bool firm = (reservation->mode & RESERVATION_BIND_FIRM) != 0;
  s->writeLock(who, __LINE__);
  // The step leaves its queue and user records before its reservation fields change and returns
  // after. Where it belongs depends on those fields, so changing them first would have it looked
  // for in the wrong place.
  c->dequeue_step(s);
  c->remove_from_user_records(s);
  if (unbind_first) unbind_step(s);
  // Clears a MAKERES request now that it is met, so the step no longer counts as asking for a
  // reservation.
  s->set_requestedResId(string(""));
  s->set_reservationId(reservation->id);
  // The firm bit decides: a mode with both bits set binds firmly.
  s->set_reservationBindingMethod(firm ? Step::BIND_FIRM : Step::BIND_SOFT);
  c->add_to_user(s);
  c->enqueue_step(s);
  s->unlock(who, __LINE__);
  // Sent after the unlock, so the step's lock is not held while the schedd is told.
  sendJobBindInfo(s);
}

// Chooses which steps of the named step's job join the reservation. Either the named step goes
// alone, or the whole job is gone through and the steps that asked for MAKERES or carry the
// recurring mark are bound.
void MakeReservationInboundTransaction::bindSteps() {
  static const char* const who = "void MakeReservationInboundTransaction::bindSteps()";
  cmModel* c = cmModel::themodel;
  cmReservation* r = reservation;
  const string makeres("MAKERES");
  // The named step neither asked for a new reservation nor recurs, so its siblings are left alone.
  // It may be bound elsewhere already, hence the unbind.
  if (step->requestedResId() != makeres && !step->recurringMark()) {
    dprintfx(D_RESERVATION, "RES: MakeReservationCmd: Bind step %s only to reservation %s\n", step->id().c_str(),
             r->id.c_str());
    bindStep(step, true);
    return;
  }
  Job* job = step->job();
  if (!job) return;
  SimpleVector<string> ids(0, 5);
  JobStepList::cursor_t cur = nullptr;
  // The ids are copied before any step is touched, so requeueing cannot disturb the cursor. Each
  // step is then looked up again with a reference of its own, and one that is gone is skipped.
  for (Step* s = job->getFirstStep(cur); s; s = job->getNextStep(cur)) ids.insert(s->id());
  for (int i = 0; i < ids.size(); ++i) {
    cmStep* s = c->global_steppath.find_r(&ids[i]);
    if (!s) continue;
    const bool recurring_step = s->recurringMark() != 0;
    const bool asked = s->requestedResId() == makeres;
    if (!asked && !recurring_step) {
      dprintfx(D_RESERVATION,
               "RES: MakeReservationCmd: Not binding step %s to reservation %s; requested_reservation_id is not "
               "MAKERES\n",
               s->id().c_str(), r->id.c_str());
    } else if ((s->jobType() == 4) != r->isKtReservation()) {
      // Only a step that asked for MAKERES is told why it was not bound; a recurring step of the
      // wrong type is passed over without a message.
      if (asked) {
        char text[512];
        snprintf(text, sizeof text,
                 s->jobType() == 4 ? "The requested reservation ID of this job step is %s. This Ketra step cannot be "
                                     "bound to non-KT reservation %s.\n"
                                   : "The requested reservation ID of this job step is %s. This non-KT step cannot be "
                                     "bound to Ketra reservation %s.\n",
                 "MAKERES", r->id.c_str());
        s->setMessages(string(text));
        s->consideredAt(static_cast<int32_t>(now()));
        dprintfx(D_RESERVATION, "RES: MakeReservationCmd: Step %s: %s\n", s->id().c_str(), text);
      }
    } else {
      dprintfx(D_RESERVATION, "RES: MakeReservationCmd: Bind step %s to reservation %s\n", s->id().c_str(),
               r->id.c_str());
      // A recurring step may still be bound to an earlier reservation and is unbound first; one
      // that merely asked for MAKERES is bound directly.
      bindStep(s, recurring_step);
    }
    // Reached from all three branches, so each reference taken by find_r in this loop is given
    // back.
    s->rel_ref(who);
  }
}
