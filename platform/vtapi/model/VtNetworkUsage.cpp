/*
 * Implements the routed record of one network usage, its identity in context lists and its printed
 * form. A field code ties the parts together: the name table registers it, the field list passes
 * it to route_fields, and fetch and do_insert map it to a member. A new field therefore needs an
 * entry in both tables and a case in both switches.
 */
#include "model/VtNetworkUsage.h"

#include <cstdio>

#include "core/ContextFactory.h"
#include "model/FieldRouting.h"

namespace {
const SpecificationName names[] = {
    {VT_NETWORK_USAGE_ID, "NetworkUsageId"},           {VT_NETWORK_USAGE_TYPE, "NetworkUsageType"},
    {VT_NETWORK_USAGE_PROTOCOL, "NetworkUsageProtocol"}, {VT_NETWORK_USAGE_INSTANCES, "NetworkUsageInstances"},
    {VT_NETWORK_USAGE_WINDOWS, "NetworkUsageWindows"},   {VT_NETWORK_USAGE_EXCLUSIVE, "NetworkUsageExclusive"},
    {VT_NETWORK_USAGE_MODE, "NetworkUsageMode"},         {VT_NETWORK_USAGE_REQ_INDEX, "NetworkUsageReqIndex"},
};
const VT_Specification fields[] = {VT_NETWORK_USAGE_ID,        VT_NETWORK_USAGE_TYPE,     VT_NETWORK_USAGE_PROTOCOL,
                                   VT_NETWORK_USAGE_INSTANCES, VT_NETWORK_USAGE_WINDOWS,  VT_NETWORK_USAGE_EXCLUSIVE,
                                   VT_NETWORK_USAGE_MODE,      VT_NETWORK_USAGE_REQ_INDEX};

Context* alloc_usage() { return new VtNetworkUsage(); }

// Runs during static initialization, so the field names, the type name and the allocator are in
// place before main; the value 1 itself carries no meaning.
const int registered = (register_specification_names(names, sizeof names / sizeof names[0]),
                        register_type_name(VT_TYPE_NETWORK_USAGE, "VtNetworkUsage"),
                        context_factory().add_context_allocator(VT_TYPE_NETWORK_USAGE, &alloc_usage), 1);
}  // namespace

VtNetworkUsage::VtNetworkUsage() { (void)registered; }

VtNetworkUsage::~VtNetworkUsage() = default;

int VtNetworkUsage::encode(VtStream& s) {
  return route_fields(*this, s, fields, sizeof fields / sizeof fields[0],
                      "virtual int VtNetworkUsage::encode(VtStream&)");
}

Element* VtNetworkUsage::fetch(VT_Specification id) {
  switch (id) {
    case VT_NETWORK_USAGE_ID:
      // The id travels as a signed number: ANY_NETWORK, with all bits set, goes out as -1, and
      // do_insert casts it back to the same 64 bits.
      return Element::allocate_int64(static_cast<int64_t>(_network_id));
    case VT_NETWORK_USAGE_TYPE:
      return Element::allocate_int(_network_type);
    case VT_NETWORK_USAGE_PROTOCOL:
      return Element::allocate_string(_protocol);
    case VT_NETWORK_USAGE_INSTANCES:
      return Element::allocate_int(_instances);
    case VT_NETWORK_USAGE_WINDOWS:
      return Element::allocate_int(_windows);
    case VT_NETWORK_USAGE_EXCLUSIVE:
      return Element::allocate_int(_exclusive);
    case VT_NETWORK_USAGE_MODE:
      return Element::allocate_int(_mode);
    case VT_NETWORK_USAGE_REQ_INDEX:
      return Element::allocate_int(_req_index);
    default:
      return nullptr;
  }
}

int VtNetworkUsage::do_insert(VT_Specification id, Element* v) {
  int64_t n = 0;
  switch (id) {
    case VT_NETWORK_USAGE_ID:
      // The value is read into a local first, so one of the wrong kind returns 0 and leaves the id
      // as it was. Negative numbers are accepted, since they stand for ids with the top bit set.
      if (!field_int64(v, n)) return 0;
      _network_id = static_cast<uint64_t>(n);
      return 1;
    case VT_NETWORK_USAGE_TYPE:
      return field_int(v, _network_type);
    case VT_NETWORK_USAGE_PROTOCOL:
      return field_string(v, _protocol);
    case VT_NETWORK_USAGE_INSTANCES:
      return field_int(v, _instances);
    case VT_NETWORK_USAGE_WINDOWS:
      return field_int(v, _windows);
    case VT_NETWORK_USAGE_EXCLUSIVE:
      return field_int(v, _exclusive);
    case VT_NETWORK_USAGE_MODE:
      return field_int(v, _mode);
    case VT_NETWORK_USAGE_REQ_INDEX:
      return field_int(v, _req_index);
    default:
      return unknown_field(*this, id, "virtual int VtNetworkUsage::do_insert(VT_Specification, Element*)");
  }
}

// Builds a new element holding the requirement index. Within one list the indexes should differ,
// because matches() looks at nothing else.
Element* VtNetworkUsage::key() { return Element::allocate_int(_req_index); }

int VtNetworkUsage::matches(Element* key) {
  int32_t i = 0;
  // The index is compared after a successful conversion only; otherwise a key of the wrong kind
  // would leave i at 0 and match the usage with index 0.
  return field_int(key, i) && i == _req_index;
}

string VtNetworkUsage::to_string() const {
  char b[512];
  // Output is cut at 511 characters, so a very long protocol costs the fields after it. Numbers
  // other than 0 print as Exclusive=1 and Mode=US, and ANY_NETWORK prints as 18446744073709551615.
  snprintf(b, sizeof b, "NetworkId=%llu NetworkType=%d Protocol=%s InstancePerTask=%d WindowPerInstance=%d Exclusive=%d Mode=%s Index=%d",
           static_cast<unsigned long long>(_network_id), _network_type, _protocol.c_str(), _instances, _windows,
           _exclusive ? 1 : 0, _mode ? "US" : "IP", _req_index);
  return string(b);
}
