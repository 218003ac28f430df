// The adapter usage checks: how many tasks of a node a machine's adapters can serve, for
// the backfill scheduler (Scheduler::check_adapter_usage) and the hold-and-defer cycle
// (cm::check_adapter_usage). Both walk the machine's adapters the same way.
#include <climits>

#include "cm/dispatch/MachineAllocation.h"
#include "cm/dispatch/Scheduler.h"
#include "cm/dispatch/SchedulingReasons.h"
#include "cm/dispatch/cmDispatch.h"
#include "log/Printer.h"
#include "log/VtError.h"
#include "model/Node.h"
#include "model/VtAdapter.h"
#include "model/VtAdapter_Allocation.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"

namespace {

// Selects the log lines and how errors are gathered. The walk and its result are the same for
// both.
enum class Caller { BACKFILL, CYCLE };

// The adapter walk: each adapter of the machine, in list order, takes on the requirements
// it can serve until every one is satisfied; the answer is the least task count of the
// adapters that took any on, 0 when some requirement stays unserved.
int adapter_walk(cmStep* step, Node* node, cmMachine* machine, VtAdapter_AllocationTable& table,
                 VtAdapter::_can_service_when when, int mpl, Caller caller) {
  const char* m = machine->name().c_str();
  ContextList<AdapterReq>& reqs = step->adapterReqs();
  // With no requirements this is 0: every adapter is skipped and the answer is INT_MAX, meaning
  // that the adapters set no limit.
  const int needed = reqs.count();
  // Allocations are had for every adapter first, so a missing one looks at none. Each
  // starts this check with nothing taken on.
  SimpleVector<VtAdapter_Allocation*> allocations(0, 2);
  for (int i = 0; i < machine->adapterCount(); ++i) {
    VtAdapter_Allocation* a = VtAdapter_Allocation::createAdapterAllocation(machine->adapter(i), table);
    if (!a) {
      dprintfx(D_ALWAYS, "Internal Error -- no adapter allocation for adapter %d of machine %s\n", i, m);
      return 0;
    }
    // Drops what an earlier check left in the table, which would otherwise be counted again in
    // satisfied.
    a->clearSatisfiedReqs();
    allocations.insert(a);
  }
  // The marks sit on the step's own requirements, which are shared by the checks of all machines,
  // so they are reset before each walk.
  ContextList<AdapterReq>::cursor_t cur = nullptr;
  while (AdapterReq* req = reqs.list().next(cur))
    if (req) req->_satisfied = 0;
  int satisfied = 0;
  // Example: two requirements, one taken by an adapter good for 4 tasks and the other by one good
  // for 2, give the answer 2, since each task needs both.
  int least = INT_MAX;
  VtError* errors = nullptr;   // the cycle explains every error, the backfill pass the last
  for (int i = 0; i < allocations.size(); ++i) {
    VtAdapter_Allocation* a = allocations[i];
    // Everything is already served, so the remaining adapters take on nothing and cannot lower the
    // answer.
    if (satisfied >= needed) {
      a->clearSatisfiedReqs();
      continue;
    }
    // Must come before canService, which is handed this allocation and decides on the requirements
    // set in it.
    a->setRequirements(&reqs);
    if (caller == Caller::BACKFILL)
      dprintfx(D_NEGOTIATE, "calling canService for step %s on  adapter %s  with mpl %d  \n", step->id().c_str(),
               a->adapter()->adapterName().c_str(), mpl);
    VtError* error = nullptr;
    int k = a->adapter()->canService(*node, *a, when, error);
    // The walk owns the errors it receives. The cycle appends each to the first, while the
    // backfill pass deletes the previous one and keeps the latest.
    if (error) {
      if (caller == Caller::CYCLE && errors) {
        errors->append(error);
      } else {
        delete errors;
        errors = error;
      }
    }
    // An adapter that can serve no task is left out of both figures, so it does not pull the
    // minimum to 0 while others can still meet the requirements.
    if (k > 0) {
      satisfied += a->satisfiedReqs();
      if (k < least) least = k;
    }
  }
  if (satisfied >= needed) {
    if (caller == Caller::BACKFILL)
      dprintfx(D_NEGOTIATE, "%s: adapters on machine %s can service adapter requirements for step in mpl %d.\n",
               step->id().c_str(), m, mpl);
    // Errors from adapters that refused are dropped unexplained, because the others were enough.
    delete errors;
    return least;
  }
  if (caller == Caller::BACKFILL) {
    SchedulingReasons::record(nullptr, "Machine %s cannot be used: cannot meet the adapter requirement.\n", m);
    dprintfx(D_NEGOTIATE, "%s: adapters on machine %s cannot service adapter requirements for step in mpl %d.\n",
             step->id().c_str(), m, mpl);
  } else {
    dprintfx(D_NEGOTIATE, "%s: adapters on machine %s cannot service adapter requirements for step.\n",
             step->id().c_str(), m);
    SchedulingReasons::record(nullptr, "Machine %s cannot be used: cannot meet the adapter requirement.\n", m);
  }
  // Explained only on failure, when some requirement found no adapter.
  if (errors) errors->explain(0);
  delete errors;
  return 0;
}

}  // namespace

