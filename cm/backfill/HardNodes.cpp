// The check state of a solution, the minimum-machines test and the completion of a
// solution from held-back machines.
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/dispatch/MachineAllocation.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "log/Printer.h"
#include "model/Node.h"

namespace {

// Keeps a solution's per-machine check marks and tests or completes its machine lists against the
// step's node counts. Both node methods take the step's nodes in list order, and a node's position
// there is the index of its run and held-back lists in the solution. reuse_check works on the
// solution's bit maps instead, indexed by machine.
std::vector<Node*> nodes_of(cmStep* step) {
  std::vector<Node*> out;
  ContextList<Node>::cursor_t cur = nullptr;
  while (Node* n = step->nodes().list().next(cur)) out.push_back(n);
  return out;
}

// A missing map prints '-' just like a clear bit, so the trace cannot tell the two apart.
char mark(BitVector* v, int i) { return v && v->test(i) ? 'X' : '-'; }

}  // namespace

int Hard::reuse_check(cmStep* step, Accumulator* acc, int n, cmMachine* m) {
  const int i = m->index;
  BitVector* unusable = acc->unusable();
  BitVector* history = acc->checkHistory(n);
  BitVector* reusable = acc->reusable(n);
  dprintfx(D_CONFIG,
           "Machine %d %s bit map state: < unusable, checkHistory[%d], reusable[%d] > = [%c,%c,%c]  for step %s\n", i,
           m->name().c_str(), n, n, mark(unusable, i), mark(history, i), mark(reusable, i), step->id().c_str());
  // The unusable map outranks the history: a machine set there gives -2 whatever was found
  // earlier.
  if (unusable && unusable->test(i)) return -2;
  // A machine seen before gives 1 if it was found reusable and -1 if not. The first visit sets the
  // mark and gives 0, so the caller has to measure it; without a history map each visit counts as
  // the first.
  if (history && history->test(i)) return reusable && reusable->test(i) ? 1 : -1;
  if (history) history->set(i);
  dprintfx(D_NEGOTIATE, "Machine %s is marked checked for step %s\n", m->name().c_str(), step->id().c_str());
  return 0;
}

int Hard::minimum_nodes(cmStep* step, Accumulator* acc) {
  const std::vector<Node*> nodes = nodes_of(step);
  for (size_t n = 0; n < nodes.size(); ++n)
    if (acc->runCount(static_cast<int>(n)) < nodes[n]->minInstances()) return -1;
  return 0;
}

int Hard::preference_nodes(cmStep* step, Accumulator* acc, int mode) {
  static const char* const who = "int Hard::preference_nodes(cmStep*, Accumulator*, int)";
  const char* sid = step->id().c_str();
  const std::vector<Node*> nodes = nodes_of(step);
  const int count = static_cast<int>(nodes.size());
  auto sizes = [&](int n) {
    dprintfx(D_RESERVATION,
             "AR: Hard::preference_nodes: step %s: non_pref_list[%d].size()=%d, run_list[%d].size()=%d, "
             "cm_step->theNode(%d)->minInstances()=%d\n",
             sid, n, acc->nonPreferredCount(n), n, acc->runCount(n), n, nodes[n]->minInstances());
  };
  // The first held-back machine of node n runs it; the same machine leaves the held-back
  // lists of the later nodes.
  auto move = [&](int n) {
    Machine_Allocation* a = acc->promoteNonPreferred(n);
    acc->incrementTaskCount(nodes[n]->initiatorCount(0));
    for (int k = n + 1; k < count; ++k) acc->dropNonPreferred(k, a->machine, who);
  };

  // Counts the nodes still below their minimum. With three nodes of which two reach it, 1 is left
  // and the call fails; the moves made so far stay in the solution.
  int to_go = count;
  dprintfx(D_RESERVATION, "AR: Hard::preference_nodes: step %s: nodes_to_go = %d\n", sid, to_go);
  for (int n = 0; n < count; ++n) {
    sizes(n);
    while (acc->runCount(n) < nodes[n]->minInstances() && acc->nonPreferredCount(n) > 0) move(n);
    if (acc->runCount(n) >= nodes[n]->minInstances()) to_go -= 1;
  }
  dprintfx(D_RESERVATION, "AR: Hard::preference_nodes: step %s: nodes_to_go = %d\n", sid, to_go);
  if (to_go > 0) return -1;

  // Only once each node has its minimum are the remaining held-back machines used to go on towards
  // the maximum.
  for (int n = 0; n < count; ++n) {
    sizes(n);
    while (acc->runCount(n) < nodes[n]->maxInstances() && acc->nonPreferredCount(n) > 0) {
      // The cap is tested before the move, with the tasks the next machine would add. At 6 tasks,
      // 4 per machine and a cap of 8, 10 exceeds 8 and the machine is not taken.
      if (mode == SELECT_FOR_RESERVATION &&
          acc->taskCount() + nodes[n]->initiatorCount(0) > step->max_cluster_tasks_virtual) {
        dprintfx(D_RESERVATION | D_NEGOTIATE,
                 "AR: Hard::preference_nodes: assigned_tasks(%d) exceeded max_cluster_tasks_virtual(%d).\n",
                 acc->taskCount() + nodes[n]->initiatorCount(0), step->max_cluster_tasks_virtual);
        // Leaves this node only; a later node with fewer tasks per machine may still fit under the
        // cap.
        break;
      }
      move(n);
    }
  }
  return 0;
}
