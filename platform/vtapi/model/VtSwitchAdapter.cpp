/*
 * Tells how many tasks a switch adapter can serve, and keeps its window use, its reported state
 * and its stream form. Scheduling enters at canService, which rejects an adapter that is not ready
 * and leaves the rest to the base class; tasksFor supplies the limit set by the chosen network and
 * the windows. Starting and ending a usage go through useNetwork and releaseNetwork, which change
 * the used count that tasksFor and check_affinity_usage subtract. The chosen network is static
 * state shared by all adapters, so it must be set before these checks run.
 */
#include "model/VtSwitchAdapter.h"

#include <strings.h>

#include <climits>
#include <cstring>
#include <string>

#include "core/ContextFactory.h"
#include "core/VtStream.h"
#include "model/VtNetworkUsage.h"
#include "log/VtError.h"
#include "model/AdapterReq.h"
#include "model/VtAdapter_Allocation.h"

namespace {
Context* alloc_switch_adapter() { return new VtSwitchAdapter(); }
const int registered =
    (register_type_name(VT_TYPE_SWITCH_ADAPTER, "VtSwitchAdapter"),
     context_factory().add_context_allocator(VT_TYPE_SWITCH_ADAPTER, &alloc_switch_adapter), 1);
}  // namespace

uint64_t VtSwitchAdapter::_use_fabric_global = 0;

VtSwitchAdapter::VtSwitchAdapter() { (void)registered; }

VtSwitchAdapter::~VtSwitchAdapter() = default;

int32_t VtSwitchAdapter::windowsOf(const VtNetworkUsage& u, int32_t tasks) {
  if (u._mode == 0 || tasks <= 0 || u._instances <= 0 || u._windows <= 0) return 0;   // over IP
  // Widened before multiplying, then capped: 2 instances of 3 windows for 4 tasks take 24 windows.
  int64_t w = int64_t(u._instances) * u._windows * tasks;
  return w > INT32_MAX ? INT32_MAX : static_cast<int32_t>(w);
}

void VtSwitchAdapter::useNetwork(const VtNetworkUsage& u, int32_t tasks) {
  _windows.useWindows(windowsOf(u, tasks));
}

void VtSwitchAdapter::releaseNetwork(const VtNetworkUsage& u, int32_t tasks) {
  // The amount is computed anew, not remembered, so the usage and task count must be those given
  // to useNetwork or the used count drifts.
  _windows.releaseWindows(windowsOf(u, tasks));
}

int32_t VtSwitchAdapter::check_affinity_usage(int32_t wanted, int32_t mode, int32_t mcm_id) const {
  // The test for a negative _mcm_id keeps an unattached adapter (-1) from matching a request for
  // MCM -1.
  if (!isReady() || _mcm_id < 0 || _mcm_id != mcm_id || wanted <= 0) return 0;
  // With 16 windows, 10 of them used, and 8 wanted, mode 0 answers 6 and another mode answers 8.
  int32_t n = _windows.totalWindows() - (mode == 0 ? _windows.usedWindows() : 0);
  if (n < 0) n = 0;
  return n < wanted ? n : wanted;
}

string& VtSwitchAdapter::format(string& out, int indent) const {
  for (int i = 0; i < indent; ++i) out += ' ';
  string text;
  dprintfToBuf(text, 0, "%s(%s,network_id=%llu,%s,windows=%d,mcm=%d)", adapterName().c_str(), networkType().c_str(),
               static_cast<unsigned long long>(_network_id), _ready ? "READY" : "NOT_READY",
               static_cast<int>(_windows.totalWindows()), static_cast<int>(_mcm_id));
  out += text;
  return out;
}

void VtSwitchAdapter::takeReported(const VtAdapter& reported) {
  VtAdapter::takeReported(reported);
  if (const auto* r = dynamic_cast<const VtSwitchAdapter*>(&reported)) {
    _network_id = r->_network_id;
    _ready = r->_ready;
    _mcm_id = r->_mcm_id;
    // Only the total is taken over; the used count is this object's own bookkeeping and survives a
    // report.
    _windows.setTotalWindows(r->_windows.totalWindows());
  }
}

