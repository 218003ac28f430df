// The task-geometry selection of the backfill scheduler: every node of the step is one
// group of tasks that runs on one machine, and the nodes are filled as rows in the step's
// node ordering. A machine that fits the top row (the first row not yet filled) fills it;
// one that fits a later row becomes a candidate slot of that row; one that fits but does
// not match the step's preferences is parked in non_pref_list(0) with its row.
#include <new>

#include "cm/backfill/Hard.h"
#include "cm/backfill/HardGeometry.h"
#include "cm/backfill/HardSelect.h"
#include "cm/dispatch/MachineAllocation.h"
#include "cm/dispatch/SchedulingReasons.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/queues/ClassRec.h"
#include "log/Printer.h"
#include "log/VtAssert.h"
#include "model/Node.h"
#include "model/StepScheduleResult.h"
#include "model/VtClusterResources.h"

namespace hard_geometry {

// A step without a class record counts as one that needs no master, so callers may pass it
// unchecked.
bool requiresMaster(const cmStep* step) {
  return step->_class_rec != nullptr && (step->_class_rec->class_flags & ClassRec::NEEDS_MASTER) != 0;
}

int rowCount(cmStep* step) { return step->nodeCount(); }

// Maps a row to its node index through the step's ordering: with an order of {2, 0, 1}, row 0 is
// node 2 and row 1 is node 0. A row beyond the ordering's size maps to itself, so an empty
// ordering fills the nodes in index order.
int rowNode(cmStep* step, int seq) {
  if (seq < step->_node_order.size()) return step->_node_order[seq];
  return seq;
}

// Finds the node by walking the list from its start, so each call costs up to the whole list. An
// index that is negative or past the end gives null, which callers have to test for.
Node* nodeAt(cmStep* step, int n) {
  ContextList<Node>::cursor_t cur = nullptr;
  int i = 0;
  for (Node* node = step->nodes().list().next(cur); node != nullptr; node = step->nodes().list().next(cur), ++i)
    if (i == n) return node;
  return nullptr;
}

}  // namespace hard_geometry

using namespace hard_geometry;

namespace {

// The slot's allocation with one reference for the caller: a new one for the slot's
// machine when the slot holds none.
Machine_Allocation* slotAllocation(Slot* slot, const char* label) {
  if (slot->allocation == nullptr) return newMachineAllocation(slot->machine, label);
  slot->allocation->get_ref(label);
  return slot->allocation;
}

// Pads the vector with -1 up to the machine's index before storing: index 3 on an empty vector
// makes four entries, of which the first three stay -1, meaning no row recorded. A second call for
// the same machine overwrites its row.
void setMachineRow(Accumulator* acc, int machine_index, int row) {
  Vector<int>& rows = acc->machine_row();
  while (rows.size() <= machine_index) rows.insert(-1);
  rows[machine_index] = row;
}

// A machine never recorded gives -1, which is below every row, so the row test in
// preference_nodes_for_tg does not hold it back.
int machineRow(Accumulator* acc, int machine_index) {
  Vector<int>& rows = acc->machine_row();
  return machine_index < rows.size() ? rows[machine_index] : -1;
}

}  // namespace

