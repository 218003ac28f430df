/*
 * Keeps one allocation per adapter and, through take and clearSatisfiedReqs, moves the _satisfied
 * count of the requirements themselves. That count is shared: several adapters may take the same
 * requirement, and each adds one.
 */
#include "model/VtAdapter_Allocation.h"

VtAdapter_Allocation* VtAdapter_Allocation::createAdapterAllocation(VtAdapter* adapter,
                                                                    VtAdapter_AllocationTable& table) {
  if (!adapter) return nullptr;
  // An adapter is matched by address, so asking again returns the same entry with what it has
  // taken.
  if (VtAdapter_Allocation* a = table.find(adapter)) return a;
  VtAdapter_Allocation* a = new VtAdapter_Allocation(adapter);
  table.add(a);
  return a;
}

void VtAdapter_Allocation::take(AdapterReq* req) {
  _taken.insert(req);
  req->_satisfied += 1;
}

int32_t VtAdapter_Allocation::satisfiedReqs() const {
  int32_t n = 0;
  for (int i = 0; i < _taken.size(); ++i)
    if (_taken[i]->isSatisfied()) ++n;
  return n;
}

void VtAdapter_Allocation::clearSatisfiedReqs() {
  // A count already at 0 stays there. The requirements must still exist here, since the list holds
  // bare pointers.
  for (int i = 0; i < _taken.size(); ++i)
    if (_taken[i]->_satisfied > 0) _taken[i]->_satisfied -= 1;
  _taken.clear();
}

VtAdapter_AllocationTable::~VtAdapter_AllocationTable() { clear(); }

void VtAdapter_AllocationTable::clear() {
  for (int i = 0; i < _allocations.size(); ++i) delete _allocations[i];
  _allocations.clear();
}

VtAdapter_Allocation* VtAdapter_AllocationTable::find(const VtAdapter* adapter) const {
  for (int i = 0; i < _allocations.size(); ++i)
    if (_allocations[i]->adapter() == adapter) return _allocations[i];
  return nullptr;
}
