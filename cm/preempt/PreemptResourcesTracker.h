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
#include <memory>
#include <vector>

#include "cm/model/ResourceAmount.h"
#include "core/string.h"
#include "util/Hashtable.h"

class AuxClassRec;
class ClassRec;
class GroupRec;
class cmKtPartition;
class cmMachine;
class Node;
class NodeMachineUsage;
class RunClassRec;
class cmReservation;
class cmStep;
class StartingCMStepContainer;
class UserRec;

class PreemptResourcesTracker {
 public:
  // Which part of a step's resources counts.
  //   SUSPEND                what a suspension frees and a resumption needs back
  //   TERMINATE              everything the step holds
  //   ASSIGN_STEP            everything, without the step counts of the user, group,
  //                          class and schedd records (a started step becoming real)
  //   ASSIGN_SUSPENDED_STEP  the SUSPEND part without the step counts
  // No consumable resource is preemptable (a suspended step keeps what it consumes), so
  // the two suspension methods count no consumable resource; they count the adapter
  // windows only where a suspension gives them back (cmStep::keepsPreemptedWindows false).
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
  // coscheduled, every coscheduled step of its job is walked, whatever its state. Without
  // a table a machine that serves two nodes of the step is locked once.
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
  // machine's counters once however many entries name it; per machine entry its CPU
  // usages, the node's consumable resources (VtClusterResources::useResources; TERMINATE
  // and ASSIGN_STEP only: a suspended step kept them) and the step's windows (useNetwork;
  // under the suspension methods only when its windows were given back), which
  // cmStep::decrement_count gives back. ASSIGN_STEP marks each machine assigned this pass;
  // the schedd's count is taken by TERMINATE and SUSPEND only. ASSIGN_SUSPENDED_STEP (a
  // resumed step) takes back what its preemption released (cmStep::_preempt_released is
  // cleared, the run classes' preempted counts lowered). A machine whose startd has not reported takes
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

  // ---- what a batch reads of a step, kept ----
  // What MoveBatch::add reads of a running step, kept so that a later batch takes the step
  // in again without its lock, its record or its move: the machines with their run-class
  // records, the entries' tasks and the records' counters and amounts (the top dog's
  // apart), as they stood at the keeping. A part is true while its move is (for the pass
  // that prepared it) and the machines' run classes stand (cmMachine::mapInputsGeneration).
  // clear() gives the parts a new id: a move's part kept before it is not taken again.
  // Negotiation thread only.
  class MoveBatch;
  class KeptParts {
   public:
    KeptParts();
    void clear();
    // Room for the parts of n steps of one or two machines, so that keeping them does
    // not copy the arrays as they grow.
    void reserve(size_t n);
    size_t size() const { return _parts.size(); }
    uint64_t id() const { return _id; }
    // Hints for a later take-in of part i: its lines in the arrays.
    void prefetch(int32_t i) const;

   private:
    friend class MoveBatch;
    struct Part {
      int32_t machines_from, machines_to;   // in _machines
      int32_t entries_from, entries_to;     // in _entries
      int32_t records_from, records_to;     // in _records
      uint64_t runclass_generation;
      int32_t steps;   // the step count of its method (step_count)
      bool exclusive, dstg_class, dstg_step, cls;
    };
    struct Machine {
      cmMachine* machine;
      int32_t rc_from, rc_to;   // its run-class records in _runclasses
    };
    struct EntryPart {
      int32_t machine;   // the part's machine (index from machines_from)
      int32_t tasks;
      RunClassRec* runclass;
    };
    struct Record {
      const void* key;
      ResourceAmount<int>* a;
      ResourceAmount<int>* b;
      int32_t x, y;
      ClassRec* cls;   // a class record, whose availability requirements a flush resets
    };
    uint64_t _id;
    std::vector<Part> _parts;
    std::vector<Machine> _machines;
    std::vector<RunClassRec*> _runclasses;
    std::vector<EntryPart> _entries;
    std::vector<Record> _records;
  };

