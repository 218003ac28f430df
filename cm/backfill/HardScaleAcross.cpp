// The backfill scheduler's entry for a scale-across step and the exchange the main cluster
// holds with its local clusters for one step.
#include <functional>

#include "cm/backfill/Hard.h"
#include "cm/model/ScaleAcrossStepData.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/MetaData.h"
#include "cm/multicluster/MetaTransaction.h"
#include "log/Printer.h"
#include "model/VtMCluster.h"
#include "sync/Semaphore.h"

// The main role is tested first, so a cluster reporting both roles acts as main. Without a model
// or either role the step is only logged.
void Hard::schedule_scale_across_step(cmStep* step) {
  cmModel* model = cmModel::themodel;
  if (model && model->isScaleAcrossMain()) {
    dprintfx(D_NEGOTIATE, "SA: This cluster is the MAIN cluster.\n");
    schedule_scale_across_step_main(step);
    return;
  }
  if (model && model->scaleAcrossLocal()) {
    dprintfx(D_NEGOTIATE, "SA: This cluster is a LOCAL cluster.\n");
    schedule_scale_across_step_local(step);
    return;
  }
  dprintfx(D_ALWAYS, "SA: Skip scale-across step %s. Scale-Across environment is not configured.\n",
           step->id().c_str());
}

void Hard::sendScaleAcrossOrder(cmStep* step, MetaOrderForScheduling* order, VtMCluster* cluster) {
  static const char* const who = "Hard::sendScaleAcrossOrder";
  ScaleAcrossStepData& sa = step->getScaleAcross();
  vt_lock_write(who, step->_scale_across_lock, "_scale_across_lock");
  // SENT is set before the transaction is queued; set afterwards, it could overwrite the state of
  // a cluster whose answer had already arrived.
  sa.schedulingStates().state(cluster, SENT);
  vt_unlock(who, step->_scale_across_lock, "_scale_across_lock");
  auto* tx = new MetaOutboundTransaction();
  tx->get_ref(who);
  tx->append(order);
  tx->queueCM(cluster);
  tx->rel_ref(who);
}

void Hard::collectScaleAcrossAnswers(cmStep* step, const std::function<void(Context*)>& handle) {
  static const char* const who = "Hard::collectScaleAcrossAnswers";
  ScaleAcrossStepData& sa = step->getScaleAcross();
  ScaleAcrossClusterStates& states = sa.schedulingStates();
  for (;;) {
    // The reference that comes with a popped answer is given back once handle returns, so a
    // handler that keeps the answer needs its own.
    if (Context* m = sa.popMetaData(states)) {
      handle(m);
      m->rel_ref(who);
      continue;
    }
    if (!states.isPending()) {
      // An answer can be queued between the empty pop above and the isPending check, so the queue
      // is tried once more before the exchange counts as complete.
      Context* last = sa.popMetaData(states);
      if (!last) {
        dprintfx(D_SCALE_ACROSS, "SA: everything arrived for %s\n", states.name().c_str());
        return;
      }
      handle(last);
      last->rel_ref(who);
      continue;
    }
    states.wait();
    // A wake-up with the timer still running goes round again; once it has ended, the states are
    // marked timed out without another pop.
    if (!states.timerRunning()) {
      dprintfx(D_SCALE_ACROSS, "SA: timeout waiting on %s\n", states.name().c_str());
      states.timeout();
      return;
    }
  }
}