// Entry for the backfill side. It returns the number of tasks the adapters allow, and a result
// below 1 is recorded as a reason against the machine. step must be valid even on the error path,
// which logs its id.
int Scheduler::check_adapter_usage(cmStep* step, Node* node, cmMachine* machine, VtAdapter_AllocationTable& adapters,
                                   VtAdapter::_can_service_when when, int) {
  dprintfx(D_SCHED_TRACE, "check_adapter_usage: Entered\n");
  if (!machine || !node) {
    dprintfx(D_ALWAYS, "check_adapter_usage: Internal Error -- no machine allocation for step %s\n",
             step->id().c_str());
    return 0;
  }
  dprintfx(D_NEGOTIATE, " checking adapters on machine %s to service step %s for mpl %d \n",
           machine->name().c_str(), step->id().c_str(), 0);
  // Such a step skips the walk, so the adapter allocations are left as they were and INT_MAX
  // reports no limit.
  if (step->_preempted_windows) {
    dprintfx(D_SCHED_TRACE, "check_adapter_usage: Exiting(%d)\n", __LINE__);
    return INT_MAX;
  }
  // An idle step, or a question about any time but NOW, goes through the adapter walk.
  int result = (step->state() == Step::IDLE || when != VtAdapter::NOW)
                   ? check_au_for_nonstarted_job(step, node, machine, adapters, when, 0)
                   : check_au_for_started_job(step, node, machine, adapters, when, 0);
  if (result < 1) {
    SchedulingReasons::record(nullptr, "Machine %s cannot be used: cannot meet the adapter requirement.\n",
                              machine->name().c_str());
    dprintfx(D_NEGOTIATE, "adapter on machine %s cannot service step %s for mpl %d \n", machine->name().c_str(),
             step->id().c_str(), 0);
    dprintfx(D_NEGOTIATE, "check_adapter_usage FAILS \n");
  } else {
    dprintfx(D_NEGOTIATE, " adapter on machine %s can service step %s for mpl %d \n", machine->name().c_str(),
             step->id().c_str(), 0);
    dprintfx(D_NEGOTIATE, "check_adapter_usage PASSES \n");
  }
  dprintfx(D_SCHED_TRACE, "check_adapter_usage: Exiting(%d)\n", __LINE__);
  return result;
}

// mpl reaches the log lines of the walk and has no influence on the count.
int Scheduler::check_au_for_nonstarted_job(cmStep* step, Node* node, cmMachine* machine,
                                           VtAdapter_AllocationTable& adapters, VtAdapter::_can_service_when when,
                                           int mpl) {
  return adapter_walk(step, node, machine, adapters, when, mpl, Caller::BACKFILL);
}

// Entry for the hold-and-defer cycle. Unlike the backfill entry it looks at neither the preempted
// windows nor the step's state, and goes straight to the walk.
int cmDispatch::check_adapter_usage(cmStep* step, Node* node, cmMachine* machine, VtAdapter_AllocationTable& adapters,
                            VtAdapter::_can_service_when when, int) {
  if (!machine || !node) {
    dprintfx(D_ALWAYS, "cm::check_adapter_usage: Internal Error -- no machine allocation for step %s\n",
             step->id().c_str());
    return 0;
  }
  return adapter_walk(step, node, machine, adapters, when, 0, Caller::CYCLE);
}

// Unpacks the allocation for the overload above, which also handles an allocation without a
// machine. The walk writes into the allocation's own table, so the adapters chosen stay recorded
// there for the caller.
int cmDispatch::check_adapter_usage(cmStep* step, Node* node, Machine_Allocation* allocation,
                            VtAdapter::_can_service_when when, int flag) {
  if (!allocation) {
    dprintfx(D_ALWAYS, "cm::check_adapter_usage: Internal Error -- no machine allocation for step %s\n",
             step->id().c_str());
    return 0;
  }
  return check_adapter_usage(step, node, allocation->machine, allocation->adapter_allocations, when, flag);
}