  // ---- a prepared move ----
  // The machine entries of a running step read once, so that a consumer moved again and
  // again walks one small array instead of the step's node and machine lists. The entries
  // stay true while the step's node lists and its machines' run classes are unchanged:
  // within a backfill pass, which holds "serverpath" (startd reports) and "Update Queues"
  // (every change of a running step's machines) for its whole length.
  struct MoveEntry {
    Node* node;
    cmMachine* machine;
    NodeMachineUsage* usage;
    int32_t tasks;
    // The run-class record of the step's class there, looked up at the first increase.
    RunClassRec* runclass = nullptr;
    bool runclassKnown = false;
    // Every run-class record of the machine, whose requirements a move resets (prepared
    // entries only).
    std::vector<RunClassRec*> runclasses;
  };
  struct PreparedMove {
    bool ready = false;
    // Its part as a batch took it in (KeptParts), first so that the look-up of the move
    // fetches it: where it is kept (the pass's parts for a move of the pass, null for a
    // consumer's own), the parts' id then and its place; -1 until kept.
    int32_t kept_part = -1;
    uint64_t kept_id = 0;
    KeptParts* kept = nullptr;
    // The step's machines over its node requirements, as the victim ordering counts them
    // (stepMachines), kept at its first count in the pass; -1 until then.
    int32_t machines_counted = -1;
    // The step's place in the victims' tie-break order as a ranking of the ordering kept
    // it (JobSortHeuristic.cpp, rankTieBreakKept): it stands while tie_ranking is that
    // ranking's number and no step's keys changed since; 0 until ranked.
    int32_t tie_rank = -1;
    uint64_t tie_ranking = 0;
    std::vector<MoveEntry> entries;
    // The distinct machines, in node and machine-list order (the locking order).
    std::vector<cmMachine*> machines;
    // What the requirements are filled from, read with the entries: the step's records,
    // its schedd, its exclusive use and data-staging marks. simple: no entry uses CPUs of
    // a CPU manager, so a move in one virtual space with its traces off is made over the
    // entries directly (PreemptResourcesTracker.cpp, move_in_one_space).
    bool simple = false;
    bool exclusive = false, dstg_class = false, dstg_step = false;
    UserRec* user = nullptr;
    GroupRec* group = nullptr;
    AuxClassRec* user_class = nullptr;
    ClassRec* cls = nullptr;
    cmMachine* schedd = nullptr;
    // Each machine's run-class records in its tree's order, machine after machine
    // (runclass_end[i]: the end of machines[i]'s), as they were at runclass_generation
    // (cmMachine::mapInputsGeneration: a record made or deleted changes it).
    std::vector<RunClassRec*> runclasses;
    std::vector<int32_t> runclass_end;
    uint64_t runclass_generation = 0;
    bool runclasses_known = false;
  };
  // The prepared moves of one backfill pass, one per running step, so that the preemption
  // attempts of a pass that meet a step again read its entries once (at its first move of
  // the pass). Each holds a reference to its step until clear(); a consumer keeps its move
  // by its own share, so a clear while consumers live leaves theirs valid. Entries are
  // true for a pass only (PreparedMove): clear at the pass start and end. Negotiation
  // thread only.
  class PreparedMoves {
   public:
    PreparedMoves() = default;
    PreparedMoves(const PreparedMoves&) = delete;
    PreparedMoves& operator=(const PreparedMoves&) = delete;
    ~PreparedMoves() { clear(); }
    // The step's move, new and not ready at the step's first call since the last clear.
    std::shared_ptr<PreparedMove> of(cmStep* step);
    // Hints for a later of(step): fetchSlot its slot, else the move its home slot holds
    // and the move's reference count (reads only; a slot of another step fetches for
    // nothing).
    void prefetch(cmStep* step, bool fetchSlot) const;
    void clear();
    size_t size() const { return _count; }

