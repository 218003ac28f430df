// Assignment of a machine to a step, the start of a step that holds the machines it needs,
// and the predicted load that re-sorts the server path after a dispatch.
#include <cstdio>
#include <ctime>

#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "cm/dispatch/MachineAllocation.h"
#include "cm/dispatch/Scheduler.h"
#include "cm/dispatch/cmDispatch.h"
#include "log/Printer.h"
#include "log/VtAssert.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "model/VtAdapter.h"
#include "model/VtClusterResources.h"
#include "cm/model/ScaleAcrossStepData.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/queues/AuxClassRec.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/QueueCheck.h"
#include "cm/queues/RunClassRec.h"
#include "cm/orders/JobStartCommand.h"

namespace {


// Callers rely on this not returning: assign_step, for one, dereferences the class record right
// after the check that ends here. A format with fewer than three conversions leaves the spare
// arguments unused, and a message longer than 511 characters is cut.
[[noreturn]] void fatal_step(const char* format, const char* a, const char* b = "", const char* c = "") {
  char msg[512];
  snprintf(msg, sizeof msg, format, a, b, c);
  VT_FATAL(msg);
}

// A null cursor starts the walk at the head of the list, so the answer is null for a step without
// nodes; assign_step treats that as fatal.
Node* first_node(cmStep* step) {
  UiList<Node>::cursor_t cur = nullptr;
  return step->nodes().list().next(cur);
}

bool scale_across(cmStep* step) { return (step->stepVars().flags() & StepVars::SCALE_ACROSS) != 0; }

// A time as the start order's log lines show it.
string time_text(int32_t t) {
  time_t tt = t;
  struct tm tmv;
  char buf[64];
  // When strftime returns 0 the contents of buf are undefined, so that case and a failed
  // conversion both answer the fixed text.
  if (!localtime_r(&tt, &tmv) || strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tmv) == 0) return string("UNKNOWN");
  return string(buf);
}

// Hands over every machine the step has collected so far, in order of assignment. The second bound
// keeps the read inside the slot array.
void append_assigned(cmStep* step, Vector<cmMachine*>* dispatched) {
  for (int32_t i = 0; i < step->_machines_assigned && i < step->_run_machine_slots; ++i)
    dispatched->insert(step->_run_machines[i]);
}

// What each usable adapter of the machine serves of the step's adapter requirements, as
// the adapter check recorded it in the allocation.
void log_adapter_allocations(Machine_Allocation* allocation, cmStep* step, int32_t tasks) {
  cmMachine* m = allocation->machine;
  for (int i = 0; i < m->adapterCount(); ++i) {
    VtAdapter* adapter = m->adapter(i);
    if (!adapter || !adapter->readyForStep()) continue;
    const SimpleVector<AdapterReq*>& taken = allocation->getAdapterAllocation(*adapter)->taken();
    for (int r = 0; r < taken.size(); ++r)
      dprintfx(D_NEGOTIATE,
               "Step %s has adapter req't; adding adapter, Not Shared %d, US %d, protocol %s, tasks %d\n",
               step->id().c_str(), taken[r]->_exclusive, taken[r]->_mode, taken[r]->_protocol.c_str(), tasks);
  }
}

// Narrows a limit by clamping instead of wrapping: 3000000000 becomes 2147483647. A limit of -1
// passes through unchanged, which start_step needs because it tests for -1 to skip the end time.
int32_t limit_seconds(int64_t limit) {
  if (limit > INT32_MAX) return INT32_MAX;
  if (limit < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(limit);
}

}  // namespace

