/*
 * Carries one adapter requirement between its members and a stream, field by field. encode hands
 * the id list to route_fields; fetch turns an id into an Element holding the member's value, and
 * do_insert stores a received value back. route runs the base class's routing first and then, on
 * decoding only, has verify_content check the ranges, so a bad requirement makes the route fail.
 * key and matches identify a requirement by its index.
 */
#include "model/AdapterReq.h"

#include "core/ContextFactory.h"
#include "model/FieldRouting.h"
#include "core/VtStream.h"

namespace {
const SpecificationName names[] = {
    {VT_ADAPTER_REQ_PROTOCOL, "AdapterReqProtocol"},    {VT_ADAPTER_REQ_MODE, "AdapterReqMode"},
    {VT_ADAPTER_REQ_NETWORK_TYPE, "AdapterReqNetworkType"}, {VT_ADAPTER_REQ_INSTANCES, "AdapterReqInstances"},
    {VT_ADAPTER_REQ_WINDOWS, "AdapterReqWindows"},      {VT_ADAPTER_REQ_EXCLUSIVE, "AdapterReqExclusive"},
    {VT_ADAPTER_REQ_INDEX, "AdapterReqIndex"},        {VT_ADAPTER_REQ_NAME, "AdapterReqName"},
};
// A new routed field needs an id here and in names, plus a case in both fetch and do_insert.
const VT_Specification fields[] = {VT_ADAPTER_REQ_PROTOCOL,  VT_ADAPTER_REQ_MODE,    VT_ADAPTER_REQ_NETWORK_TYPE,
                                   VT_ADAPTER_REQ_INSTANCES, VT_ADAPTER_REQ_WINDOWS, VT_ADAPTER_REQ_EXCLUSIVE,
                                   VT_ADAPTER_REQ_INDEX,     VT_ADAPTER_REQ_NAME};

Context* alloc_req() { return new AdapterReq(); }

// The comma expression runs the three registrations during static initialization and yields 1,
// which itself carries no meaning.
const int registered = (register_specification_names(names, sizeof names / sizeof names[0]),
                        register_type_name(VT_TYPE_ADAPTER_REQ, "AdapterReq"),
                        context_factory().add_context_allocator(VT_TYPE_ADAPTER_REQ, &alloc_req), 1);
}  // namespace

AdapterReq::AdapterReq() { (void)registered; }

AdapterReq::~AdapterReq() = default;

int AdapterReq::encode(VtStream& s) {
  return route_fields(*this, s, fields, sizeof fields / sizeof fields[0],
                      "virtual int AdapterReq::encode(VtStream&)");
}

Element* AdapterReq::fetch(VT_Specification id) {
  switch (id) {
    case VT_ADAPTER_REQ_PROTOCOL:
      return Element::allocate_string(_protocol);
    case VT_ADAPTER_REQ_MODE:
      return Element::allocate_int(_mode);
    case VT_ADAPTER_REQ_NETWORK_TYPE:
      return Element::allocate_int(_network_type);
    case VT_ADAPTER_REQ_INSTANCES:
      return Element::allocate_int(_instances);
    case VT_ADAPTER_REQ_WINDOWS:
      return Element::allocate_int(_windows);
    case VT_ADAPTER_REQ_EXCLUSIVE:
      return Element::allocate_int(_exclusive);
    case VT_ADAPTER_REQ_INDEX:
      return Element::allocate_int(_index);
    case VT_ADAPTER_REQ_NAME:
      return Element::allocate_string(_name);
    // An id without a case gives null here, while do_insert returns what unknown_field reports.
    default:
      return nullptr;
  }
}

int AdapterReq::do_insert(VT_Specification id, Element* v) {
  switch (id) {
    case VT_ADAPTER_REQ_PROTOCOL:
      return field_string(v, _protocol);
    case VT_ADAPTER_REQ_MODE:
      return field_int(v, _mode);
    case VT_ADAPTER_REQ_NETWORK_TYPE:
      return field_int(v, _network_type);
    case VT_ADAPTER_REQ_INSTANCES:
      return field_int(v, _instances);
    case VT_ADAPTER_REQ_WINDOWS:
      return field_int(v, _windows);
    case VT_ADAPTER_REQ_EXCLUSIVE:
      return field_int(v, _exclusive);
    case VT_ADAPTER_REQ_INDEX:
      return field_int(v, _index);
    case VT_ADAPTER_REQ_NAME:
      return field_string(v, _name);
    default:
      return unknown_field(*this, id, "virtual int AdapterReq::do_insert(VT_Specification, Element*)");
  }
}

// Bounds are inclusive: 65536 instances pass and 65537 fail. Zero instances pass too, and needed()
// then still asks for one adapter.
int AdapterReq::verify_content() {
  return _mode >= 0 && _mode <= 1 && _network_type >= 0 && _network_type <= 2 && _instances >= 0 &&
         _instances <= MAX_COUNT && _windows >= 0 && _windows <= MAX_COUNT && _index >= 0;
}

int AdapterReq::route(VtStream& s) {
  int r = Context::route(s);
  // The members already hold the decoded values at this point. A refusal returns 0 without
  // restoring them, so the object should not be used afterwards.
  if (r && s.decoding() && !verify_content()) {
    dprintfx(D_ALWAYS, "%s: An adapter requirement (mode %d, network type %d, %d instances, %d windows) refused.\n",
             dprintf_command(), _mode, _network_type, _instances, _windows);
    return 0;
  }
  return r;
}

Element* AdapterReq::key() { return Element::allocate_int(_index); }

int AdapterReq::matches(Element* key) {
  int32_t i = 0;
  // The result of field_int is tested first; otherwise an unreadable key would leave i at 0 and
  // match the requirement with index 0.
  return field_int(key, i) && i == _index;
}