// Enters the machine as a candidate from row seq on. It stops at the first row that had no usable
// candidate before; a row that already had one takes the machine too, and the next row is tried.
// The return value is 0 on every path, and the caller keeps its own reference on ma.
int Hard::process_secondary_nodes(cmStep* step, Accumulator* acc, Machine_Allocation* ma, int prefer, int seq) {
  const char* id = step->id().c_str();
  dprintfx(D_NEGOTIATE, "Process_secondary_nodes: Step %s, master %d, worker %d, seq %d, top row %d, prefer %d\n", id,
           acc->masters, acc->workers, seq, acc->top_row, prefer);
  const int rows = rowCount(step);
  const bool master = requiresMaster(step);
  for (;;) {
    if (seq >= rows) return 0;
    int r = rowNode(step, seq);
    while (r == 0 && master) {   // the master's row takes no candidates
      if (++seq >= rows) return 0;
      r = rowNode(step, seq);
    }
    // The node index addresses the accumulator's slot lists, so an index outside them ends the
    // walk before acc->slots is touched.
    if (r < 0 || r >= acc->max_nodes) return 0;
    // The slot takes its own reference on the allocation.
    Slot* slot = new (std::nothrow) Slot(ma->machine->index, ma->machine, prefer, ma);
    if (slot == nullptr) VT_FATAL("No storage for a Slot.");
    Slot*& head = acc->slots(r);
    // Has to be read before order_insert, which can change the head. A head whose order_key is not
    // 0 counts as no candidate, as it does in move_top_row_down.
    const bool was_empty = head == nullptr || head->order_key != 0;
    slot->order_insert(&head);
    acc->slot_count(r) += 1;
    // The bound is the number of rows from the top row through this one: with top row 2 and seq 4
    // it is 3. The number deleted comes off slot_count, which keeps the count in step with the
    // list.
    int deleted = Slot::within_bound(&head, seq + 1 - acc->top_row);
    acc->slot_count(r) -= deleted;
    ++seq;
    dprintfx(D_NEGOTIATE, "Process_secondary_nodes: Step %s, n %d, r %d, num_slot %d, seq %d, top row %d\n", id, r,
             deleted, acc->slot_count(r), seq, acc->top_row);
    // The machine is this row's first candidate, so it is not offered to later rows.
    if (was_empty) return 0;
  }
}

// Run after the top row was filled: while the new top row already has a candidate, it is filled
// from the head of its slot list and the top moves on, so one placed machine can complete several
// rows. Returns 1 when that completes the step, 0 when the cascade stops earlier. The caller's
// nodes_to_go is updated in place.
int Hard::move_top_row_down(cmStep* step, Accumulator* acc, int& nodes_to_go) {
  static const char* const who = "int Hard::move_top_row_down(cmStep*, Accumulator*, int&)";
  const char* id = step->id().c_str();
  dprintfx(D_NEGOTIATE, "Move_top_row_down: Step %s, master %d, worker %d, top row %d\n", id, acc->masters,
           acc->workers, acc->top_row);
  const int rows = rowCount(step);
  const bool master = requiresMaster(step);
  const bool prefs = Hard::hasPreferences(step);
  int row = acc->top_row;
  while (row < rows) {
    int r = rowNode(step, row);
    // The master's row is filled only by check_all_nodes, so the top row steps over it; otherwise
    // it would rest on a row that no ordinary machine can fill.
    if (r == 0 && master) {
      ++row;
      acc->top_row = row;
      continue;
    }
    if (r < 0 || r >= acc->max_nodes) return 0;
    Slot* head = acc->slots(r);
    if (head == nullptr || head->order_key != 0) return 0;
    Machine_Allocation* a = slotAllocation(head, who);
    // A candidate that is not preferred does not fill the row. It is parked with this row's number
    // and the top row stays here, open for a preferred machine found later in the walk.
    if (prefs && head->prefer == 0) {
      acc->addNonPreferred(0, a);
      a->rel_ref(who);
      setMachineRow(acc, head->machine_index, row);
      dprintfx(D_NEGOTIATE,
               "Move_top_row_down: Step %s has preference - machine %s is saved in non pref. list, list size %d, more "
               "%d, m %d\n",
               id, head->machine->name().c_str(), acc->non_pref_list(0).count, row, r);
      return 0;
    }
    acc->addRun(r, a);
    // Gives back the reference slotAllocation handed to this function.
    a->rel_ref(who);
    if (Node* node = nodeAt(step, r)) acc->incrementTaskCount(node->initiatorCount(0));
    acc->top_row += 1;
    acc->workers -= 1;
    nodes_to_go -= 1;
    dprintfx(D_NEGOTIATE,
             "Move_top_row_down: Moving one row down  - Step %s node %d, master %d, worker %d, nodes_to_go %d, more "
             "%d, top row %d\n",
             id, r, acc->masters, acc->workers, nodes_to_go, row, acc->top_row);
    if (acc->masters == 0 && nodes_to_go == 0) return 1;
    ++row;
  }
  return 0;
}