bool VtSwitchAdapter::match(const VtAdapter& other) const {
  if (!VtAdapter::match(other)) return false;
  const auto* o = dynamic_cast<const VtSwitchAdapter*>(&other);
  // The cast gives null for an adapter of another kind, which then does not match.
  return o && o->_network_id == _network_id;
}

int VtSwitchAdapter::encode(VtStream& s) {
  if (!VtAdapter::encode(s)) return 0;
  int id = VT_SWITCH_ADAPTER_NETWORK_ID;
  if (!s.route(id) || !s.route(_network_id)) return 0;
  id = VT_SWITCH_ADAPTER_READY;
  if (!s.route(id) || !s.route(_ready)) return 0;
  id = VT_SWITCH_ADAPTER_WINDOWS;
  // Only the total is routed; the used count stays out of the record, so a decoded adapter does
  // not learn it.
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
      // A negative total fails the decode here; setTotalWindows alone would quietly turn it into
      // 0.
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

bool VtSwitchAdapter::bindsOneNetwork(const AdapterReq& req) {
  const char* name = req._name.c_str();
  if (!*name) return req._network_type == 0;
  // The length counts the "ib" too: "ib0" does not bind, "IB01" does.
  return strcasecmp(name, "sn_single") == 0 || (strlen(name) >= 4 && strncasecmp(name, "ib", 2) == 0);
}

int32_t VtSwitchAdapter::canService(Node& node, VtAdapter_Allocation& allocation, _can_service_when when,
                                    VtError*& error) {
  if (!isReady()) {
    error = new VtError(VtError::INFO, "Adapter " + std::string(adapterName().c_str()) + " is not ready.\n");
    return 0;
  }
  // Off the chosen network, is a requirement this adapter would serve refused for it?
  bool off_fabric = false;
  // Noted before the base call so that a refusal can be explained by the network. It only affects
  // the message; the refusal itself comes from tasksFor.
  if (!onChosenFabric() && allocation.requirements()) {
    ContextList<AdapterReq>::cursor_t cur = nullptr;
    while (AdapterReq* req = allocation.requirements()->list().next(cur))
      if (req && !req->isSatisfied() && bindsOneNetwork(*req) && servesRequirement(*req)) off_fabric = true;
  }
  const int32_t n = VtAdapter::canService(node, allocation, when, error);
  if (n <= 0 && off_fabric) {
    // The network reason replaces whatever message the base call left; deleting a null pointer
    // does nothing.
    delete error;
    string why;
    dprintfToBuf(why, 0, "Adapter %s is on network %llu, not on network %llu chosen for the step.\n",
                 adapterName().c_str(), static_cast<unsigned long long>(_network_id),
                 static_cast<unsigned long long>(_use_fabric_global));
    error = new VtError(VtError::INFO, std::string(why.c_str()));
  }
  return n;
}

int32_t VtSwitchAdapter::tasksFor(const VtAdapter_Allocation& allocation, const AdapterReq& req,
                                  _can_service_when when) const {
  // Tested before the IP case, so even an IP requirement gets no tasks here when it is bound to
  // one network and the adapter is on another.
  if (!onChosenFabric() && bindsOneNetwork(req)) return 0;
  if (req._mode == 0) return INT32_MAX;   // over IP: no windows
  int64_t per_task = req._windows;
  // A task needs the windows of the user-space requirements already taken as well. With 16
  // windows, 4 used, 2 required and 1 taken earlier, a task needs 3: 12 / 3 = 4 tasks now, 16 / 3
  // = 5 when idle.
  for (int i = 0; i < allocation.taken().size(); ++i)
    if (allocation.taken()[i]->_mode != 0) per_task += allocation.taken()[i]->_windows;
  // INT32_MAX means windows set no limit; returning here also avoids a division by zero.
  if (per_task <= 0) return INT32_MAX;
  int64_t free = _windows.totalWindows() - (when == IDLE ? 0 : _windows.usedWindows());
  // The used count is not capped by the total, so the difference can be negative.
  if (free < 0) free = 0;
  int64_t n = free / per_task;
  return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
}
