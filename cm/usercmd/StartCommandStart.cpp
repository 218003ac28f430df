// The last stage of the external start: the step's nodes bound to the checked machines and
// the step started there, or a preempted step taken back onto its own machines and its
// schedd ordered to resume it.
#include <cstdio>

#include "log/Printer.h"
#include "log/VtAssert.h"
#include "model/Node.h"
#include "model/VtAdapter.h"
#include "model/VtNetworkUsage.h"

#include "cm/dispatch/MachineAllocation.h"
#include "cm/dispatch/Scheduler.h"
#include "cm/dispatch/cmDispatch.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/orders/ResumeJobOutboundTransaction.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/RunClassRec.h"
#include "cm/usercmd/StartCommand.h"

namespace {

constexpr uint64_t D_LOCK_TRACE = 0x20;
constexpr uint64_t D_BF_TRACE = 0x100000;
constexpr uint64_t D_BIND_TRACE = 0x2;
const char* const who_start = "int StartCommand::start_step_ext2(cmStep*, Vector<cmMachine*>*, Vector<VtNetworkUsage*>&)";
const char* const who_reassign = "int StartCommand::reassign_step(cmStep*)";
const char* const who_decrement = "void StartCommand::decrement_preempted_initiators(cmStep*)";

void lock_machine(cmMachine* m, const char* who) {
  dprintfx(D_LOCK_TRACE, "%s: Requesting lock for machine %s.\n", who, m->name().c_str());
  m->writeLock(who);
  dprintfx(D_LOCK_TRACE, "%s: Acquired lock for machine %s.\n", who, m->name().c_str());
}

void unlock_machine(cmMachine* m, const char* who) {
  m->unlock(who);
  dprintfx(D_LOCK_TRACE, "%s: Released lock for machine %s.\n", who, m->name().c_str());
}

RunClassRec* run_class(cmMachine* m, cmStep* step) {
  ClassRec* cls = step->_class_rec;
  RunClassRec* rc = cls ? static_cast<RunClassRec*>(m->runclasspath.find(cls->name)) : nullptr;
  if (!rc) {
    char msg[512];
    snprintf(msg, sizeof msg, "Server run class record not found for step %s", step->id().c_str());
    VT_FATAL(msg);
  }
  return rc;
}

// Tasks per machine of a node, at least one, so that the walk over the machine list moves on.
int32_t tasks_per_machine(Node* node) {
  const int32_t n = node->initiatorCount(0);
  return n > 0 ? n : 1;
}

// The machine list, one entry per task, against the step's nodes as the binding walks it:
// every node gets at least its minimum of machines (one at least), none twice, and every
// entry is used.
bool list_fits_nodes(cmStep* step, const Vector<cmMachine*>& machines) {
  int64_t p = 0;
  ContextList<Node>::cursor_t nc = nullptr;
  while (Node* node = step->nodes().list().next(nc)) {
    const int32_t n = tasks_per_machine(node);
    int32_t bound = 0;
    for (int32_t j = 0; j < node->maxInstances() && p < machines.size(); ++j, p += n) {
      // A machine takes a node's tasks in one group of entries, not two.
      for (int64_t q = p - static_cast<int64_t>(bound) * n; q < p; q += n)
        if (machines[static_cast<int>(q)] == machines[static_cast<int>(p)]) return false;
      ++bound;
    }
    const int32_t least = node->minInstances() > 1 ? node->minInstances() : 1;
    if (bound < least) return false;
  }
  return p >= machines.size();
}

}  // namespace

