// VtSwitchAdapter: an adapter of a switch network (type code 95): its network id, whether
// it is ready, and its window counts (VtWindowIds). A user-space usage takes its windows:
// instances per task times windows per instance times the tasks.
#pragma once

#include <cstdint>

#include "model/VtAdapter.h"
#include "model/VtWindowIds.h"

class VtSwitchAdapter : public VtAdapter {
 public:
  VtSwitchAdapter();
  ~VtSwitchAdapter() override;

  int sub_type() const override { return VT_TYPE_SWITCH_ADAPTER; }
  const char* type_name() const override { return "VtSwitchAdapter"; }
  int encode(VtStream& s) override;
  int decode(VT_Specification id, VtStream& s) override;

  // The network fabric the adapter checks of the scheduling under way serve: the backfill
  // scheduler sets it for each machine selection and for the check before a start; 0, any
  // network, otherwise (and when the cluster has no network ids). While it is set, a switch
  // adapter on another network serves no requirement bound to one network. Negotiation
  // thread only.
  static uint64_t _use_fabric_global;
  // Sets _use_fabric_global for its lifetime and puts back what it found.
  class FabricSelection {
   public:
    explicit FabricSelection(uint64_t fabric) : _saved(_use_fabric_global) { _use_fabric_global = fabric; }
    ~FabricSelection() { _use_fabric_global = _saved; }
    FabricSelection(const FabricSelection&) = delete;
    FabricSelection& operator=(const FabricSelection&) = delete;

   private:
    uint64_t _saved;
  };
  // The requirement's usage is bound to the one switch network chosen for the step: it
  // names none and is of the switch type, or it names "sn_single", or "ib" followed by two
  // characters or more (in any case).
  static bool bindsOneNetwork(const AdapterReq& req);
  // The adapter is on the chosen network, or none is chosen.
  bool onChosenFabric() const { return _use_fabric_global == 0 || _network_id == _use_fabric_global; }

  uint64_t networkId() const { return _network_id; }
  void setNetworkId(uint64_t id) { _network_id = id; }
  bool isReady() const { return _ready != 0; }
  void setReady(bool on) { _ready = on ? 1 : 0; }
  // The MCM the adapter is attached to (-1: none).
  int32_t mcmId() const { return _mcm_id; }
  void setMcmId(int32_t id) { _mcm_id = id; }
  // Task sets the adapter can serve with affinity to the MCM, at most wanted: one window
  // each, of the windows free now (mode 0) or of all its windows (another mode); 0 when it
  // is not ready or not attached to that MCM.
  int32_t check_affinity_usage(int32_t wanted, int32_t mode, int32_t mcm_id) const;
  VtWindowIds& windowIds() { return _windows; }
  const VtWindowIds& windowIds() const { return _windows; }

  // Windows of a usage for a number of tasks: 0 for a usage over IP.
  static int32_t windowsOf(const VtNetworkUsage& u, int32_t tasks);
  void useNetwork(const VtNetworkUsage& u, int32_t tasks) override;
  void releaseNetwork(const VtNetworkUsage& u, int32_t tasks) override;
  void takeReported(const VtAdapter& reported) override;
  bool match(const VtAdapter& other) const override;
  bool readyForStep() const override { return isReady(); }
  // "name(type,network_id=n,READY|NOT_READY,windows=n,mcm=n)".
  string& format(string& out, int indent) const override;
  // A switch adapter that is not ready serves nothing, nor one off the chosen network a
  // requirement bound to one network; in user space each task takes the requirement's
  // windows, of the windows free now or (idle) of all its windows.
  int32_t canService(Node& node, VtAdapter_Allocation& allocation, _can_service_when when,
                     VtError*& error) override;

 protected:
  int32_t tasksFor(const VtAdapter_Allocation& allocation, const AdapterReq& req,
                   _can_service_when when) const override;

 private:
  uint64_t _network_id = 0;
  int32_t _ready = 0;
  int32_t _mcm_id = -1;
  VtWindowIds _windows;
};