// The second pass, for when the machine walk ended with rows still open: it goes through the rows
// from the start and completes them from slot heads first, then from parked machines. Returns 0
// when all rows are complete, else -1. Nothing is undone on -1: machines already added stay in the
// run lists and workers stays reduced.
int Hard::preference_nodes_for_tg(cmStep* step, Accumulator* acc) {
  static const char* const who = "int Hard::preference_nodes_for_tg(cmStep*, Accumulator*)";
  const char* id = step->id().c_str();
  const int rows = rowCount(step);
  // Counted afresh from all rows, not taken over from the walk; rows the walk already filled are
  // counted off at the end of the loop body.
  int nodes_to_go = rows;
  dprintfx(D_NEGOTIATE, "preference_nodes_for_tg: - Step %s, nodes_to_go %d\n", id, nodes_to_go);
  bool use_slots = true;
  UiList<Machine_Allocation>& parked = acc->non_pref_list(0);
  for (int seq = 0; seq < rows && nodes_to_go > 0; ++seq) {
    int n = rowNode(step, seq);
    Node* node = nodeAt(step, n);
    if (node == nullptr || n >= acc->max_nodes) return -1;
    if (acc->runlist(n).count < node->minInstances()) {
      dprintfx(D_NEGOTIATE, "preference_nodes_for_tg: - Step %s, seq %d, n %d, nodes_to_go %d, non_pref_list size %d\n",
               id, seq, n, nodes_to_go, parked.count);
      Slot* head = acc->slots(n);
      if (use_slots && head != nullptr && head->order_key == 0) {
        Machine_Allocation* a = slotAllocation(head, who);
        acc->addRun(n, a);
        a->rel_ref(who);
        acc->incrementTaskCount(node->initiatorCount(0));
        acc->workers -= 1;
        if (acc->runlist(n).count == node->minInstances()) nodes_to_go -= 1;
        dprintfx(D_NEGOTIATE,
                 "preference_nodes_for_tg : get node from slot - Step %s node %d, worker %d, nodes_to_go %d\n", id, n,
                 acc->workers, nodes_to_go);
        continue;
      }
      // With no slot usable and nothing parked, this row cannot be completed, and one incomplete
      // row fails the step.
      if (parked.count == 0) return -1;
      UiList<Machine_Allocation>::cursor_t cur = nullptr;
      int i = 0;
      while (Machine_Allocation* a = parked.next(cur)) {
        dprintfx(D_NEGOTIATE, "preference_nodes_for_tg: - Step %s, list size %d, i %d, machine %s\n", id, parked.count,
                 i++, a->machine->name().c_str());
        // A parked machine may serve the row it was recorded for or a later one, not an earlier
        // one: a machine recorded with row 2 is passed over at seq 1 and can be taken at seq 2 or
        // 3.
        if (machineRow(acc, a->machine->index) > seq) continue;
        // The list's reference moves to the run list.
        acc->addRun(n, a);
        parked.delete_next(cur);
        a->rel_ref(who);
        acc->incrementTaskCount(node->initiatorCount(0));
        acc->workers -= 1;
        // One machine is added per visit of a row. Leaving the loop here also means the cursor is
        // not used again after the deletion.
        break;
      }
    }
    if (acc->runlist(n).count == node->minInstances())
      nodes_to_go -= 1;
    else
      use_slots = false;
  }
  return nodes_to_go == 0 ? 0 : -1;
}