int StartCommand::start_step_ext2(cmStep* step, Vector<cmMachine*>* machines, Vector<VtNetworkUsage*>& usages) {
  static const char* const who = who_start;
  const char* sid = step->id().c_str();
  dprintfx(D_USERCMD_FLOW, "%s: %s\n", "StartCommand::start_step_ext2", sid);
  dprintfx(D_USERCMD_FLOW, "network usage size is %d\n", usages.size());
  for (int i = 0; i < machines->size(); ++i)
    dprintfx(D_USERCMD_FLOW, "mach_list[%d] = %s\n", i, (*machines)[i]->name().c_str());

  if (step->state() == Step::PREEMPTED) {
    const string preemptor = step->_preemptor_id;
    if (int r = reassign_step(step)) return r;
    if (!step->queueToSchedd(new ResumeJobOutboundTransaction(step->id(), step->_schedd_machine
                                                                              ? step->_schedd_machine->name()
                                                                              : string("")))) {
      // Not sent: the step goes back to where it was, preempted on its machines.
      dprintfx(D_ALWAYS, "The resume order of step %s could not be queued to its schedd; the step stays preempted.\n",
               sid);
      cmDispatch* c = cmDispatch::thedispatch;
      c->dequeue_step(step);
      step->preempt_used_resources();
      step->_preemptor_id = preemptor;
      cmModel::make_state(step, Step::PREEMPTED);
      c->enqueue_step(step);
      return NO_MACHINE;
    }
    return OK;
  }

  // A step without nodes has nothing to start: it is not answered as started.
  if (step->nodeCount() == 0 || !list_fits_nodes(step, *machines)) {
    dprintfx(D_ALWAYS, "Start command: %d machine entries do not fit the %d nodes of step %s.\n", machines->size(),
             step->nodeCount(), sid);
    return BAD_TASK_COUNT;
  }

  uint64_t network_id = 0;
  if (int r = verifyNetworkUsage(step, machines, usages, network_id)) return r;
  if (usages.size() == 0) {
    cmStep::buildNetworkUsage(step, usages, network_id);
    // The caller releases one reference on every usage of the list.
    for (int i = 0; i < usages.size(); ++i) usages[i]->get_ref(who);
  }
  // The step's list holds its own reference on each usage.
  ContextList<VtNetworkUsage>::cursor_t uc = nullptr;
  for (int i = 0; i < usages.size(); ++i) step->networkUsages().insert_last(usages[i], uc);

  // Each machine records the usages of its own tasks on its adapters, unless the step's
  // windows are held already.
  const bool record_windows = step->_preempted_windows == 0;
  const bool exclusive = step->usesMachineExclusively();
  const bool dstg = step->isDataStaging();
  int p = 0;
  ContextList<Node>::cursor_t nc = nullptr;
  while (Node* node = step->nodes().list().next(nc)) {
    const int32_t n = tasks_per_machine(node);
    for (int32_t j = 0; j < node->maxInstances() && p < machines->size(); ++j, p += n) {
      cmMachine* m = (*machines)[p];
      lock_machine(m, who);
      node->addMachine(m, 1);
      if (step->_run_machines && step->_machines_assigned < step->_run_machine_slots) {
        step->_run_machines[step->_machines_assigned] = m;
        ++step->_machines_assigned;
      }
      dprintfx(D_BF_TRACE | D_USERCMD_FLOW | D_BIND_TRACE, "mach_list[%d] = %s added to node\n", p,
               m->name().c_str());
      RunClassRec* rc = run_class(m, step);
      m->steps_running.increaseReal(1);
      if (dstg)
        m->dstg_tasks_run.increaseReal(n);
      else
        m->tasks_running.increaseReal(n);
      m->set_flag(cmMachine::ASSIGNED_THIS_PASS);
      if (exclusive) m->exclusive_use.setReal(1);
      dprintfx(D_USERCMD_FLOW, "(%d) %s (%s)\n", p, m->name().c_str(), exclusive ? "NOT SHARED" : "SHARED");
      rc->tasks_running.increaseReal(n);
      if (record_windows) step->useNetwork(m, n);
      dprintfx(D_BF_TRACE | D_USERCMD_FLOW, "Runclass count %d, machine steps running %d, machine tasks running %d\n",
               rc->tasks_running.getReal(), m->steps_running.getReal(), m->tasks_running.getReal());
      unlock_machine(m, who);
    }
  }
  // The windows are held now, so that decrement_count gives them back on each machine.
  if (record_windows && step->networkUsages().count() > 0) step->_preempted_windows = 1;
  step->_first_machine = (*machines)[0];

  cmDispatch::thedispatch->start_step(step);
  if (step->state() != Step::PENDING) {
    // start_step gave the machines back (its order could not be queued).
    dprintfx(D_ALWAYS, "Step %s was not started: its job start order could not be queued.\n", sid);
    return NO_MACHINE;
  }
  dprintfx(D_USERCMD_FLOW, "Started step %s\n", sid);
  return OK;
}