   private:
    // An open-addressed table by step address (linear probing, at most half full), so a
    // look-up reads one slot where a chained map reads a bucket and then its node.
    struct Slot {
      cmStep* step = nullptr;
      std::shared_ptr<PreparedMove> move;
    };
    size_t home(cmStep* step) const;
    void grow();
    std::vector<Slot> _slots;
    size_t _count = 0;
    // Where the batches keep the parts of this pass's moves (PreparedMove::kept).
    KeptParts _kept;
  };
  // decrease/increaseVirtualResourcesWithLockingBy(step, method) over the prepared entries,
  // filled under the step's read lock at the first call. Same effect, log and locks.
  static void decreaseVirtualResourcesWithLockingBy(cmStep* step, _backfill_preempt_method method,
                                                    PreparedMove& move);
  static void increaseVirtualResourcesWithLockingBy(cmStep* step, _backfill_preempt_method method,
                                                    PreparedMove& move);

  // ---- moves in a batch ----
  // Prepared moves of running steps in one direction, made as one: each counter's
  // requirements are summed over the batch's steps and applied once, a machine under its
  // lock once, so that a cursor passing many steps touches each machine and record once.
  // Every amount ends where the step-by-step moves leave it: an application adds or
  // subtracts (saturating at the int limits, which counts of steps and tasks stay far
  // from), the run-class availability changes follow each machine's and record's
  // availability, which only grows (or only shrinks) over a batch, and the idle-machine
  // count is replayed step by step from each machine's tasks. The requirements left are
  // the batch's sums (a move resets them before it fills them). Negotiation thread only.
  class MoveBatch {
   public:
    // decrease: the steps take their resources again; otherwise they give them back.
    explicit MoveBatch(bool decrease) : _decrease(decrease) {}
    MoveBatch(const MoveBatch&) = delete;
    MoveBatch& operator=(const MoveBatch&) = delete;
    ~MoveBatch() { flush(); }
    // Takes the step's move in, under the step's read lock, or answers false, changing
    // nothing, when it must be made alone: the move is not prepared, its run-class records
    // are not all known, it is not a move in one space (the current range, which the
    // caller sets as for the move alone; no trace of the general path), the locks are
    // traced, or the batch is in another space. What it read is kept in the move's parts
    // (move.kept), else in own (when given), and the move notes its part.
    bool add(cmStep* step, _backfill_preempt_method method, PreparedMove& move, KeptParts* own = nullptr);
    // Takes the move's kept part in as add() of its step would, reading nothing of the
    // step: topDog is the step's top-dog counter (null for none), as the caller read it
    // for the same state. False, changing nothing, where add() would not take it or must
    // read the step again (no part kept in these parts, one kept in parts cleared since,
    // for another step count, or before the run classes were listed again).
    bool addKept(PreparedMove& move, KeptParts* own, _backfill_preempt_method method, ResourceAmount<int>* topDog);
    // Applies what was taken in; the batch is empty again. The current range is kept.
    void flush();
    size_t steps() const { return _steps; }