// Tries one machine against the rows in order and acts on the first row it fits: fill, candidate
// or parked. Returns 1 when the step is complete, else 0, which covers both "placed, more needed"
// and "not usable".
int Hard::check_all_nodes(cmStep* step, Accumulator* acc, cmMachine* machine, int& nodes_to_go, int mode) {
  static const char* const who = "int Hard::check_all_nodes(cmStep*, Accumulator*, cmMachine*, int&, int)";
  const char* id = step->id().c_str();
  const char* name = machine->name().c_str();
  dprintfx(D_NEGOTIATE, "Check_all_nodes: Machine %s, step %s, top row %d\n", name, id, acc->top_row);

  const bool prefs = hasPreferences(step);
  int prefer = 0;
  if (prefs) {
    prefer = preferredMachine(step, machine, nullptr) ? 1 : 0;
    dprintfx(D_NEGOTIATE, "Step %s has preferences %s, prefer = %d \n", id, nodeAt(step, 0)->preferences().c_str(),
             prefer);
  }
  const bool master_only = machine->master_node_exclusive() != 0;
  const bool master = requiresMaster(step);
  const int32_t index = machine->index;
  // A machine beyond the end of node_qualified gets -1, so the seq test below rules out no row for
  // it.
  const int32_t first_row = index < step->node_qualified.size() ? step->node_qualified[index] : -1;
  const int rows = rowCount(step);

  for (int seq = 0; seq < rows; ++seq) {
    const int n = rowNode(step, seq);
    Node* node = nodeAt(step, n);
    if (node == nullptr || n >= acc->max_nodes) continue;
    if (acc->runCount(n) >= node->maxInstances()) {
      dprintfx(D_NEGOTIATE, "Check_all_nodes: Runlist for n %d = max instance %d\n", n, node->maxInstances());
      continue;
    }
    // A master-only machine is tried for node 0 alone. Any other machine is kept off node 0 only
    // when the step needs a master; without one, node 0 is an ordinary row.
    if (master_only ? n != 0 : (n == 0 && master)) continue;
    dprintfx(D_NEGOTIATE, "Check_all_nodes: Machine %s, step %s, node qualified %d, seq %d \n", name, id, first_row,
             seq);
    if (seq < first_row) continue;

    const int reuse = reuse_check(step, acc, n, machine);
    // -2 gives up the machine for the whole step, -1 only for this node, and 1 narrows the
    // resource check to the adapters. check_resources uses -2 in the same way below.
    if (reuse == -2) return 0;
    if (reuse == -1) continue;
    const bool adapters_only = reuse == 1;

    dprintfx(D_NEGOTIATE, "Check_all_nodes: Machine %d is in [%d] bit map for step %s and index is %d\n", index, n, id,
             first_row);
    Machine_Allocation* a = newMachineAllocation(machine, who);
    // A selection for a reservation skips the resource check and takes the machine as fitting.
    const int rc = mode == SELECT_FOR_RESERVATION ? 0 : check_resources(step, node, a, adapters_only);
    // The mark goes to the node tested, which reuse_check and the fabric test read.
    markCheck(step, acc, n, machine, rc);
    if (rc == -2) {
      a->rel_ref(who);
      return 0;
    }
    if (rc != 0) {
      a->rel_ref(who);
      continue;
    }
    dprintfx(D_NEGOTIATE, "Check_all_nodes: Machine %d is reserved for step %s node %d, master %d, worker %d, seq %d\n",
             index, id, n, acc->masters, acc->workers, seq);

    if (seq != acc->top_row && !master_only) {
      // A later row: a candidate of it and of the rows after it.
      process_secondary_nodes(step, acc, a, prefer, seq);
      a->rel_ref(who);
      return 0;
    }
    // Parking leaves nodes_to_go, workers and top_row unchanged, so the row still counts as open
    // and the walk goes on looking for a preferred machine.
    if (prefs && !master_only && prefer == 0) {
      acc->addNonPreferred(0, a);
      a->rel_ref(who);
      setMachineRow(acc, index, seq);
      dprintfx(D_NEGOTIATE,
               "Check_all_nodes: Step %s has preference - machine %s is saved in non pref. list, seq %d, list size %d\n",
               id, name, seq, acc->nonPreferredCount(0));
      return 0;
    }
    nodes_to_go -= 1;
    if (master_only) {
      acc->addRunFirst(n, a);
      acc->masters -= 1;
    } else {
      acc->addRun(n, a);
      acc->incrementTaskCount(node->initiatorCount(0));
      acc->workers -= 1;
      // Here seq equals the top row, so the top moves to the next row, where move_top_row_down
      // continues below.
      acc->top_row = seq + 1;
    }
    a->rel_ref(who);
    for (int k = 0; k < n; ++k) acc->dropNonPreferred(k, machine, who);
    // nodes_to_go includes the master's node. After a master is placed the top row has not moved,
    // so there is no cascade to run.
    if (acc->masters == 0 && nodes_to_go == 0) return 1;
    return master_only ? 0 : move_top_row_down(step, acc, nodes_to_go);
  }
  return 0;
}

