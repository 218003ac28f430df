// backfill/HardSelect.h: the pieces the backfill scheduler's machine-selection routines
// share (Hard::schedule_by_nodes, _by_packing, _by_blocking, _by_hostlist,
// _by_task_geometry):
//   SelectionWalk  the machine walk: machines with virtually preempted steps first, then
//                  the others, each in the walked index's order; one shared machine lock
//                  at a time
//   GroupSamples   the outcome of one group member's checks, reused for its alike members
//   SlotMeasure    one machine's free task slots for the first node (packing, blocking)
// Negotiation thread only, inside the pass's "serverpath" and "Update Queues".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/BitArray.h"
#include "util/BTreeManager.h"

class Accumulator;
class Hard;
class Node;
class cmMachine;
class cmMachineGroup;
class cmStep;
class Machine_Allocation;

// A Ketra step's new partition in the solution gets its generated id and its component
// text (HardKetra.cpp).
void hard_name_ketra_partition(cmStep* step, Accumulator* acc);

class SelectionWalk {
 public:
  // who names the routine in the lock traces; filter holds the machine indexes the walk
  // may visit (a machine outside it is passed over without locking).
  SelectionWalk(const char* who, int mode, const BitVector& filter);
  ~SelectionWalk();
  SelectionWalk(const SelectionWalk&) = delete;
  SelectionWalk& operator=(const SelectionWalk&) = delete;

  // The next machine of the walk, held with its shared lock (the one before is released)
  // and named in the step's schedule result; null at the end (nothing held).
  cmMachine* next();
  // Releases the machine held, if any; the walk goes on with next().
  void release();
  // 0 while the machines with virtually preempted steps are visited, then 1.
  int pass() const { return _pass; }
  // Starts the walk again from the first machine (a new sweep).
  void restart();

 private:
  cmMachine* hold(cmMachine* m);

  const char* _who;
  const BitVector& _filter;
  BTreeManager<cmMachine, cmMachine>* _index;
  BT_Path::path_t _path{0, 5};
  int _pass = 0;
  bool _started = false;
  cmMachine* _held = nullptr;
  // The machines of the filter in index order, listed by the first sweep for the second
  // (the index does not change under the pass's "serverpath"), and the second's position.
  std::vector<cmMachine*> _listed;
  size_t _next_listed = 0;
};

// The group samples of one selection call. A group member's outcome stands for the other
// members only while none of them is pending in the group (joined or reported since it was
// last found matching); the pending mark and the group's id are read under the group's lock,
// and a sample belongs to the group under the id it had, so a group founded again under a
// new id never answers with the samples of its former members. The samples live in the call,
// never in the groups, which grouping changes on the machines' own queues.
class GroupSamples {
 public:
  // save_label and release_label name the references the samples hold.
  GroupSamples(const char* save_label, const char* release_label, const char* select_label);
  ~GroupSamples();
  GroupSamples(const GroupSamples&) = delete;
  GroupSamples& operator=(const GroupSamples&) = delete;

  struct Sample {
    int32_t rc = -255;                      // the outcome of the member's check
    Machine_Allocation* alloc = nullptr;    // the member's allocation (one reference)
    int32_t slots = 0;                      // its free task slots (packing, blocking)
  };
  // The key of m's group for this step when samples may be taken from it or saved for it:
  // m (shared-locked) has no running step and no exclusive user over the current range,
  // it has a group in which it is not pending, and the step does not share its machines or
  // m is exclusive. Answers false otherwise.
  bool usable(cmStep* step, cmMachine* m, cmMachineGroup*& group, int32_t& id);
  // The sample of node n of the group (under id), or null.
  const Sample* pick(cmMachineGroup* group, int32_t id, int n) const;
  // Keeps the outcome and allocation of a member for node n, unless one is kept already.
  void save(cmMachineGroup* group, int32_t id, int n, int32_t rc, Machine_Allocation* alloc, int32_t slots);
  // Groups that hold samples.
  int groups() const { return static_cast<int>(_entries.size()); }

 private:
  struct Entry {
    cmMachineGroup* group;   // one reference
    int32_t id;
    std::vector<Sample> byNode;
  };
  Entry* find(cmMachineGroup* group, int32_t id);
  const Entry* find(cmMachineGroup* group, int32_t id) const;

  const char* _save_label;
  const char* _release_label;
  const char* _select_label;
  std::vector<Entry> _entries;
};

// The measure of one machine for packing and blocking, with the group samples of the call:
// the first node's free task slots on the machine, taken from the group's sample when one
// stands for it, from the vector map in reservation mode, else from get_free_machine_slots;
// the outcome marked in the solution's check state. The caller uses rc and slots, then
// keep() saves the outcome as the group's sample when it was measured here and the machine
// may stand for its group.
class SlotMeasure {
 public:
  // routine names the selection in the traces ("by_packing", "by_blocking").
  explicit SlotMeasure(const char* routine);
  SlotMeasure(const SlotMeasure&) = delete;
  SlotMeasure& operator=(const SlotMeasure&) = delete;

  // Measures m (shared-locked) for node 0 into a; adaptersOnly as reuse_check found it.
  void measure(Hard& hard, cmStep* step, Accumulator* acc, Node* first, cmMachine* m, Machine_Allocation* a,
               int mode, bool adaptersOnly);
  void keep();

  int32_t rc = 0;      // the check's outcome (0 fits)
  int32_t slots = 0;   // the free task slots found

 private:
  const char* _routine;
  std::string _save_label, _release_label, _select_label;   // the samples' reference labels
  GroupSamples _samples;
  cmMachine* _machine = nullptr;
  Machine_Allocation* _alloc = nullptr;
  cmMachineGroup* _group = nullptr;
  int32_t _gid = 0;
  bool _save = false;
};