   private:
    // What the batch's steps need of a machine, summed as their own moves would raise
    // the requirements after a reset.
    struct MachineSum {
      cmMachine* machine = nullptr;
      int32_t rc_from = 0, rc_to = 0;   // its run-class records in _runclasses
      int32_t moves = 0;                // the steps that name it
      int32_t steps = 0, tasks = 0, dstg = 0, exclusive = 0;
      int32_t tasks_head = -1, tasks_tail = -1;   // its per-step tasks in _tasks
    };
    struct StepTasks {
      int32_t tasks;
      int32_t next;
    };
    // A record's two counters (b may be null) and what the steps need of them.
    struct RecordSum {
      ResourceAmount<int>* a;
      ResourceAmount<int>* b;
      int32_t x, y;
    };
    // The value kept for p (its place in _machines or _records), -1 and *fresh set when
    // p is new to the batch.
    int32_t* valueOf(const void* p, bool* fresh);
    bool known(const void* p) const;
    // The common checks of add() and addKept() (the space of the current range in *k).
    bool batchable(_backfill_preempt_method method, int32_t* k) const;
    // Sums kept part i in, then the top dog's counter.
    void addPart(const KeptParts& kept, int32_t i, int32_t k, ResourceAmount<int>* topDog);
    void prefetchMachine(const MachineSum& sum) const;
    bool _decrease;
    int32_t _k = -1;
    size_t _steps = 0;
    std::vector<MachineSum> _machines;
    std::vector<RunClassRec*> _runclasses;
    std::vector<int32_t> _rc_tasks;   // each run-class record's tasks
    std::vector<StepTasks> _tasks;
    std::vector<RecordSum> _records;
    std::vector<ClassRec*> _classes_reset;   // whose availability requirements a move resets
    struct Slot {
      const void* key = nullptr;
      int32_t value = -1;
    };
    std::vector<Slot> _slots;
    std::vector<size_t> _used;
    int32_t _keys = 0;
    KeptParts _scratch;   // add()'s part when it is kept nowhere
    // The records of the last part taken in (in _last_kept) and their places in _records.
    const KeptParts* _last_kept = nullptr;
    int32_t _last_from = 0, _last_to = 0;
    std::vector<int32_t> _last_sums;
  };

