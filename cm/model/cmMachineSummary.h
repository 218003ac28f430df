// Machine summaries: six of a machine's lists condensed into forms that do not depend on
// the order in which its startd reported them, so that two machines compare with plain
// element-wise equality (machine groups, cmMachineGroup). Built by cmMachine on first
// request and kept until dropped or moved to a group.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "core/string.h"
#include "model/VtAdapterManager.h"

// Texts ordered by byte comparison, the smaller first.
struct SummaryTextLess {
  bool operator()(const string& a, const string& b) const { return strcmpx(a.c_str(), b.c_str()) < 0; }
};

// Consumable resource name to its initial amount ("RDMA" left out).
using ResourceListSummary_t = std::map<string, uint64_t, SummaryTextLess>;

struct AdapterSummary_t {
  struct Counts {
    int32_t readyCount = 0;
    int32_t notReadyCount = 0;
    bool operator==(const Counts& o) const = default;
  };
  std::vector<string> nonSwitchAdapters;   // sorted
  std::map<uint64_t, Counts> fabrics;      // by network id
  bool operator==(const AdapterSummary_t& o) const = default;
};

// One MCM: its CPU count and, per network id, the switch ports attached to it. Every
// construction, copy and destruction is traced.
class VtMcmSummary {
 public:
  VtMcmSummary();
  VtMcmSummary(const VtMcmSummary& o);
  VtMcmSummary& operator=(const VtMcmSummary& o);
  ~VtMcmSummary();
  bool operator==(const VtMcmSummary& o) const { return numCpus == o.numCpus && ports == o.ports; }
  // By numCpus, then the port map pair by pair (a proper prefix first).
  bool operator<(const VtMcmSummary& o) const;

  int32_t numCpus = -1;
  std::map<uint64_t, int32_t> ports;   // network id to numPorts
};

using McmMgrSummary_t = std::vector<VtMcmSummary>;
using FeatureListSummary_t = std::vector<string>;
// The pools of the machine's pool_list, ascending, duplicates kept.
using PoolListSummary_t = std::vector<int32_t>;
// Run-class name to (flags, max_count).
using RunclassSummary_t = std::map<string, std::pair<int32_t, int32_t>, SummaryTextLess>;

// Counts the switch adapters of an adapter manager into the fabrics of an adapter summary.
class AdapterMgrSum : public AdapterFunctor {
 public:
  AdapterMgrSum(std::map<uint64_t, AdapterSummary_t::Counts>* fabrics, const VtAdapterManager* mgr)
      : _fabrics(fabrics), _mgr(mgr) {}
  int operator()(VtSwitchAdapter* adapter) override;

 private:
  std::map<uint64_t, AdapterSummary_t::Counts>* _fabrics;
  const VtAdapterManager* _mgr;
};
