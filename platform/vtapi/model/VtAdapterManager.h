// VtAdapterManager: an adapter (type code 96) that groups switch adapters of a machine; it
// owns them. traverse applies a functor to each in order.
#pragma once

#include <cstdint>

#include "model/VtAdapter.h"
#include "model/VtSwitchAdapter.h"
#include "core/SimpleVector.h"

// A function object over switch adapters; answers 1 to go on, 0 to stop.
class AdapterFunctor {
 public:
  virtual ~AdapterFunctor() = default;
  virtual int operator()(VtSwitchAdapter* adapter) = 0;
  string _name;
};

class VtAdapterManager : public VtAdapter {
 public:
  // Most members a routed manager may carry.
  static constexpr int MAX_ADAPTERS = 1024;

  VtAdapterManager();
  ~VtAdapterManager() override;

  int sub_type() const override { return VT_TYPE_ADAPTER_MANAGER; }
  const char* type_name() const override { return "VtAdapterManager"; }
  int encode(VtStream& s) override;
  int decode(VT_Specification id, VtStream& s) override;

  int count() const { return _adapters.size(); }
  VtSwitchAdapter* adapter(int i) const { return _adapters[i]; }
  // Takes the adapter over.
  void addAdapter(VtSwitchAdapter* a) { _adapters.insert(a); }
  // Applies f to each switch adapter in order until it answers 0; the last answer (1 for
  // none).
  int traverse(AdapterFunctor& f) const;
  // "name(type,aggregate,members=n)"; the members have their own lines.
  string& format(string& out, int indent) const override;

 private:
  SimpleVector<VtSwitchAdapter*> _adapters{0, 2};
};
