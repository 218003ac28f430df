/*
 * Places or releases holds on the steps a request names. do_command decodes the record and fills
 * the lists, and perform checks the request as a whole, answers it and works through the selected
 * steps. check_step judges a single step and process_step changes it under the update queue lock.
 * Distributed copies are only collected in forwarded during that pass and dealt with once the lock
 * is gone.
 */
#include "cm/usercmd/HoldCommand.h"

#include "log/Printer.h"
#include "model/CmdParms.h"
#include "model/Step.h"

#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/ScaleAcrossArrival.h"
#include "model/StepVars.h"
#include "net/PeerIdentity.h"
#include "cm/orders/JobFlagsCommand.h"
#include "cm/queues/QueueCheck.h"

namespace {

// A step with any one of these three flags counts as system held.
constexpr uint32_t SYSTEM_HOLD_BITS = cmStep::MODIFY_HOLD | cmStep::SYSTEM_HOLD | cmStep::HOLD;

// These states do not prevent a hold; check_step only logs that it takes effect later.
bool dispatched_or_running(int state) {
  return state == Step::PENDING || state == Step::STARTING || state == Step::RUNNING ||
         state == Step::VACATE_PENDING;
}

}  // namespace

HoldCommand::HoldCommand(VtStream& stream, Machine* machine) : UserCommand(stream, machine) {}

HoldCommand::~HoldCommand() {
  if (cmModel::themodel) cmModel::themodel->tapNegotiatorThread();
}

void HoldCommand::perform() {
  if (command_type < USER_HOLD || command_type > RELEASE_ORIGIN) {
    dprintfx(D_ALWAYS, "Unknown hold command type\n");
    return;
  }
  // Origin 2 skips the owner test: only a daemon of a configured machine may claim it.
  if (request_origin == DAEMON_ORIGIN && !requesterIsDaemon()) {
    dprintfx(D_ALWAYS, "Hold request of %s claims origin 2, which only a daemon may; acted on as origin 0.\n",
             log_escaped(requester().c_str()).c_str());
    // The request is lowered, not refused: it goes on with the owner test in check_step, and a
    // RELEASE_ORIGIN then clears no flag.
    request_origin = 0;
  }
  if (command_type == SYSTEM_HOLD && !requesterIsAdministrator()) {
    dprintfx(D_ALWAYS, "User %s cannot place steps in system hold\n", log_escaped(requester().c_str()).c_str());
    answer(-1);
    return;
  }
  // Sent before the steps are selected, so 0 means that the request was taken, not that a step
  // changed. Refusals of single steps go to the log only.
  answer(0);
  Vector<cmStep*> steps(0, 5);
  if (!select_steps(&steps)) {
    dprintfx(D_ALWAYS, "Unknown hold command type\n");
    return;
  }
  cmModel* c = cmModel::themodel;
  if (!c) {
    // The selected steps hold references, which this early exit has to give back itself.
    release_refs(&steps);
    return;
  }
  {
    SemaphoreGuard queues = c->lockUpdateQueues("HoldCommand::do_command");
    check_for_coschedule_steps(&steps);
    process_step_list(&steps);
  }
  // The forwarded holds wait for their command with no lock held.
  const PeerIdentity* p = peer();
  // Without a peer identity the uid is -1 cast to uid_t, which is no valid user ID.
  ScaleAcrossArrival::Requester who{requester().c_str(), p ? p->uid() : static_cast<uid_t>(-1)};
  for (cmStep* s : forwarded) {
    ScaleAcrossArrival::process_scale_across_step(s, "vthold", who);
    s->rel_ref("HoldCommand::forwarded");
  }
  forwarded.clear();
}

// Returns 1 if the step is to be processed and 0 to pass it over. The host filter comes before
// step_found is set, so a step on an unlisted host does not count as found, while one refused for
// lack of permission does.
int HoldCommand::check_step(cmStep* step) {
  static const char* const who = "virtual int HoldCommand::check_step(cmStep*)";
  if (host_filter && !host_listed(step)) return 0;
  step_found = 1;
  if (request_origin != DAEMON_ORIGIN && !check_permission(step)) {
    dprintfx(D_ALWAYS, "User %s cannot hold or release step %s\n", log_escaped(requester().c_str()).c_str(),
             step->id().c_str());
    return 0;
  }
  // Locked only after the early returns; from here the result travels in ok to the single unlock
  // at the end.
  step->readLock(who, __LINE__);
  int ok = 1;
  const uint32_t f = step->flag_word();
  const bool user_held = (f & cmStep::USER_HOLD) != 0;
  const bool system_held = (f & SYSTEM_HOLD_BITS) != 0;
  if (completed_or_removed(step->state())) {
    dprintfx(D_ALWAYS, "Step %s is completed or removed\n", step->id().c_str());
    ok = 0;
  } else if (command_type == RELEASE || command_type == RELEASE_ORIGIN) {
    if (!user_held && !system_held) {
      dprintfx(D_ALWAYS, "Step %s not on hold\n", step->id().c_str());
      ok = 0;
    }
    // Without a user hold only an administrator may release. An owner may release a step under
    // both holds, and process_step then clears just the user hold.
    if (!user_held && !requesterIsAdministrator()) {
      dprintfx(D_ALWAYS, "User %s cannot release step %s from system hold\n",
               log_escaped(requester().c_str()).c_str(), step->id().c_str());
      ok = 0;
    }
  } else {
    if (dispatched_or_running(step->state()))
      dprintfx(D_ALWAYS, "Step %s will be held when next idle\n", step->id().c_str());
    // Only a repeat of the same kind is refused; a user hold on a system-held step passes. A
    // repeated user hold would overwrite _user_hold_time and lose the time already held.
    if (command_type == SYSTEM_HOLD && system_held) {
      dprintfx(D_ALWAYS, "Step %s already on system hold\n", step->id().c_str());
      ok = 0;
    } else if (command_type == USER_HOLD && user_held) {
      dprintfx(D_ALWAYS, "Step %s already on user hold\n", step->id().c_str());
      ok = 0;
    }
  }
  step->unlock(who, __LINE__);
  return ok;
}

