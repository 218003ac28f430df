// The modify type CLUSTER_OPTION (16): switches an idle-like step between ordinary
// scheduling ("none") and scale-across scheduling ("scale_across"). A step becomes a
// scale-across step only when the configuration, its class and every feature of the step
// and its job allow it; it stops being one except where the main cluster schedules it.
#include "cm/usercmd/ModifyJobInboundTransaction.h"

#include <strings.h>

#include <memory>
#include <vector>

#include "core/string.h"
#include "log/Printer.h"
#include "model/AdapterReq.h"
#include "model/CmdParms.h"
#include "model/Job.h"
#include "model/StepVars.h"

#include "cm/model/ScaleAcrossStepData.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/queues/ClassRec.h"

namespace {


string catalog_feature(const char* feature) {
  string text;
  return dprintfToBuf(text, D_ALWAYS, 2, 226,
                      "%1$s: 2512-092 Scale-across scheduling is not supported on jobs when \"%2$s\" is specified.\n",
                      dprintf_command(), feature);
}

// Whether this central manager takes part in scale-across scheduling: the configuration
// sets SCALE_ACROSS_SCHEDULING and the cluster has its scale-across role, which comes with
// the multi-cluster records.
bool scale_across_configured() {
  cmModel* c = cmModel::themodel;
  return c && c->scale_across_scheduling && c->isScaleAcrossMain();
}

}  // namespace

string ModifyJobInboundTransaction::scale_across_refusal(cmStep* step, bool configured) {
  string text;
  if (!configured)
    return dprintfToBuf(text, D_ALWAYS, 2, 230,
                        "%1$s: 2512-098 The current configuration does not support scale-across scheduling.\n",
                        dprintf_command());
  const StepVars& v = step->stepVars();
  if (!step->_class_rec || !step->_class_rec->allow_scale_across)
    return dprintfToBuf(text, D_ALWAYS, 2, 229,
                        "%1$s: 2512-097 Class %2$s does not allow jobs that require scale-across scheduling.\n",
                        dprintf_command(), log_escaped(v.step_class().c_str()).c_str());
  if (step->jobType() == KETRA_JOB)
    return dprintfToBuf(text, D_ALWAYS, 2, 225,
                        "%1$s: 2512-091 Scale-across scheduling is not supported on jobs that require Ketra "
                        "resources.\n",
                        dprintf_command());
  if (step->taskGeometry().length() > 0) return catalog_feature("task_geometry");
  if (v.flags() & StepVars::RESTART_SAME_NODES) return catalog_feature("restart_on_same_nodes=yes");
  ContextList<AdapterReq>::cursor_t ac = nullptr;
  if (AdapterReq* a = step->adapterReqs().list().next(ac)) {
    if (a->_mode == 1 || strcasecmp(a->_name.c_str(), "sn_all") == 0 || strcasecmp(a->_name.c_str(), "sn_single") == 0)
      return dprintfToBuf(text, D_ALWAYS, 2, 228,
                          "%1$s: 2512-094 Scale-across scheduling is not supported on the mode or type specified in "
                          "the network statement.\n",
                          dprintf_command());
  }
  if (v.checkpoint() == StepVars::CKPT_YES) return catalog_feature("checkpoint=yes");
  if (v.flags() & StepVars::RESTART_FROM_CKPT) return catalog_feature("restart_from_ckpt=yes");
  if (step->isDataStaging())
    return dprintfToBuf(text, D_ALWAYS, 2, 231,
                        "%1$s: 2512-106 Data staging keywords cannot be used in scale-across jobs.\n",
                        dprintf_command());
  if (step->job() && step->job()->stepCount() > 1)
    return dprintfToBuf(text, D_ALWAYS, 2, 227,
                        "%1$s: 2512-093 Scale-across scheduling is not supported on multistep jobs.\n",
                        dprintf_command());
  return string();
}

ModifyOutcome ModifyJobInboundTransaction::modify_cluster_option(cmStep* step) {
  string value;
  if (!value_string(0, value)) return check_values();
  const std::string shown = log_escaped(value.c_str());
  dprintfx(D_USERCMD_FLOW, "Modify CLUSTER_OPTION to be %s\n", shown.c_str());
  StepVars& v = step->stepVars();
  if (strcasecmp(value.c_str(), v.cluster_option().c_str()) == 0) {
    dprintfx(D_USERCMD_FLOW, "Do nothing, because the specified cluster option is the same with current setting.\n");
    return ModifyOutcome::accepted(false);
  }

  string refusal;
  const bool to_scale_across = strcasecmp(value.c_str(), "scale_across") == 0;
  if (to_scale_across) {
    refusal = scale_across_refusal(step, scale_across_configured());
  } else if (strcasecmp(value.c_str(), "none") == 0) {
    bool from_main = false;
    if (Job* job = step->job()) {
      JobStepList::cursor_t cur = nullptr;
      if (Step* first = job->getFirstStep(cur)) from_main = (first->stepVars().flags() & SCALE_ACROSS_DISTRIBUTED) != 0;
    }
    cmModel* c = cmModel::themodel;
    if ((v.flags() & StepVars::SCALE_ACROSS) && ((c && c->isScaleAcrossMain()) || from_main))
      dprintfToBuf(refusal, D_ALWAYS, 38, 41,
                   "%1$s: 2512-988 The cluster_option cannot be modified for a scale-across job step when the "
                   "scheduling cluster for the job step is the main cluster.\n",
                   dprintf_command());
  } else {
    dprintfToBuf(refusal, D_ALWAYS, 2, 202, "%1$s: 2512-577 %2$s is not a valid value for the keyword %3$s.\n",
                 dprintf_command(), shown.c_str(), "CLUSTER_OPTION");
  }
  if (refusal.length() > 0) {
    dprintfx(D_ALWAYS, "Cannot change %s of step %s \n", "CLUSTER_OPTION", step->id().c_str());
    dprintfx(D_ALWAYS, "%s", refusal.c_str());
    return ModifyOutcome::refused(BAD_CLUSTER_OPTION, refusal);
  }

  v.set_cluster_option(value);
  v.set_flags(to_scale_across ? v.flags() | StepVars::SCALE_ACROSS : v.flags() & ~StepVars::SCALE_ACROSS);
  // A scale-across step has its scale-across data before any pass looks at it.
  step->initializeScaleAcrossStepData();
  // On the main cluster the pass distributes the job to the clusters its cluster
  // information names; one made here names none, which asks for every local cluster.
  cmJob* job = static_cast<cmJob*>(step->job());
  if (to_scale_across && job && !job->cluster_info && scale_across_configured()) {
    dprintfx(D_SCALE_ACROSS,
             "SA: Job %s does not have cluster info, it is modified to be a scale-across job on the main cluster, "
             "create a ClusterInfo object for it.\n",
             job->id().c_str());
    job->cluster_info = std::make_unique<std::vector<string>>();
  }
  return ModifyOutcome::accepted();
}
