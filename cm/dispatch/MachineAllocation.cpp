/*
 * Builds and takes apart the records that describe which machines run a step, with reference
 * counts deciding how long they live. An allocation starts with its creator's reference, and run
 * lists, held-back lists, slots and free-slot entries each add their own, so one allocation can
 * sit in several places and goes with the last release. Solutions are counted the same way and
 * chained through a counted pointer to the next one. Both kinds of record change their counts
 * through one locked helper. Check state is not counted: it has a single owner and is moved
 * between solutions.
 */
#include "cm/dispatch/MachineAllocation.h"

#include <cstdio>
#include <new>

#include "core/Context.h"
#include "log/Printer.h"
#include "log/VtAssert.h"
#include "model/CpuUsage.h"

namespace {

// Stands in for a null label, because passing null to a %s conversion is undefined.
const char* label_text(const char* label) { return label ? label : "NULL"; }

// Under the record's own lock: the count after adding delta. A count below 0 is an
// internal error.
int change_count(Semaphore& lock, int32_t& count, int delta, const char* cls, const void* rec, const char* label) {
  lock.p();
  // The new value is copied while the lock is held. Callers decide on destruction from this copy,
  // so when two holders release at once only one of them sees 0.
  int n = count += delta;
  lock.v();
  if (n < 0) VT_FATAL("reference count of a solution record below zero");
  dprintfx(D_REFCOUNT, delta > 0 ? "+REF(%s): %p: count incremented to %d, label %s.\n"
                                 : "-REF(%s): %p: count decremented to %d, label %s.\n",
           cls, rec, n, label_text(label));
  return n;
}

// Each allocation is unlinked before its reference is given back, since that release may destroy
// it.
void release_list(UiList<Machine_Allocation>& list, const char* label) {
  while (Machine_Allocation* a = list.delete_first()) a->rel_ref(label);
}

}  // namespace

// ---- Machine_Allocation ----

Machine_Allocation::Machine_Allocation() = default;

Machine_Allocation::~Machine_Allocation() {
  releaseCpuUsages(_usages, "Machine_Allocation::~Machine_Allocation()");
  clearAdpAllocations();
}

VtAdapter_Allocation* Machine_Allocation::getAdapterAllocation(VtAdapter& adapter) {
  return VtAdapter_Allocation::createAdapterAllocation(&adapter, adapter_allocations);
}

Machine_Allocation& Machine_Allocation::operator=(const Machine_Allocation& other) {
  if (this == &other) return *this;
  machine = other.machine;
  num_tasks = other.num_tasks;
  rc_reason = other.rc_reason;
  pref_level = other.pref_level;
  // The new usages are referenced and gathered here before the old ones are released. A usage
  // present on both sides therefore never drops to 0 in between.
  SimpleVector<CpuUsage*> copy(0, 5);
  SimpleVector<CpuUsage*>& from = const_cast<SimpleVector<CpuUsage*>&>(other._usages);
  for (int i = 0; i < from.size(); ++i) {
    from[i]->get_ref("Machine_Allocation::operator=");
    copy.insert(from[i]);
  }
  releaseCpuUsages(_usages, "Machine_Allocation::operator=");
  for (int i = 0; i < copy.size(); ++i) _usages.insert(copy[i]);
  return *this;
}

int Machine_Allocation::get_ref(const char* label) {
  return change_count(_ref_lock, _count, 1, "Machine_Allocation", this, label);
}

int Machine_Allocation::rel_ref(const char* label) {
  int n = change_count(_ref_lock, _count, -1, "Machine_Allocation", this, label);
  // The record may be gone after this, so only the local n is used for the return value.
  if (n == 0) delete this;
  return n;
}

int Machine_Allocation::display_ref() { return _count; }

// Appends to whatever usages are already there, while reason and level overwrite the earlier
// values. With first == last no usage is added, but both values are still recorded.
void Machine_Allocation::addUsages(CpuUsage** first, CpuUsage** last, int& reason, int& level) {
  for (CpuUsage** u = first; u != last; ++u) {
    (*u)->get_ref("Machine_Allocation::addUsages");
    _usages.insert(*u);
  }
  rc_reason = reason;
  pref_level = level;
}

void Machine_Allocation::scrubUsages() {
  // With num_tasks 2 and five usages, indexes 4, 3 and 2 go and 0 and 1 stay. The test against 0
  // ends the loop on an empty list even if num_tasks is negative.
  while (_usages.size() > num_tasks && _usages.size() > 0) {
    int last = _usages.size() - 1;
    CpuUsage* u = _usages[last];
    _usages.remove(last);
    u->rel_ref("void Machine_Allocation::scrubUsages()");
  }
}

Machine_Allocation* newMachineAllocation(cmMachine* m, const char* label) {
  Machine_Allocation* a = new (std::nothrow) Machine_Allocation();
  if (!a) VT_FATAL("No storage for a Machine_Allocation.");
  a->machine = m;
  // The count starts at 0, so this makes it 1, and that reference belongs to the caller. After
  // addRun the count is 2; the caller's release leaves 1 for the list.
  a->get_ref(label);
  return a;
}

