// The dispatching core's base: its construction and the scheduler object it installs.
#include "cm/dispatch/cmDispatch.h"

#include "config/VtCluster.h"

cmDispatch* cmDispatch::thedispatch = nullptr;

cmDispatch::cmDispatch() { thedispatch = this; }

cmDispatch::~cmDispatch() {
  if (thedispatch == this) thedispatch = nullptr;
}

void cmDispatch::installScheduler(int scheduler_type) {
  if (scheduler) return;
  external_scheduler = scheduler_type == VtCluster::API ? 1 : 0;
  scheduler = Scheduler::create(scheduler_type);
}
