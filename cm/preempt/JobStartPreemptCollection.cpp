#include "preempt/JobStartPreemptCollection.h"

#include "log/Printer.h"
#include "model/cmMachine.h"
#include "model/cmStep.h"
#include "status/ResumeJobOutboundTransaction.h"

JobStartPreemptCollection& JobStartPreemptCollection::theInstance() {
  // Made on first use and never freed: timer and listener threads may still take its lock
  // while the process ends.
  static JobStartPreemptCollection* const instance = new JobStartPreemptCollection();
  return *instance;
}

int JobStartPreemptCollection::dispatchStartSingleCMStepTransaction(cmStep* step) {
  if (!step) return 0;
  if (step->state() != Step::PREEMPTED) {
    dprintfx(D_ALWAYS, "Step %s: the start order of the preemption coordinator is not available; the step is not started.\n",
             step->id().c_str());
    return 0;
  }
  cmMachine* schedd = step->_schedd_machine;
  if (!schedd) {
    dprintfx(D_ALWAYS, "Resume order for step %s not sent: the step has no schedd machine\n", step->id().c_str());
    return 0;
  }
  // The queue takes the order over; a refused one has been released.
  if (!schedd->queueSchedd(new ResumeJobOutboundTransaction(step->id(), schedd->name()))) {
    dprintfx(D_ALWAYS, "Resume order for step %s could not be queued to schedd on %s\n", step->id().c_str(),
             schedd->name().c_str());
    return 0;
  }
  dprintfx(D_ALWAYS, "Resume order for step %s queued to schedd on %s\n", step->id().c_str(), schedd->name().c_str());
  return 1;
}