// The machine is recorded in the step and the counters are raised first; only then do the node's
// minimum and maximum instances decide the answer. With min 2 and max 4, machine 1 puts the step
// in assigned_queue (0), machine 2 moves it to the minimum queue and reports both machines (0),
// machine 3 is reported alone (0), and machine 4 takes the step out of the minimum queue and
// answers 1.
int cmDispatch::assign_step(Machine_Allocation* allocation, cmStep* step, Vector<cmMachine*>* dispatched) {
  static const char* const fn = "int cm::assign_step(Machine_Allocation*, cmStep*, Vector<cmMachine*>*)";
  if (!allocation) VT_FATAL("mach_alloc!=__null");
  cmMachine* m = allocation->machine;
  const char* sid = step->id().c_str();
  Node* node = first_node(step);
  if (!node || !step->_run_machines || step->_machines_assigned >= step->_run_machine_slots)
    fatal_step("Step %s has no room for machine %s.", sid, m->name().c_str());

  node->addMachine(m, 1);
  m->set_flag(cmMachine::ASSIGNED_THIS_PASS);
  // The count before the increment is the free slot's index, so the raise must come after this
  // store; n is then the number of machines held, this one included.
  step->_run_machines[step->_machines_assigned] = m;
  if (step->_machines_assigned == 0) step->_first_machine = m;
  int32_t n = ++step->_machines_assigned;
  dprintfx(D_NEGOTIATE, "Machine %s assigned to step %s as processor %d.\n", m->name().c_str(), sid, n);

  if (!isScaleAcrossMain()) {
    ClassRec* cls = step->_class_rec;
    RunClassRec* rec = cls ? static_cast<RunClassRec*>(m->runclasspath.find(cls->name)) : nullptr;
    if (!rec)
      fatal_step("Server run class record not found for class %s on machine %s, for step %s", cls ? cls->name : "",
                 m->name().c_str(), sid);
    // Counted as cmStep::decrement_count gives it back when the machines are released.
    int32_t tasks = cmStep::tasksOnMachine(node, node->usageOn(m));
    // A step with 4 tasks here raises the class record by 4, one of the two machine task counters
    // by 4, and the machine's running steps by 1. Data staging tasks count in the class record but
    // not in the machine's tasks_running.
    rec->tasks_running.increaseReal(tasks);
    if (step->isDataStaging())
      m->dstg_tasks_run.increaseReal(tasks);
    else
      m->tasks_running.increaseReal(tasks);
    m->steps_running.increaseReal(1);
    if (step->adapterReqCount() > 0) log_adapter_allocations(allocation, step, tasks);
  }

  // With an external scheduler the assignment ends here: no resources are taken through
  // useResources, neither queue is touched, and dispatched is not used, so it may be null.
  if (external_scheduler) return 1;
  if (!dispatched) {
    dprintfx(D_ALWAYS, "Start command in progress when internal scheduler enabled.\n");
    return 1;
  }

  if (!isScaleAcrossMain()) {
    VtClusterResources::useResources(node, 1, m, static_cast<int>(Clock::now()), step->id());
    dprintfx(D_CONS, "CONS %s: called useResources on machine %s for step %s (STATE: %s) mpl: %d.\n", fn,
             m->name().c_str(), sid, step->stateName(step->state()), step->_mpl_id);
  }

  if (scale_across(step)) {
    dprintfx(D_NEGOTIATE, "SA: %s, scale across step won't be in assignedqueue.\n", fn);
    return 1;
  }

  int32_t min = node->minInstances();
  int32_t max = node->maxInstances();
  // A step that needs a single machine never enters either waiting queue, so there is nothing to
  // dequeue.
  if (max == 1) {
    dispatched->insert(m);
    return 1;
  }
  // Tested before the minimum so that min == max lands here. With both at 3, the first two
  // machines were not reported, and the third takes the step out of assigned_queue and reports all
  // three.
  if (n == max) {
    if (min == max) {
      if (!assigned_queue.dequeue(step)) fatal_step("Step %s not in assigned servers queue.", sid);
      append_assigned(step, dispatched);
    } else {
      if (!dequeue_minimum(step)) fatal_step("Step %s not in minimum servers queue.", sid);
      // The earlier machines were reported when the minimum was reached or as they came after it;
      // adding them again would raise their predicted load twice.
      dispatched->insert(m);
    }
    return 1;
  }
  if (n == min) {
    // With min 1 this is the step's first machine, so it was never put in assigned_queue and the
    // dequeue is skipped.
    if (min != 1 && !assigned_queue.dequeue(step)) fatal_step("Step %s not in assigned servers queue.", sid);
    if (!enqueue_minimum(step)) fatal_step("Step %s already in minimum servers queue.", sid);
    append_assigned(step, dispatched);
    return 0;
  }
  if (n == 1) {
    if (!assigned_queue.enqueue(step))
      dprintfx(D_ALWAYS, "ERROR %s %d: Step %s already in assigned servers queue.\n", __FILE__, __LINE__, sid);
    return 0;
  }
  // A machine between the first and the minimum is not reported yet; append_assigned reports it
  // with the others once the minimum is reached.
  if (n > min) dispatched->insert(m);
  return 0;
}

