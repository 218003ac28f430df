// cmDispatch: the dispatching core's base of `cm`, on the model's (cmDispatch::thedispatch
// is the one object, set by its constructor). It makes and installs the scheduler object,
// keeps the list of received jobs the scheduler takes in, and holds the hold-and-defer
// cycle with the assignment and start of a step.
//
// Lock order: "serverpath" (write), "Update Queues", machine locks, "new_jobs_list".
#pragma once

#include "model/VtAdapter.h"
#include "sync/Semaphore.h"
#include "util/Vector.h"

#include "cm/dispatch/Scheduler.h"
#include "cm/model/cmModel.h"

class Node;
class VtAdapter_AllocationTable;
class Machine_Allocation;
class RunClassRec;
class RecordTree;

class cmDispatch : public cmModel {
 public:
  cmDispatch();
  ~cmDispatch() override;

  static cmDispatch* thedispatch;

  // Makes the scheduler object of the cluster's scheduler type (2 external, 1 backfill, any
  // other hold-and-defer) and installs it, unless one is installed: it stays across
  // rereads.
  void installScheduler(int scheduler_type);
  // The installed scheduler object (null before the configuration made it).
  Scheduler* dispatcher() const { return static_cast<Scheduler*>(scheduler); }

  // ---- hold-and-defer cycle ----
  // One cycle: pass 1 (with PREFERENCES) and pass 0 over the server path, under
  // "serverpath" and "Update Queues", which it takes itself.
  void do_negotiations();
  // One pass: at most one step per machine; the machines assigned go to dispatched.
  // 1 when a step was selected on some machine.
  int negotiate_machs(Vector<cmMachine*>* dispatched, int pass);
  // The first step of the class queue the allocation's machine can run now (it replaces
  // selected when it comes first in step order): 1 found, -1 a step was refused for a
  // reason of the machine, else 0. The caller holds the machine's write lock.
  int negotiate_steps(Machine_Allocation* allocation, RunClassRec* record, RecordTree* queue, cmStep*& selected,
                      int pass);
  // Gives the allocation's machine to the step (write-locked): 1 the step is to be started
  // now, 0 it waits for more machines. Machines whose load is to be adjusted go to
  // dispatched; null for the external start command.
  int assign_step(Machine_Allocation* allocation, cmStep* step, Vector<cmMachine*>* dispatched);
  // Makes the step (write-locked, no machine lock held) Pending and queues its job start
  // order to its schedd.
  void start_step(cmStep* step);
  // Predicted load of each machine raised by its count (1 without counts); the server path
  // is re-sorted. The caller holds "serverpath".
  void adjust_loadavg_machs(Vector<cmMachine*>* machines, Vector<int>* counts);
  void adjust_loadavg(cmStep* step);
  double cumulative_negotiation_time = 0.0;

  // Tasks of the node the machine's adapters can serve for the hold-and-defer cycle
  // (2147483647 when nothing limits them; 0 none, the reason recorded); the machine's
  // adapter allocations record which adapter serves which requirement. The last argument
  // is not used (SchedulerAdapters.cpp).
  static int check_adapter_usage(cmStep* step, Node* node, cmMachine* machine, VtAdapter_AllocationTable& adapters,
                                 VtAdapter::_can_service_when when, int);
  // The same for the allocation's machine, recorded in the allocation's adapter table.
  static int check_adapter_usage(cmStep* step, Node* node, Machine_Allocation* allocation,
                                 VtAdapter::_can_service_when when, int);

  // Jobs received by the listeners, a reference each, for the scheduler's new-jobs step.
  Vector<cmJob*> new_jobs_list{0, 5};
  Semaphore new_jobs_lock{LockRank::NewJobs, "new_jobs_list"};
};
