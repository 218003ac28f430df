/*
 * Carries a move job request from decoding to the order that is queued for a schedd. do_command
 * filters the request in stages, and after the reply it runs process_step_list under the
 * update-queues lock to mark the steps. The order is built and queued only after that lock is
 * dropped. Once steps are marked, a path that fails to hand over the order has to call putBack.
 * The selected vector ties the stages together: the job scan fills it, the marking and the order
 * use it, and the destructor releases its references.
 */
#include "cm/usercmd/MoveJobInboundTransaction.h"

#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "log/Printer.h"
#include "log/VtError.h"
#include "model/CmdParms.h"
#include "model/StepVars.h"
#include "model/VtMCluster.h"
#include "sync/SemaphoreConfig.h"

#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/multicluster/MoveJob.h"
#include "cm/model/cmStep.h"

namespace {

const char* const who_list = "int MoveJobInboundTransaction::process_step_list(Vector<cmStep*>*, VtMoveJobParms*)";

// Returns a std::string by value, so c_str() on the result lasts only to the end of the logging
// statement that uses it; don't keep that pointer.
std::string esc(const string& s) { return log_escaped(s.c_str()); }

// Why the job cannot go to cluster; empty when it can be asked to.
std::string move_unavailable(const string& cluster) {
  // Held until return, so both cluster lookups and the comparison see one configuration.
  ConfigReadGuard g("std::string move_unavailable(const string&)");
  if (!VtConfig::this_cluster || !VtConfig::this_cluster->multicluster())
    return "no multicluster installation is configured";
  VtMCluster* own = VtConfig::this_cluster->getMCluster();
  VtMCluster* target = VtConfig::this_cluster->getRemoteCluster(cluster);
  std::string why;
  if (!target)
    why = "no multicluster stanza names that cluster";
  else if (target == own)
    why = "it is this cluster";
  // Each lookup's reference is released separately, even when target and own are the same object.
  // An early return added above would skip these releases.
  if (target) target->rel_ref("VtMCluster* VtMCluster::getRemoteCluster(const string&)");
  if (own) own->rel_ref("VtCluster::getMCluster");
  return why;
}

}  // namespace

MoveJobInboundTransaction::~MoveJobInboundTransaction() {
  release_refs(&selected);
  // Runs however the command ended, refusals included.
  if (cmModel::themodel) cmModel::themodel->tapNegotiatorThread();
}

int MoveJobInboundTransaction::check_step(cmStep*) {
  step_found = 1;
  return 1;
}

bool MoveJobInboundTransaction::scaleAcrossMain() const {
  return cmModel::themodel && cmModel::themodel->isScaleAcrossMain();
}

void MoveJobInboundTransaction::do_command() {
  dprintfx(D_ALWAYS, "Got MoveJob command\n");
  dprintfx(D_USER_REQUEST_ARRIVAL, "@@@ MoveJob\n");
  VtMoveJobParms record;
  if (!decode_request(record, "MoveJob")) return;
  if (!initialize_for_usercommand("MoveJob", record.user_name)) {
    dprintfx(D_ALWAYS, "Error found processing MoveJob command\n");
    return;
  }
  // Has to come before scan_cmdjoblist, which takes the job to look for from this list.
  job_list.insert(record.job);
  if (!requesterIsAdministrator()) {
    dprintfx(D_ALWAYS, "Vantrel administrator must issue MoveJob command\n");
    answer(NOT_ADMINISTRATOR);
    return;
  }
  scan_cmdjoblist(&selected);
  if (selected.size() == 0) {
    dprintfx(D_ALWAYS, "Job %s does not exist.\n", esc(record.job).c_str());
    answer(NO_JOB);
    return;
  }
  // Checked after the job lookup, so a missing job sent to an unknown cluster gets NO_JOB (-2),
  // not NOT_AVAILABLE (-3).
  const std::string why = move_unavailable(record.cluster);
  if (!why.empty()) {
    dprintfx(D_ALWAYS, "Job %s of user %s is not moved to cluster %s: %s.\n", esc(record.job).c_str(),
             esc(requester()).c_str(), esc(record.cluster).c_str(), why.c_str());
    answer(NOT_AVAILABLE);
    return;
  }
  // The 0 means only that the request was accepted. Later failures go to the log, since the single
  // answer is spent.
  answer(0);
  dprintfx(D_ALWAYS, "User %s requested to move job %s to cluster %s\n", esc(requester()).c_str(),
           esc(record.job).c_str(), esc(record.cluster).c_str());
  cmModel* c = cmModel::themodel;
  int32_t rc = 0;
  cmMachine* schedd = nullptr;
  {
    SemaphoreGuard q = c->lockUpdateQueues("MoveCommand::do_command");
    rc = process_step_list(&selected, &record);
    // Index 0 is valid because an empty selection returned earlier.
    if (rc == 0) schedd = selected[0]->_schedd_machine;
  }
  if (rc != 0) return;
  if (!schedd) {
    // Not reached for a step the intake took: every one names its schedd.
    dprintfx(D_ALWAYS, "Job %s names no schedd; its steps are put back.\n", esc(record.job).c_str());
    // The steps already carry BEING_MOVED; if it stayed set, the next request for this job would
    // end in NOT_IDLE.
    MoveJobOutboundTransaction::putBack(selected, "MoveCommand::do_command");
    return;
  }
  // A separate heap object, because record is local to this call. It carries the proven requester,
  // not the user name from the record.
  VtMoveJobParms* parms = new VtMoveJobParms();
  parms->job = record.job;
  parms->cluster = record.cluster;
  parms->user_name = requester().c_str();
  MoveJobOutboundTransaction* order = new MoveJobOutboundTransaction(parms, schedd, selected);
  order->set_route_settings(3, 2);
  if (!schedd->queueSchedd(order)) {
    dprintfx(D_ALWAYS, "Job %s: the move order cannot be queued to the schedd on %s; its steps are put back.\n",
             esc(record.job).c_str(), schedd->name().c_str());
    MoveJobOutboundTransaction::putBack(selected, "MoveCommand::do_command");
  }
  // Also reached after a failed queueing.
  if (c->negotiator_tap.load()) {
    dprintfx(D_ALWAYS, "Tapping the negotiator thread.\n");
    c->tapNegotiatorThread();
  }
}