int StartCommand::reassign_step(cmStep* step) {
  static const char* const who = who_reassign;
  const char* sid = step->id().c_str();
  cmDispatch* c = cmDispatch::thedispatch;
  // Every check comes before any change, so that a refusal leaves the step as it was:
  // preempted, on the system-preempted queue, with its preemptor and its machines' counts.
  if (!c->dequeue_systempreempted(step)) {
    dprintfx(D_ALWAYS,
             " could not find step %s on system preempted steps queue. Request to restart step will be ignored\n",
             sid);
    return NO_STEP;
  }
  if (step->adapterReqCount() > 0) {
    Scheduler* scheduler = c->dispatcher();
    int result = OK;
    ContextList<Node>::cursor_t nc = nullptr;
    for (Node* node = step->nodes().list().next(nc); node && result == OK; node = step->nodes().list().next(nc)) {
      Node::machine_list_t::cursor_t mc = nullptr;
      while (auto* a = node->machines().list().next(mc)) {
        cmMachine* m = dynamic_cast<cmMachine*>(a->object);
        if (!m) continue;
        lock_machine(m, who);
        auto* allocation = new Machine_Allocation();
        allocation->get_ref(who);
        allocation->machine = m;
        // Its windows given back, the step needs them free again as a step that has not
        // started does (the started-step form of the check takes nothing here).
        if (!scheduler || (!step->_preempted_windows &&
                           scheduler->check_au_for_nonstarted_job(step, node, m, allocation->adapter_allocations,
                                                                  VtAdapter::NOW, 0) == 0))
          result = REQUIREMENTS;
        unlock_machine(m, who);
        allocation->rel_ref(who);
        if (result != OK) break;
      }
    }
    if (result != OK) {
      c->enqueue_systempreempted(step);
      dprintfx(D_ALWAYS, "Step %s cannot be resumed: the adapters of its machines cannot serve it.\n", sid);
      return result;
    }
  } else {
    dprintfx(D_USERCMD_FLOW, "%s: No adapter resources need to be assigned. \n", "StartCommand::reassign_step");
  }

  decrement_preempted_initiators(step);
  step->_preemptor_id = "";
  if (step->state() != Step::RESUME_PENDING) cmModel::make_state(step, Step::RESUME_PENDING);
  step->_mpl_id = 0;
  // Resume Pending enters the running queues: the machines take the step's tasks, classes,
  // exclusive use and adapter windows back (each machine its own tasks' usages).
  c->enqueue_step(step);
  ContextList<Node>::cursor_t nc = nullptr;
  while (Node* node = step->nodes().list().next(nc)) {
    int32_t position = 0;
    Node::machine_list_t::cursor_t mc = nullptr;
    while (auto* a = node->machines().list().next(mc)) {
      cmMachine* m = dynamic_cast<cmMachine*>(a->object);
      if (!m) continue;
      dprintfx(D_BF_TRACE | D_USERCMD_FLOW, "Machine %s reassigned to step %s as machine %d with %d processors\n",
               m->name().c_str(), sid, position++, cmStep::tasksOnMachine(node, a->attribute));
    }
  }
  return OK;
}

void StartCommand::decrement_preempted_initiators(cmStep* step) {
  static const char* const who = who_decrement;
  const bool dstg = step->isDataStaging();
  ContextList<Node>::cursor_t nc = nullptr;
  while (Node* node = step->nodes().list().next(nc)) {
    Node::machine_list_t::cursor_t mc = nullptr;
    while (auto* a = node->machines().list().next(mc)) {
      cmMachine* m = dynamic_cast<cmMachine*>(a->object);
      if (!m) continue;
      lock_machine(m, who);
      const int32_t t = cmStep::tasksOnMachine(node, a->attribute);
      if (dstg) {
        m->dstg_preempt_count -= t;
        dprintfx(D_USERCMD_FLOW, "decrement_preempted_initiators: dstg_preempted_initiators decremented to %d on machine %s\n",
                 m->dstg_preempt_count, m->name().c_str());
      } else {
        m->preempt_count -= t;
        dprintfx(D_USERCMD_FLOW, "decrement_preempted_initiators: preempted_initiators decremented to %d on machine %s\n",
                 m->preempt_count, m->name().c_str());
      }
      unlock_machine(m, who);
    }
  }
}
