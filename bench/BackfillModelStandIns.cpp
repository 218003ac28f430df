// Stand-ins of the pieces the backfill model calls and does not own, over the benchmark's
// pool of slots (BackfillModelStandIns.h): the resource tracker's counters, the step search and the
// assignment, and the pass's fast-path mark. The scheduler object, its start classes, the
// reservations and data staging are the program's own.
#include "bench/BackfillModelStandIns.h"

#include "cm/backfill/DstgSchedHelper.h"
#include "cm/backfill/Hard.h"
#include "cm/dispatch/MachineAllocation.h"
#include "cm/model/VirtualSpaces.h"
#include "cm/model/cmStep.h"
#include "cm/preempt/PreemptResourcesTracker.h"

namespace model_test {

World& world() {
  static World w;
  return w;
}

void resetWorld(int free_slots) {
  World& w = world();
  w.slots = ResourceAmount<int>(AVAILABLE);
  w.slots.setReal(free_slots, virtual_spaces()->count() - 1);
  w.need.clear();
  w.tries = 0;
  w.assigned.clear();
  w.unassigned.clear();
  w.methods.clear();
  w.fast_path = false;
}

}  // namespace model_test

using model_test::world;

namespace {

int needOf(cmStep* s) {
  auto it = world().need.find(s);
  return it == world().need.end() ? 0 : it->second;
}

PreemptResourcesTracker::TopDogCounters* g_counters = nullptr;

void copySpace(ResourceAmount<int>& r, void* k) { r.resetVirtual(*static_cast<int*>(k)); }

}  // namespace

// ---- the resource tracker ----

void PreemptResourcesTracker::lockMachinesOf(cmStep*, MachineTable*, bool) {}
void PreemptResourcesTracker::unlockMachinesOf(cmStep*) {}

void PreemptResourcesTracker::decreaseVirtualResourcesBy(cmStep* step, _backfill_preempt_method method, bool) {
  world().methods.push_back(method);
  world().slots.decreaseVirtual(needOf(step));
}
void PreemptResourcesTracker::increaseVirtualResourcesBy(cmStep* step, _backfill_preempt_method method, bool) {
  world().methods.push_back(method);
  world().slots.increaseVirtual(needOf(step));
}
void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(cmStep* step, _backfill_preempt_method method) {
  decreaseVirtualResourcesBy(step, method, false);
}
void PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(cmStep* step, _backfill_preempt_method method) {
  increaseVirtualResourcesBy(step, method, false);
}
void PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(const int& k) {
  world().slots.resetVirtual(k);
  int space = k;
  if (g_counters) g_counters->eachAllocated(copySpace, &space);
}
void PreemptResourcesTracker::setTopDogCounters(TopDogCounters* counters) { g_counters = counters; }
PreemptResourcesTracker::TopDogCounters* PreemptResourcesTracker::topDogCounters() { return g_counters; }

// ---- the step search, the assignment and the pass ----

bool Hard::countRunningStep(cmStep*) { return false; }
bool Hard::fastPathInterruptPending() const { return world().fast_path; }

// The step fits when its need is free in every space of the current range.
Accumulator* Hard::schedule_step(cmStep* step, int) {
  ++world().tries;
  if (!world().slots.testVirtual(needOf(step), 0)) return nullptr;
  Accumulator* a = new Accumulator(1);
  a->get_ref("schedule_step");
  return a;
}
void Hard::virtual_assign_step(cmStep* step, Accumulator*) { world().assigned.push_back(step->id().c_str()); }
void Hard::virtual_unassign_single_step(cmStep* step) { world().unassigned.push_back(step->id().c_str()); }
// The pass and the coordinator's start hooks are not part of the model's tests.
void Hard::backfillPass() {}
void Hard::virtual_unassign_step(cmStep* step) { virtual_unassign_single_step(step); }
bool Hard::verify_assigned_resources(cmStep*) { return true; }
int Hard::completeUsageDataForJobStart(cmStep*) { return 0; }
void Hard::addStartedStep(cmStep*, int32_t) {}
void Hard::takeRealResources(cmStep*, bool) {}
void Hard::addStartingStep(cmStep*) {}
bool Hard::removeStartingConsumer(cmStep*) { return false; }