// Walks the machines once, offering each to check_all_nodes, and stops as soon as the step is
// complete. If the walk runs out, the preference pass gets a try, and failing that the result of
// fabricTest is returned.
int Hard::schedule_by_task_geometry(cmStep* step, Accumulator* acc, unsigned long long fabric, int mode) {
  static const char* const who = "schedule_by_task_geometry";
  (void)fabric;   // read by the adapter checks through VtSwitchAdapter::_use_fabric_global
  dprintfx(D_SCHED_TRACE, "schedule_by_task_geometry: Entered\n");
  const char* id = step->id().c_str();
  const int rows = rowCount(step);
  acc->top_row = 0;
  acc->workers = rows;
  acc->masters = 0;
  if (requiresMaster(step)) {
    // The master takes one of the rows: 4 rows give 3 workers and 1 master, while nodes_to_go
    // starts at 4.
    acc->workers -= 1;
    acc->masters = 1;
    // Only a master's row in first place is skipped here; one further down is stepped over by
    // move_top_row_down when the top reaches it.
    if (rows > 0 && rowNode(step, 0) == 0) acc->top_row = 1;   // row 0 waits for the master machine
  }
  int nodes_to_go = rows;

  VtClusterResources::floatingResources().initResolveResources();
  resetResourceReqStates(step, false);
  // The filter may refer to this empty vector, so it has to stay in scope for as long as the walk
  // runs.
  BitVector none(0);
  const BitVector& filter = step->step_vector.size() > 0 && step->step_vector[0] ? *step->step_vector[0] : none;

  int outcome = 0;
  {
    // The block ends the walk's lifetime before the preference pass and the fabric test begin.
    SelectionWalk walk(who, mode, filter);
    while (cmMachine* m = walk.next()) {
      dprintfx(D_NEGOTIATE,
               "schedule_by_task_geometry:Step %s is looking at Machine %s, master %d, workers %d, virt preempt "
               "cnt=%d\n",
               id, m->name().c_str(), acc->masters, acc->workers, m->virtuallyPreemptedStepCount);
      if (overlapsReservation(step, m, mode, "RES(schedule_by_task_geometry): Step %s: %s")) continue;
      // Skips a machine of a kind no longer wanted. This also keeps masters from dropping below 0,
      // since check_all_nodes takes one off for each master-only machine it places.
      if ((m->master_node_exclusive() != 0 ? acc->masters : acc->workers) <= 0) continue;
      if (outsideFirmReservation(step, m, "RES(schedule_by_task_geometry): %s")) continue;
      outcome = check_all_nodes(step, acc, m, nodes_to_go, mode);
      if (outcome != 0) break;
    }
  }

  if (outcome == 1) {
    dprintfx(D_SCHED_TRACE, "schedule_by_task_geometry: Exiting(%d)\n", 1);
    return SELECT_DONE;
  }
  // Parked machines are used only after the whole walk, so that preferred ones have first choice.
  // An unplaced master rules this pass out, because it does not tell a master's row from the
  // others.
  if (outcome == 0 && acc->masters == 0 && hasPreferences(step) && preference_nodes_for_tg(step, acc) == 0) {
    dprintfx(D_SCHED_TRACE, "schedule_by_task_geometry: Exiting(%d)\n", 2);
    return SELECT_DONE;
  }
  // Limited to max_nodes, the number of nodes the accumulator's per-node lists are checked against
  // elsewhere.
  const int nodes = step->nodeCount() < acc->max_nodes ? step->nodeCount() : acc->max_nodes;
  SimpleVector<int> required(0, 5);
  for (int n = 0; n < nodes; ++n) {
    Node* node = nodeAt(step, n);
    // Entries go by node index, not by row. A missing node still gets an entry, 0, so that later
    // entries keep their index.
    required.insert(node != nullptr ? node->maxInstances() : 0);
  }
  // With no nodes the vector is empty and has no element 0 to point at, hence the null.
  const int rc = fabricTest(step, acc, nodes, nodes > 0 ? &required[0] : nullptr,
                            "by_task_geo: Node %d has %d reusable machines, requires %d as minimal.\n");
  // The number in the exit traces tells which of the three exits was taken; it is not the return
  // value.
  dprintfx(D_SCHED_TRACE, "schedule_by_task_geometry: Exiting(%d)\n", 3);
  return rc;
}
