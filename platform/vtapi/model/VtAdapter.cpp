/*
 * Describes a machine's network adapter, routes its name and network type, and decides which
 * adapter requirements of a step it can serve. canService() walks the allocation's requirements,
 * filters them with servesRequirement() and asks tasksFor() for a task count. These are virtual,
 * so a derived adapter can change the test or the count and keep the walk.
 */
#include "model/VtAdapter.h"

#include <strings.h>

#include <climits>
#include <string>

#include "log/VtError.h"
#include "model/AdapterReq.h"
#include "model/VtAdapter_Allocation.h"

#include "core/ContextFactory.h"
#include "core/VtStream.h"
#include "log/Printer.h"

namespace {
Context* alloc_adapter() { return new VtAdapter(); }
const int registered = (register_type_name(VT_TYPE_ADAPTER, "VtAdapter"),
                        context_factory().add_context_allocator(VT_TYPE_ADAPTER, &alloc_adapter), 1);
}  // namespace

VtAdapter::VtAdapter() { (void)registered; }

VtAdapter::~VtAdapter() = default;

int32_t VtAdapter::networkTypeCode() const {
  if (_network_type == string("ethernet")) return 1;
  if (_network_type == string("multilink")) return 2;
  return 0;
}

// A switch adapter of type "InfiniBand" answers 1 for codes 94, 95 and 144, but 0 for 145, which
// needs a manager.
int VtAdapter::isType(int32_t code) const {
  if (code == VT_TYPE_ADAPTER || code == sub_type()) return 1;
  const bool infiniband = strcasecmp(_network_type.c_str(), "infiniband") == 0;
  if (code == VT_TYPE_IB_SWITCH_ADAPTER) return infiniband && sub_type() == VT_TYPE_SWITCH_ADAPTER;
  if (code == VT_TYPE_IB_ADAPTER_MANAGER) return infiniband && sub_type() == VT_TYPE_ADAPTER_MANAGER;
  return 0;
}

string& VtAdapter::format(string& out, int indent) const {
  for (int i = 0; i < indent; ++i) out += ' ';
  out += _name;
  out += "(";
  out += _network_type;
  out += ")";
  return out;
}

int VtAdapter::encode(VtStream& s) {
  int id = VT_ADAPTER_NAME;
  if (!s.route(id) || !s.route(_name)) return 0;
  id = VT_ADAPTER_NETWORK_TYPE;
  return s.route(id) && s.route(_network_type);
}

// The id has already been read from the stream when this is called, so only the value is routed
// here.
int VtAdapter::decode(VT_Specification id, VtStream& s) {
  if (id == VT_ADAPTER_NAME) return s.route(_name);
  if (id == VT_ADAPTER_NETWORK_TYPE) return s.route(_network_type);
  dprintfx(D_ALWAYS, "%s: field %d of %s not recognized.\n", dprintf_command(), id, type_name());
  return 0;
}

void VtAdapter::takeReported(const VtAdapter& reported) { _network_type = reported._network_type; }

bool VtAdapter::match(const VtAdapter& other) const {
  return other.sub_type() == sub_type() && other._name == _name && other._network_type == _network_type;
}

// A requirement's name decides alone; its network type is looked at only when the name is empty.
// Type 0 must be handled before the last comparison, because networkTypeCode() also gives 0 for
// names it does not know.
bool VtAdapter::servesRequirement(const AdapterReq& req) const {
  if (req._name.length() > 0) return req._name == _name || req._name == _network_type;
  const bool on_switch = sub_type() == VT_TYPE_SWITCH_ADAPTER;
  if (req._network_type == 0) return on_switch;
  return !on_switch && networkTypeCode() == req._network_type;
}

int32_t VtAdapter::canService(Node&, VtAdapter_Allocation& allocation, _can_service_when when, VtError*& error) {
  ContextList<AdapterReq>* reqs = allocation.requirements();
  // Without a requirement list the answer is 0 and error stays as it was.
  if (!reqs) return 0;
  int32_t least = INT32_MAX;
  bool took = false;
  ContextList<AdapterReq>::cursor_t cur = nullptr;
  while (AdapterReq* req = reqs->list().next(cur)) {
    // An adapter serves one instance of a requirement.
    if (!req || req->isSatisfied() || !servesRequirement(*req) || allocation.taken().find(req)) continue;
    int32_t n = tasksFor(allocation, *req, when);
    if (n <= 0) continue;
    // Taken at once, so that tasksFor() sees it in the allocation when the next requirement is
    // weighed.
    allocation.take(req);
    took = true;
    // The smallest count holds for the whole node: requirements serving 4 and 2 tasks are both
    // taken on and the answer is 2.
    if (n < least) least = n;
  }
  if (took) return least;
  std::string why = "Adapter " + std::string(_name.c_str()) + " cannot serve an adapter requirement of the step.\n";
  error = new VtError(VtError::INFO, why);
  return 0;
}
