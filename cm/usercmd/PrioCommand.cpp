/*
 * Serves a request to set or shift the user priority of named steps. do_command reads and checks
 * the request and fills the lists, then perform gathers the steps that check_step lets through,
 * answers, and changes them under the "Update Queues" lock. check_step also leaves the marks from
 * which the answer is made, so both scans must be over before answer is called.
 */
#include "cm/usercmd/PrioCommand.h"

#include "log/Printer.h"
#include "model/CmdParms.h"
#include "model/Step.h"
#include "model/StepVars.h"

#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/orders/JobPrioCommand.h"
#include "cm/queues/QueueCheck.h"

PrioCommand::PrioCommand(VtStream& stream, Machine* machine) : UserCommand(stream, machine) {}

PrioCommand::~PrioCommand() {
  if (cmModel::themodel) cmModel::themodel->tapNegotiatorThread();
}

// The sum is made in 64 bits, so a huge relative value cannot wrap before it is clamped. From 50,
// a relative -70 gives -20 and so 0, and a relative 60 gives 110 and so 100.
int32_t PrioCommand::calc_new_prio(int32_t old) const {
  int64_t p = command_type == RELATIVE ? static_cast<int64_t>(old) + command_value : command_value;
  if (p < 0) p = 0;
  if (p > 100) p = 100;
  return static_cast<int32_t>(p);
}

void PrioCommand::perform() {
  Vector<cmStep*> steps(0, 5);
  if (job_list.size() > 0) scan_cmdjoblist(&steps);
  if (step_list.size() > 0) scan_cmdsteplist(&steps);
  // Refused when no step was examined, or any examined step failed the owner test; the
  // permitted steps change either way.
  answer(examined && !owner_refused ? 0 : -1);
  cmModel* c = cmModel::themodel;
  if (!c) {
    release_refs(&steps);
    return;
  }
  // Taken after the answer, so the requester does not wait for the queues; the answer therefore
  // tells nothing of process_step.
  SemaphoreGuard queues = c->lockUpdateQueues("PrioCommand::do_command");
  process_step_list(&steps);
}

int PrioCommand::check_step(cmStep* step) {
  step_found = 1;
  // Set before either test: a completed step counts as examined and does not by itself turn the
  // answer to -1.
  examined = 1;
  if (!check_permission(step)) {
    owner_refused = 1;
    dprintfx(D_ALWAYS, "User %s cannot change priority of step %s\n", log_escaped(requester().c_str()).c_str(),
             step->id().c_str());
    return 0;
  }
  if (completed_or_removed(step->state())) {
    dprintfx(D_ALWAYS, "Step %s is completed or removed\n", step->id().c_str());
    return 0;
  }
  return 1;
}

void PrioCommand::process_step(cmStep* step) {
  static const char* const who = "virtual void PrioCommand::process_step(cmStep*)";
  cmModel* c = cmModel::themodel;
  step->writeLock(who, __LINE__);
  const bool show = Printer::enabled(D_QUEUE_COUNTS);
  if (show) {
    dprintfx(D_QUEUE_COUNTS, "Changing prioity of step %s\n\nQueues before changing priority\n", step->id().c_str());
    c->show_queues(step);
  }
  // The step leaves the queues and the user's records under its old priority and returns under the
  // new one, so neither holds it while the value changes.
  c->dequeue_step(step);
  c->remove_from_user_records(step);
  const int32_t prio = calc_new_prio(step->stepVars().user_priority());
  step->stepVars().set_user_priority(prio);
  c->add_to_user(step);
  c->enqueue_step(step);
  c->setTapFlag();
  if (show) {
    dprintfx(D_QUEUE_COUNTS, "\nQueues after changing priority\n");
    c->show_queues(step);
    dprintfx(D_QUEUE_COUNTS, "\n");
  }
  step->queueToSchedd(new JobPrioCommand(step));
  step->unlock(who, __LINE__);
  dprintfx(D_USERCMD_FLOW, "Changed priority of step %s to %d\n", step->id().c_str(), prio);
}

void PrioCommand::do_command() {
  dprintfx(D_USERCMD_FLOW, "Got Prio command\n");
  dprintfx(D_USER_REQUEST_ARRIVAL, "@@@ Prio\n");
  VtPrioParms parms;
  if (!decode_request(parms, "Prio")) return;
  if (!initialize_for_usercommand("Prio", parms.user_name)) {
    dprintfx(D_ALWAYS, "Error found processing Prio command\n");
    return;
  }
  // calc_new_prio takes whatever is not RELATIVE as absolute, so other types must stop here.
  if (parms.prio_type != ABSOLUTE && parms.prio_type != RELATIVE) {
    dprintfx(D_ALWAYS, "Unknown priority command type\n");
    return;
  }
  command_type = parms.prio_type;
  command_value = parms.prio_value;
  if (!copy_names(step_list, parms.steps) || !copy_names(job_list, parms.jobs)) return;
  perform();
}