void cmDispatch::start_step(cmStep* step) {
  static const char* const fn = "void cm::start_step(cmStep*)";
  const char* sid = step->id().c_str();
  // Read once, so that the listings before and after the start are printed as a pair or not at
  // all.
  bool dump = Printer::enabled(D_QUEUE_COUNTS);
  if (dump) {
    dprintfx(D_QUEUE_COUNTS, "Starting step %s\n", sid);
    dprintfx(D_QUEUE_COUNTS, "Queues before starting step\n");
    show_queues(step);
  }
  // The step is taken out before its state, dispatch time, end times and start count change, and
  // is enqueued again once they are set.
  dequeue_step(step);
  if (step->state() != Step::PENDING) step->changeState(Step::PENDING);

  // With a last dispatch time of 1000, a clock of 1000 or 999 gives 1001, so the time grows with
  // each run even if the clock steps back.
  int32_t now = static_cast<int32_t>(Clock::now());
  // The dispatch time names the run to the schedd and the startds: a run that follows the
  // step's last one within the same second takes the next second.
  if (now <= step->_last_dispatch_time) now = step->_last_dispatch_time + 1;
  // A scale-across step on a local cluster runs under the dispatch time the main cluster
  // ordered its start with (the local time while none is known); the main cluster's own
  // start sets it elsewhere.
  if (!scale_across(step)) {
    step->dispatched(now);
  } else if (scaleAcrossLocal()) {
    // Zero stands for no known time, both when the step has no scale-across data and when the data
    // holds none. The lock is held just long enough to copy the value.
    int32_t requested = 0;
    if (step->hasScaleAcrossData()) {
      vt_lock_read(fn, step->_scale_across_lock, "_scale_across_lock");
      requested = step->getScaleAcross().dispatch_time;
      vt_unlock(fn, step->_scale_across_lock, "_scale_across_lock");
    }
    dprintfx(D_NEGOTIATE, "SA: start_and_end_time is \"%s\".\n", time_text(now).c_str());
    dprintfx(D_NEGOTIATE, "SA: requested time is \"%s\".\n", requested > 0 ? time_text(requested).c_str() : "UNKNOWN");
    step->dispatched(requested > 0 ? requested : now);
  }
  dprintfx(D_NEGOTIATE, "step %s dispatch time is %d\n", sid, step->dispatchTime());
  step->_soft_limit_exceeded = 0;

  int32_t hard = limit_seconds(step->stepVars().wallClockHard());
  dprintfx(D_NEGOTIATE, "Step %s hard limit is %d\n", sid, hard);
  if (hard != -1) {
    int32_t end = cmStep::clampedEnd(now, hard);
    step->_expected_end_time = step->_start_end_time = end;
    dprintfx(D_NEGOTIATE, "step %s end time is %d\n", sid, end);
  }
  int32_t soft = limit_seconds(step->stepVars().wallClockSoft());
  int32_t soft_now = static_cast<int32_t>(Clock::now());
  dprintfx(D_NEGOTIATE, "Step %s soft limit is %d\n", sid, soft);
  if (soft != -1) {
    step->_soft_limit_end_time = cmStep::clampedEnd(soft_now, soft);
    dprintfx(D_NEGOTIATE, "step %s soft limit end time is %d\n", sid, step->_soft_limit_end_time);
  }

  if (!scheduler || scheduler->kind() != Scheduler::BACKFILL) step->started_by_negotiator = 1;
  ++step->start_count;

  if (scheduler) scheduler->manage_wallclockqueue(step);
  enqueue_step(step);
  if (dump) {
    dprintfx(D_QUEUE_COUNTS, "Queues after starting step\n");
    show_queues(step);
  }

  // The step's machine list, which the start order carries, is the machines of this
  // assignment alone: a machine of an earlier order (rejected, refused) would be ordered again.
  Step::machine_list_t& ordered = step->machineList();
  while (ordered.count() > 0) ordered.remove(ordered.list().head->element->object);
  ContextList<Node>::cursor_t nc = nullptr;
  while (Node* node = step->nodes().list().next(nc)) {
    Node::machine_list_t::cursor_t uc = nullptr;
    while (auto* a = node->machines().list().next(uc)) {
      // A machine that serves several nodes of the step is added once: the search runs over the
      // list built so far.
      Step::machine_list_t::cursor_t sc = nullptr;
      if (!step->machineList().find(*a->object, sc)) step->addMachine(a->object);
    }
  }
  step->updateOldestVTVersion();

  int code = JobStartCommand::CODE;
  if (scale_across(step))
    code = isScaleAcrossMain() ? JobStartCommand::SCALE_ACROSS_MAIN_CODE : JobStartCommand::SCALE_ACROSS_CODE;
  JobStartCommand* start = new JobStartCommand(code, step);
  // By now the step is Pending and back in the queues, so a failed order has to be undone through
  // return_pending_to_idle.
  if (!step->queueToSchedd(start)) {
    dprintfx(D_ALWAYS, "%s: the job start order of step %s could not be queued to its schedd.\n", fn, sid);
    return_pending_to_idle(step, string("The job start could not be queued to the schedd.\n"));
  }
}