  // ---- a starter's extra resources ----
  // A victim of a starter and the method its resources are given back in (SUSPEND for a
  // suspended victim, TERMINATE for any other).
  struct Victim {
    cmStep* step;
    _backfill_preempt_method method;
  };
  // What the starter needs in the method beyond what its direct victims give back, taken
  // from (decrease) or given back to (increase) the spaces of the current range: the
  // starter's requirements (and its coscheduled steps') filled, lowered by each victim's,
  // and applied, each counter bounded below by 0; virtuallyPreemptedStepCount is left
  // alone. Both directions fill and apply over one walk of every coscheduled step of the
  // starter's job whatever its state, so an increase gives back exactly what the decrease
  // took even when a member ended in between. Nothing changes when the range's first index
  // is above its last. The caller holds the victims' step locks and the starter's machine
  // locks.
  static void decreaseVirtualResourcesByExtra(cmStep* starter, _backfill_preempt_method method,
                                              const std::vector<Victim>& victims);
  static void increaseVirtualResourcesByExtra(cmStep* starter, _backfill_preempt_method method,
                                              const std::vector<Victim>& victims);
  // The same for a registered starter: its step, its direct victims with their methods,
  // in the given method or the container's own.
  static void decreaseVirtualResourcesByExtra(StartingCMStepContainer* container, _backfill_preempt_method method);
  static void decreaseVirtualResourcesByExtra(StartingCMStepContainer* container);
  static void increaseVirtualResourcesByExtra(StartingCMStepContainer* container, _backfill_preempt_method method);
  static void increaseVirtualResourcesByExtra(StartingCMStepContainer* container);
  // Under the locks: the starter's step lock for write (unless heldStep is the starter),
  // its direct victims' step locks (but heldStep's), the machines of the starter and of
  // its coscheduled steps, each once; released in reverse. A container without a step is
  // logged and changes nothing.
  static void decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* container,
                                                         _backfill_preempt_method method, cmStep* heldStep);
  static void decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* container, cmStep* heldStep);
  static void increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* container,
                                                         _backfill_preempt_method method, cmStep* heldStep);
  static void increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* container, cmStep* heldStep);

  // ---- reservations ----
  // A reservation holds each of its machines once: the machine's reservation counter
  // (requirement reset, raised to 1) applied. The real forms change the real amounts and
  // V0 up to the range's last index, and do nothing (no log) when that index is below 0;
  // the virtual forms change the current range only. Each locking form takes the
  // machines' write locks in the reservation's (or the vector's) order and releases them in
  // reverse. A Ketra partition's hold is not counted (the daemon has no Ketra model): a
  // reservation or allocation with a partition changes nothing. A null reservation does
  // nothing.
  static void decreaseRealResourcesWithLockingBy(cmReservation* reservation);
  static void increaseRealResourcesWithLockingBy(cmReservation* reservation);
  static void decreaseVirtualResourcesWithLockingBy(cmReservation* reservation);
  // A reservation allocation of the backfill model: its machines, its partition (null for
  // none) and its reservation's id (for the log).
  static void decreaseVirtualResourcesWithLockingBy(const std::vector<cmMachine*>& machines,
                                                    cmKtPartition* partition, const char* id);
  static void increaseVirtualResourcesWithLockingBy(const std::vector<cmMachine*>& machines,
                                                    cmKtPartition* partition, const char* id);
  // The reservation counter of each machine over the current range (nothing when its
  // first index is above its last); the caller holds the machine locks.
  static void decreaseVirtualResourcesBy(const std::vector<cmMachine*>& machines);
  static void increaseVirtualResourcesBy(const std::vector<cmMachine*>& machines);

  // ---- diagnostics (PreemptTrackerDiagnostics.cpp) ----
  // Written to the log under D_ALWAYS. They read the central manager's indexes and the
  // coordinator without locks of their own: the caller holds "serverpath" and "Update
  // Queues" (as a backfill pass does) and the coordinator's lock, or calls
  // printDiagnostics, which takes them.
  // The real amount and then the amount of each live virtual space: with pad 1 "%2d" and
  // ", %2d", with any other pad "%d" and ",%d".
  static string resourceAmountToString(ResourceAmount<int>& amount, int pad);
  // A 64-bit amount ("%2lld", ", %2lld"): the real amount and each space's.
  static string resourceAmountToString(ResourceAmount<unsigned long long>& amount);
  // The amounts of a consumable resource's used amount, which keeps no amount per space:
  // the real one in every space.
  static string usedAmountToString(uint64_t used);
  // Class, group and user records, machines (counters, run-class records, consumable
  // resources, adapters), floating resources, the virtual spaces and their range.
  static void printInventory();
  // This daemon has no Ketra model: the error line.
  static void printKetraInventory();
  static void printKetraPartitionInventory();
  // Every step of the global step path with its role: s starter, p victim, r otherwise.
  static void printGlobalStepPath();
  // The machines of one step (only under the preemption category).
  static void printMachineList(cmStep* step);
  // Per machine, the running steps and tasks recomputed from the steps against the
  // machine's counters; 1 when any differs, else 0. Changes nothing.
  static int printAnalysis();
  // printAnalysis, printGlobalStepPath and printInventory under "serverpath" (write),
  // "Update Queues" (write) and the coordinator's lock (read); the analysis's answer.
  static int printDiagnostics();

  // ---- a new virtual space ----
  // Every counted amount takes, for space k, its amount of space k - 1 (for k 0 the real
  // amount): the user, group, class-user and class records, every machine of the server
  // path and of the cloud server path (each under its own lock), the count of machines
  // with a free starter, the floating resources and the top dogs of the resource
  // allocation list.
  static void initializeVirtualResourcesFromVirtualSpace(const int& k);
  // While one lives, the machines' counters and run-class records take a new space's copy
  // at their next use instead of at once (ResourceAmount's deferred copies): the first new
  // space copies them and makes them follow, each later one logs its copy. What a read finds
  // is the same. The user, group and class records, the count of machines with a free starter, the CPU managers,
  // the cloud server path and the top dogs are copied at once. For the holder of
  // "serverpath" and "Update Queues" (the machines copied stay the same) on the
  // negotiation thread; the end (close, or the destructor) settles every follower while
  // those locks are held. One inside another changes nothing.
  class DeferredCopies {
   public:
    DeferredCopies();
    DeferredCopies(const DeferredCopies&) = delete;
    DeferredCopies& operator=(const DeferredCopies&) = delete;
    ~DeferredCopies();
    void close();

   private:
    bool _active;
  };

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
