/*
 * Carries a change in a machine's running tasks over to the totals of the job class. Each method
 * reads the free initiators, applies the requirement to tasks_running, reads them again and caps
 * both readings by the machine's free starters. The difference goes to numInitAvail, a crossing of
 * zero to numMachAvail. The caller supplies both starter readings, so it must have them before the
 * call. An increase undoes a decrease when given the same two vectors swapped.
 */
#include "cm/queues/RunClassRec.h"

#include <algorithm>

#include "cm/model/VirtualSpaces.h"

#include "core/string.h"
#include "cm/queues/ClassRec.h"

// The second argument is a bare class name, not a record, so a look-up passes the string itself.
int runclass_name_compare(void* rec, void* name) {
  return strcmpx(static_cast<RunClassRec*>(rec)->class_rec->name, static_cast<const char*>(name));
}

namespace {

// A vector shorter than the range counts as no free starters there, which caps availability at 0.
int at_or_zero(const std::vector<int>& v, size_t i) { return i < v.size() ? v[i] : 0; }

}  // namespace

void RunClassRec::decreaseVirtualResourcesByRequirements(std::vector<int>& machineBefore,
                                                        std::vector<int>& machineAfter) {
  VirtualSpaces* vs = virtual_spaces();
  int32_t first = vs->first(), last = vs->last();
  std::vector<int> before, after;
  for (int32_t k = first; k <= last; ++k) before.push_back(max_count - tasks_running.getVirtual(k));
  tasks_running.decreaseVirtualResourcesByRequirements();
  for (int32_t k = first; k <= last; ++k) after.push_back(max_count - tasks_running.getVirtual(k));
  for (int32_t k = first; k <= last; ++k) {
    size_t i = static_cast<size_t>(k - first);
    int eff_before = std::min(before[i], at_or_zero(machineBefore, i));
    int eff_after = std::min(after[i], at_or_zero(machineAfter, i));
    // With max_count 4, 2 running and starters going from 1 to 0, min(2, 1) = 1 becomes min(1, 0)
    // = 0: drop is 1 and the machine is lost.
    int drop = std::max(eff_before - eff_after, 0);
    if (eff_before > 0 && eff_after <= 0) class_rec->numMachAvail.decreaseVirtual(1, k, k);
    class_rec->numInitAvail.decreaseVirtual(drop, k, k);
  }
}

void RunClassRec::increaseVirtualResourcesByRequirements(std::vector<int>& machineBefore,
                                                        std::vector<int>& machineAfter) {
  VirtualSpaces* vs = virtual_spaces();
  int32_t first = vs->first(), last = vs->last();
  std::vector<int> before, after;
  for (int32_t k = first; k <= last; ++k) before.push_back(max_count - tasks_running.getVirtual(k));
  tasks_running.increaseVirtualResourcesByRequirements();
  for (int32_t k = first; k <= last; ++k) after.push_back(max_count - tasks_running.getVirtual(k));
  for (int32_t k = first; k <= last; ++k) {
    size_t i = static_cast<size_t>(k - first);
    int eff_before = std::min(before[i], at_or_zero(machineBefore, i));
    int eff_after = std::min(after[i], at_or_zero(machineAfter, i));
    int rise = std::max(eff_after - eff_before, 0);
    // Counted only on the crossing from none to some: a rise from 2 to 3 adds an initiator but no
    // machine.
    if (eff_before <= 0 && eff_after > 0) class_rec->numMachAvail.increaseVirtual(1, k, k);
    class_rec->numInitAvail.increaseVirtual(rise, k, k);
  }
}

void RunClassRec::decreaseRealResourcesByRequirements(std::vector<int>& machineBefore,
                                                     std::vector<int>& machineAfter) {
  int32_t last = virtual_spaces()->last();
  std::vector<int> before, after;
  before.push_back(max_count - tasks_running.getReal());
  // Spaces are read from 0, not from first, since a real change shows in the virtual amounts too.
  for (int32_t i = 0; i <= last; ++i) before.push_back(max_count - tasks_running.getVirtual(i));
  tasks_running.decreaseRealResourcesByRequirements();
  after.push_back(max_count - tasks_running.getReal());
  for (int32_t i = 0; i <= last; ++i) after.push_back(max_count - tasks_running.getVirtual(i));
  for (size_t e = 0; e < before.size(); ++e) {
    int eff_before = std::min(before[e], at_or_zero(machineBefore, e));
    int eff_after = std::min(after[e], at_or_zero(machineAfter, e));
    int drop = std::max(eff_before - eff_after, 0);
    bool lost = eff_before > 0 && eff_after <= 0;
    if (e == 0) {
      // Now: the real amount alone.
      if (lost) class_rec->numMachAvail.decreaseReal(1, -1);
      class_rec->numInitAvail.decreaseReal(drop, -1);
    } else {
      int32_t k = static_cast<int32_t>(e - 1);
      if (lost) class_rec->numMachAvail.decreaseVirtual(1, k, k);
      class_rec->numInitAvail.decreaseVirtual(drop, k, k);
    }
  }
}