// Each machine leaves the server path before its load changes and is inserted again afterwards,
// which puts it at the place its new load gives it. counts runs parallel to machines, index by
// index.
void cmDispatch::adjust_loadavg_machs(Vector<cmMachine*>* machines, Vector<int>* counts) {
  static const char* const fn = "void cm::adjust_loadavg_machs(Vector<cmMachine*>*, Vector<int>*)";
  for (int i = 0; i < machines->size(); ++i) {
    cmMachine* m = (*machines)[i];
    m->get_ref(fn);
    m->writeLock(fn);
    if (!m->flag_is_set(cmMachine::ON_SERVERPATH) || !serverpath.do_dequeue(m))
      fatal_step("Machine %s not found in server list.", m->name().c_str());
    // ON_SERVERPATH mirrors membership in the path, so it is cleared after the dequeue and set
    // again only after a successful enqueue.
    m->clear_flag(cmMachine::ON_SERVERPATH);
    m->adjust_loadavg(counts ? (*counts)[i] : 1);
    // A machine with this flag stays off the path, with ON_SERVERPATH clear, and the request is
    // used up here.
    if (m->flag_is_set(cmMachine::SERVERPATH_CHANGE)) {
      m->clear_flag(cmMachine::SERVERPATH_CHANGE);
    } else {
      if (!serverpath.do_enqueue(m)) fatal_step("Machine %s already on server list.", m->name().c_str());
      m->set_flag(cmMachine::ON_SERVERPATH);
    }
    // The lock is released before the reference, so the reference still holds the machine during
    // the unlock.
    m->unlock(fn);
    m->rel_ref(fn);
  }
}

void cmDispatch::adjust_loadavg(cmStep* step) {
  Vector<cmMachine*> machines(0, 5);
  Vector<int> counts(0, 5);
  ContextList<Node>::cursor_t nc = nullptr;
  while (Node* node = step->nodes().list().next(nc)) {
    Node::machine_list_t::cursor_t uc = nullptr;
    while (auto* a = node->machines().list().next(uc)) {
      cmMachine* m = dynamic_cast<cmMachine*>(a->object);
      // Skipping before both inserts keeps the two vectors aligned.
      if (!m) continue;
      machines.insert(m);
      // Tasks per instance times instances on the machine: 4 initiators and a machine count of 2
      // give 8. A machine used by two nodes is entered twice, once with each node's count.
      counts.insert(node->initiatorCount(0) * (a->attribute ? a->attribute->machineCount() : 1));
    }
  }
  adjust_loadavg_machs(&machines, &counts);
}