// ---- Accumulator ----

Accumulator::Accumulator(int nodes) : max_nodes(nodes > 0 ? nodes : 1) {
  dprintfx(D_CONFIG, "max_nodes from totalTasks requested %d \n", nodes);
  _runlist = new (std::nothrow) UiList<Machine_Allocation>[max_nodes];
  _non_pref_list = new (std::nothrow) UiList<Machine_Allocation>[max_nodes];
  // The trailing parentheses zero the array: every slot list starts as null and every slot count
  // as 0.
  _slots = new (std::nothrow) Slot*[max_nodes]();
  _slot_count = new (std::nothrow) int32_t[max_nodes]();
  if (!_runlist || !_non_pref_list || !_slots || !_slot_count) VT_FATAL("No storage for an Accumulator.");
  for (int i = 0; i < max_nodes; ++i) {
    // Null placeholders give both vectors max_nodes entries, so that later code can assign by
    // index.
    _check_history.insert(nullptr);
    _reusable.insert(nullptr);
  }
}

Accumulator::~Accumulator() {
  static const char* const who = "Accumulator::~Accumulator()";
  for (int i = 0; i < max_nodes; ++i) {
    release_list(_runlist[i], who);
    release_list(_non_pref_list[i], who);
    if (_slots[i]) _slots[i]->delete_list();
  }
  deleteCheckState();
  delete[] _runlist;
  delete[] _non_pref_list;
  delete[] _slots;
  delete[] _slot_count;
  // The chained solution may still be held elsewhere: only this solution's reference goes.
  if (_next) _next->rel_ref(who);
  if (_kt_partition) _kt_partition->rel_ref();
}

int Accumulator::get_ref(const char* label) { return change_count(_ref_lock, _count, 1, "Accumulator", this, label); }

int Accumulator::rel_ref(const char* label) {
  int n = change_count(_ref_lock, _count, -1, "Accumulator", this, label);
  if (n == 0) delete this;
  return n;
}

int Accumulator::display_ref() { return _count; }

void Accumulator::addRun(int node, Machine_Allocation* allocation) {
  allocation->get_ref("Accumulator::runlist");
  _runlist[node].insert_last(allocation);
}

void Accumulator::addNonPreferred(int node, Machine_Allocation* allocation) {
  allocation->get_ref("Accumulator::non_pref_list");
  _non_pref_list[node].insert_last(allocation);
}

void Accumulator::addRunFirst(int node, Machine_Allocation* allocation) {
  allocation->get_ref("Accumulator::runlist");
  _runlist[node].insert_first(allocation);
}

Machine_Allocation* Accumulator::runAllocationOf(int node, const cmMachine* m) {
  UiList<Machine_Allocation>::cursor_t cur = nullptr;
  while (Machine_Allocation* a = _runlist[node].next(cur))
    if (a->machine == m) return a;
  return nullptr;
}

bool Accumulator::dropNonPreferred(int node, const cmMachine* m, const char* label) {
  UiList<Machine_Allocation>::cursor_t cur = nullptr;
  while (Machine_Allocation* a = _non_pref_list[node].next(cur)) {
    if (a->machine != m) continue;
    // Unlinking comes before the release, which may destroy the allocation. Only the first match
    // is dropped.
    _non_pref_list[node].delete_next(cur);
    a->rel_ref(label);
    return true;
  }
  return false;
}

Machine_Allocation* Accumulator::promoteNonPreferred(int node) {
  Machine_Allocation* a = _non_pref_list[node].delete_first();
  // No count changes here: the reference the held-back list had now belongs to the run list.
  if (a) _runlist[node].insert_last(a);
  return a;
}

int Accumulator::traverseMachineAllocations(void (Machine_Allocation::*op)()) {
  for (int i = 0; i < max_nodes; ++i) {
    UiList<Machine_Allocation>::cursor_t cur = nullptr;
    while (Machine_Allocation* a = _runlist[i].next(cur)) (a->*op)();
    // A null cursor starts the walk at the head of the second list.
    cur = nullptr;
    while (Machine_Allocation* a = _non_pref_list[i].next(cur)) (a->*op)();
  }
  return 0;
}

void Accumulator::setNext(Accumulator* next) {
  // The new reference is taken before the old one is released. Setting the same solution again
  // with a count of 1 goes 1, 2, 1 instead of reaching 0 and destroying it.
  if (next) next->get_ref("Accumulator::next");
  if (_next) _next->rel_ref("Accumulator::next");
  _next = next;
}

void Accumulator::deleteCheckState() {
  for (int i = 0; i < max_nodes; ++i) {
    delete _check_history[i];
    delete _reusable[i];
    // The entries must be null again, because this also runs before new state is made or taken
    // over, and the destructor will delete whatever they hold then.
    _check_history[i] = _reusable[i] = nullptr;
  }
  delete _unusable;
  _unusable = nullptr;
}

