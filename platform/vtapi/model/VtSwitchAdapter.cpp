#include "model/VtSwitchAdapter.h"

#include <climits>

#include "core/ContextFactory.h"
#include "core/VtStream.h"
#include "model/VtNetworkUsage.h"

namespace {
Context* alloc_switch_adapter() { return new VtSwitchAdapter(); }
const int registered =
    (register_type_name(VT_TYPE_SWITCH_ADAPTER, "VtSwitchAdapter"),
     context_factory().add_context_allocator(VT_TYPE_SWITCH_ADAPTER, &alloc_switch_adapter), 1);
}  // namespace

VtSwitchAdapter::VtSwitchAdapter() { (void)registered; }

VtSwitchAdapter::~VtSwitchAdapter() = default;

int32_t VtSwitchAdapter::windowsOf(const VtNetworkUsage& u, int32_t tasks) {
  if (u._mode == 0 || tasks <= 0 || u._instances <= 0 || u._windows <= 0) return 0;   // over IP
  int64_t w = int64_t(u._instances) * u._windows * tasks;
  return w > INT32_MAX ? INT32_MAX : static_cast<int32_t>(w);
}

void VtSwitchAdapter::useNetwork(const VtNetworkUsage& u, int32_t tasks) {
  _windows.useWindows(windowsOf(u, tasks));
}

void VtSwitchAdapter::releaseNetwork(const VtNetworkUsage& u, int32_t tasks) {
  _windows.releaseWindows(windowsOf(u, tasks));
}

int32_t VtSwitchAdapter::check_affinity_usage(int32_t wanted, int32_t mode, int32_t mcm_id) const {
  if (!isReady() || _mcm_id < 0 || _mcm_id != mcm_id || wanted <= 0) return 0;
  int32_t n = _windows.totalWindows() - (mode == 0 ? _windows.usedWindows() : 0);
  if (n < 0) n = 0;
  return n < wanted ? n : wanted;
}

void VtSwitchAdapter::takeReported(const VtAdapter& reported) {
  VtAdapter::takeReported(reported);
  if (const auto* r = dynamic_cast<const VtSwitchAdapter*>(&reported)) {
    _network_id = r->_network_id;
    _ready = r->_ready;
    _mcm_id = r->_mcm_id;
    _windows.setTotalWindows(r->_windows.totalWindows());
  }
}

int VtSwitchAdapter::encode(VtStream& s) {
  if (!VtAdapter::encode(s)) return 0;
  int id = VT_SWITCH_ADAPTER_NETWORK_ID;
  if (!s.route(id) || !s.route(_network_id)) return 0;
  id = VT_SWITCH_ADAPTER_READY;
  if (!s.route(id) || !s.route(_ready)) return 0;
  id = VT_SWITCH_ADAPTER_WINDOWS;
  int total = _windows.totalWindows();
  if (!s.route(id) || !s.route(total)) return 0;
  id = VT_SWITCH_ADAPTER_MCM;
  return s.route(id) && s.route(_mcm_id);
}

int VtSwitchAdapter::decode(VT_Specification id, VtStream& s) {
  switch (id) {
    case VT_SWITCH_ADAPTER_NETWORK_ID:
      return s.route(_network_id);
    case VT_SWITCH_ADAPTER_READY:
      return s.route(_ready);
    case VT_SWITCH_ADAPTER_WINDOWS: {
      int total = 0;
      if (!s.route(total) || total < 0) return 0;
      _windows.setTotalWindows(total);
      return 1;
    }
    case VT_SWITCH_ADAPTER_MCM:
      return s.route(_mcm_id);
    default:
      return VtAdapter::decode(id, s);
  }
}