void HoldCommand::process_step(cmStep* step) {
  static const char* const who = "virtual void HoldCommand::process_step(cmStep*)";
  cmModel* c = cmModel::themodel;
  if (step->stepVars().flags() & ScaleAcrossArrival::DISTRIBUTED_COPY) {
    // The main cluster controls the step; its vthold is a user hold, so only that is sent.
    if (command_type != USER_HOLD) {
      dprintfx(D_ALWAYS, "SA: Step %s is a distributed scale-across step; hold type %d is not forwarded to the main "
                         "cluster and the step is left as it is.\n", step->id().c_str(), command_type);
      return;
    }
    // The list needs its own reference because the step is used after the pass over the queues;
    // perform drops it after forwarding.
    step->get_ref("HoldCommand::forwarded");
    forwarded.push_back(step);
    return;
  }
  step->writeLock(who, __LINE__);
  const bool show = Printer::enabled(D_QUEUE_COUNTS);
  if (show) {
    dprintfx(D_QUEUE_COUNTS, "Holding step %s\n\nQueues before hold\n", step->id().c_str());
    c->show_queues(step);
  }
  // Taken out before its flags and priority change and put back by enqueue_step below, so the
  // queues take it in with the new values.
  c->dequeue_step(step);
  const int32_t now = static_cast<int32_t>(c->now());
  bool recompute = false;
  switch (command_type) {
    case USER_HOLD:
      step->set_flag(cmStep::USER_HOLD);
      step->_user_hold_time = now;
      break;
    case SYSTEM_HOLD:
      step->set_flag(cmStep::SYSTEM_HOLD);
      step->_system_hold_time = now;
      break;
    case RELEASE:
      // For an administrator the system hold goes first. A step with USER_HOLD and SYSTEM_HOLD set
      // keeps its user hold after one release and needs a second to be free.
      if (requesterIsAdministrator() && (step->flag_word() & SYSTEM_HOLD_BITS)) {
        step->clear_flag(cmStep::SYSTEM_HOLD | cmStep::HOLD);
        step->_system_hold_time = 0;
      } else {
        step->clear_flag(cmStep::USER_HOLD);
        // Held from 1000 to 1600, the step gains 600 seconds. A time of 0 means no recorded start,
        // and a clock that went back adds nothing.
        if (step->_user_hold_time > 0 && now > step->_user_hold_time)
          step->_user_hold_accumulated += now - step->_user_hold_time;
        step->_user_hold_time = 0;
        recompute = true;
      }
      break;
    case RELEASE_ORIGIN:
      if (request_origin == DAEMON_ORIGIN) step->clear_flag(cmStep::HOLD);
      break;
  }
  if ((command_type == RELEASE || command_type == RELEASE_ORIGIN) && !step->flag_is_set(cmStep::HOLD_FLAGS) &&
      step->state() == Step::IDLE) {
    // Back to the queues as a new arrival: counted against its user, group and class.
    c->remove_from_user_records(step);
    // Set only where a user hold was released, the one branch that can change the accumulated hold
    // time. The new priority is in place before the step is counted again.
    if (recompute) {
      const int32_t p = step->calculate_sysprio();
      if (p != step->newSysprio()) {
        step->set_newSysprio(p);
        step->takeNewSysprio();
        dprintfx(D_USERCMD_FLOW, "Changed sysprio of step %s to %d\n", step->id().c_str(), p);
      }
    }
    c->add_to_user(step);
  }
  c->enqueue_step(step);
  c->setTapFlag();
  if (show) {
    dprintfx(D_QUEUE_COUNTS, "\nQueues after hold\n");
    c->show_queues(step);
    dprintfx(D_QUEUE_COUNTS, "\n");
  }
  step->queueToSchedd(new JobFlagsCommand(step));
  step->unlock(who, __LINE__);
}

void HoldCommand::do_command() {
  dprintfx(D_USERCMD_FLOW, "Got Hold command\n");
  dprintfx(D_USER_REQUEST_ARRIVAL, "@@@ Hold\n");
  VtHoldParms parms;
  if (!decode_request(parms, "Hold")) return;
  if (!initialize_for_usercommand("Hold", parms.user_name)) {
    dprintfx(D_ALWAYS, "Error found processing Hold command\n");
    return;
  }
  command_type = parms.hold_type;
  request_origin = parms.origin;
  // If one list cannot be copied, the request ends before any step is touched.
  if (!copy_names(user_list, parms.users) || !copy_names(host_list, parms.hosts) ||
      !copy_names(step_list, parms.steps) || !copy_names(job_list, parms.jobs))
    return;
  perform();
}