void Accumulator::makeCheckState(int nodes, int bits) {
  deleteCheckState();
  char why[64];
  // Nodes from the requested number up to max_nodes keep null vectors, so readers must allow for
  // null.
  for (int i = 0; i < nodes && i < max_nodes; ++i) {
    if (!(_check_history[i] = new (std::nothrow) BitVector(bits))) {
      snprintf(why, sizeof why, "No storage for an BitVector checkHistory[%d].", i);
      VT_FATAL(why);
    }
    if (!(_reusable[i] = new (std::nothrow) BitVector(bits))) {
      snprintf(why, sizeof why, "No storage for an BitVector reusable[%d].", i);
      VT_FATAL(why);
    }
  }
  if (!(_unusable = new (std::nothrow) BitVector(bits))) VT_FATAL("No storage for an BitVector unusable.");
}

void Accumulator::inheritCheckState(Accumulator& from, const char* who) {
  // Without this test, inheriting from itself would delete the very state it is meant to keep.
  if (&from == this) return;
  deleteCheckState();
  for (int i = 0; i < max_nodes && i < from.max_nodes; ++i) {
    _check_history[i] = from._check_history[i];
    _reusable[i] = from._reusable[i];
    // The pointers are moved, not copied; clearing them in the source keeps two solutions from
    // deleting the same vector.
    from._check_history[i] = from._reusable[i] = nullptr;
    dprintfx(D_CONFIG, "%s: inherit machine resource check state for Node %d: checkHistory[%d], reusable[%d]\n", who,
             i, _check_history[i] ? _check_history[i]->count() : 0, _reusable[i] ? _reusable[i]->count() : 0);
  }
  _unusable = from._unusable;
  from._unusable = nullptr;
  dprintfx(D_CONFIG, "%s: inherit machine resource check state: unusable[%d]\n", who,
           _unusable ? _unusable->count() : 0);
}

// ---- Slot ----

Slot::Slot(int32_t index, cmMachine* m, int32_t prefers, Machine_Allocation* alloc)
    : machine_index(index), machine(m), prefer(prefers), allocation(alloc) {
  if (allocation) allocation->get_ref("Slot");
}

Slot::~Slot() {
  if (allocation) allocation->rel_ref("Slot::~Slot()");
}

void Slot::order_insert(Slot** head) {
  // Past this test the head's key is not greater than the new one, so the walk below can start at
  // the head and only ever insert after a slot.
  if (!*head || (*head)->order_key > order_key) {
    next = *head;
    *head = this;
    return;
  }
  Slot* at = *head;
  while (at->next && at->next->order_key <= order_key) at = at->next;
  next = at->next;
  at->next = this;
}

int Slot::within_bound(Slot** head, int bound) {
  if (!*head) return 0;
  // Bound 2 gives keep 3, so a list of five slots loses its last two and 2 is returned. Bound 0 or
  // below gives keep 1.
  int keep = bound > 0 ? bound + 1 : 1;
  Slot* last = *head;
  for (int i = 1; i < keep && last->next; ++i) last = last->next;
  Slot* rest = last->next;
  last->next = nullptr;
  int deleted = 0;
  while (rest) {
    Slot* n = rest->next;
    delete rest;
    rest = n;
    ++deleted;
  }
  return deleted;
}

void Slot::delete_list() {
  Slot* s = this;
  while (s) {
    // The successor is read first because the slot is gone after the delete. The same holds for
    // the caller's head pointer, which this does not reset.
    Slot* n = s->next;
    delete s;
    s = n;
  }
}

// ---- Machine_Tasks ----

Machine_Tasks::Machine_Tasks(int32_t free, Machine_Allocation* alloc) : free_slots(free), allocation(alloc) {
  if (allocation) allocation->get_ref("Machine_Tasks");
}

void Machine_Tasks::order_insert(Machine_Tasks** head) {
  if (!*head || (*head)->free_slots < free_slots) {
    next = *head;
    *head = this;
    return;
  }
  // Inserting 4 into 8, 4, 2 passes the existing 4 and gives 8, 4, 4, 2.
  Machine_Tasks* at = *head;
  while (at->next && at->next->free_slots >= free_slots) at = at->next;
  next = at->next;
  at->next = this;
}

Machine_Allocation* Machine_Tasks::take_allocation() {
  Machine_Allocation* a = allocation;
  // Clearing the pointer keeps delete_list from releasing a reference that now belongs to the
  // caller.
  allocation = nullptr;
  return a;
}

void Machine_Tasks::delete_list() {
  Machine_Tasks* e = this;
  while (e) {
    Machine_Tasks* n = e->next;
    // An entry has no destructor to release its allocation, unlike a slot, so the reference is
    // given back here before the entry is deleted.
    if (e->allocation) e->allocation->rel_ref("void Machine_Tasks::delete_list()");
    delete e;
    e = n;
  }
}