int32_t MoveJobInboundTransaction::process_step_list(Vector<cmStep*>* steps, VtMoveJobParms* record) {
  last_refusal = "";
  const string job = record ? record->job : string();
  // This pass changes no step. With steps idle, running, idle, it returns NOT_IDLE (-32) at i = 1
  // and the first step is still unmarked. An empty list passes and yields 0.
  for (int i = 0; i < steps->size(); ++i) {
    cmStep* step = (*steps)[i];
    int32_t code = 0;
    VtError* text = nullptr;
    // Read once, so the test and the message report the same state.
    const int state = step->state();
    // The order of the tests picks the code: a running interactive step yields REFUSED (-1), not
    // NOT_IDLE.
    if (step->isInteractive()) {
      text = new VtError(VtError::ERROR, 55, 4, "%s: 2512-385 Cannot move job %s because interactive jobs cannot be moved.\n",
                         "vtmovejob", job.c_str());
      code = REFUSED;
    } else if (state != Step::IDLE && state != Step::HOLD && state != Step::NOT_QUEUED) {
      text = new VtError(VtError::ERROR, 55, 2,
                         "%s: 2512-383 Cannot move job %s because step %s is not in an idle state, current state is %s.\n",
                         "vtmovejob", job.c_str(), step->id().c_str(), Step::stateName(state));
      code = NOT_IDLE;
    } else if (step->flag_is_set(BEING_MOVED)) {
      text = new VtError(VtError::ERROR, 55, 7,
                         "%s: 2512-388 Cannot move job %s because the job is already in the process of being moved.\n",
                         "vtmovejob", job.c_str());
      code = NOT_IDLE;
    } else if ((step->stepVars().flags() & StepVars::SCALE_ACROSS) && scaleAcrossMain()) {
      text = new VtError(VtError::ERROR, 55, 8,
                         "%s: 2512-390 Cannot move job %s because it is a scale_across job on the main cluster.\n",
                         "vtmovejob", job.c_str());
      code = REFUSED;
    }
    if (code != 0) {
      // Taken before the delete, because the log line below still needs the message.
      last_refusal = text->text().c_str();
      delete text;
      // No requester of another cluster is answered here: requests are not forwarded
      // between clusters, so the refusal goes to the log.
      dprintfx(D_ALWAYS, "%s", last_refusal.c_str());
      return code;
    }
  }
  cmModel* c = cmModel::themodel;
  for (int i = 0; i < steps->size(); ++i) {
    cmStep* step = (*steps)[i];
    step->writeLock(who_list, __LINE__);
    // The step leaves its queues before the flag changes and returns afterwards, so it is never
    // queued while its flag word is being altered.
    if (c) c->dequeue_step(step);
    step->set_flag(BEING_MOVED);
    if (c) c->enqueue_step(step);
    step->unlock(who_list, __LINE__);
  }
  if (c) c->setTapFlag();
  return 0;
}
