// preempt/PreemptResourcesTracker.h: keeps the cluster's counters consistent while the
// backfill scheduler tries, makes and undoes assignments of steps. A class of static
// operations only: it holds no data of its own and works on the counters that machines,
// user, group, class and class-user records, consumable resources, adapters and the CPU
// managers own, and on the virtual-space list.
//
// Every operation has two phases. The requirement phase resets the requirement of every
// counter a step touches and raises it by what the step needs in a method (or lowers it
// by what a step gives back). The application phase applies the requirement, bounded
// below by 0, to the real amounts (now, and every space from V0 to the last of the current
// range) or to the virtual amounts (the spaces of the current range only). To decrease
// resources is to take them (a used count grows); to increase is to give them back.
//
// The tracker never sets the current range of the virtual-space list: its callers do and
// restore it after. Callers of the non-locking operations hold the step's machine locks.
// Lock order of the locking operations: the step's lock (read), then its machines' locks
// (write) in the order of its node and machine lists.
#pragma once

#include <cstdint>
#include <vector>

#include "cm/model/ResourceAmount.h"
#include "core/string.h"
#include "util/Hashtable.h"

class cmMachine;
class cmStep;

class PreemptResourcesTracker {
 public:
  // Which part of a step's resources counts.
  //   SUSPEND                what a suspension frees and a resumption needs back
  //   TERMINATE              everything the step holds
  //   ASSIGN_STEP            everything, without the step counts of the user, group,
  //                          class and schedd records (a started step becoming real)
  //   ASSIGN_SUSPENDED_STEP  the SUSPEND part without the step counts
  // Only TERMINATE and ASSIGN_STEP are counted yet; the two suspension methods come
  // with backfill preemption and change nothing (logged).
  enum _backfill_preempt_method { SUSPEND = 0, TERMINATE = 1, ASSIGN_STEP = 2, ASSIGN_SUSPENDED_STEP = 3 };

  PreemptResourcesTracker() = delete;

  // "SUSPEND", "TERMINATE", "ASSIGN_STEP", "ASSIGN_SUSPENDED_STEP"; "UNDEFINED" otherwise.
  static const char* toString(int method);

  // ---- machine locks and marks ----
  // Machines locked through a table, by name: each is locked once.
  typedef Hashtable<string, cmMachine*> MachineTable;
  // Write-locks the machines of every node of the step, in node and machine-list order.
  // With a table, a machine already in it is skipped and each one locked is entered; with
  // coscheduled true and no table nothing is locked; with coscheduled true and the step
  // coscheduled, every coscheduled step of its job is walked. Without a table a machine
  // that serves two nodes of the step is locked once.
  static void lockMachinesOf(cmStep* step, MachineTable* table, bool coscheduled);
  static void lockMachinesOf(const std::vector<cmMachine*>& machines);
  // Releases every machine of the table (the table keeps its entries).
  static void unlockMachinesOf(MachineTable& table);
  // Releases what lockMachinesOf(step, no table, false) took.
  static void unlockMachinesOf(cmStep* step);
  static void unlockMachinesOf(const std::vector<cmMachine*>& machines);
  // Sets (1) or clears (0) the mark of every machine of every node of the step.
  static void markMachinesOf(cmStep* step);
  static void unmarkMachinesOf(cmStep* step);

  // ---- requirement phase ----
  // Resets the requirement of every counter of the step's resource set to 0.
  static void initializeRequirementsOnResources(cmStep* step, _backfill_preempt_method method);
  // Adds what the step needs in the method: per machine entry (t = the entry's instances
  // x the node's initiatorCount) one step and t tasks (data staging tasks for a data
  // staging class), exclusive use up to 1, t in the run-class record of its class, the
  // entry's CPU usages in the CPU, MCM and core managers; the records' steps (S: 1 for
  // TERMINATE, 0 for ASSIGN_STEP; the class-user record 1) and tasks (n, the sum of t); the
  // schedd's scheduled steps when S is 1; the step's top dog counter by 1. Consumable
  // resources and adapter windows keep no amount per virtual space: they are taken only by
  // the real application.
  static void increaseRequirementsOnResourcesBy(cmStep* step, _backfill_preempt_method method);
  // Subtracts what the step gives back: one step from every record and the schedd
  // whatever the method, the same tasks and resources as the increase; the top dog
  // counter is left alone.
  static void decreaseRequirementsOnResourcesBy(cmStep* step, _backfill_preempt_method method);

  // ---- application phase ----
  // The requirements to the real amounts (and spaces V0 .. the range's last), each
  // machine's counters once; per machine entry the node's consumable resources
  // (VtClusterResources::useResources), its CPU usages and the step's windows (useNetwork),
  // which cmStep::decrement_count gives back. ASSIGN_STEP marks each machine assigned this
  // pass and leaves the schedd's count alone. A machine whose startd has not reported takes
  // the step on its unaccounted recovery list (one reference) and keeps its CPUs and
  // windows free. Sets the step's RESOURCES_RELEASED queue flag.
  static void decreaseRealResourcesByRequirements(cmStep* step, _backfill_preempt_method method);
  // The requirements to the virtual amounts of the current range; each counter once per
  // operation however many entries or coscheduled steps name it. preemptDelta is taken
  // from (added to) each machine's virtuallyPreemptedStepCount.
  static void decreaseVirtualResourcesByRequirements(cmStep* step, _backfill_preempt_method method,
                                                     int preemptDelta, bool coscheduled);
  static void increaseVirtualResourcesByRequirements(cmStep* step, _backfill_preempt_method method,
                                                     int preemptDelta, bool coscheduled);
  static void applyVirtualByRequirements(cmStep* step, _backfill_preempt_method method, int preemptDelta,
                                         bool coscheduled, bool decrease);
  // Fill the step's requirements in the method and apply them. The virtual forms change
  // nothing when the range's first index is above its last; preemptDelta is 1 for a range
  // that starts at V0.
  static void decreaseRealResourcesBy(cmStep* step, _backfill_preempt_method method);
  static void decreaseVirtualResourcesBy(cmStep* step, _backfill_preempt_method method, bool coscheduled);
  static void increaseVirtualResourcesBy(cmStep* step, _backfill_preempt_method method, bool coscheduled);
  // The same under the step's read lock and its machines' write locks; a null step is
  // logged and changes nothing.
  static void decreaseVirtualResourcesWithLockingBy(cmStep* step, _backfill_preempt_method method);
  static void increaseVirtualResourcesWithLockingBy(cmStep* step, _backfill_preempt_method method);

  // ---- a new virtual space ----
  // Every counted amount takes, for space k, its amount of space k - 1 (for k 0 the real
  // amount): the user, group, class-user and class records, every machine of the server
  // path and of the cloud server path (each under its own lock), the count of machines
  // with a free starter, the floating resources and the top dogs of the resource
  // allocation list.
  static void initializeVirtualResourcesFromVirtualSpace(const int& k);

  // ---- top dogs ----
  // The backfill scheduler's top dogs, which this layer cannot see: the counter of a
  // step's top dog (null when it has none), and each counter of the resource allocation
  // list's top dogs.
  class TopDogCounters {
   public:
    virtual ~TopDogCounters() = default;
    virtual ResourceAmount<int>* counterOf(cmStep* step) = 0;
    virtual void eachAllocated(void (*f)(ResourceAmount<int>& counter, void* arg), void* arg) = 0;
  };
  // Installed by the scheduler (not owned); none: no step has a top dog.
  static void setTopDogCounters(TopDogCounters* counters);
  static TopDogCounters* topDogCounters();
};
