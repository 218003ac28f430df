// preempt/PreemptStarterExtraPending.cpp: the starter forms of the resource tracker until
// the tracker defines them. Each definition is weak, so that the tracker's own replaces it
// at link time; this file goes once it does. None changes a count: each only says so.
#include "cm/model/cmStep.h"
#include "cm/preempt/PreemptContainers.h"
#include "cm/preempt/PreemptResourcesTracker.h"
#include "log/Printer.h"

namespace {

void not_available(const char* what, StartingCMStepContainer* container) {
  dprintfx(0x100000, "BF PR: %s of starter %s: the starter's extra resource accounting is not available.\n", what,
           container && container->step ? container->step->id().c_str() : "(null)");
}

}  // namespace

using PRT = PreemptResourcesTracker;

__attribute__((weak)) void PRT::decreaseVirtualResourcesByExtra(StartingCMStepContainer* c) {
  not_available("decrease", c);
}
__attribute__((weak)) void PRT::increaseVirtualResourcesByExtra(StartingCMStepContainer* c) {
  not_available("increase", c);
}
__attribute__((weak)) void PRT::decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* c, cmStep*) {
  not_available("decrease", c);
}
__attribute__((weak)) void PRT::increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* c, cmStep*) {
  not_available("increase", c);
}
