// VtAdapter_Allocation: what one adapter of a machine takes on for the step being placed:
// the step's adapter requirements it serves. VtAdapter_AllocationTable holds one per
// adapter of a machine (a machine allocation owns one table).
#pragma once

#include <cstdint>

#include "model/AdapterReq.h"
#include "util/ContextList.h"
#include "core/SimpleVector.h"

class VtAdapter;
class VtAdapter_AllocationTable;

class VtAdapter_Allocation {
 public:
  explicit VtAdapter_Allocation(VtAdapter* adapter) : _adapter(adapter) {}
  VtAdapter_Allocation(const VtAdapter_Allocation&) = delete;
  VtAdapter_Allocation& operator=(const VtAdapter_Allocation&) = delete;

  // The table's allocation of the adapter, made when it has none yet.
  static VtAdapter_Allocation* createAdapterAllocation(VtAdapter* adapter, VtAdapter_AllocationTable& table);

  VtAdapter* adapter() const { return _adapter; }
  // The step's requirements the adapter is asked about (set by the check, not owned).
  ContextList<AdapterReq>* requirements() const { return _requirements; }
  void setRequirements(ContextList<AdapterReq>* reqs) { _requirements = reqs; }

  // Takes the requirement on: it counts one more adapter.
  void take(AdapterReq* req);
  // Requirements taken on, and of those the ones that now have all their adapters.
  const SimpleVector<AdapterReq*>& taken() const { return _taken; }
  int32_t satisfiedReqs() const;
  // Drops the requirements taken on; each counts one adapter less.
  void clearSatisfiedReqs();

 private:
  VtAdapter* _adapter;
  ContextList<AdapterReq>* _requirements = nullptr;
  SimpleVector<AdapterReq*> _taken{0, 2};
};

class VtAdapter_AllocationTable {
 public:
  VtAdapter_AllocationTable() = default;
  ~VtAdapter_AllocationTable();
  VtAdapter_AllocationTable(const VtAdapter_AllocationTable&) = delete;
  VtAdapter_AllocationTable& operator=(const VtAdapter_AllocationTable&) = delete;

  // The adapter's allocation, or null.
  VtAdapter_Allocation* find(const VtAdapter* adapter) const;
  // Takes the allocation over.
  void add(VtAdapter_Allocation* a) { _allocations.insert(a); }
  int count() const { return _allocations.size(); }
  // Deletes every allocation.
  void clear();
  // Exchanges the allocations of the two tables.
  void swap(VtAdapter_AllocationTable& other) {
    SimpleVector<VtAdapter_Allocation*> mine(_allocations);
    _allocations = other._allocations;
    other._allocations = mine;
  }

 private:
  SimpleVector<VtAdapter_Allocation*> _allocations{0, 2};
};
