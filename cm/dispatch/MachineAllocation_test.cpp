// Solution records: reference counts, the chain of coscheduled solutions, CPU usages and
// adapter allocations.
#include "cm/dispatch/MachineAllocation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/VtTestSupport.h"
#include "log/Printer.h"
#include "model/CpuUsage.h"
#include "model/VtAdapter.h"

namespace {

// A solution destroyed with its last reference; observed through a subclass.
class Watched : public Accumulator {
 public:
  // Keeps a reference to the caller's flag, so the bool must outlive the object.
  Watched(int nodes, bool& gone) : Accumulator(nodes), _gone(gone) {}
  // Runs when the last rel_ref deletes the object, which makes the moment of destruction visible
  // to the test.
  ~Watched() override { _gone = true; }

 private:
  bool& _gone;
};

// Shows that setNext takes a reference of its own on the next solution, and that destroying a
// solution gives that reference back.
TEST(Solutions, ChainedSolutionLivesWhileItIsHeldElsewhere) {
  bool first_gone = false, second_gone = false;
  Watched* first = new Watched(2, first_gone);
  Watched* second = new Watched(1, second_gone);
  first->get_ref("test");
  second->get_ref("holder");   // e.g. the step of the second coscheduled step
  // The chain's reference joins the one labelled "holder", so the count goes from 1 to 2.
  first->setNext(second);
  EXPECT_EQ(second->display_ref(), 2);
  // This is the last reference on first. Its destruction lets go of the chain, and second drops
  // from 2 to 1 but lives on.
  first->rel_ref("test");
  EXPECT_TRUE(first_gone);
  EXPECT_FALSE(second_gone);
  EXPECT_EQ(second->display_ref(), 1);
  second->rel_ref("holder");
  EXPECT_TRUE(second_gone);

  // Held by the chain alone, it goes with the first.
  first_gone = second_gone = false;
  // Both names are reused for new objects, as the earlier pair is already deleted. This time
  // second gets no reference from the test.
  first = new Watched(1, first_gone);
  second = new Watched(1, second_gone);
  first->get_ref("test");
  first->setNext(second);
  first->rel_ref("test");
  EXPECT_TRUE(first_gone);
  EXPECT_TRUE(second_gone);
}

// Both lists of a solution count as holders of an allocation, even when the same allocation is on
// each, and every count change is traced.
TEST(Solutions, ListsHoldTheirAllocationsAndCountsAreTraced) {
  vt_test::PrinterCapture cap;
  // The flag has to be on before the first get_ref, because the trace lines are counted from the
  // start.
  cap.printer()->add_flags(D_REFCOUNT);
  Accumulator* s = new Accumulator(2);
  s->get_ref("test");
  Machine_Allocation* a = new Machine_Allocation();
  a->get_ref("test");
  s->addRun(1, a);
  s->addNonPreferred(0, a);
  // One reference from the test, one from the run list of node 1 and one from the held-back list
  // of node 0.
  EXPECT_EQ(a->display_ref(), 3);
  EXPECT_EQ(s->runlist(1).count, 1);
  a->rel_ref("test");
  s->rel_ref("test");   // releases both list references: the allocation goes too
  // The three decrements are the test's own release and one for each of the two lists.
  EXPECT_EQ(cap.count_containing("-REF(Machine_Allocation): "), 3);
  // The count reaches 0 inside the solution's destructor, so the label names the destructor and
  // not the test.
  EXPECT_EQ(cap.count_containing("count decremented to 0, label Accumulator::~Accumulator()."), 1);
  EXPECT_EQ(cap.count_containing("+REF(Accumulator): "), 1);
}

// Covers the usages of an allocation: added as a range, cut down to the task count, then shared
// with a second allocation by assignment.
TEST(Solutions, ScrubKeepsTheFirstUsagesAndAssignmentCopiesThem) {
  std::vector<CpuUsage*> usages;
  for (int i = 0; i < 5; ++i) {
    usages.push_back(new CpuUsage());
    usages.back()->get_ref("test");
  }
  Machine_Allocation* a = new Machine_Allocation();
  a->get_ref("test");
  int reason = 3, level = 2;
  // The range is half open, as with iterators, so all five usages go in and each gains a
  // reference. The reason and level passed along end up in rc_reason and pref_level.
  a->addUsages(usages.data(), usages.data() + 5, reason, level);
  EXPECT_EQ(a->rc_reason, 3);
  EXPECT_EQ(a->pref_level, 2);
  a->num_tasks = 2;
  // With num_tasks at 2 the first two of the five usages stay, in their order, and the other three
  // lose the allocation's reference.
  a->scrubUsages();
  ASSERT_EQ(a->usageCount(), 2);
  EXPECT_EQ(a->usage(0), usages[0]);
  EXPECT_EQ(a->usage(1), usages[1]);
  EXPECT_EQ(usages[4]->display_ref(), 1);
  // A task count above the number of usages is harmless: scrubbing shortens the list to at most
  // num_tasks and adds nothing, so two remain.
  a->num_tasks = 5;
  a->scrubUsages();
  EXPECT_EQ(a->usageCount(), 2);

  Machine_Allocation* b = new Machine_Allocation();
  b->get_ref("test");
  // A distinctive value, set before the assignment to show that free_slots is left alone by it.
  b->free_slots = 7;
  // The allocation is found again by this adapter's address, so the adapter has to stay in place
  // while b is in use.
  VtAdapter adapter;
  VtAdapter_Allocation* kept = b->getAdapterAllocation(adapter);
  EXPECT_EQ(b->getAdapterAllocation(adapter), kept);   // one per adapter
  *b = *a;
  // Assignment brings over num_tasks and the usages, but b keeps its own free_slots and adapter
  // allocations.
  EXPECT_EQ(b->free_slots, 7);
  EXPECT_EQ(b->adapter_allocations.find(&adapter), kept);
  EXPECT_EQ(a->adapter_allocations.count(), 0);
  EXPECT_EQ(b->num_tasks, 5);
  // The test, a and b each hold the usage. Assignment takes new references, so releasing both
  // allocations brings the count back to 1.
  EXPECT_EQ(usages[0]->display_ref(), 3);
  a->rel_ref("test");
  b->rel_ref("test");
  EXPECT_EQ(usages[0]->display_ref(), 1);
  for (CpuUsage* u : usages) u->rel_ref("test");
}

// The run and held-back lists as the selection changes them: a master first, a machine's
// allocation found, dropped from a held-back list (its reference given back) or moved to
// the run list with its reference; and the adapter allocations handed from one allocation
// to another.
TEST(Solutions, RunAndHeldBackListsAndAdapterHandOver) {
  // These addresses point at no objects. The calls made here may compare machine pointers but must
  // not follow them.
  cmMachine* m[3] = {reinterpret_cast<cmMachine*>(0x10), reinterpret_cast<cmMachine*>(0x20),
                     reinterpret_cast<cmMachine*>(0x30)};
  Accumulator* s = new Accumulator(2);
  s->get_ref("test");
  Machine_Allocation* a[3];
  // newMachineAllocation hands back an allocation that already carries the "test" reference, so no
  // get_ref follows.
  for (int i = 0; i < 3; ++i) a[i] = newMachineAllocation(m[i], "test");
  s->addRun(0, a[0]);
  s->addRunFirst(0, a[1]);
  EXPECT_EQ(s->runlist(0).head->element, a[1]);
  EXPECT_EQ(s->runAllocationOf(0, m[0]), a[0]);
  EXPECT_EQ(s->runAllocationOf(0, m[2]), nullptr);
  // Run lists are separate for each node: m[0] is on the list of node 0, so the search on node 1
  // finds nothing.
  EXPECT_EQ(s->runAllocationOf(1, m[0]), nullptr);
  s->addNonPreferred(1, a[2]);
  s->addNonPreferred(1, a[0]);
  // The test's reference, the run list of node 0 and the held-back list of node 1.
  EXPECT_EQ(a[0]->display_ref(), 3);
  EXPECT_TRUE(s->dropNonPreferred(1, m[0], "test"));
  // The entry is already gone, so the second call reports false and must not release again: the
  // count stays at 2.
  EXPECT_FALSE(s->dropNonPreferred(1, m[0], "test"));
  EXPECT_EQ(a[0]->display_ref(), 2);
  // After the drop a[2] is the one entry held back on node 1. Promoting it empties that list, and
  // the next call returns null.
  EXPECT_EQ(s->promoteNonPreferred(1), a[2]);
  EXPECT_EQ(s->promoteNonPreferred(1), nullptr);
  EXPECT_EQ(s->runCount(1), 1);
  EXPECT_EQ(s->nonPreferredCount(1), 0);
  EXPECT_EQ(a[2]->display_ref(), 2);   // the reference moved with it

  VtAdapter adapter;
  VtAdapter_Allocation* found = a[0]->getAdapterAllocation(adapter);
  // The table of a[1] was empty, so after the exchange a[0] has none and a[1] holds the same
  // adapter allocation object, not a copy.
  a[1]->swapAdpAllocations(a[0]->adapter_allocations);
  EXPECT_EQ(a[1]->adapter_allocations.find(&adapter), found);
  EXPECT_EQ(a[0]->adapter_allocations.count(), 0);
  // Each allocation is still on one run list, so none is deleted until the solution goes.
  for (Machine_Allocation* x : a) x->rel_ref("test");
  s->rel_ref("test");   // the lists give back the rest: sanitizers see a leak or a double free
}

// The ordered lists of a solution: where an entry is inserted, what a bound keeps, and
// that deleting a list (or the solution holding it) gives the allocations back. Each case
// answers with the list it leaves (key/tag) and the allocations' reference counts.
TEST(Solutions, SlotAndMachineTasksLists) {
  // Owns one reference on each allocation of a case. The counts can therefore still be read after
  // a list is deleted, and the destructor frees the allocations at the end.
  struct Allocs {
    std::vector<Machine_Allocation*> a;
    explicit Allocs(int n) {
      for (int i = 0; i < n; ++i) {
        a.push_back(new Machine_Allocation());
        a.back()->get_ref("test");
      }
    }
    // Writes one digit per allocation, in position order: "2211" means the first two are also held
    // by a list. Counts must stay below 10 to be readable.
    std::string refs() const {
      std::string r;
      for (Machine_Allocation* x : a) r += std::to_string(x->display_ref());
      return r;
    }
    ~Allocs() {
      for (Machine_Allocation* x : a) x->rel_ref("test");
    }
  };
  // A slot list of the keys, in that order (machine_index i tags the i-th).
  auto slots = [](Allocs& al, std::vector<int> keys) {
    Slot* head = nullptr;
    // tail points at the link to fill next, so the first slot needs no special case and an empty
    // key list gives a null head.
    Slot** tail = &head;
    for (size_t i = 0; i < keys.size(); ++i) {
      Slot* s = new Slot(static_cast<int32_t>(i), nullptr, 0, al.a[i]);
      // Keys are set directly and linked in the order given, without order_insert, so the starting
      // list does not depend on the code under test.
      s->order_key = keys[i];
      *tail = s;
      tail = &s->next;
    }
    return head;
  };
  auto show_slots = [](Slot* head) {
    std::string r;
    for (Slot* s = head; s; s = s->next) r += std::to_string(s->order_key) + "/" + std::to_string(s->machine_index) + " ";
    return r;
  };
  auto tasks = [](Allocs& al, std::vector<int> keys) {
    Machine_Tasks* head = nullptr;
    Machine_Tasks** tail = &head;
    for (size_t i = 0; i < keys.size(); ++i) {
      *tail = new Machine_Tasks(keys[i], al.a[i]);
      tail = &(*tail)->next;
    }
    return head;
  };
  // Machine_Tasks are tagged by their allocation's position.
  auto show_tasks = [](Allocs& al, Machine_Tasks* head) {
    std::string r;
    for (Machine_Tasks* t = head; t; t = t->next) {
      // Stays -1 when the entry's allocation is not one of the case's own, for example after it
      // was handed on.
      int tag = -1;
      for (size_t i = 0; i < al.a.size(); ++i)
        if (al.a[i] == t->allocation) tag = static_cast<int>(i);
      r += std::to_string(t->free_slots) + "/" + std::to_string(tag) + " ";
    }
    return r;
  };

  struct Case {
    const char* name;
    // Deferred until the loop at the end, so each case builds and releases its own allocations.
    std::function<std::string()> run;
    const char* expected;
  } cases[] = {
      {"a key-0 slot goes after the key-0 slots",
       [&] {
         Allocs al(4);
         Slot* head = slots(al, {0, 0, 0});
         // The third constructor argument is 1 here, yet the slot shows key 0 in the result: the
         // key does not come from that argument.
         Slot* s = new Slot(3, nullptr, 1, al.a[3]);
         s->order_insert(&head);
         std::string r = show_slots(head) + al.refs();
         head->delete_list();
         return r + " " + al.refs();
       },
       "0/0 0/1 0/2 0/3 2222 1111"},
      {"a slot goes before the first greater key, a smaller key at the head",
       [&] {
         Allocs al(4);
         Slot* head = slots(al, {0, 2});
         Slot* s = new Slot(2, nullptr, 0, al.a[2]);
         s->order_key = 1;
         // Key 1 passes the 0 and stops before the 2.
         s->order_insert(&head);
         s = new Slot(3, nullptr, 0, al.a[3]);
         s->order_key = -1;
         // Key -1 is below the head's 0, so the insertion changes head itself. That is why
         // order_insert takes its address, and why delete_list is later called on the new head.
         s->order_insert(&head);
         std::string r = show_slots(head);
         head->delete_list();
         return r;
       },
       "-1/3 0/0 1/2 2/1 "},
      {"a slot into an empty list",
       [&] {
         Allocs al(1);
         Slot* head = nullptr;
         (new Slot(0, nullptr, 0, al.a[0]))->order_insert(&head);
         std::string r = show_slots(head);
         head->delete_list();
         return r;
       },
       "0/0 "},
      {"within_bound 1 keeps two of four",
       [&] {
         Allocs al(4);
         Slot* head = slots(al, {0, 0, 0, 0});
         // The bound is the last position kept, counted from 0: bound 1 keeps positions 0 and 1,
         // deletes two slots and releases their allocations.
         int deleted = Slot::within_bound(&head, 1);
         std::string r = std::to_string(deleted) + ": " + show_slots(head) + al.refs();
         head->delete_list();
         return r;
       },
       "2: 0/0 0/1 2211"},
      {"within_bound 0 and -3 keep the head alone",
       [&] {
         Allocs al(6);
         // The second list is built by hand because the helper starts its tags and allocations at
         // 0, and the two lists must not share them.
         Slot* h0 = slots(al, {0, 0, 0});
         Slot* h3 = nullptr;
         Slot** tail = &h3;
         for (int i = 3; i < 6; ++i) {
           *tail = new Slot(i, nullptr, 0, al.a[i]);
           tail = &(*tail)->next;
         }
         int d0 = Slot::within_bound(&h0, 0);
         // A negative bound acts like 0: the head stays and the other two slots are deleted, so
         // the head pointer remains usable.
         int d3 = Slot::within_bound(&h3, -3);
         std::string r = std::to_string(d0) + std::to_string(d3) + ": " + show_slots(h0) + show_slots(h3) + al.refs();
         h0->delete_list();
         h3->delete_list();
         return r;
       },
       "22: 0/0 0/3 211211"},
      {"within_bound on one slot deletes none",
       [&] {
         Allocs al(1);
         Slot* head = slots(al, {0});
         int d1 = Slot::within_bound(&head, 1);
         int d0 = Slot::within_bound(&head, 0);
         std::string r = std::to_string(d1) + std::to_string(d0);
         head->delete_list();
         return r;
       },
       "00"},
      {"4 free slots into 8, 4, 2 goes between the 4 and the 2",
       [&] {
         Allocs al(4);
         // Free slots run in descending order, and an equal count goes behind the entries already
         // there.
         Machine_Tasks* head = tasks(al, {8, 4, 2});
         (new Machine_Tasks(4, al.a[3]))->order_insert(&head);
         std::string r = show_tasks(al, head);
         head->delete_list();
         return r;
       },
       "8/0 4/1 4/3 2/2 "},
      {"more free slots than the head go first",
       [&] {
         Allocs al(3);
         Machine_Tasks* head = tasks(al, {8, 4});
         (new Machine_Tasks(9, al.a[2]))->order_insert(&head);
         std::string r = show_tasks(al, head);
         head->delete_list();
         return r;
       },
       "9/2 8/0 4/1 "},
      {"delete_list gives back the allocations still held, not those handed on",
       [&] {
         Allocs al(3);
         Machine_Tasks* head = tasks(al, {8, 4, 2});
         // The reference moves from the entry to the caller without a change in the count.
         // Deleting the list then lowers the first and third to 1, while the taken one stays at 2.
         Machine_Allocation* taken = head->next->take_allocation();
         std::string r = al.refs() + " ";
         head->delete_list();
         r += al.refs();
         // Released under the label of the entry that first took the reference.
         taken->rel_ref("Machine_Tasks");
         return r + " " + al.refs();
       },
       "222 121 111"},
      {"a solution deletes its slot lists and check state",
       [&] {
         Allocs al(3);
         Accumulator* s = new Accumulator(2);
         s->get_ref("test");
         // The solution now owns this list and deletes it with itself, so the case calls no
         // delete_list.
         s->slots(0) = slots(al, {0, 0});
         (new Slot(2, nullptr, 0, al.a[2]))->order_insert(&s->slots(1));
         s->slot_count(0) = 2;
         s->slot_count(1) = 1;
         s->makeCheckState(2, 64);
         s->checkHistory(1)->set(5);
         // Reads "1" for the one bit set in the history and "64" for the size given to
         // makeCheckState, which together make "164".
         std::string r = al.refs() + " " + std::to_string(s->checkHistory(1)->count()) +
                         std::to_string(s->unusable()->size()) + " ";
         s->rel_ref("test");
         return r + al.refs();
       },
       "222 164 111"},
      {"a later attempt takes the check state over",
       [&] {
         Accumulator* first = new Accumulator(2);
         first->get_ref("test");
         first->makeCheckState(2, 32);
         first->checkHistory(0)->set(3);
         first->reusable(0)->set(3);
         first->unusable()->set(7);
         Accumulator* second = new Accumulator(2);
         second->get_ref("test");
         // The state is moved, not copied: first is left with null pointers, and second sees the
         // bits set before.
         second->inheritCheckState(*first, "test");
         std::string r = std::to_string(first->checkHistory(0) == nullptr) + std::to_string(first->unusable() == nullptr) +
                         std::to_string(second->checkHistory(0)->test(3)) + std::to_string(second->reusable(0)->count()) +
                         std::to_string(second->unusable()->test(7)) + std::to_string(second->checkHistory(1)->count());
         first->rel_ref("test");
         second->rel_ref("test");
         return r;
       },
       "111110"},
  };
  // The case name is printed on a mismatch, since the cases share this one expectation.
  for (const Case& c : cases) EXPECT_EQ(c.run(), c.expected) << c.name;
}

}  // namespace
